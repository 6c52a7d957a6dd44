// The LZH method: one bitstream that the LZH coding loops pull from and push to, one byte at
// a time (a match in one run where it fits the current block), through the block reader and
// writer below, which the loops are instantiated with directly. Those move the data in
// 32768-byte blocks through the call's two buffers, so the input and output only ever see
// whole blocks and the last rest, and every block read or written is a progress point.
//
// The block reader does not know where the bitstream ends: it reads whole blocks as the
// decoder asks, and the decoder's bit reader runs one byte ahead, so after a decode the
// input stands a whole number of blocks behind the header, usually past the stream's end.
#include <algorithm>
#include <string>

#include "LZRW1/method.h"
#include "lzh/lzh.h"
#include "lzh/lzh_internal.h"
#include "lzh/lzh_pipeline.h"

namespace lumetra::lzrw1 {
namespace {

constexpr std::int64_t kBytesPerCodedByte = 48;  // 6 bytes per bit
constexpr const char* kPrefix = "Lzrw1 (LZH decompression) : ";
constexpr const char* kInputEnded = "compressed data ends before the original size is reached !";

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

// The block reader on the search thread. It touches nothing of the call but the input and
// the input buffer: the totals, the progress point and the note of a stream's failure are
// left to the replay, which the coding runs on the caller's thread where the block reader
// would have done them. A negative count fails here, before any note, as in the block
// reader.
class AheadReader {
 public:
  static constexpr std::uint32_t kStreamThrew = lzh::detail::kMaxNote - 1;

  explicit AheadReader(TCoderCall& call) : call_(call), buffer_(call.InBuffer()) {}

  template <class Notes>
  bool operator()(std::uint8_t& byte, Notes& notes) {
    if (LUMETRA_LZH_UNLIKELY(pos_ >= count_)) {
      std::int32_t got = -1;
      try {
        got = call_.ReadRaw(buffer_, kChunkSize);
      } catch (...) {
        notes(kStreamThrew);
        throw;
      }
      if (got > kChunkSize || got < 0) call_.FailRead();
      notes(static_cast<std::uint32_t>(got));
      count_ = got;
      pos_ = 0;
      if (got == 0) return false;
    }
    byte = buffer_[pos_++];
    return true;
  }

 private:
  TCoderCall& call_;
  std::uint8_t* const buffer_;
  std::int32_t count_ = 0;
  std::int32_t pos_ = 0;
};

}  // namespace

// The encoder (listed in encoders.cpp).
void EncodeLZH(TCoderCall& call) {
  Blocks blocks(call, false);
  lzh::detail::Tables tables;
  BlockSink sink(blocks);
  if (call.SearchAhead() && call.OriginalSize() >= Tlzrw1::kSearchAheadFrom) {
    AheadReader reader(call);
    auto replay = [&](std::uint32_t note) {
      if (note == AheadReader::kStreamThrew) {
        call.NoteReadThrew();  // as the block reader notes it
        return;
      }
      blocks.Replay(static_cast<std::int32_t>(note));
    };
    lzh::detail::EncodeStreamAhead(tables, reader, sink, replay);
  } else {
    BlockSource source(blocks);
    lzh::detail::EncodeStream(tables, source, sink);
  }
  blocks.Flush();
}

namespace {

std::int64_t Decode(TCoderCall& call, std::int32_t original_size) {
  Blocks blocks(call, true);
  {
    lzh::detail::Tables tables;
    BlockSource source(blocks);
    BlockSink sink(blocks);
    lzh::detail::DecodeStream(tables, original_size, source, sink);
  }
  blocks.Flush();
  return blocks.StreamLength();
}

// A bit carries at most 6 bytes of output (a 60-byte match costs at least 1 bit of Huffman
// code and 9 of position), the decoder may read one byte beyond the stream, and the last
// match may run 59 bytes past the size.
std::int64_t MaxDecoded(std::int64_t body_length) {
  return kBytesPerCodedByte * (body_length + 1) + lzh::MaxOvershoot;
}

const char* FailureKind(const std::exception& failure) {
  return dynamic_cast<const lzh::ElzhException*>(&failure) != nullptr ? "ElzhException" : nullptr;
}

}  // namespace

extern const TMethod kMethodLZH;
const TMethod kMethodLZH = {
    .Id = IdLZH,
    .Name = "LZH",
    .Mode = TCompressMode::Good,
    .ModeName = "Good",
    .OptionName = "good",
    .Summary = "smaller output",
    .DecodePrefix = kPrefix,
    .Decode = &Decode,
    .MaxDecodedSize = &MaxDecoded,
    .CoderFailureKind = &FailureKind,
    .InputEndedText = "coded data ends early: the decoder ran past the end of the input",
    .CorruptionText = nullptr,
    .EmptyBodyUnread = true,
};

}  // namespace lumetra::lzrw1
