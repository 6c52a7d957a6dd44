// Portable side of the splash setup program, run by the Windows program and by the Linux unit
// tests alike. The destination checks work on the path text only; whether the folder exists
// or can be created is asked of the file system by the Windows side.
#include "splash/splash_core.h"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace lumetra::splash {
namespace {

// Only space and tab count as blanks; carriage return and line feed are kept.
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII letters change, so the bytes of UTF-8 characters are compared exactly as they are.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Empty components are dropped, so runs of separators and a leading or trailing '\' disappear:
// "a\\b\" gives "a" and "b". When no '\' is left, find returns npos, and min turns it into the end
// of the text.
std::vector<std::string> SplitComponents(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('\\', start), rest.size());
    if (end > start) parts.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Splits a path with '\' separators into its root ("C:\" or "\\server\share") and the
// components below it. Returns false when the path has no absolute root.
bool SplitRoot(std::string_view path, std::string& root, std::vector<std::string>& components) {
  // A drive path must carry its '\': "C:" alone and "C:foo" have no absolute root.
  if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == ':' && path[2] == '\\') {
    root = std::string(path.substr(0, 3));
    components = SplitComponents(path.substr(3));
    return true;
  }
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    const std::vector<std::string> parts = SplitComponents(path.substr(2));
    if (parts.size() < 2) return false;  // a server without a share is no folder
    // A share root is kept without a trailing '\', while a drive root ("C:\") ends in one; the
    // code that joins components tests root.back() because of this.
    root = "\\\\" + parts[0] + "\\" + parts[1];
    components.assign(parts.begin() + 2, parts.end());
    return true;
  }
  return false;
}

}  // namespace

// Bytes from 101 to 255 all display as 100.
int DisplayPercent(std::uint8_t percent) {
  return std::min<int>(percent, 100);
}

std::string PercentText(std::uint8_t percent) {
  return std::to_string(DisplayPercent(percent)) + "%";
}

std::string PrintableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only control bytes become '?'; bytes of 0x80 and above are left alone, so UTF-8 names stay
    // readable.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string QuotedName(std::string_view name, std::size_t limit) {
  std::string shown = PrintableName(name);
  // A limit below 4 never cuts the name. With limit 10, a 12-character name keeps its first 7
  // characters plus "..." (10 in all) before the quotes are added.
  if (limit >= 4 && shown.size() > limit) shown = shown.substr(0, limit - 3) + "...";
  return "\"" + shown + "\"";
}

std::string SizeText(std::uint64_t bytes) {
  // Sizes below 1024 are shown exact, with "byte" only for 1.
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  // The size in KB, MB, GB or TB (the largest that leaves at least 1) with one decimal, the
  // tenths rounded to nearest, a tie to the even one. Worked out in integers rather than
  // with printf, which would bring a floating-point formatter into the setup program, and
  // giving the same text: the size is taken as a double holds it (53 significant bits,
  // rounded to nearest even), m * 2^shift.
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  std::uint64_t m = bytes;
  unsigned shift = 0;
  while (53 + shift < 64 && bytes >> (53 + shift) != 0) ++shift;
  if (shift > 0) {
    const std::uint64_t rest = bytes & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    m = bytes >> shift;
    // A remainder above half rounds up, and an exact half rounds up only when m is odd (ties go to
    // the even value).
    if (rest > half || (rest == half && (m & 1) != 0)) ++m;
  }
  std::size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && (shift > 0 || m >> (10 * (unit + 2)) != 0)) ++unit;
  // Tenths of the unit: m * 10 / 2^(10 * (unit + 1) - shift), at most 2^57 before the shift.
  const unsigned down = 10 * static_cast<unsigned>(unit + 1) - shift;
  const std::uint64_t scaled = m * 10;
  std::uint64_t tenths = scaled >> down;
  const std::uint64_t rest = scaled & ((std::uint64_t{1} << down) - 1);
  const std::uint64_t half = std::uint64_t{1} << (down - 1);
  // For 1100 bytes: unit KB, down 10, scaled 11000, tenths 10, remainder 760 above the half of
  // 512, so tenths becomes 11 and the text is "1.1 KB". For 1536 bytes the result is exactly "1.5
  // KB".
  if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;
  return std::to_string(tenths / 10) + '.' + static_cast<char>('0' + tenths % 10) + ' ' +
         kUnits[unit];
}

