// The installer's start-up and splash protocol, run against a simulated Windows with real
// installers built by the archive builder.

#include "installer/installer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "LZRW1/method.h"
#include "installer/installer_internal.h"
#include "pe_image.h"
#include "ppackerunit/builder.h"
#include "ppackerunit/ppackerunit.h"
#include "protocol/protocol.h"
#include "sim_platform.h"
#include "solid_assembly.h"
#include "test_support/bytes.h"
#include "test_support/in_memory.h"
#include "trailer_cases.h"

namespace lumetra::installer {
namespace {

namespace fs = std::filesystem;
using namespace lumetra::protocol;
using testing::kBlockedForever;
using testing::SimPlatform;

constexpr Handle kInstance = 0x400000;
constexpr std::uint32_t kSplashProcess = 4242;
constexpr std::uint32_t kOtherProcess = 77;

using test_support::ReadFile;
using test_support::WriteFile;

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

// Compressible but not trivial: words from a small vocabulary, fixed seed.
std::vector<std::uint8_t> Prose(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"lumetra ", "screen ", "saver ", "engine ", "window ",
                                       "block ",   "0123 ",  "\r\n",    "splash ", "dialog "};
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < size) {
    const std::string word = kWords[random() % 10];
    bytes.insert(bytes.end(), word.begin(), word.end());
    if (random() % 7 == 0) bytes.push_back(static_cast<std::uint8_t>(random()));
  }
  bytes.resize(size);
  return bytes;
}

// A progress record or failure report as the splash program sees it: parsed by the protocol's
// own parser from the bytes the installer sent.
ProgressReport Decode(const SimPlatform::Sent& sent) {
  const std::optional<ProgressReport> record = ParseProgressRecord(sent.data.data(), sent.cb_data);
  EXPECT_TRUE(record.has_value()) << "cbData " << sent.cb_data;
  return record.value_or(ProgressReport{});
}

struct PayloadFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumetra-installer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "system");
    fs::create_directories(root_ / "source");
    fs::create_directories(root_ / "dest");
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.started_process_id = kSplashProcess;
    ppacker::TableLoaded = false;  // each test runs a fresh installer
  }
  void TearDown() override {
    // Every WM_COPYDATA the installer sent is one the splash program takes: a known kind and a
    // record its parser accepts. A drift in either side's layout fails here, on any host.
    for (const SimPlatform::Sent& sent : sim_.sent) {
      if (sent.message != kWmCopyData) continue;
      EXPECT_NE(ClassifyReport(sent.dw_data), ReportKind::Unknown) << "dwData " << sent.dw_data;
      if (sent.dw_data == kProgressBatch) {
        EXPECT_TRUE(ParseProgressBatch(sent.data.data(), sent.cb_data).has_value())
            << "cbData " << sent.cb_data;
        continue;
      }
      EXPECT_TRUE(ParseProgressRecord(sent.data.data(), sent.cb_data).has_value())
          << "cbData " << sent.cb_data;
    }
    fs::remove_all(root_);
  }

  // Builds setup.exe from a tiny stub and files, entry 0 first.
  void Build(const std::vector<PayloadFile>& files) {
    WriteFile(root_ / "stub.exe", Text("MZ tiny stub standing in for the program image"));
    std::vector<ppacker::BuildInput> inputs;
    for (const PayloadFile& file : files) {
      WriteFile(root_ / "source" / file.name, file.bytes);
      inputs.push_back({(root_ / "source" / file.name).string(), ""});
    }
    built_ = ppacker::BuildInstaller((root_ / "stub.exe").string(), inputs, sim_.own_path);
    files_ = files;
  }

  void BuildStandard() {
    Build({{"splash.exe", Prose(5000, 1)},
           {"a-rather-long-screensaver-name.scr", Prose(150000, 2)},
           {"empty.txt", {}},
           {"readme.txt", Prose(700, 3)}});
  }

  int Run(std::string_view arguments = "") { return RunInstaller(sim_, kInstance, arguments); }

  Handle AddSplashWindow() { return sim_.AddWindow(kSplashProcess, kSplashWindowTitle); }

  std::vector<SimPlatform::Sent> SentTo(Handle window) const {
    std::vector<SimPlatform::Sent> result;
    for (const auto& sent : sim_.sent) {
      if (sent.window == window) result.push_back(sent);
    }
    return result;
  }

  void ExpectExtracted(const fs::path& dir) const {
    for (const PayloadFile& file : files_) {
      ASSERT_TRUE(fs::exists(dir / file.name)) << file.name;
      EXPECT_EQ(ReadFile(dir / file.name), file.bytes) << file.name;
    }
  }

  fs::path root_;
  SimPlatform sim_;
  std::vector<PayloadFile> files_;
  std::vector<ppacker::BuiltEntry> built_;
};

TEST_F(InstallerTest, StartUpRunsInItsFixedOrderWithTheFixedParameters) {
  BuildStandard();
  const int exit_code = Run();

  EXPECT_EQ(exit_code, kBlockedForever) << "without messages the installer waits in its loop";
  const std::vector<std::string> expected_calls = {
      "SetDefaultDllDirectories", "CreateFileMappingA", "CloseHandle", "CreateFileMappingA",
      "CloseHandle", "LoadIconA", "LoadCursorA", "RegisterClassA", "CreateWindowExA",
      "UpdateWindow", "GetSystemDirectoryA",
      "GetFileAttributesA",  // was entry 0's name in the system directory before?
      "StartProgram", "GetMessageA"};
  EXPECT_EQ(sim_.calls, expected_calls);
  EXPECT_EQ(sim_.dll_directory_flags, kLoadLibrarySearchSystem32);

  ASSERT_EQ(sim_.probes.size(), 2u);
  EXPECT_EQ(sim_.probes[0].name, "Lumetra Installer");
  EXPECT_EQ(sim_.probes[1].name, "Lumetra Engine - version 2.0 beta");
  for (const auto& probe : sim_.probes) {
    EXPECT_EQ(probe.protection, kPageReadOnly);
    EXPECT_EQ(probe.size_high, 0u);
    EXPECT_EQ(probe.size_low, 32u);
  }
  EXPECT_TRUE(sim_.open_handles.empty()) << "the probes hold no object";

  ASSERT_TRUE(sim_.registered);
  EXPECT_EQ(sim_.registered_class_name, "Window1");
  EXPECT_EQ(sim_.registered->style, 3u);
  EXPECT_EQ(sim_.registered->window_proc, &UnpackerWndProc);
  EXPECT_EQ(sim_.registered->class_extra_bytes, 0);
  EXPECT_EQ(sim_.registered->window_extra_bytes, 0);
  EXPECT_EQ(sim_.registered->instance, kInstance);
  EXPECT_EQ(sim_.registered->icon, SimPlatform::kIcon);
  EXPECT_EQ(sim_.registered->cursor, SimPlatform::kCursor);
  EXPECT_EQ(sim_.registered->background, Handle{5});
  EXPECT_EQ(sim_.registered->menu_name, nullptr);

  ASSERT_TRUE(sim_.created);
  EXPECT_EQ(sim_.created->ex_style, 0u);
  EXPECT_EQ(sim_.created->class_name, "Window1");
  EXPECT_EQ(sim_.created->title, "fUnpackerForm");
  EXPECT_EQ(sim_.created->style, 0x00CF0000u) << "WS_OVERLAPPEDWINDOW: never visible";
  for (int value : {sim_.created->x, sim_.created->y, sim_.created->width, sim_.created->height}) {
    EXPECT_EQ(value, kCwUseDefault);
  }
  EXPECT_EQ(sim_.created->parent, 0u);
  EXPECT_EQ(sim_.created->menu, 0u);
  EXPECT_EQ(sim_.created->instance, kInstance);
  EXPECT_EQ(sim_.created->param, nullptr);
  EXPECT_EQ(UnpackerWindow, sim_.control_window);
  EXPECT_EQ(sim_.updated_windows, std::vector<Handle>{sim_.control_window});

  // Entry 0 alone went to the system directory and was started from there, quoted.
  EXPECT_EQ(ReadFile(root_ / "system" / "splash.exe"), files_[0].bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "system"), fs::directory_iterator()), 1);
  ASSERT_EQ(sim_.started.size(), 1u);
  const std::string splash_path = (root_ / "system" / "splash.exe").string();
  EXPECT_EQ(sim_.started[0].program_path, splash_path);
  EXPECT_EQ(sim_.started[0].command_line, "\"" + splash_path + "\" /Splash");
  EXPECT_EQ(sim_.started[0].show_command, kSwShow);
  EXPECT_TRUE(sim_.boxes.empty());
}

TEST_F(InstallerTest, SplashPathWithSpacesIsQuotedAsOneProgram) {
  fs::create_directories(root_ / "system dir");
  sim_.system_dir = (root_ / "system dir").string();
  Build({{"a b.exe", Text("splash")}, {"x.txt", Text("x")}});
  Run();
  ASSERT_EQ(sim_.started.size(), 1u);
  const std::string splash_path = (root_ / "system dir" / "a b.exe").string();
  EXPECT_EQ(sim_.started[0].program_path, splash_path);
  EXPECT_EQ(sim_.started[0].command_line, "\"" + splash_path + "\" /Splash");
}

