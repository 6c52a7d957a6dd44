// The uninstall record, the checks that keep it inside the installation folder, the registry
// values, the uninstaller's switches and its outcome.
#include "splash/uninstall_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/name_rules.h"

namespace lumetra::splash {
namespace {

// kFolder is the installation folder that every ParseRecord call below is checked against. A
// record's Destination must name this folder, in any spelling the parser accepts. Naming another
// folder, or its parent, gets the whole record refused.
const std::string kFolder = "C:\\Program Files\\Lumetra";
// kSystem is the system folder given to ParseRecord. The refused cases below show that a
// SystemProgram line must name a file directly in it, carrying the uninstaller's name. A
// subfolder, a ".." step or another file name is refused.
const std::string kSystem = "C:\\windows\\system32";

// The three files include the uninstaller itself, listed with the same 90000 bytes as
// SystemProgramSize. Tests copy this record and change one field, so each refusal below differs
// from a valid record in one respect only.
UninstallRecord Sample() {
  UninstallRecord record;
  record.Destination = kFolder;
  record.Version = "0.1.0";
  record.Id = "Lumetra";
  record.Name = "Lumetra";
  record.Registry = "HKLM";
  record.Uninstaller = "setup-splash.exe";
  record.SystemProgram = kSystem + "\\setup-splash.exe";
  record.SystemProgramSize = 90000;
  record.Files = {{"setup-splash.exe", 90000}, {"read me.txt", 52}, {"Lumetra Engine.scr", 1200000}};
  return record;
}

// The record is a header line, then one Key=value line per field in a fixed order, each ended by
// CRLF. A size comes before its name after a single blank, so names with blanks ("read me.txt",
// "Lumetra Engine.scr") need no quoting.
TEST(UninstallRecord, TextFormat) {
  EXPECT_EQ(FormatRecord(Sample()),
            "Lumetra uninstall record 1\r\n"
            "Destination=C:\\Program Files\\Lumetra\r\n"
            "Version=0.1.0\r\n"
            "Id=Lumetra\r\n"
            "Name=Lumetra\r\n"
            "Registry=HKLM\r\n"
            "Uninstaller=setup-splash.exe\r\n"
            "SystemProgram=90000 C:\\windows\\system32\\setup-splash.exe\r\n"
            "File=90000 setup-splash.exe\r\n"
            "File=52 read me.txt\r\n"
            "File=1200000 Lumetra Engine.scr\r\n");
}

// What FormatRecord writes, ParseRecord reads back with every field intact, given the same folder
// and system folder the record names.
TEST(UninstallRecord, ReadsBackWhatWasWritten) {
  const RecordReading reading = ParseRecord(FormatRecord(Sample()), kFolder, kSystem);
  ASSERT_TRUE(reading.Record.has_value()) << reading.Error;
  const UninstallRecord& record = *reading.Record;
  EXPECT_EQ(record.Destination, kFolder);
  EXPECT_EQ(record.Version, "0.1.0");
  EXPECT_EQ(record.Id, "Lumetra");
  EXPECT_EQ(record.Name, "Lumetra");
  EXPECT_EQ(record.Registry, "HKLM");
  EXPECT_EQ(record.Uninstaller, "setup-splash.exe");
  EXPECT_EQ(record.SystemProgram, kSystem + "\\setup-splash.exe");
  EXPECT_EQ(record.SystemProgramSize, 90000u);
  ASSERT_EQ(record.Files.size(), 3u);
  EXPECT_EQ(record.Files[1].Name, "read me.txt");
  EXPECT_EQ(record.Files[2].Size, 1200000u);
}

// These differences of form leave the meaning unchanged, and all are accepted. The folder is
// matched across slashes, case and a trailing separator. Unknown keys and blank lines are skipped.
// Version, Id and Name may be absent.
TEST(UninstallRecord, TolerantOfFormOnly) {
  // Found through another spelling of the same folder, LF line ends, a key of a later version,
  // no system program, a file listed twice.
  const std::string text =
      "Lumetra uninstall record 1\n"
      "Destination=c:/program files/LUMETRA/\n"
      "Registry=HKCU\n"
      "Uninstaller=setup-splash.exe\n"
      "Comment=added later\n"
      "\n"
      "File=1 setup-splash.exe\n"
      "File=2 SETUP-SPLASH.EXE\n";
  const RecordReading reading = ParseRecord(text, kFolder, kSystem);
  ASSERT_TRUE(reading.Record.has_value()) << reading.Error;
  // The two File lines differ only in letter case, so they name one file and collapse to one
  // entry. Which of the two sizes survives is not checked here.
  EXPECT_EQ(reading.Record->Files.size(), 1u);
  EXPECT_TRUE(reading.Record->SystemProgram.empty());
}

// Every case is a valid record with one defect added. Each must yield no record at all and a
// non-empty Error, never a partial record with the bad line dropped.
TEST(UninstallRecord, RefusedWhole) {
  const std::string good = FormatRecord(Sample());
  // The File line is appended after the valid ones, so only the name under test can cause the
  // refusal.
  auto with_file = [&](const std::string& name) { return good + "File=1 " + name + "\r\n"; };
  // The substring from must occur in the formatted record. find returning npos would make
  // std::string::replace throw out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The groups are: header and destination, and file names that escape the folder or name a
  // device, a stream or a wildcard. Then come the system program's place, the uninstaller's
  // listing, the registry root, malformed lines and size. For "too large", the text exceeds
  // kRecordMaxBytes by the whole valid record's length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a record", "Some other file\r\n" + good},
      {"empty", ""},
      {"another folder", replaced("Destination=C:\\Program Files\\Lumetra", "Destination=C:\\Windows")},
      {"a parent folder", replaced("Destination=C:\\Program Files\\Lumetra", "Destination=C:\\Program Files")},
      {"second folder", good + "Destination=C:\\Windows\r\n"},
      {"path up", with_file("..\\..\\Windows\\win.ini")},
      {"absolute path", with_file("C:\\Windows\\win.ini")},
      {"subfolder", with_file("sub\\file.txt")},
      {"forward slash", with_file("sub/file.txt")},
      {"dot dot", with_file("..")},
      {"stream", with_file("read me.txt:hidden")},
      {"device", with_file("CON")},
      {"device with extension", with_file("nul.txt")},
      {"numbered device", with_file("com1")},
      {"trailing dot", with_file("read me.txt.")},
      {"wildcard", with_file("*")},
      {"unc", with_file("\\\\server\\share\\x")},
      {"system program elsewhere",
       replaced("C:\\windows\\system32\\setup-splash.exe", "C:\\windows\\setup-splash.exe")},
      {"system program below",
       replaced("C:\\windows\\system32\\setup-splash.exe", "C:\\windows\\system32\\x\\setup-splash.exe")},
      {"system program another file",
       replaced("C:\\windows\\system32\\setup-splash.exe", "C:\\windows\\system32\\kernel32.dll")},
      {"system program up",
       replaced("C:\\windows\\system32\\setup-splash.exe", "C:\\windows\\system32\\..\\setup-splash.exe")},
      {"uninstaller not listed", replaced("Uninstaller=setup-splash.exe", "Uninstaller=other.exe")},
      {"uninstaller a path", replaced("Uninstaller=setup-splash.exe", "Uninstaller=..\\setup-splash.exe")},
      {"bad registry root", replaced("Registry=HKLM", "Registry=HKCR")},
      {"size not a number", replaced("File=52 read me.txt", "File=5x2 read me.txt")},
      {"no size", replaced("File=52 read me.txt", "File=read me.txt")},
      {"no equals", good + "garbage line\r\n"},
      {"control character", good + "File=1 a\x01" "b\r\n"},
      {"too large", good + std::string(kRecordMaxBytes, '\n')},
  };
  for (const auto& [what, text] : cases) {
    const RecordReading reading = ParseRecord(text, kFolder, kSystem);
    EXPECT_FALSE(reading.Record.has_value()) << what;
    EXPECT_FALSE(reading.Error.empty()) << what;
  }
}

// Sample already lists 3 files, so this loop makes kRecordMaxFiles + 3 entries. The names f0, f1,
// ... are all distinct, so collapsing duplicates cannot bring the count back under the limit.
TEST(UninstallRecord, TooManyFilesRefused) {
  std::string text = FormatRecord(Sample());
  for (std::size_t i = 0; i < kRecordMaxFiles; ++i) text += "File=1 f" + std::to_string(i) + "\r\n";
  EXPECT_FALSE(ParseRecord(text, kFolder, kSystem).Record.has_value());
}

// IsBareName accepts one file name usable in the folder. Device names are refused only in their
// reserved forms, with or without an extension (AUX, lpt9.log), not look-alikes (com10,
// console.txt). A trailing blank is refused but a leading one is not, and 256 characters is too
// long.
TEST(UninstallPaths, BareNamesAndContainment) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"read me.txt", true}, {"Lumetra Engine.scr", true}, {".hidden", true},
      {"com10", true},       {"console.txt", true},        {"", false},
      {".", false},          {"a\\b", false},              {"a/b", false},
      {"a:b", false},        {"lpt9.log", false},          {"AUX", false},
      {"x ", false},         {" x", true},                {std::string(256, 'a'), false},
  };
  for (const auto& [name, bare] : names) EXPECT_EQ(IsBareName(name), bare) << name;

  struct Case {
    std::string folder, path;
    bool inside;
  };
  // DirectlyInside ignores case and accepts a trailing separator or a drive root as the folder. It
  // refuses a subfolder and a ".." step. It also refuses a sibling whose name only begins like the
  // folder's (Lumetra2), the parent, the folder itself and a relative path.
  const std::vector<Case> cases = {
      {kFolder, kFolder + "\\a.txt", true},
      {kFolder, "c:\\program files\\lumetra\\A.TXT", true},
      {kFolder + "\\", kFolder + "\\a.txt", true},
      {"C:\\", "C:\\a.txt", true},
      {kFolder, kFolder + "\\sub\\a.txt", false},
      {kFolder, kFolder + "\\..\\a.txt", false},
      {kFolder, "C:\\Program Files\\Lumetra2\\a.txt", false},
      {kFolder, "C:\\Program Files\\a.txt", false},
      {kFolder, kFolder, false},
      {kFolder, "a.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectlyInside(c.folder, c.path), c.inside) << c.path;

  EXPECT_EQ(PlainPath("\\\\?\\C:\\Lumetra\\a.txt"), "C:\\Lumetra\\a.txt");
  EXPECT_EQ(PlainPath("\\\\?\\UNC\\server\\share\\a"), "\\\\server\\share\\a");
  EXPECT_EQ(PlainPath("C:\\a"), "C:\\a");
  // SamePath ignores case and slash direction but keeps "C:" apart from the drive root "C:\".
  EXPECT_TRUE(SamePath("C:\\", "c:/"));
  EXPECT_FALSE(SamePath("C:\\", "C:"));
}

// On a reinstall into the same folder, the fresh record's files come first with their new sizes
// (setup-splash.exe at 91000). The earlier files it lacks follow in their earlier order. The name
// bad\name is not bare and is dropped.
TEST(UninstallRecord, ReinstallKeepsEarlierFilesOfTheSameFolder) {
  UninstallRecord fresh = Sample();
  fresh.Files = {{"setup-splash.exe", 91000}, {"new.txt", 3}, {"bad\\name", 1}};
  UninstallRecord earlier = Sample();
  earlier.Files.push_back({"old only.dat", 7});

  const UninstallRecord merged = MergeRecord(fresh, earlier);
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const RecordedFile& file : merged.Files) files.emplace_back(file.Name, file.Size);
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{{"setup-splash.exe", 91000},
                                                                         {"new.txt", 3},
                                                                         {"read me.txt", 52},
                                                                         {"Lumetra Engine.scr", 1200000},
                                                                         {"old only.dat", 7}}));
  // An earlier installation elsewhere is not this one's business.
  earlier.Destination = "D:\\Lumetra";
  // With the earlier record in D:\Lumetra, or with none, only the fresh record's two bare names
  // remain: setup-splash.exe and new.txt.
  EXPECT_EQ(MergeRecord(fresh, earlier).Files.size(), 2u);
  EXPECT_EQ(MergeRecord(fresh, std::nullopt).Files.size(), 2u);
}

