// The name rule for installed files, and, outside Windows, the approximate case folding
// (ASCII and Windows-1252 letters). The Windows comparison is in names_win32.cpp.
#include "filesys/names.h"

#include <algorithm>
#include <array>
#include <functional>

namespace lumetra::filesys {

namespace {

// Folds only 'a'..'z'; every other byte, those of 0x80 and up included, stays as it is, so device
// names match only in ASCII case.
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr std::string_view kTemporaryPrefix = ".lumetra-";
constexpr std::string_view kTemporarySuffix = ".tmp";

}  // namespace

bool IsReservedDeviceName(std::string_view name) {
  // Only the part before the first '.' counts; with no '.', find gives npos and substr keeps the
  // whole name, e.g. "NUL .dat" gives "NUL " and then "NUL".
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper) c = FoldAscii(c);

  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL",
                                                             "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  // COM and LPT are reserved only with exactly one character after them, so "COM10" and a bare
  // "COM" are not.
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    const auto digit = static_cast<unsigned char>(upper[3]);
    // '1'..'9', and the ANSI superscripts one (0xB9), two (0xB2) and three (0xB3).
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  }
  return false;
}

bool IsReservedName(std::string_view name) {
  if (SameName(name, kUninstallRecordName)) return true;
  // The start must compare as SameName does with ".lumetra-" and the end with ".tmp"; requiring
  // their combined length stops the two from overlapping, so ".lumetra-.tmp" (13 bytes) is the
  // shortest match.
  return name.size() >= kTemporaryPrefix.size() + kTemporarySuffix.size() &&
         SameName(name.substr(0, kTemporaryPrefix.size()), kTemporaryPrefix) &&
         SameName(name.substr(name.size() - kTemporarySuffix.size()), kTemporarySuffix);
}

std::string BareNameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "\"" + std::string(name) + "\" is no file name";
  if (name.size() > kMaxBareName) {
    return "the name is longer than " + std::to_string(kMaxBareName) + " bytes";
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "the name holds a control character";
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return std::string("the name holds '") + c + "', which Windows refuses in file names";
    }
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "the name ends with '.' or ' ', which Windows drops (it would write another name)";
  }
  if (IsReservedDeviceName(name)) return "the name is a device name reserved by Windows";
  return {};
}

std::string InstallNameProblem(std::string_view name) {
  std::string problem = BareNameProblem(name);
  // The reserved-name test runs only when the bare name has no problem, so BareNameProblem's
  // reason takes precedence.
  if (problem.empty() && IsReservedName(name)) {
    problem = "the name is reserved for Lumetra's own files in the installation folder "
              "(uninstall.dat, .lumetra-*.tmp)";
  }
  return problem;
}

bool SameName(std::string_view a, std::string_view b) {
  return detail::SameForm(detail::CompareForm(a), detail::CompareForm(b));
}

// Looks only in the form's bucket and, among entries there with the same form, takes the lowest
// index; a bucket may hold different forms that share a hash, so each is compared with SameForm.
std::ptrdiff_t TNameSet::AddOrFind(std::string_view name) {
  std::string form = detail::CompareForm(name);
  const std::uint64_t bucket = detail::FormBucket(form);
  const auto [first, last] = buckets_.equal_range(bucket);
  std::ptrdiff_t earliest = -1;
  for (auto it = first; it != last; ++it) {
    if (detail::SameForm(forms_[it->second], form) &&
        (earliest < 0 || static_cast<std::ptrdiff_t>(it->second) < earliest)) {
      earliest = static_cast<std::ptrdiff_t>(it->second);
    }
  }
  if (earliest >= 0) return earliest;
  // A new name's index is forms_.size() before the push, so indices follow the order of adding.
  buckets_.emplace(bucket, forms_.size());
  forms_.push_back(std::move(form));
  return -1;
}

#ifndef _WIN32

namespace detail {

// ASCII and Windows-1252 letters in upper case: the form two names that differ only in the
// case of such letters share.
std::string CompareForm(std::string_view name) {
  std::string form(name);
  for (char& c : form) {
    const auto byte = static_cast<unsigned char>(c);
    unsigned char upper = byte;
    // Only lower-case forms change: 'a'..'z' and bytes from 0xE0 (not 0xF7) drop by 0x20, e.g.
    // 0xE9 becomes 0xC9; 0x9A, 0x9C and 0x9E drop by 0x10; 0xFF becomes 0x9F.
    if (byte >= 'a' && byte <= 'z') {
      upper = static_cast<unsigned char>(byte - 0x20);
    } else if (byte == 0x9A || byte == 0x9C || byte == 0x9E) {  // s, oe, z with caron/ligature
      upper = static_cast<unsigned char>(byte - 0x10);
    } else if (byte == 0xFF) {  // y with diaeresis
      upper = 0x9F;
    } else if (byte >= 0xE0 && byte != 0xF7) {  // a grave .. thorn, not the division sign
      upper = static_cast<unsigned char>(byte - 0x20);
    }
    c = static_cast<char>(upper);
  }
  return form;
}

// Forms are already folded, so equal bytes mean the same name, and the standard string hash then
// gives equal forms one bucket.
bool SameForm(const std::string& a, const std::string& b) { return a == b; }

std::uint64_t FormBucket(const std::string& form) { return std::hash<std::string>{}(form); }

}  // namespace detail

#endif

}  // namespace lumetra::filesys