InstallProgress::Change InstallProgress::Add(const protocol::ProgressReport& record) {
  Change change;
  // Counters are int32 on the wire; a negative one can only be garbage, so it counts as 0.
  const std::uint64_t written =
      record.BytesWritten > 0 ? static_cast<std::uint64_t>(record.BytesWritten) : 0;
  // A record begins a new file when it is the first record or when its name differs from the
  // current one. The bytes of the file just left are then added to finished_bytes_.
  if (files_started_ == 0 || record.FileName != current_file_) {
    finished_bytes_ += current_bytes_;
    current_bytes_ = 0;
    current_file_ = record.FileName;
    ++files_started_;
    change.NewFile = true;
    // A name seen before reuses its entry in files_, and its size restarts at 0, so a file
    // reported again later is counted afresh in the same place.
    const auto [known, added] = file_index_.try_emplace(record.FileName, files_.size());
    if (added) files_.push_back({record.FileName, 0});
    current_index_ = known->second;
    files_[current_index_].Size = 0;
  }
  // Taking the larger value means a record with a smaller counter never shrinks the file's size.
  current_bytes_ = std::max(current_bytes_, written);
  files_[current_index_].Size = current_bytes_;
  const int percent = DisplayPercent(record.Percent);
  // The change is judged on the displayed value, so raw percents of 100 and 150 in a row report no
  // new percent.
  change.NewPercent = percent != current_percent_;
  current_percent_ = percent;
  return change;
}

void FailureList::Add(const protocol::ProgressReport& report) {
  // A repeated name is ignored, and the cause from its first report is kept.
  if (std::find(names_.begin(), names_.end(), report.FileName) == names_.end()) {
    names_.push_back(report.FileName);
    causes_.push_back(protocol::FailureCauseOf(report.Percent));
  }
}

namespace {

// "x", "x" and "y", "x", "y", "z" and 2 more: the first kShownNames names of a list.
std::string NameList(const std::vector<std::string>& names, std::uint64_t count) {
  std::string text;
  const std::size_t shown = std::min(names.size(), FailureList::kShownNames);
  for (std::size_t i = 0; i < shown; ++i) {
    // "and" goes between the last two names only when every failed file is named. Two names with
    // count 2 give "x" and "y"; the same two with count 3 give "x", "y" and 1 more.
    if (i > 0) text += i + 1 == shown && count == shown ? " and " : ", ";
    text += QuotedName(names[i]);
  }
  if (count > shown) text += " and " + std::to_string(count - shown) + " more";
  return text;
}

// What failed files of one cause are, and what the user can do: follows "It", "They" or the
// files' names.
std::string CauseText(protocol::FailureCause cause, bool plural) {
  using protocol::FailureCause;
  switch (cause) {
    case FailureCause::Damaged:
      return std::string(plural ? "are" : "is") + " damaged in the installer: download the installer again";
    case FailureCause::Denied:
      return std::string("could not be created or replaced (in use by another program, or access "
                         "denied): close the programs that use ") +
             (plural ? "them" : "it") + ", then run setup again";
    case FailureCause::PathTooLong:
      return "would have a path too long for Windows: choose a shorter destination folder";
    case FailureCause::InvalidName:
      return std::string(plural ? "have" : "has") +
             " a name that Windows does not accept: the installer was built wrongly";
    case FailureCause::WriteFailed:
      return "could not be written: check that the disk has enough free space, then run setup again";
    case FailureCause::SameName:
      return std::string(plural ? "have" : "has") +
             " the name of another file of the installer when case is ignored (only the first is "
             "installed): the installer was built wrongly";
    case FailureCause::Unspecified:
      break;
  }
  // Unspecified, and any byte value outside the listed causes, gets this general advice.
  return "failed for a reason the installer did not give: run setup again";
}

}  // namespace

