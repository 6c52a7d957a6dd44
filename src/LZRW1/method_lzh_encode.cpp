// The LZH method's encoder: the LZH coding loops over the method's block reader and writer
// (method_lzh_blocks.h), or, for a large input when the component lets it, the loops whose
// match search runs on a second thread ahead of the coding, fed by the reader below.
#include <cstdint>

#include "LZRW1/method.h"
#include "LZRW1/method_lzh_blocks.h"
#include "lzh/lzh.h"
#include "lzh/lzh_internal.h"
#include "lzh/lzh_pipeline.h"

namespace lumetra::lzrw1 {
namespace {

using lzh_method::BlockSink;
using lzh_method::BlockSource;
using lzh_method::Blocks;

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

}  // namespace lumetra::lzrw1
