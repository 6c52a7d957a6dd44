// Tests of the LZRW1/KH block coder: golden blocks (the format is fixed byte for byte), round
// trips checked against a plain reference decoder, independence from bytes beyond the block,
// and corrupt blocks that must stop with the right status without leaving their buffers.
#include "LZRW1KH/lzrw1kh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support/guarded_buffer.h"
#include "test_support/seeded.h"

namespace lumetra::lzrw1kh {
namespace {

using test_support::Bytes;
using test_support::FromHex;
using test_support::GuardedBuffer;

Bytes FromText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Repeat(const Bytes& part, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {
      "the",  "of",     "and",    "to",    "in",      "block", "stream", "window", "copy",
      "is",   "that",   "for",    "it",    "with",    "as",    "was",    "on",     "file",
      "data", "length", "header", "coder", "install", "every", "byte",   "which",  "from"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += (rng() % 11 == 0) ? ". " : " ";
  }
  s.resize(n);
  return FromText(s);
}

// Executable-like: little-endian integers, small tables, zero padding and some noise.
Bytes Binary(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    switch (rng() % 4) {
      case 0: {  // a run of 32-bit values with small increments
        std::uint32_t v = rng() & 0xFFFF;
        for (int i = 0; i < 8; ++i, v += rng() % 16)
          for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        break;
      }
      case 1:
        out.insert(out.end(), 1 + rng() % 40, 0);
        break;
      case 2: {  // repeat something from up to 4 KB back
        if (out.size() < 64) break;
        const std::size_t back = 1 + rng() % std::min<std::size_t>(out.size(), 4000);
        const std::size_t len = 3 + rng() % 30;
        for (std::size_t i = 0; i < len; ++i) out.push_back(out[out.size() - back]);
        break;
      }
      default:
        for (int i = 0; i < 12; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  out.resize(n);
  return out;
}

Bytes Compress(TLZR& coder, const Bytes& block) {
  GuardedBuffer source(block);
  GuardedBuffer dest(CompressBound(block.size()));
  const std::uint16_t length = coder.CompressBlock(source.span(), dest.span());
  Bytes out = dest.bytes();
  out.resize(length);
  return out;
}

// The block format decoded one item at a time, written straight from the format rules with
// every bound checked; the coder's fast decoder must agree with it on every block.
DecodeResult ReferenceDecode(const Bytes& c, std::size_t dest_size, Bytes& out) {
  out.clear();
  const std::size_t limit = std::min(dest_size, kMaxBlockSize);
  auto done = [&](DecodeStatus s) { return DecodeResult{s, static_cast<uint16_t>(out.size())}; };
  if (c.size() <= 1) return done(DecodeStatus::Ok);
  if (c[0] == 0x80) {
    if (c.size() - 1 > limit) return done(DecodeStatus::OutputOverrun);
    out.assign(c.begin() + 1, c.end());
    return done(DecodeStatus::Ok);
  }
  if (c.size() < 3) return done(DecodeStatus::Truncated);
  std::size_t x = 3;
  unsigned word = c[1] * 256u + c[2];
  int bits = 16;
  while (x < c.size()) {
    if (bits == 0) {
      if (x + 2 >= c.size()) return done(DecodeStatus::Truncated);
      word = c[x] * 256u + c[x + 1];
      x += 2;
      bits = 16;
    }
    if ((word & 0x8000) == 0) {
      if (out.size() + 1 > limit) return done(DecodeStatus::OutputOverrun);
      out.push_back(c[x]);
      x += 1;
    } else {
      if (x + 2 > c.size()) return done(DecodeStatus::Truncated);
      const std::size_t distance = c[x] * 16u + (c[x + 1] >> 4);
      if (distance == 0) {
        if (x + 4 > c.size()) return done(DecodeStatus::Truncated);
        const std::size_t count = c[x + 1] * 256u + c[x + 2] + 16;
        if (out.size() + count > limit) return done(DecodeStatus::OutputOverrun);
        out.insert(out.end(), count, c[x + 3]);
        x += 4;
      } else {
        const std::size_t count = (c[x + 1] & 0x0F) + 3u;
        if (distance > out.size()) return done(DecodeStatus::CopyBeforeStart);
        if (out.size() + count > limit) return done(DecodeStatus::OutputOverrun);
        for (std::size_t k = 0; k < count; ++k) out.push_back(out[out.size() - distance]);
        x += 2;
      }
    }
    word = (word << 1) & 0xFFFF;
    --bits;
  }
  return done(DecodeStatus::Ok);
}

// The coder's rules applied one position at a time, with no shortcut: the coder's output must
// equal this, byte for byte, on every block.
Bytes ReferenceCompress(const Bytes& s) {
  const std::size_t n = s.size();
  std::vector<int> table(4096, -1);
  Bytes out(n + 6);
  out[0] = 0x40;
  std::size_t y = 3, z = 1, x = 0, items = 0;
  unsigned word = 0;
  while (x < n && y <= n) {
    if (items == 16) {
      out[z] = static_cast<std::uint8_t>(word >> 8);
      out[z + 1] = static_cast<std::uint8_t>(word);
      z = y;
      y += 2;
      items = 0;
    }
    std::size_t run = 1;
    while (run < 4095 && x + run < n && s[x + run] == s[x]) ++run;
    std::size_t length = 0, distance = 0;
    if (run < 16 && x + 2 < n) {
      const unsigned v = ((s[x] << 4 ^ s[x + 1]) << 4) ^ s[x + 2];
      const unsigned h = ((v * 40543u) >> 4) & 0xFFF;
      const int c = table[h];
      table[h] = static_cast<int>(x);
      if (c != -1 && x - c < 4096) {
        while (length < 18 && x + length < n && s[x + length] == s[c + length]) ++length;
        distance = x - c;
      }
    }
    if (run >= 16) {
      out[y] = 0;
      out[y + 1] = static_cast<std::uint8_t>((run - 16) >> 8);
      out[y + 2] = static_cast<std::uint8_t>(run - 16);
      out[y + 3] = s[x];
      y += 4;
      x += run;
      word = (word << 1 | 1) & 0xFFFF;
    } else if (length >= 3) {
      out[y] = static_cast<std::uint8_t>((distance * 16 + length - 3) >> 8);
      out[y + 1] = static_cast<std::uint8_t>(distance * 16 + length - 3);
      y += 2;
      x += length;
      word = (word << 1 | 1) & 0xFFFF;
    } else {
      out[y++] = s[x++];
      word = (word << 1) & 0xFFFF;
    }
    ++items;
  }
  word = items == 0 ? 0 : (word << (16 - items)) & 0xFFFF;
  out[z] = static_cast<std::uint8_t>(word >> 8);
  out[z + 1] = static_cast<std::uint8_t>(word);
  if (y > n) {
    out.assign(1, 0x80);
    out.insert(out.end(), s.begin(), s.end());
    return out;
  }
  out.resize(y);
  return out;
}

// Decodes with the block at the end of a guarded buffer and into a guarded buffer of exactly
// dest_size bytes, and checks status, count and bytes against the reference decoder.
DecodeResult DecodeChecked(const Bytes& block, std::size_t dest_size, Bytes& out) {
  GuardedBuffer in(block);
  GuardedBuffer dest(dest_size);
  const DecodeResult got = TLZR::DecompressBlock(in.span(), dest.span());
  Bytes expected;
  const DecodeResult want = ReferenceDecode(block, dest_size, expected);
  EXPECT_EQ(got.status, want.status) << DescribeStatus(got.status);
  EXPECT_EQ(got.produced, want.produced);
  out = dest.bytes();
  out.resize(std::min<std::size_t>(got.produced, out.size()));
  EXPECT_EQ(out, expected);
  return got;
}

struct GoldenCase {
  const char* name;
  Bytes block;
  Bytes coded;
};

std::vector<GoldenCase> GoldenCases() {
  const Bytes alphabet = FromText("abcdefghijklmnopqrstuvwxyz");
  const Bytes random = test_support::MersenneBytes(32768, 7);
  // 40 bytes without a repeated 3-byte sequence, then 9 of them again: 40 literals and one
  // copy under three control words, exactly 49 bytes for 49.
  Bytes forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(0x20 + i);
  return {
      {"Empty", {}, FromHex("80")},
      {"ThreeBytesStored", FromText("abc"), FromHex("80 61 62 63")},
      {"SixteenZerosRun", Bytes(16, 0), FromHex("40 80 00 00 00 00 00")},
      {"FifteenZerosLiteralAndCopy", Bytes(15, 0), FromHex("40 40 00 00 00 1B")},
      {"OverlappingCopy", FromText("abcabcabcabc"), FromHex("40 10 00 61 62 63 00 36")},
      {"RunThenLiteral", Concat({Bytes(20, 'a'), FromText("b")}),
       FromHex("40 80 00 00 00 04 61 62")},
      {"TwoRuns", Bytes(4111, 0), FromHex("40 C0 00 00 0F EF 00 00 00 00 00")},
      {"FullBlockOfZeros", Bytes(32768, 0),
       Concat({FromHex("40 FF 40"), Repeat(FromHex("00 0F EF 00"), 8), FromHex("00 00 14")})},
      {"AlphabetTwice", Repeat(alphabet, 2),
       Concat({FromHex("40 00 00"), FromText("abcdefghijklmnop"), FromHex("00 30"),
               FromText("qrstuvwxyz"), FromHex("01 AF 01 A5")})},
      {"RandomStored", random, Concat({FromHex("80"), random})},
      // One byte short of breaking even: stored.
      {"EightBytesStored", FromText("abcdabcd"), FromHex("80 61 62 63 64 61 62 63 64")},
      // Exactly as long as the block: stays compressed.
      {"TenBytesEqualLength", FromText("abcdeabcde"), FromHex("40 04 00 61 62 63 64 65 00 52")},
      {"FortyNineBytesEqualLength", Concat({forty, Bytes(forty.begin(), forty.begin() + 9)}),
       Concat({FromHex("40 00 00"), Bytes(forty.begin(), forty.begin() + 16), FromHex("00 00"),
               Bytes(forty.begin() + 16, forty.begin() + 32), FromHex("00 80"),
               Bytes(forty.begin() + 32, forty.end()), FromHex("02 86")})},
  };
}

TEST(Lzrw1khGolden, BlocksCodeToTheirExactBytesAndBack) {
  TLZR coder;
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compress(coder, c.block), c.coded);
    EXPECT_EQ(ReferenceCompress(c.block), c.coded);
    Bytes decoded;
    const DecodeResult r = DecodeChecked(c.coded, kMaxBlockSize, decoded);
    EXPECT_EQ(r.status, DecodeStatus::Ok);
    EXPECT_EQ(decoded, c.block);
  }
}

TEST(Lzrw1khGolden, EqualLengthStaysCompressed) {
  TLZR coder;
  for (const Bytes& block : {FromText("abcdeabcde"), GoldenCases().back().block}) {
    const Bytes coded = Compress(coder, block);
    EXPECT_EQ(coded.size(), block.size());
    EXPECT_EQ(coded[0], kFlagCompressed);
  }
}

TEST(Lzrw1khGolden, CopiesReach4095BackAndNoFurther) {
  TLZR coder;
  Bytes near = Repeat(test_support::MersenneBytes(4095, 12), 9);
  near.resize(kMaxBlockSize);
  Bytes far = Repeat(test_support::MersenneBytes(4096, 13), 8);
  // Repeats 4095 back are found (hash collisions in the random period leave some literals).
  EXPECT_LT(Compress(coder, near).size(), kMaxBlockSize / 2);
  // Repeats 4096 back are out of reach: random data, stored.
  EXPECT_EQ(Compress(coder, far).size(), kMaxBlockSize + 1);
}

TEST(Lzrw1khRoundTrip, SizesAndKindsOfData) {
  const std::size_t sizes[] = {0,    1,    2,    3,     4,     15,    16,    17,
                               18,   19,   33,   100,   4095,  4096,  4097,  4111,
                               4112, 8191, 9000, 16384, 30000, 32766, 32767, 32768};
  struct Kind {
    const char* name;
    Bytes (*make)(std::size_t);
  };
  const Kind kinds[] = {
      {"zeros", [](std::size_t n) { return Bytes(n, 0); }},
      {"random", [](std::size_t n) { return test_support::MersenneBytes(n, 11); }},
      {"text", [](std::size_t n) { return Text(n, 3); }},
      {"binary", [](std::size_t n) { return Binary(n, 5); }},
      // Short periods give overlapping copies with distances below 8.
      {"period2to7",
       [](std::size_t n) {
         // Stretches of 700 bytes repeating with periods 2, 3, ... 7 in turn.
         Bytes b(n);
         for (std::size_t i = 0; i < n; ++i) {
           const std::size_t period = 2 + (i / 700) % 6;
           b[i] = static_cast<std::uint8_t>('a' + i % period);
         }
         return b;
       }},
      // Random bytes repeating exactly at the farthest distance a copy can reach, and one
      // byte beyond it.
      {"period4095", [](std::size_t n) { return Repeat(test_support::MersenneBytes(4095, 12), n / 4095 + 1); }},
      {"period4096", [](std::size_t n) { return Repeat(test_support::MersenneBytes(4096, 13), n / 4096 + 1); }},
      // Runs of every length around the run threshold, between literals.
      {"runs",
       [](std::size_t n) {
         Bytes b;
         for (std::size_t len = 1; b.size() < n; len = len % 40 + 1) {
           b.insert(b.end(), len, static_cast<std::uint8_t>(len));
           b.push_back(0xEE);
         }
         b.resize(n);
         return b;
       }},
  };
  TLZR coder;
  for (const Kind& kind : kinds) {
    for (std::size_t n : sizes) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(n));
      Bytes block = kind.make(n);
      block.resize(n);
      const Bytes coded = Compress(coder, block);
      ASSERT_EQ(coded, ReferenceCompress(block));
      ASSERT_LE(coded.size(), n + 1);
      if (coded[0] == kFlagStored) {
        EXPECT_EQ(coded.size(), n + 1);
      }
      Bytes decoded;
      // Exactly sized output first (no slack for wide copies), then the component's buffer.
      EXPECT_EQ(DecodeChecked(coded, n, decoded).status, DecodeStatus::Ok);
      EXPECT_EQ(decoded, block);
      EXPECT_EQ(DecodeChecked(coded, kMaxBlockSize + 16, decoded).status, DecodeStatus::Ok);
      EXPECT_EQ(decoded, block);
    }
  }
}

