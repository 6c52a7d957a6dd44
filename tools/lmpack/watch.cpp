/*
 * Implements the wrappers declared in watch.h. CallWatch installs itself as the component's
 * progress sink for its lifetime and forwards each point to OnPoint. WatchedInput reads through a
 * base stream and keeps a window of recently read bytes, so cursor_ can fall behind position_ and
 * later reads replay that window before touching the base stream again. Both streams keep the
 * first failure text, and every later read or write returns -1 until WatchedInput::Restart clears
 * it; WatchedOutput has no such reset.
 */
#include "watch.h"

#include <algorithm>
#include <cstring>

#include "files.h"

namespace lumetra::lmpack {

CallWatch::CallWatch(lzrw1::Tlzrw1& component)
    : component_(component), previous_(component.OnProgress) {
  // Relay receives this as its user pointer; previous_ was copied first so the destructor can put
  // it back.
  component_.OnProgress = {&Relay, this};
}

CallWatch::~CallWatch() { component_.OnProgress = previous_; }

void CallWatch::Relay(void* user, const lzrw1::TProgress& progress) {
  const CallWatch& watch = *static_cast<const CallWatch*>(user);
  // With OnPoint empty, points are dropped; they are not passed on to previous_.
  if (watch.OnPoint) watch.OnPoint(progress.BytesRead, progress.BytesWritten);
}

// ---------------------------------------------------------------------------------------

WatchedInput::WatchedInput(io::TStream& base)
    : base_(base), position_(std::max<std::int64_t>(0, base.Seek(0, io::SeekOrigin::Current))),
      cursor_(position_) {}

void WatchedInput::Restart() { failure_.clear(); }

void WatchedInput::ArmEntry(std::int64_t start, std::int64_t end) {
  arm_start_ = start;
  arm_end_ = end;
  end_ = -1;
  Restart();
}

std::int32_t WatchedInput::PeekHeader(std::uint8_t* header) {
  const std::int64_t start = cursor_;
  const std::int32_t got = Read(header, lzrw1::kStreamHeaderSize);
  if (got < 0) return got;
  // The bytes just read are still in the history, so this only moves cursor_ back and the next
  // Read replays them.
  RewindTo(start);
  return got;
}

bool WatchedInput::RewindTo(std::int64_t at) {
  const auto kept = static_cast<std::int64_t>(history_.size());
  // Example: position_ 1000 with 300 bytes kept accepts any at from 700 to 1000 without touching
  // the base stream; outside that, the base must seek and the history is dropped.
  if (at >= position_ - kept && at <= position_) {
    cursor_ = at;
    return true;
  }
  const std::int64_t moved = base_.Seek(at, io::SeekOrigin::Begin);
  if (moved != at) return false;
  history_.clear();
  position_ = cursor_ = at;
  return true;
}

std::int32_t WatchedInput::Read(void* buffer, std::int32_t count) {
  if (!failure_.empty()) return -1;
  if (Interrupted()) {
    // The interrupt handler is cleaning up: this worker stops here.
    failure_ = "interrupted";
    return -1;
  }
  if (count <= 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int32_t got = 0;
  std::int32_t want = count;
  // Example: end_ 500, cursor_ 480, count 64 gives want 20; at or past end_ want becomes 0.
  if (end_ >= 0) want = static_cast<std::int32_t>(std::clamp<std::int64_t>(end_ - cursor_, 0, want));

  // Bytes given back first.
  const auto replay = static_cast<std::int32_t>(std::min<std::int64_t>(want, position_ - cursor_));
  if (replay > 0) {
    // history_ ends at position_, so with size 300, position_ 1000 and cursor_ 950, replay starts
    // at index 250.
    const std::size_t from = history_.size() - static_cast<std::size_t>(position_ - cursor_);
    std::memcpy(out, history_.data() + from, static_cast<std::size_t>(replay));
    got = replay;
    want -= replay;
    cursor_ += replay;
  }

  while (want > 0) {
    const std::int32_t n = base_.Read(out + got, want);
    if (n < 0) {
      failure_ = "read error: " + StreamErrorText();
      return -1;
    }
    // End of the base stream: the bytes gathered so far are returned as a short count.
    if (n == 0) break;
    history_.insert(history_.end(), out + got, out + got + n);
    got += n;
    want -= n;
    position_ += n;
    cursor_ = position_;
  }
  // Trimming after the loop lets one large read grow history_ briefly; afterwards only the last
  // kHistory bytes stay.
  if (static_cast<std::int64_t>(history_.size()) > kHistory) {
    history_.erase(history_.begin(),
                   history_.end() - static_cast<std::ptrdiff_t>(kHistory));
  }
  return got;
}

std::int64_t WatchedInput::Seek(std::int64_t offset, io::SeekOrigin origin) {
  // A position query reports cursor_ and leaves the history intact, so it does not cost rewind
  // ability.
  if (offset == 0 && origin == io::SeekOrigin::Current) return Position();
  history_.clear();
  const std::int64_t at = base_.Seek(offset, origin);
  if (at >= 0) position_ = cursor_ = at;
  // Only a successful seek from the beginning to exactly arm_start_ applies the armed end.
  if (at >= 0 && origin == io::SeekOrigin::Begin && offset == arm_start_) {
    Restart();
    end_ = arm_end_;
  }
  return at;
}

// ---------------------------------------------------------------------------------------

WatchedOutput::WatchedOutput(io::TStream* base, std::int64_t limit)
    : base_(base), limit_(limit) {}

std::int32_t WatchedOutput::Write(const void* buffer, std::int32_t count) {
  if (!failure_.empty()) return -1;
  if (Interrupted()) {
    // The interrupt handler is cleaning up: this worker stops here.
    failure_ = "interrupted";
    return -1;
  }
  if (count <= 0) return 0;
  // Example: limit 100, written 90, count 20 is refused whole, and nothing reaches base_.
  if (limit_ >= 0 && written_ + count > limit_) {
    failure_ = "decoded data runs past the declared size of " + std::to_string(limit_) + " bytes";
    return -1;
  }
  if (base_ != nullptr) {
    const std::int32_t put = base_->Write(buffer, count);
    if (put != count) {
      // The stream layer's files report through it; standard streams through the C library.
      failure_ = "write error: " + (dynamic_cast<io::TFileStream*>(base_) != nullptr
                                        ? StreamErrorText()
                                        : LastErrorText());
      // The partial count is returned, and written_ is not advanced.
      return put;
    }
  }
  written_ += count;
  return count;
}

std::int64_t WatchedOutput::Seek(std::int64_t offset, io::SeekOrigin origin) {
  // Only position queries succeed; any real seek fails with -1.
  if (offset == 0 && origin == io::SeekOrigin::Current) return written_;
  return -1;
}

}  // namespace lumetra::lmpack