TEST_F(InstallerTest, FullExtractionReportsEveryBlockOfEveryEntryThenSucceeds) {
  BuildStandard();
  const Handle splash = AddSplashWindow();
  sim_.PostDestination((root_ / "dest").string());
  sim_.Post(WM_UNPACK);

  EXPECT_EQ(Run(), kExitOk);
  ExpectExtracted(root_ / "dest");
  EXPECT_EQ(sim_.quit_requests, std::vector<int>{0});
  EXPECT_EQ(DestinationDir, (root_ / "dest").string());

  const std::vector<SimPlatform::Sent> sent = SentTo(splash);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().message, WM_UNPACKDONE);
  EXPECT_EQ(sent.back().wparam, 0u);
  EXPECT_EQ(sent.back().lparam, 0);

  // Runs of records, one run per entry in table order.
  std::size_t entry = 0;
  ProgressReport previous{};
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_EQ(sent[i].message, kWmCopyData);
    EXPECT_EQ(sent[i].wparam, UnpackerWindow);
    EXPECT_EQ(sent[i].dw_data, 0u);
    ASSERT_EQ(sent[i].cb_data, 265u);
    const ProgressReport report = Decode(sent[i]);
    if (i == 0 || report.FileName != previous.FileName) {
      if (i != 0) {
        EXPECT_EQ(previous.BytesWritten, static_cast<std::int32_t>(files_[entry].bytes.size()))
            << "the last record of an entry carries its final count";
        ++entry;
      }
      ASSERT_LT(entry, files_.size());
    } else {
      EXPECT_GE(report.BytesRead, previous.BytesRead);
      EXPECT_GE(report.BytesWritten, previous.BytesWritten);
    }
    EXPECT_EQ(report.FileName, files_[entry].name) << "the length byte is exact";
    EXPECT_EQ(report.Percent,
              ProgressPercent(report.BytesRead, static_cast<std::int32_t>(built_[entry].PackedSize)));
    EXPECT_LE(report.Percent, 100);
    previous = report;
  }
  EXPECT_EQ(entry, files_.size() - 1);
  EXPECT_EQ(previous.BytesWritten, static_cast<std::int32_t>(files_.back().bytes.size()));
  EXPECT_EQ(previous.Percent, 100) << "the archive's table lies behind the last entry";
  // The 150000-byte entry took several blocks, hence several reports.
  int big_reports = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    big_reports += Decode(sent[i]).FileName == files_[1].name;
  }
  EXPECT_GE(big_reports, 5);

  // The window is looked up for every message: one search, then a check of the window it
  // found before each further message.
  std::vector<std::string> lookups;
  for (const std::string& call : sim_.calls) {
    if (call == "FindProcessWindow" || call == "IsProcessWindow" || call == "SendMessageA")
      lookups.push_back(call);
  }
  std::vector<std::string> expected = {"FindProcessWindow", "SendMessageA"};
  for (std::size_t i = 1; i < sent.size(); ++i) {
    expected.push_back("IsProcessWindow");
    expected.push_back("SendMessageA");
  }
  EXPECT_EQ(lookups, expected);
}

// The window found last is only trusted while it still matches: once it is gone, or no
// longer has the title, the next message searches again and goes to the window found then.
TEST_F(InstallerTest, TheWindowFoundLastIsCheckedAndSearchedForAgainWhenItNoLongerMatches) {
  for (const bool retitled : {false, true}) {
    SCOPED_TRACE(retitled ? "retitled" : "destroyed");
    SetUp();
    BuildStandard();
    const Handle first = AddSplashWindow();
    Handle second = 0;
    sim_.on_send = [&](const SimPlatform::Sent&) {
      if (sim_.sent.size() != 3) return;
      if (retitled) {
        sim_.windows[first].title = "Setup";
      } else {
        sim_.windows[first].destroyed = true;
      }
      second = AddSplashWindow();
    };
    sim_.PostDestination((root_ / "dest").string());
    sim_.Post(WM_UNPACK);

    EXPECT_EQ(Run(), kExitOk);
    EXPECT_EQ(SentTo(first).size(), 3u);
    ASSERT_NE(second, 0u);
    ASSERT_FALSE(SentTo(second).empty());
    EXPECT_EQ(SentTo(second).back().message, WM_UNPACKDONE);
    EXPECT_EQ(std::count(sim_.calls.begin(), sim_.calls.end(), "FindProcessWindow"), 2);
    TearDown();
    sim_ = SimPlatform{};
  }
  SetUp();
}

// A setup program that answers a progress record with kFasterReply gets the rest of the
// progress in batches: the records it would have had, a file's consecutive records collapsed
// into its latest, sent when 16 ms have passed since the last send (here: the clock moves
// tick_step per reading) and before the final message. Any other answer keeps the records.
TEST_F(InstallerTest, AnAnnouncedSetupProgramGetsBatchesAndAnyOtherOneRecords) {
  struct Case {
    const char* what;
    std::intptr_t answer;
    std::uint32_t tick_step;
    std::size_t min_batches, max_batches;
  };
  const Case cases[] = {
      {"plain setup program (TRUE)", 1, 20, 0, 0},
      {"plain setup program (0)", 0, 20, 0, 0},
      {"announced, clock still: one batch before the final message", kFasterReply, 0, 1, 1},
      {"announced, clock moving: a batch at every record", kFasterReply, 20, 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    BuildStandard();
    const Handle splash = AddSplashWindow();
    sim_.copy_data_result[kProgressReport] = c.answer;
    sim_.tick_step = c.tick_step;
    sim_.PostDestination((root_ / "dest").string());
    sim_.Post(WM_UNPACK);

    EXPECT_EQ(Run(), kExitOk);
    ExpectExtracted(root_ / "dest");
    const std::vector<SimPlatform::Sent> sent = SentTo(splash);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back().message, WM_UNPACKDONE);
    // What the setup program learns, record by record, whichever way it came.
    std::vector<ProgressReport> learnt;
    std::size_t records = 0, batches = 0;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
      ASSERT_EQ(sent[i].message, kWmCopyData);
      if (sent[i].dw_data == kProgressBatch) {
        EXPECT_GE(records, 1u) << "a batch only after the announcing reply";
        ++batches;
        const auto batch = ParseProgressBatch(sent[i].data.data(), sent[i].cb_data);
        ASSERT_TRUE(batch.has_value());
        EXPECT_FALSE(batch->empty());
        for (std::size_t j = 0; j < batch->size(); ++j) {
          if (j > 0) {
            EXPECT_NE((*batch)[j].FileName, (*batch)[j - 1].FileName)
                << "a file's consecutive records are collapsed";
          }
          learnt.push_back((*batch)[j]);
        }
      } else {
        ASSERT_EQ(sent[i].dw_data, kProgressReport);
        EXPECT_EQ(batches, 0u) << "no record after the first batch";
        ++records;
        learnt.push_back(Decode(sent[i]));
      }
    }
    EXPECT_GE(batches, c.min_batches);
    EXPECT_LE(batches, c.max_batches);
    if (c.max_batches > 0) {
      EXPECT_EQ(records, 1u);
    }
    // Each file's last report, in table order, carries its final count.
    std::vector<ProgressReport> last_of_file;
    for (const ProgressReport& report : learnt) {
      if (!last_of_file.empty() && last_of_file.back().FileName == report.FileName) {
        EXPECT_GE(report.BytesWritten, last_of_file.back().BytesWritten);
        last_of_file.back() = report;
      } else {
        last_of_file.push_back(report);
      }
    }
    ASSERT_EQ(last_of_file.size(), files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      EXPECT_EQ(last_of_file[i].FileName, files_[i].name);
      EXPECT_EQ(last_of_file[i].BytesWritten, static_cast<std::int32_t>(files_[i].bytes.size()));
    }
    TearDown();
    sim_ = SimPlatform{};
  }
  SetUp();
}

// A solid block decoded ahead of the writer (/J=2) gives the setup program the very messages
// that one thread (/J=1) gives, and installs the same files; without /J= the installer takes
// one decoding thread per processor but one, at most 4.
TEST_F(InstallerTest, DecodingThreadsChangeNothingTheSetupProgramSees) {
  using ppacker::testing::AssembledFile;
  const std::vector<AssembledFile> members = {
      {"a-rather-long-screensaver-name.scr", Prose(150000, 2)},
      {"empty.txt", {}},
      {"readme.txt", Prose(700, 3)},
      {"settings.ini", Prose(40000, 4)}};
  test_support::WriteFile(sim_.own_path,
                          ppacker::testing::AssembleInstaller(
                              Text("MZ tiny stub standing in for the program image"),
                              {{{{"splash.exe", Prose(5000, 1)}}, false}, {members, true}}));
  struct Run {
    std::string arguments;
    std::uint32_t processors;
    int threads;  // the decoding threads the installer takes
  };
  const Run runs[] = {{"/S /J=1", 2, 1}, {"/S /j=2", 1, 2}, {"/S", 8, 4}, {"/S", 1, 1}};
  std::optional<std::vector<SimPlatform::Sent>> one_thread;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.arguments + " with " + std::to_string(run.processors) + " processors");
    SimPlatform sim;
    sim.system_dir = sim_.system_dir;
    sim.own_path = sim_.own_path;
    sim.started_process_id = kSplashProcess;
    sim.processor_count = run.processors;
    const Handle splash = sim.AddWindow(kSplashProcess, kSplashWindowTitle);
    const fs::path dest = root_ / ("dest-" + std::to_string(&run - runs));
    fs::create_directories(dest);
    sim.PostDestination(dest.string());
    sim.Post(WM_UNPACK);
    ppacker::TableLoaded = false;

    EXPECT_EQ(RunInstaller(sim, kInstance, run.arguments), kExitOk);
    EXPECT_EQ(internal::DecodeThreads, run.threads);
    for (const AssembledFile& f : members) EXPECT_EQ(ReadFile(dest / f.name), f.data) << f.name;
    std::vector<SimPlatform::Sent> sent;
    for (const SimPlatform::Sent& m : sim.sent) {
      if (m.window == splash) sent.push_back(m);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().message, WM_UNPACKDONE);
    if (!one_thread) one_thread = sent;
    ASSERT_EQ(sent.size(), one_thread->size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].message, (*one_thread)[i].message) << "message " << i;
      EXPECT_EQ(sent[i].wparam, (*one_thread)[i].wparam) << "message " << i;
      EXPECT_EQ(sent[i].dw_data, (*one_thread)[i].dw_data) << "message " << i;
      EXPECT_EQ(sent[i].data, (*one_thread)[i].data) << "message " << i;
    }
  }
}

