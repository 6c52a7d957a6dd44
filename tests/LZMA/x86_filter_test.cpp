// The x86 branch filter: exact round trips over any data, in pieces as in one call, and what
// it does to calls in a small piece of code.
#include "LZMA/x86_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "LZMA/lzma.h"
#include "test_support/seeded.h"

namespace {

using namespace lumetra::lzma;
using lumetra::test_support::Bytes;
using lumetra::test_support::RandomBytes;

// A piece of code: `call rel32` to one of three functions from many places, some jumps, and
// filler instructions between them.
Bytes CodeSample(std::size_t calls) {
  Bytes code;
  const std::uint32_t targets[] = {0x200, 0x1400, 0x3800};
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < calls; ++i) {
    const std::size_t filler = 1 + rng() % 7;
    for (std::size_t k = 0; k < filler; ++k) code.push_back(static_cast<std::uint8_t>(0x50 + rng() % 8));
    code.push_back(i % 5 == 4 ? 0xE9 : 0xE8);
    const std::uint32_t end = static_cast<std::uint32_t>(code.size()) + 4;
    const std::uint32_t rel = targets[rng() % 3] - end;
    for (int b = 0; b < 4; ++b) code.push_back(static_cast<std::uint8_t>(rel >> (8 * b)));
  }
  return code;
}

