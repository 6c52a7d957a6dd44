// Tests of the entry-table reader and of extraction: what a table read loads and what it
// refuses, where names put files, the order and failure rules of the two extraction
// operations, and the ownership of the shared component and archive stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "archive_support.h"
#include "filesys/names.h"
#include "pe_image.h"
#include "ppackerunit/decode_ahead.h"
#include "test_support/name_rules.h"

namespace lumetra::ppacker::testing {
namespace {

std::vector<SampleFile> ThreeFiles() {
  // Not in alphabetical order, so that table order is visible.
  return {{"zeta.dat", SampleData(50000, 11)},
          {"alpha.dat", SampleData(7000, 12)},
          {"mid.dat", SampleData(40000, 13)}};
}

// ---------------------------------------------------------------------------------------
// Reading the entry table

using TableTest = ArchiveTest;

TEST_F(TableTest, LoadsTheRecordsByteForByteAndTheSameOnEveryRead) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  const Bytes bytes = ReadFile(installer);

  ASSERT_TRUE(ReadEntryTable(installer));
  EXPECT_TRUE(TableLoaded);
  ASSERT_EQ(EntryCount, 3);
  EXPECT_EQ(std::memcmp(EntryTable, bytes.data() + RecordOffset(bytes, 0), 3 * sizeof(TFileEntry)), 0);
  EXPECT_EQ(EntryFileName(EntryTable[2]), "mid.dat");

  std::array<TFileEntry, 3> first;
  std::memcpy(first.data(), EntryTable, sizeof first);
  std::memset(EntryTable, 0xA5, sizeof first);
  ASSERT_TRUE(ReadEntryTable(installer));
  EXPECT_EQ(std::memcmp(first.data(), EntryTable, sizeof first), 0);
}

TEST_F(TableTest, ReadsWhileTheFileIsHeldOpenElsewhere) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  auto reader = io::TFileStream::OpenRead(installer);  // as the running program's image
  std::fstream writer(installer, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(writer.is_open());
  EXPECT_TRUE(ReadEntryTable(installer));
  EXPECT_EQ(EntryCount, 3);
  EXPECT_TRUE(ExtractEntry(installer, dir_.path().string(), 1));
  EXPECT_EQ(ReadFile(dir_ / "alpha.dat"), ThreeFiles()[1].data);
}

struct BadTable {
  const char* what;
  Bytes file;
  TTableStatus status;  // NoPayload: a bare program, not a damaged one
};

Bytes WithCount(std::size_t size, std::int32_t count) {
  Bytes bytes(size, 0x41);
  StoreLe32(bytes, size - 4, count);
  return bytes;
}

TEST_F(TableTest, RefusesCountsAndTablesThatDoNotFitWithoutTouchingTheSlots) {
  const BadTable cases[] = {
      {"a program image, nothing appended", BareProgramImage(), TTableStatus::NoPayload},
      // Cut short inside the records, whose bytes are mostly zero: not a bare program.
      {"program image and more, last four bytes zero",
       [] { Bytes b = BareProgramImage(); b.resize(b.size() + 300, 0); return b; }(), TTableStatus::Damaged},
      {"last four bytes zero, no program image", WithCount(2000, 0), TTableStatus::Damaged},
      {"count -1", WithCount(2000, -1), TTableStatus::Damaged},
      {"count 502, file large enough", WithCount(4 + 428 * 502 + 100, 502), TTableStatus::Damaged},
      {"count far beyond the slots", WithCount(4000, 0x7FFFFFFF), TTableStatus::Damaged},
      {"table would start before the file", WithCount(4 + 428 * 2 - 1, 2), TTableStatus::Damaged},
      {"file shorter than the count", Bytes{1, 0}, TTableStatus::Damaged},
      {"empty file", Bytes{}, TTableStatus::Damaged},
  };
  const std::string good = BuildSample(dir_, ThreeFiles());
  for (const BadTable& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ReadEntryTable(good));
    std::array<TFileEntry, 4> before;
    std::memcpy(before.data(), EntryTable, sizeof before);

    WriteFile(dir_ / "bad.exe", c.file);
    EXPECT_FALSE(ReadEntryTable(dir_ / "bad.exe"));
    EXPECT_FALSE(TableLoaded);
    EXPECT_EQ(TableStatus, c.status);
    EXPECT_FALSE(TableProblem.empty());
    EXPECT_EQ(RecordsOffset, -1);
    EXPECT_EQ(EntryCount, 0);
    EXPECT_EQ(std::memcmp(before.data(), EntryTable, sizeof before), 0) << "slots changed";
  }
  EXPECT_FALSE(ReadEntryTable(dir_ / "missing.exe"));
  EXPECT_FALSE(TableLoaded);
  EXPECT_EQ(TableStatus, TTableStatus::Unreadable);
  ASSERT_TRUE(ReadEntryTable(good));
  EXPECT_EQ(TableStatus, TTableStatus::Loaded);
  EXPECT_EQ(TableProblem, "");
  EXPECT_EQ(RecordsOffset, static_cast<std::int64_t>(RecordOffset(ReadFile(good), 0)));
}

TEST_F(TableTest, HoldsFiveHundredAndOneEntries) {
  std::vector<SampleFile> files;
  for (int i = 0; i < 501; ++i) {
    std::string name = std::to_string(i);
    name = "f" + std::string(3 - name.size(), '0') + name + ".dat";
    files.push_back({name, SampleData(static_cast<std::size_t>(i % 7), static_cast<std::uint32_t>(i))});
  }
  const std::string installer = BuildSample(dir_, files);
  ASSERT_TRUE(ReadEntryTable(installer));
  ASSERT_EQ(EntryCount, 501);
  EXPECT_EQ(EntryFileName(EntryTable[500]), "f500.dat");

  fs::create_directories(dir_.path() / "out");
  ASSERT_TRUE(ExtractAllEntries(installer, dir_ / "out", nullptr));
  EXPECT_EQ(ReadFile(dir_ / "out/f500.dat"), files[500].data);
  EXPECT_EQ(ReadFile(dir_ / "out/f006.dat"), files[6].data);
}

// ---------------------------------------------------------------------------------------
// Names

TEST(BareFileNameTest, KeepsThePartAfterTheLastSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"name.dat", "name.dat"},   {"sub\\name.dat", "name.dat"}, {"C:name.dat", "name.dat"},
      {"C:\\a\\b\\c.txt", "c.txt"}, {"a/b.dat", "b.dat"},        {"../../x.dat", "x.dat"},
      {"", ""},                   {".", "."},                    {"..", ".."},
      {"dir\\", ""},
  };
  for (const auto& [name, bare] : cases) EXPECT_EQ(BareFileName(name), bare) << name;
  EXPECT_EQ(BareFileName(std::string(300, 'x')), std::string(255, 'x'));
}

// The installer's name rule (what ExtractEntry checks) over the shared table, and the
// comparison that fails an entry whose name an earlier entry has.
TEST(NameRulesTest, NameRuleTable) {
  for (const lumetra::testing::NameRuleCase& c : lumetra::testing::NameRuleCases()) {
    EXPECT_EQ(IsInstallableName(c.name), c.installable) << "\"" << c.name << "\"";
  }
  for (const lumetra::testing::SameNameCase& c : lumetra::testing::SameNameCases()) {
    EXPECT_EQ(filesys::SameName(c.first, c.second), c.same) << c.first << " / " << c.second;
    filesys::TNameSet set;
    EXPECT_EQ(set.AddOrFind("other"), -1);
    EXPECT_EQ(set.AddOrFind(c.first), -1);
    EXPECT_EQ(set.AddOrFind(c.second), c.same ? 1 : -1) << c.first << " / " << c.second;
  }
}

TEST(NameRulesTest, InstallableNamesAndDestinationPaths) {
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(IsInstallableName(bad)) << bad;
  EXPECT_FALSE(IsInstallableName(std::string("a\0b", 3)));
  EXPECT_FALSE(IsInstallableName("a/b"));
  EXPECT_FALSE(IsInstallableName("a\\b"));
  for (const char* good : {"a", "...x", "readme.txt", "con_txt"}) EXPECT_TRUE(IsInstallableName(good)) << good;
  // The same rule on every platform (filesys/names.h; the shared table is in NameRuleTable).
  for (const char* device : {"CON", "con.txt", "Nul .dat", "COM1", "lpt9.log", "CONIN$", "aux"}) {
    EXPECT_FALSE(IsInstallableName(device)) << device;
  }
  EXPECT_FALSE(IsInstallableName("name."));
  EXPECT_FALSE(IsInstallableName(".. "));
  EXPECT_TRUE(IsInstallableName("COM10"));
#ifdef _WIN32
  EXPECT_EQ(DestinationPath("C:\\Dest", "a.dat"), "C:\\Dest\\a.dat");
#else
  EXPECT_EQ(DestinationPath("/dest", "a.dat"), "/dest/a.dat");
  EXPECT_EQ(DestinationPath("", "a.dat"), "/a.dat");
#endif
}