// The key's values for the default product and for an author's product installed elsewhere.
TEST(UninstallRegistry, ValuesOfTheKey) {
  // The name is non-ASCII UTF-8 and the version has a suffix, so the registry texts are shown to
  // carry both unchanged.
  product::TProductDetails acme;
  acme.Name = "Acme Viewer \xc3\x9c";
  acme.Version = "2.5-beta";
  acme.Publisher = "Acme Ltd";
  acme.Id = "AcmeViewer";
  UninstallRecord acme_record = Sample();
  acme_record.Destination = "D:\\Acme\\";  // a trailing separator adds none before the name
  acme_record.Uninstaller = "AcmeViewer-setup.exe";
  acme_record.Files = {{"AcmeViewer-setup.exe", 2000}, {"viewer.exe", 48}};
  // The system program counts in EstimatedSize with the files: 2000 + 2000 + 48 gives the 4048
  // bytes noted below, 3.95 KB, which rounds up to 4.
  acme_record.SystemProgramSize = 2000;
  struct Case {
    UninstallRecord record;
    product::TProductDetails product;
    std::string key;
    std::vector<std::pair<std::string, std::string>> texts;
    std::uint32_t kb;
  };
  // The commands and the icon point at the uninstaller inside the installation folder (Destination
  // plus Uninstaller), not at the copy in the system folder.
  const std::string program = "C:\\Program Files\\Lumetra\\setup-splash.exe";
  const std::string acme_program = "D:\\Acme\\AcmeViewer-setup.exe";
  // For the default product, DisplayVersion comes from ProjectVersion() rather than the record's
  // 0.1.0, and Publisher is "Lumetra". The author's product shows its own version and publisher.
  const std::vector<Case> cases = {
      // (90000 + 90000 + 52 + 1200000) bytes = 1347.7 KB, rounded up.
      {Sample(),
       product::TProductDetails{},
       "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumetra",
       {{"DisplayName", "Lumetra"},
        {"DisplayVersion", product::ProjectVersion()},
        {"Publisher", "Lumetra"},
        {"InstallLocation", kFolder},
        {"UninstallString", "\"" + program + "\" /Uninstall"},
        {"QuietUninstallString", "\"" + program + "\" /Uninstall /S"},
        {"DisplayIcon", program + ",0"}},
       1348},
      {acme_record,
       acme,
       "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\AcmeViewer",
       {{"DisplayName", "Acme Viewer \xc3\x9c"},
        {"DisplayVersion", "2.5-beta"},
        {"Publisher", "Acme Ltd"},
        {"InstallLocation", "D:\\Acme\\"},
        {"UninstallString", "\"" + acme_program + "\" /Uninstall"},
        {"QuietUninstallString", "\"" + acme_program + "\" /Uninstall /S"},
        {"DisplayIcon", acme_program + ",0"}},
       4},  // 4048 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product.Id);
    EXPECT_EQ(UninstallKeyFor(c.product.Id), c.key);
    const std::vector<RegistryValue> values = RegistryValues(c.record, c.product);
    const std::vector<std::pair<std::string, std::uint32_t>> numbers = {
        {"EstimatedSize", c.kb}, {"NoModify", 1}, {"NoRepair", 1}};
    // This count check makes any unexpected extra value fail, even though the lookups below only
    // search by name.
    ASSERT_EQ(values.size(), c.texts.size() + numbers.size());
    for (const auto& [name, text] : c.texts) {
      const auto it = std::find_if(values.begin(), values.end(),
                                   [&](const RegistryValue& v) { return v.Name == name; });
      ASSERT_NE(it, values.end()) << name;
      EXPECT_FALSE(it->IsNumber) << name;
      EXPECT_EQ(it->Text, text) << name;
    }
    for (const auto& [name, number] : numbers) {
      const auto it = std::find_if(values.begin(), values.end(),
                                   [&](const RegistryValue& v) { return v.Name == name; });
      ASSERT_NE(it, values.end()) << name;
      EXPECT_TRUE(it->IsNumber) << name;
      EXPECT_EQ(it->Number, number) << name;
    }
    // The uninstall command read back by the switch parser means what it says.
    const auto quiet = std::find_if(values.begin(), values.end(), [](const RegistryValue& v) {
      return v.Name == "QuietUninstallString";
    });
    // Feeding QuietUninstallString back to ReadUninstallSwitches ties the writer to the reader.
    // The quoted path is skipped as the program, /Uninstall and /S are found, and
    // KeepSystemProgram stays off.
    const UninstallSwitches switches = ReadUninstallSwitches(quiet->Text);
    EXPECT_TRUE(switches.Uninstall);
    EXPECT_TRUE(switches.Silent);
    EXPECT_FALSE(switches.KeepSystemProgram);
  }
}

