// The splash setup program's portable side: the window-message protocol with the installer's
// control window (message numbers, the destination short string, the 265-byte progress
// record), the checks on the destination folder the user types, the progress bookkeeping that
// the dialog shows, and the reading of the silent-mode settings. Nothing here calls Windows;
// splash_win32.cpp turns these pieces into the dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::splash {

// ---- Protocol constants ---------------------------------------------------------------------

inline constexpr unsigned kWmCopyData = 0x004A;
inline constexpr unsigned kWmUnpackDone = 1125;    // WM_USER + 101, installer -> splash
inline constexpr unsigned kWmUnpackFailed = 1126;  // WM_USER + 102, installer -> splash
inline constexpr unsigned kWmUnpack = 1128;        // WM_USER + 104, splash -> installer

inline constexpr char kSplashWindowTitle[] = "fSplashScreen";
inline constexpr char kControlWindowClass[] = "Window1";
inline constexpr char kControlWindowTitle[] = "fUnpackerForm";

// dwData of the installer's WM_COPYDATA: a progress record, or a failure report naming an entry
// that did not install complete (same 265-byte layout, sent once per failed entry before
// WM_UNPACKFAILED).
inline constexpr std::uintptr_t kProgressReportData = 0;
inline constexpr std::uintptr_t kFailureReportData = 1;

enum class ReportKind { Progress, Failure, Unknown };
ReportKind ClassifyReport(std::uintptr_t dw_data);

// A short string: one length byte, then that many 8-bit characters.
inline constexpr std::size_t kShortStringCapacity = 255;

// TProgressRecord: FileName (short string, capacity 255), BytesRead, BytesWritten (int32 LE),
// Percent (uint8). No gaps.
inline constexpr std::size_t kProgressFileNameOffset = 0;
inline constexpr std::size_t kProgressBytesReadOffset = 256;
inline constexpr std::size_t kProgressBytesWrittenOffset = 260;
inline constexpr std::size_t kProgressPercentOffset = 264;
inline constexpr std::size_t kProgressRecordSize = 265;

// ---- Payloads -------------------------------------------------------------------------------

// The destination payload for WM_COPYDATA: length byte + characters, 1 + text.size() bytes.
// Returns nothing when the text does not fit a short string (more than 255 characters).
std::optional<std::vector<std::uint8_t>> EncodeShortString(std::string_view text);

struct ProgressRecord {
  std::string FileName;        // exactly the characters the length byte covers
  std::int32_t BytesRead = 0;  // the installer's running totals for the current file
  std::int32_t BytesWritten = 0;
  std::uint8_t Percent = 0;  // share of the file's compressed stream read; may pass 100
};

// Parses the data of a progress WM_COPYDATA. Returns nothing unless `data` is non-null and
// `size` (the message's cbData) is exactly kProgressRecordSize. Bytes after the file name's
// characters are ignored (they may hold the end of an earlier, longer name).
std::optional<ProgressRecord> ParseProgressRecord(const void* data, std::size_t size);

// The builder of a record, for tests and tools that play the installer's part.
std::vector<std::uint8_t> EncodeProgressRecord(const ProgressRecord& record);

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

  Change Add(const ProgressRecord& record);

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
  void Add(const ProgressRecord& report);  // a repeated name counts once
  const std::vector<std::string>& Names() const { return names_; }

  // The sentence for WM_UNPACKFAILED, whose wParam is `failed_count`: the number of entries
  // that failed, 0 when the extraction could not run at all. Names the first kShownNames
  // failed files and says how many more there are.
  static constexpr std::size_t kShownNames = 3;
  std::string Text(std::uint32_t failed_count, const std::string& destination) const;

 private:
  std::vector<std::string> names_;
};

// ---- Destination folder ---------------------------------------------------------------------

enum class DestinationStatus {
  Ok,
  Empty,         // nothing but blanks
  NotAbsolute,   // neither "X:\..." nor "\\server\share..."
  BadCharacter,  // < > " | ? * ':' outside the drive, or a control character
  BadComponent,  // a "." or ".." component
  TooLong,       // more than kShortStringCapacity characters to send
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

// "<program_files>\Lumetra"; "C:\Program Files\Lumetra" when program_files is empty.
std::string DefaultDestination(std::string_view program_files);

// An English sentence explaining a status other than Ok, for the user.
std::string DestinationStatusText(DestinationStatus status);

// ---- Start-up ---------------------------------------------------------------------------------

// True when the last blank-separated word of the command line is "/Splash" (any case). The
// installer starts the program as <system dir>\<name> /Splash without quotes, so the path
// before it may itself contain blanks.
bool HasSplashSwitch(std::string_view command_line);

// The environment the installer hands down in silent mode.
struct Settings {
  bool Silent = false;                    // LUMETRA_SILENT=1
  std::optional<std::string> InstallDir;  // LUMETRA_INSTALL_DIR
  std::optional<std::string> LogPath;     // LUMETRA_LOG: append a line per report
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
Settings ReadSettings(const EnvironmentLookup& lookup);

}  // namespace lumetra::splash
