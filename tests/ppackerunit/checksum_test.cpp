// Tests of the checksum trailer: the bytes of the documented example, digesting on the way
// through a stream, and what a reader makes of an entry's flags and its last bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive_support.h"
#include "flip_check.h"
#include "ppackerunit/checksum.h"
#include "test_support/in_memory.h"

namespace lumetra::ppacker::testing {
namespace {

using test_support::FromHex;

// The worked example of docs/formats/archive.md, byte for byte. The digest is the one that
// xxHash's own xxhsum -H2 prints for the 17-byte file.
TEST_F(ArchiveTest, BuildsTheDocumentedExampleByteForByte) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  // An ordinary file name on this host; the name to install under is given, as a Windows
  // build would take it from the path.
  const std::string source = "C:\\build\\hello.txt";
  WriteFile("stub.exe", {'M', 'Z', '-', 's', 't', 'u', 'b', '-', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '!'});
  WriteFile(source, {'H', 'e', 'l', 'l', 'o', ',', ' ', 'L', 'u', 'm', 'e', 't', 'r', 'a', '!', '\r', '\n'});
  try {
    BuildInstaller("stub.exe", {{source, "hello.txt"}}, "with.exe");
    BuildInstaller("stub.exe", {{source, "hello.txt"}}, "without.exe", {}, {.Checksums = false});
  } catch (...) {
    fs::current_path(saved);
    throw;
  }
  fs::current_path(saved);

  Bytes expected = FromHex("4d 5a 2d 73 74 75 62 2d 65 78 61 6d 70 6c 65 21");
  const Bytes stream = FromHex("21 48 5a 4c 11 00 00 00 ea 7c 7f 18 7f bd c6 b3 b0 03 f9 c4 00 ff 7b 75 b9 9c b0");
  const Bytes trailer = FromHex("4c 4d 43 48 45 43 4b 01 11 00 00 00 00 00 00 00"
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
    record[0] = 8;
    std::copy(signature.begin(), signature.end(), record.begin() + 1);
    record[9] = end == 0x4B ? 1 : 0;  // flags: the entry ends in a checksum trailer
    StoreLe32(record, 16, 16);
    StoreLe32(record, 20, end);
    record[24] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), record.begin() + 25);
    record[225] = static_cast<std::uint8_t>(name.size());  // SourcePath: the name, not the path
    std::copy(name.begin(), name.end(), record.begin() + 226);
    image.insert(image.end(), record.begin(), record.end());
    image.insert(image.end(), {1, 0, 0, 0});
    return image;
  };
  const Bytes with_bytes = ReadFile(dir_ / "with.exe");
  EXPECT_EQ(with_bytes.size(), 512u);
  EXPECT_EQ(with_bytes, finish(expected, 0x4B));
  EXPECT_EQ(ReadFile(dir_ / "without.exe"), finish(without, 0x2B));
}

