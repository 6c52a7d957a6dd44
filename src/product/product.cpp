/*
 * Builds, checks and reads a product's identity: its name, version, publisher, id and default
 * install folder. Each value has a check that returns an empty string when the value is acceptable
 * and a readable message otherwise. EncodeBlock writes a block of key=value lines, then a footer
 * with the body's length and a magic, so that ReadBlock can find the block by looking backwards
 * from the end of a file. ReadBlock parses the lines and runs every check again on the result.
 * DeriveId and DefaultDirFor build values from the name that these same checks accept, except when
 * the name yields nothing usable.
 */
#include "product/product.h"

#include <algorithm>
#include <cstring>

#include "byteorder/byteorder.h"

#ifndef LUMETRA_VERSION
// Used when the build defines no version, so ProjectVersion always has a string to return.
#define LUMETRA_VERSION "0"
#endif

namespace lumetra::product {
namespace {

bool IdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs bytes i+1 .. i+extra, so the last of them must lie before the end of the
    // text.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Catches overlong three- and four-byte forms, surrogates and code points above U+10FFFF that
    // the lead-byte ranges let through.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool FolderCharacter(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && std::strchr("<>:\"/\\|?*", c) == nullptr;
}

std::string Slashes(std::string_view dir) {
  std::string out(dir);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The keys of the block body, in the order they are written.
enum class Key { Name, Version, Publisher, Id, DefaultDir };
struct KeyName {
  Key K;
  const char* Text;
};
constexpr KeyName kKeys[] = {{Key::Name, "name"},
                             {Key::Version, "version"},
                             {Key::Publisher, "publisher"},
                             {Key::Id, "id"},
                             {Key::DefaultDir, "default-dir"}};

// Gives a writable reference so EncodeBlock and ReadBlock can walk kKeys to reach each field.
std::string& Field(TProductDetails& details, Key key) {
  switch (key) {
    case Key::Name: return details.Name;
    case Key::Version: return details.Version;
    case Key::Publisher: return details.Publisher;
    case Key::Id: return details.Id;
    case Key::DefaultDir: return details.DefaultDir;
  }
  // Reached only for a value outside the enumeration.
  return details.Name;
}

TBlockRead Damaged(std::string problem) {
  TBlockRead read;
  read.Status = TBlockStatus::Damaged;
  read.Problem = std::move(problem);
  return read;
}

}  // namespace

const char* ProjectVersion() { return LUMETRA_VERSION; }

// Keeps only id characters, up to kMaxIdLength of them. For example, "My App 2.0" gives
// "MyApp2.0". The result can still be empty or only dots, which IdProblem refuses.
std::string DeriveId(std::string_view name) {
  std::string id;
  for (char c : name) {
    if (IdCharacter(c) && id.size() < kMaxIdLength) id += c;
  }
  return id;
}

std::string IdProblem(std::string_view id) {
  if (id.empty()) return "the id is empty";
  if (id.size() > kMaxIdLength) return "the id is longer than 64 characters";
  if (!std::all_of(id.begin(), id.end(), IdCharacter)) {
    return "the id may hold only ASCII letters, digits, '.', '-' and '_'";
  }
  // Refuses ids such as "." or "..".
  if (id.find_first_not_of('.') == std::string_view::npos) return "the id is only dots";
  return {};
}

// ASCII case-insensitive equality: the same length, and one is a prefix of the other.
bool SameId(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

// Checks run in a fixed order and only the first failure is reported. An empty text is allowed
// only when may_be_empty is set.
std::string TextProblem(std::string_view what, std::string_view text, bool may_be_empty) {
  const std::string name(what);
  if (text.empty() && !may_be_empty) return "the " + name + " is empty";
  if (text.size() > kMaxTextLength) return "the " + name + " is longer than 255 bytes";
  if (!ValidUtf8(text)) return "the " + name + " is not valid UTF-8";
  if (HasControl(text)) return "the " + name + " holds a control character";
  return {};
}

// Drops characters a folder name cannot hold, then trims trailing dots and spaces and leading
// spaces. For example, " Acme: Tools. " becomes "Acme Tools". If nothing is left, the id is used
// instead.
std::string DefaultDirFor(std::string_view name, std::string_view id) {
  std::string folder;
  for (char c : name) {
    if (FolderCharacter(c)) folder += c;
  }
  while (!folder.empty() && (folder.back() == '.' || folder.back() == ' ')) folder.pop_back();
  const std::size_t first = folder.find_first_not_of(' ');
  folder = first == std::string::npos ? std::string() : folder.substr(first);
  if (folder.empty()) folder = std::string(id);
  return std::string(kProgramFilesPlaceholder) + "\\" + folder;
}

std::string DefaultDirProblem(std::string_view dir) {
  // Forward slashes count as backslashes for every check that follows.
  const std::string path = Slashes(dir);
  if (path.empty()) return "the default folder is empty";
  if (path.size() > 240) return "the default folder is longer than 240 bytes";
  if (!ValidUtf8(path)) return "the default folder is not valid UTF-8";
  if (HasControl(path)) return "the default folder holds a control character";
  std::string_view rest = path;
  const std::string_view placeholder = kProgramFilesPlaceholder;
  // Three forms are accepted: the placeholder, a drive path "X:\", or a UNC path "\\server\share".
  if (StartsWithIgnoringCase(rest, placeholder)) {
    rest.remove_prefix(placeholder.size());
    if (!rest.empty() && rest.front() != '\\') {
      return "{ProgramFiles} must be followed by '\\' or nothing";
    }
  } else if (rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
             rest[1] == ':' && rest[2] == '\\') {
    // Only "X:" is removed and the backslash stays, so the ':' check below finds no colon from the
    // drive letter.
    rest.remove_prefix(2);
  } else if (rest.size() > 2 && rest.substr(0, 2) == "\\\\") {
    rest.remove_prefix(2);
    const std::size_t server_end = rest.find('\\');
    // The server name must be non-empty and followed by a backslash and at least one more
    // character.
    if (server_end == 0 || server_end == std::string_view::npos || server_end + 1 >= rest.size()) {
      return "the default folder must be a complete path, such as {ProgramFiles}\\Acme or C:\\Acme";
    }
  } else {
    return "the default folder must be a complete path, such as {ProgramFiles}\\Acme or C:\\Acme";
  }
  if (rest.find_first_of("<>\"|?*:") != std::string_view::npos) {
    return "the default folder holds one of < > \" | ? * or a stray ':'";
  }
  // Splits the rest at backslashes and refuses any "." or ".." segment. The empty segment before a
  // leading backslash is allowed.
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('\\', start), rest.size());
    const std::string_view part = rest.substr(start, end - start);
    if (part == "." || part == "..") return "the default folder holds a '.' or '..' folder";
    start = end + 1;
  }
  return {};
}