// A solid block damaged near its end: the member that was verified before the damage is
// installed, the two after it are reported and not installed, nothing else is left in the
// destination, and the installer ends with WM_UNPACKFAILED (2) and exit code 2; the same with
// one decoding thread and with two.
TEST_F(InstallerTest, ADamagedSolidBlockInstallsWhatVerifiedAndReportsTheRest) {
  using ppacker::testing::AssembledFile;
  using ppacker::testing::AssembledRun;
  // The first member ends in the decoder's sixth 32 KiB piece, the others in the last one.
  const std::vector<AssembledFile> members = {
      {"first.dat", Prose(6 * 32768 - 1000, 21)}, {"second.dat", Prose(5000, 22)}, {"third.dat", Prose(3000, 23)}};
  std::vector<AssembledRun> runs;
  std::vector<std::uint8_t> installer = ppacker::testing::AssembleInstaller(Text("MZ tiny stub standing in for the program image"),
                                                        {{{{"splash.exe", Prose(5000, 1)}}, false}, {members, true}},
                                                        &runs);
  // The last bytes of the block's LZMA data.
  for (std::int64_t at = runs[1].descriptors - 24; at < runs[1].descriptors - 8; ++at) {
    installer[static_cast<std::size_t>(at)] ^= 0x5A;
  }
  test_support::WriteFile(sim_.own_path, installer);
  for (const char* arguments : {"/S /J=1", "/S /J=2"}) {
    SCOPED_TRACE(arguments);
    SimPlatform sim;
    sim.system_dir = sim_.system_dir;
    sim.own_path = sim_.own_path;
    sim.started_process_id = kSplashProcess;
    const Handle splash = sim.AddWindow(kSplashProcess, kSplashWindowTitle);
    const fs::path dest = root_ / (std::string("dest") + arguments[5]);
    fs::create_directories(dest);
    sim.PostDestination(dest.string());
    sim.Post(WM_UNPACK);
    ppacker::TableLoaded = false;

    EXPECT_EQ(RunInstaller(sim, kInstance, arguments), kExitUnpackFailed);
    std::vector<std::string> reports;
    std::optional<SimPlatform::Sent> last;
    for (const SimPlatform::Sent& m : sim.sent) {
      if (m.window != splash) continue;
      last = m;
      if (m.message == kWmCopyData && m.dw_data == kFailureReport) reports.push_back(Decode(m).FileName);
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->message, WM_UNPACKFAILED);
    EXPECT_EQ(last->wparam, 2u);
    EXPECT_EQ(reports, (std::vector<std::string>{"second.dat", "third.dat"}));
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dest)) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, (std::set<std::string>{"splash.exe", "first.dat"})) << "no partial file, no temporary";
    EXPECT_EQ(ReadFile(dest / "first.dat"), members[0].data);
  }
}

TEST_F(InstallerTest, ProgressGoesOnlyToTheStartedProgramsSplashWindow) {
  BuildStandard();
  const Handle decoy_same_title = sim_.AddWindow(kOtherProcess, kSplashWindowTitle);
  const Handle other_title = sim_.AddWindow(kSplashProcess, "Some other window");
  const Handle splash = AddSplashWindow();
  sim_.PostDestination((root_ / "dest").string());
  sim_.Post(WM_UNPACK);

  EXPECT_EQ(Run(), kExitOk);
  EXPECT_TRUE(SentTo(decoy_same_title).empty());
  EXPECT_TRUE(SentTo(other_title).empty());
  EXPECT_FALSE(SentTo(splash).empty());
  EXPECT_EQ(SentTo(splash).back().message, WM_UNPACKDONE);
}

TEST_F(InstallerTest, WithoutSplashWindowTheExtractionStillRunsAndEnds) {
  BuildStandard();
  sim_.AddWindow(kOtherProcess, kSplashWindowTitle);
  sim_.PostDestination((root_ / "dest").string());
  sim_.Post(WM_UNPACK);

  EXPECT_EQ(Run(), kExitOk);
  ExpectExtracted(root_ / "dest");
  EXPECT_TRUE(sim_.sent.empty());
}

TEST_F(InstallerTest, RefusalsShowOnlyTheFirstWarningAndExtractNothing) {
  struct Case {
    std::set<std::string> held;
    std::string arguments;
    std::string text;  // empty: no box
    int exit_code;
  };
  const Case cases[] = {
      {{"Lumetra Installer"}, "", kInstallerRunningText, kExitOk},
      {{"Lumetra Engine - version 2.0 beta"}, "", kEngineRunningText, kExitOk},
      {{"Lumetra Installer", "Lumetra Engine - version 2.0 beta"}, "", kInstallerRunningText,
       kExitOk},
      {{"Lumetra Installer"}, "/S", "", kExitSilentRefusal},
      {{"Lumetra Engine - version 2.0 beta"}, "/S /D=C:\\x", "", kExitSilentRefusal},
  };
  BuildStandard();
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.held.begin() + " " + c.arguments);
    sim_ = SimPlatform{};
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.existing_objects = c.held;
    ppacker::TableLoaded = false;

    EXPECT_EQ(Run(c.arguments), c.exit_code);
    if (c.text.empty()) {
      EXPECT_TRUE(sim_.boxes.empty());
    } else {
      ASSERT_EQ(sim_.boxes.size(), 1u);
      EXPECT_EQ(sim_.boxes[0].text, c.text);
      EXPECT_EQ(sim_.boxes[0].caption, "");
      EXPECT_EQ(sim_.boxes[0].owner, 0u);
      EXPECT_EQ(sim_.boxes[0].type, kMbIconWarning | kMbOk);
    }
    EXPECT_TRUE(sim_.open_handles.empty());
    EXPECT_FALSE(sim_.registered);
    EXPECT_TRUE(sim_.started.empty());
    EXPECT_TRUE(fs::is_empty(root_ / "system"));
  }
}

TEST_F(InstallerTest, ProbingDoesNotStopALaterInstaller) {
  Build({{"splash.exe", Text("s")}});
  Run();
  ASSERT_TRUE(sim_.open_handles.empty());
  // The same simulated system, a second installer.
  sim_.started.clear();
  ppacker::TableLoaded = false;
  Run();
  EXPECT_TRUE(sim_.boxes.empty());
  EXPECT_EQ(sim_.started.size(), 1u);
}