// A sink that takes at most limit bytes of each write.
class ShortWrites final : public io::TStream {
 public:
  explicit ShortWrites(std::int32_t limit) : limit_(limit) {}
  std::int32_t Read(void*, std::int32_t) override { return -1; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const std::int32_t put = std::min(count, limit_);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    held.insert(held.end(), p, p + put);
    return put;
  }
  std::int64_t Seek(std::int64_t offset, io::SeekOrigin origin) override {
    if (origin == io::SeekOrigin::Current && offset == 0) return static_cast<std::int64_t>(held.size());
    if (origin == io::SeekOrigin::Begin) return offset;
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
  stream.Seek(0, io::SeekOrigin::Current);
  EXPECT_TRUE(stream.Sequential()) << "asking for the position moves nothing";
  stream.Seek(5, io::SeekOrigin::Begin);
  EXPECT_FALSE(stream.Sequential());
}

// A record for an entry from start to end with the builder's signature and flags, or with
// another signature (whose byte 9 is then no flags byte).
TFileEntry Record(std::int32_t start, std::int32_t end, std::uint8_t flags,
                  const std::string& signature = "LMFILEID") {
  TFileEntry entry{};
  entry.Signature[0] = static_cast<std::uint8_t>(signature.size());
  std::memcpy(entry.Signature + 1, signature.data(), signature.size());
  entry.Signature[kEntryFlagsOffset] = flags;
  entry.StartPos = start;
  entry.EndPos = end;
  return entry;
}

// How an entry ends, and the verdict once its stream has decoded: a stream at offset 100
// that decoding says is stream_length bytes long, then the bytes up to EndPos.
TEST(EntryEndingTest, TheFlagOrTheMagicMakesATrailerThatMustBeThereAndMatch) {
  const Bytes decoded = SampleData(300, 4);
  const auto good = StoreTrailer(DigestOf(decoded));
  const Bytes trailer(good.begin(), good.end());
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes t = trailer;
    t[at] = value;
    return t;
  };
  Bytes longer = trailer;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes after;                     // bytes from the end of the 40 stream bytes to EndPos
    std::int64_t stream_length = 40;  // what decoding says
    const char* verdict = "";        // VerifyEntry's answer ("" sound), or a part of it
    bool verified = false;
    std::string signature = "LMFILEID";
  };
  const std::vector<Case> cases = {
      {"flag and trailer", kEntryHasTrailer, trailer, 40, "", true},
      {"no flag, trailer (built before the flag)", 0, trailer, 40, "", true},
      {"no flag, nothing", 0, {}, 40, "", false},
      {"flag, nothing: EndPos 32 bytes early", kEntryHasTrailer, {}, 40,
       "does not end in the checksum trailer its record announces (bad magic)"},
      {"flag, bad magic", kEntryHasTrailer, with(0, 'l'), 40,
       "does not end in the checksum trailer its record announces (bad magic)"},
      {"no flag, bad magic", 0, with(6, 'k'), 40, "32 bytes after the stream are no checksum trailer"},
      {"flag, stream ends before the trailer", kEntryHasTrailer, trailer, 30,
       "10 bytes lie between the stream and its checksum trailer"},
      {"flag, stream runs into the trailer", kEntryHasTrailer, trailer, 50,
       "the stream runs 10 bytes past its checksum trailer"},
      {"no flag, stream runs past EndPos", 0, {}, 43, "the stream runs 3 bytes past the end of its entry"},
      {"no flag, zero padding", 0, Bytes(8, 0), 40, "8 bytes after the stream are no checksum trailer"},
      {"no flag, trailer cut short", 0, Bytes(trailer.begin(), trailer.begin() + 31), 40,
       "31 bytes after the stream are no checksum trailer"},
      {"flag, trailer and one byte", kEntryHasTrailer, longer, 40, "(bad magic)"},
      {"flag, unknown kind", kEntryHasTrailer, with(7, 2), 40, "unknown kind 2"},
      {"no flag, unknown kind", 0, with(7, 2), 40, "unknown kind 2"},
      {"flag, wrong length", kEntryHasTrailer, with(8, 45), 40,
       "checksum mismatch: decoded 300 bytes, the checksum trailer records 301"},
      {"flag, wrong digest", kEntryHasTrailer, with(20, good[20] ^ 1), 40,
       "checksum mismatch: the decoded data differs"},
      {"unknown flag", kEntryHasTrailer | 0x80, trailer, 40,
       "the record marks features this version does not support (flags 0x81)"},
      {"reserved flag", 0x04, {}, 40, "(flags 0x04)"},
      // Only the builder's exact signature makes byte 9 a flags byte.
      {"blank signature, byte 9 set, trailer", 0xFF, trailer, 40, "", true, ""},
      {"other signature, byte 9 set, nothing", 0xFE, {}, 40, "", false, "LMFILEIE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(100 + 40, 0x55);
    file.insert(file.end(), c.after.begin(), c.after.end());
    io::TMemoryStream archive(file);
    const TFileEntry entry = Record(100, static_cast<std::int32_t>(file.size()), c.flags, c.signature);
    const EntryEnding ending = ReadEntryEnding(archive, entry);
    bool verified = !c.verified;
    const std::string verdict = VerifyEntry(ending, entry, c.stream_length, DigestOf(decoded), verified);
    if (std::string(c.verdict).empty()) {
      EXPECT_EQ(verdict, "");
    } else {
      EXPECT_NE(verdict.find(c.verdict), std::string::npos) << verdict;
    }
    EXPECT_EQ(verified, c.verified);
    if (ending.HasTrailer) {
      EXPECT_EQ(ending.StreamEnd, entry.EndPos - kTrailerSize) << "decoding stops at the trailer";
    } else {
      EXPECT_EQ(ending.StreamEnd, entry.EndPos);
    }
  }
  // A trailer announced beyond the end of the file.
  Bytes file(100 + 40, 0x55);
  io::TMemoryStream archive(file);
  EXPECT_EQ(ReadEntryEnding(archive, Record(100, 180, kEntryHasTrailer)).Problem,
            "the checksum trailer cannot be read");
  EXPECT_EQ(ReadEntryEnding(archive, Record(100, 139, kEntryHasTrailer)).Problem,
            "the entry is too short for the checksum trailer its record announces");
}

