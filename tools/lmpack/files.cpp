// Platform helpers of lmpack. std::filesystem does the portable work; the terminal test,
// binary mode and the interrupt handler need a few calls of each platform.
#include "files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace lumetra::lmpack {

namespace fs = std::filesystem;

bool IsTerminal(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  return isatty(fd) != 0;
#endif
}

void SetBinaryMode([[maybe_unused]] int fd) {
#ifdef _WIN32
  _setmode(fd, _O_BINARY);
#endif
}

FileKind KindOf(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    // A dangling symbolic link still occupies the name.
    const fs::file_status link = fs::symlink_status(path, ec);
    if (!ec && fs::exists(link)) return FileKind::Other;
    return FileKind::Missing;
  }
  if (fs::is_regular_file(status)) return FileKind::Regular;
  if (fs::is_directory(status)) return FileKind::Directory;
  return FileKind::Other;
}

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return -1;
  return static_cast<std::int64_t>(size);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

std::string DirName(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

namespace {

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

std::atomic<unsigned> temp_counter{0};

std::string UniqueSuffix() {
  return std::to_string(ProcessId()) + "-" + std::to_string(temp_counter++);
}

}  // namespace

std::string TempNameBeside(const std::string& target) {
  const fs::path p(target);
  // Appended piece by piece: g++ 12 at -O2 reports a false -Wrestrict for a chain of
  // operator+ that starts with a one-character literal.
  std::string name(1, '.');
  name += p.filename().string();
  name += ".lmpack-";
  name += UniqueSuffix();
  name += ".tmp";
  return (p.parent_path() / name).string();
}

std::string TempNameInTempDir(const std::string& stem) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = ".";
  return (dir / ("lmpack-" + stem + "-" + UniqueSuffix() + ".tmp")).string();
}

bool RenameReplace(const std::string& from, const std::string& to, std::string& error) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  error = ec.message();
  return false;
}

bool RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec && KindOf(path) == FileKind::Missing;
}

bool MakeDirectory(const std::string& path, std::string& error) {
  std::error_code ec;
  if (fs::create_directory(path, ec)) return true;
  error = ec ? ec.message() : std::string("already exists");
  return false;
}

void RemoveDirectory(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void CopyFileMetadata(const std::string& from, const std::string& to) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, time, ec);
  const fs::file_status status = fs::status(from, ec);
  if (!ec) fs::permissions(to, status.permissions(), fs::perm_options::replace, ec);
}

std::string LastErrorText() { return std::strerror(errno); }

// ---------------------------------------------------------------------------------------
// Interrupt cleanup. The handler may only touch plain memory and call functions that are
// safe in a signal handler, so the registered paths live in fixed arrays of characters.

namespace {

constexpr int kMaxTemporaries = 4;
constexpr std::size_t kMaxTemporaryPath = 4096;
char temporaries[kMaxTemporaries][kMaxTemporaryPath];
volatile std::sig_atomic_t temporary_used[kMaxTemporaries];

void RemoveForSignal(const char* path) {
#ifdef _WIN32
  if (_unlink(path) != 0) _rmdir(path);
#else
  if (unlink(path) != 0) rmdir(path);
#endif
}

extern "C" void OnInterrupt(int signal_number) {
  // Later registrations (files inside a temporary directory) go first.
  for (int i = kMaxTemporaries - 1; i >= 0; --i) {
    if (temporary_used[i]) RemoveForSignal(temporaries[i]);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void RegisterTemporary(const std::string& path) {
  if (path.size() >= kMaxTemporaryPath) return;
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (temporary_used[i]) continue;
    std::memcpy(temporaries[i], path.c_str(), path.size() + 1);
    temporary_used[i] = 1;
    return;
  }
}

void ReleaseTemporary(const std::string& path) {
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (temporary_used[i] && path == temporaries[i]) {
      temporary_used[i] = 0;
      return;
    }
  }
}

void InstallInterruptCleanup() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#ifdef SIGHUP
  std::signal(SIGHUP, OnInterrupt);
#endif
}

TemporaryFile::TemporaryFile(std::string path) : path_(std::move(path)) {
  RegisterTemporary(path_);
}

TemporaryFile::~TemporaryFile() {
  if (!keep_) RemoveFile(path_);
  ReleaseTemporary(path_);
}

void TemporaryFile::Keep() { keep_ = true; }

}  // namespace lumetra::lmpack
