// ReadEntryTable + ExtractAllEntries on an arbitrary archive file.
//
// The fuzzer's bytes are written to <scratch>/archive.bin and extracted into
// <scratch>/parent/dest. A declared original size of up to 2 GB would have the LZH decoder
// fill the disk with decoded zero bits, so the progress callback raises once an entry has
// written more than kEntryCap bytes; like any failure during decoding, that ends the entry
// inside the component and the extraction goes on with the next one.
//
// Every entry is decoded from its own bytes only, and entries may not share bytes (but the
// members of one solid block, which share its run), so the whole extraction's output is
// bounded by the input: per entry, by what its length can code (LZH: 6 bytes per bit plus
// one match; LZRW1/KH: 32768 bytes per 3-byte block; LZMA: its method's bound), per block
// by what its stream can code, summed over its members, and the entries and blocks that
// produced anything lie in disjoint ranges of the file.
//
// The custom mutator (under libFuzzer) mutates as usual, then gives every run of
// consecutive member records (flags bit 1) the range of the first, so that mutated blocks
// still pass the layout check and reach the block reader and its decoding.
//
// Properties:
//  - ReadEntryTable answers true only with 1..501 entries, and leaves EntryCount at 0 when it
//    answers false; ExtractAllEntries then answers false without creating anything.
//  - ExtractAllEntries never throws and leaves neither the component nor the archive stream
//    behind.
//  - The bytes written per entry (the component's totals at its progress points; a
//    member's own bytes) stay within what the entry's length (a block: its stream) can
//    code, and the ranges of the entries and blocks that wrote anything do not overlap.
//  - Nothing escapes: after the extraction, the only new paths under the scratch directory
//    are regular files directly inside dest, each named as the bare name of an entry.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "LZRW1/lzrw1.h"
#include "LZRW1/stream_header.h"
#include "fuzz_support.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid_format.h"

// libFuzzer's own mutation; absent (and never called) in the replay build.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size)
    __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using lumetra::fuzz::ListTree;
using namespace lumetra::ppacker;

constexpr std::int32_t kEntryCap = 64 * 1024;

std::int64_t g_written[kMaxEntries];  // most bytes seen written, per entry

void CapProgress() {
  std::int32_t read = 0;
  std::int32_t written = 0;
  GetProgressCounts(read, written);
  FUZZ_CHECK(Unpacker != nullptr);
  FUZZ_CHECK(LastEntry.Index >= 0 && LastEntry.Index < EntryCount);
  std::int64_t& most = g_written[LastEntry.Index];
  most = std::max<std::int64_t>(most, written);
  if (written > kEntryCap) throw std::runtime_error("entry output cap reached");
}

// The most bytes a stream of `length` bytes starting with `id` can decode to.
std::int64_t MostDecoded(std::int32_t id, std::int64_t length) {
  const std::int64_t body = std::max<std::int64_t>(0, length - 8);
  if (id == lumetra::lzrw1::IdLZH) return 48 * (body + 1) + 59;
  if (id == lumetra::lzrw1::IdLZRW1KH) return 32768 * (body / 3);
  if (lumetra::lzrw1::IsMethodId(id)) return lumetra::lzrw1::MaxDecodedSize(id, length);
  return 0;
}

bool IsMember(const TFileEntry& entry) { return (EntryFlags(entry) & kEntrySolidMember) != 0; }

std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}


std::int32_t IdAt(const std::uint8_t* data, std::size_t size, std::int64_t offset) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) + 4 > size) return 0;
  const std::uint8_t* p = data + offset;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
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

  std::fill(std::begin(g_written), std::end(g_written), 0);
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

  // What was written is backed by the input. The members of a block (consecutive records
  // of one range) count together, against the block's stream.
  std::vector<std::pair<std::int64_t, std::int64_t>> producing;
  for (std::int32_t i = 0; i < EntryCount;) {
    const TFileEntry& entry = EntryTable[i];
    std::int32_t count = 1;
    while (IsMember(entry) && i + count < EntryCount && IsMember(EntryTable[i + count]) &&
           EntryTable[i + count].StartPos == entry.StartPos && EntryTable[i + count].EndPos == entry.EndPos) {
      ++count;
    }
    std::int64_t written = 0;
    for (std::int32_t k = 0; k < count; ++k) written += g_written[i + k];
    const std::int64_t length = std::int64_t{entry.EndPos} - entry.StartPos;
    if (written != 0) {
      if (IsMember(entry)) {
        const std::int64_t stream = std::int64_t{entry.StartPos} + kBlockHeaderSize;
        FUZZ_CHECK(written <= MostDecoded(IdAt(data, size, stream), length - kBlockHeaderSize));
      } else {
        FUZZ_CHECK(written <= MostDecoded(IdAt(data, size, entry.StartPos), length));
      }
      producing.emplace_back(entry.StartPos, entry.EndPos);
    }
    i += count;
  }
  std::sort(producing.begin(), producing.end());
  for (std::size_t i = 1; i < producing.size(); ++i) {
    FUZZ_CHECK(producing[i].first >= producing[i - 1].second);
  }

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

// Mutates as libFuzzer does, then keeps the members of each block on one range: every run
// of consecutive member records gets the first one's StartPos and EndPos.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int /*seed*/) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (size < 4) return size;
  const std::int64_t count = static_cast<std::int32_t>(LoadLe32(data + size - 4));
  const std::int64_t record = static_cast<std::int64_t>(sizeof(TFileEntry));
  if (count < 1 || count > kMaxEntries || static_cast<std::int64_t>(size) < 4 + record * count) return size;
  std::uint8_t* records = data + size - 4 - record * count;
  auto member = [&](std::int64_t i) {
    const std::uint8_t* r = records + record * i;
    return r[0] == kEntrySignature.size() && std::equal(kEntrySignature.begin(), kEntrySignature.end(), r + 1) &&
           (r[kEntryFlagsOffset] & kEntrySolidMember) != 0;
  };
  for (std::int64_t i = 1; i < count; ++i) {
    if (!member(i) || !member(i - 1)) continue;
    std::memcpy(records + record * i + kStartPosOffset, records + record * (i - 1) + kStartPosOffset, 8);
  }
  return size;
}
