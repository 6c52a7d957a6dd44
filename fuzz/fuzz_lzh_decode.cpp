// LZH Decode on arbitrary bytes, reading only what the input backs.
//
// Input: a selector byte that says how Size follows (modulo 8: 0-2 one byte; 3-5 16 bits;
// 6: 32 bits taken modulo 1 MB + 1; 7: 32 bits made negative), then the bitstream. The
// source hands out the bitstream, then reports its end once (the decoder's one byte of
// look-ahead), and raises when the decoder asks again, as the component does with an
// archive entry: a size that asks for more than the bitstream codes ends the decoding
// early, so no input decodes more than its bytes can back and every input runs quickly.
//
// Properties: Decode returns or stops at the end of the input; it reads and produces
// nothing for Size <= 0; it never produces more than 6 bytes per input bit plus one match
// (48 * (bytes + 1) + 59); when it returns, it has produced between Size and Size + 59
// bytes (a match is always copied whole); the coder asks for and sends one byte per call;
// and decoding with a smaller Size gives a prefix of the same output (nothing carries over
// from one call to the next, and the size only says where to stop).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "byte_io.h"
#include "fuzz_support.h"
#include "lzh/lzh.h"

namespace {

using lumetra::fuzz::Bytes;
using lumetra::fuzz::Input;
using lumetra::fuzz::Sink;
using lumetra::fuzz::Source;

constexpr std::int32_t kSizeCap = 1 << 20;
constexpr std::size_t kBytesPerCodedByte = 48;  // 6 bytes per bit
constexpr std::size_t kOvershoot = 59;          // the last match, copied whole

struct InputEnded {};

// The bitstream, then one empty read, then the end.
class BoundedSource {
 public:
  explicit BoundedSource(const Bytes& bytes) : source_(bytes), size_(bytes.size()) {}
  void Get(void* buffer, std::uint16_t count, std::uint16_t& actual) {
    if (source_.Consumed() >= size_ && beyond_++ > 0) throw InputEnded{};
    source_.Get(buffer, count, actual);
  }
  std::size_t Consumed() const { return source_.Consumed(); }

 private:
  Source source_;
  std::size_t size_;
  int beyond_ = 0;
};

struct Decoded {
  Bytes out;
  bool complete;
};

Decoded Decode(std::int32_t size, const Bytes& stream) {
  lumetra::lzh::TLZH coder;
  BoundedSource source(stream);
  Sink sink;
  bool complete = true;
  try {
    coder.Decode(size, lumetra::lzh::TLZHGetBytes::Bind<&BoundedSource::Get>(source),
                 lumetra::lzh::TLZHPutBytes::Bind<&Sink::Put>(sink));
  } catch (const InputEnded&) {
    complete = false;
  }
  if (size <= 0) FUZZ_CHECK(source.Consumed() == 0);
  FUZZ_CHECK(sink.out.size() <= kBytesPerCodedByte * (stream.size() + 1) + kOvershoot);
  return {std::move(sink.out), complete};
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

  const Decoded first = Decode(declared, stream);
  if (declared <= 0) {
    FUZZ_CHECK(first.out.empty() && first.complete);
    return 0;
  }
  if (first.complete) {
    FUZZ_CHECK(first.out.size() >= static_cast<std::size_t>(declared));
    FUZZ_CHECK(first.out.size() <= static_cast<std::size_t>(declared) + kOvershoot);
  } else {
    FUZZ_CHECK(first.out.size() < static_cast<std::size_t>(declared));
  }

  // The same bits decode the same way whatever the size; the size only says where to stop.
  const Decoded shorter = Decode(declared / 2, stream);
  FUZZ_CHECK(shorter.out.size() <= first.out.size());
  FUZZ_CHECK(std::equal(shorter.out.begin(), shorter.out.end(), first.out.begin()));
  return 0;
}
