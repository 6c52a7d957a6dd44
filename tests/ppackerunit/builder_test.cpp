// Tests of the installer builder: the bytes it writes (stub, streams and their checksum
// trailers back to back, padding, records field by field, count), reproducible output, replacement of an existing output,
// the inputs it refuses, and its progress reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "LZMA/lzma.h"
#include "LZMA/x86_filter.h"
#include "LZRW1KH/lzrw1kh.h"
#include "archive_support.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/solid_format.h"
#include "test_support/name_rules.h"
#include "test_support/tiny_pe.h"

namespace lumetra::ppacker::testing {
namespace {

using BuilderTest = ArchiveTest;

// Names in dir that a build writing setup.exe may have left: its temporary file beside it,
// or an old-style "setup.exe.part".
std::vector<std::string> LeftBehind(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".setup.exe.", 0) == 0 || name == "setup.exe.part") names.push_back(name);
  }
  return names;
}

// A short string field: length byte, the characters, zeros to the end of the capacity.
void ExpectShortString(const std::uint8_t* field, std::size_t capacity, const std::string& text) {
  ASSERT_EQ(field[0], text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(field + 1), text.size()), text);
  for (std::size_t i = 1 + text.size(); i <= capacity; ++i) {
    ASSERT_EQ(field[i], 0) << "byte " << i << " after \"" << text << "\"";
  }
}

TEST_F(BuilderTest, WritesStubStreamsRecordsAndCountAtTheirOffsets) {
  const std::vector<SampleFile> files = {
      {"alpha.dat", SampleData(5000, 1)},
      {"empty.txt", {}},
      {"gamma.bin", SampleData(70000, 2)},  // more than two 32768-byte blocks
  };
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  std::vector<BuildInput> inputs;
  for (const SampleFile& f : files) {
    WriteFile(dir_ / ("in/" + f.name), f.data);
    inputs.push_back({dir_ / ("in/" + f.name), ""});
  }
  inputs[2].Name = "Gamma Installed.bin";  // an explicit name replaces the file's own
  const std::vector<BuiltEntry> built = BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "setup.exe");
  const Bytes bytes = ReadFile(dir_ / "setup.exe");
  const Bytes stub = TinyStub();

  ASSERT_GT(bytes.size(), stub.size() + 3 * 428 + 4);
  EXPECT_TRUE(std::equal(stub.begin(), stub.end(), bytes.begin()));
  EXPECT_EQ(bytes.size() % 8, 0u) << "length aligned for a code signature";
  ASSERT_EQ(LoadLe32(bytes, bytes.size() - 4), 3);
  const std::size_t table = bytes.size() - 4 - 3 * 428;

  std::int64_t expected_start = static_cast<std::int64_t>(stub.size());
  const std::string names[] = {"alpha.dat", "empty.txt", "Gamma Installed.bin"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const std::uint8_t* record = bytes.data() + table + 428 * static_cast<std::size_t>(i);
    // The signature, then the flags byte: every entry ends in a checksum trailer.
    ExpectShortString(record + 0, 8, "LMFILEID");
    EXPECT_EQ(record[kEntryFlagsOffset], kEntryHasTrailer);
    for (std::size_t b = kEntryFlagsOffset + 1; b < 16; ++b) EXPECT_EQ(record[b], 0) << "signature byte " << b;
    const std::int32_t start = LoadLe32(bytes, table + 428 * static_cast<std::size_t>(i) + 16);
    const std::int32_t end = LoadLe32(bytes, table + 428 * static_cast<std::size_t>(i) + 20);
    EXPECT_EQ(start, expected_start) << "streams lie back to back in entry order";
    ExpectShortString(record + 24, 200, names[i]);
    ExpectShortString(record + 225, 200, names[i]);  // the name, never the path read
    EXPECT_EQ(record[426], 0);
    EXPECT_EQ(record[427], 0);

    // The stream, then its 32-byte trailer describing the file's bytes.
    ASSERT_GE(end - start, 8 + kTrailerSize);
    const Bytes stream(bytes.begin() + start, bytes.begin() + end - kTrailerSize);
    const Bytes trailer(bytes.begin() + end - kTrailerSize, bytes.begin() + end);
    Digester digester;
    digester.Update(files[static_cast<std::size_t>(i)].data.data(), files[static_cast<std::size_t>(i)].data.size());
    const auto expected_trailer = StoreTrailer(digester.Result());
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), expected_trailer.begin()));
    EXPECT_EQ(LoadLe32(stream, 0), lzrw1::IdLZH);
    EXPECT_EQ(LoadLe32(stream, 4), static_cast<std::int32_t>(files[static_cast<std::size_t>(i)].data.size()));
    EXPECT_EQ(test_support::DecodeInMemory(stream).bytes, files[static_cast<std::size_t>(i)].data);

    EXPECT_EQ(built[static_cast<std::size_t>(i)].Name, names[i]);
    EXPECT_EQ(built[static_cast<std::size_t>(i)].OriginalSize, static_cast<std::int64_t>(files[static_cast<std::size_t>(i)].data.size()));
    EXPECT_EQ(built[static_cast<std::size_t>(i)].PackedSize, end - start);
    expected_start = end;
  }
  // Between the last stream and the records: fewer than 8 zero bytes of padding.
  ASSERT_LE(expected_start, static_cast<std::int64_t>(table));
  EXPECT_LT(static_cast<std::int64_t>(table) - expected_start, 8);
  EXPECT_TRUE(std::all_of(bytes.begin() + expected_start, bytes.begin() + static_cast<std::ptrdiff_t>(table),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BuilderTest, SameInputsGiveIdenticalBytes) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  WriteFile(dir_ / "in/a.dat", SampleData(40000, 7));
  WriteFile(dir_ / "in/b.dat", SampleData(300, 8));
  const std::vector<BuildInput> inputs = {{dir_ / "in/a.dat", ""}, {dir_ / "in/b.dat", ""}};
  BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "one.exe");
  BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "two.exe");
  EXPECT_EQ(ReadFile(dir_ / "one.exe"), ReadFile(dir_ / "two.exe"));
}