std::vector<InstallProgress::File> InstalledFiles(const InstallProgress& progress,
                                                  const FailureList& failures) {
  const std::vector<std::string>& names = failures.Names();
  const std::vector<protocol::FailureCause>& causes = failures.Causes();
  auto failed = [&](const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A file that failed as SameName is not removed from the list: the file named that way, the
      // earlier one, stays installed.
      if (names[i] == name && causes[i] != protocol::FailureCause::SameName) return true;
    }
    return false;
  };
  std::vector<InstallProgress::File> installed;
  for (const InstallProgress::File& file : progress.Files()) {
    if (!failed(file.Name)) installed.push_back(file);
  }
  return installed;
}

std::string FailureList::Text(std::uint32_t failed_count, const std::string& destination) const {
  // The count comes from the installer; the names from its reports. Should a report have gone
  // astray, the larger of the two is the truth that can be told.
  const std::uint64_t count = std::max<std::uint64_t>(failed_count, names_.size());
  // The count is 0 when the installer reported a failure without counting or naming any file, so
  // the text can only point at the folder.
  if (count == 0) {
    return "The installation failed: setup could not install the files in " + destination +
           ". Check that the folder is writable and that the disk has enough free space, then "
           "run setup again.";
  }
  std::string text = "The installation is incomplete: ";
  // When no name arrived, the parenthesis is left out and only the count is told.
  text += count == 1 ? std::string("1 file") : std::to_string(count) + " files";
  text += " could not be installed";
  if (!names_.empty()) text += " (" + NameList(names_, count) + ")";
  text += ".";
  // The causes in order of their first file; files without a report have no known cause.
  std::vector<protocol::FailureCause> causes;
  for (const protocol::FailureCause cause : causes_) {
    if (std::find(causes.begin(), causes.end(), cause) == causes.end()) causes.push_back(cause);
  }
  // Files counted but never named have no known cause, so they join Unspecified; it is added at
  // most once.
  if (count > names_.size() &&
      std::find(causes.begin(), causes.end(), protocol::FailureCause::Unspecified) == causes.end()) {
    causes.push_back(protocol::FailureCause::Unspecified);
  }
  if (causes.size() == 1) {
    // With a single cause, one sentence covers all the files. Three files that were all Denied
    // read "They could not be created or replaced ... close the programs that use them ...".
    text += std::string(count == 1 ? " It " : " They ") + CauseText(causes[0], count > 1) + ".";
    return text;
  }
  for (const protocol::FailureCause cause : causes) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (causes_[i] == cause) names.push_back(names_[i]);
    }
    std::uint64_t files = names.size();
    // Only the Unspecified sentence takes in the unnamed files. When none of its files were named,
    // the subject becomes "N other files".
    if (cause == protocol::FailureCause::Unspecified) files += count - names_.size();
    const std::string subject =
        names.empty() ? std::string(files == 1 ? "1 other file" : std::to_string(files) + " other files")
                      : NameList(names, files);
    text += " " + subject + " " + CauseText(cause, files > 1) + ".";
  }
  return text;
}

Destination NormaliseDestination(std::string_view typed) {
  std::string_view text = Trim(typed);
  // One pair of surrounding quotes is removed, and the inside is trimmed again, so "  \" C:\\x \"
  // " gives C:\x.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = Trim(text.substr(1, text.size() - 2));
  if (text.empty()) return {DestinationStatus::Empty, {}};

  std::string path(text);
  std::replace(path.begin(), path.end(), '/', '\\');
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || std::strchr("<>\"|?*", c) != nullptr)
      return {DestinationStatus::BadCharacter, {}};
    // A colon is allowed only at index 1, the drive letter's, so "C:\a:b" is refused.
    if (c == ':' && i != 1) return {DestinationStatus::BadCharacter, {}};
  }

  std::string root;
  std::vector<std::string> components;
  if (!SplitRoot(path, root, components)) return {DestinationStatus::NotAbsolute, {}};
  for (const std::string& part : components) {
    // "." and ".." are refused rather than resolved, so the folder that is checked is the folder
    // that gets installed to.
    if (part == "." || part == "..") return {DestinationStatus::BadComponent, {}};
  }

  std::string canonical = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The components are joined again with single separators and their case kept: "c:/Foo//Bar/"
    // gives "c:\Foo\Bar".
    if (i > 0 || root.back() != '\\') canonical += '\\';
    canonical += components[i];
  }
  // The length is measured on what is actually sent, so the root "C:\" counts as 2 characters.
  if (WireDestination(canonical).size() > protocol::kShortStringCapacity)
    return {DestinationStatus::TooLong, {}};
  return {DestinationStatus::Ok, canonical};
}

