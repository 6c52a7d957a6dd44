// The stream header's parser and the bound on what a body decodes to.
#include "LZRW1/stream_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace lumetra::lzrw1 {
namespace {

using testing::Bytes;

// Each case gives the status and also the Id and OriginalSize the header holds afterwards, so a
// failing parse is checked for the fields it had already read and for zero in those it never
// reached.
TEST(StreamHeader, ParsedFieldByFieldWithTheReasonItFails) {
  struct Case {
    const char* what;
    Bytes bytes;
    THeaderStatus status;
    std::int32_t id;
    std::int32_t original_size;
  };
  // Both fields are little-endian 32-bit values, id first and size second: 'L','Z','R','W' reads
  // as 0x57525A4C with the first byte lowest, and FF FF FF 7F gives 0x7FFFFFFF. The same bytes
  // with 7F replaced by FF give -1, which is refused. Bytes after the eighth, as in the first
  // case, belong to the body and do not disturb the parse.
  const Case cases[] = {
      {"LZH, size 5, body after it", {'!', 'H', 'Z', 'L', 5, 0, 0, 0, 0xC5, 0x00}, THeaderStatus::Ok,
       IdLZH, 5},
      {"LZRW1/KH, largest size", {'W', 'R', 'Z', 'L', 0xFF, 0xFF, 0xFF, 0x7F}, THeaderStatus::Ok,
       IdLZRW1KH, 0x7FFFFFFF},
      {"three bytes", {'!', 'H', 'Z'}, THeaderStatus::TooShort, 0, 0},
      {"the LZRW1/KH id with its bytes reversed", {'L', 'Z', 'R', 'W', 0, 0, 0, 0},
       THeaderStatus::UnknownId, 0x57525A4C, 0},
      {"an id, then the end", {'W', 'R', 'Z', 'L', 1, 0}, THeaderStatus::Truncated, IdLZRW1KH, 0},
      {"negative size", {'!', 'H', 'Z', 'L', 0xFF, 0xFF, 0xFF, 0xFF}, THeaderStatus::NegativeSize,
       IdLZH, -1},
  };
  for (const Case& c : cases) {
    TStreamHeader header;
    EXPECT_EQ(ParseStreamHeader(c.bytes, header), c.status) << c.what;
    EXPECT_EQ(header.Id, c.id) << c.what;
    EXPECT_EQ(header.OriginalSize, c.original_size) << c.what;
  }
}

// The header that compression writes records the method chosen by the mode (Good gives IdLZH, Fast
// gives IdLZRW1KH) and the length of the input, 1000 here.
TEST(StreamHeader, TheWrittenHeaderParsesBack) {
  for (const TCompressMode mode : {TCompressMode::Good, TCompressMode::Fast}) {
    const Bytes stream = testing::CompressBytes(testing::TextBytes(1000), mode);
    TStreamHeader header;
    ASSERT_EQ(ParseStreamHeader(stream, header), THeaderStatus::Ok);
    EXPECT_EQ(header.Id, mode == TCompressMode::Good ? IdLZH : IdLZRW1KH);
    EXPECT_EQ(header.OriginalSize, 1000);
  }
}

// The bound must hold for the most compressible inputs there are, or a reader would refuse
// streams the component itself wrote.
TEST(StreamHeader, MaxDecodedSizeHoldsForTheBestCompressedStreams) {
  // Empty and one-byte inputs cover the smallest streams. The 300000-byte inputs of zeros and of
  // alternating 0 and 1 shrink the most, so they push the ratio of decoded to stored size highest.
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {42}},
      {"zeros", Bytes(300000, 0)},
      {"one byte repeated with a period of 2", [] {
         Bytes b(300000);
         for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i & 1);
         return b;
       }()},
  };
  for (const auto& [name, data] : inputs) {
    for (const TCompressMode mode : {TCompressMode::Good, TCompressMode::Fast}) {
      const Bytes stream = testing::CompressBytes(data, mode);
      const std::int32_t id = mode == TCompressMode::Good ? IdLZH : IdLZRW1KH;
      // MaxDecodedSize takes the method id and the size of the whole stream, header included, and
      // must return at least the number of bytes that were compressed.
      EXPECT_GE(MaxDecodedSize(id, static_cast<std::int64_t>(stream.size())),
                static_cast<std::int64_t>(data.size()))
          << name << ", " << stream.size() << "-byte stream of method " << id;
    }
  }
  // A header and nothing else backs no LZRW1/KH block at all.
  EXPECT_EQ(MaxDecodedSize(IdLZRW1KH, kStreamHeaderSize), 0);
}

}  // namespace
}  // namespace lumetra::lzrw1
