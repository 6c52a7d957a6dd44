// Stale temporaries' removal, and temporaries' rename or removal through the open handle on
// Windows.
#include "filesys/temporary.h"

#ifdef _WIN32
#include "filesys/long_path.h"
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace lumetra::filesys {

#ifdef _WIN32

// FindFirstFile matches short (8.3) names too, so every name found is checked again. The
// directory is read by path: the installer holds it open without delete sharing, so it
// cannot be swapped while it is swept.
int RemoveStaleTemporaries(const std::string& directory) {
  std::string base = directory;
  if (base.empty() || base.back() != '\\') base.push_back('\\');
  WIN32_FIND_DATAA found{};
  const HANDLE find = ::FindFirstFileA((base + ".lumetra-*.tmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  int removed = 0;
  do {
    if (!io::IsTemporaryName(found.cFileName) || (found.dwFileAttributes & kNotAFile) != 0) continue;
    // Shared with nobody: fails (sharing violation) while anyone has the file open, as the
    // writer of a live temporary does. A reparse point is opened as itself, never followed.
    const HANDLE file = ::CreateFileA((base + found.cFileName).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                      0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (::GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & kNotAFile) == 0 &&
        ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
      ++removed;
    }
    ::CloseHandle(file);
  } while (::FindNextFileA(find, &found));
  ::FindClose(find);
  return removed;
}

// The new name is a full path: a name relative to a RootDirectory handle is not taken
// everywhere (Wine refuses it with ERROR_INVALID_PARAMETER). Its "\\?\" form: no MAX_PATH
// limit.
bool RenameThroughHandle(void* handle, const std::string& target, bool replace) {
  const std::wstring name = LongPath(target);
  if (name.empty()) return false;
  const std::size_t wide = name.size();
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + wide * sizeof(WCHAR);
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[(bytes + 7) / 8]());  // aligned
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(wide * sizeof(WCHAR));
  std::memcpy(info->FileName, name.data(), wide * sizeof(WCHAR));
  return ::SetFileInformationByHandle(static_cast<HANDLE>(handle), FileRenameInfo, info,
                                      static_cast<DWORD>(bytes)) != 0;
}

void RemoveThroughHandle(void* handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(static_cast<HANDLE>(handle), FileDispositionInfo, &disposition,
                               sizeof disposition);
}

#else  // POSIX

int RemoveStaleTemporaries(const std::string& directory) {
  const int dir = ::open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const int removed = RemoveStaleTemporariesAt(dir);
  ::close(dir);
  return removed;
}

int RemoveStaleTemporariesAt(int dir) {
  const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return 0;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return 0;
  }
  ::rewinddir(listing);
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (!io::IsTemporaryName(name)) continue;
    // O_NOFOLLOW: a link under the name is not opened (and so left alone).
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // Stale when no writer holds its lock; removed only while the name is still the file
    // that was checked.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino && ::unlinkat(dir, name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

#endif

}  // namespace lumetra::filesys
