// LZMA EncodeStream then DecodeStream on arbitrary data, with and without the x86 filter.
//
// Input: a selector byte (bit 0: the x86 filter), then the data. Inputs are small (libFuzzer's
// length limit), so the encoder's 4 KiB dictionary and its setup dominate each run.
//
// Properties: the stream decodes to the data, consuming exactly the stream; the same stream
// followed by other bytes decodes the same, with the end at the same place (TrailingData);
// the filter alone round-trips the data, whole and in two pieces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "LZMA/lzma.h"
#include "LZMA/x86_filter.h"
#include "fuzz_support.h"

using namespace lumetra::lzma;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const TFilter filter = (data[0] & 1) != 0 ? TFilter::X86 : TFilter::None;
  const std::vector<std::uint8_t> original(data + 1, data + size);

  const std::vector<std::uint8_t> stream = EncodeStream(original, filter);
  std::vector<std::uint8_t> out;
  TDecodeResult r = DecodeStream(stream, out);
  FUZZ_CHECK(r.Status == TDecodeStatus::Ok);
  FUZZ_CHECK(r.Consumed == static_cast<std::int64_t>(stream.size()));
  FUZZ_CHECK(out == original);

  std::vector<std::uint8_t> followed = stream;
  followed.insert(followed.end(), data, data + std::min<std::size_t>(size, 16));
  followed.push_back(0xE8);
  r = DecodeStream(followed, out);
  FUZZ_CHECK(r.Status == TDecodeStatus::TrailingData);
  FUZZ_CHECK(r.Consumed == static_cast<std::int64_t>(stream.size()));
  FUZZ_CHECK(out == original);

  // The filter in two pieces, split where the selector byte says.
  std::vector<std::uint8_t> whole = original;
  EncodeX86(whole);
  std::vector<std::uint8_t> pieces = original;
  const std::size_t split = original.empty() ? 0 : (data[0] >> 1) % (original.size() + 1);
  const std::size_t done = ConvertX86(std::span<std::uint8_t>(pieces.data(), split), 0,
                                      TX86Direction::Encode, false);
  ConvertX86(std::span<std::uint8_t>(pieces.data() + done, pieces.size() - done),
             static_cast<std::uint32_t>(done), TX86Direction::Encode, true);
  FUZZ_CHECK(pieces == whole);
  DecodeX86(whole);
  FUZZ_CHECK(whole == original);
  return 0;
}