// A product's record carries its id and name; records without them (written before products
// had them) still read.
TEST(UninstallRecord, ProductLines) {
  // Version, Id and Name are written as consecutive lines in that order, with the UTF-8 bytes of
  // the name unchanged.
  UninstallRecord acme = Sample();
  acme.Id = "AcmeViewer";
  acme.Name = "Acme Viewer \xc3\x9c";
  acme.Version = "2.5";
  const std::string text = FormatRecord(acme);
  EXPECT_NE(text.find("\r\nVersion=2.5\r\nId=AcmeViewer\r\nName=Acme Viewer \xc3\x9c\r\n"),
            std::string::npos)
      << text;
  RecordReading reading = ParseRecord(text, kFolder, kSystem);
  ASSERT_TRUE(reading.Record) << reading.Error;
  EXPECT_EQ(reading.Record->Id, "AcmeViewer");
  EXPECT_EQ(reading.Record->Name, "Acme Viewer \xc3\x9c");
  // With Id and Name empty, no Id= line is written at all, and ParseRecord still accepts the
  // record with an empty Id.
  UninstallRecord old = Sample();
  old.Id.clear();
  old.Name.clear();
  EXPECT_EQ(FormatRecord(old).find("Id="), std::string::npos);
  reading = ParseRecord(FormatRecord(old), kFolder, kSystem);
  ASSERT_TRUE(reading.Record) << reading.Error;
  EXPECT_TRUE(reading.Record->Id.empty());
}