TEST(Lzrw1khRoundTrip, RealExecutableMatchesTheRules) {
  // The test program itself: real machine code, tables and strings.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in) GTEST_SKIP() << "no /proc/self/exe";
  Bytes exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  exe.resize(std::min<std::size_t>(exe.size(), 48 * kMaxBlockSize));
  TLZR coder;
  for (std::size_t start = 0; start < exe.size(); start += kMaxBlockSize) {
    SCOPED_TRACE(start);
    const Bytes block(exe.begin() + start,
                      exe.begin() + std::min(exe.size(), start + kMaxBlockSize));
    const Bytes coded = Compress(coder, block);
    ASSERT_EQ(coded, ReferenceCompress(block));
    Bytes decoded;
    EXPECT_EQ(DecodeChecked(coded, block.size(), decoded).status, DecodeStatus::Ok);
    EXPECT_EQ(decoded, block);
  }
}

TEST(Lzrw1khRoundTrip, NoStateCarriedBetweenBlocks) {
  const Bytes text = Text(32768, 21);
  const Bytes binary = Binary(20000, 22);
  TLZR fresh;
  const Bytes expected = Compress(fresh, binary);
  TLZR used;
  Compress(used, text);  // fills the table with positions that would match into binary
  EXPECT_EQ(Compress(used, binary), expected);
  EXPECT_EQ(Compress(used, Bytes(text.begin(), text.begin() + 100)),
            Compress(fresh, Bytes(text.begin(), text.begin() + 100)));
}

