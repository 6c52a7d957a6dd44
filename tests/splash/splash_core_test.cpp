// The splash program's destination checks, progress bookkeeping and what the dialog shows.
#include "splash/splash_core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace lumetra::splash {
namespace {

// The record's byte as shown: itself up to 100, 100 above (the edges on both sides of 100
// and the byte's extremes).
TEST(SplashPercent, ClampedToOneHundredForDisplay) {
  const struct {
    std::uint8_t percent;
    int shown;
    std::string text;
  } cases[] = {{0, 0, "0%"},        {1, 1, "1%"},         {50, 50, "50%"},
               {99, 99, "99%"},     {100, 100, "100%"},   {101, 100, "100%"},
               {254, 100, "100%"},  {255, 100, "100%"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayPercent(c.percent), c.shown) << int(c.percent);
    EXPECT_EQ(PercentText(c.percent), c.text) << int(c.percent);
  }
}

TEST(SplashText, PrintableNameAndSizes) {
  EXPECT_EQ(PrintableName(std::string("a\tb\nc\0d", 7)), "a?b?c?d");
  EXPECT_EQ(PrintableName("Lumetra Engine.scr"), "Lumetra Engine.scr");
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1126, "1.1 KB"},                      // 1.0996: rounds up
      {1280, "1.2 KB"},                      // 1.25 exactly: a tie goes to the even tenth
      {1792, "1.8 KB"},                      // 1.75 exactly
      {1048575, "1024.0 KB"},                // the unit is chosen before rounding
      {5u * 1024 * 1024 + 512 * 1024, "5.5 MB"},
      {3ull * 1024 * 1024 * 1024, "3.0 GB"},
      {1ull << 40, "1.0 TB"},
      {5ull << 50, "5120.0 TB"},             // no unit above TB
      {~std::uint64_t{0}, "16777216.0 TB"},  // rounds to 2^64 as a double does
  };
  for (const auto& c : sizes) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

// SizeText gives what "%.1f" gives for the size in its unit as a double: around every unit's
// boundaries, at the ties of each unit, and where a double no longer holds the size exactly.
TEST(SplashText, SizesAsPrintfShowsThem) {
  std::vector<std::uint64_t> sizes;
  for (unsigned bits = 10; bits < 64; ++bits) {
    const std::uint64_t p = std::uint64_t{1} << bits;
    for (std::uint64_t d = 0; d < 5; ++d) sizes.insert(sizes.end(), {p - d, p + d});
  }
  // Ties: an odd number of quarters of a unit is an odd number of twentieths.
  for (unsigned unit_bits : {10u, 20u, 30u, 40u}) {
    for (std::uint64_t odd : {5u, 7u, 9u, 4093u, 4097u}) sizes.push_back(odd << (unit_bits - 2));
  }
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    sizes.push_back(x >> (x % 60));
  }
  for (std::uint64_t bytes : sizes) {
    if (bytes < 1024) continue;
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
      value /= 1024.0;
      ++unit;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    EXPECT_EQ(SizeText(bytes), text) << bytes;
  }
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

// The same reports as progress records, or as one batch of the faster exchange (a file's
// consecutive records collapsed into its latest), leave the same list of files.
TEST(SplashInstallProgress, FilesKeepTheFinalSizeOfTheirLastRun) {
  const std::vector<protocol::ProgressReport> records = {
      {"a.scr", 32768, 32768, 50}, {"a.scr", 40000, 50000, 100}, {"b.dat", 10, 0, 100},
      {"a.scr", 100, 7, 100},  // a later entry of the same name replaced the file
      {"c.txt", 10, 12, 100}};
  std::vector<std::uint8_t> items;
  std::size_t count = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + 1 < records.size() && records[i + 1].FileName == records[i].FileName) continue;
    protocol::AppendBatchItem(items, records[i]);
    ++count;
  }
  const std::vector<std::uint8_t> batch = protocol::EncodeProgressBatch(items, count);
  const std::optional<std::vector<protocol::ProgressReport>> batched =
      protocol::ParseProgressBatch(batch.data(), batch.size());
  ASSERT_TRUE(batched.has_value());
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"a.scr", 7}, {"b.dat", 0}, {"c.txt", 12}};
  for (const auto* reports : {&records, &*batched}) {
    SCOPED_TRACE(reports == &records ? "records" : "batch");
    InstallProgress progress;
    for (const protocol::ProgressReport& report : *reports) progress.Add(report);
    EXPECT_EQ(progress.FilesStarted(), 4);
    EXPECT_EQ(progress.BytesWritten(), 50000u + 0 + 7 + 12);
    ASSERT_EQ(progress.Files().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(progress.Files()[i].Name, expected[i].first);
      EXPECT_EQ(progress.Files()[i].Size, expected[i].second);
    }
  }
}