// The system-folder program goes only when no other installation's record lists it.
TEST(UninstallSharedProgram, KeptWhileAnotherRecordListsIt) {
  const std::string program = kSystem + "\\setup-splash.exe";
  auto record = [&](const std::string& folder, const std::string& system_program) {
    UninstallRecord r = Sample();
    r.Destination = folder;
    r.SystemProgram = system_program;
    return r;
  };
  struct Case {
    std::vector<UninstallRecord> others;
    std::optional<std::string> needed_by;
  };
  // A null result means no other record needs the program, so it may go. Otherwise the result is
  // the first other destination listing the same program, compared without case. A record for
  // kFolder itself, in any spelling, is not counted. In the last case E:\B comes before F:\C and
  // is the one reported.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      // Its own record (another spelling of its folder) does not count.
      {{record("c:\\program files\\LUMETRA\\", program)}, std::nullopt},
      {{record("D:\\Other Tool", kSystem + "\\AcmeViewer-setup.exe")}, std::nullopt},
      {{record("D:\\Other Tool", "")}, std::nullopt},
      {{record("D:\\Other Tool", "C:\\WINDOWS\\System32\\SETUP-SPLASH.EXE")}, "D:\\Other Tool"},
      {{record("D:\\A", kSystem + "\\x-setup.exe"), record("E:\\B", program),
        record("F:\\C", program)},
       "E:\\B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemProgramNeededBy(program, kFolder, c.others), c.needed_by)
        << (c.others.empty() ? "none" : c.others.back().Destination);
  }
}

