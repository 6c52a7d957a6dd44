// The stream layer: file streams by name (open, create/replace, read to the end, seek,
// size, delete) and the memory stream.
#include "LZRW1/streams.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "test_support.h"

namespace lumetra::lzrw1::testing {
namespace {

// For a missing file, OpenRead returns null, FileSizeByName returns a negative size and
// DeleteFileByName returns false.
TEST(FileStream, OpenReadOfMissingFileGivesNull) {
  ScratchDir dir;
  EXPECT_EQ(TFileStream::OpenRead(dir.File("missing.bin")), nullptr);
  EXPECT_LT(FileSizeByName(dir.File("missing.bin")), 0);
  EXPECT_FALSE(DeleteFileByName(dir.File("missing.bin")));
}

TEST(FileStream, CreateInMissingDirectoryGivesNull) {
  ScratchDir dir;
  // Create does not make the missing parent directories, so the open fails.
  EXPECT_EQ(TFileStream::Create(dir.File("no/such/dir/out.bin")), nullptr);
}

TEST(FileStream, DirectoryIsNoInputFile) {
  ScratchDir dir;
  // dir.File("") names the scratch directory itself, which is refused both as a stream and as
  // something with a size.
  EXPECT_EQ(TFileStream::OpenRead(dir.File("")), nullptr);
  EXPECT_LT(FileSizeByName(dir.File("")), 0);
}

TEST(FileStream, CreateReplacesAndReadsBack) {
  ScratchDir dir;
  const std::string path = dir.File("data.bin");
  // The path is first filled with 5000 other bytes, so a Size of 0 right after Create shows that
  // the old content was cut away.
  WriteFile(path, RandomBytes(5000));

  const Bytes data = TextBytes(70000);
  {
    // The inner scope destroys out and closes the file before FileSizeByName checks the size on
    // disk.
    auto out = TFileStream::Create(path);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Size(), 0);  // replaced, not appended to
    EXPECT_EQ(out->Write(data.data(), 70000), 70000);
    EXPECT_EQ(out->Size(), 70000);
  }
  EXPECT_EQ(FileSizeByName(path), 70000);

  auto in = TFileStream::OpenRead(path);
  ASSERT_NE(in, nullptr);
  // Other readers and writers are allowed while it is open.
  auto second = TFileStream::OpenRead(path);
  EXPECT_NE(second, nullptr);

  Bytes block(32768);
  // Blocks of 32768 bytes: two full reads reach 65536, the third returns the remaining 70000 -
  // 65536 = 4464 bytes, and the fourth returns 0 at the end.
  EXPECT_EQ(in->Read(block.data(), 32768), 32768);
  EXPECT_EQ(in->Seek(0, SeekOrigin::Current), 32768);
  EXPECT_EQ(in->Read(block.data(), 32768), 32768);
  EXPECT_EQ(in->Read(block.data(), 32768), 70000 - 65536);  // short only at the end
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + (70000 - 65536), data.begin() + 65536));
  EXPECT_EQ(in->Read(block.data(), 32768), 0);
  EXPECT_EQ(in->Size(), 70000);

  // Seek returns the new absolute position: 10 before the end of 70000 bytes is 69990. A target
  // before the start returns a negative value.
  EXPECT_EQ(in->Seek(-10, SeekOrigin::End), 69990);
  EXPECT_EQ(in->Seek(5, SeekOrigin::Begin), 5);
  EXPECT_LT(in->Seek(-1, SeekOrigin::Begin), 0);
  EXPECT_EQ(in->Write(data.data(), 1), -1);  // opened for reading only
  EXPECT_EQ(in->Read(block.data(), -1), -1);

  // Both readers are released before the delete, so no handle is left open on the file.
  in.reset();
  second.reset();
  EXPECT_TRUE(DeleteFileByName(path));
  EXPECT_FALSE(Exists(path));
}

TEST(FileStream, SeeksBeyondFourGigabytes) {
  ScratchDir dir;
  auto out = TFileStream::Create(dir.File("big.bin"));
  ASSERT_NE(out, nullptr);
  // The target is 2^32 + 7 = 4294967303, which would come back as 7 if any step kept only the low
  // 32 bits.
  const std::int64_t far = (std::int64_t{1} << 32) + 7;
  EXPECT_EQ(out->Seek(far, SeekOrigin::Begin), far);
  EXPECT_EQ(out->Seek(0, SeekOrigin::Current), far);
}