// The record keeps the entry's name where builders once kept the path they read: the same
// files built from a relative path and from a deep absolute one (longer than the record's
// 200 bytes and than Windows' classic 260) give the same bytes. The output replaces an
// older, longer file and leaves nothing else behind.
TEST_F(BuilderTest, BytesDoNotDependOnWhereTheInputsLie) {
  fs::path deep = dir_.path();
  while (deep.string().size() <= 300) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  const Bytes data = SampleData(5000, 3);
  WriteFile(dir_ / "in/x.dat", data);
  WriteFile(deep / "x.dat", data);
  WriteFile(dir_ / "setup.exe", Bytes(200000, 0xEE));  // older, longer output

  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  try {
    BuildInstaller("stub.exe", {{"in/x.dat", ""}}, "setup.exe");
  } catch (...) {
    fs::current_path(saved);
    throw;
  }
  fs::current_path(saved);
  BuildInstaller(dir_ / "stub.exe", {{(deep / "x.dat").string(), ""}}, dir_ / "deep.exe");

  const Bytes bytes = ReadFile(dir_ / "setup.exe");
  ASSERT_EQ(LoadLe32(bytes, bytes.size() - 4), 1);
  const TFileEntry entry = RecordAt(bytes, 0);
  EXPECT_EQ(EntrySourcePath(entry), "x.dat");
  EXPECT_EQ(EntryFileName(entry), "x.dat");
  EXPECT_EQ(entry.StartPos, static_cast<std::int32_t>(TinyStub().size()));
  EXPECT_TRUE(ReadFile(dir_ / "deep.exe") == bytes) << "the build directory leaked into the installer";
  EXPECT_TRUE(LeftBehind(dir_.path()).empty());
}

struct RefusedBuild {
  const char* what;
  std::vector<BuildInput> (*inputs)(const TempDir&);
  const char* message_part;  // the file or name the message must name, and the reason
};

std::vector<BuildInput> One(const TempDir& d, const std::string& name) {
  return {{d / "in/a.dat", name}};
}

const RefusedBuild kRefused[] = {
    {"no entries", [](const TempDir&) { return std::vector<BuildInput>{}; }, "no files to pack"},
    {"502 entries",
     [](const TempDir& d) {
       std::vector<BuildInput> v;
       for (int i = 0; i < 502; ++i) v.push_back({d / "in/a.dat", "f" + std::to_string(i)});
       return v;
     },
     "at most 501"},
    {"name of 201 bytes", [](const TempDir& d) { return One(d, std::string(201, 'n')); },
     "longer than 200 bytes"},
    {"control character", [](const TempDir& d) { return One(d, "a\tb.dat"); }, "control character"},
#ifndef _WIN32
    {"byte outside ASCII", [](const TempDir& d) { return One(d, "caf\xE9.txt"); }, "outside ASCII"},
#endif
    {"empty bare name", [](const TempDir& d) { return std::vector<BuildInput>{{d / "in/", ""}}; },
     "name is empty"},
    {"dot", [](const TempDir& d) { return One(d, "."); }, "\".\" is no file name"},
    {"dot dot", [](const TempDir& d) { return One(d, ".."); }, "\"..\" is no file name"},
    {"drive part", [](const TempDir& d) { return One(d, "C:a.dat"); }, "not a bare file name"},
    {"backslash", [](const TempDir& d) { return One(d, "sub\\a.dat"); }, "not a bare file name"},
    {"slash", [](const TempDir& d) { return One(d, "sub/a.dat"); }, "not a bare file name"},
    {"reserved device name", [](const TempDir& d) { return One(d, "con.txt"); }, "reserved"},
    {"numbered device name", [](const TempDir& d) { return One(d, "LPT1"); }, "reserved"},
    {"trailing dot", [](const TempDir& d) { return One(d, "a."); }, "ends with '.' or ' '"},
    {"wildcard", [](const TempDir& d) { return One(d, "a*.dat"); }, "refuses"},
    {"same name ignoring case",
     [](const TempDir& d) {
       return std::vector<BuildInput>{{d / "in/a.dat", "Readme.txt"}, {d / "in/a.dat", "README.TXT"}};
     },
     "\"README.TXT\" is already used"},
    {"missing input", [](const TempDir& d) { return std::vector<BuildInput>{{d / "in/missing.dat", ""}}; },
     "missing.dat: cannot open file"},
};