// Moving an installation: the earlier one's own uninstaller, quiet, keeping the system program.
TEST(UninstallEarlier, CommandAndOutcome) {
  // The program path holds a blank, so it is quoted. The three switches remove the earlier
  // installation without questions and leave the system-folder program in place.
  const std::string command = EarlierUninstallCommand("D:\\Old Place\\AcmeViewer-setup.exe");
  EXPECT_EQ(command, "\"D:\\Old Place\\AcmeViewer-setup.exe\" /Uninstall /S /KeepSystemProgram");
  const UninstallSwitches switches = ReadUninstallSwitches(command);
  EXPECT_TRUE(switches.Uninstall && switches.Silent && switches.KeepSystemProgram);
  struct Case {
    unsigned long code;
    bool goes_on;
    std::string why;  // the start of the reason, when it stops
  };
  // Only kUninstallRemoved and kUninstallNothing let the move go on; each other code stops it.
  // Codes without a name here, such as 259, are shown in decimal: 0xC0000005 reads as 3221225477.
  const std::vector<Case> cases = {
      {kUninstallRemoved, true, ""},
      {kUninstallNothing, true, ""},
      {kUninstallIncomplete, false, "some of its files could not be removed"},
      {kUninstallRefused, false, "its uninstall record is damaged"},
      {kUninstallCancelled, false, "its uninstall was cancelled"},
      {259, false, "its uninstaller ended with exit code 259"},
      {0xC0000005, false, "its uninstaller ended with exit code 3221225477"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EarlierUninstallSucceeded(c.code), c.goes_on) << c.code;
    if (!c.goes_on) {
      // rfind(why, 0) == 0 checks only that the reason starts with why, so more wording may follow
      // it.
      EXPECT_EQ(EarlierUninstallFailure(c.code).rfind(c.why, 0), 0u) << c.code;
    }
  }
}

