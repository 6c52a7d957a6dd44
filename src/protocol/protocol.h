// The window-message protocol between the installer's control window and the splash setup
// program (docs/formats/protocol.md): message numbers, window class and titles, the switch
// and environment variables the installer starts the splash program with, the destination
// short string and the 265-byte progress record. Both sides build and parse every payload
// here, byte by byte at named offsets, so the installer, the splash program and their tests
// on any host agree on one layout. Depends on nothing but the byte-order helpers; calls no
// Windows service. Thread-safe: nothing here has state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::protocol {

// ---- Messages -------------------------------------------------------------------------------

inline constexpr std::uint32_t kWmCopyData = 0x004A;             // WM_COPYDATA, both directions
inline constexpr std::uint32_t kWmUser = 0x0400;                 // WM_USER
inline constexpr std::uint32_t WM_UNPACKDONE = kWmUser + 101;    // 1125, installer to splash
inline constexpr std::uint32_t WM_UNPACKFAILED = kWmUser + 102;  // 1126, installer to splash;
                                                                 // wParam: entries that failed
inline constexpr std::uint32_t WM_UNPACK = kWmUser + 104;        // 1128, splash to installer

// dwData of the installer's WM_COPYDATA: a progress record, or a failure report naming an
// entry that was not installed complete (the progress record's layout, Percent 0, sent once
// per failed entry before WM_UNPACKFAILED).
inline constexpr std::uintptr_t kProgressReport = 0;
inline constexpr std::uintptr_t kFailureReport = 1;
// A batch of progress reports (the faster exchange, below): sent only to a setup program that
// answered a progress record with kFasterReply.
inline constexpr std::uintptr_t kProgressBatch = 2;
// The setup program's result for a progress record (dwData 0) that asks for batches: the bytes
// "LXF1" read as a little-endian number. Programs that know only progress records return 0 or
// 1 (TRUE), and keep getting progress records.
inline constexpr std::intptr_t kFasterReply = 0x3146584C;

// Why the entry of a failure report was not installed: its Percent byte (offset 264), which
// failure reports of installers that give no cause carry as 0 and which readers that know
// nothing of causes ignore. A value not listed here reads as Unspecified.
enum class FailureCause : std::uint8_t {
  Unspecified = 0,  // not given (an older installer), or none of the others
  Damaged = 1,      // the entry's data is damaged: it does not decode, or not to its checksum
  Denied = 2,       // the file cannot be created or replaced: in use, access denied, a folder
  PathTooLong = 3,  // the file's path is too long for the system
  InvalidName = 4,  // the system does not accept the file's name
  WriteFailed = 5,  // the data could not be written: the disk is full, or a write error
  SameName = 6,     // an earlier file has its name (case ignored); that file stays installed
};
FailureCause FailureCauseOf(std::uint8_t percent_byte);

enum class ReportKind { Progress, Failure, Batch, Unknown };
// What an installer WM_COPYDATA carries, told by its dwData alone.
ReportKind ClassifyReport(std::uintptr_t dw_data);

// ---- Windows, command line, environment -----------------------------------------------------

inline constexpr char kControlWindowClass[] = "Window1";  // the installer's hidden window
inline constexpr char kControlWindowTitle[] = "fUnpackerForm";
inline constexpr char kSplashWindowTitle[] = "fSplashScreen";  // the splash program's window
// The last word of the splash program's command line: "<system dir>\<name>" /Splash.
inline constexpr char kSplashSwitch[] = "/Splash";

// Set by the installer for the splash program it starts in silent mode ("/S /D=<dir>").
inline constexpr char kSilentVariable[] = "LUMETRA_SILENT";           // "1": silent install
inline constexpr char kInstallDirVariable[] = "LUMETRA_INSTALL_DIR";  // the /D= directory
// A file the splash program appends a line per report to. The installer sets it to the
// /LOG= file when its command line has one; otherwise it passes on what it inherited.
inline constexpr char kLogVariable[] = "LUMETRA_LOG";

// The splash program's exit code when the user cancelled the dialog before Install; the
// installer, whose control window the dialog closed, then ends with the same code.
inline constexpr int kSetupCancelledExitCode = 7;

// ---- Destination short string ---------------------------------------------------------------

// A short string: one length byte, then that many 8-bit characters.
inline constexpr std::size_t kShortStringCapacity = 255;