// Runs the filter over data in pieces of the given sizes (the last piece takes the rest),
// carrying the unfinished bytes into the next piece as a caller must.
Bytes ConvertInPieces(const Bytes& data, const std::vector<std::size_t>& pieces,
                      TX86Direction direction) {
  Bytes out;
  Bytes pending;
  std::size_t at = 0;
  std::size_t piece = 0;
  while (true) {
    const std::size_t take =
        piece < pieces.size() ? std::min(pieces[piece++], data.size() - at) : data.size() - at;
    pending.insert(pending.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    const bool last = at == data.size();
    const std::size_t done = ConvertX86(pending, static_cast<std::uint32_t>(out.size()),
                                        direction, last);
    EXPECT_LE(pending.size() - done, 4u);
    out.insert(out.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    if (last) break;
  }
  EXPECT_TRUE(pending.empty());
  return out;
}

TEST(X86Filter, CallsToOneFunctionGetOneOperand) {
  Bytes code = CodeSample(300);
  const Bytes original = code;
  EncodeX86(code);
  // Every operand now holds its target: three values for 300 operands.
  std::set<std::uint32_t> operands;
  std::size_t i = 0;
  std::size_t converted = 0;
  while (i + 5 <= code.size()) {
    if (code[i] == 0xE8 || code[i] == 0xE9) {
      operands.insert(code[i + 1] | code[i + 2] << 8 | code[i + 3] << 16 |
                      static_cast<std::uint32_t>(code[i + 4]) << 24);
      ++converted;
      i += 5;
    } else {
      ++i;
    }
  }
  EXPECT_EQ(converted, 300u);
  EXPECT_EQ(operands, (std::set<std::uint32_t>{0x200, 0x1400, 0x3800}));
  DecodeX86(code);
  EXPECT_EQ(code, original);
}

TEST(X86Filter, ShrinksTheCodedSample) {
  const Bytes code = CodeSample(4000);
  const std::size_t plain = EncodeStream(code, TFilter::None).size();
  const std::size_t filtered = EncodeStream(code, TFilter::X86).size();
  EXPECT_LT(filtered * 10, plain * 8) << plain << " vs " << filtered;
}

// Operands whose top byte is neither 00 nor FF are left alone (their 5 bytes still one unit),
// and so are the last 4 bytes.
TEST(X86Filter, WhichOperandsAreConverted) {
  struct Case {
    const char* name;
    Bytes data;
    Bytes encoded;
  };
  const Case cases[] = {
      {"call at 0", {0xE8, 0x10, 0, 0, 0}, {0xE8, 0x15, 0, 0, 0}},
      {"jmp backwards", {0x90, 0xE9, 0xFA, 0xFF, 0xFF, 0xFF}, {0x90, 0xE9, 0x00, 0, 0, 0}},
      {"far operand kept", {0xE8, 0x10, 0, 0, 0x12}, {0xE8, 0x10, 0, 0, 0x12}},
      {"last 4 bytes", {0x90, 0xE8, 0x10, 0, 0}, {0x90, 0xE8, 0x10, 0, 0}},
      {"operand skipped", {0xE8, 0xE8, 0, 0, 0, 0}, {0xE8, 0xED, 0, 0, 0, 0}},
      {"wraps at 2^25", {0xE8, 0xFD, 0xFF, 0xFF, 0x00}, {0xE8, 0x02, 0, 0, 0xFF}},
      {"far operand is one unit", {0xE8, 0xE8, 1, 0, 0x33, 0, 0}, {0xE8, 0xE8, 1, 0, 0x33, 0, 0}},
      {"call after a far operand", {0xE8, 1, 0, 0, 0x33, 0xE8, 1, 0, 0, 0},
       {0xE8, 1, 0, 0, 0x33, 0xE8, 0x0B, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes data = c.data;
    EncodeX86(data);
    EXPECT_EQ(data, c.encoded) << c.name;
    DecodeX86(data);
    EXPECT_EQ(data, c.data) << c.name;
  }
}

TEST(X86Filter, RoundTripsAnyDataWholeAndInPieces) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    // Random bytes rich in E8/E9 and in 00/FF, so that operands meet piece boundaries.
    Bytes data(1 + rng() % 5000);
    const std::uint8_t alphabet[] = {0xE8, 0xE9, 0x00, 0xFF, 0x01, 0xFE};
    for (auto& b : data) b = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : alphabet[rng() % 6];
    std::vector<std::size_t> pieces;
    for (std::size_t n = 0; n < data.size(); n += pieces.back()) pieces.push_back(rng() % 9);

    Bytes whole = data;
    EncodeX86(whole);
    const Bytes pieced = ConvertInPieces(data, pieces, TX86Direction::Encode);
    ASSERT_EQ(pieced, whole) << "round " << round;
    EXPECT_EQ(ConvertInPieces(whole, pieces, TX86Direction::Decode), data) << "round " << round;
    Bytes back = whole;
    DecodeX86(back);
    ASSERT_EQ(back, data) << "round " << round;
  }
  Bytes noise = RandomBytes(200000, 99);
  const Bytes original = noise;
  EncodeX86(noise);
  EXPECT_NE(noise, original);
  DecodeX86(noise);
  EXPECT_EQ(noise, original);
}

TEST(X86Filter, RecognisesPEImages) {
  auto image = [](std::uint32_t pe, std::uint16_t machine, std::size_t size) {
    Bytes b(size, 0);
    b[0] = 'M', b[1] = 'Z';
    for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<std::uint8_t>(pe >> (8 * i));
    if (pe + 6 <= size) {
      b[pe] = 'P', b[pe + 1] = 'E';
      b[pe + 4] = static_cast<std::uint8_t>(machine), b[pe + 5] = static_cast<std::uint8_t>(machine >> 8);
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes head;
    bool pe;
  };
  Bytes not_mz = image(0x80, 0x014C, 512);
  not_mz[0] = 'N';
  const Case cases[] = {
      {"i386", image(0x80, 0x014C, 512), true},
      {"amd64", image(0x80, 0x8664, 512), true},
      {"arm64", image(0x80, 0xAA64, 512), false},
      {"header past the end", image(0x1000, 0x014C, 512), false},
      {"header at the very end", image(507, 0x014C, 512), false},
      {"header just fits", image(506, 0x014C, 512), true},
      {"no MZ", not_mz, false},
      {"too short", Bytes{'M', 'Z'}, false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeX86PE(c.head), c.pe) << c.name;
}

}  // namespace
