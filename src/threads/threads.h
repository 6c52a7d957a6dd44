// The few thread primitives the coders, the archive and lmpack need: a joinable thread, a
// mutex, a counting semaphore, and the number of processors. On POSIX and on Windows toolchains
// with C++ threads they wrap the standard library; the Windows cross compiler with the
// win32 thread model has no std::thread, so there they use the Windows API directly
// (threads, critical sections and semaphores only, which every Windows version offers).
#pragma once

#include <cstddef>  // defines _GLIBCXX_HAS_GTHREADS where the library has threads
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#if defined(_WIN32) && defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define LUMETRA_WIN32_THREADS 1
#include <windows.h>

#include <climits>

#include "error/error.h"
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace lumetra::threads {

#ifdef LUMETRA_WIN32_THREADS

// A thread running one function; Join waits for it. Destroying a thread that was not
// joined joins it first.
class Thread {
 public:
  Thread() = default;
  // Throws lumetra::error::TError when no thread can be started.
  explicit Thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    handle_ = CreateThread(nullptr, 0, &Run, owned.get(), 0, nullptr);
    if (handle_ == nullptr) throw error::TError("cannot start a thread");
    owned.release();  // the thread frees it
  }
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      Join();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  bool Joinable() const { return handle_ != nullptr; }
  void Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(LPVOID parameter) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
    (*body)();
    return 0;
  }
  HANDLE handle_ = nullptr;
};

class Mutex {
 public:
  Mutex() { InitializeCriticalSection(&section_); }
  ~Mutex() { DeleteCriticalSection(&section_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

// Acquire waits until the count is above 0 and takes one; Release adds n.
class Semaphore {
 public:
  explicit Semaphore(long initial) {
    handle_ = CreateSemaphoreA(nullptr, initial, LONG_MAX, nullptr);
    if (handle_ == nullptr) throw error::TError("cannot create a semaphore");
  }
  ~Semaphore() { CloseHandle(handle_); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  void Acquire() { WaitForSingleObject(handle_, INFINITE); }
  void Release(long n = 1) { ReleaseSemaphore(handle_, n, nullptr); }

 private:
  HANDLE handle_;
};

inline unsigned ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

#else

class Thread {
 public:
  Thread() = default;
  // Throws std::system_error when no thread can be started.
  explicit Thread(std::function<void()> body) : thread_(std::move(body)) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      Join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Thread() { Join(); }

  bool Joinable() const { return thread_.joinable(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

using Mutex = std::mutex;

class Semaphore {
 public:
  explicit Semaphore(long initial) : count_(initial) {}
  void Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  void Release(long n = 1) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count_ += n;
    }
    if (n == 1) {
      available_.notify_one();
    } else {
      available_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long count_;
};

inline unsigned ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1u;
}

#endif

// Locks a Mutex for the length of a scope.
class Lock {
 public:
  explicit Lock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() { mutex_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace lumetra::threads
