// The splash program's message payloads, destination checks and progress bookkeeping.
#include "splash/splash_core.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lumetra::splash {
namespace {

TEST(SplashShortString, LengthByteThenCharacters) {
  const auto encoded = EncodeShortString("C:\\Program Files\\Lumetra");
  ASSERT_TRUE(encoded.has_value());
  ASSERT_EQ(encoded->size(), 1u + 24u);
  EXPECT_EQ((*encoded)[0], 24);
  EXPECT_EQ(std::string(encoded->begin() + 1, encoded->end()), "C:\\Program Files\\Lumetra");
}

TEST(SplashShortString, CapacityIs255Characters) {
  const auto longest = EncodeShortString(std::string(255, 'a'));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 256u);
  EXPECT_EQ((*longest)[0], 255);
  // 256 characters would wrap the length byte to 0: refused rather than truncated.
  EXPECT_FALSE(EncodeShortString(std::string(256, 'a')).has_value());
  const auto empty = EncodeShortString("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::vector<std::uint8_t>{0});
}

// A record as the installer lays it out, built byte by byte here rather than with the
// encoder under test.
std::vector<std::uint8_t> HandMadeRecord(const std::string& name, std::uint32_t read,
                                         std::uint32_t written, std::uint8_t percent) {
  std::vector<std::uint8_t> bytes(265, 0xCC);  // stale bytes everywhere
  bytes[0] = static_cast<std::uint8_t>(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) bytes[1 + i] = static_cast<std::uint8_t>(name[i]);
  for (int i = 0; i < 4; ++i) {
    bytes[256 + i] = static_cast<std::uint8_t>(read >> (8 * i));
    bytes[260 + i] = static_cast<std::uint8_t>(written >> (8 * i));
  }
  bytes[264] = percent;
  return bytes;
}

TEST(SplashProgressRecord, FieldsAtTheirOffsetsLittleEndian) {
  const auto bytes = HandMadeRecord("lumetra.scr", 0x01020304u, 0x00A0B0C0u, 42);
  const auto record = ParseProgressRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->FileName, "lumetra.scr");
  EXPECT_EQ(record->BytesRead, 0x01020304);
  EXPECT_EQ(record->BytesWritten, 0x00A0B0C0);
  EXPECT_EQ(record->Percent, 42);
}

TEST(SplashProgressRecord, ShorterNameAfterLongerOneUsesOnlyTheLengthByte) {
  // The installer reuses one record: after "a-long-file-name.dat" the buffer still holds its tail.
  auto bytes = HandMadeRecord("a-long-file-name.dat", 1, 2, 3);
  bytes[0] = 5;
  std::copy_n("b.txt", 5, bytes.begin() + 1);
  const auto record = ParseProgressRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->FileName, "b.txt");
}

TEST(SplashProgressRecord, FullCapacityNameAndNegativeCounters) {
  const std::string name(255, 'n');
  const auto bytes = HandMadeRecord(name, 0xFFFFFFFFu, 0x80000000u, 255);
  const auto record = ParseProgressRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->FileName, name);
  EXPECT_EQ(record->BytesRead, -1);
  EXPECT_EQ(record->BytesWritten, INT32_MIN);
  EXPECT_EQ(record->Percent, 255);
}

TEST(SplashProgressRecord, RejectsWrongSizeOrMissingData) {
  const auto bytes = HandMadeRecord("x", 1, 1, 1);
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  // The destination short string (a different WM_COPYDATA) must never pass as a record.
  const auto destination = EncodeShortString("C:\\x");
  EXPECT_FALSE(ParseProgressRecord(nullptr, 265).has_value());
  EXPECT_FALSE(ParseProgressRecord(bytes.data(), 264).has_value());
  EXPECT_FALSE(ParseProgressRecord(longer.data(), longer.size()).has_value());
  EXPECT_FALSE(ParseProgressRecord(bytes.data(), 0).has_value());
  EXPECT_FALSE(ParseProgressRecord(destination->data(), destination->size()).has_value());
}

