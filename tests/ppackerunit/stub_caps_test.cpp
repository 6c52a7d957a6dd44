// Tests of the installer program's capability mark: that the mark this build's installer
// carries declares what its code reads, how a mark is read and refused, and (with a Windows
// build at hand) that the built installer.exe carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LZMA/lzma.h"
#include "LZRW1/method.h"
#include "io/streams.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/stub_caps.h"

namespace lumetra::ppacker {
namespace {

// The mark the installer carries names every method of the table (and LZMA, which the
// installer reads once it is a row of the table) and exactly the record flags the reader
// knows: a method or flag added to the code and not to the mark, or the reverse, fails here.
TEST(StubCapsTest, TheInstallersMarkDeclaresWhatItsCodeReads) {
  const TStubCaps caps = ParseStubCaps(kStubCapsMark);
  std::set<std::int32_t> read;
  for (const lzrw1::TMethod* method : lzrw1::Methods()) read.insert(method->Id);
  read.insert(lzma::IdLZMA);
  EXPECT_EQ(std::set<std::int32_t>(caps.Methods.begin(), caps.Methods.end()), read);
  EXPECT_EQ(caps.Flags, kEntryKnownFlags);
  EXPECT_EQ(caps.Flags & kEntrySolidMember, kEntrySolidMember) << "it reads solid blocks";
  EXPECT_TRUE(caps.Marked);
  EXPECT_LE(sizeof kStubCapsMark - 1, kStubCapsMaxLength);
}

TEST(StubCapsTest, ParsesMarksAndSaysWhatIsWrongWithOthers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::int32_t> methods;  // when it parses
    std::uint8_t flags;
    const char* problem;  // nullptr: parses
  };
  const std::string tag(kStubCapsTag);
  const Case cases[] = {
      {"two methods", tag + "1 methods=4C5A5257,4C5A4821 flags=01", {0x4C5A5257, 0x4C5A4821}, 1, nullptr},
      {"solid-block members", tag + "1 methods=4C5A4D41 flags=03", {0x4C5A4D41}, 3, nullptr},
      {"fields in any order, later fields skipped", tag + "1 flags=07 solid=yes methods=4C5A4D41",
       {0x4C5A4D41}, 7, nullptr},
      {"top bit of an id", tag + "1 methods=FFFFFFFF flags=00", {-1}, 0, nullptr},
      {"another tag", "LUMETRA-STUB-CAP 1 methods=4C5A5257 flags=01", {}, 0, "does not begin"},
      {"no version", tag + "methods=4C5A5257 flags=01", {}, 0, "no version number"},
      {"later version", tag + "2 methods=4C5A5257 flags=01", {}, 0, "version 2; this reader knows version 1"},
      {"no methods", tag + "1 flags=01", {}, 0, "no methods field"},
      {"no flags", tag + "1 methods=4C5A5257", {}, 0, "no flags field"},
      {"empty method list", tag + "1 methods= flags=01", {}, 0, "method id \"\""},
      {"short id", tag + "1 methods=4C5A525 flags=01", {}, 0, "\"4C5A525\" is not 8 upper-case"},
      {"lower-case id", tag + "1 methods=4c5a5257 flags=01", {}, 0, "not 8 upper-case hex"},
      {"trailing comma", tag + "1 methods=4C5A5257, flags=01", {}, 0, "method id \"\""},
      {"id twice", tag + "1 methods=4C5A5257,4C5A5257 flags=01", {}, 0, "named twice"},
      {"flags of one digit", tag + "1 methods=4C5A5257 flags=1", {}, 0, "flags \"1\" are not 2"},
      {"methods twice", tag + "1 methods=4C5A5257 methods=4C5A4821 flags=01", {}, 0, "two methods fields"},
      {"flags twice", tag + "1 methods=4C5A5257 flags=01 flags=01", {}, 0, "two flags fields"},
      {"two blanks", tag + "1  methods=4C5A5257 flags=01", {}, 0, "an empty field"},
      {"blank at the end", tag + "1 methods=4C5A5257 flags=01 ", {}, 0, "an empty field"},
      {"no name=value", tag + "1 methods=4C5A5257 flags=01 LZMA", {}, 0, "\"LZMA\" is no name=value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.problem == nullptr) {
      const TStubCaps caps = ParseStubCaps(c.text);
      EXPECT_TRUE(caps.Marked);
      EXPECT_EQ(caps.Methods, c.methods);
      EXPECT_EQ(caps.Flags, c.flags);
      continue;
    }
    try {
      ParseStubCaps(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const EStubCapsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("malformed capability mark"), std::string::npos) << e.what();
    }
  }
}

// Where in a program the mark lies, and what else the bytes around it hold.
TEST(StubCapsTest, FindsTheMarkInAProgramsBytes) {
  const std::string mark = std::string(kStubCapsMark) + '\0';
  const std::string other = std::string(kStubCapsTag) + "1 methods=4C5A5257 flags=00" + '\0';
  const std::string filler(70000, 'x');
  // A mark that straddles the reader's 64 KiB pieces, at every offset around the seam.
  const std::string at_seam = std::string(65536 - 30, 'x') + mark + "tail";
  struct Case {
    const char* name;
    std::string image;
    std::int64_t length;         // bytes searched; -1: all
    bool marked;                 // when it reads
    const char* problem;         // nullptr: reads
  };
  const Case cases[] = {
      {"no mark: an older stub", "MZ" + filler, -1, false, nullptr},
      {"a bare tag with no NUL in reach", "MZ" + std::string(kStubCapsTag) + filler, -1, false,
       "no NUL ends it within 256 bytes"},
      {"mark at the start", mark + filler, -1, true, nullptr},
      {"mark across the pieces' seam", at_seam, -1, true, nullptr},
      {"mark at the very end", filler + mark, -1, true, nullptr},
      {"mark cut off by the end of the file", filler + mark.substr(0, 30), -1, false, "no NUL ends it"},
      {"mark beyond the bytes searched", filler + mark, 70000, false, nullptr},
      {"two identical copies are one mark", mark + filler + mark, -1, true, nullptr},
      {"two marks that differ", mark + filler + other, -1, false, "two different capability marks"},
      {"a byte beyond ASCII", std::string(kStubCapsTag) + "1 methods=4C5A5257\xC3 flags=01" + '\0', -1, false,
       "the byte 0xC3, which is not printable ASCII"},
      {"a line end inside", std::string(kStubCapsTag) + "1 methods=4C5A5257\nflags=01" + '\0', -1, false,
       "the byte 0x0A"},
      {"a malformed field", std::string(kStubCapsTag) + "1 methods=4C5A5257" + '\0', -1, false,
       "no flags field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::TMemoryStream stream(std::vector<std::uint8_t>(c.image.begin(), c.image.end()));
    stream.Seek(123, io::SeekOrigin::Begin);  // the reader starts at the beginning whatever
    const std::int64_t length = c.length < 0 ? static_cast<std::int64_t>(c.image.size()) : c.length;
    if (c.problem != nullptr) {
      try {
        ReadStubCaps(stream, length);
        ADD_FAILURE() << "read";
      } catch (const EStubCapsError& e) {
        EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
      }
      continue;
    }
    const TStubCaps caps = ReadStubCaps(stream, length);
    EXPECT_EQ(caps.Marked, c.marked);
    const TStubCaps expected = c.marked ? ParseStubCaps(kStubCapsMark) : UnmarkedStubCaps();
    EXPECT_EQ(caps.Methods, expected.Methods);
    EXPECT_EQ(caps.Flags, expected.Flags);
  }
}

// A stub without a mark reads what the installers before the mark read: LZRW1/KH and LZH
// and the checksum-trailer flag; nothing else.
TEST(StubCapsTest, AnUnmarkedStubReadsTheTwoClassicMethodsAndTheTrailerFlag) {
  const TStubCaps caps = UnmarkedStubCaps();
  EXPECT_FALSE(caps.Marked);
  EXPECT_EQ(StubMethodNames(caps), "LZRW1/KH, LZH");
  EXPECT_EQ(caps.Flags, kEntryHasTrailer);
  EXPECT_FALSE(caps.ReadsMethod(lzma::IdLZMA));
  const TStubCaps marked = ParseStubCaps(std::string(kStubCapsTag) + "1 methods=4C5A4821,12345678 flags=01");
  EXPECT_EQ(StubMethodNames(marked), "LZH, method 0x12345678");
  EXPECT_TRUE(marked.ReadsMethod(lzrw1::MethodForMode(lzrw1::TCompressMode::Good).Id));
  EXPECT_FALSE(marked.ReadsMethod(lzrw1::MethodForMode(lzrw1::TCompressMode::Fast).Id));
}

// The Windows builds' installer.exe, when the build was given them: the mark is there once,
// and it is this build's.
TEST(StubCapsTest, TheBuiltInstallerCarriesTheMarkOnce) {
#ifndef LUMETRA_WINDOWS_INSTALLERS
  GTEST_SKIP() << "no Windows build given (LUMETRA_WIN32_BUILD_DIR, LUMETRA_WIN64_BUILD_DIR)";
#else
  std::istringstream paths(LUMETRA_WINDOWS_INSTALLERS);
  for (std::string path; std::getline(paths, path, '|');) {
    SCOPED_TRACE(path);
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open";
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string mark = std::string(kStubCapsMark) + '\0';
    const std::size_t at = image.find(mark);
    ASSERT_NE(at, std::string::npos) << "no mark";
    EXPECT_EQ(image.find(kStubCapsTag, at + 1), std::string::npos) << "the tag twice";
    EXPECT_EQ(image.find(kStubCapsTag), at);
    const TStubCaps caps = ReadStubCaps(path);
    EXPECT_TRUE(caps.Marked);
    EXPECT_EQ(caps.Methods, ParseStubCaps(kStubCapsMark).Methods);
  }
#endif
}

}  // namespace
}  // namespace lumetra::ppacker
