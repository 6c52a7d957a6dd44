// Reading an installer program's capability mark (stub_caps.h).
#include "ppackerunit/stub_caps.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "LZRW1/method.h"
#include "ppackerunit/ppackerunit.h"

namespace lumetra::ppacker {

namespace {

// The methods of the installers that carried no mark; they are fixed by those programs,
// whatever the method table holds today.
constexpr std::int32_t kUnmarkedLZRW1KH = 0x4C5A5257;
// These two ids make up UnmarkedStubCaps' method list.
constexpr std::int32_t kUnmarkedLZH = 0x4C5A4821;

// Always throws. The message quotes the mark's text followed by the reason.
[[noreturn]] void Malformed(std::string_view text, const std::string& why) {
  throw EStubCapsError("malformed capability mark \"" + std::string(text) + "\": " + why);
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The value of exactly digits upper-case hex digits, or nothing.
std::optional<std::uint32_t> UpperHex(std::string_view text, std::size_t digits) {
  // The text must be exactly digits characters long, and lower-case hex is refused. "0A" gives 10,
  // and eight digits fit in uint32.
  if (text.size() != digits || !std::all_of(text.begin(), text.end(), IsUpperHex)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return value;
}

}  // namespace

bool TStubCaps::ReadsMethod(std::int32_t id) const {
  // A linear search. ParseStubCaps also uses it to refuse an id named twice.
  return std::find(Methods.begin(), Methods.end(), id) != Methods.end();
}

TStubCaps UnmarkedStubCaps() {
  TStubCaps caps;
  caps.Methods = {kUnmarkedLZRW1KH, kUnmarkedLZH};
  // Marked stays false, so callers can tell this result from a parsed mark.
  caps.Flags = kEntryHasTrailer;
  return caps;
}

TStubCaps ParseStubCaps(std::string_view text) {
  // substr of a shorter text just yields a shorter view, so the comparison fails instead of
  // throwing.
  if (text.substr(0, kStubCapsTag.size()) != kStubCapsTag) {
    Malformed(text, "it does not begin with \"" + std::string(kStubCapsTag) + "\"");
  }
  // The fields after the tag, one blank between two.
  std::vector<std::string_view> fields;
  // Always pushes at least one field, so fields.front() exists. A text that is only the tag yields
  // one empty field and is refused.
  for (std::string_view rest = text.substr(kStubCapsTag.size());;) {
    const std::size_t blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (fields.back().empty()) Malformed(text, "an empty field (two blanks, or a blank at an end)");
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  const std::string_view version = fields.front();
  // Digits are checked first so a missing version gets its own message. "01" passes here but fails
  // the comparison below.
  if (!std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    Malformed(text, "no version number after the tag");
  }
  if (version != std::to_string(kStubCapsVersion)) {
    Malformed(text, "version " + std::string(version) + "; this reader knows version " +
                        std::to_string(kStubCapsVersion) + " only");
  }

  TStubCaps caps;
  caps.Marked = true;
  bool have_methods = false;
  bool have_flags = false;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    const std::size_t equals = field.find('=');
    const std::string_view name = field.substr(0, equals);
    // The name must be one or more lower-case letters. "Methods=…" and "=x" are refused even
    // though they would otherwise be skipped.
    if (equals == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      Malformed(text, "\"" + std::string(field) + "\" is no name=value field");
    }
    const std::string_view value = field.substr(equals + 1);
    if (name == "methods") {
      if (have_methods) Malformed(text, "two methods fields");
      have_methods = true;
      for (std::string_view ids = value;;) {
        const std::size_t comma = ids.find(',');
        const std::string_view id_text = ids.substr(0, comma);
        const std::optional<std::uint32_t> id = UpperHex(id_text, 8);
        if (!id) Malformed(text, "method id \"" + std::string(id_text) + "\" is not 8 upper-case hex digits");
        // The id is reinterpreted as a signed int32 to match the method ids. An empty value or a
        // trailing comma gives an empty id, which UpperHex refuses.
        if (caps.ReadsMethod(static_cast<std::int32_t>(*id))) {
          Malformed(text, "method id " + std::string(id_text) + " is named twice");
        }
        caps.Methods.push_back(static_cast<std::int32_t>(*id));
        if (comma == std::string_view::npos) break;
        ids.remove_prefix(comma + 1);
      }
    } else if (name == "flags") {
      if (have_flags) Malformed(text, "two flags fields");
      have_flags = true;
      const std::optional<std::uint32_t> flags = UpperHex(value, 2);
      if (!flags) Malformed(text, "flags \"" + std::string(value) + "\" are not 2 upper-case hex digits");
      caps.Flags = static_cast<std::uint8_t>(*flags);
    }
    // Any other field belongs to a later version of the same layout: skipped.
  }
  if (!have_methods) Malformed(text, "no methods field");
  if (!have_flags) Malformed(text, "no flags field");
  return caps;
}

TStubCaps ReadStubCaps(io::TStream& stub, std::int64_t length) {
  constexpr std::size_t kChunk = 65536;
  if (stub.Seek(0, io::SeekOrigin::Begin) != 0) throw EStubCapsError("cannot read: " + io::LastStreamError());
  std::vector<char> window;  // the bytes not yet searched through, and those a mark may need
  std::size_t from = 0;      // where in window the search goes on
  // A negative length reads nothing and so yields UnmarkedStubCaps.
  std::int64_t left = std::max<std::int64_t>(length, 0);
  bool at_end = false;
  std::vector<std::string> marks;  // the different marks found
  while (true) {
    if (!at_end) {
      // Reads at most one 64 KiB chunk at a time and appends it behind what is left of the window.
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
      const std::size_t had = window.size();
      window.resize(had + want);
      // Read is not called for zero bytes.
      const std::int32_t got =
          want == 0 ? 0 : stub.Read(window.data() + had, static_cast<std::int32_t>(want));
      if (got < 0) throw EStubCapsError("cannot read: " + io::LastStreamError());
      window.resize(had + static_cast<std::size_t>(got));
      left -= got;
      // The search ends on a short read returning 0 or once length bytes have been read.
      at_end = got == 0 || left == 0;
    }
    const std::string_view view(window.data(), window.size());
    while (true) {
      const std::size_t start = view.find(kStubCapsTag, from);
      if (start == std::string_view::npos) {
        // A tag may begin in the last bytes and end in the next chunk.
        if (view.size() >= kStubCapsTag.size()) from = std::max(from, view.size() - kStubCapsTag.size() + 1);
        break;
      }
      // Taking one byte more than the maximum means a NUL found here leaves a text of at most
      // kStubCapsMaxLength bytes.
      const std::string_view candidate = view.substr(start, kStubCapsMaxLength + 1);
      const std::size_t nul = candidate.find('\0');
      if (nul == std::string_view::npos) {
        // The mark is held back for the next chunk only when more bytes can still come and it is
        // not yet too long.
        if (!at_end && candidate.size() <= kStubCapsMaxLength) {
          from = start;  // the rest of it comes with the next chunk
          break;
        }
        Malformed(candidate.substr(0, std::min<std::size_t>(candidate.size(), 80)),
                  "no NUL ends it within " + std::to_string(kStubCapsMaxLength) + " bytes");
      }
      const std::string_view text = candidate.substr(0, nul);
      for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of 0x80 and above fail one test or the other, whether char is signed or not.
        if (text[i] < 0x20 || text[i] > 0x7E) {
          char code[8];
          std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(text[i]));
          Malformed(text.substr(0, i), std::string("after these it holds the byte ") + code +
                                           ", which is not printable ASCII");
        }
      }
      // Identical copies are kept once, so only marks that differ count as two.
      if (std::find(marks.begin(), marks.end(), text) == marks.end()) marks.emplace_back(text);
      // The search resumes after this mark's NUL.
      from = start + nul + 1;
    }
    if (at_end) break;
    // Drops the bytes already searched, so the window keeps only a partial tag or mark.
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(from));
    from = 0;
  }
  if (marks.empty()) return UnmarkedStubCaps();
  if (marks.size() > 1) {
    throw EStubCapsError("two different capability marks, \"" + marks[0] + "\" and \"" + marks[1] + "\"");
  }
  return ParseStubCaps(marks.front());
}

TStubCaps ReadStubCaps(const std::string& path) {
  const auto file = io::TFileStream::OpenRead(path);
  if (!file) throw EStubCapsError("cannot open file: " + io::LastStreamError());
  const std::int64_t size = file->Size();
  if (size < 0) throw EStubCapsError("cannot read: " + io::LastStreamError());
  return ReadStubCaps(*file, size);
}

// Uses the table name when the method table knows the id. Otherwise "method 0x" plus 8 hex digits
// fits the 24-byte buffer.
std::string MethodIdName(std::int32_t id) {
  if (const lzrw1::TMethod* method = lzrw1::FindMethod(id)) return method->Name;
  char text[24];
  std::snprintf(text, sizeof text, "method 0x%08X", static_cast<std::uint32_t>(id));
  return text;
}

std::string StubMethodNames(const TStubCaps& caps) {
  std::string names;
  for (const std::int32_t id : caps.Methods) {
    if (!names.empty()) names += ", ";
    names += MethodIdName(id);
  }
  return names;
}

}  // namespace lumetra::ppacker
