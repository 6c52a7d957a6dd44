// The installer's own command line, read the way NSIS installers read theirs: arguments are
// separated by blanks and may be enclosed in double quotes; "/S" (case-sensitive) asks for a
// silent install; "/LOG=<file>" (the switch in any case) names a log file, its value quoted
// when it holds blanks ("/LOG=C:\a b\setup.log" or /LOG="C:\a b\setup.log"); "/D=" must come
// last and takes the rest of the line, spaces included and without quotes, as the
// installation directory; "/J=<n>" (any case) sets the payload's decoding threads. Anything
// else is ignored, so an installer started without
// arguments behaves as it always did.

#include <algorithm>
#include <optional>
#include <string_view>

#include "installer/installer.h"

namespace lumetra::installer {

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kDirectorySwitch = "/D=";
constexpr std::string_view kLogSwitch = "/LOG=";
constexpr std::string_view kThreadsSwitch = "/J=";

// 1..kMaxDecodeThreads written in decimal digits only, else nothing.
std::optional<int> ThreadCount(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxDecodeThreads) return std::nullopt;
  return value;
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  const std::size_t end = text.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The argument at the start of rest (which begins with no blank): a quoted one runs to the
// closing quote (or the end of the line), a /LOG= whose value begins with a quote runs to
// that value's closing quote, anything else to the next blank. length receives how much of
// rest it takes.
std::string_view NextArgument(std::string_view rest, std::size_t& length) {
  std::size_t open = std::string_view::npos;
  if (rest.front() == '"') {
    open = 0;
  } else if (StartsWithIgnoringCase(rest, kLogSwitch) && rest.size() > kLogSwitch.size() &&
             rest[kLogSwitch.size()] == '"') {
    open = kLogSwitch.size();
  }
  if (open == std::string_view::npos) {
    length = std::min(rest.find_first_of(kBlanks), rest.size());
    return rest.substr(0, length);
  }
  const std::size_t close = rest.find('"', open + 1);
  length = close == std::string_view::npos ? rest.size() : close + 1;
  if (open == 0) return rest.substr(1, length - 1 - (close == std::string_view::npos ? 0 : 1));
  // /LOG="value": the switch, then the value without its quotes.
  return rest.substr(0, length);
}

}  // namespace

CommandLineOptions ParseCommandLine(std::string_view arguments) {
  CommandLineOptions options;
  std::string_view directory;
  std::size_t pos = 0;
  while (true) {
    pos = arguments.find_first_not_of(kBlanks, pos);
    if (pos == std::string_view::npos) break;
    const std::string_view rest = arguments.substr(pos);
    if (rest.starts_with(kDirectorySwitch)) {
      directory = TrimTrailingBlanks(rest.substr(kDirectorySwitch.size()));
      break;
    }
    std::size_t length = 0;
    const std::string_view token = NextArgument(rest, length);
    pos += length;
    if (rest.front() == '"' && token.starts_with(kDirectorySwitch)) {
      directory = token.substr(kDirectorySwitch.size());
      break;
    }
    if (token == "/S") {
      options.silent = true;
    } else if (StartsWithIgnoringCase(token, kLogSwitch)) {
      std::string_view value = token.substr(kLogSwitch.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      } else if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);  // no closing quote: the rest of the line
      }
      // The last one counts; an empty one takes back an earlier one.
      options.log_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (StartsWithIgnoringCase(token, kThreadsSwitch)) {
      if (const std::optional<int> threads = ThreadCount(token.substr(kThreadsSwitch.size()))) {
        options.decode_threads = threads;
      }
    }
  }
  if (!directory.empty()) options.install_dir = std::string(directory);
  return options;
}

int DefaultDecodeThreads(std::uint32_t processors) {
  // The writing thread, the setup program and the system's own work keep one processor
  // busy: on two processors a second decoding thread did not make installs faster (measured
  // under Wine), so only the processors beyond one decode ahead.
  if (processors <= 2) return 1;
  return static_cast<int>(std::min<std::uint32_t>(processors - 1, 4));
}

}  // namespace lumetra::installer