TEST(SplashReports, FailureTextNamesWhatFailedAndWhy) {
  using protocol::FailureCause;
  struct Case {
    std::vector<std::string> reported;  // failure reports, in order
    std::uint32_t count;                // WM_UNPACKFAILED's wParam
    std::string expected;
    std::vector<FailureCause> causes = {};  // of the reports (none: Unspecified, as older installers send)
  };
  // Reports without a cause: an older installer, or a cause it did not know.
  const std::string it = ". It failed for a reason the installer did not give: run setup again.";
  const std::string they = ". They failed for a reason the installer did not give: run setup again.";
  const std::string incomplete = "The installation is incomplete: ";
  const std::vector<Case> cases = {
      {{}, 0,
       "The installation failed: setup could not install the files in C:\\L. Check that the folder "
       "is writable and that the disk has enough free space, then run setup again."},
      {{"a.txt"}, 1, incomplete + "1 file could not be installed (\"a.txt\")" + it},
      {{"a.txt", "b.bin"}, 2, incomplete + "2 files could not be installed (\"a.txt\" and \"b.bin\")" + they},
      {{"a", "b", "c"}, 3, incomplete + "3 files could not be installed (\"a\", \"b\" and \"c\")" + they},
      {{"a", "b", "c", "d", "e"}, 5,
       incomplete + "5 files could not be installed (\"a\", \"b\", \"c\" and 2 more)" + they},
      // The same name reported twice is one file; the count still says how many failed.
      {{"a", "a"}, 2, incomplete + "2 files could not be installed (\"a\" and 1 more)" + they},
      // Reports without the count (or a count without reports) still tell what is known.
      {{"a", "b"}, 0, incomplete + "2 files could not be installed (\"a\" and \"b\")" + they},
      {{}, 4, incomplete + "4 files could not be installed" + they},
      // Names are made printable and cut before they reach a label.
      {{std::string("bad\nname\x01"), std::string(100, 'x')}, 2,
       incomplete + "2 files could not be installed (\"bad?name?\" and \"" + std::string(57, 'x') + "...\")" + they},
      // Each cause sends the user to its own remedy, never to a damaged installer for a file
      // in use or a folder too deep.
      {{"engine.scr"}, 1,
       incomplete + "1 file could not be installed (\"engine.scr\"). It could not be created or replaced (in use "
                    "by another program, or access denied): close the programs that use it, then run setup again.",
       {FailureCause::Denied}},
      {{"a", "b"}, 2,
       incomplete + "2 files could not be installed (\"a\" and \"b\"). They would have a path too long for "
                    "Windows: choose a shorter destination folder.",
       {FailureCause::PathTooLong, FailureCause::PathTooLong}},
      {{"a"}, 1,
       incomplete + "1 file could not be installed (\"a\"). It is damaged in the installer: download the "
                    "installer again.",
       {FailureCause::Damaged}},
      {{"con.txt"}, 1,
       incomplete + "1 file could not be installed (\"con.txt\"). It has a name that Windows does not accept: "
                    "the installer was built wrongly.",
       {FailureCause::InvalidName}},
      {{"big.bin"}, 1,
       incomplete + "1 file could not be installed (\"big.bin\"). It could not be written: check that the disk "
                    "has enough free space, then run setup again.",
       {FailureCause::WriteFailed}},
      {{"README.TXT"}, 1,
       incomplete + "1 file could not be installed (\"README.TXT\"). It has the name of another file of the "
                    "installer when case is ignored (only the first is installed): the installer was built wrongly.",
       {FailureCause::SameName}},
      // Mixed causes: one sentence per cause, in order of its first file, naming its files;
      // a repeated name keeps its first cause; files without a report have no known cause.
      {{"a", "b", "c", "a"}, 4,
       incomplete + "4 files could not be installed (\"a\", \"b\", \"c\" and 1 more). \"a\" and \"c\" are "
                    "damaged in the installer: download the installer again. \"b\" could not be created or "
                    "replaced (in use by another program, or access denied): close the programs that use it, "
                    "then run setup again. 1 other file failed for a reason the installer did not give: run "
                    "setup again.",
       {FailureCause::Damaged, FailureCause::Denied, FailureCause::Damaged, FailureCause::Denied}},
  };
  for (const Case& c : cases) {
    FailureList failures;
    for (std::size_t i = 0; i < c.reported.size(); ++i) {
      const auto cause = i < c.causes.size() ? c.causes[i] : FailureCause::Unspecified;
      failures.Add({c.reported[i], 1, 2, static_cast<std::uint8_t>(cause)});
    }
    EXPECT_EQ(failures.Text(c.count, "C:\\L"), c.expected) << c.count;
  }
}