// Pseudo-random bytes in which every period-th stretch of `repeat` bytes copies the
// stretch before it: more repeats, more that the fast coder finds.
Bytes NoiseWithRepeats(std::size_t size, std::size_t period, std::size_t repeat) {
  std::mt19937 rng(77);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 24);
  for (std::size_t at = period; repeat > 0 && at + repeat <= size; at += period) {
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at - repeat), repeat,
                out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// The fast coder's output for data's first (up to) two 32768-byte pieces, in percent.
double FastPercent(const Bytes& data) {
  lzrw1kh::TLZR coder;
  Bytes coded(lzrw1kh::CompressBound(32768));
  std::size_t sampled = 0;
  std::size_t packed = 0;
  for (std::size_t at = 0; at < std::min<std::size_t>(data.size(), 65536); at += 32768) {
    const std::size_t n = std::min<std::size_t>(32768, data.size() - at);
    packed += coder.CompressBlock(std::span<const std::uint8_t>(data.data() + at, n), coded);
    sampled += n;
  }
  return 100.0 * static_cast<double>(packed) / static_cast<double>(sampled);
}

TEST(AutoMode, FastForWhatTheAdvisorLikesAndForWhatNothingShrinks) {
  struct Case {
    const char* name;
    Bytes data;
    lzrw1::TCompressMode expected;
  };
  const std::vector<Case> cases = {
      {"zeros: the advisor's Fast", Bytes(200000, 0), lzrw1::TCompressMode::Fast},
      {"text: the advisor's Fast", SampleData(200000, 3), lzrw1::TCompressMode::Fast},
      {"noise with many repeats: Good", NoiseWithRepeats(200000, 40, 16), lzrw1::TCompressMode::Good},
      {"noise", NoiseWithRepeats(200000, 1, 0), lzrw1::TCompressMode::Fast},
      {"small noise, sampled from its start", NoiseWithRepeats(5000, 1, 0), lzrw1::TCompressMode::Fast},
      {"noise just too short for the advisor", NoiseWithRepeats(98303, 1, 0), lzrw1::TCompressMode::Fast},
      {"small text", SampleData(5000, 4), lzrw1::TCompressMode::Good},
      {"one byte", Bytes{0x41}, lzrw1::TCompressMode::Fast},
      {"empty", Bytes{}, lzrw1::TCompressMode::Good},
      // Either side of the line (the fast coder's share is checked below).
      {"noise, 96.6 % to the fast coder", NoiseWithRepeats(70000, 100, 16), lzrw1::TCompressMode::Good},
      {"noise, 99.3 % to the fast coder", NoiseWithRepeats(70000, 120, 16), lzrw1::TCompressMode::Fast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data.size() == 70000) {
      const double percent = FastPercent(c.data);
      EXPECT_EQ(percent >= kIncompressiblePercent, c.expected == lzrw1::TCompressMode::Fast);
      EXPECT_GT(percent, kIncompressiblePercent - 1.0);
      EXPECT_LT(percent, kIncompressiblePercent + 3.0);
    }
    lzrw1::Tlzrw1 component;
    io::TMemoryStream input(c.data);
    const std::int64_t start = c.data.size() / 2;
    input.Seek(start, io::SeekOrigin::Begin);
    EXPECT_EQ(AutoMode(component, input), c.expected);
    EXPECT_EQ(input.Seek(0, io::SeekOrigin::Current), start) << "the position is restored";
  }
}