TEST_F(InstallerTest, SetUpFailuresEndSilentlyWithExitCodeZero) {
  struct Case {
    const char* what;
    bool register_fails, create_fails;
    std::vector<std::uint8_t> payload;  // the whole setup.exe; empty: a built installer
    bool window_expected;
  };
  const Case cases[] = {
      {"class not registered", true, false, {}, false},
      {"window not created", false, true, {}, false},
      // The bare program: an entry count of 0 where its image ends.
      {"no payload", false, false, ppacker::testing::BareProgramImage(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_ = SimPlatform{};
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.register_fails = c.register_fails;
    sim_.create_window_fails = c.create_fails;
    ppacker::TableLoaded = false;
    if (c.payload.empty()) {
      BuildStandard();
    } else {
      WriteFile(sim_.own_path, c.payload);
    }

    EXPECT_EQ(Run(), kExitOk);
    EXPECT_TRUE(sim_.boxes.empty());
    EXPECT_TRUE(sim_.started.empty());
    EXPECT_TRUE(fs::is_empty(root_ / "system"));
    EXPECT_EQ(sim_.control_window != 0, c.window_expected);
  }
}

TEST_F(InstallerTest, EntryZeroNotWritableEndsInTheApplicationErrorReport) {
  BuildStandard();
  sim_.system_dir = (root_ / "no such dir").string();
  const std::string output = ppacker::DestinationPath(sim_.system_dir, "splash.exe");

  EXPECT_EQ(Run(), kExitFailure);
  ASSERT_EQ(sim_.boxes.size(), 1u);
  EXPECT_EQ(sim_.boxes[0].caption, "Application Error");
  EXPECT_EQ(sim_.boxes[0].type, kMbTaskModal | kMbIconError | kMbOk);
  EXPECT_EQ(sim_.boxes[0].owner, 0u);
  EXPECT_EQ(sim_.boxes[0].text,
            "Exception EFileError in module setup.exe.\nCannot create file " + output + ".");
  EXPECT_TRUE(sim_.started.empty());

  // Silent: the same exit code, no box waiting for someone to close it.
  sim_.boxes.clear();
  ppacker::TableLoaded = false;
  EXPECT_EQ(Run("/S"), kExitFailure);
  EXPECT_TRUE(sim_.boxes.empty());
}

TEST_F(InstallerTest, SplashProgramThatCannotStartEndsTheInstaller) {
  BuildStandard();
  sim_.started_process_id = 0;
  EXPECT_EQ(Run(), kExitSplashNotStarted);
  EXPECT_EQ(sim_.started.size(), 1u);
  EXPECT_EQ(std::count(sim_.calls.begin(), sim_.calls.end(), "GetMessageA"), 0);
}

TEST_F(InstallerTest, FailingMessageLoopEndsWithExitCodeOne) {
  BuildStandard();
  sim_.get_message_fails = true;
  EXPECT_EQ(Run(), kExitFailure);
  EXPECT_EQ(std::count(sim_.calls.begin(), sim_.calls.end(), "GetMessageA"), 1);
}

TEST_F(InstallerTest, CloseEndsWithoutExtracting) {
  BuildStandard();
  const Handle splash = AddSplashWindow();
  sim_.PostDestination((root_ / "dest").string());
  sim_.Post(kWmClose);
  sim_.Post(WM_UNPACK);  // reaches a destroyed window: dropped

  EXPECT_EQ(Run(), kExitOk);
  EXPECT_EQ(sim_.quit_requests, std::vector<int>{0});
  EXPECT_TRUE(SentTo(splash).empty());
  EXPECT_TRUE(fs::is_empty(root_ / "dest"));
}

// The splash program closes the control window when it gives up (no folder given, a folder it
// cannot use). Unattended, that must not look like a successful install.
TEST_F(InstallerTest, SilentCloseBeforeAnyExtractionEndsWithANonZeroCode) {
  BuildStandard();
  AddSplashWindow();
  sim_.Post(kWmClose);
  EXPECT_EQ(Run("/S"), kExitSilentNothingDone);
  EXPECT_EQ(sim_.quit_requests, std::vector<int>{kExitSilentNothingDone});
}

// How a set-up ends: the installer waits for the setup program where how it ended matters
// (cancelled; silent mode after the extraction) or where its copy in the system directory
// must go (nothing installed: only once the program has ended, and only when no file of that
// name was there before). After the extraction the control window is closed before the wait.
TEST_F(InstallerTest, HowTheSetUpEndsDecidesTheExitCodeAndWhetherTheSetupCopyStays) {
  enum class Then { Close, Unpack, UnpackWithoutDestination };
  enum class Blocked { None, OneFile, EveryFile };  // folders take payload names in the destination
  struct Case {
    const char* what;
    const char* arguments;
    Then then;
    Blocked blocked;
    std::optional<std::uint32_t> setup_code;  // how the setup program ended, if it did
    int exit_code;
    std::vector<std::uint32_t> waited;  // the timeouts given to WaitForProgram
    bool copy_stays;
    bool existed_before = false;  // a file of entry 0's name was in the system directory
    bool in_use = false;          // the copy cannot be removed
  };
  const std::uint32_t kExit = kSetupExitTimeoutMs, kFinish = kSetupFinishTimeoutMs,
                      kDialog = kDialogCloseTimeoutMs;
  const Case cases[] = {
      // The control window closed before any extraction.
      {"dialog cancelled", "", Then::Close, Blocked::None, 7u, kExitCancelled, {kExit}, false},
      {"dialog cancelled, copy there before", "", Then::Close, Blocked::None, 7u, kExitCancelled,
       {kExit}, true, true},
      {"dialog cancelled, copy in use", "", Then::Close, Blocked::None, 7u, kExitCancelled, {kExit},
       true, false, true},
      {"dialog closed, setup program ended with 0", "", Then::Close, Blocked::None, 0u, kExitOk,
       {kExit}, false},
      {"dialog closed, setup program failed (1)", "", Then::Close, Blocked::None, 1u, kExitOk,
       {kExit}, false},
      {"dialog closed, setup program still running", "", Then::Close, Blocked::None, std::nullopt,
       kExitOk, {kExit}, true},
      {"silent, setup program gave up (2)", "/S", Then::Close, Blocked::None, 2u,
       kExitSilentNothingDone, {kExit}, false},
      {"silent, setup program cancelled (7)", "/S", Then::Close, Blocked::None, 7u, kExitCancelled,
       {kExit}, false},
      // An extraction that installed nothing.
      {"dialog, no destination", "", Then::UnpackWithoutDestination, Blocked::None, 1u,
       kExitUnpackFailed, {kDialog}, false},
      {"dialog, no destination, copy there before", "", Then::UnpackWithoutDestination,
       Blocked::None, 1u, kExitUnpackFailed, {kDialog}, true, true},
      {"dialog, no destination, dialog still open", "", Then::UnpackWithoutDestination,
       Blocked::None, std::nullopt, kExitUnpackFailed, {kDialog}, true},
      {"silent, every file failed", "/S", Then::Unpack, Blocked::EveryFile, 1u, kExitUnpackFailed,
       {kFinish}, false},
      {"dialog, every file failed", "", Then::Unpack, Blocked::EveryFile, 1u, kExitUnpackFailed,
       {kDialog}, false},
      // Files were installed: the copy stays (the setup program's record lists it).
      {"silent, one file failed", "/S", Then::Unpack, Blocked::OneFile, 1u, kExitUnpackFailed, {},
       true},
      {"dialog, one file failed", "", Then::Unpack, Blocked::OneFile, 1u, kExitUnpackFailed, {},
       true},
      {"silent, installed", "/S", Then::Unpack, Blocked::None, 0u, kExitOk, {kFinish}, true},
      {"silent, installed, setup program failed afterwards", "/S", Then::Unpack, Blocked::None, 1u,
       kExitSetupFailed, {kFinish}, true},
      {"silent, installed, setup program still running", "/S", Then::Unpack, Blocked::None,
       std::nullopt, kExitOk, {kFinish}, true},
      {"dialog, installed: no wait", "", Then::Unpack, Blocked::None, 1u, kExitOk, {}, true},
  };
  const fs::path copy = root_ / "system" / "splash.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "system");
    fs::create_directories(root_ / "system");
    if (c.existed_before) WriteFile(copy, Text("an earlier installation's setup program"));
    sim_ = SimPlatform{};
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.started_process_id = kSplashProcess;
    sim_.program_exit_code = c.setup_code;
    if (c.in_use) sim_.undeletable.insert(copy.string());
    ppacker::TableLoaded = false;
    BuildStandard();
    AddSplashWindow();
    fs::remove_all(root_ / "dest");
    fs::create_directories(root_ / "dest");
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (c.blocked == Blocked::EveryFile || (c.blocked == Blocked::OneFile && i == 3)) {
        fs::create_directories(root_ / "dest" / files_[i].name);
      }
    }
    if (c.then == Then::Close) {
      sim_.Post(kWmClose);
    } else {
      if (c.then == Then::Unpack) sim_.PostDestination((root_ / "dest").string());
      sim_.Post(WM_UNPACK);
    }

    EXPECT_EQ(Run(c.arguments), c.exit_code);
    EXPECT_EQ(sim_.waited_ms, c.waited);
    EXPECT_EQ(fs::exists(copy), c.copy_stays);
    if (c.copy_stays && !c.existed_before) {
      EXPECT_EQ(ReadFile(copy), files_[0].bytes);
    }
    // Only a copy this run put there, and only once its program has ended, is removed.
    const bool removal_asked = !c.existed_before && c.setup_code.has_value() &&
                               (c.then != Then::Unpack || c.blocked == Blocked::EveryFile);
    EXPECT_EQ(sim_.deleted, removal_asked ? std::vector<std::string>{copy.string()}
                                          : std::vector<std::string>{});
    if (!c.waited.empty()) {
      EXPECT_TRUE(sim_.windows[sim_.control_window].destroyed)
          << "no later setup program finds the control window of a finished installer";
      EXPECT_EQ(sim_.quit_requests.size(), 1u) << "closing it asks for no second quit";
    }
  }
}

// The splash program that cannot be started leaves no copy behind either.
TEST_F(InstallerTest, ASetupProgramThatCannotStartIsRemovedFromTheSystemDirectory) {
  BuildStandard();
  sim_.started_process_id = 0;
  EXPECT_EQ(Run(), kExitSplashNotStarted);
  EXPECT_FALSE(fs::exists(root_ / "system" / "splash.exe"));

  WriteFile(root_ / "system" / "splash.exe", Text("an earlier installation's setup program"));
  ppacker::TableLoaded = false;
  EXPECT_EQ(Run(), kExitSplashNotStarted);
  EXPECT_EQ(ReadFile(root_ / "system" / "splash.exe"), files_[0].bytes) << "replaced, kept";
}

