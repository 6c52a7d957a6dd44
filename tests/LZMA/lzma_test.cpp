// The LZMA stream body: pinned streams, round trips through blocks, the exact end of a
// stream, damaged streams and failures of the caller's port.
#include "LZMA/lzma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "test_support/guarded_buffer.h"
#include "test_support/seeded.h"

namespace {

using namespace lumetra::lzma;
using lumetra::test_support::Bytes;
using lumetra::test_support::GuardedBuffer;
using lumetra::test_support::RandomBytes;
using lumetra::test_support::TextBytes;

// Repeat builds a run of n copies of one byte, such as the 2^21 zeros that act as the most
// compressible input.
Bytes Repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }
// Str copies the characters up to but not including the terminating zero, so Str("A") is one byte
// long.
Bytes Str(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A port over memory that records what the coder did with it: reads hand out at most
// `read_limit` bytes each (a short read is not the end), every written block is kept with
// its size, and the port can be told to fail at its n-th read, write or progress point.
class RecordingPort : public TBlockPort {
 public:
  // The default limit of kBlockSize lets a read fill the whole request. The round trips also pass
  // 1000, so most reads come back short and the coder must keep asking until it has what it needs.
  explicit RecordingPort(Bytes input, std::int32_t read_limit = kBlockSize)
      : input_(std::move(input)), read_limit_(read_limit) {}

  // The counter is raised before the failure check. So fail_read = n throws on exactly the n-th
  // call, and the default of 0 never matches.
  std::int32_t ReadBlock(std::uint8_t* buffer, std::int32_t count) override {
    EXPECT_GE(count, 1);
    EXPECT_LE(count, kBlockSize);
    if (++reads == fail_read) throw std::runtime_error("read failed");
    // take is the smallest of the request, the limit and what remains. For example, with 70000
    // bytes, a limit of 1000 and a request of kBlockSize, it is 1000. Once pos_ reaches the end it
    // is 0, which the coder sees as the end of input.
    const std::size_t take =
        std::min({static_cast<std::size_t>(count), static_cast<std::size_t>(read_limit_),
                  input_.size() - pos_});
    // When nothing is taken the copy is skipped, so an empty input never hands its data pointer to
    // memcpy.
    if (take > 0) std::memcpy(buffer, input_.data() + pos_, take);
    pos_ += take;
    last_was_read_ = true;
    return static_cast<std::int32_t>(take);
  }
  // Each write must also be between 1 and kBlockSize bytes. Its size is kept separately from the
  // bytes so that ExpectWholeBlocks can check how the output was cut.
  void WriteBlock(const std::uint8_t* data, std::int32_t count) override {
    EXPECT_GE(count, 1);
    EXPECT_LE(count, kBlockSize);
    if (++writes == fail_write) throw std::runtime_error("write failed");
    block_sizes.push_back(count);
    output.insert(output.end(), data, data + count);
    last_was_read_ = false;
  }
  // Progress points have their own counter, so a failure can be aimed at the n-th point
  // independently of reads and writes.
  void Progress() override {
    if (++points == fail_point) throw std::runtime_error("progress failed");
  }

  Bytes output;
  std::vector<std::int32_t> block_sizes;
  int reads = 0, writes = 0, points = 0;
  // A zero leaves that kind of call unfailing, because each counter is already 1 when it is first
  // compared.
  int fail_read = 0, fail_write = 0, fail_point = 0;

 private:
  Bytes input_;
  std::size_t pos_ = 0;
  std::int32_t read_limit_;
  bool last_was_read_ = false;
};

// Every written block but the last is a whole block, and there is a progress point for each
// read and each write.
void ExpectWholeBlocks(const RecordingPort& port, const char* what) {
  // The condition i + 1 < size skips the last block and, written this way, cannot wrap when no
  // block was written. With three blocks, only blocks 0 and 1 must be full.
  for (std::size_t i = 0; i + 1 < port.block_sizes.size(); ++i) {
    EXPECT_EQ(port.block_sizes[i], kBlockSize) << what << ": block " << i;
  }
  // The count may exceed reads plus writes; the check only requires at least one point per
  // transfer.
  EXPECT_GE(port.points, port.reads + port.writes) << what;
}


// ---------------------------------------------------------------------------------------
// Pinned streams: the layout, the encoder's parameters and the filter, byte for byte.

// push ebp; call +0x10; call +0x0B (the same target); jmp -0x10; ret
const Bytes kCalls = {0x55, 0xE8, 0x10, 0, 0, 0, 0xE8, 0x0B, 0, 0, 0, 0xE9, 0xF0, 0xFF, 0xFF, 0xFF, 0xC3};

// Each case pins both directions. The encoder must produce these exact bytes, and decoding them
// must give the input back and consume the whole stream. The size field holds the input length in
// little-endian order, for example 0x20 for the 32-byte text and 0x11 for the 17 bytes of kCalls.
// The filter byte is 0x00 for None and 0x01 for X86.
TEST(LzmaStream, GoldenStreams) {
  struct Case {
    const char* name;
    Bytes input;
    TFilter filter;
    Bytes stream;
  };
  const Case cases[] = {
      {"empty", {}, TFilter::None, {0x41, 0x4D, 0x5A, 0x4C, 0x00, 0x00, 0x00, 0x00,  // id, size
       0x00, 0x5D, 0x00, 0x10, 0x00, 0x00,  // filter, properties
       0x00, 0x00, 0x00, 0x00, 0x00}},
      {"one byte", Str("A"), TFilter::None, {0x41, 0x4D, 0x5A, 0x4C, 0x01, 0x00, 0x00, 0x00,  // id, size
       0x00, 0x5D, 0x00, 0x10, 0x00, 0x00,  // filter, properties
       0x00, 0x20, 0x7F, 0xFC, 0x00, 0x00}},
      {"text", Str("lumetra lumetra lumetra installs"), TFilter::None, {0x41, 0x4D, 0x5A, 0x4C, 0x20, 0x00, 0x00, 0x00,  // id, size
       0x00, 0x5D, 0x00, 0x10, 0x00, 0x00,  // filter, properties
       0x00, 0x36, 0x1D, 0x49, 0xDD, 0xCF, 0xDA, 0xA3, 0x2F, 0xA6, 0xE8, 0x44, 0xB9, 0xE2, 0x7C, 0xCB, 0xDA, 0xC7, 0x56, 0x9F, 0x2D, 0xAB, 0x85}},
      {"empty, x86", {}, TFilter::X86, {0x41, 0x4D, 0x5A, 0x4C, 0x00, 0x00, 0x00, 0x00,  // id, size
       0x01, 0x5D, 0x00, 0x10, 0x00, 0x00,  // filter, properties
       0x00, 0x00, 0x00, 0x00, 0x00}},
      {"calls", kCalls, TFilter::None, {0x41, 0x4D, 0x5A, 0x4C, 0x11, 0x00, 0x00, 0x00,  // id, size
       0x00, 0x5D, 0x00, 0x10, 0x00, 0x00,  // filter, properties
       0x00, 0x2A, 0xB9, 0xFE, 0x00, 0x0D, 0x1B, 0xBC, 0x7C, 0x5D, 0x41, 0x30, 0x6C, 0xD9, 0xFA, 0x39, 0xDA, 0xB0, 0x00}},
      {"calls, x86", kCalls, TFilter::X86, {0x41, 0x4D, 0x5A, 0x4C, 0x11, 0x00, 0x00, 0x00,  // id, size
       0x01, 0x5D, 0x00, 0x10, 0x00, 0x00,  // filter, properties
       0x00, 0x2A, 0xB9, 0xFE, 0xC0, 0x0D, 0x1D, 0x34, 0x0A, 0x70, 0x73, 0xEA, 0x46, 0xC0, 0xA0, 0x00}},
  };
  for (const Case& c : cases) {
    const Bytes stream = EncodeStream(c.input, c.filter);
    EXPECT_EQ(stream, c.stream) << c.name;
    Bytes out;
    const TDecodeResult r = DecodeStream(c.stream, out);
    EXPECT_EQ(r.Status, TDecodeStatus::Ok) << c.name;
    EXPECT_EQ(out, c.input) << c.name;
    // Consumed equals the stream length, so the decoder stops exactly at the end of a pinned
    // stream.
    EXPECT_EQ(r.Consumed, static_cast<std::int64_t>(c.stream.size())) << c.name;
  }
}

// The table shows a power of two no smaller than the size, with a floor of 4096 and a ceiling of 1
// << 23. For example, 4097 gives 8192, 5000000 gives 1 << 23, and INT32_MAX stays at 1 << 23.
TEST(LzmaStream, DictionaryFollowsTheInputSize) {
  struct Case {
    std::int64_t size;
    std::uint32_t dictionary;
  };
  const Case cases[] = {{0, 4096},          {1, 4096},          {4096, 4096},
                        {4097, 8192},       {40000, 65536},     {65536, 65536},
                        {5000000, 1u << 23}, {1 << 23, 1u << 23}, {(1 << 23) + 1, 1u << 23},
                        {INT32_MAX, 1u << 23}};
  for (const Case& c : cases) EXPECT_EQ(DictionaryFor(c.size), c.dictionary) << c.size;
  // As written into the properties.
  for (const std::size_t n : {0u, 5000u, 70000u}) {
    const Bytes stream = EncodeStream(Repeat(n, 'x'), TFilter::None);
    // The body starts at kStreamHeaderSize with the filter byte, so the properties byte follows
    // it.
    EXPECT_EQ(stream[kStreamHeaderSize + 1], 0x5D);  // lc 3, lp 0, pb 2
    std::uint32_t dictionary = 0;
    // The four bytes after the properties byte hold the dictionary size in little-endian order.
    // For n = 0 they must read 4096, as the table above requires.
    for (int i = 0; i < 4; ++i) dictionary |= std::uint32_t{stream[kStreamHeaderSize + 2 + i]} << (8 * i);
    EXPECT_EQ(dictionary, DictionaryFor(static_cast<std::int64_t>(n))) << n;
  }
}

// ---------------------------------------------------------------------------------------
// Round trips through the block ports

TEST(LzmaStream, RoundTripsThroughBlocks) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // Text followed by random noise changes the character of the data partway through the stream.
  Bytes mixed = TextBytes(40000);
  const Bytes noise = RandomBytes(30000, 5);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  // Sizes 32767, 32768 and 32769 sit one on each side of 32768. 65539 random bytes leave a short
  // tail after whole blocks of either size used here.
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"E8 at the end", {0x90, 0x90, 0xE8, 0x01, 0x00}},
      {"run", Repeat(100000, 0)},
      {"text", TextBytes(50000)},
      {"random", RandomBytes(70000)},
      {"32767", TextBytes(32767)},
      {"32768", TextBytes(32768)},
      {"32769", TextBytes(32769)},
      {"65539 random", RandomBytes(65539, 3)},
      {"text and noise", mixed},
  };
  for (const Case& c : cases) {
    for (const TFilter filter : {TFilter::None, TFilter::X86}) {
      // Every case runs with full reads and with reads capped at 1000, so short reads land in the
      // middle of blocks.
      for (const std::int32_t read_limit : {kBlockSize, 1000}) {
        const std::string what = std::string(c.name) + (filter == TFilter::X86 ? " x86" : "") +
                                 " reads of " + std::to_string(read_limit);
        RecordingPort encode(c.input, read_limit);
        const auto size = static_cast<std::int32_t>(c.input.size());
        // EncodeBody is told the size up front. The length it returns must equal exactly the bytes
        // it wrote.
        const std::int64_t length = EncodeBody(size, filter, encode);
        ASSERT_EQ(length, static_cast<std::int64_t>(encode.output.size())) << what;
        ExpectWholeBlocks(encode, what.c_str());
        // The body's first byte is the filter's numeric value.
        EXPECT_EQ(encode.output[0], static_cast<std::uint8_t>(filter)) << what;

        // The body, followed by bytes of whatever comes next.
        Bytes followed = encode.output;
        // Extra bytes, including an E8 with four operand bytes, follow the body. Consumed equal to
        // length and output equal to the input show that the decoder stopped at the body's end and
        // none of these bytes reached the result.
        followed.insert(followed.end(), {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5A});
        RecordingPort decode(followed, read_limit);
        const TDecodeResult r = DecodeBody(size, decode);
        EXPECT_EQ(r.Status, TDecodeStatus::Ok) << what << ": " << DescribeStatus(r.Status);
        EXPECT_EQ(r.Consumed, length) << what;
        EXPECT_EQ(r.Produced, size) << what;
        EXPECT_TRUE(decode.output == c.input) << what;
        ExpectWholeBlocks(decode, what.c_str());
      }
    }
  }
}

