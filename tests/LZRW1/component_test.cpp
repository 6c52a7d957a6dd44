// The compression component: stream format, block structure, round trips, running totals
// and progress points, and the failure rules of file and stream mode.
#include "LZRW1/lzrw1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "LZMA/lzma.h"
#include "LZRW1KH/lzrw1kh.h"
#include "test_support.h"

namespace lumetra::lzrw1::testing {
namespace {

using Point = ProgressRecorder::Point;
using lzrw1kh::DecodeStatus;
using lzrw1kh::TLZR;

// A component in stream mode over two caller-owned streams.
struct StreamCall {
  explicit StreamCall(Bytes input) : in(std::move(input)) {
    component.UseStream = true;
    component.InputStream = &in;
    component.OutputStream = &out;
  }
  Tlzrw1 component;
  ScriptedStream in;
  ScriptedStream out;
};

// The LZRW1/KH body of a stream, block by block: (coded length, decoded length).
std::vector<std::pair<int, int>> LZRW1KHBlocks(const Bytes& stream, std::size_t* consumed) {
  std::vector<std::pair<int, int>> blocks;
  std::size_t at = 8;
  Bytes out(32768);
  int decoded = 32768;
  while (decoded == 32768 && at + 2 <= stream.size()) {
    const int length = stream[at] | stream[at + 1] << 8;
    const auto result =
        TLZR::DecompressBlock(std::span<const std::uint8_t>(stream.data() + at + 2, length), out);
    EXPECT_EQ(result.status, DecodeStatus::Ok);
    decoded = result.produced;
    blocks.emplace_back(length, decoded);
    at += 2 + length;
  }
  *consumed = at;
  return blocks;
}

Bytes StreamHeader(std::int32_t id, std::int32_t size) {
  Bytes b(8);
  StoreLe32(b, 0, id);
  StoreLe32(b, 4, size);
  return b;
}

// ---------------------------------------------------------------------------------------
// Format

TEST(StreamFormat, EmptyFastInputGivesTheElevenByteStream) {
  const Bytes stream = CompressBytes({}, TCompressMode::Fast);
  EXPECT_EQ(stream, (Bytes{0x57, 0x52, 0x5A, 0x4C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80}));

  StreamCall call(stream);
  EXPECT_EQ(call.component.Decompress(), 0);
  EXPECT_TRUE(call.out.bytes().empty());
  EXPECT_EQ(call.component.BytesRead, 11);
  EXPECT_EQ(call.component.BytesWritten, 0);
}

TEST(StreamFormat, AbcFastIsOneStoredBlock) {
  const Bytes stream = CompressBytes({'a', 'b', 'c'}, TCompressMode::Fast);
  EXPECT_EQ(stream, (Bytes{0x57, 0x52, 0x5A, 0x4C,  // id "WRZL"
                           0x03, 0x00, 0x00, 0x00,  // original size 3
                           0x04, 0x00,              // coded length 4
                           0x80, 0x61, 0x62, 0x63}));  // stored block "abc"
}

TEST(StreamFormat, GoodWritesTheLZHIdAndTheSize) {
  const Bytes data = TextBytes(1000);
  const Bytes stream = CompressBytes(data, TCompressMode::Good);
  ASSERT_GT(stream.size(), 8u);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0x21, 0x48, 0x5A, 0x4C}));
  EXPECT_EQ(LoadLe32(stream, 4), 1000);
}

struct BlockCase {
  std::size_t size;
  std::vector<int> decoded;  // decoded length of each block
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class FastBlockStructure : public ::testing::TestWithParam<BlockCase> {};

TEST_P(FastBlockStructure, OneBlockPerChunkEndingWithAShortOne) {
  const BlockCase& c = GetParam();
  const Bytes stream = CompressBytes(TextBytes(c.size), TCompressMode::Fast);
  std::size_t consumed = 0;
  const auto blocks = LZRW1KHBlocks(stream, &consumed);
  EXPECT_EQ(consumed, stream.size());  // nothing follows the last block
  std::vector<int> decoded;
  for (const auto& b : blocks) decoded.push_back(b.second);
  EXPECT_EQ(decoded, c.decoded);
  if (c.size % 32768 == 0) {
    EXPECT_EQ(Bytes(stream.end() - 3, stream.end()), (Bytes{0x01, 0x00, 0x80}));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FastBlockStructure,
                         ::testing::Values(BlockCase{0, {0}}, BlockCase{100, {100}},
                                           BlockCase{32767, {32767}},
                                           BlockCase{32768, {32768, 0}},
                                           BlockCase{32769, {32768, 1}},
                                           BlockCase{65536, {32768, 32768, 0}}));

// ---------------------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
  TCompressMode mode;
  std::size_t size;
  bool random;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << (c.mode == TCompressMode::Fast ? "Fast " : "Good ") << c.size << (c.random ? " random" : " text");
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, StreamModeRestoresTheInputAndCountsIt) {
  const RoundTripCase& c = GetParam();
  const Bytes data = c.random ? RandomBytes(c.size) : TextBytes(c.size);

  StreamCall pack(data);
  pack.component.CompressMode = c.mode;
  const std::int32_t length = pack.component.Compress();
  const Bytes stream = pack.out.bytes();
  ASSERT_EQ(static_cast<std::size_t>(length), stream.size());
  EXPECT_EQ(pack.component.BytesRead, static_cast<std::int32_t>(c.size));
  EXPECT_EQ(pack.component.BytesWritten, length);
  EXPECT_EQ(LoadLe32(stream, 0), c.mode == TCompressMode::Fast ? IdLZRW1KH : IdLZH);

  StreamCall unpack(stream);
  // The stream's id decides the method, whatever CompressMode says.
  unpack.component.CompressMode =
      c.mode == TCompressMode::Fast ? TCompressMode::Good : TCompressMode::Fast;
  EXPECT_EQ(unpack.component.Decompress(), static_cast<std::int32_t>(c.size));
  EXPECT_EQ(unpack.out.bytes(), data);
  EXPECT_EQ(unpack.component.BytesWritten, static_cast<std::int32_t>(c.size));
  // The input here ends with the stream, so the reader stops at its end (an empty LZH
  // original reads no block at all).
  const bool empty_lzh = c.mode == TCompressMode::Good && c.size == 0;
  EXPECT_EQ(unpack.component.BytesRead, empty_lzh ? 8 : length);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RoundTrip,
    ::testing::Values(RoundTripCase{TCompressMode::Fast, 0, false},
                      RoundTripCase{TCompressMode::Fast, 1, false},
                      RoundTripCase{TCompressMode::Fast, 32768, true},
                      RoundTripCase{TCompressMode::Fast, 32769, false},
                      RoundTripCase{TCompressMode::Fast, 100000, false},
                      RoundTripCase{TCompressMode::Fast, 70000, true},
                      RoundTripCase{TCompressMode::Good, 0, false},
                      RoundTripCase{TCompressMode::Good, 1, false},
                      RoundTripCase{TCompressMode::Good, 32768, false},
                      RoundTripCase{TCompressMode::Good, 32769, true},
                      RoundTripCase{TCompressMode::Good, 100000, false},
                      RoundTripCase{TCompressMode::Good, 70000, true}));

TEST(FileMode, RoundTripThroughNamedFiles) {
  ScratchDir dir;
  const Bytes data = TextBytes(80000);
  WriteFile(dir.File("in.txt"), data);
  for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    Tlzrw1 component;
    component.CompressMode = mode;
    component.InputFile = dir.File("in.txt");
    component.OutputFile = dir.File("packed.bin");
    WriteFile(component.OutputFile, RandomBytes(200000));  // replaced, not overwritten in part
    const std::int32_t length = component.Compress();
    EXPECT_EQ(static_cast<std::size_t>(length), ReadFile(component.OutputFile).size());

    component.InputFile = dir.File("packed.bin");
    component.OutputFile = dir.File("out.txt");
    EXPECT_EQ(component.Decompress(), 80000);
    EXPECT_EQ(ReadFile(dir.File("out.txt")), data);
    EXPECT_EQ(ReadFile(dir.File("in.txt")), data);
  }
}