// An LZH stream of no data is 10 bytes, but the decoder reads only its header: where its
// body ends is unknown, and the trailer is the entry's last 32 bytes.
TEST(EntryEndingTest, AStreamOfNoDataHasItsTrailerAtTheEntrysEnd) {
  const Bytes empty_stream = {'!', 'H', 'Z', 'L', 0, 0, 0, 0, 0xC6, 0x00};
  const auto good = StoreTrailer(DigestOf({}));
  Bytes bad_magic(good.begin(), good.end());
  bad_magic[2] ^= 0x01;
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes after;  // bytes after the 10-byte stream up to EndPos
    bool sound;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"no flag, no trailer", 0, {}, true, false},
      {"flag and trailer", kEntryHasTrailer, Bytes(good.begin(), good.end()), true, true},
      {"no flag, trailer", 0, Bytes(good.begin(), good.end()), true, true},
      // With the flag, a flipped magic is damage, not an entry without a checksum.
      {"flag, flipped magic", kEntryHasTrailer, bad_magic, false, false},
      {"flag, trailer of unknown kind", kEntryHasTrailer,
       [&] { Bytes t(good.begin(), good.end()); t[7] = 9; return t; }(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = empty_stream;
    file.insert(file.end(), c.after.begin(), c.after.end());
    io::TMemoryStream archive(file);
    const TFileEntry entry = Record(0, static_cast<std::int32_t>(file.size()), c.flags);
    bool verified = false;
    const std::string verdict = VerifyEntry(ReadEntryEnding(archive, entry), entry, 8, DigestOf({}), verified);
    EXPECT_EQ(verdict.empty(), c.sound) << verdict;
    EXPECT_EQ(verified, c.verified);
  }
}

// Single-bit flips of a checksummed entry (the first 3,000 bytes of an ELF-like program)
// and of its record, through the installer's extraction: each is refused, or installs the
// packed bytes vouched for by the checksum. bench/flips runs every flip; here the flips
// that matter most and a seeded sample of the others.
TEST_F(ArchiveTest, NoSingleBitFlipOfAChecksummedEntryInstallsUnverifiedOrWrongBytes) {
  namespace flips = testing::flips;
  const flips::Subject subject = flips::BuildSubject(dir_.path() / "flips");
  flips::Runner runner(dir_.path() / "flips", subject);
  struct Flip {
    std::size_t at;
    std::uint8_t mask;
  };
  std::vector<Flip> chosen;
  // Body flips after which the stream, decoded over its trailer too, still decodes to its
  // size and ends exactly at EndPos: the entry looked as if it had no trailer, and its
  // damaged bytes were installed. Found by bench/flips for this fixture.
  const Flip into_the_trailer[] = {{subject.entry_start + 54, 0x02}, {subject.entry_start + 242, 0x10}};
  const Bytes entry(subject.image.begin() + static_cast<std::ptrdiff_t>(subject.entry_start),
                    subject.image.begin() + static_cast<std::ptrdiff_t>(subject.entry_end));
  for (const Flip& flip : into_the_trailer) {
    Bytes damaged = entry;
    damaged[flip.at - subject.entry_start] ^= flip.mask;
    const test_support::Decoded decoded = test_support::DecodeInMemory(damaged);
    ASSERT_EQ(decoded.result.Outcome, lzrw1::TOutcome::Ok) << "the fixture or the coder changed: find the flips again";
    ASSERT_EQ(decoded.taken, static_cast<std::int64_t>(entry.size()));
    chosen.push_back(flip);
  }
  // Every bit of the record's Signature (and flags byte), StartPos and EndPos, and of the
  // trailer's magic and kind.
  for (std::size_t at = subject.record; at < subject.record + 24; ++at) {
    for (int bit = 0; bit < 8; ++bit) chosen.push_back({at, static_cast<std::uint8_t>(1u << bit)});
  }
  const std::size_t trailer = subject.entry_end - static_cast<std::size_t>(kTrailerSize);
  for (std::size_t at = trailer; at < trailer + 8; ++at) {
    for (int bit = 0; bit < 8; ++bit) chosen.push_back({at, static_cast<std::uint8_t>(1u << bit)});
  }
  // A sample of the rest of the entry and the record.
  std::mt19937 random(21);
  const std::size_t entry_size = subject.entry_end - subject.entry_start;
  for (int i = 0; i < 200; ++i) {
    const std::size_t n = random() % (entry_size + sizeof(TFileEntry));
    const std::size_t at = n < entry_size ? subject.entry_start + n : subject.record + (n - entry_size);
    chosen.push_back({at, static_cast<std::uint8_t>(1u << (random() % 8))});
  }

  int refused = 0;
  for (const Flip& flip : chosen) {
    const flips::Verdict verdict = runner.Run(flip.at, flip.mask);
    EXPECT_TRUE(verdict == flips::Verdict::Refused || verdict == flips::Verdict::Verified)
        << "byte " << flip.at << " mask " << int{flip.mask} << ": " << flips::VerdictName(verdict);
    refused += verdict == flips::Verdict::Refused ? 1 : 0;
  }
  EXPECT_EQ(runner.Run(subject.entry_start + 100, 0), flips::Verdict::Verified) << "the intact installer";
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace lumetra::ppacker::testing