std::string WireDestination(const std::string& canonical) {
  // A bare drive root is sent without its '\' ("C:"); any other path is sent unchanged.
  if (canonical.size() == 3 && canonical[1] == ':' && canonical[2] == '\\')
    return canonical.substr(0, 2);
  return canonical;
}

// Every folder below the root, shallowest first: "C:\A\B" gives "C:\A" and then "C:\A\B". The root
// itself is never included, and the result is empty for a root alone or a path that is not
// absolute.
std::vector<std::string> DirectoryChain(const std::string& canonical) {
  std::string root;
  std::vector<std::string> components;
  std::vector<std::string> chain;
  if (!SplitRoot(canonical, root, components)) return chain;
  std::string prefix = root;
  for (const std::string& part : components) {
    if (prefix.back() != '\\') prefix += '\\';
    prefix += part;
    chain.push_back(prefix);
  }
  return chain;
}

std::string DestinationStatusText(DestinationStatus status) {
  return ProductTexts().DestinationProblem(status);
}

namespace {

bool IsDefaultProduct(const product::TProductDetails& details) {
  // A product counts as the default only when all five fields equal the defaults, so a different
  // Version alone makes the texts name the product.
  return details == product::TProductDetails{};
}

}  // namespace

ProductTexts::ProductTexts(product::TProductDetails details) : details_(std::move(details)) {}

std::string ProductTexts::Subtitle() const {
  if (IsDefaultProduct(details_)) return "Screensaver setup: install Lumetra on this computer";
  std::string what = details_.Name;
  // An empty version is left out, with no trailing blank.
  if (!details_.Version.empty()) what += " " + details_.Version;
  return "Setup: install " + what + " on this computer";
}

std::string ProductTexts::Intro() const {
  return "Setup will install " + details_.Name +
         " in the folder below. To install it somewhere else, type another path or click Browse.";
}

std::string ProductTexts::BrowseCaption() const {
  return "Choose the folder to install " + details_.Name + " in:";
}

std::string ProductTexts::Installing(std::string_view folder) const {
  return "Installing " + details_.Name + " in " + std::string(folder) + "...";
}

std::string ProductTexts::Installed(std::string_view folder, int files, std::uint64_t bytes) const {
  return details_.Name + " has been installed in " + std::string(folder) + " (" +
         std::to_string(files) + (files == 1 ? " file, " : " files, ") + SizeText(bytes) + ")";
}

std::string ProductTexts::DestinationProblem(DestinationStatus status) const {
  switch (status) {
    case DestinationStatus::Ok:
      return "The destination folder is valid.";
    case DestinationStatus::Empty:
      return "Please enter the folder to install " + details_.Name + " in.";
    case DestinationStatus::NotAbsolute:
      // The example is the product's own default folder expanded with "C:\Program Files"; the
      // default product gives "C:\Program Files\Lumetra".
      return "Please enter a complete folder path, such as " +
             product::ExpandDefaultDir(details_.DefaultDir, "C:\\Program Files") + ".";
    case DestinationStatus::BadCharacter:
      return "A folder name cannot contain any of these characters: < > \" | ? * :";
    case DestinationStatus::BadComponent:
      return "The folder path cannot contain \".\" or \"..\" as a folder name.";
    case DestinationStatus::TooLong:
      return "The folder path is too long. Please choose a path of at most 255 characters.";
  }
  // This is reached only for a value outside the listed statuses.
  return "The destination folder is not valid.";
}

