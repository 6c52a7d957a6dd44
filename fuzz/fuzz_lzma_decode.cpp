// LZMA DecodeStream on arbitrary bytes.
//
// Input: the fuzzer's bytes as a whole stream (header, filter byte, properties, data). The
// original size field is taken modulo 1 MB + 1 (its sign kept) so that no input asks for
// more output than a run can afford; a seed corpus of real streams gives the paths behind
// the header checks.
//
// Properties: the decoder returns (no crash, no read outside the input: the sanitizers
// see the input's exact bounds); it never produces more than the size field says; Ok means
// exactly that size, with the whole input consumed; TrailingData means that the body ended
// early, and decoding just the bytes up to that end gives Ok with the same output; every
// other status leaves Consumed within the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "LZMA/lzma.h"
#include "fuzz_support.h"

using namespace lumetra::lzma;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> stream(data, data + size);
  if (stream.size() >= 8) {
    std::uint32_t field = stream[4] | stream[5] << 8 | stream[6] << 16 |
                          static_cast<std::uint32_t>(stream[7]) << 24;
    const bool negative = (field & 0x80000000u) != 0;
    field = (field & 0x7FFFFFFFu) % ((1u << 20) + 1);
    if (negative) field |= 0x80000000u;
    for (int i = 0; i < 4; ++i) stream[4 + i] = static_cast<std::uint8_t>(field >> (8 * i));
  }
  std::vector<std::uint8_t> out;
  const TDecodeResult r = DecodeStream(stream, out);
  FUZZ_CHECK(r.Consumed >= 0 && r.Consumed <= static_cast<std::int64_t>(stream.size()));
  FUZZ_CHECK(static_cast<std::int64_t>(out.size()) == r.Produced);
  if (stream.size() >= 8) {
    const std::int64_t declared = static_cast<std::int32_t>(
        stream[4] | stream[5] << 8 | stream[6] << 16 | static_cast<std::uint32_t>(stream[7]) << 24);
    FUZZ_CHECK(r.Produced <= std::max<std::int64_t>(declared, 0));
    if (r.Status == TDecodeStatus::Ok) {
      FUZZ_CHECK(r.Produced == declared);
      FUZZ_CHECK(r.Consumed == static_cast<std::int64_t>(stream.size()));
    }
  }
  if (r.Status == TDecodeStatus::TrailingData) {
    const std::vector<std::uint8_t> exact(stream.begin(), stream.begin() + r.Consumed);
    std::vector<std::uint8_t> again;
    FUZZ_CHECK(DecodeStream(exact, again).Status == TDecodeStatus::Ok);
    FUZZ_CHECK(again == out);
  }
  return 0;
}
