// The installer/splash protocol's payloads, checked against bytes laid out by hand: the
// destination short string, the progress record and the report kinds.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumetra::protocol {
namespace {

TEST(ProtocolShortString, LengthByteThenCharacters) {
  const auto encoded = EncodeShortString("C:\\Program Files\\Lumetra");
  ASSERT_TRUE(encoded.has_value());
  ASSERT_EQ(encoded->size(), 1u + 24u);
  EXPECT_EQ((*encoded)[0], 24);
  EXPECT_EQ(std::string(encoded->begin() + 1, encoded->end()), "C:\\Program Files\\Lumetra");
}

TEST(ProtocolShortString, CapacityIs255Characters) {
  const auto longest = EncodeShortString(std::string(255, 'a'));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 256u);
  EXPECT_EQ((*longest)[0], 255);
  // 256 characters would wrap the length byte to 0: refused rather than truncated.
  EXPECT_FALSE(EncodeShortString(std::string(256, 'a')).has_value());
  const auto empty = EncodeShortString("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::vector<std::uint8_t>{0});
}

// A record as the installer lays it out, built byte by byte here rather than with the
// encoder under test.
std::vector<std::uint8_t> HandMadeRecord(const std::string& name, std::uint32_t read,
                                         std::uint32_t written, std::uint8_t percent) {
  std::vector<std::uint8_t> bytes(265, 0xCC);  // stale bytes everywhere
  bytes[0] = static_cast<std::uint8_t>(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) bytes[1 + i] = static_cast<std::uint8_t>(name[i]);
  for (int i = 0; i < 4; ++i) {
    bytes[256 + i] = static_cast<std::uint8_t>(read >> (8 * i));
    bytes[260 + i] = static_cast<std::uint8_t>(written >> (8 * i));
  }
  bytes[264] = percent;
  return bytes;
}

TEST(ProtocolProgressRecord, FieldsAtTheirOffsetsLittleEndian) {
  const auto bytes = HandMadeRecord("lumetra.scr", 0x01020304u, 0x00A0B0C0u, 42);
  const auto record = ParseProgressRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->FileName, "lumetra.scr");
  EXPECT_EQ(record->BytesRead, 0x01020304);
  EXPECT_EQ(record->BytesWritten, 0x00A0B0C0);
  EXPECT_EQ(record->Percent, 42);
}

TEST(ProtocolProgressRecord, ShorterNameAfterLongerOneUsesOnlyTheLengthByte) {
  // The installer reuses one record: after "a-long-file-name.dat" the buffer still holds its tail.
  auto bytes = HandMadeRecord("a-long-file-name.dat", 1, 2, 3);
  bytes[0] = 5;
  std::copy_n("b.txt", 5, bytes.begin() + 1);
  const auto record = ParseProgressRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->FileName, "b.txt");
}

TEST(ProtocolProgressRecord, FullCapacityNameAndNegativeCounters) {
  const std::string name(255, 'n');
  const auto bytes = HandMadeRecord(name, 0xFFFFFFFFu, 0x80000000u, 255);
  const auto record = ParseProgressRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->FileName, name);
  EXPECT_EQ(record->BytesRead, -1);
  EXPECT_EQ(record->BytesWritten, INT32_MIN);
  EXPECT_EQ(record->Percent, 255);
}

TEST(ProtocolProgressRecord, RejectsWrongSizeOrMissingData) {
  const auto bytes = HandMadeRecord("x", 1, 1, 1);
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  // The destination short string (a different WM_COPYDATA) must never pass as a record.
  const auto destination = EncodeShortString("C:\\x");
  EXPECT_FALSE(ParseProgressRecord(nullptr, 265).has_value());
  EXPECT_FALSE(ParseProgressRecord(bytes.data(), 264).has_value());
  EXPECT_FALSE(ParseProgressRecord(longer.data(), longer.size()).has_value());
  EXPECT_FALSE(ParseProgressRecord(bytes.data(), 0).has_value());
  EXPECT_FALSE(ParseProgressRecord(destination->data(), destination->size()).has_value());
}

TEST(ProtocolProgressRecord, EncoderMatchesTheLayout) {
  const ProgressReport record{"setup-splash.exe", 65536, 131072, 100};
  const auto bytes = EncodeProgressRecord(record);
  EXPECT_EQ(bytes, [&] {
    auto expected = HandMadeRecord(record.FileName, 65536, 131072, 100);
    std::fill(expected.begin() + 1 + 16, expected.begin() + 256, 0);
    return expected;
  }());
}

TEST(ProtocolProgressRecord, StoreLeavesTheBytesAfterTheNameAsTheyWere) {
  // The installer refills one record for every report; only the length byte ends the name.
  TProgressRecord record{};
  StoreProgressRecord(record, "a-long-file-name.dat", 1, 2, 3);
  StoreProgressRecord(record, "b.txt", 4, 5, 6);
  EXPECT_EQ(record, [] {
    auto expected = HandMadeRecord("a-long-file-name.dat", 4, 5, 6);
    std::fill(expected.begin() + 1 + 20, expected.begin() + 256, 0);
    expected[0] = 5;
    std::copy_n("b.txt", 5, expected.begin() + 1);
    TProgressRecord bytes{};
    std::copy(expected.begin(), expected.end(), bytes.begin());
    return bytes;
  }());
  // A name beyond the capacity is cut to 255 characters.
  StoreProgressRecord(record, std::string(300, 'x'), 0, 0, 0);
  EXPECT_EQ(record[0], 255);
  EXPECT_EQ(ParseProgressRecord(record.data(), record.size())->FileName, std::string(255, 'x'));
}