// With /LOG= the installer's own report lines go to that file, beside the setup program's.
TEST_F(InstallerTest, LogSwitchCollectsTheInstallersReportLines) {
  struct Case {
    const char* what;
    std::string arguments;
    std::set<std::string> held;
    std::optional<std::uint32_t> setup_code;  // the control window is closed
    std::vector<std::string> lines;           // in the log; none without /LOG=
  };
  BuildStandard();
  const std::string copy = (root_ / "system" / "splash.exe").string();
  const Case cases[] = {
      {"silent refusal", "/S /LOG=C:\\setup.log", {kInstallerObjectName}, std::nullopt,
       {"Another instance of the installer is already active.", "exit code 3"}},
      {"cancelled", "/log=C:\\setup.log", {}, 7u,
       {"the setup program ended with exit code 7", "cancelled by the user",
        "removed " + copy + ": nothing was installed", "exit code 7"}},
      {"closed, setup program still running", "\"/LOG=C:\\setup.log\"", {}, std::nullopt,
       {"the setup program has not ended within 5 s",
        "kept " + copy + ": the setup program has not ended", "exit code 0"}},
      {"no /LOG=", "", {kInstallerObjectName}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "system");
    fs::create_directories(root_ / "system");
    sim_ = SimPlatform{};
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.started_process_id = kSplashProcess;
    sim_.existing_objects = c.held;
    sim_.program_exit_code = c.setup_code;
    ppacker::TableLoaded = false;
    AddSplashWindow();
    sim_.Post(kWmClose);
    Run(c.arguments);
    std::string expected;
    for (const std::string& line : c.lines) expected += "lumetra-installer: " + line + "\r\n";
    if (c.lines.empty()) {
      EXPECT_TRUE(sim_.appended.empty());
    } else {
      EXPECT_EQ(sim_.appended, (std::map<std::string, std::string>{{"C:\\setup.log", expected}}));
    }
  }
}

TEST_F(InstallerTest, UnpackWithoutDestinationFailsAndWritesNothing) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> copy_data;  // sent before WM_UNPACK
  };
  const Case cases[] = {
      {"no WM_COPYDATA", {}},
      {"empty short string", {{0}}},
      {"no bytes at all", {{}}},
  };
  BuildStandard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_ = SimPlatform{};
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.started_process_id = kSplashProcess;
    ppacker::TableLoaded = false;
    const Handle splash = AddSplashWindow();
    for (const auto& bytes : c.copy_data) sim_.PostCopyData(bytes);
    sim_.Post(WM_UNPACK);

    EXPECT_EQ(Run(), kExitUnpackFailed);
    const auto sent = SentTo(splash);
    ASSERT_EQ(sent.size(), 1u) << "no progress record, only the failure";
    EXPECT_EQ(sent[0].message, WM_UNPACKFAILED);
    EXPECT_EQ(sim_.quit_requests, std::vector<int>{kExitUnpackFailed});
    EXPECT_TRUE(fs::is_empty(root_ / "dest"));
    EXPECT_EQ(ppacker::Unpacker, nullptr);
  }
}

TEST_F(InstallerTest, TheLastDestinationReceivedIsUsed) {
  BuildStandard();
  fs::create_directories(root_ / "second");
  AddSplashWindow();
  sim_.PostDestination((root_ / "dest").string());
  sim_.PostDestination((root_ / "second").string());
  sim_.Post(WM_UNPACK);

  EXPECT_EQ(Run(), kExitOk);
  ExpectExtracted(root_ / "second");
  EXPECT_TRUE(fs::is_empty(root_ / "dest"));
}

TEST_F(InstallerTest, DestinationIsReadOnlyWithinTheBytesThatCameWithIt) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;  // exactly cbData bytes, nothing readable behind them
    std::optional<std::string> destination;
  };
  const Case cases[] = {
      {"exact", {3, 'C', ':', 'x'}, "C:x"},
      {"length byte beyond the data", {200, 'C', ':', '\\', 'a'}, "C:\\a"},
      {"length byte only, claiming more", {9}, std::nullopt},
      {"shorter than the data", {1, 'D', 'E', 'F'}, "D"},
      {"no data", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    internal::ResetState(&sim_);
    const CopyDataStruct* data = sim_.MakeCopyData(c.bytes);
    UnpackerWndProc(1, kWmCopyData, 0, reinterpret_cast<std::intptr_t>(data));
    EXPECT_EQ(internal::DestinationReceived, c.destination.has_value());
    EXPECT_EQ(DestinationDir, c.destination.value_or(""));
  }
  // Every kind of empty message clears a destination received before, as a length of 0
  // does: a null descriptor, a null data pointer with a size, no bytes, a zero length.
  const std::vector<std::intptr_t> empties = {
      0, reinterpret_cast<std::intptr_t>(sim_.MakeCopyData({}, std::uint32_t{40})),
      reinterpret_cast<std::intptr_t>(sim_.MakeCopyData({})),
      reinterpret_cast<std::intptr_t>(sim_.MakeCopyData({0}))};
  const CopyDataStruct* earlier = sim_.MakeCopyData({3, 'C', ':', 'x'});
  for (const std::intptr_t empty : empties) {
    internal::ResetState(&sim_);
    UnpackerWndProc(1, kWmCopyData, 0, reinterpret_cast<std::intptr_t>(earlier));
    ASSERT_TRUE(internal::DestinationReceived);
    UnpackerWndProc(1, kWmCopyData, 0, empty);
    EXPECT_FALSE(internal::DestinationReceived) << empty;
    EXPECT_EQ(DestinationDir, "") << empty;
  }
  // The message still goes on to the default procedure.
  EXPECT_EQ(std::count(sim_.default_handled.begin(), sim_.default_handled.end(), kWmCopyData),
            5 + 2 * static_cast<long>(empties.size()));
}

TEST_F(InstallerTest, MessagesArrivingDuringTheExtractionStartNothing) {
  BuildStandard();
  fs::create_directories(root_ / "elsewhere");
  const Handle splash = AddSplashWindow();
  const CopyDataStruct* elsewhere = sim_.MakeCopyData([&] {
    const std::string dir = (root_ / "elsewhere").string();
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(dir.size())};
    bytes.insert(bytes.end(), dir.begin(), dir.end());
    return bytes;
  }());
  int nested = 0;
  sim_.on_send = [&](const SimPlatform::Sent&) {
    // While the installer waits in a send, Windows delivers messages sent to it.
    if (nested++ > 0) return;
    sim_.SendMessageA(sim_.control_window, kWmCopyData, 0,
                      reinterpret_cast<std::intptr_t>(elsewhere));
    sim_.SendMessageA(sim_.control_window, WM_UNPACK, 0, 0);
  };
  sim_.PostDestination((root_ / "dest").string());
  sim_.Post(WM_UNPACK);
  sim_.Post(WM_UNPACK);  // after the extraction, before the quit: ignored too

  EXPECT_EQ(Run(), kExitOk);
  ExpectExtracted(root_ / "dest");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  const auto sent = SentTo(splash);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const auto& s) { return s.message != kWmCopyData; }),
            1);
  EXPECT_EQ(sim_.quit_requests, std::vector<int>{0});
  // One run of reports per entry, in table order: no second extraction was interleaved.
  std::vector<std::string> runs;
  for (const auto& s : sent) {
    if (s.message != kWmCopyData) continue;
    const std::string name = Decode(s).FileName;
    if (runs.empty() || runs.back() != name) runs.push_back(name);
  }
  std::vector<std::string> names;
  for (const PayloadFile& file : files_) names.push_back(file.name);
  EXPECT_EQ(runs, names);
}

TEST_F(InstallerTest, ADestinationThatCannotBeOpenedFailsWithoutAnyFailureReport) {
  BuildStandard();
  const Handle splash = AddSplashWindow();
  sim_.PostDestination((root_ / "missing").string());
  sim_.Post(WM_UNPACK);
  EXPECT_EQ(Run(), kExitUnpackFailed);
  const auto sent = SentTo(splash);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, WM_UNPACKFAILED);
  EXPECT_EQ(sent[0].wparam, 0u) << "the extraction could not run at all";
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(InstallerTest, SilentInstallIsPassedToTheSplashProgramsEnvironment) {
  struct Case {
    std::string arguments;
    std::optional<std::string> silent, install_dir;
    std::optional<std::string> log = std::nullopt;  // LUMETRA_LOG set: only with /LOG=
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"/S", "1", std::nullopt},
      {"/S /D=C:\\Program Files\\Lumetra Saver", "1", "C:\\Program Files\\Lumetra Saver"},
      {"/D=D:\\x", std::nullopt, "D:\\x"},
      {"/S /LOG=C:\\setup.log /D=D:\\x", "1", "D:\\x", "C:\\setup.log"},
  };
  BuildStandard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    sim_.started.clear();
    ppacker::TableLoaded = false;
    Run(c.arguments);
    ASSERT_EQ(sim_.started.size(), 1u);
    const auto& environment = sim_.started[0].environment;
    // Both variables set or removed, never inherited; LUMETRA_LOG set to the /LOG= file,
    // else left as inherited.
    ASSERT_EQ(environment.size(), c.log ? 3u : 2u);
    EXPECT_EQ(environment[0].name, "LUMETRA_SILENT");
    EXPECT_EQ(environment[0].value, c.silent);
    EXPECT_EQ(environment[1].name, "LUMETRA_INSTALL_DIR");
    EXPECT_EQ(environment[1].value, c.install_dir);
    if (c.log) {
      EXPECT_EQ(environment[2].name, "LUMETRA_LOG");
      EXPECT_EQ(environment[2].value, c.log);
    }
    EXPECT_EQ(sim_.started[0].command_line.substr(sim_.started[0].command_line.size() - 8),
              " /Splash");
  }
}

