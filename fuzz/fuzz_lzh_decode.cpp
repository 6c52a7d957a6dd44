// LZH Decode on arbitrary bytes.
//
// Input: a selector byte that says how Size follows (modulo 8: 0-2 one byte; 3-5 16 bits;
// 6: 32 bits taken modulo 1 MB + 1, so that one input cannot run for long; 7: 32 bits made
// negative), then the bitstream. Large sizes are rare, as they are slow. Past its end the
// source reports the end of the input, and the decoder reads zero bits.
//
// Properties: Decode returns; it reads and produces nothing for Size <= 0, and otherwise
// produces between Size and Size + 59 bytes (a match is always copied whole); the coder asks
// for and sends one byte per call; and decoding with a smaller Size gives a prefix of the
// same output (nothing carries over from one call to the next, and the size only says where
// to stop).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "byte_io.h"
#include "fuzz_support.h"
#include "lzh/lzh.h"

namespace {

using lumetra::fuzz::Bytes;
using lumetra::fuzz::Sink;
using lumetra::fuzz::Source;
using lumetra::fuzz::Input;

constexpr std::int32_t kSizeCap = 1 << 20;

Bytes Decode(std::int32_t size, const Bytes& stream) {
  lumetra::lzh::TLZH coder;
  Source source(stream);
  Sink sink;
  coder.Decode(size, lumetra::lzh::TLZHGetBytes::Bind<&Source::Get>(source),
               lumetra::lzh::TLZHPutBytes::Bind<&Sink::Put>(sink));
  if (size <= 0) FUZZ_CHECK(source.Consumed() == 0);
  return std::move(sink.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  std::int32_t declared = 0;
  switch (input.Byte() % 8) {
    case 0: case 1: case 2: declared = input.Byte(); break;
    case 3: case 4: case 5: declared = input.Le16(); break;
    case 6: declared = static_cast<std::int32_t>(input.Le32() % (kSizeCap + 1)); break;
    default: declared = static_cast<std::int32_t>(input.Le32() | 0x8000'0000u); break;
  }
  const Bytes stream = input.Rest();

  const Bytes first = Decode(declared, stream);
  if (declared <= 0) {
    FUZZ_CHECK(first.empty());
    return 0;
  }
  FUZZ_CHECK(first.size() >= static_cast<std::size_t>(declared));
  FUZZ_CHECK(first.size() <= static_cast<std::size_t>(declared) + 59);

  if (declared <= 65536) {
    const Bytes shorter = Decode(declared / 2, stream);
    FUZZ_CHECK(shorter.size() <= first.size());
    FUZZ_CHECK(std::equal(shorter.begin(), shorter.end(), first.begin()));
  }
  return 0;
}