TEST(Lzrw1khBounds, BytesBeyondTheBlockChangeNothing) {
  // Each block is followed in its buffer by bytes that would extend a run or a match if the
  // coder looked past the end.
  const Bytes blocks[] = {Bytes(15, 0),      Bytes(4094, 7), FromText("abcabcab"),
                          FromText("xyzxy"), Text(1000, 9),  Binary(32767, 4)};
  TLZR coder;
  for (const Bytes& block : blocks) {
    SCOPED_TRACE(block.size());
    const Bytes alone = Compress(coder, block);  // block at the very end of readable memory
    const Bytes tails[] = {
        Bytes(64, 0), Bytes(64, 0xFF), Bytes(64, block.back()),
        Bytes(block.begin(), block.begin() + std::min<std::size_t>(64, block.size()))};
    for (const Bytes& tail : tails) {
      Bytes buffer = Concat({block, tail});
      Bytes dest(CompressBound(buffer.size()), 0xA5);
      const std::uint16_t length =
          coder.CompressBlock(std::span<const std::uint8_t>(buffer.data(), block.size()), dest);
      dest.resize(length);
      EXPECT_EQ(dest, alone);
    }
  }
  EXPECT_EQ(Compress(coder, Bytes(15, 0)), FromHex("40 40 00 00 00 1B"));
}