// ---------------------------------------------------------------------------------------
// How a full extraction ends when an entry is damaged or cannot be written. Installers are
// assembled here byte by byte, so that any stream can stand in any entry.

using test_support::Le32;
using test_support::StoreLe32;

// One stream of data in the method of the table given.
std::vector<std::uint8_t> CompressWith(const lzrw1::TMethod& method, const std::vector<std::uint8_t>& data) {
  io::TMemoryStream in(data);
  io::TMemoryStream out;
  lzrw1::Tlzrw1 component;
  component.UseStream = true;
  component.InputStream = &in;
  component.OutputStream = &out;
  component.Method = &method;
  component.Compress();
  return out.Bytes();
}

std::vector<std::uint8_t> CompressGood(const std::vector<std::uint8_t>& data) {
  return CompressWith(lzrw1::MethodForMode(lzrw1::TCompressMode::Good), data);
}

std::vector<std::uint8_t> CompressBest(const std::vector<std::uint8_t>& data) {
  return CompressWith(*lzrw1::FindMethod(lzrw1::IdLZMA), data);
}

struct Entry {
  std::string name;
  std::vector<std::uint8_t> stream;
};

// A stub, the streams back to back, the records, the count. Returns the installer's bytes;
// record_offsets receives where each record begins.
std::vector<std::uint8_t> Assemble(const std::vector<Entry>& entries,
                                   std::vector<std::size_t>* record_offsets = nullptr) {
  std::vector<std::uint8_t> bytes = Text("MZ assembled stub");
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  for (const Entry& e : entries) {
    const auto start = static_cast<std::int32_t>(bytes.size());
    bytes.insert(bytes.end(), e.stream.begin(), e.stream.end());
    ranges.emplace_back(start, static_cast<std::int32_t>(bytes.size()));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::vector<std::uint8_t> record(sizeof(ppacker::TFileEntry), 0);
    record[0] = 8;
    std::memcpy(&record[1], "LMFILEID", 8);
    StoreLe32(record, 16, ranges[i].first);
    StoreLe32(record, 20, ranges[i].second);
    record[24] = static_cast<std::uint8_t>(entries[i].name.size());
    std::memcpy(&record[25], entries[i].name.data(), entries[i].name.size());
    if (record_offsets != nullptr) record_offsets->push_back(bytes.size());
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  bytes.resize(bytes.size() + 4);
  StoreLe32(bytes, bytes.size() - 4, static_cast<std::int32_t>(entries.size()));
  return bytes;
}

std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::uint8_t> kLzhId = {'!', 'H', 'Z', 'L'};
const std::vector<std::uint8_t> kFastId = {'W', 'R', 'Z', 'L'};

class InstallOutcomeTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    lzrw1::ProgressCallback = nullptr;  // an earlier installer's, reporting to a gone platform
  }
  // Entry 2 of four is the one under test; the others are intact.
  const std::vector<std::uint8_t> splash_ = Prose(3000, 7);
  const std::vector<std::uint8_t> first_ = Prose(40000, 8);
  const std::vector<std::uint8_t> third_ = Prose(9000, 9);
  // Ends in a long repeat, so that its last LZH item is a match.
  const std::vector<std::uint8_t> tested_ = Cat(Prose(20000, 10), std::vector<std::uint8_t>(500, 'z'));
};

TEST_F(InstallOutcomeTest, TheSplashProgramAndTheExitCodeTellWhatWasInstalled) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes good = CompressGood(tested_);
  // One LZRW1/KH block: a literal, then a copy reaching 5 bytes back when 1 is written.
  const Bytes copy_before_start =
      Cat(Cat(Cat(kFastId, Le32(10)), {6, 0}), {0x40, 0x40, 0x00, 'A', 0x00, 0x50});
  Bytes one_short = good;
  StoreLe32(one_short, 4, static_cast<std::int32_t>(tested_.size()) - 1);
  const Bytes cut_short(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // 20 bytes declaring 256 MB.
  const Bytes bomb = Cat(Cat(kLzhId, Le32(1 << 28)), {0xC5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // LZMA: the filter byte at 8, the lc/lp/pb byte at 9, the dictionary at 10.
  const Bytes best = CompressBest(tested_);
  const Bytes best_cut(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(best.size() / 2));
  Bytes best_properties = best;
  best_properties[9] = 225;
  Bytes best_dictionary = best;
  StoreLe32(best_dictionary, 10, (1 << 23) + 1);
  Bytes best_one_short = best;
  StoreLe32(best_one_short, 4, static_cast<std::int32_t>(tested_.size()) - 1);
  const Bytes best_and_a_byte = Cat(best, {0});  // the entry runs on past the range coder's end

  struct Case {
    const char* what;
    Bytes stream;              // entry 2's stream
    bool blocked = false;      // a directory holds entry 2's name in the destination
    std::uint32_t final_message;
    std::uintptr_t wparam;
    std::vector<std::string> failure_reports;
    std::set<std::string> files;  // what the destination holds afterwards
  };
  const std::set<std::string> all = {"splash.exe", "first.dat", "tested.dat", "third.dat"};
  const std::set<std::string> without = {"splash.exe", "first.dat", "third.dat"};
  const Case cases[] = {
      {"intact", good, false, WM_UNPACKDONE, 0, {}, all},
      {"LZRW1/KH block copying before its start", copy_before_start, false, WM_UNPACKFAILED, 1,
       {"tested.dat"}, without},
      {"LZH size field one short of its data", one_short, false, WM_UNPACKFAILED, 1,
       {"tested.dat"}, without},
      {"entry cut short", cut_short, false, WM_UNPACKFAILED, 1, {"tested.dat"}, without},
      {"entry declaring far more than it holds", bomb, false, WM_UNPACKFAILED, 1,
       {"tested.dat"}, without},
      {"unwritable output", good, true, WM_UNPACKFAILED, 1, {"tested.dat"}, without},
      {"LZMA intact", best, false, WM_UNPACKDONE, 0, {}, all},
      {"LZMA cut short", best_cut, false, WM_UNPACKFAILED, 1, {"tested.dat"}, without},
      {"LZMA with invalid properties", best_properties, false, WM_UNPACKFAILED, 1, {"tested.dat"}, without},
      {"LZMA asking for a dictionary above 8 MiB", best_dictionary, false, WM_UNPACKFAILED, 1,
       {"tested.dat"}, without},
      {"LZMA size field one short of its data", best_one_short, false, WM_UNPACKFAILED, 1,
       {"tested.dat"}, without},
      {"LZMA entry with a byte behind the stream", best_and_a_byte, false, WM_UNPACKFAILED, 1,
       {"tested.dat"}, without},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "dest");
    fs::create_directories(root_ / "dest");
    Bytes installer = Assemble({{"splash.exe", CompressGood(splash_)},
                                {"first.dat", CompressGood(first_)},
                                {"tested.dat", c.stream},
                                {"third.dat", CompressGood(third_)}});
    WriteFile(sim_.own_path, installer);
    std::set<std::string> files = c.files;
    if (c.blocked) {
      fs::create_directories(root_ / "dest" / "tested.dat");
      files.insert("tested.dat");
    }
    sim_ = SimPlatform{};
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.started_process_id = kSplashProcess;
    ppacker::TableLoaded = false;
    const Handle splash = AddSplashWindow();
    sim_.PostDestination((root_ / "dest").string());
    sim_.Post(WM_UNPACK);

    const int exit_code = Run();
    EXPECT_EQ(exit_code, c.final_message == WM_UNPACKDONE ? kExitOk : kExitUnpackFailed);
    const auto sent = SentTo(splash);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().message, c.final_message);
    EXPECT_EQ(sent.back().wparam, c.wparam);

    // Failure reports come after every progress record and before the final message.
    std::vector<std::string> reports;
    bool progress_after_report = false;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
      ASSERT_EQ(sent[i].message, kWmCopyData);
      ASSERT_EQ(sent[i].cb_data, 265u);
      if (sent[i].dw_data == kFailureReport) {
        reports.push_back(Decode(sent[i]).FileName);
        EXPECT_EQ(FailureCauseOf(Decode(sent[i]).Percent), c.blocked ? FailureCause::Denied : FailureCause::Damaged);
      } else {
        EXPECT_EQ(sent[i].dw_data, kProgressReport);
        progress_after_report = progress_after_report || !reports.empty();
      }
    }
    EXPECT_EQ(reports, c.failure_reports);
    EXPECT_FALSE(progress_after_report);

    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_ / "dest")) {
      found.insert(entry.path().filename().string());
    }
    EXPECT_EQ(found, files) << "no partial file, no temporary";
    if (found.count("third.dat") != 0) {
      EXPECT_EQ(ReadFile(root_ / "dest" / "third.dat"), third_);
    }
    if (c.files.count("tested.dat") != 0) {
      EXPECT_EQ(ReadFile(root_ / "dest" / "tested.dat"), tested_);
    }
  }
}

