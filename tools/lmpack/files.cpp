// Platform helpers of lmpack. std::filesystem does the portable work; the terminal test,
// binary mode and the interrupt handler need a few calls of each platform.
#include "files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "filesys/replace_file.h"
#include "lzh/threads.h"

namespace lumetra::lmpack {

namespace fs = std::filesystem;

bool IsTerminal(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  return isatty(fd) != 0;
#endif
}

bool IsTerminalPath(const std::string& path) {
  const int fd =
#ifdef _WIN32
      _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
      open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
#endif
  if (fd < 0) return false;
  const bool terminal = IsTerminal(fd);
  CloseDescriptor(fd);
  return terminal;
}

int OpenForWriting(const std::string& path) {
  if (path.empty()) return -1;
#ifdef _WIN32
  return _open(path.c_str(), _O_WRONLY | _O_BINARY);
#else
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
#endif
}

void CloseDescriptor(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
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
  if (fs::is_fifo(status)) return FileKind::Fifo;
  if (fs::is_character_file(status)) return FileKind::CharDevice;
  return FileKind::Other;
}

bool IsSymbolicLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

std::uint64_t LinkCount(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t count = fs::hard_link_count(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(count);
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

std::string TempDirectory() {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  return ec ? std::string(".") : dir.string();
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

void GiveNewFileMode([[maybe_unused]] const std::string& path,
                     [[maybe_unused]] const std::string& exec_from) {
#ifndef _WIN32
  struct stat info;
  const std::uint32_t exec_bits = stat(exec_from.c_str(), &info) == 0 ? info.st_mode & 0111 : 0;
  filesys::GiveNewFileMode(path, exec_bits);
#endif
}

std::string LastErrorText() { return std::strerror(errno); }

std::string StreamErrorText() { return lzrw1::LastStreamError(); }

// ---------------------------------------------------------------------------------------
// Interrupt cleanup. The handler may only touch plain memory and call functions that are
// safe in a signal handler, so the registered paths live in fixed arrays of characters.

namespace {

// Room for every temporary of the most threads a command runs (256), the output of
// create and the odd directory.
constexpr int kMaxTemporaries = 272;
constexpr std::size_t kMaxTemporaryPath = 4096;
// A slot's state: free, being written or released (not for the handler), or in use (the
// path is complete). The threads that register and release take a lock among themselves;
// the handler takes none and reads only slots in use.
enum : int { kSlotFree = 0, kSlotBusy = 1, kSlotUsed = 2 };
char temporaries[kMaxTemporaries][kMaxTemporaryPath];
std::atomic<int> temporary_state[kMaxTemporaries];
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt handler reads the slots");
threads::Mutex temporaries_lock;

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
    if (temporary_state[i].load(std::memory_order_acquire) == kSlotUsed) RemoveForSignal(temporaries[i]);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void RegisterTemporary(const std::string& path) {
  if (path.size() >= kMaxTemporaryPath) return;
  threads::Lock lock(temporaries_lock);
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (temporary_state[i].load(std::memory_order_relaxed) != kSlotFree) continue;
    temporary_state[i].store(kSlotBusy, std::memory_order_relaxed);
    std::memcpy(temporaries[i], path.c_str(), path.size() + 1);
    temporary_state[i].store(kSlotUsed, std::memory_order_release);
    return;
  }
}

void ReleaseTemporary(const std::string& path) {
  threads::Lock lock(temporaries_lock);
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (temporary_state[i].load(std::memory_order_relaxed) == kSlotUsed && path == temporaries[i]) {
      temporary_state[i].store(kSlotFree, std::memory_order_release);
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

namespace {

// Keeps the interrupt handler away while a temporary file is created and registered, so
// that it never leaves one behind nor removes a name that is not lmpack's.
class SignalsHeld {
 public:
#ifdef _WIN32
  SignalsHeld() = default;
#else
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
#endif
};

}  // namespace

std::unique_ptr<TemporaryFile> TemporaryFile::Beside(const std::string& target, std::string& error) {
  [[maybe_unused]] SignalsHeld held;
  std::string path;
  std::unique_ptr<lzrw1::TFileStream> stream = filesys::CreateTemporaryBeside(target, path, error);
  if (!stream) return nullptr;
  RegisterTemporary(path);
  return std::unique_ptr<TemporaryFile>(new TemporaryFile(path, std::move(stream)));
}

TemporaryFile::TemporaryFile(std::string path, std::unique_ptr<lzrw1::TFileStream> stream)
    : path_(std::move(path)), stream_(std::move(stream)) {}

TemporaryFile::~TemporaryFile() {
  stream_.reset();
  if (!committed_) RemoveFile(path_);
  ReleaseTemporary(path_);
}

bool TemporaryFile::Commit(const std::string& target, std::string& error) {
  stream_.reset();
  if (!filesys::ReplaceByRename(path_, target, error)) return false;
  committed_ = true;
  return true;
}

}  // namespace lumetra::lmpack
