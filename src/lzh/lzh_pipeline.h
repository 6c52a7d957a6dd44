// The LZH encoder as a two-stage pipeline: the parse (match search, ParseStream) runs on a
// thread of its own, ahead of the coding (adaptive model and bit writer, ItemCoder) on the
// caller's thread, and hands its items over in batches. The parse does not depend on the
// model, so the items, and hence the bitstream, are exactly those of EncodeStream.
//
// The caller's sink and everything it calls (progress reports, for the component) run on
// the caller's thread, in the same order as with EncodeStream. The source runs on the
// parse thread; whatever it must do on the caller's thread, in its place among the sink
// calls, it posts as a note (a number below kMaxNote): the coding stage passes each note to
// Replay at the point where EncodeStream would have made that source call, that is after
// the item of the round whose bytes were being read, before the next item.
//
// Failures: an exception thrown by the source on the parse thread ends the parse; the
// coding stage codes every item before it, replays every note before it, and then rethrows
// it. An exception thrown by the sink or by Replay stops the parse thread (which may finish
// the source call it is in) and passes out once that thread has ended.
//
// Memory: kBatches batches of kBatchItems 32-bit items, besides the coder's tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "lzh/lzh_internal.h"
#include "threads/threads.h"

namespace lumetra::lzh::detail {

inline constexpr std::uint32_t kMaxNote = 1u << 22;

class ItemBatches {
 public:
  static constexpr unsigned kBatches = 4;
  static constexpr unsigned kBatchItems = 4096;

  struct Batch {
    std::uint32_t items[kBatchItems];
    unsigned count = 0;
  };

  ItemBatches() : batches_(new Batch[kBatches]) {}

  // Parse side: the next empty batch, in ring order; nullptr once the coding has stopped.
  Batch* TakeEmpty() {
    empty_.Acquire();
    if (stopped_.load(std::memory_order_acquire)) return nullptr;
    Batch* batch = &batches_[fill_index_];
    fill_index_ = (fill_index_ + 1) % kBatches;
    batch->count = 0;
    return batch;
  }
  void PassFull() { full_.Release(); }

  // Coding side: the next full batch, in ring order.
  Batch* TakeFull() {
    full_.Acquire();
    Batch* batch = &batches_[drain_index_];
    drain_index_ = (drain_index_ + 1) % kBatches;
    return batch;
  }
  void PassEmpty() { empty_.Release(); }

  // The coding has stopped: the parse gets no more batches.
  void Stop() {
    stopped_.store(true, std::memory_order_release);
    empty_.Release();
  }

 private:
  std::unique_ptr<Batch[]> batches_;
  threads::Semaphore empty_{kBatches};
  threads::Semaphore full_{0};
  std::atomic<bool> stopped_{false};
  unsigned fill_index_ = 0;   // parse thread only
  unsigned drain_index_ = 0;  // coding thread only
};

// Item words: bits 0-8 the symbol (0..313), bits 9-20 the position; a note or the end uses
// a symbol value above the real ones, the note's number in bits 9-31.
inline constexpr std::uint32_t kSymbolBits = 9;
inline constexpr std::uint32_t kSymbolMask = (1u << kSymbolBits) - 1;
inline constexpr std::uint32_t kNoteTag = kSymbolMask;
inline constexpr std::uint32_t kEndTag = kSymbolMask - 1;

// Reader: bool reader(std::uint8_t& byte, Notes& notes), with notes(std::uint32_t n < kMaxNote).
// Replay: void replay(std::uint32_t n). Returns the number of input bytes coded.
// Throws what the source, the sink or Replay throw. When no thread can be started, the
// same work runs on the caller's thread, notes replayed as they come.
template <class Reader, class Sink, class Replay>
std::uint32_t EncodeStreamAhead(Tables& tables, Reader& reader, Sink& sink, Replay& replay) {
  ItemBatches batches;
  class Stopped {};

  // Written by the parse thread before it passes its last batch.
  std::uint32_t input_count = 0;
  std::exception_ptr failure;

  auto parse = [&] {
    ItemBatches::Batch* batch = batches.TakeEmpty();
    if (batch == nullptr) return;
    auto put = [&](std::uint32_t word) LUMETRA_LZH_INLINE_LAMBDA {
      batch->items[batch->count++] = word;
      if (LUMETRA_LZH_UNLIKELY(batch->count == ItemBatches::kBatchItems)) {
        batches.PassFull();
        batch = batches.TakeEmpty();
        if (batch == nullptr) throw Stopped();
      }
    };
    auto notes = [&](std::uint32_t note) { put((note << kSymbolBits) | kNoteTag); };
    auto source = [&](std::uint8_t& byte) LUMETRA_LZH_INLINE_LAMBDA { return reader(byte, notes); };
    auto emit = [&](unsigned symbol, unsigned position) LUMETRA_LZH_INLINE_LAMBDA {
      put((static_cast<std::uint32_t>(position) << kSymbolBits) | symbol);
    };
    try {
      input_count = ParseStream(tables, source, emit);
    } catch (const Stopped&) {
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // The end goes into the batch in hand, which always has room (a full one was passed on).
    batch->items[batch->count++] = kEndTag;
    batches.PassFull();
  };

  threads::Thread parser;
  try {
    parser = threads::Thread(parse);
  } catch (const std::exception&) {
    // No thread to be had: the same work on this thread, each note replayed at once.
    auto replay_now = [&replay](std::uint32_t note) { replay(note); };
    auto source = [&](std::uint8_t& byte) { return reader(byte, replay_now); };
    return EncodeStream(tables, source, sink);
  }
  // However the coding ends, the parse thread is stopped and has ended before this returns.
  struct Joiner {
    ItemBatches& batches;
    threads::Thread& parser;
    bool done = false;
    ~Joiner() {
      if (!done) batches.Stop();
      parser.Join();
    }
  } joiner{batches, parser};

  ItemCoder<Sink> coder(tables, sink);
  for (;;) {
    ItemBatches::Batch* batch = batches.TakeFull();
    const std::uint32_t* item = batch->items;
    const std::uint32_t* const end = item + batch->count;
    bool finished = false;
    for (; item != end; ++item) {
      const std::uint32_t word = *item;
      const std::uint32_t symbol = word & kSymbolMask;
      if (LUMETRA_LZH_LIKELY(symbol < static_cast<std::uint32_t>(SymbolCount))) {
        coder.Code(symbol, word >> kSymbolBits);
      } else if (symbol == kNoteTag) {
        replay(word >> kSymbolBits);
      } else {
        finished = true;
        break;
      }
    }
    if (finished) break;
    batches.PassEmpty();
  }
  joiner.done = true;
  parser.Join();
  if (failure) std::rethrow_exception(failure);
  coder.Finish();
  return input_count;
}

}  // namespace lumetra::lzh::detail
