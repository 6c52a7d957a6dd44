// Helpers of the payload archive tests: a scratch directory, whole-file I/O, sample data,
// a tiny stub, installers built with the builder, and in-place patches of entry records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "ppackerunit/builder.h"
#include "ppackerunit/ppackerunit.h"
#include "solid_assembly.h"
#include "test_support/bytes.h"
#include "test_support/in_memory.h"
#include "test_support/scratch_dir.h"

namespace lumetra::ppacker::testing {

namespace fs = std::filesystem;
using test_support::Bytes;

// tests/support's scratch directory, with the paths the suites spell dir / "name".
class TempDir : public test_support::ScratchDir {
 public:
  TempDir() : test_support::ScratchDir("lmarc") {}

  const fs::path& path() const { return Path(); }
  std::string operator/(const std::string& name) const { return File(name); }
};

using test_support::ReadFile;
using test_support::WriteFile;

// Compressible sample data: words from a small vocabulary, chosen by a fixed seed.
inline Bytes SampleData(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"screen ", "saver ",  "lumetra ", "engine ",
                                       "frame ",  "colour ", "\r\n",      "0123 "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const char* word = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), word, word + std::strlen(word));
  }
  out.resize(size);
  return out;
}

// A stub of an odd length, so that the padding before the records is exercised.
inline Bytes TinyStub() { return Bytes{'M', 'Z', 's', 't', 'u', 'b', 0, 1, 2, 3, 4, 5, 6}; }

struct SampleFile {
  std::string name;
  Bytes data;
};

// Writes each file into dir/in and builds dir/setup.exe from dir/stub.exe; returns the
// installer's path.
inline std::string BuildSample(const TempDir& dir, const std::vector<SampleFile>& files,
                               const Bytes& stub = TinyStub()) {
  fs::create_directories(dir.path() / "in");
  WriteFile(dir / "stub.exe", stub);
  std::vector<BuildInput> inputs;
  for (const SampleFile& f : files) {
    const std::string source = (dir.path() / "in" / f.name).string();
    WriteFile(source, f.data);
    inputs.push_back({source, ""});
  }
  const std::string installer = dir / "setup.exe";
  BuildInstaller(dir / "stub.exe", inputs, installer);
  return installer;
}

using test_support::LoadLe32;
using test_support::StoreLe32;

// File offset of record Index of an unsigned archive held in bytes.
inline std::size_t RecordOffset(const Bytes& bytes, std::int32_t index) {
  const std::int32_t count = LoadLe32(bytes, bytes.size() - 4);
  return bytes.size() - 4 - sizeof(TFileEntry) * static_cast<std::size_t>(count) +
         sizeof(TFileEntry) * static_cast<std::size_t>(index);
}

// The record as stored (the struct is the byte image on a little-endian host).
inline TFileEntry RecordAt(const Bytes& bytes, std::int32_t index) {
  TFileEntry entry;
  std::memcpy(&entry, bytes.data() + RecordOffset(bytes, index), sizeof entry);
  return entry;
}

// Rewrites record Index of the archive at path through edit.
inline void PatchRecord(const std::string& path, std::int32_t index,
                        const std::function<void(TFileEntry&)>& edit) {
  Bytes bytes = ReadFile(path);
  TFileEntry entry = RecordAt(bytes, index);
  edit(entry);
  std::memcpy(bytes.data() + RecordOffset(bytes, index), &entry, sizeof entry);
  WriteFile(path, bytes);
}

inline void SetShortString(std::uint8_t* field, const std::string& text) {
  std::memset(field, 0, kNameCapacity + 1);
  field[0] = static_cast<std::uint8_t>(text.size());
  std::memcpy(field + 1, text.data(), text.size());
}

// Assembles an installer into dir/name (TinyStub in front); returns its path.
inline std::string WriteAssembled(const TempDir& dir, const std::vector<AssembledUnit>& units,
                                  std::vector<AssembledRun>* runs = nullptr,
                                  const std::string& name = "solid.exe") {
  const std::string path = dir / name;
  WriteFile(path, AssembleInstaller(TinyStub(), units, runs));
  return path;
}

// Puts the process-wide extraction state back to its start-up values.
inline void ResetExtractionState() {
  TableLoaded = false;
  EntryCount = 0;
  CurrentEntrySize = 0;
  CurrentFileName.clear();
  DefaultExtraction.Progress = {};
  DefaultExtraction.DecodeThreads = 1;
  lzrw1::ProgressCallback = nullptr;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetExtractionState(); }
  void TearDown() override {
    EXPECT_EQ(Unpacker, nullptr);
    EXPECT_EQ(ArchiveStream, nullptr);
    ResetExtractionState();
  }
  TempDir dir_;
};

}  // namespace lumetra::ppacker::testing