// What is recorded for the uninstaller after a failed installation: every file reported in
// progress but not reported as failed. A file whose name a later entry also had (the later
// one failed with SameName) was installed by the earlier entry and stays recorded.
TEST(SplashInstalledFiles, FailedFilesLeaveTheRecordButNotTheirNamesakes) {
  InstallProgress progress;
  for (const char* name : {"setup.exe", "a.txt", "b.dat", "c.bin"}) progress.Add({name, 10, 20, 100});
  FailureList failures;
  failures.Add({"b.dat", 10, 0, static_cast<std::uint8_t>(protocol::FailureCause::Damaged)});
  failures.Add({"a.txt", 0, 0, static_cast<std::uint8_t>(protocol::FailureCause::SameName)});
  failures.Add({"C.BIN", 0, 0, static_cast<std::uint8_t>(protocol::FailureCause::SameName)});
  std::vector<std::string> recorded;
  for (const InstallProgress::File& file : InstalledFiles(progress, failures)) recorded.push_back(file.Name);
  EXPECT_EQ(recorded, (std::vector<std::string>{"setup.exe", "a.txt", "c.bin"}));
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

product::TProductDetails Acme() {
  product::TProductDetails acme;
  acme.Name = "Acme Viewer \xc3\x9c";  // UTF-8, kept as it is
  acme.Version = "2.5";
  acme.Publisher = "Acme Ltd";
  acme.Id = "AcmeViewer";
  acme.DefaultDir = "{programfiles}\\Acme\\Viewer";
  return acme;
}

// What the user reads, for the default product (today's texts) and for an author's product.
TEST(SplashProductTexts, EveryTextNamesTheProduct) {
  const std::string folder = "D:\\Apps";
  auto texts = [&](const ProductTexts& t) {
    return std::vector<std::string>{t.Title(),
                                    t.Subtitle(),
                                    t.Intro(),
                                    t.SetupCaption(),
                                    t.UninstallCaption(),
                                    t.BrowseCaption(),
                                    t.Installing(folder),
                                    t.Installed(folder, 2, 2048),
                                    t.DestinationProblem(DestinationStatus::Empty),
                                    t.DestinationProblem(DestinationStatus::NotAbsolute),
                                    t.UninstallQuestion(folder),
                                    t.NotStartedByInstaller(false),
                                    t.NotStartedByInstaller(true),
                                    t.CannotReachInstaller()};
  };
  const std::vector<std::pair<product::TProductDetails, std::vector<std::string>>> cases = {
      {product::TProductDetails{},
       {"Lumetra", "Screensaver setup: install Lumetra on this computer",
        "Setup will install Lumetra in the folder below. To install it somewhere else, type "
        "another "
        "path or click Browse.",
        "Lumetra Setup", "Lumetra Uninstall",
        "Choose the folder to install Lumetra in:", "Installing Lumetra in D:\\Apps...",
        "Lumetra has been installed in D:\\Apps (2 files, 2.0 KB)",
        "Please enter the folder to install Lumetra in.",
        "Please enter a complete folder path, such as C:\\Program Files\\Lumetra.",
        "Do you want to remove Lumetra from\n\nD:\\Apps\n\nand all its files? Files that you added "
        "to "
        "the folder stay.",
        "This is the Lumetra setup dialog. It is started by the Lumetra installer: please run "
        "setup.exe to install Lumetra.",
        "this program is started by the Lumetra installer; run setup.exe /S /D=<folder>",
        "Setup cannot reach the Lumetra installer. Please run setup.exe again."}},
      {Acme(),
       {"Acme Viewer \xc3\x9c", "Setup: install Acme Viewer \xc3\x9c 2.5 on this computer",
        "Setup will install Acme Viewer \xc3\x9c in the folder below. To install it somewhere "
        "else, "
        "type another path or click Browse.",
        "Acme Viewer \xc3\x9c Setup", "Acme Viewer \xc3\x9c Uninstall",
        "Choose the folder to install Acme Viewer \xc3\x9c in:",
        "Installing Acme Viewer \xc3\x9c in D:\\Apps...",
        "Acme Viewer \xc3\x9c has been installed in D:\\Apps (2 files, 2.0 KB)",
        "Please enter the folder to install Acme Viewer \xc3\x9c in.",
        "Please enter a complete folder path, such as C:\\Program Files\\Acme\\Viewer.",
        "Do you want to remove Acme Viewer \xc3\x9c from\n\nD:\\Apps\n\nand all its files? Files "
        "that "
        "you added to the folder stay.",
        "This is the Acme Viewer \xc3\x9c setup dialog. It is started by the Acme Viewer \xc3\x9c "
        "installer: please run the installer to install Acme Viewer \xc3\x9c.",
        "this program is started by the Acme Viewer \xc3\x9c installer; run the installer with /S",
        "Setup cannot reach the Acme Viewer \xc3\x9c installer. Please run the installer again."}},
  };
  for (const auto& [details, expected] : cases) {
    const std::vector<std::string> got = texts(ProductTexts(details));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], expected[i]) << details.Name << " #" << i;
  }
  // Only the default product says "Screensaver"; a product without a version shows none.
  product::TProductDetails no_version = Acme();
  no_version.Version.clear();
  EXPECT_EQ(ProductTexts(no_version).Subtitle(),
            "Setup: install Acme Viewer \xc3\x9c on this computer");
  product::TProductDetails renamed;
  renamed.Name = "Other";
  EXPECT_EQ(ProductTexts(renamed).Subtitle(),
            "Setup: install Other " + renamed.Version + " on this computer");
  EXPECT_EQ(DestinationStatusText(DestinationStatus::Empty),
            "Please enter the folder to install Lumetra in.");
}