// ---------------------------------------------------------------------------------------
// Extraction

using ExtractTest = ArchiveTest;

TEST_F(ExtractTest, StartUpExtractionLeavesTheNameAndFreesTheComponent) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  PatchRecord(installer, 0, [](TFileEntry& e) { SetShortString(e.FileName, "C:\\Windows\\zeta.dat"); });
  fs::create_directories(dir_.path() / "sys");

  ASSERT_TRUE(ExtractEntry(installer, dir_ / "sys", 0));
  EXPECT_EQ(CurrentFileName, "zeta.dat");
  EXPECT_EQ(ReadFile(dir_ / "sys/zeta.dat"), ThreeFiles()[0].data);
  EXPECT_EQ(CurrentEntrySize, EntryTable[0].EndPos - EntryTable[0].StartPos);
  EXPECT_EQ(Unpacker, nullptr);
  EXPECT_EQ(ArchiveStream, nullptr);
  EXPECT_EQ(lzrw1::ProgressCallback, nullptr);
  EXPECT_TRUE(TableLoaded) << "the table stays loaded";
}

// An entry whose name an earlier entry has (case ignored) fails without being extracted:
// the earlier entry's file stays as it was installed. A block member of such a name is
// decoded and dropped; the members after it still come out.
TEST_F(ExtractTest, ASecondEntryOfTheSameNameFailsInsteadOfReplacingTheFirst) {
  std::vector<SampleFile> files = ThreeFiles();
  files.insert(files.begin() + 2, {"ALPHA.DAT", SampleData(9000, 77)});
  for (const bool solid : {false, true}) {
    SCOPED_TRACE(solid ? "members of one block" : "classic entries");
    TempDir dir;
    std::string installer;
    if (solid) {
      std::vector<AssembledFile> members;
      for (const SampleFile& f : files) members.push_back({f.name, f.data});
      installer = WriteAssembled(dir, {{members, true}});
    } else {
      // The builder refuses two names alike: the record is renamed afterwards.
      std::vector<SampleFile> built = files;
      built[2].name = "beta.dat";
      installer = BuildSample(dir, built);
      PatchRecord(installer, 2, [](TFileEntry& e) { SetShortString(e.FileName, "ALPHA.DAT"); });
    }
    const std::string dest = dir / "dest";
    fs::create_directories(dest);
    ResetExtractionState();
    EXPECT_FALSE(ExtractAllEntries(installer, dest, nullptr));
    ASSERT_EQ(FailedEntries.size(), 1u);
    EXPECT_EQ(FailedEntries[0].Index, 2);
    EXPECT_EQ(FailedEntries[0].FileName, "ALPHA.DAT");
    EXPECT_EQ(FailedEntries[0].Failure, TEntryFailure::SameName) << "its report tells the earlier file stays";
    EXPECT_NE(FailedEntries[0].Reason.find("entry 1 (alpha.dat) has the same name"), std::string::npos)
        << FailedEntries[0].Reason;
    EXPECT_EQ(ReadFile(dest + "/alpha.dat"), files[1].data);
    EXPECT_FALSE(fs::exists(dest + "/ALPHA.DAT"));
    EXPECT_EQ(ReadFile(dest + "/mid.dat"), files[3].data) << "the entry after it";
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 3);
  }
}

TEST_F(ExtractTest, UsesAndKeepsAComponentItFindsPresent) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  auto component = std::make_unique<lzrw1::Tlzrw1>();
  component->UseStream = true;
  auto stream = io::TFileStream::OpenRead(installer);
  Unpacker = component.get();
  ArchiveStream = stream.get();

  EXPECT_TRUE(ExtractEntry(installer, dir_.path().string(), 2));
  EXPECT_TRUE(ExtractEntry(installer, dir_.path().string(), 1));
  EXPECT_EQ(Unpacker, component.get());
  EXPECT_EQ(ArchiveStream, stream.get());
  EXPECT_EQ(component->InputStream, nullptr) << "the output stream is not left behind";
  EXPECT_EQ(component->OutputStream, nullptr);
  EXPECT_EQ(ReadFile(dir_ / "mid.dat"), ThreeFiles()[2].data);
  EXPECT_EQ(ReadFile(dir_ / "alpha.dat"), ThreeFiles()[1].data);
  Unpacker = nullptr;
  ArchiveStream = nullptr;
}

TEST_F(ExtractTest, NamesWithPathPartsLandInTheDestinationDirectory) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  PatchRecord(installer, 0, [](TFileEntry& e) { SetShortString(e.FileName, "sub\\one.dat"); });
  PatchRecord(installer, 1, [](TFileEntry& e) { SetShortString(e.FileName, "a/b.dat"); });
  PatchRecord(installer, 2, [](TFileEntry& e) { SetShortString(e.FileName, "../../up.dat"); });
  fs::create_directories(dir_.path() / "dest");

  ASSERT_TRUE(ExtractAllEntries(installer, dir_ / "dest", nullptr));
  EXPECT_EQ(ReadFile(dir_ / "dest/one.dat"), ThreeFiles()[0].data);
  EXPECT_EQ(ReadFile(dir_ / "dest/b.dat"), ThreeFiles()[1].data);
  EXPECT_EQ(ReadFile(dir_ / "dest/up.dat"), ThreeFiles()[2].data);
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "up.dat"));
  EXPECT_FALSE(fs::exists(dir_ / "up.dat"));
}

TEST_F(ExtractTest, NamesThatAreNoFileFailAsUncreatable) {
  for (const char* name : {"", ".", "..", "sub\\", "C:.."}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string installer = BuildSample(dir, ThreeFiles());
    PatchRecord(installer, 1, [&](TFileEntry& e) { SetShortString(e.FileName, name); });
    fs::create_directories(dir.path() / "dest");
    const std::string dest = dir / "dest";
    const std::string bare = BareFileName(name);

    ResetExtractionState();
    try {
      ExtractEntry(installer, dest, 1);
      ADD_FAILURE() << "extracted";
    } catch (const EFileError& e) {
      EXPECT_STREQ(e.what(), ("Cannot create file " + DestinationPath(dest, bare)).c_str());
    }
    EXPECT_EQ(CurrentFileName, "");

    EXPECT_FALSE(ExtractAllEntries(installer, dest, nullptr));
    EXPECT_TRUE(fs::exists(dir.path() / "dest/zeta.dat"));
    EXPECT_TRUE(fs::exists(dir.path() / "dest/mid.dat")) << "later entries are still installed";
    ASSERT_EQ(FailedEntries.size(), 1u);
    EXPECT_EQ(FailedEntries[0].Index, 1);
    EXPECT_EQ(FailedEntries[0].FileName, bare);
    EXPECT_EQ(FailedEntries[0].Decoding.Outcome, lzrw1::TOutcome::NoCall) << "never decoded";
  }
}

TEST_F(ExtractTest, ReplacesAnExistingFile) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  WriteFile(dir_ / "alpha.dat", Bytes(100000, 'z'));
  ASSERT_TRUE(ExtractEntry(installer, dir_.path().string(), 1));
  EXPECT_EQ(ReadFile(dir_ / "alpha.dat"), ThreeFiles()[1].data);
}

// The installer replaces whatever holds an entry's name as a directory entry: a link's
// target keeps its content (a dangling link's target is not created), and the destination
// holds the new file.
TEST_F(ExtractTest, LinksUnderAnEntrysNameAreReplacedNotWrittenThrough) {
  enum class Kind { Symbolic, Hard, Dangling };
  const std::pair<const char*, Kind> cases[] = {
      {"symbolic link", Kind::Symbolic}, {"hard link", Kind::Hard}, {"dangling link", Kind::Dangling}};
  for (const auto& [what, kind] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    const std::string installer = BuildSample(dir, ThreeFiles());
    fs::create_directories(dir.path() / "dest");
    const std::string outside = dir / "outside.dat";
    if (kind != Kind::Dangling) WriteFile(outside, Bytes{'k', 'e', 'e', 'p'});
    if (kind == Kind::Hard) {
      fs::create_hard_link(outside, dir / "dest/alpha.dat");
    } else {
      fs::create_symlink(outside, dir / "dest/alpha.dat");
    }
    ResetExtractionState();

    ASSERT_TRUE(ExtractAllEntries(installer, dir / "dest", nullptr));
    if (kind == Kind::Dangling) {
      EXPECT_FALSE(fs::exists(outside));
    } else {
      EXPECT_EQ(ReadFile(outside), (Bytes{'k', 'e', 'e', 'p'}));
    }
    EXPECT_FALSE(fs::is_symlink(dir / "dest/alpha.dat"));
    EXPECT_EQ(fs::hard_link_count(dir / "dest/alpha.dat"), 1u);
    EXPECT_EQ(ReadFile(dir / "dest/alpha.dat"), ThreeFiles()[1].data);
  }
}

