// The splash setup program's portable side: what the dialog shows of the installer's reports,
// the checks on the destination folder the user types, the progress bookkeeping, and the
// reading of the silent-mode settings. The messages and their payloads themselves are the
// protocol unit's (protocol/protocol.h). Nothing here calls Windows; splash_win32.cpp turns
// these pieces into the dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "product/product.h"
#include "protocol/protocol.h"

namespace lumetra::splash {

// ---- Payloads -------------------------------------------------------------------------------

// Messages, window names and payloads are the protocol's (protocol/protocol.h); what follows is
// how the dialog shows them.

// Percent as the dialog shows it: 0..100 (the installer's value can pass 100 because its reads
// run ahead of the file's end).
int DisplayPercent(std::uint8_t percent);
std::string PercentText(std::uint8_t percent);  // "42%"

// A file name made safe for a one-line label: control characters become '?'.
std::string PrintableName(std::string_view name);

// A file name for a sentence: printable (as above), cut to `limit` characters with "..." and
// put in double quotes.
std::string QuotedName(std::string_view name, std::size_t limit = 60);

// "12 bytes", "3.4 KB", "12.3 MB", "1.2 GB" (1 KB = 1024 bytes).
std::string SizeText(std::uint64_t bytes);

// ---- Progress bookkeeping -------------------------------------------------------------------

// Follows the run of progress records of one installation. The installer reports each file as
// a run of records with the same name and non-decreasing counters, then the next file's run.
class InstallProgress {
 public:
  // What changed with a record, so that the dialog repaints only what it must.
  struct Change {
    bool NewFile = false;
    bool NewPercent = false;
  };

  Change Add(const protocol::ProgressReport& record);

  int FilesStarted() const { return files_started_; }
  const std::string& CurrentFile() const { return current_file_; }
  int CurrentPercent() const { return current_percent_; }  // 0..100, -1 before the first record
  // Bytes written for all files so far: the final totals of the finished files plus the
  // current file's latest total.
  std::uint64_t BytesWritten() const { return finished_bytes_ + current_bytes_; }

  struct File {
    std::string Name;
    std::uint64_t Size = 0;  // the last BytesWritten of its run
  };
  // Every file reported so far, in order of first report, each name once (a later run of the
  // same name replaced the file, so its size is the later one).
  const std::vector<File>& Files() const { return files_; }

 private:
  std::vector<File> files_;
  std::unordered_map<std::string, std::size_t> file_index_;  // name -> its place in files_
  std::size_t current_index_ = 0;                            // the current file's place
  int files_started_ = 0;
  std::string current_file_;
  int current_percent_ = -1;
  std::uint64_t finished_bytes_ = 0;
  std::uint64_t current_bytes_ = 0;
};

// The entries the installer reported as failed (failure reports), and what the user is told
// when WM_UNPACKFAILED arrives.
class FailureList {
 public:
  // A repeated name counts once (with its first cause). The cause is the report's Percent
  // byte (protocol::FailureCauseOf).
  void Add(const protocol::ProgressReport& report);
  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<protocol::FailureCause>& Causes() const { return causes_; }

  // The sentence for WM_UNPACKFAILED, whose wParam is `failed_count`: the number of entries
  // that failed, 0 when the extraction could not run at all. Names the first kShownNames
  // failed files and says how many more there are, then what to do about each cause: when
  // all files failed alike, one sentence; otherwise one per cause naming its files.
  static constexpr std::size_t kShownNames = 3;
  std::string Text(std::uint32_t failed_count, const std::string& destination) const;

