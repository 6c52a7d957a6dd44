// Watching the compression component from outside.
//
// The component (Tlzrw1) in stream mode keeps every failure of its coding phase to itself:
// the call just returns what it wrote so far. lmpack must still know whether a call
// succeeded, must bound what a hostile stream can make it write, and must notice a stream
// that is cut off. It does all three from the outside, through the streams it hands to the
// component and through the global ProgressCallback:
//
//  - WatchedInput serves the component's reads, optionally only up to the end of an
//    archive entry, and counts reads that find the input exhausted. An LZH decoder reads
//    exactly one byte beyond a well-formed bitstream; past the end of the input it would
//    read zero bits for ever, turning a truncated or hostile stream into any amount of
//    output. A second read at the end therefore fails, which ends the decoding.
//  - WatchedOutput counts what is written and refuses to go past the size that the stream
//    header declares, so no stream can make lmpack write more than it announced.
//  - CallWatch sees every progress point. On success, Decompress ends its decoding phase
//    with one more progress point right after the last one of the coder, with unchanged
//    totals and no read or write in between; a failure never produces that pair. Both
//    watched streams report their I/O to the watch, which resets the pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "LZRW1/lzrw1.h"
#include "LZRW1/streams.h"

namespace lumetra::lmpack {

// An LZH decoder reads one byte past a well-formed bitstream; this many reads that find
// the input at its end are tolerated.
inline constexpr int kEndReadsAllowed = 1;

class CallWatch {
 public:
  // Makes this watch the one that ProgressCallback reports to, for calls of component.
  // The previous watch is restored by the destructor.
  explicit CallWatch(const lzrw1::Tlzrw1& component);
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Forgets what earlier calls did.
  void Restart();
  // A read or write reached one of the watched streams.
  void NoteIo();
  // ProgressCallback fired with the component's published totals.
  void NotePoint(std::int32_t bytes_read, std::int32_t bytes_written);
  // Whether the last call ended with the closing progress point of a successful
  // decoding phase (see above).
  bool ClosedCleanly() const { return closed_cleanly_; }

  // Called at every progress point with the published totals (drives a progress bar).
  std::function<void(std::int32_t bytes_read, std::int32_t bytes_written)> OnPoint;

  // The component whose totals ProgressCallback publishes.
  const lzrw1::Tlzrw1& Component() const { return component_; }

 private:
  const lzrw1::Tlzrw1& component_;
  CallWatch* previous_;
  int points_since_io_ = 0;
  std::int32_t last_read_ = 0;
  std::int32_t last_written_ = 0;
  bool closed_cleanly_ = false;
};

// Installs lmpack's ProgressCallback, which reports to the current CallWatch.
void InstallProgressCallback();

// Standard input (fd 0) or output (fd 1) as a component stream. Reads fill the request
// unless the input ends; Seek(0, Current) reports the running position, so the component's
// stream checks pass; other seeks and Size fail.
class StdStream final : public lzrw1::TStream {
 public:
  explicit StdStream(int fd);
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, lzrw1::SeekOrigin origin) override;
  std::int64_t Size() override { return -1; }

 private:
  int fd_;
  std::int64_t position_ = 0;
};

class WatchedInput final : public lzrw1::TStream {
 public:
  WatchedInput(lzrw1::TStream& base, CallWatch& watch);

  // Reads stop at this absolute position (an archive entry's end); negative: no limit.
  void SetEnd(std::int64_t end) { end_ = end; }
  // How many reads may find the input at its end before reading fails; negative: any
  // number (an encoder reads the end of its input more than once).
  void SetEndReadsAllowed(int allowed) { end_reads_allowed_ = allowed; }
  // Starts over for a new stream: clears the counters and the failure.
  void Restart();
  // For code that positions the stream itself (the archive extraction): the next seek to
  // start (from the beginning) restarts the counters and limits reads to end; until then
  // reads are not limited.
  void ArmEntry(std::int64_t start, std::int64_t end);
  // Reads up to 8 bytes and keeps them to serve the next reads again; returns how many
  // there were (negative on a read failure).
  std::int32_t PeekHeader(std::uint8_t* header);

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void*, std::int32_t) override { return -1; }
  std::int64_t Seek(std::int64_t offset, lzrw1::SeekOrigin origin) override;
  std::int64_t Size() override { return base_.Size(); }

  // Absolute position of the next byte a read would hand out.
  std::int64_t Position() const { return position_ - (pending_count_ - pending_pos_); }
  // Whether some read got fewer bytes than it asked for.
  bool ShortRead() const { return short_read_; }
  // Why the input refused to go on (empty when it did not).
  const std::string& Failure() const { return failure_; }

 private:
  lzrw1::TStream& base_;
  CallWatch& watch_;
  std::int64_t end_ = -1;
  std::int64_t arm_start_ = -1;
  std::int64_t arm_end_ = -1;
  std::int64_t position_ = 0;  // of the base stream
  std::uint8_t pending_[8] = {};
  std::int32_t pending_count_ = 0;
  std::int32_t pending_pos_ = 0;
  int end_reads_ = 0;
  int end_reads_allowed_ = kEndReadsAllowed;
  bool short_read_ = false;
  std::string failure_;
};

class WatchedOutput final : public lzrw1::TStream {
 public:
  // base: where the bytes go, or null to count them only. limit: the most bytes accepted
  // (negative: no limit).
  WatchedOutput(lzrw1::TStream* base, std::int64_t limit, CallWatch& watch);

  std::int32_t Read(void*, std::int32_t) override { return -1; }
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, lzrw1::SeekOrigin origin) override;
  std::int64_t Size() override { return written_; }

  std::int64_t Written() const { return written_; }
  const std::string& Failure() const { return failure_; }

 private:
  lzrw1::TStream* base_;
  std::int64_t limit_;
  CallWatch& watch_;
  std::int64_t written_ = 0;
  std::string failure_;
};

// A progress bar on standard error, shown only when enabled (stderr is a terminal and -q
// was not given) and only once the work has taken longer than half a second; redrawn at
// most ten times a second. The line is cleared when the bar is destroyed.
class ProgressBar {
 public:
  static void Enable(bool enabled);

  ProgressBar(std::string label, std::int64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(std::int64_t done);
  void SetTotal(std::int64_t total) { total_ = total; }

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_;
  std::int64_t total_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool shown_ = false;
};

}  // namespace lumetra::lmpack
