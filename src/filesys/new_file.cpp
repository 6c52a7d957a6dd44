// New files written under a temporary name and renamed into place, for POSIX and Windows.
#include "filesys/new_file.h"

#include "filesys/long_path.h"
#include "filesys/replace_file.h"
#include "filesys/temporary.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumetra::filesys {

TTemporaryHook TemporaryHook = nullptr;

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

#ifdef _WIN32
std::string ErrorText(DWORD code) {
  char buffer[256] = {};
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}
#else
std::string ErrorText(int code) { return std::strerror(code); }
#endif

bool Announce(const std::string& path, TTemporaryEvent event) {
  return TemporaryHook == nullptr || TemporaryHook(path, event);
}

void SetFailure(TFileFailure* failure, TFileFailure kind) {
  if (failure != nullptr) *failure = kind;
}

}  // namespace

int RemoveStaleTemporaries(TDirectory& directory) {
#ifdef _WIN32
  return RemoveStaleTemporaries(directory.Path());
#else
  return RemoveStaleTemporariesAt(static_cast<int>(directory.Native()));
#endif
}

std::string TDirectory::EntryPath(const std::string& name) const {
  std::string path = path_;
  path.push_back(kSeparator);
  path.append(name);
  return path;
}

TNewFile::TNewFile(TDirectory& directory, std::string name, std::intptr_t native,
                   std::unique_ptr<io::TFileStream> file)
    : directory_(directory),
      temporary_name_(std::move(name)),
      temporary_path_(directory.EntryPath(temporary_name_)),
      native_(native),
      file_(std::move(file)) {}

TNewFile::~TNewFile() {
  if (!settled_) RemoveTemporary();
}

void TNewFile::Discard() {
  if (!settled_) RemoveTemporary();
}

std::int32_t TNewFile::Read(void* buffer, std::int32_t count) {
  return file_ ? file_->Read(buffer, count) : -1;
}

std::int32_t TNewFile::Write(const void* buffer, std::int32_t count) {
  return file_ ? file_->Write(buffer, count) : -1;
}

std::int64_t TNewFile::Seek(std::int64_t offset, io::SeekOrigin origin) {
  return file_ ? file_->Seek(offset, origin) : -1;
}

std::int64_t TNewFile::Size() { return file_ ? file_->Size() : -1; }

#ifdef _WIN32

namespace {
HANDLE ToHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

std::unique_ptr<TDirectory> TDirectory::Open(const std::string& path, std::string& error) {
  const std::string opened = path.empty() ? std::string(1, kSeparator) : path;
  // Opened, and its files created, by their "\\?\" form: no MAX_PATH limit, so that a deep
  // destination works as well as the rename through the handle does.
  const std::wstring long_path = LongPath(opened);
  if (long_path.empty()) {
    error = ErrorText(::GetLastError());
    return nullptr;
  }
  // No delete sharing: while it is held, nobody can rename or remove the directory and put
  // something else (a junction) in its place.
  HANDLE handle = ::CreateFileW(long_path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = ErrorText(::GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    error = "not a directory";
    return nullptr;
  }
  return std::unique_ptr<TDirectory>(new TDirectory(reinterpret_cast<std::intptr_t>(handle), path));
}

TDirectory::~TDirectory() { ::CloseHandle(ToHandle(handle_)); }

TFileFailure FileFailureOf(int code, const std::string& path) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS:
      return TFileFailure::None;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_DIRECTORY:
    case ERROR_CURRENT_DIRECTORY:
      return TFileFailure::Denied;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return TFileFailure::PathTooLong;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      // The ANSI calls refuse paths of MAX_PATH characters or more with one of these.
      if (path.size() >= MAX_PATH) return TFileFailure::PathTooLong;
      return code == ERROR_PATH_NOT_FOUND ? TFileFailure::Other : TFileFailure::InvalidName;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return TFileFailure::NoSpace;
    default:
      return TFileFailure::Other;
  }
}

std::unique_ptr<TNewFile> TNewFile::Create(TDirectory& directory, std::string& error,
                                           TFileFailure* failure) {
  SetFailure(failure, TFileFailure::Other);
  for (int attempt = 0; attempt < io::kTemporaryNameAttempts; ++attempt) {
    std::string name;
    if (!io::TemporaryName(name)) {
      error = "no random name for a temporary file";
      return nullptr;
    }
    const std::string path = directory.EntryPath(name);
    if (!Announce(path, TTemporaryEvent::Creating)) {
      error = "interrupted";
      return nullptr;
    }
    // CREATE_NEW never opens what exists; a reparse point of that name is not followed.
    // DELETE access lets the file be renamed or removed through this handle.
    HANDLE handle = ::CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      Announce(path, TTemporaryEvent::NotCreated);
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      error = ErrorText(code);
      SetFailure(failure, FileFailureOf(static_cast<int>(code), path));
      return nullptr;
    }
    Announce(path, TTemporaryEvent::Created);
    const auto native = reinterpret_cast<std::intptr_t>(handle);
    auto file = io::TFileStream::Adopt(native, path);
    return std::unique_ptr<TNewFile>(new TNewFile(directory, name, native, std::move(file)));
  }
  error = "no unused name for a temporary file";
  return nullptr;
}