TEST(SplashProgressRecord, EncoderMatchesTheLayout) {
  const ProgressRecord record{"setup-splash.exe", 65536, 131072, 100};
  const auto bytes = EncodeProgressRecord(record);
  EXPECT_EQ(bytes, [&] {
    auto expected = HandMadeRecord(record.FileName, 65536, 131072, 100);
    std::fill(expected.begin() + 1 + 16, expected.begin() + 256, 0);
    return expected;
  }());
}

TEST(SplashPercent, ClampedToOneHundredForDisplay) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0, "0%"}, {1, "1%"}, {50, "50%"}, {100, "100%"}, {101, "100%"}, {255, "100%"}};
  for (const auto& [percent, text] : cases) {
    EXPECT_EQ(PercentText(percent), text) << int(percent);
    EXPECT_LE(DisplayPercent(percent), 100);
  }
}

TEST(SplashText, PrintableNameAndSizes) {
  EXPECT_EQ(PrintableName(std::string("a\tb\nc\0d", 7)), "a?b?c?d");
  EXPECT_EQ(PrintableName("Lumetra Engine.scr"), "Lumetra Engine.scr");
  EXPECT_EQ(SizeText(0), "0 bytes");
  EXPECT_EQ(SizeText(1), "1 byte");
  EXPECT_EQ(SizeText(1023), "1023 bytes");
  EXPECT_EQ(SizeText(1024), "1.0 KB");
  EXPECT_EQ(SizeText(5u * 1024 * 1024 + 512 * 1024), "5.5 MB");
  EXPECT_EQ(SizeText(3ull * 1024 * 1024 * 1024), "3.0 GB");
}

TEST(SplashInstallProgress, CountsFilesAndBytesAcrossRuns) {
  InstallProgress progress;
  EXPECT_EQ(progress.FilesStarted(), 0);
  EXPECT_EQ(progress.CurrentPercent(), -1);

  auto change = progress.Add({"a.scr", 32768, 0, 10});
  EXPECT_TRUE(change.NewFile);
  EXPECT_TRUE(change.NewPercent);
  change = progress.Add({"a.scr", 32768, 32768, 10});
  EXPECT_FALSE(change.NewFile);
  EXPECT_FALSE(change.NewPercent);                      // nothing to repaint
  change = progress.Add({"a.scr", 65536, 70000, 180});  // read-ahead past the entry's end
  EXPECT_TRUE(change.NewPercent);
  EXPECT_EQ(progress.CurrentPercent(), 100);
  EXPECT_EQ(progress.BytesWritten(), 70000u);

  change = progress.Add({"b.dat", 32768, 100, 100});  // same percent, another file
  EXPECT_TRUE(change.NewFile);
  EXPECT_FALSE(change.NewPercent);
  EXPECT_EQ(progress.FilesStarted(), 2);
  EXPECT_EQ(progress.CurrentFile(), "b.dat");
  EXPECT_EQ(progress.BytesWritten(), 70100u);

  progress.Add({"c", 1, -5, 0});  // garbage counter counts as nothing
  EXPECT_EQ(progress.FilesStarted(), 3);
  EXPECT_EQ(progress.BytesWritten(), 70100u);
}

TEST(SplashInstallProgress, FilesKeepTheFinalSizeOfTheirLastRun) {
  InstallProgress progress;
  progress.Add({"a.scr", 32768, 32768, 50});
  progress.Add({"a.scr", 40000, 50000, 100});
  progress.Add({"b.dat", 10, 0, 100});
  progress.Add({"a.scr", 100, 7, 100});  // a later entry of the same name replaced the file
  progress.Add({"c.txt", 10, 12, 100});
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"a.scr", 7}, {"b.dat", 0}, {"c.txt", 12}};
  ASSERT_EQ(progress.Files().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(progress.Files()[i].Name, expected[i].first);
    EXPECT_EQ(progress.Files()[i].Size, expected[i].second);
  }
}

TEST(SplashReports, DwDataTellsProgressFromFailure) {
  EXPECT_EQ(ClassifyReport(0), ReportKind::Progress);
  EXPECT_EQ(ClassifyReport(1), ReportKind::Failure);
  EXPECT_EQ(ClassifyReport(2), ReportKind::Unknown);
  EXPECT_EQ(ClassifyReport(~std::uintptr_t{0}), ReportKind::Unknown);
}