// Among all three methods: AutoMode's Fast stays; after its Good, LZMA takes over when it
// codes the samples at least kAutoGainPercent % shorter. An explicit method stays itself but
// for LZMA on a file it does not shrink, which the fast coder stores.
TEST(AutoMethod, FastAsAutoModeSaysElseTheSmallerCodingWhenItGainsEnough) {
  const lzrw1::TMethod& fast = lzrw1::MethodForMode(lzrw1::TCompressMode::Fast);
  const lzrw1::TMethod& good = lzrw1::MethodForMode(lzrw1::TCompressMode::Good);
  const lzrw1::TMethod& best = *lzrw1::FindMethod(lzrw1::IdLZMA);
  Bytes counting;
  for (std::uint32_t i = 0; i < 15000; ++i) {
    for (int b = 0; b < 4; ++b) counting.push_back(static_cast<std::uint8_t>((i * 7) >> (8 * b)));
  }
  struct Case {
    const char* name;
    Bytes data;
    const lzrw1::TMethod* automatic;   // AutoMethod's choice
    const lzrw1::TMethod* given_best;  // MethodOfFile(best)
  };
  const std::vector<Case> cases = {
      {"zeros: the advisor's Fast", Bytes(200000, 0), &fast, &best},
      {"noise", NoiseWithRepeats(200000, 1, 0), &fast, &fast},
      {"small noise", NoiseWithRepeats(5000, 1, 0), &fast, &fast},
      // LZMA gains less than 10 % over LZH on these samples.
      {"noise with many repeats", NoiseWithRepeats(200000, 40, 16), &good, &best},
      {"small text", SampleData(5000, 4), &good, &best},
      // Aligned numbers: LZMA's samples come to under a third of LZH's.
      {"counting 32-bit numbers", counting, &best, &best},
      // The fast coder's framing makes it the longest coding; LZMA's 11 bytes do not shrink it.
      {"a few bytes", Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'd', 'e'}, &good, &fast},
      {"empty", Bytes{}, &good, &best},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lzrw1::Tlzrw1 component;
    io::TMemoryStream input(c.data);
    const std::int64_t start = c.data.size() / 2;
    input.Seek(start, io::SeekOrigin::Begin);
    EXPECT_STREQ(AutoMethod(component, input).Name, c.automatic->Name);
    EXPECT_EQ(input.Seek(0, io::SeekOrigin::Current), start) << "the position is restored";
    EXPECT_STREQ(MethodOfFile(best, input).Name, c.given_best->Name);
    EXPECT_EQ(input.Seek(0, io::SeekOrigin::Current), start) << "the position is restored";
    // Methods without the flag are taken as they are.
    EXPECT_EQ(&MethodOfFile(good, input), &good);
    EXPECT_EQ(&MethodOfFile(fast, input), &fast);
  }
}

// The installer's name rule, as the builder applies it: every name of the shared table is
// stored exactly or refused before anything is written; names the installer takes for the
// same file are refused together.
TEST_F(BuilderTest, NameRuleTable) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  WriteFile(dir_ / "in/a.dat", SampleData(10, 1));
  for (const lumetra::testing::NameRuleCase& c : lumetra::testing::NameRuleCases()) {
    if (c.name.empty()) continue;  // an empty Name means the file's own name
    SCOPED_TRACE("\"" + c.name + "\"");
    fs::remove(dir_ / "setup.exe");
    try {
      BuildInstaller(dir_ / "stub.exe", One(dir_, c.name), dir_ / "setup.exe");
      EXPECT_TRUE(c.installable) << "built";
      ASSERT_TRUE(ReadEntryTable(dir_ / "setup.exe"));
      EXPECT_EQ(EntryFileName(EntryTable[0]), c.name);
    } catch (const EBuildError& e) {
      EXPECT_FALSE(c.installable) << e.what();
      EXPECT_FALSE(fs::exists(dir_ / "setup.exe"));
    }
    TableLoaded = false;
  }
  for (const lumetra::testing::SameNameCase& c : lumetra::testing::SameNameCases()) {
    const auto ascii = [](const std::string& n) {
      return std::all_of(n.begin(), n.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    };
#ifndef _WIN32
    if (!ascii(c.first) || !ascii(c.second)) continue;  // refused here as outside ASCII
#endif
    SCOPED_TRACE(c.first + " / " + c.second);
    const std::vector<BuildInput> inputs = {{dir_ / "in/a.dat", c.first}, {dir_ / "in/a.dat", c.second}};
    bool refused = false;
    try {
      BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "setup.exe");
    } catch (const EBuildError& e) {
      refused = true;
      EXPECT_NE(std::string(e.what()).find("is already used"), std::string::npos) << e.what();
    }
    EXPECT_EQ(refused, c.same);
  }
}

TEST_F(BuilderTest, RefusesBadInputsAndLeavesTheOutputAlone) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  WriteFile(dir_ / "in/a.dat", SampleData(10, 1));
  const Bytes old_output = {'o', 'l', 'd'};
  for (const RefusedBuild& c : kRefused) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "setup.exe", old_output);
    try {
      BuildInstaller(dir_ / "stub.exe", c.inputs(dir_), dir_ / "setup.exe");
      ADD_FAILURE() << "built";
    } catch (const EBuildError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(dir_ / "setup.exe"), old_output);
    EXPECT_TRUE(LeftBehind(dir_.path()).empty());
  }
}