TEST(Lzrw1khBounds, CompressRejectsBrokenPreconditions) {
  TLZR coder;
  Bytes big(kMaxBlockSize + 1, 0);
  Bytes dest(CompressBound(big.size()));
  EXPECT_THROW(coder.CompressBlock(big, dest), ELzrw1KHCompressor);
  Bytes small(100, 1);
  Bytes short_dest(CompressBound(small.size()) - 1);
  EXPECT_THROW(coder.CompressBlock(small, short_dest), ELzrw1KHCompressor);
}

struct CorruptCase {
  const char* name;
  Bytes block;
  std::size_t dest_size;
  DecodeStatus status;
  std::size_t produced;
};

TEST(Lzrw1khCorrupt, BlocksStopWithThePreciseStatus) {
  const Bytes sixteen_literals = Concat({FromHex("40 00 00"), FromText("0123456789abcdef")});
  const CorruptCase cases[] = {
      {"empty block", {}, 100, DecodeStatus::Ok, 0},
      {"flag only", FromHex("40"), 100, DecodeStatus::Ok, 0},
      {"stored flag only", FromHex("80"), 100, DecodeStatus::Ok, 0},
      {"first control word cut", FromHex("40 00"), 100, DecodeStatus::Truncated, 0},
      {"set control bits, no items", FromHex("40 FF FF"), 100, DecodeStatus::Ok, 0},
      {"unknown flag decodes as compressed", FromHex("00 00 00 61"), 100, DecodeStatus::Ok, 1},
      {"copy cut after one byte", FromHex("40 80 00 00"), 100, DecodeStatus::Truncated, 0},
      {"run cut after three bytes", FromHex("40 40 00 61 00 00 05"), 100, DecodeStatus::Truncated,
       1},
      // flag, control 0100..., literal a, copy distance 1 length 3: a copy of the last byte.
      {"copy reaching exactly the start", FromHex("40 40 00 61 00 10"), 100, DecodeStatus::Ok, 4},
      {"copy before any output", FromHex("40 80 00 00 10"), 100, DecodeStatus::CopyBeforeStart, 0},
      {"copy one byte too far back", FromHex("40 40 00 61 00 20"), 100,
       DecodeStatus::CopyBeforeStart, 1},
      {"copy 4095 back", FromHex("40 40 00 61 FF F0"), 100, DecodeStatus::CopyBeforeStart, 1},
      {"next control word cut", Concat({sixteen_literals, FromHex("00")}), 100,
       DecodeStatus::Truncated, 16},
      {"control word with no item", Concat({sixteen_literals, FromHex("00 00")}), 100,
       DecodeStatus::Truncated, 16},
      {"literal beyond the output", sixteen_literals, 10, DecodeStatus::OutputOverrun, 10},
      {"run beyond the output", FromHex("40 80 00 00 00 00 00"), 15, DecodeStatus::OutputOverrun,
       0},
      {"copy beyond the output", FromHex("40 40 00 61 00 1F"), 10, DecodeStatus::OutputOverrun, 1},
      {"stored beyond the output", FromHex("80 61 62 63"), 2, DecodeStatus::OutputOverrun, 0},
      {"literal into an empty output", FromHex("40 00 00 61"), 0, DecodeStatus::OutputOverrun, 0},
      {"stored beyond 32768 bytes", Concat({FromHex("80"), Bytes(32769, 1)}), 40000,
       DecodeStatus::OutputOverrun, 0},
      // Eight runs of the largest length the format can hold (4111) pass 32768 bytes.
      {"runs beyond 32768 bytes", Concat({FromHex("40 FF 00"), Repeat(FromHex("00 0F FF 00"), 8)}),
       40000, DecodeStatus::OutputOverrun, 7 * 4111},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    const DecodeResult r = DecodeChecked(c.block, c.dest_size, out);
    EXPECT_EQ(r.status, c.status) << DescribeStatus(r.status);
    EXPECT_EQ(r.produced, c.produced);
  }
  // No output buffer at all.
  const Bytes literal = FromHex("40 00 00 61");
  const DecodeResult r = TLZR::DecompressBlock(literal, std::span<std::uint8_t>());
  EXPECT_EQ(r.status, DecodeStatus::OutputOverrun);
  EXPECT_EQ(r.produced, 0);
}