TEST(StreamMode, CompressFromAMidStreamPositionRecordsTheBytesItCodes) {
  const Bytes data = TextBytes(50000);
  for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    StreamCall pack(data);
    pack.component.CompressMode = mode;
    ASSERT_EQ(pack.in.Seek(1000, SeekOrigin::Begin), 1000);
    pack.component.Compress();
    EXPECT_EQ(LoadLe32(pack.out.bytes(), 4), 49000);

    StreamCall unpack(pack.out.bytes());
    EXPECT_EQ(unpack.component.Decompress(), 49000);
    EXPECT_EQ(unpack.out.bytes(), Bytes(data.begin() + 1000, data.end()));
  }
}

// ---------------------------------------------------------------------------------------
// How much input a reader consumes

TEST(StreamFormat, BytesBehindAnLZRW1KHStreamAreNotRead) {
  const Bytes stream = CompressBytes(TextBytes(70000), TCompressMode::Fast);
  Bytes input = stream;
  const Bytes next = CompressBytes(TextBytes(500), TCompressMode::Fast);
  input.insert(input.end(), next.begin(), next.end());

  StreamCall call(input);
  EXPECT_EQ(call.component.Decompress(), 70000);
  EXPECT_EQ(call.in.position(), static_cast<std::int64_t>(stream.size()));
  EXPECT_EQ(call.component.BytesRead, static_cast<std::int32_t>(stream.size()));
}

TEST(StreamFormat, LZHFromALongerInputStopsAWholeNumberOfBlocksBehindTheHeader) {
  struct Case {
    Bytes data;
    int blocks;  // k: the bitstream B gives B / 32768 + 1 block reads
  };
  const std::vector<Case> cases = {{Bytes(100000, 0), 1}, {RandomBytes(40000), 2}};
  for (const Case& c : cases) {
    const Bytes stream = CompressBytes(c.data, TCompressMode::Good);
    const std::size_t bitstream = stream.size() - 8;
    ASSERT_EQ(static_cast<int>(bitstream / 32768 + 1), c.blocks) << "fixture drifted";
    Bytes input = stream;
    const Bytes tail = RandomBytes(3 * 32768, 99);
    input.insert(input.end(), tail.begin(), tail.end());

    StreamCall call(input);
    EXPECT_EQ(call.component.Decompress(), static_cast<std::int32_t>(c.data.size()));
    EXPECT_EQ(call.out.bytes(), c.data);
    EXPECT_EQ(call.in.position(), 8 + c.blocks * 32768);
    EXPECT_EQ(call.component.BytesRead, 8 + c.blocks * 32768);
  }
}

// ---------------------------------------------------------------------------------------
// Progress points

TEST(Progress, LZHDecodeOfZerosFromALongerInput) {
  // The bitstream fits one block: one read, then a write per 32768 bytes as the next byte
  // arrives, the final flush, and the end of the phase.
  const Bytes stream = CompressBytes(Bytes(100000, 0), TCompressMode::Good);
  ASSERT_LT(stream.size(), 8u + 32768u);
  Bytes input = stream;
  input.resize(stream.size() + 65536, 0x5A);

  StreamCall call(input);
  ProgressRecorder recorder(call.component);
  EXPECT_EQ(call.component.Decompress(), 100000);
  const int read = 8 + 32768;
  EXPECT_EQ(recorder.points(), (std::vector<Point>{{read, 0},
                                                   {read, 32768},
                                                   {read, 65536},
                                                   {read, 98304},
                                                   {read, 100000},     // final flush
                                                   {read, 100000}}));  // end of the phase
}

TEST(Progress, LZHDecodeOfRandomBytesFromALongerInput) {
  // Random bytes cost more than 8 bits each, so the second block is read before the first
  // 32768 decoded bytes are written.
  const Bytes stream = CompressBytes(RandomBytes(40000), TCompressMode::Good);
  ASSERT_GT(stream.size(), 8u + 32768u);
  ASSERT_LT(stream.size(), 8u + 65536u);
  Bytes input = stream;
  input.resize(8 + 4 * 32768, 0xA5);

  StreamCall call(input);
  ProgressRecorder recorder(call.component);
  EXPECT_EQ(call.component.Decompress(), 40000);
  EXPECT_EQ(recorder.points(), (std::vector<Point>{{8 + 32768, 0},
                                                   {8 + 65536, 0},
                                                   {8 + 65536, 32768},
                                                   {8 + 65536, 40000},
                                                   {8 + 65536, 40000}}));
}

TEST(Progress, LZHDecodeOfAnEmptyOriginalReadsNoBlock) {
  const Bytes stream = CompressBytes({}, TCompressMode::Good);
  Bytes input = stream;
  input.resize(1000, 0x11);
  StreamCall call(input);
  ProgressRecorder recorder(call.component);
  EXPECT_EQ(call.component.Decompress(), 0);
  EXPECT_EQ(recorder.points(), (std::vector<Point>{{8, 0}, {8, 0}}));
  EXPECT_EQ(call.in.position(), 8);
}

TEST(Progress, LZHEncodeOfZeros) {
  // 100000 zero bytes code as a literal and matches of 60; the encoder asks twice more
  // after the end (a 39-byte and a 0-byte look-ahead round), each a zero-length read with
  // its progress point. The bitstream is written at the final flush.
  StreamCall call(Bytes(100000, 0));
  ProgressRecorder recorder(call.component);
  const std::int32_t length = call.component.Compress();
  ASSERT_LT(length, 8 + 32768);
  EXPECT_EQ(recorder.points(), (std::vector<Point>{{32768, 8},
                                                   {65536, 8},
                                                   {98304, 8},
                                                   {100000, 8},       // short block
                                                   {100000, 8},       // end of the input
                                                   {100000, 8},       // asked again
                                                   {100000, length},  // final flush
                                                   {100000, length}}));  // end of Compress
}

// A component's own sink hears every progress point the process-wide procedure would, with
// the same totals in the same order and the caller's pointer; while it is set the procedure
// is not called, and once the default sink is back it is again. A sink that throws is a
// failure of the callback, as the procedure's is.
struct SinkLog {
  std::vector<ProgressRecorder::Point> points;
  int throw_from = -1;  // Report throws from this point (1-based) on
  static void Report(void* user, const TProgress& progress) {
    SinkLog& log = *static_cast<SinkLog*>(user);
    log.points.emplace_back(progress.BytesRead, progress.BytesWritten);
    if (log.throw_from > 0 && static_cast<int>(log.points.size()) >= log.throw_from) {
      throw std::runtime_error("sink failed");
    }
  }
};