// The folder offered: the registered one when it is a folder path, else the product's default
// under the ProgramFiles value.
TEST(SplashDestination, DefaultFolderChoice) {
  product::TProductDetails fixed = Acme();
  fixed.DefaultDir = "D:\\Tools\\Acme";
  struct Case {
    std::optional<std::string> registered;
    product::TProductDetails details;
    std::string program_files;
    std::string path;
    bool from_registry;
  };
  const std::vector<Case> cases = {
      {std::nullopt, product::TProductDetails{}, "C:\\Program Files", "C:\\Program Files\\Lumetra",
       false},
      {std::nullopt, product::TProductDetails{}, "D:\\Apps\\", "D:\\Apps\\Lumetra", false},
      {std::nullopt, product::TProductDetails{}, "", "C:\\Program Files\\Lumetra", false},
      {std::nullopt, Acme(), "C:\\Program Files (x86)", "C:\\Program Files (x86)\\Acme\\Viewer",
       false},
      {std::nullopt, fixed, "C:\\Program Files", "D:\\Tools\\Acme", false},
      {"E:\\Acme here\\", Acme(), "C:\\Program Files", "E:\\Acme here", true},
      {"\"E:\\Quoted\"", product::TProductDetails{}, "C:\\Program Files", "E:\\Quoted", true},
      // A registration that names no folder path is not offered.
      {"relative\\dir", Acme(), "C:\\Program Files", "C:\\Program Files\\Acme\\Viewer", false},
      {"", Acme(), "C:\\Program Files", "C:\\Program Files\\Acme\\Viewer", false},
      {"C:\\a|b", fixed, "C:\\Program Files", "D:\\Tools\\Acme", false},
  };
  for (const Case& c : cases) {
    const DefaultFolder chosen = ChooseDefaultFolder(c.registered, c.details, c.program_files);
    EXPECT_EQ(chosen.Path, c.path) << c.registered.value_or("(none)");
    EXPECT_EQ(chosen.Registered, c.from_registry) << c.registered.value_or("(none)");
  }
  EXPECT_EQ(AsciiDefaultFolder(Acme(), "C:\\Program Files\\"), "C:\\Program Files\\AcmeViewer");
  EXPECT_EQ(AsciiDefaultFolder(product::TProductDetails{}, ""), "C:\\Program Files\\Lumetra");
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
