/*
 * Formats what lmpack writes to standard error. Printable escapes control bytes in names, Report
 * prefixes error messages with the tool name, Inform prints only with -v and without -q, and
 * Percent renders ratios as text.
 */
#include "console.h"

#include <cstdio>

namespace lumetra::lmpack {

Console console;

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x20 upward pass unchanged except DEL, so multi-byte UTF-8 characters stay intact
    // and only C0 controls and 0x7F are escaped.
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: {
        char escaped[8];
        // A control byte without a short escape becomes four characters, for example 0x1b as \x1b.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
      }
    }
  }
  return out;
}

void Report(const std::string& file, const std::string& reason) {
  if (file.empty()) {
    std::fprintf(stderr, "lmpack: %s\n", Printable(reason).c_str());
  } else {
    std::fprintf(stderr, "lmpack: %s: %s\n", Printable(file).c_str(), Printable(reason).c_str());
  }
}

void Inform(const std::string& line) {
  if (console.verbose && !console.quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string Percent(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return "-";
  char text[32];
  // Example: part 123 of whole 1000 gives "12.3%".
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

}  // namespace lumetra::lmpack
