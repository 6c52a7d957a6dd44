// The payload archive appended to the installer's executable, and its extraction.
//
// Layout (docs/formats/archive.md): the entries' compressed streams, then N fixed-size
// 428-byte records, then N as a little-endian int32 in the last four bytes of the archive.
// The archive ends at the end of the file, or where a trailing Authenticode certificate
// table begins.
//
// The extraction state lives in an extraction context (TExtractionContext): the entry table,
// the shared component and archive stream, the name and size of the current entry and how
// the last entries ended. The installer has one of each, the process-wide default context,
// whose members are also reachable under their own names (EntryTable, Unpacker, ...), and
// the functions without a context argument work on it. One context is used by one thread
// at a time; two threads extracting at once each pass a context of their own. Only
// extractions on the default context touch the component's process-wide ProgressCallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "filesys/new_file.h"

namespace lumetra::ppacker {

inline constexpr int kMaxEntries = 501;
inline constexpr std::size_t kNameCapacity = 200;  // bytes of FileName and SourcePath

// One entry record, byte for byte as stored in the archive (little-endian host assumed).
struct TFileEntry {
  std::uint8_t Signature[16];    // short string, capacity 15: "LMFILEID"; never checked
  std::int32_t StartPos;         // absolute offset of the entry's compressed stream
  std::int32_t EndPos;           // one past its last byte
  std::uint8_t FileName[201];    // short string, capacity 200: name to install under
  std::uint8_t SourcePath[201];  // short string, capacity 200: path given to the builder
  std::uint8_t Alignment[2];     // zero
};
static_assert(sizeof(TFileEntry) == 428);
static_assert(offsetof(TFileEntry, StartPos) == 16);
static_assert(offsetof(TFileEntry, EndPos) == 20);
static_assert(offsetof(TFileEntry, FileName) == 24);
static_assert(offsetof(TFileEntry, SourcePath) == 225);
static_assert(offsetof(TFileEntry, Alignment) == 426);

// What an entry's checksum trailer said, once the entry had decoded cleanly.
enum class TChecksumCheck : std::uint8_t {
  NotChecked,  // the entry did not decode (or was not reached)
  NoTrailer,   // the stream ends at EndPos: installed as decoded
  Verified,    // its trailer matched the decoded bytes
  Mismatch,    // the trailer did not match, or the bytes after the stream are no trailer
};

// Why an entry was not installed, in the terms its user can act on.
enum class TEntryFailure : std::uint8_t {
  None,         // installed (or not reached)
  Damaged,      // its data or its record is damaged: it does not decode, or not to its checksum
  Denied,       // its file cannot be created or replaced: in use, access denied, a folder there
  PathTooLong,  // the destination path of its file is too long for the system
  InvalidName,  // its name cannot be a file name (IsInstallableName, or the system refuses it)
  WriteFailed,  // its data could not be written: the disk is full, or a write error
  Other,        // anything else (the destination cannot be opened, ...)
};

// How one entry's extraction ended.
struct TEntryResult {
  std::int32_t Index = -1;
  std::string FileName;      // its bare name
  bool Installed = false;    // written complete under its name
  lzrw1::TOutcome Outcome = lzrw1::TOutcome::NoCall;  // of its decoding (NoCall: never ran)
  TChecksumCheck Checksum = TChecksumCheck::NotChecked;  // Mismatch: damaged, not installed
  std::string Reason;        // why it was not installed; "" when it was
  TEntryFailure Failure = TEntryFailure::None;  // the kind of that reason
  std::int32_t BytesRead = 0;     // the component's published totals when it ended
  std::int32_t BytesWritten = 0;
};
// Everything one extraction works on. Unpacker, ArchiveStream and OutputDirectory are
// either lent by the caller (who frees them) or created by ExtractEntry/ExtractAllEntries,
// which then free them again before returning; the context never owns them otherwise.
struct TExtractionContext {
  TFileEntry EntryTable[kMaxEntries] = {};
  std::int32_t EntryCount = 0;
  bool TableLoaded = false;

