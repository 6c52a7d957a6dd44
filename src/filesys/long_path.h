// Paths for the wide-character Windows calls without the MAX_PATH limit: what the installer
// can write, the uninstaller must be able to open and remove, however deep the folder and
// however long the name. Windows only.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace lumetra::filesys {

// The "\\?\" form of path (bytes in the ANSI code page), for CreateFileW, MoveFileExW,
// SetFileInformationByHandle and the like: made absolute and normalised first by the
// system (GetFullPathNameW: '/' becomes '\', "." and ".." are resolved, a relative path is
// taken from the current folder), then "\\?\C:\..." or, for "\\server\share\...",
// "\\?\UNC\server\share\...". A bare drive "C:" means its root "C:\", as the installer's
// destination "C:" + "\" + name does. A path already in "\\?\" or "\\.\" form is kept.
// Empty when the system cannot make it absolute.
std::wstring LongPath(std::string_view path);

// The wide form of text in the ANSI code page.
std::wstring Widen(std::string_view text);

}  // namespace lumetra::filesys

#endif