TEST_F(BuilderTest, MissingStubRemovesThePartialOutput) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "in/a.dat", SampleData(10, 1));
  EXPECT_THROW(BuildInstaller(dir_ / "nostub.exe", {{dir_ / "in/a.dat", ""}}, dir_ / "setup.exe"),
               EBuildError);
  EXPECT_FALSE(fs::exists(dir_ / "setup.exe"));
  EXPECT_TRUE(LeftBehind(dir_.path()).empty());
}

TEST_F(BuilderTest, ReportsProgressUpToTheTotalOfAllFiles) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  WriteFile(dir_ / "in/a.dat", SampleData(100000, 4));
  WriteFile(dir_ / "in/b.dat", SampleData(5000, 5));
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  BuildInstaller(dir_ / "stub.exe", {{dir_ / "in/a.dat", ""}, {dir_ / "in/b.dat", ""}},
                 dir_ / "setup.exe",
                 [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });
  ASSERT_GE(reports.size(), 4u) << "several reports during the 100000-byte file";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, 105000);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.front().first, 0);
  EXPECT_EQ(reports.back().first, 105000);
  EXPECT_EQ(lzrw1::ProgressCallback, nullptr) << "the component's callback is restored";
}

TEST_F(BuilderTest, AFailingProgressCallbackStopsTheBuild) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  WriteFile(dir_ / "in/a.dat", SampleData(100000, 4));
  int calls = 0;
  auto stop = [&](std::int64_t done, std::int64_t) {
    ++calls;
    if (done > 0) throw std::runtime_error("cancelled");
  };
  EXPECT_THROW(BuildInstaller(dir_ / "stub.exe", {{dir_ / "in/a.dat", ""}}, dir_ / "setup.exe", stop),
               std::runtime_error);
  EXPECT_EQ(calls, 2) << "no report after the callback failed";
  EXPECT_FALSE(fs::exists(dir_ / "setup.exe"));
  EXPECT_TRUE(LeftBehind(dir_.path()).empty());
}


// Auto chooses only among the methods the stub reads (AutoChoices): a file that would be
// LZRW1/KH gets LZH from a stub that reads LZH alone; the methods given by Mode or Method are
// kept whatever the choices.
TEST_F(BuilderTest, AutoChoosesAmongTheStubsMethodsOnly) {
  WriteFile(dir_ / "stub.exe", TinyStub());
  WriteFile(dir_ / "zeros.dat", Bytes(200000, 0));         // the advisor's Fast
  WriteFile(dir_ / "mixed.bin", NoiseWithRepeats(200000, 40, 16));  // Good
  const std::vector<std::int32_t> lzh_only = {lzrw1::IdLZH};
  struct Case {
    const char* name;
    std::vector<BuildInput> inputs;
    std::vector<std::int32_t> ids;
  };
  const std::string zeros = dir_ / "zeros.dat";
  const std::string mixed = dir_ / "mixed.bin";
  const lzrw1::TMethod* fast = &lzrw1::MethodForMode(lzrw1::TCompressMode::Fast);
  const Case cases[] = {
      {"any method", {{zeros, "", lzrw1::TCompressMode::Auto}, {mixed, "", lzrw1::TCompressMode::Auto}},
       {lzrw1::IdLZRW1KH, lzrw1::IdLZH}},
      {"LZH only", {{zeros, "", lzrw1::TCompressMode::Auto, nullptr, lzh_only},
                    {mixed, "", lzrw1::TCompressMode::Auto, nullptr, lzh_only}},
       {lzrw1::IdLZH, lzrw1::IdLZH}},
      {"both the stub's", {{zeros, "", lzrw1::TCompressMode::Auto, nullptr, {lzrw1::IdLZH, lzrw1::IdLZRW1KH}}},
       {lzrw1::IdLZRW1KH}},
      {"a mode or method is not narrowed", {{zeros, "", lzrw1::TCompressMode::Fast, nullptr, lzh_only},
                                            {mixed, "", lzrw1::TCompressMode::Good, fast, lzh_only}},
       {lzrw1::IdLZRW1KH, lzrw1::IdLZRW1KH}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInstaller(dir_ / "stub.exe", c.inputs, dir_ / "setup.exe");
    const Bytes bytes = ReadFile(dir_ / "setup.exe");
    const std::size_t count = static_cast<std::size_t>(LoadLe32(bytes, bytes.size() - 4));
    ASSERT_EQ(count, c.ids.size());
    const std::size_t table = bytes.size() - 4 - 428 * count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t start = static_cast<std::size_t>(LoadLe32(bytes, table + 428 * i + 16));
      EXPECT_EQ(LoadLe32(bytes, start), c.ids[i]) << "entry " << i;
    }
  }
}