TEST(SplashReports, FailureTextNamesWhatFailed) {
  struct Case {
    std::vector<std::string> reported;  // failure reports, in order
    std::uint32_t count;                // WM_UNPACKFAILED's wParam
    std::string expected;
  };
  const std::string tail = ". Run setup again; if the same files fail, the installer itself is damaged.";
  const std::vector<Case> cases = {
      {{}, 0,
       "The installation failed: setup could not install the files in C:\\L. Check that the folder "
       "is writable and that the disk has enough free space, then run setup again."},
      {{"a.txt"}, 1, "The installation is incomplete: 1 file could not be installed (\"a.txt\")" + tail},
      {{"a.txt", "b.bin"}, 2,
       "The installation is incomplete: 2 files could not be installed (\"a.txt\" and \"b.bin\")" + tail},
      {{"a", "b", "c"}, 3,
       "The installation is incomplete: 3 files could not be installed (\"a\", \"b\" and \"c\")" + tail},
      {{"a", "b", "c", "d", "e"}, 5,
       "The installation is incomplete: 5 files could not be installed (\"a\", \"b\", \"c\" and 2 more)" +
           tail},
      // The same name reported twice is one file; the count still says how many failed.
      {{"a", "a"}, 2, "The installation is incomplete: 2 files could not be installed (\"a\" and 1 more)" + tail},
      // Reports without the count (or a count without reports) still tell what is known.
      {{"a", "b"}, 0,
       "The installation is incomplete: 2 files could not be installed (\"a\" and \"b\")" + tail},
      {{}, 4, "The installation is incomplete: 4 files could not be installed" + tail},
      // Names are made printable and cut before they reach a label.
      {{std::string("bad\nname\x01"), std::string(100, 'x')}, 2,
       "The installation is incomplete: 2 files could not be installed (\"bad?name?\" and \"" +
           std::string(57, 'x') + "...\")" + tail},
  };
  for (const Case& c : cases) {
    FailureList failures;
    for (const std::string& name : c.reported) failures.Add({name, 1, 2, 0});
    EXPECT_EQ(failures.Text(c.count, "C:\\L"), c.expected) << c.count;
  }
}

TEST(SplashInstallProgress, EmptyFirstNameStillStartsAFile) {
  InstallProgress progress;
  EXPECT_TRUE(progress.Add({"", 0, 0, 0}).NewFile);
  EXPECT_EQ(progress.FilesStarted(), 1);
}

TEST(SplashDestination, NormalisedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\Lumetra", "C:\\Program Files\\Lumetra"},
      {"  C:\\Program Files\\Lumetra\\  ", "C:\\Program Files\\Lumetra"},
      {"\"C:\\Some Dir\"", "C:\\Some Dir"},
      {"c:/games//lumetra/", "c:\\games\\lumetra"},
      {"D:\\", "D:\\"},
      {"D:\\\\", "D:\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\apps\\\\Lumetra\\", "\\\\server\\share\\apps\\Lumetra"},
  };
  for (const auto& [typed, canonical] : cases) {
    const Destination destination = NormaliseDestination(typed);
    EXPECT_EQ(destination.Status, DestinationStatus::Ok) << typed;
    EXPECT_EQ(destination.Path, canonical) << typed;
  }
}

TEST(SplashDestination, RefusedForms) {
  const std::vector<std::pair<std::string, DestinationStatus>> cases = {
      {"", DestinationStatus::Empty},
      {"   ", DestinationStatus::Empty},
      {"\"\"", DestinationStatus::Empty},
      {"Lumetra", DestinationStatus::NotAbsolute},
      {"\\Lumetra", DestinationStatus::NotAbsolute},
      {"C:", DestinationStatus::NotAbsolute},
      {"C:Lumetra", DestinationStatus::NotAbsolute},
      {"\\\\server", DestinationStatus::NotAbsolute},
      {"1:\\x", DestinationStatus::NotAbsolute},
      {"C:\\a|b", DestinationStatus::BadCharacter},
      {"C:\\a?", DestinationStatus::BadCharacter},
      {"C:\\a:b", DestinationStatus::BadCharacter},
      {"C:\\a\tb", DestinationStatus::BadCharacter},
      {"C:\\a\\..\\b", DestinationStatus::BadComponent},
      {"C:\\.\\b", DestinationStatus::BadComponent},
      {"C:\\" + std::string(253, 'x'), DestinationStatus::TooLong},
  };
  for (const auto& [typed, status] : cases) {
    const Destination destination = NormaliseDestination(typed);
    EXPECT_EQ(destination.Status, status) << typed;
    EXPECT_TRUE(destination.Path.empty()) << typed;
    EXPECT_FALSE(DestinationStatusText(status).empty());
  }
  // 255 characters on the wire is the most a short string carries.
  EXPECT_EQ(NormaliseDestination("C:\\" + std::string(252, 'x')).Status, DestinationStatus::Ok);
}