// The first word, quoted or not, is the program and is skipped. Switches count only as whole words
// after it. /Uninstall and /KeepSystemProgram match in any case, while /S must be upper case.
// Longer words such as /Uninstaller or /KeepSystemPrograms match nothing.
TEST(UninstallSwitchesTest, WordsAfterTheProgram) {
  struct Case {
    std::string line;
    // keep defaults to false, so a case without a third value expects no /KeepSystemProgram.
    bool uninstall, silent, keep = false;
  };
  const std::vector<Case> cases = {
      {"\"C:\\Program Files\\Lumetra\\setup-splash.exe\" /Uninstall", true, false},
      {"\"C:\\Program Files\\Lumetra\\setup-splash.exe\" /uninstall /S", true, true},
      {"C:\\x\\setup-splash.exe /S /UNINSTALL", true, true},
      {"C:\\x\\setup-splash.exe /s /Uninstall", true, false},  // "/S" is case-sensitive
      {"\"C:\\a /Uninstall\\setup.exe\"", false, false},       // inside the quoted path
      {"C:\\x\\setup-splash.exe /Splash", false, false},
      {"C:\\x\\setup-splash.exe /Uninstaller", false, false},
      {"/Uninstall", false, false},  // the program's own name
      {"", false, false},
      {"C:\\x\\a-setup.exe /Uninstall /S /keepsystemprogram", true, true, true},
      {"C:\\x\\a-setup.exe /Uninstall /KeepSystemPrograms", true, false, false},
  };
  for (const Case& c : cases) {
    const UninstallSwitches switches = ReadUninstallSwitches(c.line);
    EXPECT_EQ(switches.Uninstall, c.uninstall) << c.line;
    EXPECT_EQ(switches.Silent, c.silent) << c.line;
    EXPECT_EQ(switches.KeepSystemProgram, c.keep) << c.line;
  }
}

TEST(UninstallOutcomeTest, ExitCodeAndMessage) {
  struct Case {
    UninstallOutcome outcome;
    int code;
    std::string text;
  };
  UninstallOutcome clean{kFolder, {"a", "b"}, {}, {}, true, true, {}};
  // A file the installer did not put there keeps the folder in place. The outcome still counts as
  // removed, so the exit code stays kUninstallRemoved.
  UninstallOutcome kept = clean;
  kept.Kept = {"my notes.txt"};
  kept.FolderRemoved = false;
  // Both failures give "in use", so the text names them together, states the reason once and gives
  // the advice to close the programs.
  UninstallOutcome in_use{kFolder, {"a"}, {{"engine.scr", "in use"}, {"b", "in use"}}, {}, false, false, {}};
  // A registry key that could not be deleted is enough on its own to make the outcome incomplete,
  // and its error text is quoted in the message.
  UninstallOutcome key_stays = clean;
  key_stays.KeyRemoved = false;
  key_stays.KeyError = "access is denied";
  // The two failures give different reasons. The expected text names both files with the first
  // reason only and gives the general advice instead of the advice for files in use.
  UninstallOutcome link{kFolder, {}, {{"a", "it leads outside the installation folder"}, {"b", "in use"}}, {}, false,
                        false, {}};
  const std::vector<Case> cases = {
      {clean, kUninstallRemoved, "Lumetra has been removed from " + kFolder + "."},
      {kept, kUninstallRemoved,
       "Lumetra has been removed from " + kFolder +
           ". The folder stays: it holds a file that Lumetra did not install (\"my notes.txt\")."},
      {in_use, kUninstallIncomplete,
       "Lumetra could not be removed completely from " + kFolder +
           ". Not removed: \"engine.scr\" and \"b\" (in use). Close the programs that use these files, "
           "then uninstall again to finish."},
      {key_stays, kUninstallIncomplete,
       "Lumetra could not be removed completely from " + kFolder +
           ". The registry entry stays: access is denied. Uninstall again once this is put right."},
      {link, kUninstallIncomplete,
       "Lumetra could not be removed completely from " + kFolder +
           ". Not removed: \"a\" and \"b\" (it leads outside the installation folder). Uninstall again "
           "once this is put right."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitCodeOf(c.outcome), c.code) << c.text;
    EXPECT_EQ(OutcomeText(c.outcome), c.text);
  }
  // Another product's name in every sentence that named Lumetra.
  EXPECT_EQ(OutcomeText(kept, "Acme Viewer"), "Acme Viewer has been removed from " + kFolder +
                                                  ". The folder stays: it holds a file that Acme "
                                                  "Viewer did not install (\"my notes.txt\").");
  EXPECT_EQ(
      OutcomeText(key_stays, "Acme Viewer").rfind("Acme Viewer could not be removed completely", 0),
      0u);
  // NameList quotes at most three names and counts the rest: four names give three quoted and "1
  // more".
  EXPECT_EQ(NameList({"a", "b", "c", "d"}), "\"a\", \"b\", \"c\" and 1 more");
}

}  // namespace
}  // namespace lumetra::splash