// Replaces the placeholder only when the path starts with it (case ignored); any other path comes
// back with backslashes only. If program_files is empty, "C:\Program Files" is used instead.
std::string ExpandDefaultDir(std::string_view dir, std::string_view program_files) {
  std::string path = Slashes(dir);
  const std::string_view placeholder = kProgramFilesPlaceholder;
  if (StartsWithIgnoringCase(path, placeholder)) {
    std::string base = program_files.empty() ? std::string("C:\\Program Files") : Slashes(program_files);
    while (base.size() > 3 && base.back() == '\\') base.pop_back();
    std::string tail = path.substr(placeholder.size());
    if (!base.empty() && base.back() == '\\' && !tail.empty() && tail.front() == '\\') tail.erase(0, 1);
    path = base + tail;
  }
  return path;
}

std::string SetupProgramName(std::string_view id) { return std::string(id) + "-setup.exe"; }

std::vector<std::uint8_t> EncodeBlock(const TProductDetails& details) {
  // A copy is needed because Field takes a non-const reference.
  TProductDetails copy = details;
  std::string body = std::string(kBodyHeader) + "\n";
  for (const KeyName& key : kKeys) body += std::string(key.Text) + "=" + Field(copy, key.K) + "\n";
  std::vector<std::uint8_t> block(body.begin(), body.end());
  const std::size_t at = block.size();
  // Footer: the body's length as LE32, then the 8-byte magic, so ReadBlock can locate the body
  // from the end of the file.
  block.resize(at + kFooterSize);
  byteorder::StoreLe32(block.data() + at, static_cast<std::uint32_t>(body.size()));
  std::memcpy(block.data() + at + 4, kBlockMagic, 8);
  return block;
}

TBlockRead ReadBlock(std::span<const std::uint8_t> file) {
  if (file.size() < kFooterSize ||
      std::memcmp(file.data() + file.size() - 8, kBlockMagic, 8) != 0) {
    // Without the magic at the very end, the file has no block. This returns a default result
    // rather than Damaged.
    return {};
  }
  const std::uint32_t length = byteorder::LoadLe32(file.data() + file.size() - kFooterSize);
  // Subtracting kFooterSize cannot underflow, because the size was checked above.
  if (length > kMaxBodySize || length > file.size() - kFooterSize) {
    return Damaged("the product block's length is out of range");
  }
  const std::string_view body(reinterpret_cast<const char*>(file.data() + file.size() - kFooterSize - length),
                              length);
  const std::string header = std::string(kBodyHeader) + "\n";
  if (body.substr(0, header.size()) != header) return Damaged("the product block's first line is not its header");
  // With this last newline guaranteed, every find in the loop below succeeds.
  if (body.back() != '\n') return Damaged("the product block's last line is not ended");

  TBlockRead read;
  read.Status = TBlockStatus::Found;
  read.BlockSize = length + kFooterSize;
  std::size_t start = header.size();
  while (start < body.size()) {
    const std::size_t end = body.find('\n', start);
    const std::string_view line = body.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return Damaged("a product block line holds no '='");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    // Unknown keys are ignored, and for a repeated key the last line wins. A missing key leaves
    // its field empty, and the checks below then refuse it.
    for (const KeyName& known : kKeys) {
      if (key == known.Text) Field(read.Details, known.K) = std::string(value);
    }
  }
  const TProductDetails& d = read.Details;
  // Validates the same way builders do. Only the first problem, in this order, is reported.
  for (const std::string& problem :
       {IdProblem(d.Id), TextProblem("name", d.Name, false), TextProblem("version", d.Version, true),
        TextProblem("publisher", d.Publisher, true), DefaultDirProblem(d.DefaultDir)}) {
    if (!problem.empty()) return Damaged("in the product block, " + problem);
  }
  return read;
}

}  // namespace lumetra::product
