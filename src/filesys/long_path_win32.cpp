// The "\\?\" form of a path for the wide-character calls.
#include "filesys/long_path.h"

#include <windows.h>

namespace lumetra::filesys {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Asked with no buffer, the call returns the count of UTF-16 units needed; 0 leaves the result
  // empty.
  const int wide = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (wide <= 0) return {};
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), wide);
  return out;
}

std::wstring LongPath(std::string_view path) {
  std::wstring wide = Widen(path);
  if (wide.empty()) return {};
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
  if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::wstring full(needed, L'\0');
  // Given a buffer of needed units, success returns the length without the terminating zero; a
  // larger count means the buffer was too small, and the path is refused.
  const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return {};
  full.resize(length);
  // Two leading backslashes mark a UNC path, which takes the UNC prefix in their place.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace lumetra::filesys