// Each failure report says why its entry failed, and the destination is rid of the
// temporaries that an installer killed earlier left there (stale: nobody holds them), while
// everything else in it stays.
TEST_F(InstallOutcomeTest, FailureReportsGiveTheCauseAndStaleTemporariesGo) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes good = CompressGood(tested_);
  const Bytes cut_short(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  WriteFile(sim_.own_path, Assemble({{"splash.exe", CompressGood(splash_)},
                                     {"damaged.dat", cut_short},
                                     {"blocked.dat", good},
                                     {"..", good},
                                     {"third.dat", CompressGood(third_)}}));
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest / "blocked.dat" / "inside");  // a folder holds the name
  WriteFile(dest / ".lumetra-0123456789abcdef.tmp", Text("left by a killed installer"));
  WriteFile(dest / ".Lumetra-x.TMP", Text("any case"));
  WriteFile(dest / "user.txt", Text("the user's"));
  WriteFile(root_ / "outside.txt", Text("outside"));
  fs::create_symlink(root_ / "outside.txt", dest / ".lumetra-link.tmp");
  const Handle splash = AddSplashWindow();
  sim_.PostDestination(dest.string());
  sim_.Post(WM_UNPACK);

  EXPECT_EQ(Run(), kExitUnpackFailed);
  std::vector<std::pair<std::string, FailureCause>> reports;
  for (const auto& message : SentTo(splash)) {
    if (message.message == kWmCopyData && message.dw_data == kFailureReport) {
      reports.emplace_back(Decode(message).FileName, FailureCauseOf(Decode(message).Percent));
    }
  }
  const std::vector<std::pair<std::string, FailureCause>> expected = {
      {"damaged.dat", FailureCause::Damaged},
      {"blocked.dat", FailureCause::Denied},
      {"..", FailureCause::InvalidName},
  };
  EXPECT_EQ(reports, expected);
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(dest)) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, (std::set<std::string>{"splash.exe", "blocked.dat", "third.dat", "user.txt", ".lumetra-link.tmp"}))
      << "stale temporaries removed; a link of that name is no temporary of ours";
  EXPECT_EQ(ReadFile(root_ / "outside.txt"), Text("outside"));
}

// The damaged streams above fail for the reason the table says, not for another one.
TEST_F(InstallOutcomeTest, EachDamagedStreamFailsInTheComponentAsIntended) {
  const std::vector<std::uint8_t> good = CompressGood(tested_);
  std::vector<std::uint8_t> one_short = good;
  StoreLe32(one_short, 4, static_cast<std::int32_t>(tested_.size()) - 1);
  EXPECT_EQ(test_support::DecodeInMemory(one_short).result.Outcome, lzrw1::TOutcome::SizeMismatch)
      << "the last match overshoots";
  // LZMA: each damage is the decoder's finding; a byte behind an intact stream is not the
  // stream's, and only the entry's end tells it is there.
  const std::vector<std::uint8_t> best = CompressBest(tested_);
  std::vector<std::uint8_t> properties = best;
  properties[9] = 225;
  EXPECT_EQ(test_support::DecodeInMemory(properties).result.Outcome, lzrw1::TOutcome::CorruptBlock);
  std::vector<std::uint8_t> best_one_short = best;
  StoreLe32(best_one_short, 4, static_cast<std::int32_t>(tested_.size()) - 1);
  EXPECT_EQ(test_support::DecodeInMemory(best_one_short).result.Outcome, lzrw1::TOutcome::SizeMismatch);
  const test_support::Decoded trailing = test_support::DecodeInMemory(Cat(best, {0}));
  EXPECT_EQ(trailing.result.Outcome, lzrw1::TOutcome::Ok);
  EXPECT_EQ(trailing.taken, static_cast<std::int64_t>(best.size()));
}

// A damaged setup program is not started: start-up ends in the failure report.
TEST_F(InstallOutcomeTest, ADamagedEntryZeroIsNeverStarted) {
  std::vector<std::uint8_t> cut = CompressGood(splash_);
  cut.resize(cut.size() / 2);
  WriteFile(sim_.own_path, Assemble({{"splash.exe", cut}, {"first.dat", CompressGood(first_)}}));
  WriteFile(root_ / "system" / "splash.exe", Text("an older setup program"));

  EXPECT_EQ(Run(), kExitFailure);
  EXPECT_TRUE(sim_.started.empty());
  ASSERT_EQ(sim_.boxes.size(), 1u);
  EXPECT_EQ(sim_.boxes[0].caption, "Application Error");
  EXPECT_NE(sim_.boxes[0].text.find("Cannot extract " +
                                    ppacker::DestinationPath(sim_.system_dir, "splash.exe")),
            std::string::npos)
      << sim_.boxes[0].text;
  EXPECT_EQ(ReadFile(root_ / "system" / "splash.exe"), Text("an older setup program"));
}

// Entry 2 of four in each state of its checksum trailer, in an installer as the builder
// writes it: what the splash program hears last, the exit code, the failure reports and
// what the destination holds.
TEST_F(InstallOutcomeTest, ChecksumTrailersDecideWhetherAnEntryIsInstalled) {
  Build({{"splash.exe", splash_}, {"first.dat", first_}, {"tested.dat", tested_}, {"third.dat", third_}});
  const std::vector<std::uint8_t> intact = ReadFile(sim_.own_path);
  for (const auto& c : ppacker::testing::TrailerCases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "dest");
    fs::create_directories(root_ / "dest");
    WriteFile(sim_.own_path, ppacker::testing::WithTrailerCase(intact, 2, c.kind));
    sim_ = SimPlatform{};
    sim_.system_dir = (root_ / "system").string();
    sim_.own_path = (root_ / "setup.exe").string();
    sim_.started_process_id = kSplashProcess;
    ppacker::TableLoaded = false;
    const Handle splash = AddSplashWindow();
    sim_.PostDestination((root_ / "dest").string());
    sim_.Post(WM_UNPACK);

    EXPECT_EQ(Run(), c.damaged ? kExitUnpackFailed : kExitOk);
    const auto sent = SentTo(splash);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().message, c.damaged ? WM_UNPACKFAILED : WM_UNPACKDONE);
    std::vector<std::string> reports;
    for (const auto& message : sent) {
      if (message.message == kWmCopyData && message.dw_data == kFailureReport) {
        reports.push_back(Decode(message).FileName);
      }
    }
    EXPECT_EQ(reports, c.damaged ? std::vector<std::string>{"tested.dat"} : std::vector<std::string>{});

    EXPECT_EQ(ReadFile(root_ / "dest" / "first.dat"), first_);
    EXPECT_EQ(ReadFile(root_ / "dest" / "third.dat"), third_) << "the entry after it is installed";
    if (c.damaged) {
      EXPECT_FALSE(fs::exists(root_ / "dest" / "tested.dat")) << "a damaged entry is not installed";
    } else if (c.verified) {
      EXPECT_EQ(ReadFile(root_ / "dest" / "tested.dat"), tested_);
    } else {
      // Without a trailer the damage goes unnoticed: what the checksum is there for.
      EXPECT_NE(ReadFile(root_ / "dest" / "tested.dat"), tested_);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dest"), fs::directory_iterator()),
              c.damaged ? 3 : 4)
        << "no temporary left behind";
  }
}

// A setup program whose bytes no longer match its checksum is not started either.
TEST_F(InstallOutcomeTest, ASetupProgramFailingItsChecksumIsNeverStarted) {
  Build({{"splash.exe", splash_}, {"first.dat", first_}});
  WriteFile(sim_.own_path, ppacker::testing::WithTrailerCase(ReadFile(sim_.own_path), 0,
                                                             ppacker::testing::TrailerCase::FlipWithTrailer));
  EXPECT_EQ(Run(), kExitFailure);
  EXPECT_TRUE(sim_.started.empty());
  ASSERT_EQ(sim_.boxes.size(), 1u);
  EXPECT_NE(sim_.boxes[0].text.find("checksum mismatch"), std::string::npos) << sim_.boxes[0].text;
  EXPECT_FALSE(fs::exists(root_ / "system" / "splash.exe"));
}

