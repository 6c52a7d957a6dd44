// File and memory streams behind the TStream interface.
//
// Every operation reports failure through its result (a negative count or position) and
// never throws for an I/O error, so that callers decide what a failure means. A file read
// or write moves as many bytes as it can in one call: a read comes up short only at the
// end of the file, which is what the block loops above rely on to find the end of the
// input. Offsets are 64-bit on both platforms.
//
// Two back ends: POSIX descriptors, and the Win32 file API (ANSI names), which keeps the
// sharing rules the installer depends on: an input opened for reading lets other readers
// and writers in, and Create replaces an existing file.
#include "io/streams.h"

#include "io/temporary_name.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumetra::io {

#ifdef _WIN32

namespace {

// Both back ends keep the handle as an intptr_t, so TFileStream needs a single member type for it.
HANDLE ToHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Returns -1 on failure and leaves GetLastError holding the reason, which LastStreamError reads.
std::intptr_t OpenHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE handle = CreateFileA(path.c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace

// OPEN_EXISTING makes a missing file fail with null rather than be created.
std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& path) {
  std::intptr_t handle = OpenHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    OPEN_EXISTING);
  if (handle == -1) return nullptr;
  return std::unique_ptr<TFileStream>(new TFileStream(handle, path));
}

// CREATE_ALWAYS truncates an existing file to zero length or creates a new one.
std::unique_ptr<TFileStream> TFileStream::Create(const std::string& path) {
  // No sharing: nobody reads a file while it is being written.
  std::intptr_t handle = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (handle == -1) return nullptr;
  return std::unique_ptr<TFileStream>(new TFileStream(handle, path));
}

std::unique_ptr<TFileStream> TFileStream::CreateNew(const std::string& path) {
  // CREATE_NEW fails on any existing name, a link or junction included.
  std::intptr_t handle = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  if (handle == -1) return nullptr;
  return std::unique_ptr<TFileStream>(new TFileStream(handle, path));
}

// Retries with a fresh name only after a collision (ERROR_FILE_EXISTS); any other error gives null
// at once. FILE_FLAG_DELETE_ON_CLOSE removes the file when the handle closes, and only openers
// that allow deletion can open it meanwhile.
std::unique_ptr<TFileStream> TFileStream::CreateAnonymous(const std::string& dir) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::string path = TemporaryNameBeside(dir + "\\lmpack");
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<TFileStream>(new TFileStream(reinterpret_cast<std::intptr_t>(handle), path));
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return nullptr;
  }
  return nullptr;
}

// Must run before any other Win32 call can reset the last error. The trailing CR, LF, spaces and
// periods of system text are trimmed, so a message ending ".\r\n" loses all three. Without any
// text the result is like "error 5".
std::string LastStreamError() {
  const DWORD code = GetLastError();
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

TFileStream::~TFileStream() { CloseHandle(ToHandle(handle_)); }

// Loops because a single ReadFile may return fewer bytes than asked, and stops when 0 bytes come
// back, meaning end of file. The result is the byte count, which is 0 at the end of the file or
// for a count of 0. A failure returns -1 even after some bytes were read.
std::int32_t TFileStream::Read(void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int32_t total = 0;
  while (total < count) {
    DWORD got = 0;
    if (!ReadFile(ToHandle(handle_), out + total, static_cast<DWORD>(count - total), &got,
                  nullptr)) {
      return -1;
    }
    if (got == 0) break;  // end of file
    total += static_cast<std::int32_t>(got);
  }
  return total;
}

// Unlike Read, a failure after some bytes returns that partial count, so a short result signals
// the error. -1 means nothing was written.
std::int32_t TFileStream::Write(const void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::int32_t total = 0;
  while (total < count) {
    DWORD put = 0;
    if (!WriteFile(ToHandle(handle_), in + total, static_cast<DWORD>(count - total), &put,
                   nullptr)) {
      return total > 0 ? total : -1;
    }
    if (put == 0) break;
    total += static_cast<std::int32_t>(put);
  }
  return total;
}

// Any origin other than Begin or Current seeks from the end. The result is the new absolute
// position, or -1 when the move fails.
std::int64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
  DWORD method = origin == SeekOrigin::Begin     ? FILE_BEGIN
                 : origin == SeekOrigin::Current ? FILE_CURRENT
                                                 : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(ToHandle(handle_), distance, &position, method)) return -1;
  return position.QuadPart;
}

// Comes from the file system and does not depend on the current position.
std::int64_t TFileStream::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(ToHandle(handle_), &size)) return -1;
  return size.QuadPart;
}

bool DeleteFileByName(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

// Opens the path with no access rights, which is enough to query identity. Two names for one file,
// such as through a hard link, compare equal because the volume serial and the 64-bit file index
// match. A missing path gives false.
bool TFileStream::IsSameFile(const std::string& path) const {
  const std::intptr_t other = OpenHandle(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         OPEN_EXISTING);
  if (other < 0) return false;
  BY_HANDLE_FILE_INFORMATION mine;
  BY_HANDLE_FILE_INFORMATION theirs;
  const bool same = GetFileInformationByHandle(ToHandle(handle_), &mine) &&
                    GetFileInformationByHandle(ToHandle(other), &theirs) &&
                    mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
                    mine.nFileIndexHigh == theirs.nFileIndexHigh &&
                    mine.nFileIndexLow == theirs.nFileIndexLow;
  CloseHandle(ToHandle(other));
  return same;
}

#else  // POSIX

// Each open is retried when interrupted by a signal (EINTR).
std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // A directory opens for reading on POSIX but is no file to read.
  struct stat info;
  // fstat is called on the descriptor rather than the path, so the check concerns the object
  // actually opened.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TFileStream>(new TFileStream(fd, path));
}

