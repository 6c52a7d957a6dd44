// The temporaries' name pattern and the removal of stale temporaries from a directory.
#include "filesys/temporary.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "filesys/new_file.h"

namespace lumetra::filesys {
namespace {

namespace fs = std::filesystem;
using io::IsTemporaryName;
using io::TemporaryName;

TEST(TemporaryName, PatternIsDotLumetraDashSomethingDotTmpInAnyCase) {
  std::string made;
  ASSERT_TRUE(TemporaryName(made));
  EXPECT_TRUE(IsTemporaryName(made)) << made;
  const struct {
    const char* name;
    bool matches;
  } cases[] = {
      {".lumetra-x.tmp", true},
      {".LUMETRA-0123456789ABCDEF.TMP", true},
      {".Lumetra-a b.Tmp", true},
      {".lumetra-.tmp", false},  // nothing between
      {".lumetra-x.tmp.bak", false},
      {"lumetra-x.tmp", false},
      {".lumetra_x.tmp", false},
      {".lumetra-x.tm", false},
      {"uninstall.dat", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.matches) << c.name;
}

class StaleTemporariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumetra-stale-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(dir_ = root_ / "dest");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::set<std::string> Listing() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path root_;
  fs::path dir_;
};

// Only regular files of the pattern that nobody holds go. Live temporaries (a TNewFile being
// written, or any file its writer holds locked), links of the pattern (to a file, to a
// folder, dangling), folders, FIFOs and other names stay, and no link is followed.
TEST_F(StaleTemporariesTest, RemovesOnlyUnheldRegularFilesOfThePattern) {
  Write(dir_ / ".lumetra-0123456789abcdef.tmp", "stale");
  Write(dir_ / ".LUMETRA-OLD.TMP", "stale, other case");
  Write(dir_ / "keep.txt", "the user's");
  Write(dir_ / ".lumetra-x.tmp.bak", "not the pattern");
  Write(root_ / "outside.tmp", "outside");
  fs::create_directories(root_ / "outside-dir");
  Write(root_ / "outside-dir" / ".lumetra-inner.tmp", "in the folder a link leads to");
  fs::create_symlink(root_ / "outside.tmp", dir_ / ".lumetra-link.tmp");
  fs::create_symlink(root_ / "outside-dir", dir_ / ".lumetra-dirlink.tmp");
  fs::create_symlink(root_ / "gone", dir_ / ".lumetra-dangling.tmp");
  fs::create_directory(dir_ / ".lumetra-folder.tmp");
  Write(dir_ / ".lumetra-folder.tmp" / "inside", "x");
  ASSERT_EQ(::mkfifo((dir_ / ".lumetra-fifo.tmp").c_str(), 0600), 0);
  // Held by another open file description, as a writer in another process holds it.
  Write(dir_ / ".lumetra-held.tmp", "being written");
  const int held = ::open((dir_ / ".lumetra-held.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::string error;
  auto directory = TDirectory::Open(dir_.string(), error);
  ASSERT_NE(directory, nullptr) << error;
  auto live = TNewFile::Create(*directory, error);
  ASSERT_NE(live, nullptr) << error;
  const std::string live_name = fs::path(live->TemporaryPath()).filename().string();

  std::set<std::string> expected = Listing();
  expected.erase(".lumetra-0123456789abcdef.tmp");
  expected.erase(".LUMETRA-OLD.TMP");
  EXPECT_EQ(RemoveStaleTemporaries(*directory), 2);
  EXPECT_EQ(Listing(), expected);
  EXPECT_EQ(Read(root_ / "outside.tmp"), "outside");
  EXPECT_TRUE(fs::exists(root_ / "outside-dir" / ".lumetra-inner.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / ".lumetra-folder.tmp" / "inside"));

  // Once its holder lets go, a temporary is stale; a committed one is no temporary.
  ::close(held);
  ASSERT_TRUE(live->Commit("done.txt", false, error)) << error;
  expected.erase(".lumetra-held.tmp");
  expected.erase(live_name);
  expected.insert("done.txt");
  EXPECT_EQ(RemoveStaleTemporaries(dir_.string()), 1);
  EXPECT_EQ(Listing(), expected);
}

}  // namespace
}  // namespace lumetra::filesys
