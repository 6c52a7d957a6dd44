// Platform helpers of lmpack. std::filesystem does the portable work; the terminal test,
// binary mode and the interrupt handler need a few calls of each platform.
#include "files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "filesys/new_file.h"
#include "filesys/replace_file.h"
#include "threads/threads.h"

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

std::string StreamErrorText() { return io::LastStreamError(); }

// ---------------------------------------------------------------------------------------
// Interrupt cleanup. The handler may only touch plain memory and call functions that are
// safe in a signal handler, so the registered paths live in fixed arrays of characters.

namespace {

// Room for every temporary of the most threads a command runs (256), the output of
// create and the odd directory.
constexpr int kMaxTemporaries = 272;
constexpr std::size_t kMaxTemporaryPath = 4096;
// A slot's state: free, being written or released (not for the handler), or in use (the
// path is complete). The threads that register and release take a lock among themselves,
// always with their signals blocked, so the handler never runs on a thread that holds it;
// the handler takes none and reads only slots in use.
enum : int { kSlotFree = 0, kSlotBusy = 1, kSlotUsed = 2 };
char temporaries[kMaxTemporaries][kMaxTemporaryPath];
std::atomic<int> temporary_state[kMaxTemporaries];
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt handler reads the slots");
threads::Mutex temporaries_lock;

// Set by the handler: no temporary is created from then on.
std::atomic<bool> interrupted{false};
// Threads between the registration of a temporary and the end of its creation.
std::atomic<int> creating{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the interrupt handler reads the gate");

// Blocks every signal on the calling thread, and restores its mask (POSIX; nothing on
// Windows, where the handler runs on a thread of its own).
#ifdef _WIN32
struct HeldMask {};
void HoldSignals(HeldMask&) {}
void RestoreSignals(const HeldMask&) {}
#else
struct HeldMask {
  sigset_t saved;
};
void HoldSignals(HeldMask& mask) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &mask.saved);
}
void RestoreSignals(const HeldMask& mask) { pthread_sigmask(SIG_SETMASK, &mask.saved, nullptr); }
#endif

// The mask of the creation this thread is in (between Creating and Created/NotCreated).
thread_local HeldMask creation_mask;

void Pause() {
#ifdef _WIN32
  Sleep(1);
#else
  const timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
#endif
}

// Both with the lock; call with the thread's signals blocked.
bool FillSlot(const std::string& path) {
  if (path.size() >= kMaxTemporaryPath) return false;
  threads::Lock lock(temporaries_lock);
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (temporary_state[i].load(std::memory_order_relaxed) != kSlotFree) continue;
    temporary_state[i].store(kSlotBusy, std::memory_order_relaxed);
    std::memcpy(temporaries[i], path.c_str(), path.size() + 1);
    temporary_state[i].store(kSlotUsed, std::memory_order_release);
    return true;
  }
  return false;
}

void EmptySlot(const std::string& path) {
  threads::Lock lock(temporaries_lock);
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (temporary_state[i].load(std::memory_order_relaxed) == kSlotUsed && path == temporaries[i]) {
      temporary_state[i].store(kSlotFree, std::memory_order_release);
      return;
    }
  }
}

// Before a temporary is created: its signals stay blocked until EndCreation, it is counted
// among the creations under way and registered. After an interrupt the thread waits here
// for the end of the process instead. False (signals restored) when there is no room to
// register it: it must then not be created.
bool BeginCreation(const std::string& path) {
  HoldSignals(creation_mask);
  creating.fetch_add(1, std::memory_order_seq_cst);
  if (interrupted.load(std::memory_order_seq_cst)) {
    creating.fetch_sub(1, std::memory_order_seq_cst);
    for (;;) Pause();  // the handler ends the process
  }
  if (FillSlot(path)) return true;
  creating.fetch_sub(1, std::memory_order_seq_cst);
  RestoreSignals(creation_mask);
  return false;
}

void EndCreation(const std::string& path, bool created) {
  if (!created) EmptySlot(path);
  creating.fetch_sub(1, std::memory_order_seq_cst);
  RestoreSignals(creation_mask);
}

// Once a temporary is renamed or removed.
void ReleaseTemporary(const std::string& path) {
  HeldMask mask;
  HoldSignals(mask);
  EmptySlot(path);
  RestoreSignals(mask);
}

bool OnTemporaryEvent(const std::string& path, filesys::TTemporaryEvent event) {
  // The caller reads the reason of a failed creation after this.
  const int saved_errno = errno;
#ifdef _WIN32
  const DWORD saved_error = GetLastError();
#endif
  bool result = true;
  switch (event) {
    case filesys::TTemporaryEvent::Creating:
      result = BeginCreation(path);
      break;
    case filesys::TTemporaryEvent::Created:
    case filesys::TTemporaryEvent::NotCreated:
      EndCreation(path, event == filesys::TTemporaryEvent::Created);
      break;
    case filesys::TTemporaryEvent::Gone:
      ReleaseTemporary(path);
      break;
  }
  errno = saved_errno;
#ifdef _WIN32
  SetLastError(saved_error);
#endif
  return result;
}

bool RemoveForSignal(const char* path) {
#ifdef _WIN32
  if (_unlink(path) != 0) _rmdir(path);
  return _access(path, 0) != 0;
#else
  if (unlink(path) != 0) rmdir(path);
  return true;
#endif
}

extern "C" void OnInterrupt(int signal_number) {
  // The signal is blocked while this runs, so raising it again below only marks it
  // pending and this returns first: the interrupted code must find errno as it was.
  const int saved_errno = errno;
  interrupted.store(true, std::memory_order_seq_cst);
  // Every creation under way ends, registered or undone (at most a few seconds, should the
  // system hold one up); no other can begin.
  for (int i = 0; i < 5000 && creating.load(std::memory_order_seq_cst) != 0; ++i) Pause();
  // Later registrations (files inside a temporary directory) go first. On Windows an
  // extraction's temporary cannot be removed while its worker has it open (it is shared
  // with nobody); the workers' streams now fail, and each removes its own: they are given
  // a moment for that.
  for (int round = 0; round < 2000; ++round) {
    bool left = false;
    for (int i = kMaxTemporaries - 1; i >= 0; --i) {
      if (temporary_state[i].load(std::memory_order_acquire) == kSlotUsed && !RemoveForSignal(temporaries[i])) {
        left = true;
      }
    }
    if (!left) break;
    Pause();
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

bool Interrupted() { return interrupted.load(std::memory_order_relaxed); }

void InstallInterruptCleanup() {
  filesys::TemporaryHook = &OnTemporaryEvent;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#ifdef SIGHUP
  std::signal(SIGHUP, OnInterrupt);
#endif
}

std::unique_ptr<TemporaryFile> TemporaryFile::Beside(const std::string& target, std::string& error) {
  std::string path;
  std::unique_ptr<io::TFileStream> stream = filesys::CreateTemporaryBeside(target, path, error);
  if (!stream) return nullptr;
  return std::unique_ptr<TemporaryFile>(new TemporaryFile(path, std::move(stream)));
}

TemporaryFile::TemporaryFile(std::string path, std::unique_ptr<io::TFileStream> stream)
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