TEST(Progress, AComponentsOwnSinkHearsWhatProgressCallbackHears) {
  struct Case {
    const char* name;
    Bytes input;
    bool compress;
    TCompressMode mode;
    bool search_ahead;
  };
  const Bytes text = TextBytes(200000);
  const std::vector<Case> cases = {
      {"LZH compress", text, true, TCompressMode::Good, false},
      {"LZH compress, search ahead", text, true, TCompressMode::Good, true},
      {"LZRW1/KH compress", text, true, TCompressMode::Fast, false},
      {"LZH decompress", CompressBytes(text, TCompressMode::Good), false, TCompressMode::Good, false},
      {"LZRW1/KH decompress", CompressBytes(text, TCompressMode::Fast), false, TCompressMode::Good,
       false},
      {"empty LZRW1/KH compress", {}, true, TCompressMode::Fast, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](StreamCall& call) {
      call.component.CompressMode = c.mode;
      call.component.SearchAhead = c.search_ahead;
      if (c.compress) {
        call.component.Compress();
      } else {
        call.component.Decompress();
      }
      EXPECT_EQ(call.component.Outcome(), TOutcome::Ok);
    };
    StreamCall by_procedure(c.input);
    std::vector<ProgressRecorder::Point> expected;
    {
      ProgressRecorder recorder(by_procedure.component);
      run(by_procedure);
      expected = recorder.points();
    }
    ASSERT_GE(expected.size(), 2u);

    StreamCall by_sink(c.input);
    SinkLog log;
    by_sink.component.OnProgress = {&SinkLog::Report, &log};
    {
      ProgressRecorder recorder(by_sink.component);
      run(by_sink);
      EXPECT_TRUE(recorder.points().empty()) << "the procedure is not called beside a sink";
    }
    EXPECT_EQ(log.points, expected);
    EXPECT_EQ(by_sink.out.bytes(), by_procedure.out.bytes());

    // The default sink, put back, is the procedure's again.
    StreamCall restored(c.input);
    restored.component.OnProgress = {&SinkLog::Report, &log};
    restored.component.OnProgress = ProcessProgressSink();
    ProgressRecorder recorder(restored.component);
    run(restored);
    EXPECT_EQ(recorder.points(), expected);
    EXPECT_EQ(log.points, expected) << "the sink it replaced hears nothing more";
  }

  // A sink that throws: the callback failed, in both directions.
  const Bytes stream = CompressBytes(text, TCompressMode::Good);
  for (const bool compress : {true, false}) {
    StreamCall call(compress ? text : stream);
    SinkLog log;
    log.throw_from = 2;
    call.component.OnProgress = {&SinkLog::Report, &log};
    if (compress) {
      // Compress reports once more after the phase; that failure passes out.
      EXPECT_THROW(call.component.Compress(), std::runtime_error);
    } else {
      EXPECT_NO_THROW(call.component.Decompress());
    }
    EXPECT_EQ(call.component.Outcome(), TOutcome::CallbackThrew) << compress;
    EXPECT_EQ(call.component.OutcomeMessage(), "sink failed") << compress;
  }
}

// LZH Compress with the match search on a second thread makes the same call as on one
// thread: the same stream, result, outcome and progress points (each on the caller's
// thread, with the same totals, in the same order), whichever end or the callback fails.
struct PointLog {
  static void Record() {
    const Tlzrw1& c = *watched;
    points.emplace_back(c.BytesRead, c.BytesWritten);
    if (static_cast<int>(points.size()) == throw_at) throw std::runtime_error("callback failed");
  }
  static inline const Tlzrw1* watched = nullptr;
  static inline std::vector<Point> points;
  static inline int throw_at = -1;  // 1-based progress point that throws
};

TEST(Progress, LZHEncodeWithTheSearchAheadMakesTheSameCall) {
  struct Case {
    const char* name;
    Bytes input;
    int fail_read_at = -1;
    int fail_write_at = -1;
    bool throws = false;
    int callback_throws_at = -1;
  };
  const Bytes text = TextBytes(300000);
  const Bytes random = RandomBytes(200000);
  const std::vector<Case> cases = {
      {"text", text},
      {"random", random},
      {"zeros, whole blocks", Bytes(4 * 32768, 0)},
      {"smallest input searched ahead", TextBytes(Tlzrw1::kSearchAheadFrom)},
      {"first read fails", text, 0},
      {"fourth read fails", text, 3},
      {"fourth read throws", text, 3, -1, true},
      {"read after the end fails", random, 7},
      {"first block write fails", random, -1, 2},
      {"third block write throws", random, -1, 4, true},
      {"final flush fails", text, -1, 3},
      {"callback throws at the first point", text, -1, -1, false, 1},
      {"callback throws later", random, -1, -1, false, 9},
  };
  for (const Case& c : cases) {
    struct Result {
      std::int32_t length = -1;
      std::string thrown;
      TOutcome outcome = TOutcome::NoCall;
      std::string message;
      Bytes output;
      std::vector<Point> points;
    };
    Result results[2];
    for (const bool ahead : {false, true}) {
      StreamCall call(c.input);
      call.component.SearchAhead = ahead;
      call.in.fail_read_at = c.fail_read_at;
      call.out.fail_write_at = c.fail_write_at;
      call.in.throw_on_failure = call.out.throw_on_failure = c.throws;
      PointLog::watched = &call.component;
      PointLog::points.clear();
      PointLog::throw_at = c.callback_throws_at;
      ProgressCallback = &PointLog::Record;
      Result& r = results[ahead ? 1 : 0];
      try {
        r.length = call.component.Compress();
      } catch (const std::exception& e) {
        r.thrown = e.what();
      }
      ProgressCallback = nullptr;
      r.outcome = call.component.Outcome();
      r.message = call.component.OutcomeMessage();
      r.output = call.out.bytes();
      r.points = PointLog::points;
    }
    SCOPED_TRACE(c.name);
    const Result& one = results[0];
    const Result& two = results[1];
    EXPECT_EQ(two.length, one.length);
    EXPECT_EQ(two.thrown, one.thrown);
    EXPECT_EQ(two.outcome, one.outcome);
    EXPECT_EQ(two.message, one.message);
    EXPECT_TRUE(two.output == one.output);
    EXPECT_EQ(two.points, one.points);
    // The cases do what they say.
    const bool fails = c.fail_read_at >= 0 || c.fail_write_at >= 0 || c.callback_throws_at > 0;
    EXPECT_EQ(one.outcome != TOutcome::Ok, fails);
    if (!fails) {
      StreamCall back(one.output);
      back.component.Decompress();
      EXPECT_TRUE(back.out.bytes() == c.input);
    }
  }
}

TEST(Progress, LZRW1KHRoundTripAfterEveryBlock) {
  const Bytes data = TextBytes(70000);
  std::vector<int> coded;  // coded length of each block, from the block coder itself
  {
    TLZR coder;
    Bytes out(32768 + 6);
    for (std::size_t at = 0;; at += 32768) {
      const std::size_t n = std::min<std::size_t>(32768, data.size() - at);
      coded.push_back(coder.CompressBlock(std::span<const std::uint8_t>(data.data() + at, n), out));
      if (n < 32768) break;
    }
  }
  ASSERT_EQ(coded.size(), 3u);
  const int s1 = 8 + 2 + coded[0];
  const int s2 = s1 + 2 + coded[1];
  const int s3 = s2 + 2 + coded[2];

  StreamCall pack(data);
  pack.component.CompressMode = TCompressMode::Fast;
  ProgressRecorder recorder(pack.component);
  EXPECT_EQ(pack.component.Compress(), s3);
  EXPECT_EQ(recorder.points(),
            (std::vector<Point>{{32768, s1}, {65536, s2}, {70000, s3}, {70000, s3}}));

  recorder.clear();
  StreamCall unpack(pack.out.bytes());
  ProgressRecorder unpack_recorder(unpack.component);
  EXPECT_EQ(unpack.component.Decompress(), 70000);
  EXPECT_EQ(unpack_recorder.points(),
            (std::vector<Point>{{s1, 32768}, {s2, 65536}, {s3, 70000}, {s3, 70000}}));
}