// While entry 0 decodes, the destination is swapped for a link to another directory. The
// extraction holds the directory it opened, so nothing reaches the other one.
fs::path g_swap_root;
bool g_swapped = false;
void SwapDestinationForALink() {
  if (g_swapped) return;
  g_swapped = true;
  fs::rename(g_swap_root / "dest", g_swap_root / "moved");
  fs::create_directories(g_swap_root / "elsewhere");
  fs::create_directory_symlink(g_swap_root / "elsewhere", g_swap_root / "dest");
}

TEST_F(ExtractTest, ADestinationSwappedForALinkDuringTheExtractionCannotRedirectAWrite) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  fs::create_directories(dir_.path() / "dest");
  g_swap_root = dir_.path();
  g_swapped = false;

  ASSERT_TRUE(ExtractAllEntries(installer, dir_ / "dest", &SwapDestinationForALink));
  ASSERT_TRUE(g_swapped);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
  for (const SampleFile& f : ThreeFiles()) EXPECT_EQ(ReadFile(dir_ / ("moved/" + f.name)), f.data) << f.name;
}

std::vector<std::string> g_seen_names;
std::vector<std::int32_t> g_seen_sizes;

void RecordCurrentEntry() {
  std::int32_t read = -1;
  std::int32_t written = -1;
  GetProgressCounts(read, written);
  ASSERT_GE(read, 0);
  ASSERT_GE(written, 0);
  if (g_seen_names.empty() || g_seen_names.back() != CurrentFileName) {
    g_seen_names.push_back(CurrentFileName);
    g_seen_sizes.push_back(CurrentEntrySize);
  }
}

TEST_F(ExtractTest, ExtractsEveryEntryInTableOrder) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  fs::create_directories(dir_.path() / "dest");
  g_seen_names.clear();
  g_seen_sizes.clear();

  ASSERT_TRUE(ExtractAllEntries(installer, dir_ / "dest", &RecordCurrentEntry));
  EXPECT_EQ(g_seen_names, (std::vector<std::string>{"zeta.dat", "alpha.dat", "mid.dat"}));
  ASSERT_EQ(g_seen_sizes.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g_seen_sizes[static_cast<std::size_t>(i)], EntryTable[i].EndPos - EntryTable[i].StartPos);
  for (const SampleFile& f : ThreeFiles()) EXPECT_EQ(ReadFile(dir_ / ("dest/" + f.name)), f.data) << f.name;
  EXPECT_EQ(lzrw1::ProgressCallback, &RecordCurrentEntry) << "the callback stays set";

  std::int32_t read = 7;
  std::int32_t written = 9;
  GetProgressCounts(read, written);  // no component any more: unchanged
  EXPECT_EQ(read, 7);
  EXPECT_EQ(written, 9);
}

// The context's sink hears every progress point of the extraction with its entry: index,
// bare name, entry size and the totals that GetProgressCounts gives the process-wide
// procedure at the same point, which is still called, right after it, as often as before.
struct EntryPoint {
  std::int32_t index;
  std::string name;
  std::int32_t size;
  std::int32_t read;
  std::int32_t written;
  bool operator==(const EntryPoint&) const = default;
};
std::vector<EntryPoint> g_sink_points;
std::vector<EntryPoint> g_procedure_points;
// The tests run on the main thread, which is the extracting thread: every report comes there.
const std::thread::id g_extracting_thread = std::this_thread::get_id();

void RecordEntrySink(void* user, const TEntryProgress& p) {
  EXPECT_EQ(std::this_thread::get_id(), g_extracting_thread) << "a report from another thread";
  static_cast<std::vector<EntryPoint>*>(user)->push_back(
      {p.Index, std::string(p.FileName), p.EntrySize, p.BytesRead, p.BytesWritten});
}

void RecordEntryProcedure() {
  EXPECT_EQ(std::this_thread::get_id(), g_extracting_thread) << "a report from another thread";
  std::int32_t read = -1;
  std::int32_t written = -1;
  GetProgressCounts(read, written);
  const std::int32_t index = LastEntry.Index;
  g_procedure_points.push_back({index, CurrentFileName, CurrentEntrySize, read, written});
  EXPECT_EQ(g_sink_points.size(), g_procedure_points.size()) << "the context's sink comes first";
}

