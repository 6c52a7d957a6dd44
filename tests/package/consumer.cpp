// Round-trips data through the compression component with both methods, through the
// library a consumer links as lumetra::lzrw1.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "LZRW1/streams.h"

namespace {

using lumetra::lzrw1::TCompressMode;
using lumetra::lzrw1::TMemoryStream;
using lumetra::lzrw1::Tlzrw1;

// Builds 200000 bytes: every seventh byte (i % 7 == 0) is noise from the generator's top byte, and
// every other byte comes from the 17-character text cycled by i % 17.
std::vector<std::uint8_t> Sample() {
  std::vector<std::uint8_t> bytes;
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run.
    state = state * 1103515245u + 12345u;
    // Repeating text with some noise: both methods find matches and literals.
    bytes.push_back(i % 7 == 0 ? static_cast<std::uint8_t>(state >> 24)
                               : static_cast<std::uint8_t>("lumetra consumer "[i % 17]));
  }
  return bytes;
}

bool RoundTrip(TCompressMode mode, const char* name, const std::vector<std::uint8_t>& data) {
  Tlzrw1 packer;
  packer.UseStream = true;
  packer.CompressMode = mode;
  TMemoryStream input(data);
  TMemoryStream packed;
  packer.InputStream = &input;
  packer.OutputStream = &packed;
  const std::int32_t packed_size = packer.Compress();

  // The second component is given no mode, only the packed bytes.
  Tlzrw1 unpacker;
  unpacker.UseStream = true;
  TMemoryStream source(packed.Bytes());
  TMemoryStream output;
  unpacker.InputStream = &source;
  unpacker.OutputStream = &output;
  const std::int32_t written = unpacker.Decompress();

  // Besides an exact match, the packed size must exceed 8 and stay below the input size.
  const bool ok = output.Bytes() == data && written == static_cast<std::int32_t>(data.size()) &&
                  packed_size > 8 && packed_size < static_cast<std::int32_t>(data.size());
  std::printf("%s: %zu -> %d -> %d bytes: %s\n", name, data.size(), packed_size, written,
              ok ? "identical" : "DIFFERENT");
  return ok;
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> data = Sample();
  bool ok = RoundTrip(TCompressMode::Good, "LZH", data);
  // RoundTrip comes before &&, so the second method runs even after a first failure, and ok keeps
  // that failure.
  ok = RoundTrip(TCompressMode::Fast, "LZRW1/KH", data) && ok;
  return ok ? 0 : 1;
}