std::unique_ptr<TFileStream> TFileStream::Create(const std::string& path) {
  int fd;
  do {
    // The 0666 mode is reduced by the umask. O_TRUNC empties an existing file, like CREATE_ALWAYS
    // on Windows.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TFileStream>(new TFileStream(fd, path));
}

std::unique_ptr<TFileStream> TFileStream::CreateNew(const std::string& path) {
  int fd;
  do {
    // O_EXCL with O_CREAT fails when the name exists. O_NOFOLLOW also refuses a symbolic link as
    // the final component, and mode 0600 restricts the file to its owner.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TFileStream>(new TFileStream(fd, path));
}

// O_TMPFILE makes an unnamed file in dir that disappears on close; path_ then records the
// directory. The fallback creates a named file and unlinks it at once, and the open descriptor
// keeps its data until close.
std::unique_ptr<TFileStream> TFileStream::CreateAnonymous(const std::string& dir) {
#ifdef O_TMPFILE
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return std::unique_ptr<TFileStream>(new TFileStream(fd, dir));
  // Not every file system has unnamed files.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
#endif
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::string path = TemporaryNameBeside(dir + "/lmpack");
    std::unique_ptr<TFileStream> file = CreateNew(path);
    if (file) {
      ::unlink(path.c_str());
      return file;
    }
    // CreateNew leaves open's errno in place. Only EEXIST, a name collision, tries another name.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// strerror describes the current errno, so this must be called before anything else changes it.
std::string LastStreamError() { return std::strerror(errno); }

TFileStream::~TFileStream() { ::close(static_cast<int>(handle_)); }

std::int32_t TFileStream::Read(void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int32_t total = 0;
  while (total < count) {
    ssize_t got = ::read(static_cast<int>(handle_), out + total,
                         static_cast<std::size_t>(count - total));
    if (got < 0) {
      // An interrupted read is retried without losing the bytes already counted in total.
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;  // end of file
    total += static_cast<std::int32_t>(got);
  }
  return total;
}

std::int32_t TFileStream::Write(const void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::int32_t total = 0;
  while (total < count) {
    ssize_t put = ::write(static_cast<int>(handle_), in + total,
                          static_cast<std::size_t>(count - total));
    if (put < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? total : -1;  // the caller sees the short count
    }
    if (put == 0) break;
    total += static_cast<std::int32_t>(put);
  }
  return total;
}

std::int64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
  int whence = origin == SeekOrigin::Begin ? SEEK_SET
               : origin == SeekOrigin::Current ? SEEK_CUR
                                               : SEEK_END;
  // Guarantees that a 64-bit offset reaches lseek without truncation.
  static_assert(sizeof(off_t) == 8, "64-bit file offsets required");
  off_t position = ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), whence);
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

std::int64_t TFileStream::Size() {
  struct stat info;
  if (::fstat(static_cast<int>(handle_), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool DeleteFileByName(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Compares device and inode. stat follows symbolic links, so a link to the open file also counts
// as the same file.
bool TFileStream::IsSameFile(const std::string& path) const {
  struct stat mine;
  struct stat theirs;
  return ::fstat(static_cast<int>(handle_), &mine) == 0 && ::stat(path.c_str(), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

#endif

// The stream owns the handle from here on, and its destructor closes it.
TFileStream::TFileStream(std::intptr_t handle, std::string path)
    : handle_(handle), path_(std::move(path)) {}

// Takes ownership of an already open handle or descriptor, which the destructor later closes; the
// caller must not close it too.
std::unique_ptr<TFileStream> TFileStream::Adopt(std::intptr_t handle, std::string path) {
  return std::unique_ptr<TFileStream>(new TFileStream(handle, std::move(path)));
}

// Returns -1 when the file cannot be opened; on POSIX that includes a directory.
std::int64_t FileSizeByName(const std::string& path) {
  // A separate open, closed again at once.
  std::unique_ptr<TFileStream> file = TFileStream::OpenRead(path);
  if (!file) return -1;
  return file->Size();
}

// Reading at or past the end returns 0. Example: 10 bytes at position 8 with count 5 gives n = 2
// and leaves position 10.
std::int32_t TMemoryStream::Read(void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  const auto size = static_cast<std::int64_t>(bytes_.size());
  if (position_ >= size) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - position_));
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

// Writing past the end grows the buffer, and resize zero-fills the gap. Example: size 4, position
// 10, count 3 resizes to 13, with bytes 4 to 9 zero. An allocation failure returns -1 and leaves
// the stream unchanged.
std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  if (count == 0) return 0;
  const std::int64_t end = position_ + count;
  // A position beyond the end fills the gap with zeros, as files do.
  if (end > static_cast<std::int64_t>(bytes_.size())) {
    if (static_cast<std::uint64_t>(end) > bytes_.max_size()) return -1;
    try {
      bytes_.resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

// The overflow test runs before adding: a base of INT64_MAX - 2 with an offset of 5 is rejected,
// as is any negative result. Positions past the end are allowed, and a later Write fills the gap.
std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
  std::int64_t base = origin == SeekOrigin::Begin     ? 0
                      : origin == SeekOrigin::Current ? position_
                                                      : static_cast<std::int64_t>(bytes_.size());
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) ||
      base + offset < 0) {
    return -1;
  }
  position_ = base + offset;
  return position_;
}

}  // namespace lumetra::io