TEST_F(ExtractTest, TheContextsSinkHearsEachPointWithItsEntry) {
  std::vector<SampleFile> files = ThreeFiles();
  files.push_back({"large.dat", SampleData(150000, 8)});  // several blocks each way
  const std::string installer = BuildSample(dir_, files);
  fs::create_directories(dir_.path() / "dest");
  g_sink_points.clear();
  g_procedure_points.clear();

  DefaultExtraction.Progress = {&RecordEntrySink, &g_sink_points};
  const bool extracted = ExtractAllEntries(installer, dir_ / "dest", &RecordEntryProcedure);
  DefaultExtraction.Progress = {};
  ASSERT_TRUE(extracted);
  EXPECT_EQ(g_sink_points, g_procedure_points);
  std::vector<std::int32_t> indexes;
  for (const EntryPoint& point : g_sink_points) {
    if (indexes.empty() || indexes.back() != point.index) indexes.push_back(point.index);
    const TFileEntry& entry = EntryTable[point.index];
    EXPECT_EQ(point.name, EntryFileName(entry));
    EXPECT_EQ(point.size, entry.EndPos - entry.StartPos);
  }
  EXPECT_EQ(indexes, (std::vector<std::int32_t>{0, 1, 2, 3})) << "table order, each entry once";
  ASSERT_FALSE(g_sink_points.empty());
  EXPECT_EQ(g_sink_points.back().written, 150000);
  EXPECT_GE(std::count_if(g_sink_points.begin(), g_sink_points.end(),
                          [](const EntryPoint& p) { return p.index == 3; }),
            5)
      << "a point per block";

  // On a context of its own, with a component lent by the caller: its sink hears the same
  // points and gets them right after the context's; afterwards it is the component's again.
  ResetExtractionState();
  for (const SampleFile& f : files) fs::remove(dir_ / ("dest/" + f.name));
  TExtractionContext context;
  ASSERT_TRUE(ReadEntryTable(context, installer));
  lzrw1::Tlzrw1 component;
  component.UseStream = true;
  std::vector<EntryPoint> component_points;
  const lzrw1::TProgressSink lent{
      [](void* user, const lzrw1::TProgress& p) {
        static_cast<std::vector<EntryPoint>*>(user)->push_back({-1, "", 0, p.BytesRead, p.BytesWritten});
      },
      &component_points};
  component.OnProgress = lent;
  auto stream = io::TFileStream::OpenRead(installer);
  context.Unpacker = &component;
  context.ArchiveStream = stream.get();
  std::vector<EntryPoint> context_points;
  context.Progress = {&RecordEntrySink, &context_points};
  ASSERT_TRUE(ExtractEntry(context, installer, dir_ / "dest", 3));
  EXPECT_TRUE(context.LastEntry.Installed);
  EXPECT_EQ(component.OnProgress.Report, lent.Report);
  EXPECT_EQ(component.OnProgress.User, lent.User);
  ASSERT_EQ(context_points.size(), component_points.size());
  for (std::size_t i = 0; i < context_points.size(); ++i) {
    EXPECT_EQ(context_points[i].index, 3);
    EXPECT_EQ(context_points[i].read, component_points[i].read);
    EXPECT_EQ(context_points[i].written, component_points[i].written);
  }
  EXPECT_EQ(std::vector<EntryPoint>(g_sink_points.end() - static_cast<std::ptrdiff_t>(context_points.size()),
                                    g_sink_points.end()),
            context_points)
      << "the same points as on the default context";

  // A sink that throws stops the entry: not installed, nothing left under its name.
  context.Progress = {[](void*, const TEntryProgress&) { throw std::runtime_error("window gone"); },
                      nullptr};
  ASSERT_TRUE(ExtractEntry(context, installer, dir_ / "dest", 2));
  EXPECT_FALSE(context.LastEntry.Installed);
  EXPECT_EQ(context.LastEntry.Decoding.Outcome, lzrw1::TOutcome::CallbackThrew);
  EXPECT_FALSE(fs::exists(dir_ / ("dest/" + files[2].name)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest"), fs::directory_iterator()), 1)
      << "large.dat only: no temporary is left";
  context.Unpacker = nullptr;
  context.ArchiveStream = nullptr;
}

// The threads of this process (Linux); -1 where that cannot be read. A runtime may start a
// helper thread of its own with the first thread a program creates (the thread sanitizer
// does), so one thread is started and joined before the first count.
int RunningThreads() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  static_cast<void>(warmed_up);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Code-like bytes: sample data with a CALL (E8) to a near target every 37 bytes, which the
// x86 filter converts.
Bytes CallsEvery37Bytes(std::size_t size, std::uint32_t seed) {
  Bytes data = SampleData(size, seed);
  for (std::size_t at = 0; at + 5 <= data.size(); at += 37) {
    data[at] = 0xE8;
    StoreLe32(data, at + 1, static_cast<std::int32_t>((at * 7919) % 50000));
  }
  return data;
}

// A member's progress points are its own: its size as the entry size, the bytes of its
// file written as both totals (what GetProgressCounts gives the process-wide procedure at
// the same point), one point after every 32768 of them, the last shorter piece included,
// and one at its end. Members come out whole through their own x86 filter, empty ones too.
TEST_F(ExtractTest, ABlocksMembersReportTheirOwnBytes) {
  const std::vector<AssembledFile> members = {
      {"code.exe", CallsEvery37Bytes(70000, 5), true}, {"empty.txt", {}},
      {"five.txt", SampleData(5, 6)}, {"block.dat", SampleData(32768, 7)}};
  {
    Bytes filtered = members[0].data;
    lzma::EncodeX86(filtered);
    ASSERT_NE(filtered, members[0].data) << "the filter has something to undo";
  }
  const std::string installer =
      WriteAssembled(dir_, {{{{"setup.exe", SampleData(1000, 4)}}, false}, {members, true}});
  // Decoded ahead of the writer or not, the files and the reports are the same.
  std::vector<EntryPoint> one_thread;
  for (const std::int32_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " decoding threads");
    const std::string dest = dir_ / ("dest" + std::to_string(threads));
    fs::create_directories(dest);
    ResetExtractionState();
    DefaultExtraction.DecodeThreads = threads;
    g_sink_points.clear();
    g_procedure_points.clear();
    DefaultExtraction.Progress = {&RecordEntrySink, &g_sink_points};
    const bool extracted = ExtractAllEntries(installer, dest, &RecordEntryProcedure);
    DefaultExtraction.Progress = {};
    for (const TEntryResult& f : FailedEntries) ADD_FAILURE() << f.FileName << ": " << f.Reason;
    ASSERT_TRUE(extracted);
    for (const AssembledFile& f : members)
      EXPECT_EQ(ReadFile(dest + "/" + f.name), f.data) << f.name;
    EXPECT_EQ(g_sink_points, g_procedure_points);
    if (threads == 1) one_thread = g_sink_points;
    EXPECT_EQ(g_sink_points, one_thread) << "the same reports, in the same order";

    std::map<std::int32_t, std::vector<std::int32_t>> written;
    for (const EntryPoint& p : g_sink_points) {
      if (p.index == 0) continue;
      const AssembledFile& f = members[static_cast<std::size_t>(p.index - 1)];
      EXPECT_EQ(p.name, f.name);
      EXPECT_EQ(p.size, static_cast<std::int32_t>(f.data.size())) << f.name;
      EXPECT_EQ(p.read, p.written) << f.name;
      written[p.index].push_back(p.written);
    }
    const std::map<std::int32_t, std::vector<std::int32_t>> expected = {
        {1, {32768, 65536, 70000, 70000}}, {2, {0}}, {3, {5, 5}}, {4, {32768, 32768}}};
    EXPECT_EQ(written, expected);
    std::vector<std::int32_t> order;
    for (const EntryPoint& p : g_sink_points) {
      if (order.empty() || order.back() != p.index) order.push_back(p.index);
    }
    EXPECT_EQ(order, (std::vector<std::int32_t>{0, 1, 2, 3, 4})) << "table order, each entry once";
    std::int32_t read = 7;
    std::int32_t written_total = 9;
    GetProgressCounts(read, written_total);
    EXPECT_EQ(read, 7) << "no component any more";

    // A report that fails in member 1 stops the block: it and the members after it fail,
    // and no decoding thread stays behind.
    const std::string gone = dir_ / ("gone" + std::to_string(threads));
    fs::create_directories(gone);
    const int threads_before = RunningThreads();
    ResetExtractionState();
    DefaultExtraction.DecodeThreads = threads;
    DefaultExtraction.Progress = {[](void*, const TEntryProgress& p) {
                                    if (p.Index == 1 && p.BytesWritten > 32768)
                                      throw std::runtime_error("window gone");
                                  },
                                  nullptr};
    EXPECT_FALSE(ExtractAllEntries(installer, gone, nullptr));
    DefaultExtraction.Progress = {};
    EXPECT_EQ(RunningThreads(), threads_before);
    ASSERT_EQ(FailedEntries.size(), 4u);
    for (std::int32_t k = 0; k < 4; ++k)
      EXPECT_EQ(FailedEntries[static_cast<std::size_t>(k)].Index, k + 1);
    EXPECT_EQ(FailedEntries[0].Reason, "window gone");
    EXPECT_EQ(FailedEntries[0].Decoding.Outcome, lzrw1::TOutcome::WriteFailed);
    EXPECT_EQ(std::distance(fs::directory_iterator(gone), fs::directory_iterator()), 1)
        << "setup.exe only";
  }
}

// Several blocks decoding at once (up to DecodeThreads in flight) give what one thread gives:
// the same files, failures and reports, in table order, with a damaged block among them (its
// data: the members before the damage stay; its header: every member fails, and the blocks
// started ahead behind it still come out), and no thread left running.
TEST_F(ExtractTest, SeveralBlocksInFlightGiveWhatOneThreadGives) {
  auto block = [](const char* name, std::uint32_t seed, std::size_t members) {
    AssembledUnit unit{{}, true};
    for (std::size_t k = 0; k < members; ++k) {
      unit.files.push_back({name + std::to_string(k) + ".dat",
                            SampleData(30000 + 7000 * k, seed + static_cast<std::uint32_t>(k))});
    }
    return unit;
  };
  const std::vector<AssembledUnit> units = {{{{"setup.exe", SampleData(1000, 4)}}, false},
                                            block("a", 10, 2),
                                            block("b", 20, 3),
                                            {{{"plain.dat", SampleData(5000, 30)}}, false},
                                            block("c", 40, 2),
                                            block("d", 50, 1),
                                            block("e", 60, 2)};
  std::vector<AssembledRun> runs;
  const std::string installer = WriteAssembled(dir_, units, &runs);
  Bytes bytes = ReadFile(installer);
  bytes[static_cast<std::size_t>(runs[2].stream +
                                 (runs[2].descriptors - runs[2].stream) * 2 / 3)] ^= 0x55;
  bytes[static_cast<std::size_t>(runs[5].start)] ^= 0x01;  // its header's magic
  WriteFile(installer, bytes);

  struct Outcome {
    std::vector<EntryPoint> points;
    std::vector<std::tuple<std::int32_t, std::string, TEntryFailure, lzrw1::TOutcome>> failed;
    std::vector<std::string> files;
  };
  std::optional<Outcome> one_thread;
  for (const std::int32_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " decoding threads");
    const std::string dest = dir_ / ("dest" + std::to_string(threads));
    fs::create_directories(dest);
    const int threads_before = RunningThreads();
    ResetExtractionState();
    DefaultExtraction.DecodeThreads = threads;
    Outcome got;
    DefaultExtraction.Progress = {&RecordEntrySink, &got.points};
    EXPECT_FALSE(ExtractAllEntries(installer, dest, nullptr));
    DefaultExtraction.Progress = {};
    EXPECT_EQ(RunningThreads(), threads_before);
    EXPECT_EQ(DefaultExtraction.DecodeAhead, nullptr);
    for (const TEntryResult& f : FailedEntries)
      got.failed.emplace_back(f.Index, f.Reason, f.Failure, f.Decoding.Outcome);
    for (const auto& e : fs::directory_iterator(dest)) {
      got.files.push_back(e.path().filename().string());
      EXPECT_EQ(ReadFile(e.path()), ReadFile(dir_ / ("dest1/" + got.files.back())));
    }
    std::sort(got.files.begin(), got.files.end());
    if (!one_thread) {
      one_thread = got;
      // Block b: its first member stays, the damage is further on; block d: none of it.
      EXPECT_NE(std::find(got.files.begin(), got.files.end(), "b0.dat"), got.files.end());
      EXPECT_EQ(std::find(got.files.begin(), got.files.end(), "d0.dat"), got.files.end());
      EXPECT_NE(std::find(got.files.begin(), got.files.end(), "e1.dat"), got.files.end())
          << "after the damage";
      EXPECT_EQ(got.files.size(), 12u - got.failed.size());
    }
    EXPECT_EQ(got.points, one_thread->points);
    EXPECT_EQ(got.failed, one_thread->failed);
    EXPECT_EQ(got.files, one_thread->files);
  }
  DefaultExtraction.DecodeThreads = 1;
}