TEST(Progress, TwoCallsInARowRestartTheTotalsAtTheHeader) {
  const Bytes first = TextBytes(70000);
  const Bytes second = TextBytes(40000);
  Tlzrw1 component;
  component.UseStream = true;
  component.CompressMode = TCompressMode::Fast;
  ProgressRecorder recorder(component);

  TMemoryStream in1(first), out1;
  component.InputStream = &in1;
  component.OutputStream = &out1;
  component.Compress();

  recorder.clear();
  TMemoryStream in2(second), out2;
  component.InputStream = &in2;
  component.OutputStream = &out2;
  const std::int32_t length = component.Compress();
  ASSERT_FALSE(recorder.points().empty());
  const int first_block = 8 + 2 + (out2.Bytes()[8] | out2.Bytes()[9] << 8);
  EXPECT_EQ(recorder.points().front(), (Point{32768, first_block}));
  EXPECT_EQ(recorder.points().back(), (Point{40000, length}));

  // Decompressing on the same component also starts from its header.
  recorder.clear();
  TMemoryStream in3(out2.Bytes()), out3;
  component.InputStream = &in3;
  component.OutputStream = &out3;
  EXPECT_EQ(component.Decompress(), 40000);
  EXPECT_EQ(recorder.points().front(), (Point{first_block, 32768}));
  EXPECT_EQ(out3.Bytes(), second);

  // A call that fails on the id keeps the previous call's total as its result.
  TMemoryStream in4(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), out4;
  component.InputStream = &in4;
  component.OutputStream = &out4;
  EXPECT_EQ(component.Decompress(), 40000);
  EXPECT_TRUE(out4.Bytes().empty());
}

// ---------------------------------------------------------------------------------------
// Headers a reader rejects

struct BadHeaderCase {
  const char* name;
  Bytes input;
  bool short_read;  // fewer than 4 bytes: the read check fires instead
};

void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }

class BadHeader : public ::testing::TestWithParam<BadHeaderCase> {};

TEST_P(BadHeader, StreamModeWritesNothingAndRaisesNothing) {
  StreamCall call(GetParam().input);
  ProgressRecorder recorder(call.component);
  EXPECT_EQ(call.component.Decompress(), 0);  // a new component's total
  EXPECT_TRUE(call.out.bytes().empty());
  EXPECT_EQ(call.out.writes, 0);
  EXPECT_TRUE(recorder.points().empty());
}

TEST_P(BadHeader, FileModeDeletesTheOutputAndPassesTheFailureOn) {
  ScratchDir dir;
  Tlzrw1 component;
  component.InputFile = dir.File("bad.bin");
  component.OutputFile = dir.File("out.bin");
  WriteFile(component.InputFile, GetParam().input);
  const std::string expected =
      GetParam().short_read
          ? "Compression Error, reading from input file : " + component.InputFile
          : component.InputFile + " : Lzrw1 decompression : this file has no valid header !";
  EXPECT_EQ(MessageOf([&] { component.Decompress(); }), expected);
  EXPECT_FALSE(Exists(component.OutputFile));
}