// Even an empty input yields a body header plus kMinDataSize bytes of data. The golden empty
// stream has 19 bytes, and that sum must match it.
TEST(LzmaStream, EmptyInputHasABodyThatIsReadWhole) {
  const Bytes stream = EncodeStream({}, TFilter::None);
  ASSERT_EQ(stream.size(), static_cast<std::size_t>(kStreamHeaderSize + kBodyHeaderSize + kMinDataSize));
  Bytes out;
  EXPECT_EQ(DecodeStream(stream, out).Status, TDecodeStatus::Ok);
  // Cuts start at kStreamHeaderSize, so the stream header is whole and only the body is short.
  // Every such cut must report InputEnded, never Ok.
  for (std::size_t cut = kStreamHeaderSize; cut < stream.size(); ++cut) {
    const TDecodeResult r = DecodeStream(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)), out);
    EXPECT_EQ(r.Status, TDecodeStatus::InputEnded) << cut;
  }
}

// The coder reads only what the memory holds, in the stream and right behind it.
TEST(LzmaStream, NeverReadsBeyondTheStream) {
  for (const Bytes& input : {Bytes{}, TextBytes(33000), RandomBytes(5000)}) {
    const Bytes stream = EncodeStream(input, TFilter::X86);
    // The step 1 + cut / 3 makes the cuts 0, 1, 2, 3, 5, 7, 10, 14 and so on, which keeps the
    // number of prefixes small for the 33000-byte text.
    for (std::size_t cut = 0; cut <= stream.size(); cut += 1 + cut / 3) {
      // The buffer holds exactly cut bytes, so the decoder has nothing of its own past the prefix.
      // Only a cut equal to the whole stream may give Ok.
      GuardedBuffer guarded(cut);
      std::memcpy(guarded.span().data(), stream.data(), cut);
      Bytes out;
      const TDecodeResult r = DecodeStream(std::span<const std::uint8_t>(guarded.span().data(), cut), out);
      EXPECT_EQ(r.Status == TDecodeStatus::Ok, cut == stream.size()) << cut;
      // Even a truncated stream must never produce more bytes than the input had.
      EXPECT_LE(out.size(), input.size());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Damaged streams

TEST(LzmaStream, DamagedStreamsAreReported) {
  const Bytes input = TextBytes(3000);
  const Bytes good = EncodeStream(input, TFilter::None);
  // body is the offset of the filter byte. s[body + 1] is the properties byte, and s[body + 2] to
  // s[body + 5] hold the dictionary size.
  const std::size_t body = kStreamHeaderSize;
  // with works on a fresh copy of good, so every case damages exactly one thing.
  auto with = [&](auto change) {
    Bytes s = good;
    change(s);
    return s;
  };
  auto set_size = [&](std::int32_t size) {
    // The size field follows the four-byte id, in little-endian order. -1 becomes FF FF FF FF and
    // must be refused as BadHeader.
    return with([&](Bytes& s) { for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<std::uint8_t>(size >> (8 * i)); });
  };
  auto set_dictionary = [&](std::uint32_t d) {
    return with([&](Bytes& s) { for (int i = 0; i < 4; ++i) s[body + 2 + i] = static_cast<std::uint8_t>(d >> (8 * i)); });
  };
  auto truncated = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  const auto size = static_cast<std::int32_t>(input.size());
  struct Case {
    const char* name;
    Bytes stream;
    TDecodeStatus status;
  };
  // The properties byte is (pb * 5 + lp) * 9 + lc, as in standard LZMA. 103 decodes to pb 2, lp 1,
  // lc 4, and 98 to pb 2, lp 0, lc 8. This decoder rejects both, as it does 225. A declared size
  // one byte short is a SizeMismatch. One byte too many leaves the decoder waiting for input, so
  // it reports InputEnded.
  const Case cases[] = {
      {"header cut", truncated(6), TDecodeStatus::InputEnded},
      {"no body", truncated(body), TDecodeStatus::InputEnded},
      {"properties cut", truncated(body + 4), TDecodeStatus::InputEnded},
      {"range coder cut", truncated(body + kBodyHeaderSize + 3), TDecodeStatus::InputEnded},
      {"last byte missing", truncated(good.size() - 1), TDecodeStatus::InputEnded},
      {"half the data", truncated(good.size() / 2), TDecodeStatus::InputEnded},
      {"other method id", with([](Bytes& s) { s[0] = 0x21; }), TDecodeStatus::BadHeader},
      {"negative size", set_size(-1), TDecodeStatus::BadHeader},
      {"unknown filter", with([&](Bytes& s) { s[body] = 2; }), TDecodeStatus::BadFilter},
      {"properties byte 225", with([&](Bytes& s) { s[body + 1] = 225; }), TDecodeStatus::BadProperties},
      {"lc 4 lp 1", with([&](Bytes& s) { s[body + 1] = (2 * 5 + 1) * 9 + 4; }), TDecodeStatus::BadProperties},
      {"lc 8", with([&](Bytes& s) { s[body + 1] = 2 * 45 + 8; }), TDecodeStatus::BadProperties},
      {"dictionary 8 MiB + 1", set_dictionary((1u << 23) + 1), TDecodeStatus::DictionaryTooLarge},
      {"dictionary 4 GiB - 1", set_dictionary(0xFFFFFFFF), TDecodeStatus::DictionaryTooLarge},
      {"dictionary 8 MiB", set_dictionary(1u << 23), TDecodeStatus::Ok},
      {"dictionary 0 (taken as 4 KiB)", set_dictionary(0), TDecodeStatus::Ok},
      {"size one less", set_size(size - 1), TDecodeStatus::SizeMismatch},
      {"size zero", set_size(0), TDecodeStatus::SizeMismatch},
      {"size one more", set_size(size + 1), TDecodeStatus::InputEnded},
      {"range coder's first byte", with([&](Bytes& s) { s[body + kBodyHeaderSize] = 1; }), TDecodeStatus::CorruptData},
      {"a byte after the end", with([](Bytes& s) { s.push_back(0); }), TDecodeStatus::TrailingData},
      {"another stream after it", with([&](Bytes& s) { s.insert(s.end(), good.begin(), good.end()); }), TDecodeStatus::TrailingData},
  };
  for (const Case& c : cases) {
    Bytes out;
    const TDecodeResult r = DecodeStream(c.stream, out);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << DescribeStatus(r.Status);
    // Whatever the failure, Consumed never counts more bytes than were given.
    EXPECT_LE(r.Consumed, static_cast<std::int64_t>(c.stream.size())) << c.name;
    // For trailing data, the first stream must still decode completely, and Consumed must stop at
    // its end.
    if (c.status == TDecodeStatus::TrailingData) {
      EXPECT_EQ(r.Consumed, static_cast<std::int64_t>(good.size())) << c.name;
      EXPECT_EQ(out, input) << c.name;
    }
  }
}

// A flipped bit anywhere in the data gives a failure or other bytes, never more than the size.
TEST(LzmaStream, FlippedBitsNeverOverrun) {
  const Bytes input = TextBytes(20000);
  const Bytes good = EncodeStream(input, TFilter::X86);
  int failures = 0;
  // Flips start after the body header, so only range-coded data is damaged. The step of 7 together
  // with at % 8 moves the flipped bit around.
  for (std::size_t at = kStreamHeaderSize + kBodyHeaderSize; at < good.size(); at += 7) {
    Bytes bad = good;
    bad[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    Bytes out;
    const TDecodeResult r = DecodeStream(bad, out);
    EXPECT_LE(out.size(), input.size());
    if (r.Status != TDecodeStatus::Ok) ++failures;
  }
  // Some flips may still decode as Ok with different bytes. The test only requires that at least
  // one flip is detected.
  EXPECT_GT(failures, 0);
}

TEST(LzmaStream, BoundCoversTheMostCompressibleInput) {
  const Bytes stream = EncodeStream(Repeat(1 << 21, 0), TFilter::None);
  const std::int64_t body = static_cast<std::int64_t>(stream.size()) - kStreamHeaderSize;
  // The bound for the body length of 2 MiB of zeros must cover the full 2^21 bytes. A body made
  // only of its header bounds the output at 0.
  EXPECT_GE(MaxDecodedSize(body), std::int64_t{1} << 21) << body;
  EXPECT_EQ(MaxDecodedSize(kBodyHeaderSize), 0);
}

// ---------------------------------------------------------------------------------------
// Failures of the port pass out unchanged, in both directions, at every kind of call.

TEST(LzmaStream, PortFailuresPassOut) {
  const Bytes input = RandomBytes(100000);
  RecordingPort probe(input);
  // The probe's body is a valid encoding that the decode half of each case reads.
  EncodeBody(static_cast<std::int32_t>(input.size()), TFilter::X86, probe);
  const Bytes body = probe.output;
  struct Case {
    const char* name;
    int RecordingPort::*field;
    int at;
    const char* message;
  };
  const Case cases[] = {
      {"first read", &RecordingPort::fail_read, 1, "read failed"},
      {"third read", &RecordingPort::fail_read, 3, "read failed"},
      {"first write", &RecordingPort::fail_write, 1, "write failed"},
      {"second write", &RecordingPort::fail_write, 2, "write failed"},
      {"first point", &RecordingPort::fail_point, 1, "progress failed"},
      {"fifth point", &RecordingPort::fail_point, 5, "progress failed"},
  };
  for (const Case& c : cases) {
    RecordingPort encode(input);
    encode.*c.field = c.at;
    try {
      EncodeBody(static_cast<std::int32_t>(input.size()), TFilter::X86, encode);
      ADD_FAILURE() << c.name << ": encode did not fail";
    } catch (const std::runtime_error& e) {
      // Comparing the message shows that the port's own exception reaches the caller, not a
      // replacement.
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    RecordingPort decode(body);
    decode.*c.field = c.at;
    try {
      DecodeBody(static_cast<std::int32_t>(input.size()), decode);
      ADD_FAILURE() << c.name << ": decode did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(LzmaStream, EncoderRefusesAnInputOfAnotherSize) {
  for (const std::int32_t declared : {99, 101, 0}) {
    RecordingPort port(TextBytes(100));
    // An input of 100 bytes declared as 99, 101 or 0 makes the encoder throw, whether the declared
    // size is smaller or larger.
    EXPECT_THROW(EncodeBody(declared, TFilter::None, port), ELzmaException) << declared;
  }
}

TEST(LzmaStream, FilterIsChosenForPEImagesWhenItHelps) {
  // A PE header in front of code full of calls, and the same bytes without "MZ".
  Bytes image(0x200, 0);
  // The header is MZ at 0, the PE offset 0x80 stored at 0x3C, then PE and machine 0x014C at 0x80.
  image[0] = 'M', image[1] = 'Z', image[0x3C] = 0x80;
  image[0x80] = 'P', image[0x81] = 'E', image[0x84] = 0x4C, image[0x85] = 0x01;
  std::uint32_t x = 1;
  while (image.size() < 60000) {
    x = x * 1103515245u + 12345u;
    image.push_back(0x8B);
    image.push_back(static_cast<std::uint8_t>(x >> 24));
    image.push_back(0xE8);
    // Each 7-byte group is 8B, a byte, E8 and an operand. The operand is a target that is a
    // multiple of 0x100 below 40 * 0x100, minus the position just after the operand. The filter
    // therefore turns the operands into at most 40 absolute values.
    const std::uint32_t rel = 0x100 * ((x >> 16) % 40) - static_cast<std::uint32_t>(image.size() + 4);
    for (int b = 0; b < 4; ++b) image.push_back(static_cast<std::uint8_t>(rel >> (8 * b)));
  }
  EXPECT_EQ(ChooseFilter(image), TFilter::X86);
  Bytes not_pe = image;
  // Breaking the MZ alone is enough to make ChooseFilter return None for the same code.
  not_pe[0] = 'N';
  EXPECT_EQ(ChooseFilter(not_pe), TFilter::None);
  EXPECT_EQ(ChooseFilter(RandomBytes(3000)), TFilter::None);
}

}  // namespace