// The queue between a decoding thread and the writer: pieces come out whole and in order, the
// end after the last; a stop frees a decoding thread that waits for room.
TEST(AheadQueueTest, PiecesComeInOrderAndAStopFreesAWaitingWorker) {
  {
    AheadQueue queue(2);
    std::thread worker([&] {
      for (std::uint32_t n = 0; n < 50; ++n) {
        const Bytes piece = SampleData(n * 97 % kAheadPieceBytes, n);
        ASSERT_TRUE(queue.Put(piece.data(), piece.size()));
      }
      queue.End();
    });
    std::uint32_t n = 0;
    while (const AheadQueue::Piece* piece = queue.Next()) {
      EXPECT_EQ(Bytes(piece->Data, piece->Data + piece->Count),
                SampleData(n * 97 % kAheadPieceBytes, n))
          << n;
      queue.Done();
      ++n;
    }
    worker.join();
    EXPECT_EQ(n, 50u);
  }
  AheadQueue queue(1);
  std::atomic<int> put{0};
  std::thread worker([&] {
    const Bytes piece(100, 7);
    while (queue.Put(piece.data(), piece.size())) ++put;
    queue.End();
  });
  ASSERT_NE(queue.Next(), nullptr);
  queue.Done();
  queue.Stop();
  worker.join();  // hangs when the stop leaves it waiting
  EXPECT_LE(put.load(), 2) << "at most one piece beyond the room";
}

std::string Hex(const Bytes& bytes, std::size_t from, std::size_t to) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

// The worked example of docs/formats/archive.md ("Solid blocks"), byte for byte: two files
// in one block behind a 16-byte stub. A change here is a change of the stored format (or of
// the LZMA encoder's output), and the example must change with it.
TEST_F(ExtractTest, TheWorkedExampleOfASolidBlockHasTheDocumentedBytes) {
  const std::string text_a = "Hello\r\n";
  const std::string text_b = "Hello again\r\n";
  const Bytes a(text_a.begin(), text_a.end());
  const Bytes b(text_b.begin(), text_b.end());
  const std::string stub_text = "MZ-stub-example!";
  const Bytes installer =
      AssembleInstaller(Bytes(stub_text.begin(), stub_text.end()), {{{{"a.txt", a}, {"b.txt", b}}, true}});
  const std::size_t records = RecordOffset(installer, 0);
  EXPECT_EQ(Hex(installer, 16, records),
            // 0x10: the header, "LMSOLID", kind 1, M = 2, first member entry 0
            "4c 4d 53 4f 4c 49 44 01 02 00 00 00 00 00 00 00 "
            // 0x20: the stream, "AMZL", original size 20; filter 0, lc/lp/pb, dictionary 4 KiB
            "41 4d 5a 4c 14 00 00 00 00 5d 00 10 00 00 "
            // 0x2e: the LZMA data, 22 bytes
            "00 24 19 49 98 6f 06 81 00 c2 52 19 3a 0f 1d b9 e6 4d 0a d4 52 a0 "
            // 0x44: member 0, filter 0, length 7, XXH3-128 of "Hello\r\n"
            "00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 "
            "b1 a7 d8 b0 75 6b 23 b2 0b a3 81 24 2e fb b7 6e "
            // 0x64: member 1, filter 0, length 13, XXH3-128 of "Hello again\r\n"
            "00 00 00 00 00 00 00 00 0d 00 00 00 00 00 00 00 "
            "80 e6 ca 3a e9 e8 f7 ef f3 a7 89 b5 80 bf 62 5c")
      << "the block (0x84 + 2 * 428 + 4 is a multiple of 8: no padding)";
  for (std::int32_t i = 0; i < 2; ++i) {
    const TFileEntry entry = RecordAt(installer, i);
    EXPECT_EQ(EntryFlags(entry), kEntrySolidMember);
    EXPECT_EQ(entry.StartPos, 0x10);
    EXPECT_EQ(entry.EndPos, 0x84);
  }
  EXPECT_EQ(installer.size(), 0x84u + 2 * sizeof(TFileEntry) + 4);
  WriteFile(dir_ / "example.exe", installer);
  fs::create_directories(dir_.path() / "dest");
  ASSERT_TRUE(ExtractAllEntries(dir_ / "example.exe", dir_ / "dest", nullptr));
  EXPECT_EQ(ReadFile(dir_ / "dest/a.txt"), a);
  EXPECT_EQ(ReadFile(dir_ / "dest/b.txt"), b);
}

// Three files for one solid block. The decoder hands its output on in 32768-byte pieces
// and finds damage only at the end of a piece: members that end in a piece before the one
// where the damage is found come out whole, so the first one here ends inside the first.
std::vector<SampleFile> ThreeMembers() {
  return {{"first.dat", SampleData(20000, 21)},
          {"second.dat", SampleData(60000, 22)},
          {"third.dat", SampleData(30000, 23)}};
}

// The three members as one solid block (entries 0-2), assembled by hand.
std::string ThreeFilesInABlock(const TempDir& dir, std::vector<AssembledRun>* runs) {
  std::vector<AssembledFile> members;
  for (const SampleFile& f : ThreeMembers()) members.push_back({f.name, f.data});
  return WriteAssembled(dir, {{members, true}}, runs, "setup.exe");
}

