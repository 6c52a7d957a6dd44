// The uninstall record and the uninstaller's decisions, kept apart from the Windows calls.
//
// The record is plain text so that an administrator can read it; because anyone who can write
// to the installation folder can also edit it, everything read from it is checked before it is
// used: the folder it names must be the folder it was found in, every file must be a bare name
// (so it can only mean an object directly inside that folder), and the one file outside the
// folder, the setup program's copy in the system directory, must have the uninstaller's name
// and lie directly in the system directory. A record that fails any check is refused whole.
#include "splash/uninstall_core.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "filesys/names.h"
#include "splash/splash_core.h"

namespace lumetra::splash {
namespace {

// Lowers only the ASCII letters A to Z. Every other byte, including each byte of a UTF-8 sequence,
// passes unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive for ASCII only: "/UNINSTALL" equals "/Uninstall", but two spellings of a
// non-ASCII letter differ. Different lengths never match.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Makes "C:/App/" and "C:\App" fold to the same "C:\App". The root exception keeps "C:\" from
// becoming "C:", which names the drive's current folder instead. A lone "\" also stays, because
// the loop stops at one character.
std::string FoldPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  // A trailing separator means nothing, except on a drive root ("C:\").
  while (out.size() > 1 && out.back() == '\\' && !(out.size() == 3 && out[1] == ':'))
    out.pop_back();
  return out;
}

// Accepts decimal digits only: no sign, no blank, nothing empty. Nineteen digits at most keeps the
// value below 10^19, so it cannot overflow a 64-bit unsigned number.
std::optional<std::uint64_t> ParseSize(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "<size> <text>" as in the File and SystemProgram lines.
bool SplitSized(std::string_view value, std::uint64_t& size, std::string& text) {
  // Splits at the first blank only, so the text may hold blanks of its own. "1024 my file.dll"
  // gives 1024 and "my file.dll". "1024" alone fails, and so does " x", since its size part is
  // empty.
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::optional<std::uint64_t> parsed = ParseSize(value.substr(0, blank));
  if (!parsed) return false;
  size = *parsed;
  text = std::string(value.substr(blank + 1));
  return true;
}

// The cast keeps UTF-8 bytes, which are 0x80 and above and negative as plain char, from counting.
// Tab is below 0x20 and so counts as a control character.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Every check in ParseRecord returns through here, so one failed check leaves no partial record
// behind.
RecordReading Refuse(std::string why) {
  return {std::nullopt, std::move(why)};
}

}  // namespace

bool IsBareName(std::string_view name) { return filesys::BareNameProblem(name).empty(); }

// Compares text after folding. It resolves no "..", links or short names, and folds case only for
// ASCII.
bool SamePath(std::string_view a, std::string_view b) {
  return EqualNoCase(FoldPath(a), FoldPath(b));
}

// The UNC prefix is tested first because the shorter "\\?\" prefix also matches it.
// "\\?\UNC\srv\share" becomes "\\srv\share", and "\\?\C:\App" becomes "C:\App".
std::string PlainPath(std::string_view final_path) {
  if (final_path.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(final_path.substr(8));
  if (final_path.substr(0, 4) == "\\\\?\\") return std::string(final_path.substr(4));
  return std::string(final_path);
}

// For "C:\x.exe" the parent is "C:". Adding the backslash turns it into "C:\", so it matches a
// folded drive root. A path with no separator is never inside anything.
bool DirectlyInside(std::string_view folder, std::string_view path) {
  const std::string folded = FoldPath(path);
  const std::size_t slash = folded.rfind('\\');
  if (slash == std::string::npos) return false;
  std::string parent = folded.substr(0, slash);
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  return IsBareName(std::string_view(folded).substr(slash + 1)) && SamePath(parent, folder);
}

// The header comes first because ParseRecord refuses any other first line. The size stands before
// each name because ParseRecord splits at the first blank, so names with blanks survive. Id, Name
// and SystemProgram are left out when empty.
std::string FormatRecord(const UninstallRecord& record) {
  std::string text = std::string(kRecordHeader) + "\r\n";
  text += "Destination=" + record.Destination + "\r\n";
  text += "Version=" + record.Version + "\r\n";
  if (!record.Id.empty()) text += "Id=" + record.Id + "\r\n";
  if (!record.Name.empty()) text += "Name=" + record.Name + "\r\n";
  text += "Registry=" + record.Registry + "\r\n";
  text += "Uninstaller=" + record.Uninstaller + "\r\n";
  if (!record.SystemProgram.empty()) {
    text += "SystemProgram=" + std::to_string(record.SystemProgramSize) + " " +
            record.SystemProgram + "\r\n";
  }
  for (const RecordedFile& file : record.Files)
    text += "File=" + std::to_string(file.Size) + " " + file.Name + "\r\n";
  return text;
}

RecordReading ParseRecord(std::string_view text, const std::string& folder,
                          const std::string& system_dir) {
  // The size is checked before any line is read, so an oversized record is refused without
  // parsing.
  if (text.size() > kRecordMaxBytes) return Refuse("the uninstall record is too large");
  UninstallRecord record;
  filesys::TNameSet listed;
  bool header = false;
  bool have_destination = false;
  std::size_t start = 0;
  while (start < text.size()) {
    // Lines end at LF, and a CR before it is dropped. A last line without LF is taken up to the
    // end of the text.
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The very first line must equal the header exactly. Even a blank line before it refuses the
    // record.
    if (!header) {
      if (line != kRecordHeader) return Refuse("this is not a Lumetra uninstall record");
      header = true;
      continue;
    }
    if (line.empty()) continue;
    if (HasControl(line)) return Refuse("the uninstall record holds control characters");
    // The key ends at the first '=', so a value may itself contain '='.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return Refuse("the uninstall record is damaged");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "Destination") {
      // Only a second Destination is refused. Any other key that repeats simply keeps its last
      // value.
      if (have_destination) return Refuse("the uninstall record names two folders");
      record.Destination = std::string(value);
      have_destination = true;
    } else if (key == "Version") {
      record.Version = std::string(value);
    } else if (key == "Id") {
      record.Id = std::string(value);
    } else if (key == "Name") {
      record.Name = std::string(value);
    } else if (key == "Registry") {
      record.Registry = std::string(value);
    } else if (key == "Uninstaller") {
      record.Uninstaller = std::string(value);
    } else if (key == "SystemProgram") {
      if (!SplitSized(value, record.SystemProgramSize, record.SystemProgram))
        return Refuse("the uninstall record is damaged");
    } else if (key == "File") {
      RecordedFile file;
      if (!SplitSized(value, file.Size, file.Name)) return Refuse("the uninstall record is damaged");
      // A name Lumetra reserves (the record itself, a temporary) was never a shipped file:
      // records written before such names were refused may list uninstall.dat. Not removed
      // through the list; the record goes last anyway.
      if (IsBareName(file.Name) && filesys::IsReservedName(file.Name)) continue;
      if (!IsBareName(file.Name)) {
        return Refuse("the uninstall record names " + QuotedName(file.Name) +
                      ", which is not a file in the installation folder");
      }
      // Only names that are kept count toward the limit. A repeated spelling of a listed name is
      // never pushed into Files.
      if (record.Files.size() >= kRecordMaxFiles)
        return Refuse("the uninstall record lists too many files");
      // Names as the folder compares them: a second spelling of a name means the same file.
      if (listed.AddOrFind(file.Name) < 0) record.Files.push_back(std::move(file));
    }
    // Other keys belong to later versions of the format and change nothing here.
  }
  // Reached by an empty text, which never produced a header line.
  if (!header) return Refuse("this is not a Lumetra uninstall record");
  // The record must name the very folder it was read from. A record copied in from elsewhere is
  // therefore refused.
  if (!have_destination || !SamePath(record.Destination, folder)) {
    return Refuse("the uninstall record belongs to another folder (" +
                  QuotedName(record.Destination, 200) + ")");
  }
  // The registry value must be exactly "HKLM" or "HKCU", with case counting.
  if (record.Registry != "HKLM" && record.Registry != "HKCU")
    return Refuse("the uninstall record is damaged (registry)");
  // The uninstaller must be a bare name that is also among the listed files. This ties the program
  // that later runs to a file directly inside the folder.
  const bool uninstaller_listed =
      IsBareName(record.Uninstaller) &&
      std::any_of(record.Files.begin(), record.Files.end(), [&](const RecordedFile& f) {
        return filesys::SameName(f.Name, record.Uninstaller);
      });
  if (!uninstaller_listed) return Refuse("the uninstall record is damaged (uninstaller)");
  // Both the folder and the leaf name are checked. The copy must lie directly in system_dir, and
  // its name must match Uninstaller. Any other system file is refused.
  if (!record.SystemProgram.empty()) {
    const std::string path = FoldPath(record.SystemProgram);
    const std::size_t slash = path.rfind('\\');
    if (slash == std::string::npos || !DirectlyInside(system_dir, path) ||
        !filesys::SameName(std::string_view(path).substr(slash + 1), record.Uninstaller)) {
      return Refuse("the uninstall record names " + QuotedName(record.SystemProgram, 200) +
                    ", which is not the setup program in the system folder");
    }
  }
  return {std::move(record), {}};
}

// Fresh files come first, so when both records list a name, the fresh size is the one kept. An
// earlier record for the same folder adds files that this installation did not write, so they are
// still removed on uninstall. An earlier record for another folder is ignored. Names that
// InstallNameProblem rejects are dropped from both lists.
UninstallRecord MergeRecord(UninstallRecord fresh, const std::optional<UninstallRecord>& earlier) {
  std::vector<RecordedFile> files;
  filesys::TNameSet names;
  auto add = [&](const RecordedFile& file) {
    if (!filesys::InstallNameProblem(file.Name).empty()) return;
    if (names.AddOrFind(file.Name) < 0) files.push_back(file);
  };
  for (const RecordedFile& file : fresh.Files) add(file);
  if (earlier && SamePath(earlier->Destination, fresh.Destination)) {
    for (const RecordedFile& file : earlier->Files) add(file);
  }
  fresh.Files = std::move(files);
  return fresh;
}

// Rounds up to whole kilobytes: 1500 bytes gives (1500+1023)/1024 = 2, and 0 bytes gives 0. Larger
// totals are capped at 0xFFFFFFFF so the value fits a 32-bit registry number.
std::uint32_t EstimatedSizeKb(const UninstallRecord& record) {
  std::uint64_t bytes = record.SystemProgramSize;
  for (const RecordedFile& file : record.Files) bytes += file.Size;
  const std::uint64_t kb = (bytes + 1023) / 1024;
  return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(kb);
}

std::string UninstallKeyFor(std::string_view id) {
  return std::string(kUninstallRoot) + "\\" + std::string(id);
}

// A separator is added only when Destination lacks one. So "C:\" plus "setup.exe" gives
// "C:\setup.exe", and "C:\App" gives "C:\App\setup.exe". The path is quoted so blanks in it
// survive. The quiet command adds /S, which ReadUninstallSwitches reads as Silent. Entries with
// true in the second field carry a number instead of text.
std::vector<RegistryValue> RegistryValues(const UninstallRecord& record,
                                          const product::TProductDetails& product) {
  const std::string program = record.Destination +
                              (record.Destination.back() == '\\' ? "" : "\\") + record.Uninstaller;
  const std::string command = "\"" + program + "\" /Uninstall";
  return {
      {"DisplayName", false, product.Name, 0},
      {"DisplayVersion", false, product.Version, 0},
      {"Publisher", false, product.Publisher, 0},
      {"InstallLocation", false, record.Destination, 0},
      {"UninstallString", false, command, 0},
      {"QuietUninstallString", false, command + " /S", 0},
      {"DisplayIcon", false, program + ",0", 0},
      {"EstimatedSize", true, {}, EstimatedSizeKb(record)},
      {"NoModify", true, {}, 1},
      {"NoRepair", true, {}, 1},
  };
}

// First skips the program's own path: up to the closing quote, or up to the first blank. A quote
// that never closes swallows the whole line, leaving no switches. The remaining words split on
// blanks and tabs, with no quote handling. "/uninstall" matches in any case, but "/S" must be
// upper-case, so "/s" leaves Silent unset.
UninstallSwitches ReadUninstallSwitches(std::string_view command_line) {
  UninstallSwitches switches;
  std::size_t i = 0;
  while (i < command_line.size() && (command_line[i] == ' ' || command_line[i] == '\t')) ++i;
  // The program's path: quoted, or up to the first blank.
  if (i < command_line.size() && command_line[i] == '"') {
    const std::size_t close = command_line.find('"', i + 1);
    i = close == std::string_view::npos ? command_line.size() : close + 1;
  } else {
    while (i < command_line.size() && command_line[i] != ' ' && command_line[i] != '\t') ++i;
  }
  while (i < command_line.size()) {
    while (i < command_line.size() && (command_line[i] == ' ' || command_line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < command_line.size() && command_line[i] != ' ' && command_line[i] != '\t') ++i;
    const std::string_view word = command_line.substr(start, i - start);
    if (EqualNoCase(word, "/Uninstall")) switches.Uninstall = true;
    if (word == "/S") switches.Silent = true;
    if (EqualNoCase(word, kKeepSystemProgramSwitch)) switches.KeepSystemProgram = true;
  }
  return switches;
}

// Builds a command line that ReadUninstallSwitches reads back as Uninstall, Silent and
// KeepSystemProgram.
std::string EarlierUninstallCommand(std::string_view uninstaller) {
  return "\"" + std::string(uninstaller) + "\" /Uninstall /S " + kKeepSystemProgramSwitch;
}

// Finding nothing to remove counts as success too, so installing may go ahead.
bool EarlierUninstallSucceeded(unsigned long exit_code) {
  return exit_code == kUninstallRemoved || exit_code == kUninstallNothing;
}

// Known exit codes get an explanation, and any other code is reported by its number.
std::string EarlierUninstallFailure(unsigned long exit_code) {
  switch (exit_code) {
    case kUninstallIncomplete:
      return "some of its files could not be removed (in use or protected; its uninstaller's log "
             "says "
             "which)";
    case kUninstallRefused:
      return "its uninstall record is damaged or names something outside its folder";
    case kUninstallCancelled:
      return "its uninstall was cancelled";
    default:
      return "its uninstaller ended with exit code " + std::to_string(exit_code);
  }
}

// The caller's own folder is skipped, so only another installation that uses the same
// system-folder program counts. The first such installation's folder is returned.
std::optional<std::string> SystemProgramNeededBy(std::string_view program,
                                                 std::string_view own_folder,
                                                 const std::vector<UninstallRecord>& others) {
  for (const UninstallRecord& other : others) {
    if (SamePath(other.Destination, own_folder)) continue;
    if (!other.SystemProgram.empty() && SamePath(other.SystemProgram, program))
      return other.Destination;
  }
  return std::nullopt;
}

// With names a, b, c: shown 3 gives a, b and c, while shown 2 gives a, b and 1 more. " and " joins
// the last two only when every name is shown.
std::string NameList(const std::vector<std::string>& names, std::size_t shown) {
  std::string text;
  const std::size_t count = std::min(names.size(), shown);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count && names.size() == count ? " and " : ", ";
    text += QuotedName(names[i]);
  }
  if (names.size() > count) text += " and " + std::to_string(names.size() - count) + " more";
  return text;
}

// Only two codes come from here: removed when no file failed and the key is gone, and incomplete
// otherwise.
int ExitCodeOf(const UninstallOutcome& outcome) {
  return outcome.Failed.empty() && outcome.KeyRemoved ? kUninstallRemoved : kUninstallIncomplete;
}

// Only the first failure's reason is quoted in the text. The advice to close programs appears only
// when every reason begins with "in use"; the rfind at position 0 is a prefix test.
std::string OutcomeText(const UninstallOutcome& outcome, std::string_view name) {
  const std::string product(name);
  std::string text;
  if (ExitCodeOf(outcome) == kUninstallRemoved) {
    text = product + " has been removed from " + outcome.Folder + ".";
    if (!outcome.Kept.empty()) {
      text += " The folder stays: it holds " +
              std::string(outcome.Kept.size() == 1 ? "a file" : "files") + " that " + product +
              " did not install (" + NameList(outcome.Kept) + ").";
    }
    return text;
  }
  text = product + " could not be removed completely from " + outcome.Folder + ".";
  if (!outcome.Failed.empty()) {
    std::vector<std::string> names;
    for (const auto& [file, why] : outcome.Failed) names.push_back(file);
    text += " Not removed: " + NameList(names) + " (" + outcome.Failed.front().second + ").";
  }
  if (!outcome.KeyError.empty()) text += " The registry entry stays: " + outcome.KeyError + ".";
  const bool in_use =
      !outcome.Failed.empty() &&
      std::all_of(outcome.Failed.begin(), outcome.Failed.end(),
                  [](const auto& failure) { return failure.second.rfind("in use", 0) == 0; });
  text += in_use ? " Close the programs that use these files, then uninstall again to finish."
                 : " Uninstall again once this is put right.";
  return text;
}

}  // namespace lumetra::splash
