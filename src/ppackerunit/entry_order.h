// Work on the entries of an installer on several threads, with everything the caller
// hands on (messages, progress, bytes appended to an installer) on the calling thread, in
// entry order. Used by the installer builder and by lmpack's create, test and extract.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "threads/threads.h"

namespace lumetra::ppacker {

// The number of jobs when none is given: one per processor.
inline unsigned DefaultJobs() { return threads::ProcessorCount(); }

// Runs work(context, i) for every i in 0..count-1 and hands each result to deliver(i,
// result) on the calling thread, in order of i. With jobs above 1, up to jobs threads run
// the work, each with a context of its own made by make_context() on that thread, and at
// most max_waiting results (0: 2 × jobs) are done or under way ahead of their turn: a
// small number bounds what results hold (the builder's compressed files); results that
// are a few words each can all run ahead, so that one slow entry does not leave the other
// threads idle behind it. With jobs of 1 or less everything runs on the
// calling thread, one entry after the other. An exception thrown by work passes out of
// ForEachInOrder when its entry's turn comes; one thrown by deliver passes out at once.
// Either way the threads are stopped (each finishes the entry it is on) before it returns.
template <class Result, class MakeContext, class Work, class Deliver>
void ForEachInOrder(int count, unsigned jobs, MakeContext&& make_context, Work&& work,
                    Deliver&& deliver, int max_waiting = 0) {
  if (count <= 0) return;
  if (jobs <= 1 || count == 1) {
    auto context = make_context();
    for (int i = 0; i < count; ++i) deliver(i, work(*context, i));
    return;
  }
  if (jobs > static_cast<unsigned>(count)) jobs = static_cast<unsigned>(count);

  struct Slot {
    threads::Semaphore ready{0};
    std::optional<Result> result;
    std::exception_ptr failure;
  };
  std::unique_ptr<Slot[]> slots(new Slot[static_cast<std::size_t>(count)]);
  if (max_waiting <= 0) max_waiting = static_cast<int>(2 * jobs);
  threads::Semaphore window(static_cast<long>(std::max(max_waiting, static_cast<int>(jobs))));
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};

  auto worker = [&] {
    std::exception_ptr setup_failure;
    decltype(make_context()) context{};
    try {
      context = make_context();
    } catch (...) {
      setup_failure = std::current_exception();
    }
    for (;;) {
      window.Acquire();
      if (stop.load(std::memory_order_acquire)) return;
      const int i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) {
        window.Release();  // for the other threads to see the end
        return;
      }
      Slot& slot = slots[static_cast<std::size_t>(i)];
      if (setup_failure) {
        slot.failure = setup_failure;
      } else {
        try {
          slot.result.emplace(work(*context, i));
        } catch (...) {
          slot.failure = std::current_exception();
        }
      }
      slot.ready.Release();
    }
  };

  std::vector<threads::Thread> pool;
  struct Stopper {
    std::atomic<bool>& stop;
    threads::Semaphore& window;
    std::vector<threads::Thread>& pool;
    ~Stopper() {
      stop.store(true, std::memory_order_release);
      window.Release(static_cast<long>(pool.size()));
      for (threads::Thread& t : pool) t.Join();
    }
  } stopper{stop, window, pool};
  pool.reserve(jobs);
  for (unsigned t = 0; t < jobs; ++t) pool.emplace_back(worker);

  for (int i = 0; i < count; ++i) {
    Slot& slot = slots[static_cast<std::size_t>(i)];
    slot.ready.Acquire();
    if (slot.failure) std::rethrow_exception(slot.failure);
    deliver(i, std::move(*slot.result));
    slot.result.reset();
    window.Release();
  }
}

}  // namespace lumetra::ppacker