// A damaged entry never appears under its name: whatever held the name before stays, the
// temporary is gone, the entries after it are installed, and the failure is recorded. In a
// solid block the members that came out whole before the damage was found are installed,
// the rest fail; a member whose digest does not match fails alone.
TEST_F(ExtractTest, ADamagedEntryIsNotInstalledAndTheRestIs) {
  struct Case {
    const char* what;
    bool solid;  // the three files as one block instead of three entries
    std::function<void(Bytes&, const TFileEntry&, const AssembledRun&)> damage;  // entry 1's
    std::optional<lzrw1::TOutcome> outcome;  // of entry 1's decoding, when it is certain
    std::vector<std::int32_t> failed;        // in table order
  };
  const Case cases[] = {
      {"no valid method id", false,
       [](Bytes& b, const TFileEntry& e, const AssembledRun&) { std::memcpy(b.data() + e.StartPos, "XXXX", 4); },
       lzrw1::TOutcome::BadId, {1}},
      {"declares more than it holds", false,
       [](Bytes& b, const TFileEntry& e, const AssembledRun&) {
         StoreLe32(b, static_cast<std::size_t>(e.StartPos) + 4, 1 << 28);
       },
       lzrw1::TOutcome::InputEnded, {1}},
      // Member 2's bytes are coded about where a stream of members 1 and 2 alone ends
      // beyond one of member 1 alone: the byte half-way between is changed.
      {"a block's LZMA data damaged in member 2 of 3", true,
       [](Bytes& b, const TFileEntry&, const AssembledRun& r) {
         const std::vector<SampleFile> f = ThreeMembers();
         Bytes two = f[0].data;
         two.insert(two.end(), f[1].data.begin(), f[1].data.end());
         const std::size_t one_end = lzma::EncodeStream(f[0].data, lzma::TFilter::None).size();
         const std::size_t two_end = lzma::EncodeStream(two, lzma::TFilter::None).size();
         b[static_cast<std::size_t>(r.stream) + (one_end + two_end) / 2] ^= 0x55;
       },
       std::nullopt, {1, 2}},
      {"a member's digest changed", true,
       [](Bytes& b, const TFileEntry&, const AssembledRun& r) {
         b[static_cast<std::size_t>(r.descriptors + kMemberDescriptorSize + 16)] ^= 0x01;
       },
       lzrw1::TOutcome::Ok, {1}},
      // The last member is put in place only once the stream ends at the descriptors.
      {"a byte between a block's stream and its descriptors", true,
       [](Bytes& b, const TFileEntry&, const AssembledRun& r) {
         b.insert(b.begin() + r.descriptors, 0);
         for (std::int32_t i = 0; i < 3; ++i) {
           const std::size_t at = RecordOffset(b, i);
           StoreLe32(b, at + kEndPosOffset, static_cast<std::int32_t>(r.end + 1));
         }
       },
       lzrw1::TOutcome::Ok, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<AssembledRun> runs;
    const std::string installer = c.solid ? ThreeFilesInABlock(dir, &runs) : BuildSample(dir, ThreeFiles());
    Bytes bytes = ReadFile(installer);
    c.damage(bytes, RecordAt(bytes, 1), c.solid ? runs[0] : AssembledRun{});
    WriteFile(installer, bytes);
    fs::create_directories(dir.path() / "dest");
    const std::vector<SampleFile> files = c.solid ? ThreeMembers() : ThreeFiles();
    for (const std::int32_t i : c.failed) {
      WriteFile(dir / ("dest/" + files[static_cast<std::size_t>(i)].name), Bytes{'o', 'l', 'd'});
    }
    ResetExtractionState();

    EXPECT_FALSE(ExtractAllEntries(installer, dir / "dest", nullptr));
    for (std::int32_t i = 0; i < 3; ++i) {
      const bool failed = std::find(c.failed.begin(), c.failed.end(), i) != c.failed.end();
      const SampleFile& f = files[static_cast<std::size_t>(i)];
      const Bytes expected = failed ? Bytes{'o', 'l', 'd'} : f.data;
      EXPECT_EQ(ReadFile(dir / ("dest/" + f.name)), expected)
          << f.name << (failed ? ": the old file stays" : "");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "dest"), fs::directory_iterator()), 3)
        << "no temporary left behind";
    ASSERT_EQ(FailedEntries.size(), c.failed.size());
    for (std::size_t n = 0; n < c.failed.size(); ++n) {
      EXPECT_EQ(FailedEntries[n].Index, c.failed[n]);
      EXPECT_EQ(FailedEntries[n].FileName, files[static_cast<std::size_t>(c.failed[n])].name);
      EXPECT_EQ(FailedEntries[n].Failure, TEntryFailure::Damaged);
      EXPECT_FALSE(FailedEntries[n].Reason.empty());
      EXPECT_FALSE(FailedEntries[n].Installed);
    }
    if (c.outcome && c.failed.front() == 1) {
      EXPECT_EQ(FailedEntries[0].Decoding.Outcome, *c.outcome);
    }
    if (c.solid) {
      // Decoded ahead of the writer: the same files and failures, and no thread left running.
      const std::vector<TEntryResult> one_thread = FailedEntries;
      const std::string dest2 = dir / "dest2";
      fs::create_directories(dest2);
      const int threads_before = RunningThreads();
      ResetExtractionState();
      DefaultExtraction.DecodeThreads = 2;
      EXPECT_FALSE(ExtractAllEntries(installer, dest2, nullptr));
      EXPECT_EQ(RunningThreads(), threads_before);
      for (std::int32_t i = 0; i < 3; ++i) {
        const bool failed = std::find(c.failed.begin(), c.failed.end(), i) != c.failed.end();
        const SampleFile& f = files[static_cast<std::size_t>(i)];
        EXPECT_EQ(fs::exists(dest2 + "/" + f.name), !failed) << f.name;
        if (!failed) {
          EXPECT_EQ(ReadFile(dest2 + "/" + f.name), f.data) << f.name;
        }
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(dest2), fs::directory_iterator()),
                static_cast<std::ptrdiff_t>(3 - c.failed.size()));
      ASSERT_EQ(FailedEntries.size(), one_thread.size());
      for (std::size_t n = 0; n < one_thread.size(); ++n) {
        const TEntryResult& a = one_thread[n];
        const TEntryResult& b = FailedEntries[n];
        EXPECT_EQ(b.Index, a.Index);
        EXPECT_EQ(b.Reason, a.Reason);
        EXPECT_EQ(b.Failure, a.Failure);
        EXPECT_EQ(b.Checksum, a.Checksum);
        EXPECT_EQ(b.Decoding.Outcome, a.Decoding.Outcome);
        EXPECT_EQ(b.Decoding.Message, a.Decoding.Message);
        EXPECT_EQ(b.BytesWritten, a.BytesWritten);
      }
      DefaultExtraction.DecodeThreads = 1;
    }

    // ExtractEntry alone: true (the entry was worked on), LastEntry says it failed.
    ResetExtractionState();
    EXPECT_TRUE(ExtractEntry(installer, dir / "dest", 1));
    EXPECT_EQ(LastEntry.Installed, c.failed.front() != 1);
    if (c.outcome && c.failed.front() == 1) {
      EXPECT_EQ(LastEntry.Decoding.Outcome, *c.outcome);
    }
    EXPECT_TRUE(ExtractEntry(installer, dir / "dest", 2));
    EXPECT_EQ(LastEntry.Installed, c.failed.back() != 2);
    EXPECT_EQ(LastEntry.Reason.empty(), c.failed.back() != 2) << LastEntry.Reason;
    if (c.failed.back() != 2) {
      EXPECT_EQ(LastEntry.Decoding.Outcome, lzrw1::TOutcome::Ok);
    }
  }
}

TEST_F(ExtractTest, AnUncreatableOutputFailsThatEntryOnly) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  ASSERT_TRUE(ExtractEntry(installer, dir_.path().string(), 0));
  const std::int32_t size_before = CurrentEntrySize;

  const std::string missing = dir_ / "no-such-dir";
  try {
    ExtractEntry(installer, missing, 1);
    ADD_FAILURE() << "extracted";
  } catch (const EFileError& e) {
    EXPECT_STREQ(e.what(), ("Cannot create file " + DestinationPath(missing, "alpha.dat")).c_str());
  }
  EXPECT_EQ(CurrentFileName, "zeta.dat") << "keeps the last entry that got that far";
  EXPECT_EQ(CurrentEntrySize, size_before);
  EXPECT_FALSE(ExtractAllEntries(installer, missing, nullptr));
  EXPECT_TRUE(FailedEntries.empty()) << "a destination that cannot be opened: nothing was tried";

  // In a full extraction, entry 1's output path is taken by a directory.
  fs::create_directories(dir_.path() / "dest/alpha.dat");
  EXPECT_FALSE(ExtractAllEntries(installer, dir_ / "dest", nullptr));
  EXPECT_EQ(ReadFile(dir_ / "dest/zeta.dat"), ThreeFiles()[0].data);
  EXPECT_EQ(ReadFile(dir_ / "dest/mid.dat"), ThreeFiles()[2].data);
  EXPECT_TRUE(fs::is_directory(dir_ / "dest/alpha.dat"));
  EXPECT_TRUE(fs::is_empty(dir_ / "dest/alpha.dat"));
  ASSERT_EQ(FailedEntries.size(), 1u);
  EXPECT_EQ(FailedEntries[0].FileName, "alpha.dat");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest"), fs::directory_iterator()), 3);

  // In a block: a member whose file cannot be put in place (the directory) or created at all
  // (a device name) fails alone; its bytes are dropped and the next member still gets its own.
  const std::vector<SampleFile> f = ThreeFiles();
  const std::string solid = WriteAssembled(
      dir_, {{{{f[0].name, f[0].data}, {f[1].name, f[1].data}, {"CON", SampleData(3000, 9)}, {f[2].name, f[2].data}}, true}});
  fs::remove_all(dir_ / "dest");
  fs::create_directories(dir_.path() / "dest/alpha.dat");
  ResetExtractionState();
  EXPECT_FALSE(ExtractAllEntries(solid, dir_ / "dest", nullptr));
  EXPECT_EQ(ReadFile(dir_ / "dest/zeta.dat"), f[0].data);
  EXPECT_EQ(ReadFile(dir_ / "dest/mid.dat"), f[2].data);
  EXPECT_TRUE(fs::is_empty(dir_ / "dest/alpha.dat"));
  ASSERT_EQ(FailedEntries.size(), 2u);
  EXPECT_EQ(FailedEntries[0].FileName, "alpha.dat");
  EXPECT_EQ(FailedEntries[1].FileName, "CON");
  EXPECT_EQ(FailedEntries[1].Failure, TEntryFailure::InvalidName);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest"), fs::directory_iterator()), 3)
      << "no temporary left behind";
}