// Jobs above 1 compresses on several threads and appends in entry order: the installer is
// the one a single thread builds, for every method and with or without checksums, whether
// there are fewer files than threads or many more; the progress ends at the total, and the
// compressed files that waited beside the output are gone.
TEST_F(BuilderTest, ParallelBuildsAreByteIdenticalToOneThread) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  std::vector<std::string> sources;
  auto add = [&](const std::string& name, const Bytes& data) {
    WriteFile(dir_ / ("in/" + name), data);
    sources.push_back(dir_ / ("in/" + name));
  };
  add("big.txt", SampleData(300000, 21));      // long enough for the search thread
  add("noise.bin", NoiseWithRepeats(150000, 1, 0));
  add("empty.dat", Bytes{});
  for (int i = 0; i < 9; ++i) add("s" + std::to_string(i) + ".txt", SampleData(1000 + 7000 * static_cast<std::size_t>(i), 30 + i));
  add("repeats.bin", NoiseWithRepeats(120000, 40, 16));

  const lzrw1::TCompressMode modes[] = {lzrw1::TCompressMode::Good, lzrw1::TCompressMode::Fast,
                                        lzrw1::TCompressMode::Auto};
  for (const lzrw1::TCompressMode mode : modes) {
    for (const bool checksums : {true, false}) {
      for (const std::size_t files : {std::size_t{2}, sources.size()}) {
        std::vector<BuildInput> inputs;
        for (std::size_t i = 0; i < files; ++i) inputs.push_back({sources[i], "", mode});
        BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "one.exe", {}, {.Checksums = checksums});
        const Bytes expected = ReadFile(dir_ / "one.exe");
        for (const unsigned jobs : {1u, 2u, 4u, 16u}) {
          SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", checksums " +
                       std::to_string(checksums) + ", " + std::to_string(files) + " files, " +
                       std::to_string(jobs) + " jobs");
          std::int64_t last_done = -1;
          std::int64_t last_total = -1;
          bool ordered = true;
          BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "setup.exe",
                         [&](std::int64_t done, std::int64_t total) {
                           ordered = ordered && done >= last_done;
                           last_done = done;
                           last_total = total;
                         },
                         {.Checksums = checksums, .Jobs = jobs});
          EXPECT_EQ(ReadFile(dir_ / "setup.exe"), expected);
          EXPECT_TRUE(ordered);
          EXPECT_EQ(last_done, last_total);
          EXPECT_EQ(lzrw1::ProgressCallback, nullptr) << "the component's callback is restored";
          EXPECT_TRUE(LeftBehind(dir_.path()).empty());
          EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4)
              << "stub.exe, in, one.exe, setup.exe: nothing else";
        }
      }
    }
  }
}

// With several jobs the progress counts the bytes as the workers' components read them,
// summed over every worker: many reports per file, one call at a time (the callback here is
// not thread-safe), never going back, ending at the total. A Progress that throws stops the
// build and is not called again.
TEST_F(BuilderTest, ParallelBuildsReportBytesAcrossTheWorkers) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  std::vector<BuildInput> inputs;
  std::int64_t total = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "in/f" + std::to_string(i) + ".dat";
    const std::size_t size = 150000 + 20011 * static_cast<std::size_t>(i);
    WriteFile(dir_ / name, SampleData(size, 60 + static_cast<std::uint32_t>(i)));
    inputs.push_back({dir_ / name, "", i % 2 == 0 ? lzrw1::TCompressMode::Good : lzrw1::TCompressMode::Fast});
    total += static_cast<std::int64_t>(size);
  }
  BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "one.exe");
  const Bytes expected = ReadFile(dir_ / "one.exe");

  for (const unsigned jobs : {2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::int64_t> reports;  // deliberately unguarded
    BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "setup.exe",
                   [&](std::int64_t done, std::int64_t all) {
                     if (inside.fetch_add(1) != 0) overlapped = true;
                     EXPECT_EQ(all, total);
                     reports.push_back(done);
                     inside.fetch_sub(1);
                   },
                   {.Jobs = jobs});
    EXPECT_EQ(ReadFile(dir_ / "setup.exe"), expected);
    EXPECT_FALSE(overlapped) << "one call at a time";
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0);
    EXPECT_EQ(reports.back(), total);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << "never goes back";
    EXPECT_GT(reports.size(), 3 * inputs.size()) << "reports while the files are read, not per file";
  }

  int calls = 0;
  bool failed = false;
  EXPECT_THROW(BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "cancelled.exe",
                              [&](std::int64_t done, std::int64_t) {
                                ++calls;
                                EXPECT_FALSE(failed) << "called after it failed";
                                if (done > 0) {
                                  failed = true;
                                  throw std::runtime_error("cancelled");
                                }
                              },
                              {.Jobs = 4}),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fs::exists(dir_ / "cancelled.exe"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4)
      << "stub.exe, in, one.exe, setup.exe: nothing else";
}

