// What lmpack puts around the compression component.
//
// The component says itself how each call ended (Tlzrw1::Outcome) and stops an LZH decoder
// that needs more than its one byte of look-ahead past the end of its input. Around it:
//  - CallWatch routes one component's progress points to whoever drives a progress bar.
//  - WatchedInput serves the component's reads, optionally only up to the end of an
//    archive entry (so an entry is decoded from its own bytes only), keeps the reason of a
//    read error, and can peek at a stream's header before the component reads it.
//  - WatchedOutput counts what is written and refuses to go past the size that the stream
//    header declares, so no stream can make lmpack write more than it announced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "io/streams.h"

namespace lumetra::lmpack {

// Routes the progress points of one component to whoever drives a progress bar, for as
// long as the watch lives: the watch is the component's progress sink (OnProgress), and the
// sink the component had before comes back when the watch ends.
class CallWatch {
 public:
  explicit CallWatch(lzrw1::Tlzrw1& component);
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Called at every progress point with the published totals (drives a progress bar).
  std::function<void(std::int32_t bytes_read, std::int32_t bytes_written)> OnPoint;

 private:
  static void Relay(void* user, const lzrw1::TProgress& progress);

  lzrw1::Tlzrw1& component_;
  lzrw1::TProgressSink previous_;
};

class WatchedInput final : public io::TStream {
 public:
  explicit WatchedInput(io::TStream& base);

  // Reads stop at this absolute position (an archive entry's end); negative: no limit.
  void SetEnd(std::int64_t end) { end_ = end; }
  // Starts over for a new stream: clears the failure.
  void Restart();
  // For code that positions the stream itself (the archive extraction): the next seek to
  // start (from the beginning) restarts the counters and limits reads to end; until then
  // reads are not limited.
  void ArmEntry(std::int64_t start, std::int64_t end);
  // Reads up to 8 bytes and gives them back, so that the next read starts with them again;
  // returns how many there were (negative on a read failure).
  std::int32_t PeekHeader(std::uint8_t* header);
  // Moves back (or forward, within what was read) to the absolute position at, for input
  // that cannot seek too: the last kHistory bytes read are kept for this. The component
  // reads ahead of a stream's end (the LZH reader takes whole blocks), so this is how the
  // bytes behind one stream are handed to whatever reads next. False when at lies outside
  // what is kept and the base stream cannot seek there.
  bool RewindTo(std::int64_t at);

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void*, std::int32_t) override { return -1; }
  std::int64_t Seek(std::int64_t offset, io::SeekOrigin origin) override;
  std::int64_t Size() override { return base_.Size(); }

  // Absolute position of the next byte a read would hand out.
  std::int64_t Position() const { return cursor_; }
  // Why the input refused to go on (empty when it did not).
  const std::string& Failure() const { return failure_; }

  // Bytes kept for RewindTo: two of the component's blocks and a header.
  static constexpr std::int64_t kHistory = 2 * lzrw1::kChunkSize + 16;

 private:
  io::TStream& base_;
  std::int64_t end_ = -1;
  std::int64_t arm_start_ = -1;
  std::int64_t arm_end_ = -1;
  std::int64_t position_ = 0;  // of the base stream
  std::int64_t cursor_ = 0;    // of the next byte handed out (at most position_)
  std::vector<std::uint8_t> history_;  // the bytes just before position_
  std::string failure_;
};

class WatchedOutput final : public io::TStream {
 public:
  // base: where the bytes go, or null to count them only. limit: the most bytes accepted
  // (negative: no limit).
  WatchedOutput(io::TStream* base, std::int64_t limit);

  std::int32_t Read(void*, std::int32_t) override { return -1; }
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, io::SeekOrigin origin) override;
  std::int64_t Size() override { return written_; }

  std::int64_t Written() const { return written_; }
  const std::string& Failure() const { return failure_; }

 private:
  io::TStream* base_;
  std::int64_t limit_;
  std::int64_t written_ = 0;
  std::string failure_;
};

}  // namespace lumetra::lmpack