// Installers whose payload cannot be installed as a whole: refused before the setup program
// is started, with exit code 2 and a box that says why (none with /S). The bare program
// (no payload) still ends silently with 0.
TEST_F(InstallOutcomeTest, APayloadThatCannotBeInstalledIsRefusedBeforeTheSetupProgramStarts) {
  using Bytes = std::vector<std::uint8_t>;
  Build({{"splash.exe", splash_}, {"first.dat", first_}, {"third.dat", third_}});
  const Bytes intact = ReadFile(sim_.own_path);
  const auto cut = [&](std::size_t n) { return Bytes(intact.begin(), intact.end() - static_cast<std::ptrdiff_t>(n)); };
  const std::size_t table = intact.size() - 4 - 3 * sizeof(ppacker::TFileEntry);
  Bytes count_minus_one = intact;
  StoreLe32(count_minus_one, count_minus_one.size() - 4, -1);
  Bytes overlapping = intact;  // entry 2 over entry 1's bytes
  std::memcpy(&overlapping[table + 2 * 428 + 16], &overlapping[table + 428 + 16], 8);
  Bytes outside = intact;  // entry 0 reaching into the records
  StoreLe32(outside, table + 20, static_cast<std::int32_t>(table) + 1);

  // Signed: a PE stub, the payload, then a certificate table named by the security
  // directory; then a second payload appended behind that table.
  const fs::path signed_path = root_ / "signed.exe";
  WriteFile(root_ / "pe-stub.exe", ppacker::testing::BareProgramImage());
  ppacker::BuildInstaller((root_ / "pe-stub.exe").string(), {{(root_ / "source" / "splash.exe").string(), ""}},
                          signed_path.string());
  Bytes signed_installer = ReadFile(signed_path);
  constexpr std::size_t kSecurity = 0x80 + 24 + 96 + 4 * 8;
  StoreLe32(signed_installer, kSecurity, static_cast<std::int32_t>(signed_installer.size()));
  StoreLe32(signed_installer, kSecurity + 4, 24);
  signed_installer.resize(signed_installer.size() + 24, 0x5C);
  WriteFile(root_ / "signed-stub.exe", signed_installer);
  ppacker::BuildInstaller((root_ / "signed-stub.exe").string(), {{(root_ / "source" / "first.dat").string(), ""}},
                          signed_path.string());
  const Bytes appended_after_signing = ReadFile(signed_path);

  struct Case {
    const char* what;
    Bytes installer;
    int exit_code;
    const char* box;  // nullptr: none, even without /S
  };
  const Case cases[] = {
      {"cut short by 1000 bytes", cut(1000), kExitUnpackFailed, kDamagedPayloadText},
      {"cut short inside the count", cut(2), kExitUnpackFailed, kDamagedPayloadText},
      {"count -1 (ff ff ff ff)", count_minus_one, kExitUnpackFailed, kDamagedPayloadText},
      {"count 0, no program image", Cat(Text("MZ just a program"), {0, 0, 0, 0}), kExitUnpackFailed,
       kDamagedPayloadText},
      {"overlapping records", overlapping, kExitUnpackFailed, kDamagedPayloadText},
      {"entry 0 reaching into the records", outside, kExitUnpackFailed, kDamagedPayloadText},
      {"payload after a certificate table", appended_after_signing, kExitUnpackFailed, kAlteredPayloadText},
      {"bare program: count 0 where its image ends", ppacker::testing::BareProgramImage(), kExitOk, nullptr},
      {"signed installer", signed_installer, 0, nullptr},  // started: the loop blocks (below)
  };
  for (const Case& c : cases) {
    for (const char* arguments : {"", "/S /D=C:\\X"}) {
      SCOPED_TRACE(std::string(c.what) + ", arguments \"" + arguments + "\"");
      WriteFile(sim_.own_path, c.installer);
      fs::remove_all(root_ / "system");
      fs::create_directories(root_ / "system");
      sim_ = SimPlatform{};
      sim_.system_dir = (root_ / "system").string();
      sim_.own_path = (root_ / "setup.exe").string();
      sim_.started_process_id = kSplashProcess;
      ppacker::TableLoaded = false;

      const int exit_code = Run(arguments);
      if (std::string(c.what) == "signed installer") {
        // The control: the same signed file without the appended payload starts its setup.
        EXPECT_EQ(exit_code, kBlockedForever);
        EXPECT_EQ(sim_.started.size(), 1u);
        continue;
      }
      EXPECT_EQ(exit_code, c.exit_code);
      EXPECT_TRUE(sim_.started.empty()) << "no setup program is started";
      EXPECT_TRUE(fs::is_empty(root_ / "system")) << "nothing is extracted";
      if (c.box == nullptr || arguments[0] != '\0') {
        EXPECT_TRUE(sim_.boxes.empty());
      } else {
        ASSERT_EQ(sim_.boxes.size(), 1u);
        EXPECT_EQ(sim_.boxes[0].text, c.box);
        EXPECT_EQ(sim_.boxes[0].caption, kSetupCaption);
        EXPECT_EQ(sim_.boxes[0].type, kMbIconWarning | kMbOk);
      }
    }
  }
}

TEST(ProgressPercent, RoundsHalfToEvenAndStaysWithinZeroToHundred) {
  struct Case {
    std::int32_t bytes_read, entry_size;
    int percent;
  };
  const Case cases[] = {
      {0, 10, 0},          {5, 10, 50},         {10, 10, 100},
      {1, 8, 12},          // 12.5 -> even neighbour 12
      {3, 8, 38},          // 37.5 -> 38
      {7, 8, 88},          // 87.5 -> 88
      {1, 3, 33},          {2, 3, 67},          {1, 1000, 0},  // 0.1
      {199, 200, 100},     // 99.5 -> 100
      {197, 200, 98},      // 98.5 -> 98
      {32768, 10, 100},    // a whole block read for a small entry
      {32768, 100, 100},   // 32768 % would not even fit a byte
      {0, 0, 100},         {32768, 0, 100},     // a zero-sized entry is complete
      {5, -4, 100},        // damaged table
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressPercent(c.bytes_read, c.entry_size), c.percent)
        << c.bytes_read << " / " << c.entry_size;
  }
}

TEST(CommandLine, FollowsTheNsisConventions) {
  struct Case {
    std::string arguments;
    bool silent;
    std::optional<std::string> install_dir;
    std::optional<std::string> log_path = std::nullopt;
    std::optional<int> decode_threads = std::nullopt;
  };
  const Case cases[] = {
      {"", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"/S", true, std::nullopt},
      {"  /S  ", true, std::nullopt},
      {"/s", false, std::nullopt},  // case matters, as in NSIS
      {"/Silent", false, std::nullopt},
      {"/S /D=C:\\Some Dir", true, "C:\\Some Dir"},
      {"/D=C:\\Some Dir /S", false, "C:\\Some Dir /S"},  // /D= takes the rest of the line
      {"/S /D=C:\\Some Dir  \t", true, "C:\\Some Dir"},
      {"/D=", false, std::nullopt},
      {"\"/S\" \"/D=C:\\a b\"", true, "C:\\a b"},
      {"/X=1 /S", true, std::nullopt},
      {"x/D=C:\\y", false, std::nullopt},  // /D= only at the start of an argument
      {"\"unterminated /S", false, std::nullopt},
      // /LOG=: the switch in any case, the value quoted when it holds blanks, before /D=.
      {"/LOG=C:\\setup.log /S /D=C:\\x", true, "C:\\x", "C:\\setup.log"},
      {"/S /log=setup.log", true, std::nullopt, "setup.log"},
      {"/Log=\"C:\\my logs\\setup.log\" /S", true, std::nullopt, "C:\\my logs\\setup.log"},
      {"\"/LOG=C:\\my logs\\setup.log\" /D=C:\\x", false, "C:\\x", "C:\\my logs\\setup.log"},
      {"/LOG=\"C:\\open quote /S", false, std::nullopt, "C:\\open quote /S"},
      {"/LOG=a.log /LOG=b.log", false, std::nullopt, "b.log"},  // the last one counts
      {"/LOG=a.log /LOG=", false, std::nullopt, std::nullopt},  // an empty one takes it back
      {"/LOG=\"\" /S", true, std::nullopt, std::nullopt},
      {"/LOGFILE=a.log", false, std::nullopt, std::nullopt},
      {"/D=C:\\x /LOG=a.log", false, "C:\\x /LOG=a.log", std::nullopt},  // part of the folder
      // /J=: the decoding threads, 1..64 in any case; anything else there is ignored.
      {"/J=2 /S", true, std::nullopt, std::nullopt, 2},
      {"/j=1", false, std::nullopt, std::nullopt, 1},
      {"/J=64 /J=3", false, std::nullopt, std::nullopt, 3},  // the last one counts
      {"/J=3 /J=0 /J=65 /J=-1 /J=2x /J= /J=0002", false, std::nullopt, std::nullopt, 3},
      {"/J=4 /D=C:\\x /J=1", false, "C:\\x /J=1", std::nullopt, 4},
      {"/JOBS=2", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const CommandLineOptions options = ParseCommandLine(c.arguments);
    EXPECT_EQ(options.silent, c.silent) << c.arguments;
    EXPECT_EQ(options.install_dir, c.install_dir) << c.arguments;
    EXPECT_EQ(options.log_path, c.log_path) << c.arguments;
    EXPECT_EQ(options.decode_threads, c.decode_threads) << c.arguments;
  }
  for (const auto& [processors, threads] :
       {std::pair{0u, 1}, {1u, 1}, {2u, 1}, {3u, 2}, {4u, 3}, {5u, 4}, {16u, 4}}) {
    EXPECT_EQ(DefaultDecodeThreads(processors), threads) << processors << " processors";
  }
}

TEST(ApplicationError, NamesKindAndModuleAndEndsTheMessageWithAFullStop) {
  EXPECT_EQ(ApplicationErrorText("EFileError", "setup.exe", "Cannot create file C:\\x"),
            "Exception EFileError in module setup.exe.\nCannot create file C:\\x.");
  EXPECT_EQ(ApplicationErrorText("EOutOfMemory", "a.exe", "Out of memory."),
            "Exception EOutOfMemory in module a.exe.\nOut of memory.");
  EXPECT_EQ(ApplicationErrorText("Exception", "a.exe", ""), "Exception Exception in module a.exe.\n");
}

}  // namespace
}  // namespace lumetra::installer
