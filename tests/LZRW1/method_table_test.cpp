// Every row of the method table, checked the same way: its streams round-trip through the
// component in 32768-byte steps, a damaged body is reported, its bound holds for the best
// compressed inputs, and the table finds it by id, name and mode. A new method is covered
// by adding its row.
#include "LZRW1/method.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "LZMA/lzma.h"
#include "test_support.h"

namespace lumetra::lzrw1 {
namespace {

using testing::Bytes;

// Holds what one Compress or Decompress call left behind: the output bytes, the result, the
// progress points in the order they were reported, and, filled only by Decode, how far the decoder
// read.
struct Coded {
  Bytes bytes;
  TResult result;
  std::int64_t stream_length = 0;
  std::vector<TProgress> points;
};

// Progress callback. The user pointer is the vector given beside it in OnProgress, so each report
// is appended to that Coded's points.
void Record(void* user, const TProgress& progress) {
  static_cast<std::vector<TProgress>*>(user)->push_back(progress);
}

Coded Encode(const TMethod& method, const Bytes& data) {
  Coded coded;
  Tlzrw1 component;
  TMemoryStream in(data);
  TMemoryStream out;
  component.UseStream = true;
  component.Method = &method;
  // The mode is set to the one the method does not answer to (Good becomes Fast, anything else
  // becomes Good), so matching bytes can only come from Method;
  // TheModeItAnswersToWritesTheSameBytes relies on this.
  component.CompressMode = method.Mode == TCompressMode::Good ? TCompressMode::Fast : TCompressMode::Good;
  component.InputStream = &in;
  component.OutputStream = &out;
  component.OnProgress = {&Record, &coded.points};
  component.Compress();
  coded.bytes = out.Bytes();
  coded.result = component.Result();
  return coded;
}

// Unlike Encode, no Method or mode is set here; the stream bytes are the only input.
Coded Decode(const Bytes& stream) {
  Coded decoded;
  Tlzrw1 component;
  TMemoryStream in(stream);
  TMemoryStream out;
  component.UseStream = true;
  component.InputStream = &in;
  component.OutputStream = &out;
  component.OnProgress = {&Record, &decoded.points};
  component.Decompress();
  decoded.bytes = out.Bytes();
  decoded.result = component.Result();
  // Records where the decoder stopped reading, so StreamsRoundTripInBlockSteps can check it
  // against the encoder's output length.
  decoded.stream_length = component.StreamLength();
  return decoded;
}

// Between two progress points a call moves at most one block (and its framing) each way.
void ExpectBlockSteps(const std::vector<TProgress>& points, const std::string& what) {
  // The 16 bytes are the framing allowance. With 32768-byte blocks, a step may move at most 32784
  // bytes each way.
  constexpr std::int32_t kMostPerStep = kChunkSize + 16;
  // The first point is measured from a default-constructed TProgress.
  TProgress last;
  for (const TProgress& point : points) {
    EXPECT_LE(point.BytesRead - last.BytesRead, kMostPerStep) << what;
    EXPECT_LE(point.BytesWritten - last.BytesWritten, kMostPerStep) << what;
    // Beyond the per-step bound, neither counter may go backwards between reports.
    EXPECT_GE(point.BytesRead, last.BytesRead) << what;
    EXPECT_GE(point.BytesWritten, last.BytesWritten) << what;
    last = point;
  }
}

// The inputs cover no bytes and a single byte. They also cover an exact block boundary and a
// partial last block (100000 is three full 32768-byte blocks plus 1696). Random bytes cover data
// that does not compress, and a long zero run covers data that compresses best.
std::vector<std::pair<std::string, Bytes>> Inputs() {
  return {
      {"empty", {}},
      {"one byte", {42}},
      {"one block exactly", testing::TextBytes(kChunkSize)},
      {"text over several blocks", testing::TextBytes(100000)},
      {"random bytes", testing::RandomBytes(70000, 7)},
      {"zeros", Bytes(300000, 0)},
  };
}

class MethodRow : public ::testing::TestWithParam<const TMethod*> {
 protected:
  const TMethod& method() const { return *GetParam(); }
};

TEST_P(MethodRow, StreamsRoundTripInBlockSteps) {
  for (const auto& [name, data] : Inputs()) {
    SCOPED_TRACE(name);
    const Coded coded = Encode(method(), data);
    ASSERT_TRUE(coded.result.Ok()) << coded.result.Message;
    TStreamHeader header;
    ASSERT_EQ(ParseStreamHeader(coded.bytes, header), THeaderStatus::Ok);
    EXPECT_EQ(header.Id, method().Id);
    EXPECT_EQ(header.OriginalSize, static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(coded.result.Consumed, static_cast<std::int64_t>(data.size()));
    ExpectBlockSteps(coded.points, "encode");

    const Coded decoded = Decode(coded.bytes);
    ASSERT_TRUE(decoded.result.Ok()) << decoded.result.Message;
    EXPECT_EQ(decoded.bytes, data);
    ExpectBlockSteps(decoded.points, "decode");
    // The stream ends where the encoder stopped writing, but for the body of an empty
    // input that a method's decoder does not read.
    const bool unread = method().EmptyBodyUnread && data.empty();
    // When the decoder skips the body of an empty input, it reads only the header.
    EXPECT_EQ(decoded.stream_length,
              unread ? kStreamHeaderSize : static_cast<std::int64_t>(coded.bytes.size()));
  }
}

TEST_P(MethodRow, TheModeItAnswersToWritesTheSameBytes) {
  // An Auto method has no CompressMode that maps to it, so there is nothing to compare against.
  if (method().Mode == TCompressMode::Auto) GTEST_SKIP() << "no CompressMode selects it";
  const Bytes data = testing::TextBytes(100000);
  EXPECT_EQ(testing::CompressBytes(data, method().Mode), Encode(method(), data).bytes);
}

TEST_P(MethodRow, ADamagedBodyIsReported) {
  const Bytes data = testing::TextBytes(100000);
  const Bytes stream = Encode(method(), data).bytes;
  const std::set<TOutcome> damage = {TOutcome::InputEnded, TOutcome::CorruptBlock,
                                     TOutcome::SizeMismatch};

  // Halving the stream cuts the body short. The decoder must report one of the damage outcomes and
  // return fewer bytes than were encoded.
  const Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
  const Coded cut = Decode(truncated);
  EXPECT_TRUE(damage.count(cut.result.Outcome)) << OutcomeName(cut.result.Outcome);
  EXPECT_LT(cut.bytes.size(), data.size());

  Bytes larger = stream;  // declares one byte more than the body codes
  // The original-size field is overwritten with 100001 while the body still codes 100000 bytes.
  // The decoder must flag this and give a non-empty message.
  testing::StoreLe32(larger, kOriginalSizeOffset, static_cast<std::int32_t>(data.size() + 1));
  const Coded longer = Decode(larger);
  EXPECT_TRUE(damage.count(longer.result.Outcome)) << OutcomeName(longer.result.Outcome);
  EXPECT_FALSE(longer.result.Message.empty());
}

TEST_P(MethodRow, TheBoundHoldsForTheBestCompressedInputs) {
  for (const auto& [name, data] : Inputs()) {
    const Bytes stream = Encode(method(), data).bytes;
    const auto length = static_cast<std::int64_t>(stream.size());
    // The member bound takes the body length (stream minus header). It must be at least the real
    // decoded size, including for the zero run, which compresses best.
    EXPECT_GE(method().MaxDecodedSize(length - kStreamHeaderSize), static_cast<std::int64_t>(data.size()))
        << name;
    // The free function takes the id and the whole stream length, and must give the same bound as
    // the member.
    EXPECT_EQ(MaxDecodedSize(method().Id, length), method().MaxDecodedSize(length - kStreamHeaderSize))
        << name;
  }
}

TEST_P(MethodRow, TheTableFindsItByIdNameAndMode) {
  EXPECT_EQ(FindMethod(method().Id), GetParam());
  EXPECT_NE(FindEncoder(method().Id), nullptr);
  EXPECT_TRUE(IsMethodId(method().Id));
  EXPECT_EQ(FindMethodByName(method().Name), GetParam());
  EXPECT_EQ(FindMethodByName(method().OptionName), GetParam());
  std::string upper = method().OptionName;
  // Upper-casing the option name checks that lookup by name ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(FindMethodByName(upper), GetParam());
  if (method().Mode != TCompressMode::Auto) {
    EXPECT_EQ(&MethodForMode(method().Mode), GetParam());
  }
  // Its empty stream is what its encoder writes for nothing, and decodes to nothing.
  const std::string& empty = EmptyStream(method());
  EXPECT_EQ(Bytes(empty.begin(), empty.end()), Encode(method(), {}).bytes);
  // A failure that is no coder's is not claimed by the method.
  EXPECT_EQ(method().CoderFailureKind(std::runtime_error("x")), nullptr);
}

// Test names are built from OptionName with every non-alphanumeric character dropped, since
// googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MethodRow, ::testing::ValuesIn(Methods().begin(), Methods().end()),
                         [](const ::testing::TestParamInfo<const TMethod*>& row) {
                           std::string name;
                           for (const char c : std::string(row.param->OptionName)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST(MethodTable, IdsAndNamesAreTheirsAlone) {
  std::set<std::int32_t> ids;
  std::set<std::string> names;
  for (const TMethod* method : Methods()) {
    // insert returns false in .second on a duplicate. Because names and option names share one
    // set, an option name may not equal any method's name, its own included.
    EXPECT_TRUE(ids.insert(method->Id).second) << method->Name;
    EXPECT_TRUE(names.insert(method->Name).second) << method->Name;
    EXPECT_TRUE(names.insert(method->OptionName).second) << method->OptionName;
  }
  // Lookups by an id or a name outside the table return null rather than a fallback method.
  EXPECT_EQ(FindMethod(0x574C5A4C), nullptr);
  EXPECT_EQ(FindEncoder(0x574C5A4C), nullptr);
  EXPECT_EQ(FindMethodByName("best-of-all"), nullptr);
  // These pin which method each non-Auto mode selects by default.
  EXPECT_EQ(&MethodForMode(TCompressMode::Good), FindMethod(IdLZH));
  EXPECT_EQ(&MethodForMode(TCompressMode::Fast), FindMethod(IdLZRW1KH));
}

TEST(MethodTable, EachCodersFailureIsNamedByItsClass) {
  EXPECT_STREQ(CoderFailureKind(lzh::ElzhException("no tables")), "ElzhException");
  EXPECT_STREQ(CoderFailureKind(lzrw1kh::ELzrw1KHCompressor("no table")), "ELzrw1KHCompressor");
  EXPECT_STREQ(CoderFailureKind(lzma::ELzmaException("no dictionary")), "ELzmaException");
  // The component's own exception is not attributed to any coder.
  EXPECT_EQ(CoderFailureKind(ELzrw1Exception("component")), nullptr);
}

}  // namespace
}  // namespace lumetra::lzrw1