// The file is renamed and removed through its own handle (temporary.h). The new name is a
// full path into the held directory, which cannot be renamed or replaced while it is held.
bool TNewFile::Commit(const std::string& name, bool replace, std::string& error,
                      TFileFailure* failure) {
  SetFailure(failure, TFileFailure::Other);
  if (settled_ || !file_) {
    error = "the file is closed";
    return false;
  }
  const std::string target = directory_.EntryPath(name);
  if (!RenameThroughHandle(ToHandle(native_), target, replace)) {
    const DWORD code = ::GetLastError();
    error = ErrorText(code);
    SetFailure(failure, FileFailureOf(static_cast<int>(code), target));
    RemoveTemporary();
    return false;
  }
  file_.reset();
  settled_ = true;
  Announce(temporary_path_, TTemporaryEvent::Gone);
  return true;
}

void TNewFile::RemoveTemporary() {
  if (file_) RemoveThroughHandle(ToHandle(native_));  // the file goes when the handle closes
  file_.reset();
  settled_ = true;
  Announce(temporary_path_, TTemporaryEvent::Gone);
}

#else  // POSIX

std::unique_ptr<TDirectory> TDirectory::Open(const std::string& path, std::string& error) {
  const std::string opened = path.empty() ? std::string(1, kSeparator) : path;
  int fd;
  do {
    fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = ErrorText(errno);
    return nullptr;
  }
  return std::unique_ptr<TDirectory>(new TDirectory(fd, path));
}

TDirectory::~TDirectory() { ::close(static_cast<int>(handle_)); }

TFileFailure FileFailureOf(int code, const std::string&) {
  switch (code) {
    case 0:
      return TFileFailure::None;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EROFS:
      return TFileFailure::Denied;
    case ENAMETOOLONG:
      return TFileFailure::PathTooLong;
    case EINVAL:
    case EILSEQ:
      return TFileFailure::InvalidName;
    case ENOSPC:
    case EDQUOT:
      return TFileFailure::NoSpace;
    default:
      return TFileFailure::Other;
  }
}

std::unique_ptr<TNewFile> TNewFile::Create(TDirectory& directory, std::string& error,
                                           TFileFailure* failure) {
  SetFailure(failure, TFileFailure::Other);
  const int dir = static_cast<int>(directory.Native());
  for (int attempt = 0; attempt < io::kTemporaryNameAttempts; ++attempt) {
    std::string name;
    if (!io::TemporaryName(name)) {
      error = "no random name for a temporary file";
      return nullptr;
    }
    const std::string path = directory.EntryPath(name);
    if (!Announce(path, TTemporaryEvent::Creating)) {
      error = "interrupted";
      return nullptr;
    }
    int fd;
    do {
      fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int code = errno;
      Announce(path, TTemporaryEvent::NotCreated);
      if (code == EEXIST) continue;
      error = ErrorText(code);
      SetFailure(failure, FileFailureOf(code, path));
      return nullptr;
    }
    // Held while the file is open: the mark of a live temporary (RemoveStaleTemporaries).
    ::flock(fd, LOCK_EX | LOCK_NB);
    Announce(path, TTemporaryEvent::Created);
    auto file = io::TFileStream::Adopt(fd, path);
    return std::unique_ptr<TNewFile>(new TNewFile(directory, name, fd, std::move(file)));
  }
  error = "no unused name for a temporary file";
  return nullptr;
}

namespace {

// Renames from to to inside dir, failing when to exists: renameat2 where the kernel has
// it, otherwise a hard link (which never replaces) and the removal of the old name.
int RenameNoReplace(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

}  // namespace

bool TNewFile::Commit(const std::string& name, bool replace, std::string& error,
                      TFileFailure* failure) {
  SetFailure(failure, TFileFailure::Other);
  if (settled_ || !file_) {
    error = "the file is closed";
    return false;
  }
  const int dir = static_cast<int>(directory_.Native());
  // Readable as any new file would be, only now that it is complete.
  ::fchmod(static_cast<int>(native_), static_cast<::mode_t>(NewFileMode()));
  const int renamed = replace ? ::renameat(dir, temporary_name_.c_str(), dir, name.c_str())
                              : RenameNoReplace(dir, temporary_name_.c_str(), name.c_str());
  if (renamed != 0) {
    const int code = errno;
    error = ErrorText(code);
    SetFailure(failure, FileFailureOf(code, directory_.EntryPath(name)));
    RemoveTemporary();
    return false;
  }
  file_.reset();
  settled_ = true;
  Announce(temporary_path_, TTemporaryEvent::Gone);
  return true;
}

void TNewFile::RemoveTemporary() {
  // Removed before it is closed: while it is open its lock keeps a sweep away.
  ::unlinkat(static_cast<int>(directory_.Native()), temporary_name_.c_str(), 0);
  file_.reset();
  settled_ = true;
  Announce(temporary_path_, TTemporaryEvent::Gone);
}

#endif

}  // namespace lumetra::filesys
