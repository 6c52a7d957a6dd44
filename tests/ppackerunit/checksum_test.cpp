// Tests of the checksum trailer: the bytes of the documented example, digesting on the way
// through a stream, and what a reader makes of the bytes between a stream and its EndPos.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_support.h"
#include "ppackerunit/checksum.h"

namespace lumetra::ppacker::testing {
namespace {

Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The worked example of docs/formats/archive.md, byte for byte. The digest is the one that
// xxHash's own xxhsum -H2 prints for the 17-byte file.
TEST_F(ArchiveTest, BuildsTheDocumentedExampleByteForByte) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  // An ordinary file name on this host; the name to install under is given, as a Windows
  // build would take it from the path.
  const std::string source = "C:\\build\\hello.txt";
  WriteBytes("stub.exe", {'M', 'Z', '-', 's', 't', 'u', 'b', '-', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '!'});
  WriteBytes(source, {'H', 'e', 'l', 'l', 'o', ',', ' ', 'L', 'u', 'm', 'e', 't', 'r', 'a', '!', '\r', '\n'});
  try {
    BuildInstaller("stub.exe", {{source, "hello.txt"}}, "with.exe");
    BuildInstaller("stub.exe", {{source, "hello.txt"}}, "without.exe", {}, false);
  } catch (...) {
    fs::current_path(saved);
    throw;
  }
  fs::current_path(saved);

  Bytes expected = Hex("4d 5a 2d 73 74 75 62 2d 65 78 61 6d 70 6c 65 21");
  const Bytes stream = Hex("21 48 5a 4c 11 00 00 00 ea 7c 7f 18 7f bd c6 b3 b0 03 f9 c4 00 ff 7b 75 b9 9c b0");
  const Bytes trailer = Hex("4c 4d 43 48 45 43 4b 01 11 00 00 00 00 00 00 00"
                            "bb fc af c8 7f 39 45 e9 24 b2 9f 09 ac ca 42 e5");
  expected.insert(expected.end(), stream.begin(), stream.end());
  Bytes without = expected;
  expected.insert(expected.end(), trailer.begin(), trailer.end());

  // Padding, the record and the count, for a stream (and trailer) ending at end.
  auto finish = [](Bytes image, std::int32_t end) {
    image.resize(image.size() + 5, 0);
    Bytes record(428, 0);
    const std::string signature = "LMFILEID";
    const std::string name = "hello.txt";
    const std::string path = "C:\\build\\hello.txt";
    record[0] = 8;
    std::copy(signature.begin(), signature.end(), record.begin() + 1);
    StoreLe32(record, 16, 16);
    StoreLe32(record, 20, end);
    record[24] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), record.begin() + 25);
    record[225] = static_cast<std::uint8_t>(path.size());
    std::copy(path.begin(), path.end(), record.begin() + 226);
    image.insert(image.end(), record.begin(), record.end());
    image.insert(image.end(), {1, 0, 0, 0});
    return image;
  };
  const Bytes with_bytes = ReadBytes(dir_ / "with.exe");
  EXPECT_EQ(with_bytes.size(), 512u);
  EXPECT_EQ(with_bytes, finish(expected, 0x4B));
  EXPECT_EQ(ReadBytes(dir_ / "without.exe"), finish(without, 0x2B));
}

// A sink that takes at most limit bytes of each write.
class ShortWrites final : public lzrw1::TStream {
 public:
  explicit ShortWrites(std::int32_t limit) : limit_(limit) {}
  std::int32_t Read(void*, std::int32_t) override { return -1; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const std::int32_t put = std::min(count, limit_);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    held.insert(held.end(), p, p + put);
    return put;
  }
  std::int64_t Seek(std::int64_t offset, lzrw1::SeekOrigin origin) override {
    if (origin == lzrw1::SeekOrigin::Current && offset == 0) return static_cast<std::int64_t>(held.size());
    if (origin == lzrw1::SeekOrigin::Begin) return offset;
    return -1;
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(held.size()); }
  Bytes held;

 private:
  std::int32_t limit_;
};

EntryTrailer DigestOf(const Bytes& bytes) {
  Digester digester;
  digester.Update(bytes.data(), bytes.size());
  return digester.Result();
}

TEST(DigestingStreamTest, DigestsWhatTheBaseAcceptedInPiecesAndNoticesASeek) {
  const Bytes data = SampleData(200000, 9);
  ShortWrites base(1000);
  DigestingStream stream(&base);
  // Pieces of uneven sizes, some larger than the base accepts.
  std::size_t at = 0;
  for (std::size_t piece = 1; at < data.size(); piece = piece * 3 % 2500 + 1) {
    const std::size_t n = std::min(piece, data.size() - at);
    stream.Write(data.data() + at, static_cast<std::int32_t>(n));
    at += n;
  }
  ASSERT_LT(base.held.size(), data.size()) << "some writes must have come up short";
  EXPECT_EQ(stream.Length(), base.held.size());
  EXPECT_EQ(stream.Result().Digest, DigestOf(base.held).Digest);
  EXPECT_NE(stream.Result().Digest, DigestOf(data).Digest);

  EXPECT_TRUE(stream.Sequential());
  stream.Seek(0, lzrw1::SeekOrigin::Current);
  EXPECT_TRUE(stream.Sequential()) << "asking for the position moves nothing";
  stream.Seek(5, lzrw1::SeekOrigin::Begin);
  EXPECT_FALSE(stream.Sequential());
}