INSTANTIATE_TEST_SUITE_P(
    Ids, BadHeader,
    ::testing::Values(
        // The LZRW1/KH id written high byte first: ids are little-endian int32 values.
        BadHeaderCase{"ReversedFast", {0x4C, 0x5A, 0x52, 0x57, 0, 0, 0, 0, 1, 0, 0x80}, false},
        BadHeaderCase{"ReversedGood", {0x4C, 0x5A, 0x48, 0x21, 0, 0, 0, 0}, false},
        BadHeaderCase{"Zero", {0, 0, 0, 0, 0, 0, 0, 0}, false},
        BadHeaderCase{"Truncated", {0x57, 0x52, 0x5A}, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StreamMode, ARejectedIdLeavesTheInputRightBehindIt) {
  StreamCall call(Bytes{0x4C, 0x5A, 0x52, 0x57, 9, 9, 9, 9});
  call.component.Decompress();
  EXPECT_EQ(call.in.position(), 4);
}

// ---------------------------------------------------------------------------------------
// Damaged bodies

struct DamageCase {
  const char* name;
  Bytes stream;
  std::string message;
  std::int32_t returned;          // stream mode result
  std::int64_t input_position;    // stream mode: where the input stands afterwards
  TOutcome outcome;               // how the call says it ended, in both modes
};

Bytes KHStream(std::int32_t size, const Bytes& body) {
  Bytes s = StreamHeader(IdLZRW1KH, size);
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  const std::string kh = "Lzrw1 (decompression LZRW1/KH) : ";
  {
    // Coded length 32770: refused before anything is read into the buffer.
    Bytes body = {0x02, 0x80};
    body.resize(2 + 40000, 0x80);
    cases.push_back({"CodedLengthAboveLimit", KHStream(10, body),
                     kh + "corrupt block (coded length 32770 above 32769) !", 0, 10, TOutcome::CorruptBlock});
    cases.push_back({"CodedLength65535", KHStream(10, {0xFF, 0xFF, 0x80}),
                     kh + "corrupt block (coded length 65535 above 32769) !", 0, 10, TOutcome::CorruptBlock});
  }
  cases.push_back({"ItemCutOff", KHStream(10, {0x04, 0x00, 0x40, 0x80, 0x00, 0x00}),
                   kh + "corrupt block (" + lzrw1kh::DescribeStatus(DecodeStatus::Truncated) + ") !",
                   0, 14, TOutcome::CorruptBlock});
  cases.push_back({"CopyBeforeStart", KHStream(10, {0x05, 0x00, 0x40, 0x80, 0x00, 0x00, 0x13}),
                   kh + "corrupt block (" + lzrw1kh::DescribeStatus(DecodeStatus::CopyBeforeStart) +
                       ") !",
                   0, 15, TOutcome::CorruptBlock});
  {
    // Nine runs of 4095 under one control word: 36855 bytes from one block.
    Bytes block = {0x40, 0xFF, 0x80};
    for (int i = 0; i < 9; ++i) block.insert(block.end(), {0x00, 0x0F, 0xEF, 0x00});
    Bytes body = {static_cast<std::uint8_t>(block.size()), 0x00};
    body.insert(body.end(), block.begin(), block.end());
    cases.push_back({"BlockOverrunsOutput", KHStream(36855, body),
                     kh + "corrupt block (" + lzrw1kh::DescribeStatus(DecodeStatus::OutputOverrun) +
                         ") !",
                     0, static_cast<std::int64_t>(8 + body.size()), TOutcome::CorruptBlock});
  }
  cases.push_back({"NegativeSizeFast", KHStream(-1, {0x01, 0x00, 0x80}),
                   kh + "invalid original size (-1) !", 0, 8, TOutcome::BadSize});
  {
    Bytes s = StreamHeader(IdLZH, -5);
    s.resize(100, 0xC5);
    // Refused before decoding: no block is read, nothing written.
    cases.push_back({"NegativeSizeGood", s, "Lzrw1 (LZH decompression) : invalid original size (-5) !",
                     0, 8, TOutcome::BadSize});
  }
  {
    // A block of 0 or 1 coded bytes decodes to nothing and ends the body short of the size.
    cases.push_back({"EmptyBlockEndsShort", KHStream(5, {0x01, 0x00, 0x80, 0x05, 0x00}),
                     kh + "Original and compressed sizes do not match !", 0, 11, TOutcome::SizeMismatch});
  }
  {
    const Bytes data = TextBytes(70000);
    Bytes larger = CompressBytes(data, TCompressMode::Fast);
    StoreLe32(larger, 4, 70001);
    cases.push_back({"FastSizeOneLarger", larger, kh + "Original and compressed sizes do not match !",
                     70000, static_cast<std::int64_t>(larger.size()), TOutcome::SizeMismatch});
    Bytes smaller = larger;
    StoreLe32(smaller, 4, 69999);
    cases.push_back({"FastSizeOneSmaller", smaller,
                     kh + "Original and compressed sizes do not match !", 70000,
                     static_cast<std::int64_t>(smaller.size()), TOutcome::SizeMismatch});
  }
  {
    // 200 bytes 'a' code as a literal and matches of 60, 60, 60 and 19; told 199, the
    // decoder copies the last match whole and overshoots.
    Bytes s = CompressBytes(Bytes(200, 'a'), TCompressMode::Good);
    StoreLe32(s, 4, 199);
    cases.push_back({"GoodLastMatchOvershoots", s,
                     "Lzrw1 (LZH decompression) : Original and compressed sizes do not match !",
                     200, static_cast<std::int64_t>(s.size()), TOutcome::SizeMismatch});
  }
  {
    // Told 1000 bytes more than it codes, at the end of its input: the decoder takes its
    // one look-ahead byte past the end and stops at the next request instead of decoding
    // zero bits up to the size. What was decoded by then stays.
    const Bytes data = TextBytes(5000);
    Bytes s = CompressBytes(data, TCompressMode::Good);
    StoreLe32(s, 4, 6000);
    cases.push_back({"GoodSizeBeyondTheBody", s,
                     "Lzrw1 (LZH decompression) : compressed data ends before the original size is "
                     "reached !",
                     0, static_cast<std::int64_t>(s.size()), TOutcome::InputEnded});
  }
  {
    // 2^31 - 1 bytes declared, three bytes of body: ends after the look-ahead byte.
    Bytes s = StreamHeader(IdLZH, std::numeric_limits<std::int32_t>::max());
    s.insert(s.end(), {0xC5, 0x00, 0x00});
    cases.push_back({"GoodSizeBomb", s,
                     "Lzrw1 (LZH decompression) : compressed data ends before the original size is "
                     "reached !",
                     0, static_cast<std::int64_t>(s.size()), TOutcome::InputEnded});
  }
  {
    // LZMA: 3000 bytes of text; the decoder writes nothing before its first whole block or
    // the end, so every failure below leaves the output empty.
    const std::string lzma = "Lzrw1 (LZMA decompression) : ";
    const Bytes data = TextBytes(3000);
    const Bytes good = CompressBytes(data, IdLZMA);
    constexpr std::size_t kBody = 8;  // filter byte, then the lc/lp/pb byte and the dictionary
    auto with = [&](auto change) {
      Bytes s = good;
      change(s);
      return s;
    };
    auto end = [](const Bytes& s) { return static_cast<std::int64_t>(s.size()); };
    const std::string ended = lzma + "compressed data ends before the original size is reached !";
    const std::string mismatch = lzma + "Original and compressed sizes do not match !";
    const Bytes half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    cases.push_back({"BestTruncated", half, ended, 0, end(half), TOutcome::InputEnded});
    const Bytes no_body(good.begin(), good.begin() + kBody + 3);
    cases.push_back({"BestCutInTheProperties", no_body, ended, 0, end(no_body), TOutcome::InputEnded});
    const Bytes filter = with([&](Bytes& s) { s[kBody] = 2; });
    cases.push_back({"BestUnknownFilter", filter, lzma + "corrupt data (unknown filter) !", 0, end(filter),
                     TOutcome::CorruptBlock});
    const Bytes props = with([&](Bytes& s) { s[kBody + 1] = 225; });
    cases.push_back({"BestBadProperties", props, lzma + "corrupt data (invalid LZMA properties) !", 0,
                     end(props), TOutcome::CorruptBlock});
    const Bytes dictionary = with([&](Bytes& s) { StoreLe32(s, kBody + 2, (1 << 23) + 1); });
    cases.push_back({"BestDictionaryAbove8MiB", dictionary,
                     lzma + "corrupt data (dictionary larger than 8 MiB) !", 0, end(dictionary),
                     TOutcome::CorruptBlock});
    const Bytes first = with([&](Bytes& s) { s[kBody + 6] = 1; });
    cases.push_back({"BestRangeCoderFirstByte", first, lzma + "corrupt data (corrupt data) !", 0,
                     end(first), TOutcome::CorruptBlock});
    const Bytes smaller = with([&](Bytes& s) { StoreLe32(s, 4, 2999); });
    cases.push_back({"BestSizeOneSmaller", smaller, mismatch, 0, end(smaller), TOutcome::SizeMismatch});
    const Bytes larger = with([&](Bytes& s) { StoreLe32(s, 4, 3001); });
    cases.push_back({"BestSizeOneLarger", larger, ended, 0, end(larger), TOutcome::InputEnded});
    const Bytes negative = with([&](Bytes& s) { StoreLe32(s, 4, -2); });
    cases.push_back({"NegativeSizeBest", negative, lzma + "invalid original size (-2) !", 0, 8,
                     TOutcome::BadSize});
  }
  return cases;
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedStream : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStream, FileModeDeletesTheOutputAndPassesTheFailureOn) {
  ScratchDir dir;
  Tlzrw1 component;
  component.InputFile = dir.File("damaged.bin");
  component.OutputFile = dir.File("out.bin");
  WriteFile(component.InputFile, GetParam().stream);
  EXPECT_EQ(MessageOf([&] { component.Decompress(); }), GetParam().message);
  EXPECT_FALSE(Exists(component.OutputFile));
  EXPECT_EQ(component.Outcome(), GetParam().outcome);
  EXPECT_EQ(component.OutcomeMessage(), GetParam().message);
  EXPECT_EQ(component.Result().FileName, component.InputFile);
}

// The result carries the facts its message states, so that a caller can word its own report
// from them; whatever the message says, the facts give it back.
TEST_P(DamagedStream, TheResultCarriesTheFactsOfTheMessage) {
  const DamageCase& c = GetParam();
  StreamCall call(c.stream);
  call.component.Decompress();
  const TResult& result = call.component.Result();
  EXPECT_EQ(result.Outcome, c.outcome);
  EXPECT_EQ(result.Message, c.message);
  EXPECT_EQ(result.FileName, "") << "stream mode names no file";
  EXPECT_EQ(result.Produced, c.returned);
  const auto declared = static_cast<std::int32_t>(LoadLe32(c.stream, 4));
  switch (result.Outcome) {
    case TOutcome::CorruptBlock: {
      if (result.BodyStatus != 0) {  // an LZMA body
        const std::string fact =
            lzma::DescribeStatus(static_cast<lzma::TDecodeStatus>(result.BodyStatus));
        EXPECT_NE(c.message.find("corrupt data (" + fact + ")"), std::string::npos) << fact;
        break;
      }
      const std::string fact = result.BlockStatus == DecodeStatus::Ok
                                   ? "coded length " + std::to_string(result.CodedLength) + " above " +
                                         std::to_string(kMaxCodedBlock)
                                   : lzrw1kh::DescribeStatus(result.BlockStatus);
      EXPECT_NE(c.message.find("corrupt block (" + fact + ")"), std::string::npos) << fact;
      EXPECT_GT(result.CodedLength, 0);
      break;
    }
    case TOutcome::BadSize:
      EXPECT_EQ(result.DeclaredSize, declared);
      EXPECT_NE(c.message.find("(" + std::to_string(declared) + ")"), std::string::npos);
      break;
    case TOutcome::SizeMismatch:
      EXPECT_EQ(result.DeclaredSize, declared);
      break;
    default:
      break;
  }
}

TEST_P(DamagedStream, StreamModeKeepsWhatWasWrittenAndReturnsItsCount) {
  const DamageCase& c = GetParam();
  StreamCall call(c.stream);
  ProgressRecorder recorder(call.component);
  std::int32_t result = -1;
  EXPECT_NO_THROW(result = call.component.Decompress());
  EXPECT_EQ(call.component.Outcome(), c.outcome);
  EXPECT_EQ(call.component.OutcomeMessage(), c.message);
  EXPECT_EQ(result, c.returned);
  EXPECT_EQ(static_cast<std::int32_t>(call.out.bytes().size()), c.returned);
  EXPECT_EQ(call.in.position(), c.input_position);
  // The published counts are those of the last progress point; the failed phase adds none.
  if (recorder.points().empty()) {
    EXPECT_EQ(call.component.BytesRead, 0);
    EXPECT_EQ(call.component.BytesWritten, 0);
  } else {
    EXPECT_EQ(recorder.points().back(), (Point{call.component.BytesRead, call.component.BytesWritten}));
    EXPECT_EQ(call.component.BytesWritten, c.returned);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, DamagedStream, ::testing::ValuesIn(DamageCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------
// The LZMA method's streams: the coder's body behind the header, with the x86 filter for an
// input whose first block looks like an x86 PE image and without it for anything else (the
// bodies themselves are pinned by the LZMA unit's tests).

// A PE header in front of code full of calls, `size` bytes.
Bytes PEImage(std::size_t size) {
  Bytes image(0x200, 0);
  image[0] = 'M', image[1] = 'Z', image[0x3C] = 0x80;
  image[0x80] = 'P', image[0x81] = 'E', image[0x84] = 0x4C, image[0x85] = 0x01;
  std::uint32_t x = 1;
  while (image.size() < size) {
    x = x * 1103515245u + 12345u;
    image.push_back(0xE8);
    const std::uint32_t rel = 0x100 * ((x >> 16) % 40) - static_cast<std::uint32_t>(image.size() + 4);
    for (int b = 0; b < 4; ++b) image.push_back(static_cast<std::uint8_t>(rel >> (8 * b)));
  }
  image.resize(size);
  return image;
}

TEST(LzmaMethod, StreamsAreTheCodersWithTheFilterForPEImages) {
  // The empty input's stream, byte for byte: header, filter 0, properties, the range coder's
  // five bytes.
  EXPECT_EQ(CompressBytes({}, IdLZMA),
            (Bytes{0x41, 0x4D, 0x5A, 0x4C, 0, 0, 0, 0, 0x00, 0x5D, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0, 0}));
  struct Case {
    const char* name;
    Bytes input;
    lzma::TFilter filter;
  };
  Bytes not_pe = PEImage(60000);
  not_pe[0] = 'N';
  Bytes late_pe = TextBytes(kChunkSize);  // "MZ" only in the second block
  const Bytes image = PEImage(5000);
  late_pe.insert(late_pe.end(), image.begin(), image.end());
  const std::vector<Case> cases = {
      {"pe image in one block", PEImage(20000), lzma::TFilter::X86},
      {"pe image over several blocks", PEImage(100000), lzma::TFilter::X86},
      {"the same without MZ", not_pe, lzma::TFilter::None},
      {"text", TextBytes(50000), lzma::TFilter::None},
      {"a pe image behind the first block", late_pe, lzma::TFilter::None},
  };
  for (const Case& c : cases) {
    const Bytes stream = CompressBytes(c.input, IdLZMA);
    EXPECT_EQ(stream, lzma::EncodeStream(c.input, c.filter)) << c.name;
    StreamCall call(stream);
    call.component.Decompress();
    EXPECT_EQ(call.component.Outcome(), TOutcome::Ok) << c.name;
    EXPECT_EQ(call.out.bytes(), c.input) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Where the input ends

// A stream placed inside a longer input, as an archive entry is: `before` bytes of other
// data, the stream, then `after` bytes of other data; InputEnd is where the stream's own
// bytes end plus `end_slack` (negative: no end given).
TEST(InputEnd, EachStreamIsDecodedFromItsOwnBytesOnly) {
  struct Case {
    const char* name;
    std::int32_t id;           // the method
    std::int32_t size_delta;   // added to the original size field
    std::int64_t end_slack;    // InputEnd relative to the stream's end; < -1000: none
    TOutcome outcome;
  };
  constexpr std::int64_t kNoEnd = -100000;
  const std::vector<Case> cases = {
      {"lzh exact end", IdLZH, 0, 0, TOutcome::Ok},
      {"lzh no end given", IdLZH, 0, kNoEnd, TOutcome::Ok},
      {"lzh end with room behind the stream", IdLZH, 0, 16, TOutcome::Ok},
      {"lzh asks for more than it holds", IdLZH, 1000, 0, TOutcome::InputEnded},
      {"lzh end cuts the body", IdLZH, 0, -40, TOutcome::InputEnded},
      {"fast exact end", IdLZRW1KH, 0, 0, TOutcome::Ok},
      {"fast end cuts the last block", IdLZRW1KH, 0, -1, TOutcome::InputEnded},
      {"fast no end given", IdLZRW1KH, 0, kNoEnd, TOutcome::Ok},
      // The LZMA reader finds its end itself: data right behind the range coder's end, given
      // an end or not, is left alone; an end one byte short cuts the data.
      {"lzma exact end", IdLZMA, 0, 0, TOutcome::Ok},
      {"lzma no end given", IdLZMA, 0, kNoEnd, TOutcome::Ok},
      {"lzma end with room behind the stream", IdLZMA, 0, 16, TOutcome::Ok},
      {"lzma end cuts the last byte", IdLZMA, 0, -1, TOutcome::InputEnded},
      {"lzma asks for more than it holds", IdLZMA, 1000, 0, TOutcome::InputEnded},
  };
  const Bytes data = TextBytes(50000);
  const Bytes before = RandomBytes(100, 7);
  const Bytes after = RandomBytes(70000, 8);
  for (const Case& c : cases) {
    Bytes stream = CompressBytes(data, c.id);
    StoreLe32(stream, 4, static_cast<std::int32_t>(data.size()) + c.size_delta);
    Bytes input = before;
    input.insert(input.end(), stream.begin(), stream.end());
    input.insert(input.end(), after.begin(), after.end());

    StreamCall call(input);
    ASSERT_EQ(call.in.Seek(static_cast<std::int64_t>(before.size()), SeekOrigin::Begin),
              static_cast<std::int64_t>(before.size()));
    const std::int64_t stream_end = static_cast<std::int64_t>(before.size() + stream.size());
    call.component.InputEnd = c.end_slack == kNoEnd ? -1 : stream_end + c.end_slack;
    call.component.Decompress();
    EXPECT_EQ(call.component.Outcome(), c.outcome) << c.name << ": "
                                                   << call.component.OutcomeMessage();
    if (c.outcome == TOutcome::Ok) {
      EXPECT_EQ(call.out.bytes(), data) << c.name;
      EXPECT_EQ(call.component.StreamLength(), static_cast<std::int64_t>(stream.size())) << c.name;
    } else {
      // What was decoded before the end stays, and is never more than the data.
      EXPECT_LE(call.out.bytes().size(), data.size()) << c.name;
    }
  }
}

TEST(InputEnd, AnEndInsideTheHeaderIsReachedBeforeAnythingIsWritten) {
  for (const std::int64_t end : {0, 3, 7}) {
    StreamCall call(CompressBytes(TextBytes(100), TCompressMode::Good));
    call.component.InputEnd = end;
    call.component.Decompress();
    EXPECT_EQ(call.component.Outcome(), TOutcome::InputEnded) << end;
    EXPECT_TRUE(call.out.bytes().empty()) << end;
  }
}

TEST(Outcome, CallsThatSucceedSayOkAndTheLastCallCounts) {
  const Bytes data = TextBytes(40000);
  for (const TCompressMode mode : {TCompressMode::Good, TCompressMode::Fast}) {
    Tlzrw1 component;
    EXPECT_EQ(component.Outcome(), TOutcome::NoCall);
    ScriptedStream in(data), packed;
    component.UseStream = true;
    component.CompressMode = mode;
    component.InputStream = &in;
    component.OutputStream = &packed;
    component.Compress();
    EXPECT_EQ(component.Outcome(), TOutcome::Ok);
    EXPECT_EQ(component.OutcomeMessage(), "");

    ScriptedStream damaged(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), out;
    component.InputStream = &damaged;
    component.OutputStream = &out;
    component.Decompress();
    EXPECT_EQ(component.Outcome(), TOutcome::BadId);

    ScriptedStream good(packed.bytes()), out2;
    component.InputStream = &good;
    component.OutputStream = &out2;
    component.Decompress();
    EXPECT_EQ(component.Outcome(), TOutcome::Ok);
    EXPECT_EQ(out2.bytes(), data);
  }
}

void ThrowingCallback() { throw std::runtime_error("the window went away"); }

TEST(Outcome, AFailingCallbackIsNamedInBothDirections) {
  const Bytes data = TextBytes(40000);
  const Bytes stream = CompressBytes(data, TCompressMode::Good);
  for (const bool compress : {true, false}) {
    StreamCall call(compress ? data : stream);
    ProgressCallback = &ThrowingCallback;
    if (compress) {
      // Compress calls it once more after the phase; that failure passes out.
      EXPECT_THROW(call.component.Compress(), std::runtime_error);
    } else {
      EXPECT_NO_THROW(call.component.Decompress());
    }
    ProgressCallback = nullptr;
    EXPECT_EQ(call.component.Outcome(), TOutcome::CallbackThrew) << compress;
    EXPECT_EQ(call.component.OutcomeMessage(), "the window went away") << compress;
  }
}

TEST(Outcome, SetUpFailuresAreRecordedAsTheyPassOut) {
  Tlzrw1 component;
  component.UseStream = true;
  EXPECT_THROW(component.Decompress(), ELzrw1Exception);
  EXPECT_EQ(component.Outcome(), TOutcome::SetupFailed);
  EXPECT_EQ(component.OutcomeMessage(), "Lzrw1 (de)compression : no input stream !");
}

TEST(StreamMode, WrongSizeCountsAreThoseOfTheLastProgressPoint) {
  Bytes stream = CompressBytes(TextBytes(70000), TCompressMode::Fast);
  StoreLe32(stream, 4, 70001);
  StreamCall call(stream);
  ProgressRecorder recorder(call.component);
  EXPECT_EQ(call.component.Decompress(), 70000);
  ASSERT_EQ(recorder.points().size(), 3u);  // one per block, none for the failed end
  EXPECT_EQ(call.component.BytesRead, static_cast<std::int32_t>(stream.size()));
  EXPECT_EQ(call.component.BytesWritten, 70000);
}

// ---------------------------------------------------------------------------------------
// Set-up failures: they pass out in both modes

TEST(SetUp, MissingStreamsAreReported) {
  struct Case {
    const char* name;
    bool input;
    bool output;
    int operation;  // 0 Compress, 1 Decompress, 2 Advise
    std::string message;
  };
  const std::vector<Case> cases = {
      {"compress/no input", false, true, 0, "Lzrw1 (de)compression : no input stream !"},
      {"compress/no output", true, false, 0, "Lzrw1 (de)compression : no output stream !"},
      {"compress auto/no output", true, false, 3, "Lzrw1 (de)compression : no output stream !"},
      {"decompress/no input", false, true, 1, "Lzrw1 (de)compression : no input stream !"},
      {"decompress/no output", true, false, 1, "Lzrw1 (de)compression : no output stream !"},
      {"advise/no input", false, true, 2, "Lzrw1 advise : no input stream !"},
  };
  for (const Case& c : cases) {
    Tlzrw1 component;
    component.UseStream = true;
    TMemoryStream in(TextBytes(200000)), out;
    component.InputStream = c.input ? &in : nullptr;
    component.OutputStream = c.output ? &out : nullptr;
    std::string message = MessageOf([&] {
      if (c.operation == 0) component.Compress();
      if (c.operation == 1) component.Decompress();
      if (c.operation == 2) component.Advise();
      if (c.operation == 3) {
        component.CompressMode = TCompressMode::Auto;
        component.Compress();
      }
    });
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(in.Position(), 0) << c.name;
    EXPECT_TRUE(out.Bytes().empty()) << c.name;
  }
}

TEST(SetUp, FailingStreamsPassOutInStreamMode) {
  struct Case {
    const char* name;
    bool compress;
    void (*arrange)(ScriptedStream& in, ScriptedStream& out);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"size", true, [](ScriptedStream& in, ScriptedStream&) { in.fail_size = true; },
       "Lzrw1 compression : Failed to obtain the size of the input stream !"},
      {"size of 2^31", true,
       [](ScriptedStream& in, ScriptedStream&) { in.size_override = std::int64_t{1} << 31; },
       "Lzrw1 compression : Failed to obtain the size of the input stream !"},
      {"compress input seek", true,
       [](ScriptedStream& in, ScriptedStream&) { in.fail_seek_current = true; },
       "Lzrw1 (de)compression : Failed to initialize input stream !"},
      {"compress output seek", true,
       [](ScriptedStream&, ScriptedStream& out) { out.fail_seek_current = true; },
       "Lzrw1 (de)compression : Failed to initialize output stream !"},
      {"decompress input seek", false,
       [](ScriptedStream& in, ScriptedStream&) { in.fail_seek_current = true; },
       "Lzrw1 (de)compression : Failed to initialize input stream !"},
      {"decompress output seek", false,
       [](ScriptedStream&, ScriptedStream& out) { out.fail_seek_current = true; },
       "Lzrw1 (de)compression : Failed to initialize output stream !"},
  };
  const Bytes packed = CompressBytes(TextBytes(1000), TCompressMode::Fast);
  for (const Case& c : cases) {
    StreamCall call(c.compress ? TextBytes(1000) : packed);
    c.arrange(call.in, call.out);
    ProgressRecorder recorder(call.component);
    EXPECT_EQ(MessageOf([&] {
                if (c.compress) {
                  call.component.Compress();
                } else {
                  call.component.Decompress();
                }
              }),
              c.message)
        << c.name;
    EXPECT_EQ(call.in.reads, 0) << c.name;
    EXPECT_EQ(call.out.writes, 0) << c.name;
    EXPECT_TRUE(recorder.points().empty()) << c.name;
  }
}

TEST(SetUp, CompressOfAMissingFileFailsAtTheSizeStepAndCreatesNothing) {
  ScratchDir dir;
  Tlzrw1 component;
  component.InputFile = dir.File("missing.txt");
  component.OutputFile = dir.File("out.bin");
  for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    component.CompressMode = mode;
    EXPECT_EQ(MessageOf([&] { component.Compress(); }),
              "Lzrw1 compression : Failed to obtain the size of : " + component.InputFile);
    EXPECT_FALSE(Exists(component.OutputFile));
  }
}

TEST(SetUp, DecompressOfAMissingFileFailsToOpenItAndCreatesNothing) {
  ScratchDir dir;
  Tlzrw1 component;
  component.InputFile = dir.File("missing.bin");
  component.OutputFile = dir.File("out.bin");
  EXPECT_EQ(MessageOf([&] { component.Decompress(); }),
            "Lzrw1 (de)compression : Failed to open input file : " + component.InputFile);
  EXPECT_FALSE(Exists(component.OutputFile));
}

TEST(SetUp, AnOutputThatCannotBeCreatedLeavesTheInputClosed) {
  ScratchDir dir;
  Tlzrw1 component;
  component.InputFile = dir.File("in.bin");
  component.OutputFile = dir.File("no/such/dir/out.bin");
  WriteFile(component.InputFile, CompressBytes(TextBytes(100), TCompressMode::Fast));
#ifdef __linux__
  const int before = OpenDescriptors();
#endif
  EXPECT_EQ(MessageOf([&] { component.Decompress(); }),
            "Lzrw1 (de)compression : Failed to open output file : " + component.OutputFile);
  EXPECT_EQ(MessageOf([&] { component.Compress(); }),
            "Lzrw1 (de)compression : Failed to open output file : " + component.OutputFile);
#ifdef __linux__
  EXPECT_EQ(OpenDescriptors(), before);
#endif
}

// Creating the output truncates it; were it the input, the data would be gone before the
// first read.
TEST(SetUp, InputAndOutputNamingTheSameFileAreRefusedAndTheInputKept) {
  ScratchDir dir;
  const std::string input = dir.File("data.bin");
  const std::string link = dir.File("alias.bin");
  const auto original = TextBytes(5000);
  WriteFile(input, original);
#ifdef __linux__
  ASSERT_EQ(::link(input.c_str(), link.c_str()), 0);
  const std::vector<std::string> outputs = {input, link};
#else
  const std::vector<std::string> outputs = {input};
#endif
  for (const std::string& output : outputs) {
    for (const bool compress : {true, false}) {
      SCOPED_TRACE(output + (compress ? " compress" : " decompress"));
      Tlzrw1 component;
      component.InputFile = input;
      component.OutputFile = output;
      EXPECT_EQ(MessageOf([&] { compress ? component.Compress() : component.Decompress(); }),
                "Lzrw1 (de)compression : input and output are the same file : " + output);
      EXPECT_EQ(ReadFile(input), original);
    }
  }
}

TEST(SetUp, CompressRefusesAFileOfTwoGigabytes) {
  ScratchDir dir;
  Tlzrw1 component;
  component.InputFile = dir.File("huge.bin");
  component.OutputFile = dir.File("out.bin");
  {
    auto file = TFileStream::Create(component.InputFile);
    ASSERT_NE(file, nullptr);
  }
  std::error_code error;
  std::filesystem::resize_file(component.InputFile, std::uintmax_t{1} << 31, error);  // sparse
  if (error) GTEST_SKIP() << "no sparse file: " << error.message();
  EXPECT_EQ(MessageOf([&] { component.Compress(); }),
            "Lzrw1 compression : Failed to obtain the size of : " + component.InputFile);
  EXPECT_FALSE(Exists(component.OutputFile));
}

// ---------------------------------------------------------------------------------------
// Failures in the coding phase, stream mode: dropped, the call returns what it wrote

TEST(Phase, StreamModeDropsFailuresAndReturnsWhatWasWritten) {
  struct Case {
    const char* name;
    bool compress;
    TCompressMode mode;
    int fail_read_at;
    int fail_write_at;
    // What survives: the count returned, which is also the length of the output.
    std::int32_t (*expected)(const Bytes& data, const Bytes& stream);
    TOutcome outcome;
  };
  const Bytes data = TextBytes(70000);
  const std::vector<Case> cases = {
      // Compress, second 32768-byte read fails: header and first block survive.
      {"fast pack read", true, TCompressMode::Fast, 1, -1,
       [](const Bytes&, const Bytes& s) { return 8 + 2 + (s[8] | s[9] << 8); }, TOutcome::ReadFailed},
      // Compress, first block read fails in the LZH reader: the header survives.
      {"lzh pack read", true, TCompressMode::Good, 0, -1,
       [](const Bytes&, const Bytes&) { return 8; }, TOutcome::ReadFailed},
      // Compress, the block length write comes up short: only the header counts.
      {"fast pack write", true, TCompressMode::Fast, -1, 2,
       [](const Bytes&, const Bytes&) { return 8; }, TOutcome::WriteFailed},
      // Compress, the original size comes up short: the id counts.
      {"header write", true, TCompressMode::Good, -1, 1,
       [](const Bytes&, const Bytes&) { return 4; }, TOutcome::WriteFailed},
      // Decompress LZRW1/KH, the second block's output write fails.
      {"fast unpack write", false, TCompressMode::Fast, -1, 1,
       [](const Bytes&, const Bytes&) { return 32768; }, TOutcome::WriteFailed},
      // Decompress LZRW1/KH, the second coded block cannot be read.
      {"fast unpack read", false, TCompressMode::Fast, 5, -1,
       [](const Bytes&, const Bytes&) { return 32768; }, TOutcome::ReadFailed},
      // Decompress LZH, the first block read fails: nothing decoded.
      {"lzh unpack read", false, TCompressMode::Good, 2, -1,
       [](const Bytes&, const Bytes&) { return 0; }, TOutcome::ReadFailed},
      // Decompress LZH, the first 32768-byte output write fails.
      {"lzh unpack write", false, TCompressMode::Good, -1, 0,
       [](const Bytes&, const Bytes&) { return 0; }, TOutcome::WriteFailed},
  };
  for (const bool throws : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (throws ? " (stream throws)" : "");
      const Bytes stream = CompressBytes(data, c.mode);
      StreamCall call(c.compress ? data : stream);
      call.component.CompressMode = c.mode;
      call.in.fail_read_at = c.fail_read_at;
      call.out.fail_write_at = c.fail_write_at;
      call.in.throw_on_failure = call.out.throw_on_failure = throws;
      ProgressRecorder recorder(call.component);

      std::int32_t result = -1;
      EXPECT_NO_THROW(result = c.compress ? call.component.Compress() : call.component.Decompress())
          << name;
      const std::int32_t expected = c.expected(data, stream);
      EXPECT_EQ(result, expected) << name;
      EXPECT_EQ(call.component.Outcome(), c.outcome) << name;
      const Bytes& written = call.out.bytes();
      const Bytes& reference = c.compress ? stream : data;
      // What was written before the failure stays (a short write leaves its part too).
      ASSERT_GE(written.size(), static_cast<std::size_t>(expected)) << name;
      EXPECT_TRUE(std::equal(written.begin(), written.begin() + expected, reference.begin())) << name;
      if (c.compress) {
        // Compress still publishes its totals and calls the callback at its end.
        ASSERT_FALSE(recorder.points().empty()) << name;
        EXPECT_EQ(recorder.points().back().second, expected) << name;
      } else if (!recorder.points().empty()) {
        // Decompress does not: the last point is the one before the failure.
        EXPECT_LE(recorder.points().back().second, expected) << name;
        EXPECT_EQ(recorder.points().back(),
                  (Point{call.component.BytesRead, call.component.BytesWritten}))
            << name;
      }
    }
  }
}

TEST(Phase, CheckReadAndCheckWriteNameTheFileInFileMode) {
  Tlzrw1 component;
  component.InputFile = "C:\\data\\in.txt";
  component.OutputFile = "C:\\data\\out.lz";
  EXPECT_EQ(MessageOf([&] { component.CheckRead(5, 5); }), "");
  EXPECT_EQ(MessageOf([&] { component.CheckRead(-1, 4); }),
            "Compression Error, reading from input file : C:\\data\\in.txt");
  EXPECT_EQ(MessageOf([&] { component.CheckWrite(3, 4); }),
            "Compression Error, writing to output file : C:\\data\\out.lz");
  component.UseStream = true;
  EXPECT_EQ(MessageOf([&] { component.CheckRead(0, 2); }),
            "Compression Error, reading from input stream !");
  EXPECT_EQ(MessageOf([&] { component.CheckWrite(-1, 2); }),
            "Compression Error, writing to output stream !");
}

#ifdef __linux__
// /proc/self/mem opens for reading, measures 0 bytes and fails every read at offset 0:
// a real input file whose reads fail.
TEST(Phase, FileModeReadFailureDeletesTheOutput) {
  if (!TFileStream::OpenRead("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
  {
    auto probe = TFileStream::OpenRead("/proc/self/mem");
    std::uint8_t byte;
    if (probe->Read(&byte, 1) >= 0) GTEST_SKIP() << "reads at offset 0 do not fail here";
  }
  ScratchDir dir;
  struct Case {
    TCompressMode mode;
    bool compress;
    std::string message;
  };
  const std::string name = "/proc/self/mem";
  const std::vector<Case> cases = {
      {TCompressMode::Fast, true, "Compression Error, reading from input file : " + name + " (LZRW1/KH)"},
      {TCompressMode::Good, true, "Compression Error, reading from input file : " + name + " (LZH)"},
      {TCompressMode::Good, false, "Compression Error, reading from input file : " + name},
  };
  for (const Case& c : cases) {
    Tlzrw1 component;
    component.CompressMode = c.mode;
    component.InputFile = name;
    component.OutputFile = dir.File("out.bin");
    const int before = OpenDescriptors();
    EXPECT_EQ(MessageOf([&] { c.compress ? component.Compress() : component.Decompress(); }), c.message);
    EXPECT_FALSE(Exists(component.OutputFile));
    EXPECT_EQ(OpenDescriptors(), before);
  }
}
#endif

}  // namespace
}  // namespace lumetra::lzrw1::testing
