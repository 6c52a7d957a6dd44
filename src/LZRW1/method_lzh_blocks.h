// The LZH method's block reader and writer, which its encoder (method_lzh_encode.cpp) and its
// decoder (method_lzh.cpp) share. They move the data in 32768-byte blocks through the call's
// two buffers, so the input and output only ever see whole blocks and the last rest, and
// every block read or written is a progress point.
//
// The block reader does not know where the bitstream ends: it reads whole blocks as the
// decoder asks, and the decoder's bit reader runs one byte ahead, so after a decode the
// input stands a whole number of blocks behind the header, usually past the stream's end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "LZRW1/method.h"
#include "lzh/lzh_internal.h"

namespace lumetra::lzrw1::lzh_method {

inline constexpr const char* kPrefix = "Lzrw1 (LZH decompression) : ";
inline constexpr const char* kInputEnded = "compressed data ends before the original size is reached !";

// The block reader and writer of one call.
class Blocks {
 public:
  Blocks(TCoderCall& call, bool decoding)
      : call_(call), in_(call.InBuffer()), out_(call.OutBuffer()), decoding_(decoding) {}

  // The end of the input is looked at once per block, not per byte: every byte up to
  // in_limit_ is served here, everything else by GetByteSlow.
  bool GetByte(std::uint8_t& byte) {
    if (in_pos_ <= in_limit_) {
      byte = in_[in_pos_ - 1];
      ++in_pos_;
      return true;
    }
    return GetByteSlow(byte);
  }

  void PutByte(std::uint8_t byte) {
    // A full block goes out when the next byte arrives, not when the buffer fills.
    if (out_pos_ > kChunkSize) {
      WriteBlock();
      out_pos_ = 1;
      call_.ProgressPoint();
    }
    out_[out_pos_ - 1] = byte;
    ++out_pos_;
  }

  // Bytes that fit in the current block without filling it past its end need no block
  // write on the way, so the coder may write them at once.
  std::uint8_t* Room(unsigned count) {
    if (out_pos_ + count > static_cast<unsigned>(kChunkSize) + 1) return nullptr;
    std::uint8_t* const at = out_ + (out_pos_ - 1);
    out_pos_ = static_cast<std::uint16_t>(out_pos_ + count);
    return at;
  }

  // The final flush: what is waiting, also nothing; a progress point.
  void Flush() {
    WriteBlock();
    call_.ProgressPoint();
  }

  // What a block read of the search thread did, replayed on the caller's thread.
  void Replay(std::int32_t count) {
    in_count_ = count;
    call_.CountRead(count);
    call_.ProgressPoint();
  }

  // Every byte the decoder asked for, but the look-ahead, belongs to the bitstream.
  std::int64_t StreamLength() const {
    const std::int64_t requests = consumed_ + (in_pos_ - 1) + end_reads_;
    return kStreamHeaderSize + std::max<std::int64_t>(0, requests - 1);
  }

 private:
  // Reads the next block; a progress point. A short block is served in full; only a read
  // of 0 bytes is the end, and every later request reads again.
  bool ReadBlock() {
    consumed_ += in_count_;  // the block before was handed out whole
    const std::int32_t got = call_.Read(in_, kChunkSize);
    in_count_ = got;
    if (got < 0) call_.FailRead();
    call_.CountRead(got);
    in_limit_ = in_count_;
    if (decoding_ && call_.InputEnd() >= 0) {
      const std::int64_t block_start = call_.InputStart() + call_.ReadTotal() - in_count_;
      in_limit_ = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(call_.InputEnd() - block_start, 0, in_count_));
    }
    call_.ProgressPoint();
    in_pos_ = 1;  // at the end (0 bytes) still beyond in_count_: the next request reads again
    if (in_count_ == 0) {
      ++end_reads_;
      ++beyond_end_;
      return false;
    }
    return true;
  }

  bool GetByteSlow(std::uint8_t& byte) {
    // The decoder reads one byte ahead of the bitstream. A second byte past the stream's
    // end (InputEnd, or the input's real end) means that the size field asks for more than
    // the body codes: stop instead of decoding what follows or zero bits.
    if (decoding_ && beyond_end_ > 0) {
      call_.Fail(kPrefix + std::string(kInputEnded), TOutcome::InputEnded);
    }
    if (in_pos_ > in_count_ && !ReadBlock()) return false;
    if (in_pos_ > in_limit_) ++beyond_end_;  // a byte of the block past InputEnd
    byte = in_[in_pos_ - 1];
    ++in_pos_;
    return true;
  }

  // Writes the out_pos_ - 1 waiting bytes; no progress point.
  void WriteBlock() {
    const std::int32_t waiting = out_pos_ - 1;
    const std::int32_t put = call_.Write(out_, waiting);
    call_.CheckWrite(put, waiting);
    call_.CountWritten(put);
  }

  TCoderCall& call_;
  std::uint8_t* const in_;
  std::uint8_t* const out_;
  const bool decoding_;             // the reader serves the decoder (not the encoder)
  // Bytes of the current input block that the reader hands out without a second look: all
  // of them, or while decoding with an InputEnd, those before it.
  std::int32_t in_limit_ = 0;
  std::int32_t in_count_ = 0;       // bytes the last block read put into the input buffer
  std::int64_t consumed_ = 0;       // bytes handed out from the blocks before the current one
  int end_reads_ = 0;               // requests that found the input at its end
  int beyond_end_ = 0;              // requests past InputEnd or the input's real end
  std::uint16_t in_pos_ = 1;        // 1-based position of the next byte to hand out
  std::uint16_t out_pos_ = 1;       // 1-based position where the next output byte goes
};

// The byte source and sink of the coding loops.
class BlockSource {
 public:
  explicit BlockSource(Blocks& blocks) : blocks_(blocks) {}
  bool operator()(std::uint8_t& byte) { return blocks_.GetByte(byte); }

 private:
  Blocks& blocks_;
};

class BlockSink {
 public:
  explicit BlockSink(Blocks& blocks) : blocks_(blocks) {}
  void operator()(std::uint8_t byte) { blocks_.PutByte(byte); }
  std::uint8_t* Room(unsigned count) { return blocks_.Room(count); }

 private:
  Blocks& blocks_;
};

}  // namespace lumetra::lzrw1::lzh_method
