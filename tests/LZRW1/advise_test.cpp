// Compression advice: the short-input rule, the sample positions, the decision against
// Threshold, the input left as it was found, and Compress in Auto mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "test_support.h"

namespace lumetra::lzrw1::testing {
namespace {

struct AdviseCall {
  // Positioning the stream at start and then clearing begin_seeks means only the seeks that Advise
  // makes are recorded.
  explicit AdviseCall(Bytes input, std::int64_t start = 0) : in(std::move(input)) {
    component.UseStream = true;
    component.InputStream = &in;
    in.Seek(start, SeekOrigin::Begin);
    in.begin_seeks.clear();
  }
  Tlzrw1 component;
  ScriptedStream in;
};

TEST(Advise, ShortInputsAreGoodUnreadAndSetCompressModeToGood) {
  // Sizes up to 98303 get Good without a single read. CompressMode becomes Good whatever it was
  // before, and the position is left untouched.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{98303}}) {
    for (const TCompressMode before : {TCompressMode::Fast, TCompressMode::Auto, TCompressMode::Good}) {
      AdviseCall call(Bytes(size, 0), size > 0 ? 17 : 0);
      call.component.CompressMode = before;
      EXPECT_EQ(call.component.Advise(), TCompressMode::Good) << size;
      EXPECT_EQ(call.component.CompressMode, TCompressMode::Good) << size;
      EXPECT_EQ(call.in.reads, 0) << size;
      EXPECT_EQ(call.in.position(), size > 0 ? 17 : 0) << size;
    }
  }
}

// Each sample position is size / 3 and 2 * size / 3, rounded down to a multiple of 32768. For
// 1000000, 333333 gives 327680 and 666666 gives 655360. The seeks run: rewind, p1, p2, then back
// to the start.
TEST(Advise, SamplesAThirdAndTwoThirdsIntoTheInput) {
  struct Case {
    std::int64_t size;
    std::int64_t p1, p2;
  };
  const std::vector<Case> cases = {
      {98304, 32768, 65536},
      {1000000, 327680, 655360},
      // Beyond 2^30 bytes, 2 x size leaves the int32 range; the positions stay exact.
      {std::int64_t{3} << 29, std::int64_t{1} << 29, std::int64_t{1} << 30},
      {std::numeric_limits<std::int32_t>::max(), 715816960, 1431633920},
  };
  for (const Case& c : cases) {
    // Small real contents behind a claimed size: samples beyond them read 0 bytes.
    AdviseCall call(Bytes(std::min<std::int64_t>(c.size, 1000000), 0), 5);
    // The claimed size exceeds the real contents, so later samples read 0 bytes.
    call.in.size_override = c.size;
    call.component.CompressMode = TCompressMode::Auto;
    call.component.Advise();
    EXPECT_EQ(call.in.begin_seeks, (std::vector<std::int64_t>{0, c.p1, c.p2, 5})) << c.size;
    EXPECT_EQ(call.in.position(), 5) << c.size;
    EXPECT_EQ(call.component.CompressMode, TCompressMode::Auto) << c.size;
  }
}

TEST(Advise, DecisionAgainstThreshold) {
  struct Case {
    const char* name;
    bool zeros;  // zeros: each sample codes to 38 bytes; random: stored at 32769
    std::int32_t threshold;
    TCompressMode expected;
  };
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const std::int32_t min = std::numeric_limits<std::int32_t>::min();
  // Fast is chosen when the two samples' coded total is below 65536 * Threshold / 100. For zeros
  // at threshold 1: 2 * 38 = 76 < 655. For random data at 100: 2 * 32769 = 65538 is not below
  // 65536. Threshold 32768 makes 65536 * 32768 = 2^31, outside the int32 range, yet the result is
  // still Fast.
  const std::vector<Case> cases = {
      {"zeros default", true, 40, TCompressMode::Fast},
      {"zeros 1", true, 1, TCompressMode::Fast},       // 76 < 655
      {"zeros 0", true, 0, TCompressMode::Good},       // nothing is below 0
      {"zeros -1", true, -1, TCompressMode::Good},
      {"zeros int32 min", true, min, TCompressMode::Good},
      {"zeros int32 max", true, max, TCompressMode::Fast},
      {"random default", false, 40, TCompressMode::Good},
      {"random 100", false, 100, TCompressMode::Good},  // 65538 is not below 65536
      {"random 101", false, 101, TCompressMode::Fast},  // 65538 < 66191
      {"random 32768", false, 32768, TCompressMode::Fast},  // the product leaves int32 range
      {"random int32 max", false, max, TCompressMode::Fast},
      {"random -32769", false, -32769, TCompressMode::Good},
  };
  for (const Case& c : cases) {
    AdviseCall call(c.zeros ? Bytes(200000, 0) : RandomBytes(200000));
    call.component.Threshold = c.threshold;
    EXPECT_EQ(call.component.Advise(), c.expected) << c.name;
  }
}

// Advise changes neither BytesRead nor BytesWritten, calls no progress callback, and never writes
// to the stream.
TEST(Advise, TouchesNeitherTheCountsNorTheCallback) {
  AdviseCall call(Bytes(200000, 0));
  call.component.BytesRead = 7;
  call.component.BytesWritten = 9;
  ProgressRecorder recorder(call.component);
  EXPECT_EQ(call.component.Advise(), TCompressMode::Fast);
  EXPECT_EQ(call.component.BytesRead, 7);
  EXPECT_EQ(call.component.BytesWritten, 9);
  EXPECT_TRUE(recorder.points().empty());
  EXPECT_EQ(call.in.writes, 0);
}

TEST(Advise, ReadFailureRestoresThePositionAndKeepsCompressMode) {
  for (const bool throws : {false, true}) {
    AdviseCall call(Bytes(200000, 0), 1234);
    // Reads are counted from 0 here, so index 1 fails the second sample.
    call.in.fail_read_at = 1;  // the second sample
    call.in.throw_on_failure = throws;
    call.component.CompressMode = TCompressMode::Auto;
    if (throws) {
      // The stream's own exception passes through unchanged.
      EXPECT_THROW(call.component.Advise(), std::runtime_error);
    } else {
      EXPECT_EQ(MessageOf([&] { call.component.Advise(); }), "Lzrw1 advise : input stream read error !");
    }
    // Whether the failure came back as a result or as the stream's own exception, the start
    // position and the mode are restored.
    EXPECT_EQ(call.in.position(), 1234);
    EXPECT_EQ(call.component.CompressMode, TCompressMode::Auto);
  }
}

TEST(Advise, StreamFailuresBeforeSampling) {
  struct Case {
    const char* name;
    void (*arrange)(ScriptedStream&);
    std::string message;
  };
  // A size of 2^31 does not fit the component's int32 sizes, so it fails the same way as a size
  // that cannot be read.
  const std::vector<Case> cases = {
      {"size", [](ScriptedStream& s) { s.fail_size = true; },
       "Lzrw1 advise : can not get size of inputstream !"},
      {"size of 2^31", [](ScriptedStream& s) { s.size_override = std::int64_t{1} << 31; },
       "Lzrw1 advise : can not get size of inputstream !"},
      {"rewind", [](ScriptedStream& s) { s.fail_seek_begin = true; },
       "Lzrw1 edvise : can not initialize the input stream!"},
      {"position unknown", [](ScriptedStream& s) { s.fail_seek_current = true; },
       "Lzrw1 edvise : can not initialize the input stream!"},
  };
  for (const Case& c : cases) {
    AdviseCall call(Bytes(200000, 0), 3);
    c.arrange(call.in);
    call.component.CompressMode = TCompressMode::Fast;
    EXPECT_EQ(MessageOf([&] { call.component.Advise(); }), c.message) << c.name;
    // These failures happen before any sample, so nothing is read and the position stays at 3.
    EXPECT_EQ(call.in.reads, 0) << c.name;
    EXPECT_EQ(call.in.position(), 3) << c.name;
    EXPECT_EQ(call.component.CompressMode, TCompressMode::Fast) << c.name;
  }
}

TEST(Advise, FileModeClosesTheFileWhateverTheResult) {
  ScratchDir dir;
  Tlzrw1 component;
  struct Case {
    Bytes contents;
    TCompressMode expected;
  };
  const std::vector<Case> cases = {
      {Bytes(1000, 0), TCompressMode::Good},
      {Bytes(200000, 0), TCompressMode::Fast},
      {RandomBytes(200000), TCompressMode::Good},
  };
  for (const Case& c : cases) {
    component.InputFile = dir.File("in.bin");
    WriteFile(component.InputFile, c.contents);
#ifdef __linux__
    // On Linux, the count of open descriptors must be the same after Advise for a short file,
    // compressible zeros and random data alike.
    const int before = OpenDescriptors();
#endif
    EXPECT_EQ(component.Advise(), c.expected);
#ifdef __linux__
    EXPECT_EQ(OpenDescriptors(), before);
#endif
  }
  component.InputFile = dir.File("missing.bin");
  EXPECT_EQ(MessageOf([&] { component.Advise(); }),
            "Lzrw1 advise : can not get the size of : " + component.InputFile);
}

TEST(Advise, FileModeLargeSparseFiles) {
  ScratchDir dir;
  Tlzrw1 component;
  component.InputFile = dir.File("sparse.bin");
  {
    // The block closes the new file before it is resized.
    auto file = TFileStream::Create(component.InputFile);
    ASSERT_NE(file, nullptr);
  }
  std::error_code error;
  // 1.5 GiB of zeros: sampled at 2^29 and 2^30.
  std::filesystem::resize_file(component.InputFile, std::uintmax_t{3} << 29, error);
  if (error) GTEST_SKIP() << "no sparse file: " << error.message();
  // 1.5 GiB of zeros sits below 2^31, and its samples at 2^29 and 2^30 read zeros, so the result
  // is Fast.
  EXPECT_EQ(component.Advise(), TCompressMode::Fast);
  // 2 GiB cannot be represented in the component's sizes.
  std::filesystem::resize_file(component.InputFile, std::uintmax_t{1} << 31, error);
  ASSERT_FALSE(error);
  EXPECT_EQ(MessageOf([&] { component.Advise(); }),
            "Lzrw1 advise : can not get the size of : " + component.InputFile);
}

TEST(Advise, CompressInAutoModeWritesTheAdvisedMethod) {
  struct Case {
    const char* name;
    Bytes data;
    std::int32_t id;
    TCompressMode mode_after;
  };
  const std::vector<Case> cases = {
      {"short", TextBytes(98303), IdLZH, TCompressMode::Good},
      {"zeros", Bytes(98304, 0), IdLZRW1KH, TCompressMode::Auto},
      {"random", RandomBytes(200000), IdLZH, TCompressMode::Auto},
  };
  for (const Case& c : cases) {
    Tlzrw1 component;
    component.UseStream = true;
    component.CompressMode = TCompressMode::Auto;
    TMemoryStream in(c.data), out;
    component.InputStream = &in;
    component.OutputStream = &out;
    component.Compress();
    // The output starts with the method id as a little-endian 32-bit value. A short input writes
    // IdLZH and leaves CompressMode at Good. 98304 zeros, which are sampled, write IdLZRW1KH and
    // keep Auto.
    EXPECT_EQ(LoadLe32(out.Bytes(), 0), c.id) << c.name;
    EXPECT_EQ(component.CompressMode, c.mode_after) << c.name;

    TMemoryStream packed(out.Bytes()), restored;
    component.InputStream = &packed;
    component.OutputStream = &restored;
    // Decompressing with the same component must return the original length and bytes, whichever
    // id was written.
    EXPECT_EQ(component.Decompress(), static_cast<std::int32_t>(c.data.size())) << c.name;
    EXPECT_EQ(restored.Bytes(), c.data) << c.name;
  }
}

}  // namespace
}  // namespace lumetra::lzrw1::testing