TEST(Lzrw1khCorrupt, DamagedBlocksAgreeWithTheReferenceDecoder) {
  // Valid blocks with bytes changed, cut short or extended; every decode runs between guard
  // pages and must match the plain decoder in status, count and bytes.
  TLZR coder;
  std::mt19937 rng(99);
  const Bytes sources[] = {Text(32768, 1), Binary(32768, 2), Bytes(5000, 0), Text(700, 3)};
  for (const Bytes& source : sources) {
    const Bytes coded = Compress(coder, source);
    for (int trial = 0; trial < 300; ++trial) {
      Bytes damaged = coded;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        damaged[1 + rng() % (damaged.size() - 1)] = static_cast<std::uint8_t>(rng());
      }
      if (trial % 3 == 1) damaged.resize(1 + rng() % damaged.size());
      if (trial % 3 == 2) damaged.push_back(static_cast<std::uint8_t>(rng()));
      const std::size_t dest_size = (trial % 2) ? source.size() : kMaxBlockSize + 16;
      SCOPED_TRACE(trial);
      Bytes out;
      const DecodeResult r = DecodeChecked(damaged, dest_size, out);
      EXPECT_LE(r.produced, std::min(dest_size, kMaxBlockSize));
    }
  }
}

// Every status up to the last has a description of its own: not empty, not the words for an
// unknown status, and no two alike.
TEST(Lzrw1khStatus, EveryStatusHasADescription) {
  const int last = static_cast<int>(kLastDecodeStatus);
  const std::string unknown = DescribeStatus(static_cast<DecodeStatus>(last + 1));
  std::set<std::string> seen;
  for (int i = 0; i <= last; ++i) {
    const std::string text = DescribeStatus(static_cast<DecodeStatus>(i));
    EXPECT_FALSE(text.empty()) << i;
    EXPECT_NE(text, unknown) << i;
    EXPECT_TRUE(seen.insert(text).second) << i << ": " << text;
  }
}

}  // namespace
}  // namespace lumetra::lzrw1kh
