// LZH Encode -> Decode on arbitrary data.
//
// Properties: Encode reports every input byte as coded; decoding the bitstream with the
// input's size gives the input back; the decoder takes at most one byte beyond the end of
// the bitstream (its bit reader runs one byte ahead), and whatever follows the bitstream
// does not change the output.
#include <cstddef>
#include <cstdint>

#include "byte_io.h"
#include "fuzz_support.h"
#include "lzh/lzh.h"

namespace {

using lumetra::fuzz::Bytes;
using lumetra::fuzz::Sink;
using lumetra::fuzz::Source;
using namespace lumetra::lzh;

// Decodes size bytes from stream; returns the output and how many bytes were taken.
Bytes Decode(TLZH& coder, std::int32_t size, const Bytes& stream, std::size_t& consumed) {
  Source source(stream);
  Sink sink;
  coder.Decode(size, TLZHGetBytes::Bind<&Source::Get>(source), TLZHPutBytes::Bind<&Sink::Put>(sink));
  consumed = source.Consumed();
  return std::move(sink.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes original(data, data + size);
  static TLZH coder;  // one coder for every call, as the component keeps one

  Source source(original);
  Sink sink;
  std::int32_t coded = -1;
  coder.Encode(coded, TLZHGetBytes::Bind<&Source::Get>(source), TLZHPutBytes::Bind<&Sink::Put>(sink));
  FUZZ_CHECK(coded == static_cast<std::int32_t>(size));
  const Bytes stream = std::move(sink.out);

  std::size_t consumed = 0;
  const Bytes restored = Decode(coder, coded, stream, consumed);
  FUZZ_CHECK(restored == original);
  FUZZ_CHECK(consumed <= stream.size() + 1);

  // The same bitstream followed by other data.
  Bytes followed = stream;
  for (int i = 0; i < 64; ++i) followed.push_back(static_cast<std::uint8_t>(0xA5 ^ (i * 37)));
  std::size_t consumed_followed = 0;
  FUZZ_CHECK(Decode(coder, coded, followed, consumed_followed) == original);
  FUZZ_CHECK(consumed_followed <= stream.size() + 1);
  return 0;
}
