// Temporaries beside a path and the rename that puts them in place.
#include "filesys/replace_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

namespace lumetra::filesys {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests apart, and the remove_all clears
    // what an interrupted earlier run left.
    dir_ = fs::temp_directory_path() /
           ("lumetra-replace-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReplaceFileTest, TemporaryBesideTheTargetIsPrivateAndRenamedOverALinkNotThroughIt) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path target = dir_ / "out.bin";
  // The target is a symlink to victim, so the checks below can tell replacing the link from
  // writing through it.
  fs::create_symlink(victim, target);

  std::string path;
  std::string error;
  auto stream = CreateTemporaryBeside(target.string(), path, error);
  ASSERT_NE(stream, nullptr) << error;
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(stream->Write("new", 3), 3);
  // Closes the temporary before its mode is changed and it is renamed.
  stream.reset();

  // The mode of a new executable: 0777 less the file-creation mask.
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  // Asking for execute bits should give 0777 less the mask; for example, a mask of 022 gives 0755,
  // while NewFileMode gives 0666 less 022, that is 0644.
  GiveNewFileMode(path, 0111);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
  EXPECT_EQ(NewFileMode(), 0666 & ~mask);

  ASSERT_TRUE(ReplaceByRename(path, target.string(), error)) << error;
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Contents(target), "new");
  EXPECT_EQ(Contents(victim), "keep me");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplaceFileTest, FailuresSayWhy) {
  std::string path;
  std::string error;
  // The parent folder "missing" does not exist, so no temporary can be made beside the path.
  EXPECT_EQ(CreateTemporaryBeside((dir_ / "missing" / "out.bin").string(), path, error), nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  // The source does not exist, so the rename must fail.
  EXPECT_FALSE(ReplaceByRename((dir_ / "absent").string(), (dir_ / "out.bin").string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace lumetra::filesys