 private:
  std::vector<std::string> names_;
  std::vector<protocol::FailureCause> causes_;
};

// The files the installer put in place: those it reported progress for and did not report as
// failed. A report of an entry that failed because an earlier entry has its name
// (protocol::FailureCause::SameName) leaves the earlier entry's file installed.
std::vector<InstallProgress::File> InstalledFiles(const InstallProgress& progress,
                                                  const FailureList& failures);

// ---- Destination folder ---------------------------------------------------------------------

enum class DestinationStatus {
  Ok,
  Empty,         // nothing but blanks
  NotAbsolute,   // neither "X:\..." nor "\\server\share..."
  BadCharacter,  // < > " | ? * ':' outside the drive, or a control character
  BadComponent,  // a "." or ".." component
  TooLong,       // more than protocol::kShortStringCapacity characters to send
};

struct Destination {
  DestinationStatus Status = DestinationStatus::Empty;
  // On Ok: the folder in canonical form. Surrounding blanks and quotes removed, '/' turned
  // into '\', repeated separators folded, no trailing '\' except on a drive root ("C:\").
  std::string Path;
};

Destination NormaliseDestination(std::string_view typed);

// The string to send to the installer, which writes each file to <dir> + "\" + <name>: the
// canonical path without the root's trailing separator ("C:\" -> "C:").
std::string WireDestination(const std::string& canonical);

// The folders to create, outermost first, so that `canonical` exists afterwards: every prefix
// below the root ("C:\" or "\\server\share"). REQUIRES: a canonical path (NormaliseDestination).
std::vector<std::string> DirectoryChain(const std::string& canonical);

// An English sentence explaining a status other than Ok, for the user, about the default
// product (ProductTexts::DestinationProblem names the product).
std::string DestinationStatusText(DestinationStatus status);

// ---- The product ------------------------------------------------------------------------------

// Everything the user reads that names the product: the dialog's texts, the captions of its
// boxes, the uninstaller's question. UTF-8 in and out (the product's details are UTF-8; paths
// given to these must be UTF-8 too). The default product's texts are those the setup program
// has always shown.
class ProductTexts {
 public:
  explicit ProductTexts(product::TProductDetails details = {});
  const product::TProductDetails& Details() const { return details_; }
  const std::string& Name() const { return details_.Name; }

  std::string Title() const { return details_.Name; }
  std::string Subtitle() const;
  std::string Intro() const;
  std::string SetupCaption() const { return details_.Name + " Setup"; }
  std::string UninstallCaption() const { return details_.Name + " Uninstall"; }
  std::string BrowseCaption() const;
  std::string Installing(std::string_view folder) const;
  std::string Installed(std::string_view folder, int files, std::uint64_t bytes) const;
  std::string DestinationProblem(DestinationStatus status) const;
  std::string UninstallQuestion(std::string_view folder) const;
  // Started without /Splash or /Uninstall: a box (dialog) or a line (silent).
  std::string NotStartedByInstaller(bool silent) const;
  // The installer's control window was not found.
  std::string CannotReachInstaller() const;

 private:
  product::TProductDetails details_;
};

// The folder a new installation is offered (dialog) or uses (/S without /D=): the folder the
// product is registered in, when the registration names one that is a valid destination; else
// the product's default folder, expanded with the ProgramFiles value. Canonical form
// (NormaliseDestination) when valid; the expanded default as it is otherwise (the user sees
// why when Install checks it).
struct DefaultFolder {
  std::string Path;
  bool Registered = false;  // the registered InstallLocation
};
DefaultFolder ChooseDefaultFolder(const std::optional<std::string>& registered,
                                  const product::TProductDetails& details,
                                  std::string_view program_files);

// The default folder when the product's own cannot be written in the system's 8-bit character
// set: "<program_files>\<id>" (the id is ASCII).
std::string AsciiDefaultFolder(const product::TProductDetails& details,
                               std::string_view program_files);

// ---- Start-up ---------------------------------------------------------------------------------

// True when the last blank-separated word of the command line is "/Splash" (any case). The
// installer starts the program as "<system dir>\<name>" /Splash, the path in double quotes;
// only the last word counts, so blanks in the path do not matter.
bool HasSplashSwitch(std::string_view command_line);

// The environment the installer hands down in silent mode.
struct Settings {
  bool Silent = false;                    // LUMETRA_SILENT=1 (protocol::kSilentVariable)
  std::optional<std::string> InstallDir;  // LUMETRA_INSTALL_DIR
  std::optional<std::string> LogPath;     // LUMETRA_LOG: append a line per report
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
Settings ReadSettings(const EnvironmentLookup& lookup);

}  // namespace lumetra::splash
