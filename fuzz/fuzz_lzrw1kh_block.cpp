// LZRW1/KH blocks: DecompressBlock on arbitrary blocks, and CompressBlock -> DecompressBlock
// on arbitrary data.
//
// Input: a mode byte, then
//   bit 0 clear: the destination size (bit 1 set: a little-endian 16-bit size; clear: 32768,
//     as the component passes) and the block to decode;
//   bit 0 set: up to 32768 bytes of data to compress and restore.
// Every buffer is allocated at its exact size, so that a read or write past one is caught by
// the address sanitizer.
//
// Properties, decoding: the result matches a plain byte-at-a-time decoder written from the
// block format (same status, same count, same bytes up to the count), and never claims more
// than the destination or 32768 bytes. Round trip: the compressed block is 1 to n + 1 bytes
// with a valid flag (stored blocks exactly n + 1), it restores the data exactly, and the same
// block compresses to the same bytes whatever the coder compressed before.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "LZRW1KH/lzrw1kh.h"
#include "byteorder/byteorder.h"
#include "fuzz_support.h"

namespace {

using lumetra::fuzz::Bytes;
using lumetra::fuzz::Input;
using namespace lumetra::lzrw1kh;

using lumetra::byteorder::LoadBe16;

// The block format, one item at a time, checked before every byte it touches.
DecodeResult ReferenceDecode(const Bytes& c, Bytes& out) {
  const std::size_t m = c.size();
  const std::size_t limit = std::min(out.size(), kMaxBlockSize);
  auto done = [](DecodeStatus status, std::size_t y) {
    return DecodeResult{status, static_cast<std::uint16_t>(y)};
  };
  if (m <= 1) return done(DecodeStatus::Ok, 0);
  if (c[0] == kFlagStored) {
    if (m - 1 > limit) return done(DecodeStatus::OutputOverrun, 0);
    std::copy(c.begin() + 1, c.end(), out.begin());
    return done(DecodeStatus::Ok, m - 1);
  }
  if (m < 3) return done(DecodeStatus::Truncated, 0);
  std::size_t x = 3;
  std::size_t y = 0;
  std::size_t word = LoadBe16(&c[1]);
  int bits = 16;
  while (x < m) {
    if (bits == 0) {
      if (m - x < 3) return done(DecodeStatus::Truncated, y);  // a word with no item
      word = LoadBe16(&c[x]);
      x += 2;
      bits = 16;
    }
    if ((word & 0x8000) == 0) {
      if (y == limit) return done(DecodeStatus::OutputOverrun, y);
      out[y++] = c[x++];
    } else {
      if (m - x < 2) return done(DecodeStatus::Truncated, y);
      const std::size_t distance = LoadBe16(&c[x]) >> 4;
      if (distance == 0) {
        if (m - x < 4) return done(DecodeStatus::Truncated, y);
        const std::size_t length = LoadBe16(&c[x + 1]) + 16;
        if (length > limit - y) return done(DecodeStatus::OutputOverrun, y);
        for (std::size_t k = 0; k < length; ++k) out[y++] = c[x + 3];
        x += 4;
      } else {
        const std::size_t length = (c[x + 1] & 0x0F) + 3u;
        if (distance > y) return done(DecodeStatus::CopyBeforeStart, y);
        if (length > limit - y) return done(DecodeStatus::OutputOverrun, y);
        for (std::size_t k = 0; k < length; ++k, ++y) out[y] = out[y - distance];
        x += 2;
      }
    }
    word = (word << 1) & 0xFFFF;
    --bits;
  }
  return done(DecodeStatus::Ok, y);
}

void CheckDecode(Input& input, std::uint8_t mode) {
  const std::size_t dest_size = (mode & 2) != 0 ? input.Le16() : kMaxBlockSize;
  const Bytes block = input.Take(kMaxBlockSize + 64);

  Bytes dest(dest_size);
  const DecodeResult got = TLZR::DecompressBlock(block, dest);
  Bytes expected_out(dest_size);
  const DecodeResult expected = ReferenceDecode(block, expected_out);

  FUZZ_CHECK(got.produced <= std::min(dest_size, kMaxBlockSize));
  FUZZ_CHECK(got.status == expected.status);
  FUZZ_CHECK(got.produced == expected.produced);
  FUZZ_CHECK(std::equal(dest.begin(), dest.begin() + got.produced, expected_out.begin()));
}

void CheckRoundTrip(Input& input) {
  const Bytes data = input.Take(kMaxBlockSize);
  const std::size_t n = data.size();
  static TLZR coder;  // one coder for every input: no block may depend on an earlier one

  Bytes packed(CompressBound(n));
  const std::size_t packed_size = coder.CompressBlock(data, packed);
  FUZZ_CHECK(packed_size >= 1 && packed_size <= n + 1);
  FUZZ_CHECK(packed[0] == kFlagCompressed || packed[0] == kFlagStored);
  if (packed[0] == kFlagStored) FUZZ_CHECK(packed_size == n + 1);

  const Bytes block(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
  Bytes restored(n);
  const DecodeResult result = TLZR::DecompressBlock(block, restored);
  FUZZ_CHECK(result.status == DecodeStatus::Ok);
  FUZZ_CHECK(result.produced == n);
  FUZZ_CHECK(restored == data);

  // Again, after the table has seen other data: the same bytes.
  Bytes other(data.rbegin(), data.rend());
  for (auto& b : other) b = static_cast<std::uint8_t>(b ^ 0x5A);
  Bytes scratch(CompressBound(n));
  coder.CompressBlock(other, scratch);
  Bytes again(CompressBound(n));
  FUZZ_CHECK(coder.CompressBlock(data, again) == packed_size);
  FUZZ_CHECK(std::equal(block.begin(), block.end(), again.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::uint8_t mode = input.Byte();
  if ((mode & 1) == 0) {
    CheckDecode(input, mode);
  } else {
    CheckRoundTrip(input);
  }
  return 0;
}
