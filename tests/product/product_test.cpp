/*
 * Tests product ids, default install folders and the details block at the end of a program. Ids
 * are derived from a name and then checked; a default folder is suggested from a name or id,
 * checked, and then expanded against a Program Files folder. A block made by EncodeBlock is
 * appended to program bytes, and ReadBlock reads it back from the end. Damaged blocks must read as
 * Damaged, with the default details, so they are never mistaken for a program that has no block.
 */
#include "product/product.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::product {
namespace {

// Turns text into the bytes of a fake program, so that a block can be appended after them.
std::vector<std::uint8_t> Program(std::string text) { return {text.begin(), text.end()}; }

TEST(ProductIdTest, DerivedFromTheNameAndChecked) {
  EXPECT_EQ(DeriveId("Acme Viewer"), "AcmeViewer");
  // Characters outside ASCII and spaces are dropped, while '.', '_' and '-' stay; a name with
  // nothing left derives the empty id.
  EXPECT_EQ(DeriveId("Ünïcode Tool 2.0_x-y"), "ncodeTool2.0_x-y");
  EXPECT_EQ(DeriveId("日本語"), "");
  EXPECT_EQ(DeriveId(std::string(100, 'a')).size(), kMaxIdLength);

  struct Case {
    const char* Id;
    bool Valid;
  } cases[] = {{"Acme.Viewer_2-x", true}, {"", false},    {"a b", false},  {"a\\b", false},
               {"...", false},            {"a..", true},  {"é", false},    {"Lumetra", true}};
  for (const Case& c : cases) EXPECT_EQ(IdProblem(c.Id).empty(), c.Valid) << c.Id;
  EXPECT_FALSE(IdProblem(std::string(65, 'a')).empty());
  // Ids compare without regard to case, so two ids that differ only in case count as the same
  // product.
  EXPECT_TRUE(SameId("Acme", "aCME"));
  EXPECT_FALSE(SameId("Acme", "Acme2"));
  EXPECT_NE(SetupProgramName("Acme"), SetupProgramName("Acme2"));
}

TEST(ProductDirTest, DefaultsCheckedAndExpanded) {
  // Characters such as ':' and '?' are removed from the folder name, and so is a trailing '.';
  // when nothing is left, the id is used instead.
  EXPECT_EQ(DefaultDirFor("Acme: Viewer?", "x"), "{ProgramFiles}\\Acme Viewer");
  EXPECT_EQ(DefaultDirFor("Lisez-moi é.", "x"), "{ProgramFiles}\\Lisez-moi é");
  EXPECT_EQ(DefaultDirFor("???", "AcmeId"), "{ProgramFiles}\\AcmeId");

  struct Case {
    const char* Dir;
    bool Valid;
  } cases[] = {{"{ProgramFiles}\\Acme", true}, {"{programfiles}/Acme/Bin", true}, {"{ProgramFiles}", true},
               {"{ProgramFiles}Acme", false},  {"C:\\Acme", true},                 {"\\\\srv\\share\\Acme", true},
               {"Acme", false},                {"C:\\a\\..\\b", false},            {"C:\\a|b", false},
               {"C:\\a:b", false},             {"", false},                        {"C:\\Café", true}};
  for (const Case& c : cases) EXPECT_EQ(DefaultDirProblem(c.Dir).empty(), c.Valid) << c.Dir;

  EXPECT_EQ(ExpandDefaultDir("{ProgramFiles}\\Acme", "D:\\Programs"), "D:\\Programs\\Acme");
  // An empty Program Files folder falls back to C:\Program Files, and '/' becomes '\'.
  EXPECT_EQ(ExpandDefaultDir("{PROGRAMFILES}/Acme", ""), "C:\\Program Files\\Acme");
  // A Program Files folder that already ends in '\' does not gain a second separator.
  EXPECT_EQ(ExpandDefaultDir("{ProgramFiles}\\Acme", "D:\\"), "D:\\Acme");
  EXPECT_EQ(ExpandDefaultDir("E:/Tools/Acme", "D:\\Programs"), "E:\\Tools\\Acme");
}

TEST(ProductBlockTest, RoundTripsAtTheEndOfAProgram) {
  TProductDetails details;
  details.Name = "Acme Viewer é";
  details.Version = "2.1";
  details.Publisher = "Acme, Inc.";
  details.Id = "AcmeViewer";
  details.DefaultDir = "{ProgramFiles}\\Acme";
  std::vector<std::uint8_t> program = Program("MZ program bytes");
  const std::vector<std::uint8_t> block = EncodeBlock(details);
  program.insert(program.end(), block.begin(), block.end());

  const TBlockRead read = ReadBlock(program);
  ASSERT_EQ(read.Status, TBlockStatus::Found) << read.Problem;
  EXPECT_EQ(read.Details, details);
  // BlockSize covers the whole appended block, so a caller can cut it off and get back the bare
  // program.
  EXPECT_EQ(read.BlockSize, block.size());

  // The default product's details survive the trip too, and a program without a block is it.
  const std::vector<std::uint8_t> defaults = EncodeBlock(TProductDetails{});
  EXPECT_EQ(ReadBlock(defaults).Details, TProductDetails{});
  const TBlockRead plain = ReadBlock(Program("MZ program bytes"));
  EXPECT_EQ(plain.Status, TBlockStatus::Absent);
  EXPECT_EQ(plain.Details, TProductDetails{});
}

TEST(ProductBlockTest, DamageIsToldApartFromAbsence) {
  TProductDetails details;
  details.Name = "Acme";
  details.Id = "Acme";
  const std::vector<std::uint8_t> good = EncodeBlock(details);
  // The footer starts with the block's length, stored low byte first, and the 8-byte magic follows
  // 4 bytes later.
  const std::size_t length_at = good.size() - kFooterSize;

  struct Case {
    const char* What;
    std::vector<std::uint8_t> Bytes;
  };
  std::vector<Case> cases;
  auto edited = [&](const char* what, auto edit) {
    std::vector<std::uint8_t> bytes = good;
    edit(bytes);
    cases.push_back({what, bytes});
  };
  edited("length too large", [&](auto& b) { b[length_at + 1] = 0x7F; });
  edited("length past the file", [&](auto& b) { b[length_at] = static_cast<std::uint8_t>(b[length_at] + 1); });
  edited("header changed", [&](auto& b) { b[0] = 'l'; });
  edited("id not key-safe", [&](auto& b) {
    const std::string text(b.begin(), b.end());
    // The 'A' of "id=Acme" becomes a space, giving the id " cme", which is not key-safe.
    b[text.find("id=Acme") + 3] = ' ';
  });
  edited("line without '='", [&](auto& b) {
    const std::string text(b.begin(), b.end());
    // The '=' of "name=" becomes ':', so that line no longer has a key=value form.
    b[text.find("name=") + 4] = ':';
  });
  for (const Case& c : cases) {
    std::vector<std::uint8_t> program = Program("MZ..");
    program.insert(program.end(), c.Bytes.begin(), c.Bytes.end());
    const TBlockRead read = ReadBlock(program);
    EXPECT_EQ(read.Status, TBlockStatus::Damaged) << c.What;
    EXPECT_FALSE(read.Problem.empty()) << c.What;
    EXPECT_EQ(read.Details, TProductDetails{}) << c.What;
  }

  // Unknown keys are skipped; missing ones keep their defaults.
  std::string body = std::string(kBodyHeader) + "\nfuture=1\nname=Acme\nid=Acme\n";
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  bytes.resize(bytes.size() + kFooterSize);
  // The body is shorter than 256 bytes, so the low byte alone holds its length; resize left the
  // other three length bytes at zero.
  bytes[body.size()] = static_cast<std::uint8_t>(body.size());
  std::copy(kBlockMagic, kBlockMagic + 8, bytes.begin() + static_cast<std::ptrdiff_t>(body.size() + 4));
  const TBlockRead read = ReadBlock(bytes);
  ASSERT_EQ(read.Status, TBlockStatus::Found) << read.Problem;
  EXPECT_EQ(read.Details.Name, "Acme");
  // No publisher line is present, so the default publisher "Lumetra" remains.
  EXPECT_EQ(read.Details.Publisher, "Lumetra");
}

}  // namespace
}  // namespace lumetra::product