// What follows a 40-byte stream at offset 100, by the bytes up to EndPos.
TEST(ReadEntryTrailerTest, NothingOrExactlyOneTrailerElseDamage) {
  const Bytes decoded = SampleData(300, 4);
  const auto good = StoreTrailer(DigestOf(decoded));
  const Bytes trailer(good.begin(), good.end());
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes t = trailer;
    t[at] = value;
    return t;
  };
  struct Case {
    const char* name;
    Bytes after;               // bytes from the stream's end to EndPos
    std::int32_t end_shift;    // EndPos moved by this many bytes besides
    TrailerState state;
    const char* problem;
  };
  Bytes longer = trailer;
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"nothing", {}, 0, TrailerState::None, ""},
      {"a trailer", trailer, 0, TrailerState::Present, ""},
      {"stream runs past EndPos", {}, -3, TrailerState::Damaged, "runs 3 bytes past the end"},
      {"zero padding", Bytes(8, 0), 0, TrailerState::Damaged, "8 bytes after the stream are no checksum trailer"},
      {"trailer cut short", Bytes(trailer.begin(), trailer.begin() + 31), 0, TrailerState::Damaged,
       "31 bytes after the stream"},
      {"trailer and one byte", longer, 0, TrailerState::Damaged, "33 bytes after the stream"},
      {"bad magic", with(6, 'k'), 0, TrailerState::Damaged, "(bad magic)"},
      {"unknown kind", with(7, 2), 0, TrailerState::Damaged, "unknown kind 2"},
      {"EndPos past the file", trailer, 0, TrailerState::Damaged, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(100 + 40, 0x55);
    file.insert(file.end(), c.after.begin(), c.after.end());
    if (std::string(c.name) == "EndPos past the file") file.resize(file.size() - 1);
    lzrw1::TMemoryStream archive(file);
    TFileEntry entry{};
    entry.StartPos = 100;
    entry.EndPos = static_cast<std::int32_t>(140 + c.after.size()) + c.end_shift;
    const TrailerReading reading = ReadEntryTrailer(archive, entry, 40, decoded.size());
    EXPECT_EQ(reading.State, c.state);
    EXPECT_NE(reading.Problem.find(c.problem), std::string::npos) << reading.Problem;
    if (c.state == TrailerState::Present) {
      bool verified = false;
      EXPECT_EQ(VerifyEntry(archive, entry, 40, DigestOf(decoded), verified), "");
      EXPECT_TRUE(verified);
      EXPECT_EQ(VerifyEntry(archive, entry, 40, DigestOf(Bytes(decoded.begin(), decoded.end() - 1)), verified),
                "checksum mismatch: decoded 299 bytes, the checksum trailer records 300");
      EXPECT_FALSE(verified);
      EXPECT_TRUE(EntryEndsWithTrailer(archive, entry));
    } else if (c.state == TrailerState::None) {
      bool verified = true;
      EXPECT_EQ(VerifyEntry(archive, entry, 40, DigestOf(decoded), verified), "");
      EXPECT_FALSE(verified) << "no trailer vouches for the entry";
      EXPECT_FALSE(EntryEndsWithTrailer(archive, entry));
    }
  }
}

// An LZH stream of no data is 10 bytes, but the decoder reads only its header: the trailer
// is found at the entry's end.
TEST(ReadEntryTrailerTest, AStreamOfNoDataHasItsTrailerAtTheEntrysEnd) {
  const Bytes empty_stream = {'!', 'H', 'Z', 'L', 0, 0, 0, 0, 0xC6, 0x00};
  const auto good = StoreTrailer(DigestOf({}));
  struct Case {
    const char* name;
    Bytes after;  // bytes after the 10-byte stream up to EndPos
    TrailerState state;
  };
  const std::vector<Case> cases = {
      {"no trailer", {}, TrailerState::None},
      {"trailer", Bytes(good.begin(), good.end()), TrailerState::Present},
      {"trailer of unknown kind", [&] { Bytes t(good.begin(), good.end()); t[7] = 9; return t; }(),
       TrailerState::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = empty_stream;
    file.insert(file.end(), c.after.begin(), c.after.end());
    lzrw1::TMemoryStream archive(file);
    TFileEntry entry{};
    entry.StartPos = 0;
    entry.EndPos = static_cast<std::int32_t>(file.size());
    EXPECT_EQ(ReadEntryTrailer(archive, entry, 8, 0).State, c.state);
  }
}

}  // namespace
}  // namespace lumetra::ppacker::testing
