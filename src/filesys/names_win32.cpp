// SameName on Windows: the system's own case-insensitive ordinal comparison of the names'
// wide forms (the ANSI code page of the machine this runs on), as NTFS compares names.
#include "filesys/names.h"

#include <windows.h>

#include <cstring>

namespace lumetra::filesys::detail {

namespace {

const WCHAR* Units(const std::string& form) { return reinterpret_cast<const WCHAR*>(form.data()); }
int UnitCount(const std::string& form) { return static_cast<int>(form.size() / sizeof(WCHAR)); }

}  // namespace

// The name's UTF-16 units, as bytes.
std::string CompareForm(std::string_view name) {
  if (name.empty()) return {};
  const int size = static_cast<int>(name.size());
  const int wide = ::MultiByteToWideChar(CP_ACP, 0, name.data(), size, nullptr, 0);
  if (wide <= 0) return std::string(name);  // cannot happen for CP_ACP; compare the bytes
  std::string form(static_cast<std::size_t>(wide) * sizeof(WCHAR), '\0');
  std::wstring units(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, name.data(), size, units.data(), wide);
  std::memcpy(form.data(), units.data(), form.size());
  return form;
}

bool SameForm(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return ::CompareStringOrdinal(Units(a), UnitCount(a), Units(b), UnitCount(b), TRUE) == CSTR_EQUAL;
}

// Upper-casing maps a unit to one unit, and never changes an ASCII unit that is no letter:
// the length and those units are what two same names always share.
std::uint64_t FormBucket(const std::string& form) {
  std::uint64_t hash = 1469598103934665603ull ^ form.size();
  for (int i = 0; i < UnitCount(form); ++i) {
    WCHAR unit = 0;
    std::memcpy(&unit, form.data() + i * sizeof(WCHAR), sizeof unit);
    const bool letter_or_wide = unit >= 0x80 || (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z');
    hash = (hash ^ (letter_or_wide ? 0u : unit)) * 1099511628211ull;
  }
  return hash;
}

}  // namespace lumetra::filesys::detail