// A Windows program's head followed by code whose CALLs (E8) target a few functions: what
// the x86 filter changes.
Bytes ProgramWithCalls(std::size_t size, std::uint32_t seed) {
  const std::string head = test_support::TinyProgram();
  Bytes out(head.begin(), head.end());
  std::mt19937 rng(seed);
  while (out.size() < size) {
    const std::uint32_t target = 0x1000 + 0x40 * (rng() % 16);
    const auto at = static_cast<std::uint32_t>(out.size() + 5);
    const std::uint32_t displacement = target - at;
    out.push_back(0xE8);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(displacement >> (8 * b)));
    for (int k = rng() % 6; k > 0; --k) out.push_back(static_cast<std::uint8_t>(0x50 + rng() % 8));
  }
  out.resize(size);
  return out;
}

// Solid blocks: entry 0 alone; entries 1... cut in the order given by size (a file above the
// block size, and a block that would hold one file, stay entries of their own); inside a
// block the table is in (extension, name) order, case folded, names without an extension
// last. Each block's run is its header, one LZMA stream without a filter of its own and a
// descriptor per member, whose lengths and digests are the files' and whose filter is x86 for
// the program alone; the stream decodes to the members' bytes (the program's through the
// filter). The members' records have flags 0x02 and share the block's run. Every -j builds
// the same bytes.
TEST_F(BuilderTest, SolidBlocksAreCutSortedAndCodeTheFilesBytes) {
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_ / "stub.exe", TinyStub());
  struct Given {
    const char* name;
    Bytes data;
  };
  const std::vector<Given> given = {
      {"setup.exe", ProgramWithCalls(3000, 1)},
      {"b.TXT", SampleData(10000, 2)},
      {"a.dll", ProgramWithCalls(20000, 3)},
      {"README", SampleData(5000, 4)},
      {"c.txt", SampleData(20000, 5)},         // 55000 bytes in all: one block of 4
      {"big.bin", SampleData(70000, 6)},       // above the block size: of its own
      {"x.dat", SampleData(30000, 7)},         // x + y would be too many: x alone, of its own
      {"y.dat", SampleData(40000, 8)},
      {"z.dat", SampleData(20000, 9)},
      {"empty.txt", {}},                       // y, z and it: 60000 bytes, a block of 3
  };
  std::vector<BuildInput> inputs;
  for (const Given& g : given) {
    WriteFile(dir_ / (std::string("in/") + g.name), g.data);
    inputs.push_back({dir_ / (std::string("in/") + g.name), "", lzrw1::TCompressMode::Good,
                      lzrw1::FindMethod(lzrw1::IdLZMA)});
  }
  const BuildOptions solid{.Solid = true, .BlockSize = kMinBlockSize};
  const std::vector<BuiltEntry> built = BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "one.exe", {}, solid);
  const Bytes bytes = ReadFile(dir_ / "one.exe");
  for (const unsigned jobs : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    BuildOptions parallel = solid;
    parallel.Jobs = jobs;
    BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "setup.exe", {}, parallel);
    EXPECT_TRUE(ReadFile(dir_ / "setup.exe") == bytes);
  }

  struct Expected {
    const char* name;
    std::uint8_t flags;
    int block;
  };
  const Expected table[] = {
      {"setup.exe", kEntryHasTrailer, -1}, {"a.dll", kEntrySolidMember, 0},
      {"b.TXT", kEntrySolidMember, 0},     {"c.txt", kEntrySolidMember, 0},
      {"README", kEntrySolidMember, 0},    {"big.bin", kEntryHasTrailer, -1},
      {"x.dat", kEntryHasTrailer, -1},     {"y.dat", kEntrySolidMember, 1},
      {"z.dat", kEntrySolidMember, 1},     {"empty.txt", kEntrySolidMember, 1},
  };
  const auto data_of = [&](const std::string& name) {
    for (const Given& g : given) {
      if (name == g.name) return g.data;
    }
    ADD_FAILURE() << name;
    return Bytes{};
  };
  ASSERT_EQ(LoadLe32(bytes, bytes.size() - 4), 10);
  ASSERT_EQ(built.size(), 10u);
  std::int32_t expected_start = static_cast<std::int32_t>(TinyStub().size());
  for (std::int32_t i = 0; i < 10; ++i) {
    const Expected& e = table[i];
    SCOPED_TRACE(e.name);
    const TFileEntry record = RecordAt(bytes, i);
    EXPECT_EQ(EntryFileName(record), e.name);
    EXPECT_EQ(built[static_cast<std::size_t>(i)].Name, e.name);
    EXPECT_EQ(built[static_cast<std::size_t>(i)].Block, e.block);
    EXPECT_EQ(built[static_cast<std::size_t>(i)].PackedSize, record.EndPos - record.StartPos);
    EXPECT_EQ(bytes[RecordOffset(bytes, i) + kEntryFlagsOffset], e.flags);
    const bool continues = i > 0 && e.block >= 0 && table[i - 1].block == e.block;
    if (continues) {
      const TFileEntry previous = RecordAt(bytes, i - 1);
      EXPECT_EQ(record.StartPos, previous.StartPos) << "a block's members share its run";
      EXPECT_EQ(record.EndPos, previous.EndPos);
      continue;
    }
    EXPECT_EQ(record.StartPos, expected_start) << "units lie back to back";
    expected_start = record.EndPos;
    if (e.block < 0) {
      const Bytes stream(bytes.begin() + record.StartPos, bytes.begin() + record.EndPos - kTrailerSize);
      EXPECT_EQ(test_support::DecodeInMemory(stream).bytes, data_of(e.name));
      continue;
    }

    // The block: header, stream, descriptors.
    std::int32_t members = 0;
    while (i + members < 10 && table[i + members].block == e.block) ++members;
    TBlockHeader header;
    std::string problem;
    ASSERT_TRUE(ParseBlockHeader(std::span<const std::uint8_t, kBlockHeaderSize>(
                                     bytes.data() + record.StartPos, kBlockHeaderSize),
                                 header, problem))
        << problem;
    EXPECT_EQ(header.Members, static_cast<std::uint32_t>(members));
    EXPECT_EQ(header.First, static_cast<std::uint32_t>(i));
    const std::size_t stream_start = static_cast<std::size_t>(record.StartPos) + kBlockHeaderSize;
    const std::size_t descriptors = static_cast<std::size_t>(record.EndPos) - kMemberDescriptorSize * members;
    ASSERT_LT(stream_start + 8, descriptors);
    EXPECT_EQ(LoadLe32(bytes, stream_start), lzma::IdLZMA);
    EXPECT_EQ(bytes[stream_start + 8], 0) << "no filter for the whole stream";
    Bytes decoded;
    const lzma::TDecodeResult result = lzma::DecodeStream(
        std::span<const std::uint8_t>(bytes.data() + stream_start, descriptors - stream_start), decoded);
    ASSERT_EQ(result.Status, lzma::TDecodeStatus::Ok) << "the stream ends at the descriptors";
    std::size_t offset = 0;
    for (std::int32_t m = 0; m < members; ++m) {
      const Expected& member = table[i + m];
      SCOPED_TRACE(member.name);
      TMemberDescriptor descriptor;
      ASSERT_TRUE(ParseMemberDescriptor(std::span<const std::uint8_t, kMemberDescriptorSize>(
                                            bytes.data() + descriptors + kMemberDescriptorSize * m,
                                            kMemberDescriptorSize),
                                        descriptor, problem))
          << problem;
      const Bytes data = data_of(member.name);
      ASSERT_EQ(descriptor.Length, data.size());
      Digester digester;
      digester.Update(data.data(), data.size());
      EXPECT_TRUE(descriptor.Digest == digester.Result().Digest);
      const bool program = std::string(member.name) == "a.dll";
      EXPECT_EQ(descriptor.Filter, program ? TMemberFilter::X86 : TMemberFilter::None);
      ASSERT_LE(offset + data.size(), decoded.size());
      Bytes piece(decoded.begin() + static_cast<std::ptrdiff_t>(offset),
                  decoded.begin() + static_cast<std::ptrdiff_t>(offset + data.size()));
      if (program) {
        EXPECT_FALSE(piece == data) << "the filter changed the program's calls";
        lzma::DecodeX86(piece);
      }
      EXPECT_TRUE(piece == data);
      offset += data.size();
    }
    EXPECT_EQ(offset, decoded.size());
  }
  EXPECT_LE(static_cast<std::size_t>(expected_start), bytes.size() - 4 - 428 * 10);

  // The block size's bounds; without Solid it is not looked at.
  for (const std::int64_t size : {kMinBlockSize - 1, kMaxBlockSize + 1}) {
    EXPECT_THROW(BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "bad.exe", {}, {.Solid = true, .BlockSize = size}),
                 EBuildError);
    EXPECT_FALSE(fs::exists(dir_ / "bad.exe"));
  }
  BuildInstaller(dir_ / "stub.exe", inputs, dir_ / "classic.exe", {}, {.BlockSize = 1});
  EXPECT_EQ(ReadFile(dir_ / "classic.exe")[RecordOffset(ReadFile(dir_ / "classic.exe"), 1) + kEntryFlagsOffset],
            kEntryHasTrailer);
}

}  // namespace
}  // namespace lumetra::ppacker::testing
