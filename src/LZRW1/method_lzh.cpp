// The LZH method: one bitstream that the LZH coding loops pull from and push to, one byte at
// a time (a match in one run where it fits the current block), through the block reader and
// writer of method_lzh_blocks.h, which the loops are instantiated with directly. This file
// holds the method's row and its decoder; the encoder is method_lzh_encode.cpp, apart so that
// a program that only decodes links none of it.
#include <cstdint>
#include <exception>

#include "LZRW1/method.h"
#include "LZRW1/method_lzh_blocks.h"
#include "lzh/lzh.h"
#include "lzh/lzh_internal.h"

namespace lumetra::lzrw1 {
namespace {

using lzh_method::BlockSink;
using lzh_method::BlockSource;
using lzh_method::Blocks;
using lzh_method::kPrefix;

constexpr std::int64_t kBytesPerCodedByte = 48;  // 6 bytes per bit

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