// The destination payload for WM_COPYDATA: length byte + characters, 1 + text.size() bytes.
// Returns nothing when the text does not fit a short string (more than 255 characters).
std::optional<std::vector<std::uint8_t>> EncodeShortString(std::string_view text);

// The destination a WM_COPYDATA carries, read only within the size bytes that came with it
// (its cbData): a length byte larger than size - 1 is cut to size - 1. Empty when data is
// null, size is 0 or the length byte is 0.
std::string ParseDestination(const void* data, std::size_t size);

// ---- Progress record (TProgressRecord) ------------------------------------------------------

// FileName: short string, capacity 255; BytesRead, BytesWritten: int32 little-endian;
// Percent: uint8. No gaps.
inline constexpr std::size_t kProgressFileNameOffset = 0;
inline constexpr std::size_t kProgressBytesReadOffset = 256;
inline constexpr std::size_t kProgressBytesWrittenOffset = 260;
inline constexpr std::size_t kProgressPercentOffset = 264;
inline constexpr std::size_t kProgressRecordSize = 265;
static_assert(kProgressBytesReadOffset == kProgressFileNameOffset + 1 + kShortStringCapacity);
static_assert(kProgressPercentOffset + 1 == kProgressRecordSize);

// The record's bytes as they travel (the installer keeps one and reuses it for every report).
using TProgressRecord = std::array<std::uint8_t, kProgressRecordSize>;

// What a progress or failure record says, parsed: a report, not the bytes.
struct ProgressReport {
  std::string FileName;        // exactly the characters the length byte covers
  std::int32_t BytesRead = 0;  // the installer's running totals for the current file
  std::int32_t BytesWritten = 0;
  std::uint8_t Percent = 0;  // share of the file's compressed stream read
};

// Fills record in place: the length byte and the first 255 characters of file_name at most,
// the counters and Percent. The bytes after the name's characters are left as they are, so a
// record reused for every report may still hold the end of a longer earlier name.
void StoreProgressRecord(std::span<std::uint8_t, kProgressRecordSize> record,
                         std::string_view file_name, std::int32_t bytes_read,
                         std::int32_t bytes_written, std::uint8_t percent);

// A fresh record (zero bytes after the name), for reports sent once and for tests and tools
// that play the installer's part.
std::vector<std::uint8_t> EncodeProgressRecord(const ProgressReport& record);

// A failure report: the progress record's layout with the file's totals and the cause in
// the Percent byte (zero bytes after the name).
std::vector<std::uint8_t> EncodeFailureReport(std::string_view file_name, std::int32_t bytes_read,
                                              std::int32_t bytes_written, FailureCause cause);

// Parses the data of a progress or failure WM_COPYDATA. Returns nothing unless data is
// non-null and size (the message's cbData) is exactly kProgressRecordSize. Bytes after the
// file name's characters are ignored.
std::optional<ProgressReport> ParseProgressRecord(const void* data, std::size_t size);

// ---- Progress batch (the faster exchange) ------------------------------------------------------

// The data of a WM_COPYDATA with dwData kProgressBatch: a version byte (kBatchVersion), a
// uint16 count, then that many items, each the fields of a progress record packed: FileName
// as a short string (its length byte and exactly that many characters), BytesRead and
// BytesWritten (int32), Percent (uint8). The items are the progress records the installer
// would have sent, in order, a file's consecutive records collapsed into its latest.
inline constexpr std::uint8_t kBatchVersion = 1;
inline constexpr std::size_t kBatchHeaderSize = 3;
inline constexpr std::size_t kBatchItemFixedSize = 1 + 4 + 4 + 1;  // length byte, counters, percent
inline constexpr std::size_t kBatchMaxItems = 0xFFFF;

// The bytes of one item (names longer than 255 characters are cut to 255, as in the record).
void AppendBatchItem(std::vector<std::uint8_t>& items, const ProgressReport& report);
// A batch of count items already appended to items (AppendBatchItem). REQUIRES: count <=
// kBatchMaxItems.
std::vector<std::uint8_t> EncodeProgressBatch(std::span<const std::uint8_t> items, std::size_t count);

// Parses a batch read only within size bytes (the message's cbData). Nothing when data is
// null, the version is not kBatchVersion (a later layout: the receiver ignores it), the count
// does not match the items, or an item runs past the end or bytes follow the last one.
std::optional<std::vector<ProgressReport>> ParseProgressBatch(const void* data, std::size_t size);

}  // namespace lumetra::protocol