namespace lumetra::splash {
namespace {

// The installer's name rule, as the record's writer and reader apply it: every installable
// name of the shared table is recorded and read back exactly (blanks included); a refused
// one is left out when the record is written, and a record listing it is refused whole,
// except for the names Lumetra reserves, which are left out on reading too.
TEST(UninstallRecord, NameRuleTable) {
  // MergeRecord keeps a table name only when it is installable, giving 4 files against Sample's 3.
  // The read starts from fresh, not merged, so ParseRecord's own handling of the name decides the
  // read.
  for (const lumetra::testing::NameRuleCase& c : lumetra::testing::NameRuleCases()) {
    SCOPED_TRACE("\"" + c.name + "\"");
    UninstallRecord fresh = Sample();
    fresh.Files.push_back({c.name, 7});
    const UninstallRecord merged = MergeRecord(fresh, std::nullopt);
    ASSERT_EQ(merged.Files.size(), c.installable ? 4u : 3u);
    if (c.installable) {
      EXPECT_EQ(merged.Files.back().Name, c.name);
    }

    const RecordReading read = ParseRecord(FormatRecord(fresh), kFolder, kSystem);
    // A reserved name passes IsBareName yet is marked not installable. Its record still reads,
    // with that name left out, leaving 3 files.
    const bool reserved = !c.installable && IsBareName(c.name);
    if (c.installable || reserved) {
      ASSERT_TRUE(read.Record.has_value()) << read.Error;
      ASSERT_EQ(read.Record->Files.size(), c.installable ? 4u : 3u);
      if (c.installable) {
        EXPECT_EQ(read.Record->Files.back().Name, c.name);
      }
    } else {
      EXPECT_FALSE(read.Record.has_value());
    }
  }
}

// Names the folder takes for the same file count once, and the uninstaller is found among
// the files whatever the case it is written in.
TEST(UninstallRecord, SameNamesCountOnce) {
  // Each case pairs two names with whether the folder treats them as one file. When it does, both
  // the reader and MergeRecord keep one entry: 2 with the uninstaller, otherwise 3. SystemProgram
  // is cleared, so the only fixed entry is uninstaller.exe.
  for (const lumetra::testing::SameNameCase& c : lumetra::testing::SameNameCases()) {
    SCOPED_TRACE(c.first + " / " + c.second);
    UninstallRecord record = Sample();
    record.SystemProgram.clear();
    record.Uninstaller = "uninstaller.exe";
    record.Files = {{"uninstaller.exe", 9}, {c.first, 1}, {c.second, 2}};
    const RecordReading read = ParseRecord(FormatRecord(record), kFolder, kSystem);
    ASSERT_TRUE(read.Record.has_value()) << read.Error;
    EXPECT_EQ(read.Record->Files.size(), c.same ? 2u : 3u);
    EXPECT_EQ(MergeRecord(record, std::nullopt).Files.size(), c.same ? 2u : 3u);
  }
  // The Uninstaller and system program are written in a different case from the listed
  // setup-splash.exe, and they still match it. The Uninstaller field keeps the case it was written
  // in.
  UninstallRecord edited = Sample();
  edited.Uninstaller = "SETUP-SPLASH.EXE";
  edited.SystemProgram = kSystem + "\\Setup-Splash.exe";
  const RecordReading read = ParseRecord(FormatRecord(edited), kFolder, kSystem);
  ASSERT_TRUE(read.Record.has_value()) << read.Error;
  EXPECT_EQ(read.Record->Uninstaller, "SETUP-SPLASH.EXE");
}

}  // namespace
}  // namespace lumetra::splash
