// ReadEntryTable + ExtractAllEntries on an arbitrary archive file.
//
// The fuzzer's bytes are written to <scratch>/archive.bin and extracted into
// <scratch>/parent/dest. A declared original size of up to 2 GB would have the LZH decoder
// fill the disk with decoded zero bits, so the progress callback raises once an entry has
// written more than kEntryCap bytes; like any failure during decoding, that ends the entry
// inside the component and the extraction goes on with the next one.
//
// Properties:
//  - ReadEntryTable answers true only with 1..501 entries, and leaves EntryCount at 0 when it
//    answers false; ExtractAllEntries then answers false without creating anything.
//  - ExtractAllEntries never throws and leaves neither the component nor the archive stream
//    behind.
//  - Nothing escapes: after the extraction, the only new paths under the scratch directory
//    are regular files directly inside dest, each named as the bare name of an entry.
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "LZRW1/lzrw1.h"
#include "fuzz_support.h"
#include "ppackerunit/ppackerunit.h"

namespace {

namespace fs = std::filesystem;
using lumetra::fuzz::ListTree;
using namespace lumetra::ppacker;

constexpr std::int32_t kEntryCap = 64 * 1024;

void CapProgress() {
  std::int32_t read = 0;
  std::int32_t written = 0;
  GetProgressCounts(read, written);
  FUZZ_CHECK(Unpacker != nullptr);
  if (written > kEntryCap) throw std::runtime_error("entry output cap reached");
}

struct Scratch {
  lumetra::fuzz::ScratchDir dir{"archive"};
  fs::path archive = dir.Path() / "archive.bin";
  fs::path dest = dir.Path() / "parent" / "dest";
  Scratch() { fs::create_directories(dest); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  lumetra::fuzz::WriteFile(scratch.archive, {data, size});
  const std::set<std::string> before = ListTree(scratch.dir.Path());

  const bool table = ReadEntryTable(scratch.archive.string());
  FUZZ_CHECK(TableLoaded == table);
  if (table) {
    FUZZ_CHECK(EntryCount >= 1 && EntryCount <= kMaxEntries);
  } else {
    FUZZ_CHECK(EntryCount == 0);
  }
  std::set<std::string> names;
  for (std::int32_t i = 0; i < EntryCount; ++i) names.insert(BareFileName(EntryFileName(EntryTable[i])));

  bool extracted = false;
  try {
    extracted = ExtractAllEntries(scratch.archive.string(), scratch.dest.string(), &CapProgress);
  } catch (...) {
    FUZZ_CHECK(!"ExtractAllEntries raised");
  }
  lumetra::lzrw1::ProgressCallback = nullptr;
  FUZZ_CHECK(Unpacker == nullptr);
  FUZZ_CHECK(ArchiveStream == nullptr);
  if (!table) FUZZ_CHECK(!extracted);

  const std::set<std::string> after = ListTree(scratch.dir.Path());
  for (const std::string& path : after) {
    if (before.count(path) != 0) continue;
    static const std::string kDestPrefix = "parent/dest/";
    FUZZ_CHECK(path.compare(0, kDestPrefix.size(), kDestPrefix) == 0);
    const std::string name = path.substr(kDestPrefix.size());
    FUZZ_CHECK(name.find('/') == std::string::npos);  // also: not a directory
    FUZZ_CHECK(names.count(name) != 0);
    FUZZ_CHECK(fs::is_regular_file(scratch.dest / name));
  }
  for (const std::string& path : before) FUZZ_CHECK(after.count(path) != 0);

  lumetra::fuzz::EmptyDir(scratch.dest);
  return 0;
}