TEST(ProtocolDestination, ReadOnlyWithinTheBytesThatCame) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t size;  // cbData
    std::string expected;
  };
  const std::vector<std::uint8_t> lumetra = {10, 'C', ':', '\\', 'L', 'u', 'm', 'e', 't', 'r', 'a'};
  const Case cases[] = {
      {"exact", lumetra, lumetra.size(), "C:\\Lumetra"},
      {"length byte beyond cbData", lumetra, 4, "C:\\"},
      {"bytes beyond the length byte", {2, 'C', ':', 'x', 'y'}, 5, "C:"},
      {"only a length byte", {7}, 1, ""},
      {"length 0", {0, 'C'}, 2, ""},
      {"cbData 0", lumetra, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDestination(c.bytes.data(), c.size), c.expected) << c.what;
  }
  EXPECT_EQ(ParseDestination(nullptr, 11), "");
}

TEST(ProtocolReports, DwDataTellsProgressFromFailure) {
  EXPECT_EQ(ClassifyReport(0), ReportKind::Progress);
  EXPECT_EQ(ClassifyReport(1), ReportKind::Failure);
  EXPECT_EQ(ClassifyReport(2), ReportKind::Batch);
  EXPECT_EQ(ClassifyReport(3), ReportKind::Unknown);
  EXPECT_EQ(ClassifyReport(~std::uintptr_t{0}), ReportKind::Unknown);
}

// A batch of the faster exchange: the records the installer would have sent, packed. The
// bytes are pinned (version 1, count, then per item: short string, two int32, percent), and a
// receiver accepts a batch only when its items fill the message exactly.
TEST(ProtocolBatch, RoundTripAndEveryDefectRejected) {
  const std::vector<ProgressReport> reports = {
      {"a.txt", 7, 3, 100}, {"", 0, 0, 0}, {std::string(300, 'n'), -1, 0x12345678, 42}};
  std::vector<std::uint8_t> items;
  for (const ProgressReport& report : reports) AppendBatchItem(items, report);
  const std::vector<std::uint8_t> batch = EncodeProgressBatch(items, reports.size());
  const std::vector<std::uint8_t> head = {1, 3, 0, 5, 'a', '.', 't', 'x', 't', 7, 0, 0, 0,
                                          3, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(batch.size(), head.size());
  EXPECT_EQ(std::vector<std::uint8_t>(batch.begin(), batch.begin() + head.size()), head);
  EXPECT_EQ(batch.size(), 3 + (10 + 5) + 10 + (10 + 255)) << "a long name is cut to 255";

  const std::optional<std::vector<ProgressReport>> parsed = ParseProgressBatch(batch.data(), batch.size());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*parsed)[i].FileName, reports[i].FileName.substr(0, 255));
    EXPECT_EQ((*parsed)[i].BytesRead, reports[i].BytesRead);
    EXPECT_EQ((*parsed)[i].BytesWritten, reports[i].BytesWritten);
    EXPECT_EQ((*parsed)[i].Percent, reports[i].Percent);
  }
  EXPECT_EQ(ParseProgressBatch(EncodeProgressBatch({}, 0).data(), 3).value_or(reports).size(), 0u)
      << "an empty batch is a batch";

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t size;
  };
  std::vector<std::uint8_t> later = batch;
  later[0] = 2;
  std::vector<std::uint8_t> more = batch;
  more[1] = 4;
  std::vector<std::uint8_t> fewer = batch;
  fewer[1] = 2;
  std::vector<std::uint8_t> long_name = batch;
  long_name[3] = 200;  // the first name now runs over the others and past the end
  const std::vector<Case> cases = {
      {"cut within the last item", batch, batch.size() - 1},
      {"cut within the header", batch, 2},
      {"unknown version: ignored", later, later.size()},
      {"count above the items", more, more.size()},
      {"bytes after the last item", fewer, fewer.size()},
      {"a name running past the end", long_name, long_name.size()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseProgressBatch(c.bytes.data(), c.size).has_value()) << c.what;
  }
  EXPECT_FALSE(ParseProgressBatch(nullptr, batch.size()).has_value());
}

// The cause travels in the Percent byte of a failure report: the record keeps its size and
// layout, so a reader that knows nothing of causes reads the name as before; 0 (what older
// installers send) and values this reader does not know read as Unspecified.
TEST(ProtocolReports, FailureReportCarriesItsCauseInThePercentByte) {
  const struct {
    FailureCause cause;
    std::uint8_t byte;
  } cases[] = {
      {FailureCause::Unspecified, 0}, {FailureCause::Damaged, 1},     {FailureCause::Denied, 2},
      {FailureCause::PathTooLong, 3}, {FailureCause::InvalidName, 4}, {FailureCause::WriteFailed, 5},
      {FailureCause::SameName, 6},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes = EncodeFailureReport("engine.scr", 1200, 77, c.cause);
    ASSERT_EQ(bytes.size(), kProgressRecordSize);
    EXPECT_EQ(bytes[kProgressPercentOffset], c.byte);
    const std::optional<ProgressReport> read = ParseProgressRecord(bytes.data(), bytes.size());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->FileName, "engine.scr");
    EXPECT_EQ(read->BytesRead, 1200);
    EXPECT_EQ(read->BytesWritten, 77);
    EXPECT_EQ(FailureCauseOf(read->Percent), c.cause);
    EXPECT_EQ(bytes, EncodeProgressRecord({"engine.scr", 1200, 77, c.byte})) << "the progress record's layout";
  }
  for (const int unknown : {7, 100, 255}) {
    EXPECT_EQ(FailureCauseOf(static_cast<std::uint8_t>(unknown)), FailureCause::Unspecified) << unknown;
  }
}

}  // namespace
}  // namespace lumetra::protocol