TEST_F(ExtractTest, AnUnopenableArchiveFailsBothOperations) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  ASSERT_TRUE(ReadEntryTable(installer));
  const std::string missing = dir_ / "gone.exe";
  try {
    ExtractEntry(missing, dir_.path().string(), 0);  // table loaded, archive not there
    ADD_FAILURE() << "extracted";
  } catch (const EFileError& e) {
    EXPECT_STREQ(e.what(), ("Cannot open file " + missing).c_str());
  }
  EXPECT_FALSE(fs::exists(dir_ / "zeta.dat"));

  EXPECT_FALSE(ExtractAllEntries(missing, dir_.path().string(), nullptr));
  ResetExtractionState();
  EXPECT_FALSE(ExtractEntry(missing, dir_.path().string(), 0)) << "no table: false, nothing thrown";
  EXPECT_FALSE(ExtractEntry(installer, dir_.path().string(), 3)) << "index beyond the table";
  EXPECT_FALSE(ExtractEntry(installer, dir_.path().string(), -1));
}

// ExtractEntryResult reports every way an entry ends in its result alone; ExtractEntry, the
// interface above it, raises exactly what that result names, or returns false for NotInTable.
TEST_F(ExtractTest, TheEntryResultNamesWhatExtractEntryRaises) {
  const std::string installer = BuildSample(dir_, ThreeFiles());
  const std::string dest = dir_ / "dest";
  fs::create_directories(dest);
  const std::string outside = dir_ / "outside.exe";
  fs::copy_file(installer, outside);
  PatchRecord(outside, 1, [](TFileEntry& e) { e.StartPos = -1; });
  enum class Raised { Nothing, False, FileError, ArchiveError };
  const struct {
    const char* what;
    std::string archive;
    std::string dest;
    std::int32_t index;
    bool load_table_first;  // from installer, so that archive itself need not be readable
    Raised raised;
    TEntryFailure failure;
    std::string error;
  } cases[] = {
      {"installed", installer, dest, 0, false, Raised::Nothing, TEntryFailure::None, ""},
      {"index beyond the table", installer, dest, 3, false, Raised::False, TEntryFailure::NotInTable, ""},
      {"no table", dir_ / "gone.exe", dest, 0, false, Raised::False, TEntryFailure::NotInTable, ""},
      {"archive gone", dir_ / "gone.exe", dest, 0, true, Raised::FileError, TEntryFailure::None,
       "Cannot open file " + (dir_ / "gone.exe")},
      {"destination missing", installer, dir_ / "none", 1, false, Raised::FileError, TEntryFailure::Other,
       "Cannot create file " + DestinationPath(dir_ / "none", "alpha.dat")},
      {"offsets outside", outside, dest, 1, false, Raised::ArchiveError, TEntryFailure::Damaged,
       "Entry 1 of " + outside + ": offsets -1.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&] {
      ResetExtractionState();
      LastEntry = TEntryResult{};
      LastEntry.Index = 99;
      if (c.load_table_first) {
        EXPECT_TRUE(ReadEntryTable(installer));
      }
    };
    prepare();
    const TEntryResult result = ExtractEntryResult(DefaultExtraction, c.archive, c.dest, c.index, true);
    EXPECT_EQ(result.Failure, c.failure);
    EXPECT_EQ(result.Error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(result.Error.empty(), c.error.empty()) << result.Error;
    EXPECT_EQ(result.ArchiveError, c.raised == Raised::ArchiveError);
    EXPECT_EQ(result.Installed, c.raised == Raised::Nothing);
    if (c.failure == TEntryFailure::NotInTable) {
      EXPECT_EQ(LastEntry.Index, 99) << "LastEntry is left as it was";
    } else {
      EXPECT_EQ(LastEntry.Index, c.index);
      EXPECT_EQ(LastEntry.Error, result.Error);
      EXPECT_EQ(LastEntry.Reason, result.Reason);
    }

    prepare();
    Raised raised = Raised::Nothing;
    std::string message;
    try {
      if (!ExtractEntry(c.archive, c.dest, c.index)) raised = Raised::False;
    } catch (const EArchiveError& e) {
      raised = Raised::ArchiveError;
      message = e.what();
    } catch (const EFileError& e) {
      raised = Raised::FileError;
      message = e.what();
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(message, result.Error);
  }
}

TEST_F(ExtractTest, RefusesOffsetsOutsideTheArchive) {
  struct Offsets {
    const char* what;
    std::int32_t (*start)(const TFileEntry&, std::int32_t table);
    std::int32_t (*end)(const TFileEntry&, std::int32_t table);
  };
  const Offsets cases[] = {
      {"negative start", [](const TFileEntry&, std::int32_t) { return -1; },
       [](const TFileEntry& e, std::int32_t) { return e.EndPos; }},
      {"end before start", [](const TFileEntry& e, std::int32_t) { return e.EndPos; },
       [](const TFileEntry& e, std::int32_t) { return e.StartPos; }},
      {"shorter than a stream header", [](const TFileEntry& e, std::int32_t) { return e.StartPos; },
       [](const TFileEntry& e, std::int32_t) { return e.StartPos + 7; }},
      {"end inside the table", [](const TFileEntry& e, std::int32_t) { return e.StartPos; },
       [](const TFileEntry&, std::int32_t table) { return table + 1; }},
      {"end beyond the file", [](const TFileEntry& e, std::int32_t) { return e.StartPos; },
       [](const TFileEntry&, std::int32_t) { return 0x7FFFFFFF; }},
      {"start beyond the file", [](const TFileEntry&, std::int32_t) { return 0x7FFFFFF0; },
       [](const TFileEntry&, std::int32_t) { return 0x7FFFFFFF; }},
  };
  for (const Offsets& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string installer = BuildSample(dir, ThreeFiles());
    const auto table = static_cast<std::int32_t>(RecordOffset(ReadFile(installer), 0));
    PatchRecord(installer, 1, [&](TFileEntry& e) {
      const std::int32_t start = c.start(e, table);
      e.EndPos = c.end(e, table);
      e.StartPos = start;
    });
    fs::create_directories(dir.path() / "dest");
    const std::string dest = dir / "dest";
    ResetExtractionState();
    EXPECT_THROW(ExtractEntry(installer, dest, 1), EArchiveError);
    EXPECT_TRUE(fs::is_empty(dest)) << "nothing created for a bad entry";
    EXPECT_FALSE(ExtractAllEntries(installer, dest, nullptr));
    EXPECT_TRUE(fs::is_empty(dest)) << "a damaged table installs nothing";
    EXPECT_TRUE(FailedEntries.empty());
  }
}

TEST_F(ExtractTest, TheLastEntryMayEndRightAtTheTable) {
  // Offsets are checked against the table, not against the order of the streams: an entry
  // that ends where the table begins (its padding counting as its own) is fine.
  const std::string installer = BuildSample(dir_, ThreeFiles());
  const Bytes bytes = ReadFile(installer);
  const auto table = static_cast<std::int32_t>(RecordOffset(bytes, 0));
  PatchRecord(installer, 2, [&](TFileEntry& e) { e.EndPos = table; });
  fs::create_directories(dir_.path() / "dest");
  ASSERT_TRUE(ExtractAllEntries(installer, dir_ / "dest", nullptr));
  EXPECT_EQ(ReadFile(dir_ / "dest/mid.dat"), ThreeFiles()[2].data);
}

// Entries that share bytes are a damaged archive, whatever order the streams lie in: the
// builder never writes them, and 501 records over one stream would install it 501 times.
// Only the members of one solid block share its range: consecutive records, each marked.
TEST_F(ExtractTest, EntriesThatShareBytesAreRefused) {
  enum class Layout { Classic, ThenBlock, BlockThen };  // 3 entries; a block of 1-2 or of 0-1
  using Records = std::array<TFileEntry, 3>;
  struct Case {
    const char* what;
    Layout layout;
    std::function<void(Records&)> move;
    bool sound;
    std::int32_t checked;  // the entry whose EntryLayoutProblem is looked at
  };
  const Case cases[] = {
      {"the same stream twice", Layout::Classic,
       [](Records& r) { r[1].StartPos = r[0].StartPos; r[1].EndPos = r[0].EndPos; }, false, 1},
      {"starting inside the one before", Layout::Classic, [](Records& r) { r[1].StartPos = r[0].EndPos - 1; },
       false, 1},
      {"ending inside the one after", Layout::Classic, [](Records& r) { r[1].EndPos = r[2].StartPos + 1; }, false,
       1},
      {"holding the one after whole", Layout::Classic, [](Records& r) { r[1].EndPos = r[2].EndPos; }, false, 1},
      {"touching both neighbours", Layout::Classic, [](Records&) {}, true, 1},
      {"a block's members share its range", Layout::ThenBlock, [](Records&) {}, true, 1},
      {"a record into the middle of a block", Layout::ThenBlock,
       [](Records& r) { r[0].StartPos = r[1].StartPos + 16; r[0].EndPos = r[1].EndPos; }, false, 0},
      {"a classic record on a block's range", Layout::ThenBlock,
       [](Records& r) { r[0].StartPos = r[1].StartPos; r[0].EndPos = r[1].EndPos; }, false, 0},
      {"a member that lost its mark", Layout::ThenBlock,
       [](Records& r) { r[2].Signature[kEntryFlagsOffset] = 0; }, false, 2},
      {"a block's members apart in the table", Layout::BlockThen, [](Records& r) { std::swap(r[1], r[2]); },
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string installer;
    if (c.layout == Layout::Classic) {
      installer = BuildSample(dir, ThreeFiles());
    } else {
      const std::vector<SampleFile> f = ThreeFiles();
      const AssembledFile a{f[0].name, f[0].data}, b{f[1].name, f[1].data}, m{f[2].name, f[2].data};
      installer = c.layout == Layout::ThenBlock ? WriteAssembled(dir, {{{a}, false}, {{b, m}, true}}, nullptr, "setup.exe")
                                                : WriteAssembled(dir, {{{a, b}, true}, {{m}, false}}, nullptr, "setup.exe");
    }
    Bytes bytes = ReadFile(installer);
    Records records;
    for (std::int32_t i = 0; i < 3; ++i) records[static_cast<std::size_t>(i)] = RecordAt(bytes, i);
    c.move(records);
    for (std::int32_t i = 0; i < 3; ++i) {
      std::memcpy(bytes.data() + RecordOffset(bytes, i), &records[static_cast<std::size_t>(i)], sizeof(TFileEntry));
    }
    WriteFile(installer, bytes);
    fs::create_directories(dir.path() / "dest");
    const std::string dest = dir / "dest";
    ResetExtractionState();
    ASSERT_TRUE(ReadEntryTable(installer));
    const std::int64_t table = static_cast<std::int64_t>(RecordOffset(bytes, 0));
    EXPECT_EQ(EntryLayoutSound(table), c.sound);
    EXPECT_EQ(EntryLayoutProblem(c.checked, table).empty(), c.sound) << EntryLayoutProblem(c.checked, table);

    EXPECT_EQ(ExtractAllEntries(installer, dest, nullptr), c.sound);
    EXPECT_EQ(fs::is_empty(dest), !c.sound) << "a damaged table installs nothing";
    EXPECT_TRUE(FailedEntries.empty());
    if (!c.sound) {
      EXPECT_THROW(ExtractEntry(installer, dest, c.checked), EArchiveError);
      EXPECT_TRUE(fs::is_empty(dest));
    } else {
      for (const SampleFile& f : ThreeFiles()) EXPECT_EQ(ReadFile(dest + "/" + f.name), f.data) << f.name;
    }
  }
  // The text names the other entry.
  TempDir dir;
  const std::string installer = BuildSample(dir, ThreeFiles());
  const Bytes bytes = ReadFile(installer);
  const TFileEntry zero = RecordAt(bytes, 0);
  PatchRecord(installer, 2, [&](TFileEntry& e) { e.StartPos = zero.StartPos; e.EndPos = zero.EndPos; });
  ASSERT_TRUE(ReadEntryTable(installer));
  const std::string range = std::to_string(zero.StartPos) + ".." + std::to_string(zero.EndPos);
  EXPECT_EQ(EntryLayoutProblem(2, static_cast<std::int64_t>(RecordOffset(bytes, 0))),
            "offsets " + range + " overlap entry 0 (offsets " + range +
                "), and not both are members of one solid block");
}


// ---------------------------------------------------------------------------------------
// Extraction contexts

std::atomic<int> g_context_progress_calls{0};
void CountContextProgress() { g_context_progress_calls.fetch_add(1, std::memory_order_relaxed); }

// Every regular file of dir with its bytes.
std::map<std::string, Bytes> FilesIn(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& item : fs::directory_iterator(dir)) {
    files[item.path().filename().string()] = ReadFile(item.path().string());
  }
  return files;
}

// Two threads, each on its own context, extract from one archive at once (one through
// ExtractAllEntries, one entry by entry and backwards): both give exactly what one extraction
// on the default context gives, a damaged entry included, and neither touches the default
// context or the process-wide callback.
TEST_F(ExtractTest, ContextsExtractingAtOnceGiveWhatOneAfterTheOtherGives) {
  std::vector<SampleFile> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back({"f" + std::to_string(i) + ".dat",
                     SampleData(150000 + 30011 * static_cast<std::size_t>(i), 40 + i)});
  }
  const std::string installer = BuildSample(dir_, files);
  {
    Bytes bytes = ReadFile(installer);
    const TFileEntry damaged = RecordAt(bytes, 5);
    bytes[static_cast<std::size_t>(damaged.StartPos + damaged.EndPos) / 2] ^= 0x5A;
    WriteFile(installer, bytes);
  }
  for (const char* sub : {"seq", "all", "each"}) fs::create_directories(dir_.path() / sub);

  ASSERT_FALSE(ExtractAllEntries(installer, dir_ / "seq", nullptr));
  ASSERT_EQ(FailedEntries.size(), 1u);
  EXPECT_EQ(FailedEntries[0].Index, 5);
  const std::map<std::string, Bytes> expected = FilesIn(dir_.path() / "seq");
  ASSERT_EQ(expected.size(), 7u);
  ResetExtractionState();

  lzrw1::ProgressCallback = &CountContextProgress;
  auto all = std::make_unique<TExtractionContext>();
  auto each = std::make_unique<TExtractionContext>();
  bool all_result = true;
  std::vector<TEntryResult> each_results;
  std::string each_failure;
  {
    std::thread first([&] { all_result = ExtractAllEntries(*all, installer, dir_ / "all", nullptr); });
    std::thread second([&] {
      try {
        ASSERT_TRUE(ReadEntryTable(*each, installer));
        for (std::int32_t i = each->EntryCount - 1; i >= 0; --i) {
          ASSERT_TRUE(ExtractEntry(*each, installer, dir_ / "each", i));
          each_results.push_back(each->LastEntry);
        }
      } catch (const std::exception& e) {
        each_failure = e.what();
      }
    });
    first.join();
    second.join();
  }
  EXPECT_EQ(each_failure, "");
  EXPECT_FALSE(all_result);
  ASSERT_EQ(all->FailedEntries.size(), 1u);
  EXPECT_EQ(all->FailedEntries[0].Index, 5);
  EXPECT_EQ(all->FailedEntries[0].FileName, "f5.dat");
  EXPECT_EQ(all->CurrentFileName, "f7.dat");
  EXPECT_EQ(all->Unpacker, nullptr) << "freed by the call that created it";
  EXPECT_EQ(all->ArchiveStream, nullptr);
  EXPECT_EQ(all->OutputDirectory, nullptr);
  ASSERT_EQ(each_results.size(), 8u);
  for (const TEntryResult& r : each_results) EXPECT_EQ(r.Installed, r.Index != 5) << r.FileName;
  EXPECT_EQ(each->CurrentFileName, "f0.dat");
  EXPECT_EQ(each->Unpacker, nullptr);

  EXPECT_EQ(FilesIn(dir_.path() / "all"), expected);
  EXPECT_EQ(FilesIn(dir_.path() / "each"), expected);
  EXPECT_EQ(lzrw1::ProgressCallback, &CountContextProgress) << "left as it was";
  EXPECT_GT(g_context_progress_calls.load(), 0) << "the callback in place is what runs";
  EXPECT_FALSE(TableLoaded) << "the default context is not used";
  EXPECT_EQ(EntryCount, 0);
  EXPECT_EQ(CurrentFileName, "");
  lzrw1::ProgressCallback = nullptr;
}

}  // namespace
}  // namespace lumetra::ppacker::testing