TEST(SplashDestination, WireFormHasNoTrailingSeparator) {
  // The installer writes <destination> + "\" + <name>.
  EXPECT_EQ(WireDestination("C:\\"), "C:");
  EXPECT_EQ(WireDestination("C:\\Lumetra"), "C:\\Lumetra");
  EXPECT_EQ(WireDestination("\\\\server\\share"), "\\\\server\\share");
}

TEST(SplashDestination, DirectoryChainOutermostFirst) {
  EXPECT_EQ(DirectoryChain("C:\\Program Files\\Lumetra"),
            (std::vector<std::string>{"C:\\Program Files", "C:\\Program Files\\Lumetra"}));
  EXPECT_EQ(DirectoryChain("C:\\"), std::vector<std::string>{});
  EXPECT_EQ(DirectoryChain("\\\\srv\\share\\a\\b"),
            (std::vector<std::string>{"\\\\srv\\share\\a", "\\\\srv\\share\\a\\b"}));
  EXPECT_EQ(DirectoryChain("\\\\srv\\share"), std::vector<std::string>{});
}

TEST(SplashDestination, DefaultUnderProgramFiles) {
  EXPECT_EQ(DefaultDestination("C:\\Program Files"), "C:\\Program Files\\Lumetra");
  EXPECT_EQ(DefaultDestination("D:\\Apps\\"), "D:\\Apps\\Lumetra");
  EXPECT_EQ(DefaultDestination(""), "C:\\Program Files\\Lumetra");
  EXPECT_EQ(NormaliseDestination(DefaultDestination("C:\\Program Files (x86)")).Status,
            DestinationStatus::Ok);
}

TEST(SplashStartUp, SplashSwitchIsTheLastWord) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:\\windows\\system32\\setup-splash.exe /Splash", true},
      {"C:\\Program Files\\sys dir\\a b.exe /Splash", true},  // unquoted, blanks in the path
      {"\"C:\\x\\setup-splash.exe\" /splash  ", true},
      {"setup-splash.exe /SPLASH", true},
      {"C:\\windows\\system32\\setup-splash.exe", false},
      {"C:\\dir /Splash\\setup-splash.exe", false},
      {"setup-splash.exe /Splashy", false},
      {"/Splash", false},  // the program's own path, nothing after it
      {"", false},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(HasSplashSwitch(line), expected) << line;
}

TEST(SplashStartUp, SettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool silent;
    std::optional<std::string> dir;
    std::optional<std::string> log;
  };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt, std::nullopt},
      {{{"LUMETRA_SILENT", "1"}, {"LUMETRA_INSTALL_DIR", "C:\\Some Dir"}},
       true,
       "C:\\Some Dir",
       std::nullopt},
      {{{"LUMETRA_SILENT", "0"}, {"LUMETRA_INSTALL_DIR", "C:\\x"}}, false, "C:\\x", std::nullopt},
      {{{"LUMETRA_SILENT", "yes"}}, false, std::nullopt, std::nullopt},
      {{{"LUMETRA_SILENT", "1"}, {"LUMETRA_INSTALL_DIR", "  "}, {"LUMETRA_LOG", "C:\\log.txt"}},
       true,
       std::nullopt,
       "C:\\log.txt"},
      {{{"LUMETRA_LOG", ""}}, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Settings settings = ReadSettings([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(settings.Silent, c.silent);
    EXPECT_EQ(settings.InstallDir, c.dir);
    EXPECT_EQ(settings.LogPath, c.log);
  }
}

}  // namespace
}  // namespace lumetra::splash