  lzrw1::Tlzrw1* Unpacker = nullptr;          // shared by the entries of one extraction, or null
  lzrw1::TStream* ArchiveStream = nullptr;    // read-only stream on the archive, or null
  std::int32_t CurrentEntrySize = 0;          // EndPos - StartPos of the current/last entry
  std::string CurrentFileName;                // bare name of the current/last entry
  // The destination directory held open by the extraction, or null. Like Unpacker: created
  // and freed by ExtractAllEntries, or by ExtractEntry when it finds none for its DestDir.
  filesys::TDirectory* OutputDirectory = nullptr;

  // The entry ExtractEntry worked on last: filled in from the start of the call, so that it
  // also describes an entry whose extraction raised a failure.
  TEntryResult LastEntry;
  // Every entry the last ExtractAllEntries could not install, in table order.
  std::vector<TEntryResult> FailedEntries;
};

// The installer's extraction context, and its members under their own names.
extern TExtractionContext DefaultExtraction;
extern TFileEntry (&EntryTable)[kMaxEntries];
extern std::int32_t& EntryCount;
extern bool& TableLoaded;
extern lzrw1::Tlzrw1*& Unpacker;
extern lzrw1::TStream*& ArchiveStream;
extern std::int32_t& CurrentEntrySize;
extern std::string& CurrentFileName;
extern filesys::TDirectory*& OutputDirectory;
extern TEntryResult& LastEntry;
extern std::vector<TEntryResult>& FailedEntries;

// Raised when a file cannot be opened ("Cannot open file %s") or created
// ("Cannot create file %s").
class EFileError : public std::runtime_error {
 public:
  explicit EFileError(const std::string& message) : std::runtime_error(message) {}
};

// Raised when an entry's offsets cannot describe a stream inside the archive (StartPos
// negative, the stream shorter than its 8-byte header, or reaching past the start of the
// entry table). A damaged table, not a decoding failure: nothing is created for the entry.
class EArchiveError : public EFileError {
 public:
  explicit EArchiveError(const std::string& message) : EFileError(message) {}
};

// The directory separator of the platform the installer is built for.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Length in bytes of the archive held by Archive: the offset where its certificate table
// begins when the file is a PE image (MZ header, "PE\0\0", optional header magic 0x10B or
// 0x20B) whose security directory names a table that ends exactly at the end of the file;
// otherwise the size of the file. Negative when the size cannot be taken. The position of
// Archive is restored.
std::int64_t ArchiveEnd(lzrw1::TStream& Archive);

// Offset of the entry table in an archive of ArchiveLength bytes holding Count records
// (ArchiveLength - 4 - 428 * Count); negative when it does not fit.
std::int64_t TableStart(std::int64_t ArchiveLength, std::int32_t Count);

// Whether Entry's offsets describe a stream that lies between the start of the file and
// TableOffset (where the records begin) and is at least as long as a stream header.
bool EntryInsideArchive(const TFileEntry& Entry, std::int64_t TableOffset);

// Why entry Index of EntryTable cannot be extracted as it lies, or "" when it can: its
// offsets do not lie inside the archive (EntryInsideArchive), or its bytes overlap those of
// another entry. An entry is everything from StartPos to EndPos, whatever its stream
// leaves unused at the end. The builder writes neither; an archive holding one is damaged.
std::string EntryLayoutProblem(const TExtractionContext& Context, std::int32_t Index,
                               std::int64_t TableOffset);
std::string EntryLayoutProblem(std::int32_t Index, std::int64_t TableOffset);
// Whether every entry of EntryTable passes EntryLayoutProblem.
bool EntryLayoutSound(const TExtractionContext& Context, std::int64_t TableOffset);
bool EntryLayoutSound(std::int64_t TableOffset);

// The characters of a short-string field of the given capacity (the length byte is
// clamped to the capacity, so a damaged length never reaches past the field).
std::string ShortString(const std::uint8_t* Field, std::size_t Capacity);
inline std::string EntryFileName(const TFileEntry& Entry) {
  return ShortString(Entry.FileName, kNameCapacity);
}
inline std::string EntrySourcePath(const TFileEntry& Entry) {
  return ShortString(Entry.SourcePath, kNameCapacity);
}

// Whether BareName can be created as a file directly inside a directory: false for "",
// ".", "..", a name holding a NUL, '/' or '\', and on Windows builds for the reserved
// device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$; with or without an
// extension) and names that Windows would shorten (trailing '.' or ' ').
bool IsInstallableName(std::string_view BareName);

// DestDir, the platform's separator, then BareName. DestDir is used as given: an empty
// DestDir gives a path starting at the root.
std::string DestinationPath(std::string_view DestDir, std::string_view BareName);

// Reads the entry table of the archive at ArchivePath into EntryTable/EntryCount; sets
// TableLoaded to the result. False when the file cannot be read, the count is outside
// 1..501, the table does not lie inside the archive (ArchiveEnd), or fewer bytes than the
// table are read. On false EntryCount is 0 and no slot has been changed.
bool ReadEntryTable(TExtractionContext& Context, const std::string& ArchivePath);
bool ReadEntryTable(const std::string& ArchivePath);

// The part of Name after its last ':', '\' or '/', cut to 255 characters.
std::string BareFileName(std::string_view Name);

// Extracts entry Index into DestDir, at DestinationPath(DestDir, BareFileName(FileName)).
// The entry is decoded from its own bytes only (the component's InputEnd is its EndPos)
// into a new temporary file in DestDir, which replaces the name only when the entry
// decoded complete and, when the entry has a checksum trailer, the digest of the decoded
// bytes (taken as they are written) matches it (filesys::TNewFile: a link under the name
// is replaced, never written through). A damaged entry leaves nothing behind and the name
// as it was.
// False when the table cannot be read or Index is outside 0..EntryCount-1. Throws EFileError
// "Cannot open file %s" when the archive cannot be opened and "Cannot create file %s" (the
// output path) when the destination cannot be opened, the name is not IsInstallableName,
// or the file cannot be created or put in place (a file in use, a directory of that name);
// EArchiveError when the entry's offsets lie outside the archive or overlap another entry;
// and passes on set-up failures of the component. A failure while decoding stays inside:
// the result is true and LastEntry says why the entry was not installed. Creates Unpacker
// and ArchiveStream (and OutputDirectory) and frees them again only when it finds them
// absent; CurrentEntrySize and CurrentFileName are set once the temporary file exists.
// ReplaceExisting false: a name that exists already is not replaced (a failure).
// On a context other than the default one, ProgressCallback is left alone.
bool ExtractEntry(TExtractionContext& Context, const std::string& ArchivePath,
                  const std::string& DestDir, std::int32_t Index, bool ReplaceExisting = true);
bool ExtractEntry(const std::string& ArchivePath, const std::string& DestDir, std::int32_t Index,
                  bool ReplaceExisting = true);

// Extracts every entry in table order; ProgressCallback is set to Callback. Never throws.
// True only when every entry was installed complete. An entry that cannot be installed
// (damaged, or its file cannot be created or put in place) is recorded in FailedEntries
// and the extraction goes on with the next one. Nothing is extracted, and FailedEntries
// stays empty, when the table cannot be read or is damaged (EntryLayoutSound), or the
// archive or DestDir cannot be opened; a set-up failure of the component stops the loop
// (the entry in progress is recorded as failed).
// With a context other than the default one, ProgressCallback must already be what the
// caller wants (Callback is ignored): it is process-wide, and other contexts may be running.
bool ExtractAllEntries(TExtractionContext& Context, const std::string& ArchivePath,
                       const std::string& DestDir, lzrw1::TProgressProc Callback);
bool ExtractAllEntries(const std::string& ArchivePath, const std::string& DestDir,
                       lzrw1::TProgressProc Callback);

// BytesRead and BytesWritten of Unpacker; left unchanged when there is no Unpacker.
void GetProgressCounts(const TExtractionContext& Context, std::int32_t& BytesRead,
                       std::int32_t& BytesWritten);
void GetProgressCounts(std::int32_t& BytesRead, std::int32_t& BytesWritten);

}  // namespace lumetra::ppacker
