/*
 * Exposes a file descriptor as a component stream. Read and Write loop until the whole request is
 * moved, the input ends or an error occurs. position_ counts the bytes moved and is the only thing
 * Seek can report.
 */
#include "std_stream.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "files.h"

namespace lumetra::lmpack {

// The descriptor goes through SetBinaryMode before any byte is moved.
StdStream::StdStream(int fd) : fd_(fd) { SetBinaryMode(fd); }

std::int32_t StdStream::Read(void* buffer, std::int32_t count) {
  auto* out = static_cast<char*>(buffer);
  std::int32_t got = 0;
  // A single read may return fewer bytes than asked (a pipe, a terminal), so it is repeated until
  // the request is filled.
  while (got < count) {
#ifdef _WIN32
    const int n = _read(fd_, out + got, static_cast<unsigned>(count - got));
#else
    const ssize_t n = read(fd_, out + got, static_cast<std::size_t>(count - got));
#endif
    if (n < 0) {
      // An interrupted call is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      // A failure returns -1 and leaves position_ unchanged.
      return -1;
    }
    // 0 means the input ended; the short count is returned.
    if (n == 0) break;
    got += static_cast<std::int32_t>(n);
  }
  position_ += got;
  return got;
}

std::int32_t StdStream::Write(const void* buffer, std::int32_t count) {
  const auto* in = static_cast<const char*>(buffer);
  std::int32_t put = 0;
  while (put < count) {
#ifdef _WIN32
    const int n = _write(fd_, in + put, static_cast<unsigned>(count - put));
#else
    const ssize_t n = write(fd_, in + put, static_cast<std::size_t>(count - put));
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      // Reports the bytes written so far, or -1 when none were.
      return put > 0 ? put : -1;
    }
    put += static_cast<std::int32_t>(n);
  }
  position_ += put;
  return put;
}

std::int64_t StdStream::Seek(std::int64_t offset, io::SeekOrigin origin) {
  // Only the position query is answered.
  if (offset == 0 && origin == io::SeekOrigin::Current) return position_;
  return -1;
}

}  // namespace lumetra::lmpack