std::string ProductTexts::UninstallQuestion(std::string_view folder) const {
  return "Do you want to remove " + details_.Name + " from\n\n" + std::string(folder) +
         "\n\nand all its files? Files that you added to the folder stay.";
}

std::string ProductTexts::NotStartedByInstaller(bool silent) const {
  const bool lumetra = IsDefaultProduct(details_);
  if (silent) {
    return "this program is started by the " + details_.Name + " installer; run " +
           (lumetra ? std::string("setup.exe /S /D=<folder>")
                    : std::string("the installer with /S"));
  }
  return "This is the " + details_.Name + " setup dialog. It is started by the " + details_.Name +
         " installer: please run " + (lumetra ? "setup.exe" : "the installer") + " to install " +
         details_.Name + ".";
}

std::string ProductTexts::CannotReachInstaller() const {
  return "Setup cannot reach the " + details_.Name + " installer. Please run " +
         (IsDefaultProduct(details_) ? "setup.exe" : "the installer") + " again.";
}

DefaultFolder ChooseDefaultFolder(const std::optional<std::string>& registered,
                                  const product::TProductDetails& details,
                                  std::string_view program_files) {
  // A registered folder is used only when it normalises without error; it is then returned with
  // true.
  if (registered) {
    const Destination destination = NormaliseDestination(*registered);
    if (destination.Status == DestinationStatus::Ok) return {destination.Path, true};
  }
  // The Program Files text is trimmed first, so a blank-only value expands as an empty one would.
  const std::string expanded = product::ExpandDefaultDir(details.DefaultDir, Trim(program_files));
  const Destination destination = NormaliseDestination(expanded);
  // If the expanded default does not normalise, it is returned unchanged, still with false, so the
  // dialog shows it for the user to correct.
  return {destination.Status == DestinationStatus::Ok ? destination.Path : expanded, false};
}

std::string AsciiDefaultFolder(const product::TProductDetails& details,
                               std::string_view program_files) {
  // The folder is built from the Id rather than from DefaultDir, with the same expansion and
  // normalisation.
  const std::string expanded = product::ExpandDefaultDir(
      std::string(product::kProgramFilesPlaceholder) + "\\" + details.Id, Trim(program_files));
  const Destination destination = NormaliseDestination(expanded);
  return destination.Status == DestinationStatus::Ok ? destination.Path : expanded;
}

bool HasSplashSwitch(std::string_view command_line) {
  const std::string_view line = Trim(command_line);
  // Only the last word after a blank is compared. Since the line was trimmed, trailing blanks
  // cannot leave that word empty.
  const std::size_t blank = line.find_last_of(" \t");
  if (blank == std::string_view::npos) return false;  // only the program's own path
  const std::string_view word = line.substr(blank + 1);
  const std::string_view expected = protocol::kSplashSwitch;
  if (word.size() != expected.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // The comparison ignores ASCII case, so "/SPLASH" matches but "/Splash2" does not.
    if (LowerAscii(word[i]) != LowerAscii(expected[i])) return false;
  }
  return true;
}

Settings ReadSettings(const EnvironmentLookup& lookup) {
  Settings settings;
  const std::optional<std::string> silent = lookup(protocol::kSilentVariable);
  // Silent mode needs exactly "1"; "true" and " 1" both leave it off.
  settings.Silent = silent.has_value() && *silent == "1";
  settings.InstallDir = lookup(protocol::kInstallDirVariable);
  // A directory of blanks alone counts as unset, but any other value is kept untrimmed.
  if (settings.InstallDir && Trim(*settings.InstallDir).empty()) settings.InstallDir.reset();
  settings.LogPath = lookup(protocol::kLogVariable);
  // Only an empty log path is dropped; a value of blanks is kept.
  if (settings.LogPath && settings.LogPath->empty()) settings.LogPath.reset();
  return settings;
}

}  // namespace lumetra::splash