#ifndef _WIN32
// CreateNew never writes through a name that is already taken: a symbolic link planted
// under it (to a file, or dangling) makes it fail and leaves the link's target alone.
TEST(FileStream, CreateNewRefusesEveryTakenName) {
  ScratchDir dir;
  const std::string victim = dir.File("victim");
  WriteFile(victim, TextBytes(100));
  const struct {
    const char* what;
    void (*plant)(const std::string& name, const std::string& victim);
  } cases[] = {
      {"link to a file", [](const std::string& n, const std::string& v) { std::filesystem::create_symlink(v, n); }},
      {"dangling link", [](const std::string& n, const std::string& v) { std::filesystem::create_symlink(v + ".none", n); }},
      {"regular file", [](const std::string& n, const std::string&) { WriteFile(n, Bytes(3, 7)); }},
  };
  // Every case plants its link or file under the same name and removes it at the end of the pass,
  // so the next case starts with the name free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = dir.File("planted");
    c.plant(name, victim);
    EXPECT_EQ(TFileStream::CreateNew(name), nullptr);
    EXPECT_EQ(ReadFile(victim), TextBytes(100));
    // Through a dangling link, CreateNew must not create the file the link points to.
    EXPECT_FALSE(std::filesystem::exists(victim + ".none"));
    std::filesystem::remove(name);
  }
}

TEST(FileStream, NewAndAnonymousFilesAreOwnerOnlyFromTheStart) {
  ScratchDir dir;
  // With the umask at 0, the owner-only mode can only come from CreateNew and CreateAnonymous
  // themselves. The old umask is restored before any ASSERT can end the test early.
  const mode_t saved = ::umask(0);  // the mode must not rely on the umask
  auto fresh = TFileStream::CreateNew(dir.File("fresh"));
  auto anonymous = TFileStream::CreateAnonymous(dir.File(""));
  ::umask(saved);
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(std::filesystem::status(dir.File("fresh")).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Bytes data = RandomBytes(70000);
  ASSERT_EQ(anonymous->Write(data.data(), 70000), 70000);
  ASSERT_EQ(anonymous->Seek(0, SeekOrigin::Begin), 0);
  Bytes back(70000);
  EXPECT_EQ(anonymous->Read(back.data(), 70000), 70000);
  EXPECT_EQ(back, data);
  std::size_t names = 0;
  // After both creations the directory holds one entry, "fresh", so the anonymous file's data
  // round trips without a directory name.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.File(""))) ++names;
  EXPECT_EQ(names, 1u) << "the anonymous file has no name in the directory";
}

TEST(FileStream, TemporaryNamesStayBesideTheirTargetAndDiffer) {
  const std::string a = TemporaryNameBeside("dir/sub/setup.exe");
  const std::string b = TemporaryNameBeside("dir/sub/setup.exe");
  // The temporary name stays in the target's directory and is a dot, the target's name and another
  // dot followed by a part that differs between calls.
  EXPECT_EQ(a.rfind("dir/sub/.setup.exe.", 0), 0u) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(TemporaryNameBeside("plain").rfind(".plain.", 0), 0u);
}
#endif

TEST(MemoryStream, ReadWriteSeek) {
  TMemoryStream stream(Bytes{1, 2, 3, 4, 5});
  std::uint8_t buf[8] = {};
  EXPECT_EQ(stream.Read(buf, 3), 3);
  EXPECT_EQ(stream.Position(), 3);
  EXPECT_EQ(stream.Read(buf, 8), 2);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(stream.Read(buf, 8), 0);

  // Six before the end of five bytes is position -1, so the seek fails.
  EXPECT_LT(stream.Seek(-6, SeekOrigin::End), 0);
  EXPECT_EQ(stream.Position(), 5);  // a failed seek does not move
  // Seeking past the end is allowed. A read there returns 0, and a write there fills positions 5
  // and 6 with zeros first, making the size 8.
  EXPECT_EQ(stream.Seek(7, SeekOrigin::Begin), 7);
  EXPECT_EQ(stream.Read(buf, 1), 0);
  const std::uint8_t nine = 9;
  EXPECT_EQ(stream.Write(&nine, 1), 1);  // the gap fills with zeros
  EXPECT_EQ(stream.Bytes(), (Bytes{1, 2, 3, 4, 5, 0, 0, 9}));
  EXPECT_EQ(stream.Size(), 8);
  // From position 8, moving back 2 gives 6.
  EXPECT_EQ(stream.Seek(-2, SeekOrigin::Current), 6);
  EXPECT_EQ(stream.Write(&nine, -1), -1);
  EXPECT_EQ(stream.Read(buf, -1), -1);
}

}  // namespace
}  // namespace lumetra::lzrw1::testing
