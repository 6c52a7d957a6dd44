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
// at a time; two threads extracting at once each pass a context of their own. Progress is
// reported with its context to the context's Progress sink (the entry, its totals and the
// caller's pointer); only extractions on the default context touch the component's
// process-wide ProgressCallback, the parameterless procedure kept for callers that read
// the totals through GetProgressCounts and CurrentFileName.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "LZRW1/lzrw1.h"
#include "filesys/new_file.h"

namespace lumetra::ppacker {

inline constexpr int kMaxEntries = 501;
inline constexpr std::size_t kNameCapacity = 200;  // bytes of FileName and SourcePath

// One entry record, byte for byte as stored in the archive (little-endian host assumed).
struct TFileEntry {
  std::uint8_t Signature[16];    // short string, capacity 15: "LMFILEID", then the flags byte
  std::int32_t StartPos;         // absolute offset of the entry's compressed stream
  std::int32_t EndPos;           // one past its last byte
  std::uint8_t FileName[201];    // short string, capacity 200: name to install under
  std::uint8_t SourcePath[201];  // short string, capacity 200: informational, never read;
                                 // the entry's name (older builders: the path they read)
  std::uint8_t Alignment[2];     // zero
};

// The record layout as stored, the one statement of it: the reader parses and the builder
// writes records at these offsets, and TFileEntry must match them.
inline constexpr std::int64_t kRecordSize = 428;
inline constexpr std::int64_t kCountSize = 4;  // the little-endian int32 entry count at the end
inline constexpr std::size_t kSignatureOffset = 0;
inline constexpr std::size_t kStartPosOffset = 16;
inline constexpr std::size_t kEndPosOffset = 20;
inline constexpr std::size_t kFileNameOffset = 24;
inline constexpr std::size_t kSourcePathOffset = 225;
inline constexpr std::size_t kAlignmentOffset = 426;
static_assert(sizeof(TFileEntry) == static_cast<std::size_t>(kRecordSize));
static_assert(offsetof(TFileEntry, Signature) == kSignatureOffset);
static_assert(offsetof(TFileEntry, StartPos) == kStartPosOffset);
static_assert(offsetof(TFileEntry, EndPos) == kEndPosOffset);
static_assert(offsetof(TFileEntry, FileName) == kFileNameOffset);
static_assert(offsetof(TFileEntry, SourcePath) == kSourcePathOffset);
static_assert(offsetof(TFileEntry, Alignment) == kAlignmentOffset);

// The text a record's Signature holds as a short string (length byte 8, then these).
inline constexpr std::string_view kEntrySignature = "LMFILEID";

// The flags byte of a record: byte 9 of Signature, right after the short string 08
// "LMFILEID". It is one only when the Signature starts exactly with those 9 bytes; any
// other Signature (blank, or another text) carries no flags.
inline constexpr std::size_t kEntryFlagsOffset = 1 + kEntrySignature.size();
static_assert(kEntryFlagsOffset == 9);
inline constexpr std::uint8_t kEntryHasTrailer = 0x01;  // the entry ends in a checksum trailer
// The entry is a member of a solid block (solid_format.h): its range is the block's.
inline constexpr std::uint8_t kEntrySolidMember = 0x02;
// Bit 2 is reserved for a feature this reader does not have (relative UTF-8 names); it and
// every other bit but bits 0 and 1 make an entry unreadable here. Bits 0 and 1 together are
// damage: a member's digest is in its block, it has no trailer of its own.
inline constexpr std::uint8_t kEntryKnownFlags = kEntryHasTrailer | kEntrySolidMember;

// Whether Entry's Signature starts with the short string 08 "LMFILEID", so that its byte 9
// is the flags byte.
bool HasEntrySignature(const TFileEntry& Entry);
// The flags of Entry: byte 9 of its Signature when HasEntrySignature, else 0.
std::uint8_t EntryFlags(const TFileEntry& Entry);

// What an entry's checksum trailer said, once the entry had decoded cleanly.
enum class TChecksumCheck : std::uint8_t {
  NotChecked,  // the entry did not decode (or was not reached)
  NoTrailer,   // the stream ends at EndPos: installed as decoded
  Verified,    // its trailer matched the decoded bytes
  Mismatch,    // the trailer did not match, the entry ends in no trailer although it must,
               // or the bytes after the stream are no trailer
};

// What the last ReadEntryTable found.
enum class TTableStatus : std::uint8_t {
  NotRead,              // no table read yet
  Loaded,               // 1..501 records, inside the archive
  NoPayload,            // the entry count is 0: a bare installer program, nothing appended
  Unreadable,           // the file cannot be opened or read
  Damaged,              // a count outside 0..501, a table that does not fit in the archive,
                        // a file too short for a count, or a certificate table that runs
                        // past the end of the file
  AlteredAfterSigning,  // bytes follow the file's certificate table
};

// Why an entry was not installed, in the terms its user can act on.
enum class TEntryFailure : std::uint8_t {
  None,         // installed (or not reached)
  Damaged,      // its data or its record is damaged: it does not decode, or not to its checksum
  Denied,       // its file cannot be created or replaced: in use, access denied, a folder there
  PathTooLong,  // the destination path of its file is too long for the system
  InvalidName,  // its name cannot be a file name (IsInstallableName, or the system refuses it)
  WriteFailed,  // its data could not be written: the disk is full, or a write error
  SameName,     // an earlier entry has its name (case ignored): not written, that file stays
  Other,        // anything else (the destination cannot be opened, ...)
  NotInTable,   // the table cannot be read or has no entry of that index: nothing was done
};

// How one entry's extraction ended: the one result of ExtractEntryResult, kept by the
// context as LastEntry and, for the entries that failed, in FailedEntries.
struct TEntryResult {
  std::int32_t Index = -1;
  std::string FileName;      // its bare name
  bool Installed = false;    // written complete under its name
  // How the component's decoding of it ended (Outcome NoCall: never ran), with its message
  // and facts.
  lzrw1::TResult Decoding;
  TChecksumCheck Checksum = TChecksumCheck::NotChecked;  // Mismatch: damaged, not installed
  std::string Reason;        // why it was not installed; "" when it was
  TEntryFailure Failure = TEntryFailure::None;  // the kind of that reason
  std::int32_t BytesRead = 0;     // the component's published totals when it ended
  std::int32_t BytesWritten = 0;
  // Set when the entry ended in what ExtractEntry raises: the message of that EFileError
  // ("Cannot open file %s", "Cannot create file %s", "Cannot read file %s", or the entry's
  // layout problem), and whether it is an EArchiveError (offsets outside the archive or
  // overlapping another entry). "" otherwise.
  std::string Error;
  bool ArchiveError = false;
};
// What one progress point of an extraction reports: the entry being extracted and the
// component's totals for it (lzrw1::TProgress).
//
// A member of a solid block (solid.h) has no stream of its own: for it EntrySize is its
// original size and BytesRead = BytesWritten = the bytes of its file written so far, with
// a point after every 32768 bytes of its output (the last, shorter piece included) and one
// at its end.
struct TEntryProgress {
  std::int32_t Index = -1;        // the entry
  std::string_view FileName;      // its bare name (CurrentFileName), valid during the call
  std::int32_t EntrySize = 0;     // EndPos - StartPos (CurrentEntrySize); a member: its size
  std::int32_t BytesRead = 0;     // of its stream, so far; a member: of its file
  std::int32_t BytesWritten = 0;  // of its file, so far
};
// Where an extraction reports its progress points: Report(User, progress) at every
// progress point of the context's Unpacker while ExtractEntry decodes an entry, on the
// extracting thread, before the component's own sink (which Unpacker had before the entry;
// ProgressCallback by default) is called. An exception thrown by Report is a failure of the
// callback: the entry is not installed. No Report: nothing is called.
struct TEntryProgressSink {
  using TReport = void (*)(void* User, const TEntryProgress& Progress);
  TReport Report = nullptr;
  void* User = nullptr;
};

class DecodePipeline;  // decode_ahead.h

// Everything one extraction works on. Unpacker, ArchiveStream and OutputDirectory are
// either lent by the caller (who frees them) or created by ExtractEntry/ExtractAllEntries,
// which then free them again before returning; the context never owns them otherwise.
struct TExtractionContext {
  TFileEntry EntryTable[kMaxEntries] = {};
  std::int32_t EntryCount = 0;
  bool TableLoaded = false;
  TTableStatus TableStatus = TTableStatus::NotRead;  // of the last ReadEntryTable
  std::string TableProblem;       // why the table was not loaded, in a few words; "" when it was
  std::int64_t RecordsOffset = -1;  // where the loaded records begin (TableStart); -1 when none

  lzrw1::Tlzrw1* Unpacker = nullptr;          // shared by the entries of one extraction, or null
  io::TStream* ArchiveStream = nullptr;    // read-only stream on the archive, or null
  std::int32_t CurrentEntrySize = 0;          // EndPos - StartPos of the current/last entry
                                              // (a block member: its original size)
  // While a solid block decodes: the bytes of the current member's file written so far,
  // which GetProgressCounts gives as both totals; -1 otherwise.
  std::int32_t MemberBytes = -1;
  std::string CurrentFileName;                // bare name of the current/last entry
  // The destination directory held open by the extraction, or null. Like Unpacker: created
  // and freed by ExtractAllEntries, or by ExtractEntry when it finds none for its DestDir.
  filesys::TDirectory* OutputDirectory = nullptr;

  // The entry ExtractEntry worked on last: filled in from the start of the call, so that it
  // also describes an entry whose extraction raised a failure.
  TEntryResult LastEntry;
  // Every entry the last ExtractAllEntries could not install, in table order.
  std::vector<TEntryResult> FailedEntries;
  // Where the extractions on this context report their progress; empty: nowhere but the
  // component's own sink. Set by the caller, never changed by the extraction.
  TEntryProgressSink Progress;
  // The threads that decode solid blocks (decode_ahead.h): 1 (or less) decodes a block on
  // the extracting thread; more decode each block on a thread of its own, ahead of the
  // writing of its members, which stays on the extracting thread with every progress report.
  // In ExtractAllEntries up to that many blocks decode at once (the later ones wait in their
  // queues for their turn). Set by the caller, never changed by the extraction.
  std::int32_t DecodeThreads = 1;
  // The blocks ExtractAllEntries decodes ahead, while it runs (DecodeThreads above 1); null
  // otherwise.
  std::shared_ptr<DecodePipeline> DecodeAhead;
};

// The installer's extraction context, and its members under their own names.
extern TExtractionContext DefaultExtraction;
extern TFileEntry (&EntryTable)[kMaxEntries];
extern std::int32_t& EntryCount;
extern bool& TableLoaded;
extern TTableStatus& TableStatus;
extern std::string& TableProblem;
extern std::int64_t& RecordsOffset;
extern lzrw1::Tlzrw1*& Unpacker;
extern io::TStream*& ArchiveStream;
extern std::int32_t& CurrentEntrySize;
extern std::string& CurrentFileName;
extern filesys::TDirectory*& OutputDirectory;
extern TEntryResult& LastEntry;
extern std::vector<TEntryResult>& FailedEntries;

// Raised when a file cannot be opened ("Cannot open file %s") or created
// ("Cannot create file %s").
class EFileError : public error::TError {
 public:
  explicit EFileError(const std::string& message) : error::TError(message) {}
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

// Where the archive held by a file ends, and whether the file's signature lets it be read.
enum class TSignatureState : std::uint8_t {
  Unsigned,             // no certificate table: the archive ends at the end of the file
  Signed,               // a certificate table ends the file; the archive ends where it begins
  BytesAfterSignature,  // bytes follow the certificate table: altered after signing
  SignatureDamaged,     // the table runs past the end of the file (cut short) or is empty
};
struct TArchiveExtent {
  std::int64_t Length = -1;  // the archive's length; negative: it must not be read
  TSignatureState Signature = TSignatureState::Unsigned;
  std::string Problem;       // why it must not be read; "" when it may
  // Where the program image ends (its headers, sections and symbol table) when the file is
  // a PE image; -1 when it is none. A file that ends there carries no payload.
  std::int64_t ImageEnd = -1;
};

// The extent of the archive held by Archive. A file that is a PE image (MZ header,
// "PE\0\0", optional header magic 0x10B or 0x20B, a data directory with the security entry)
// whose security entry is not zero carries a certificate table: that table must be the end
// of the file (offset and size non-zero, offset + size the file's size), and the archive
// ends where it begins. Bytes after the table (BytesAfterSignature) or a table that does
// not fit (SignatureDamaged) leave no archive to read. Any other file holds its archive up
// to its end. The position of Archive is restored.
TArchiveExtent FindArchiveExtent(io::TStream& Archive);

// FindArchiveExtent(Archive).Length: the archive's length in bytes, negative when the size
// cannot be taken or the certificate table forbids reading the file.
std::int64_t ArchiveEnd(io::TStream& Archive);

// Offset of the entry table in an archive of ArchiveLength bytes holding Count records
// (ArchiveLength - 4 - 428 * Count); negative when it does not fit.
std::int64_t TableStart(std::int64_t ArchiveLength, std::int32_t Count);

// Whether Entry's offsets describe a stream that lies between the start of the file and
// TableOffset (where the records begin) and is at least as long as a stream header.
bool EntryInsideArchive(const TFileEntry& Entry, std::int64_t TableOffset);

// Why entry Index of EntryTable cannot be extracted as it lies, or "" when it can: its
// offsets do not lie inside the archive (EntryInsideArchive), or its bytes overlap those of
// another entry. An entry is everything from StartPos to EndPos, whatever its stream
// leaves unused at the end. Two entries' ranges are disjoint, or identical, and then every
// record with that range is a solid-block member (kEntrySolidMember) and those records are
// consecutive in the table: one block (solid.h). Anything else (a partial overlap, a record
// into the middle of a block, a classic entry on a block's range, a block's members apart
// in the table) is a damaged archive; the builder writes none.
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

// Whether an installer may create BareName as a file directly inside its destination:
// filesys::InstallNameProblem (filesys/names.h), the same rule on every platform, finds
// nothing wrong with it. Refused: "", ".", "..", a name holding a control character or one of
// <>:"/\|?*, a name ending in '.' or ' ', a device name (CON, NUL, COM1, ...; with or without
// an extension), and the names Lumetra reserves (uninstall.dat, .lumetra-*.tmp; any case).
// A leading blank is legal.
bool IsInstallableName(std::string_view BareName);

// DestDir, the platform's separator, then BareName. DestDir is used as given: an empty
// DestDir gives a path starting at the root.
std::string DestinationPath(std::string_view DestDir, std::string_view BareName);

// Reads the entry table of the archive at ArchivePath into EntryTable/EntryCount; sets
// TableLoaded to the result. False when the file cannot be read, the archive must not be
// read (FindArchiveExtent), the count is outside 1..501, the table does not lie inside the
// archive, or fewer bytes than the table are read. On false EntryCount is 0 and no slot
// has been changed. TableStatus and TableProblem say which it was, RecordsOffset where the
// records begin. A count of 0 is NoPayload, no damage, when the archive ends exactly with
// the PE image (TArchiveExtent::ImageEnd): a bare installer program; in any other file it
// is Damaged (an installer cut short inside its records, which are mostly zero bytes).
bool ReadEntryTable(TExtractionContext& Context, const std::string& ArchivePath);
bool ReadEntryTable(const std::string& ArchivePath);

// The part of Name after its last ':', '\' or '/', cut to 255 characters.
std::string BareFileName(std::string_view Name);

// Extracts entry Index into DestDir, at DestinationPath(DestDir, BareFileName(FileName)).
// The entry is decoded from its own bytes only (the component's InputEnd is its EndPos,
// or the start of its checksum trailer when it ends in one: ReadEntryEnding) into a new
// temporary file in DestDir, which replaces the name only when the entry decoded complete,
// its stream ends exactly there and, when the entry has a checksum trailer, the digest of
// the decoded bytes (taken as they are written) matches it (filesys::TNewFile: a link
// under the name is replaced, never written through). A damaged entry leaves nothing
// behind and the name as it was; one whose record announces a trailer that is not there,
// or carries flags this reader does not know, creates nothing (LastEntry.Checksum is
// Mismatch, LastEntry.Reason says why).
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
//
// A member of a solid block (solid.h) is extracted by decoding its block from the start up
// to and including it (the members before it are digested and dropped, never written); it
// takes its name once its digest matches (and, for the block's last member, once the
// stream ends exactly at the block's descriptors). A block whose header or descriptors are
// damaged creates nothing.
//
// ExtractEntry is the interface above ExtractEntryResult, which does the work and reports
// only through its result: false when that result's Failure is NotInTable, the EFileError
// or EArchiveError that the result's Error names, else true.
bool ExtractEntry(TExtractionContext& Context, const std::string& ArchivePath,
                  const std::string& DestDir, std::int32_t Index, bool ReplaceExisting = true);
bool ExtractEntry(const std::string& ArchivePath, const std::string& DestDir, std::int32_t Index,
                  bool ReplaceExisting = true);

// Extracts entry Index as ExtractEntry does and returns how it ended, the one report of
// the call: a failure that ExtractEntry raises is in Error (Reason and Failure as for any
// other failure). Failure is NotInTable when the table cannot be read or Index is outside
// 0..EntryCount-1; LastEntry is then left as it was. Otherwise LastEntry holds the same
// result, filled in from the start of the call so that it also describes the entry while
// it is being decoded. Raises nothing of its own: only set-up failures of the component
// (and a lack of memory) pass on.
TEntryResult ExtractEntryResult(TExtractionContext& Context, const std::string& ArchivePath,
                                const std::string& DestDir, std::int32_t Index,
                                bool ReplaceExisting = true);

// Extracts every entry in table order; ProgressCallback is set to Callback. Never throws.
// Works unit by unit (solid.h): a classic entry, or a solid block, which is decoded once,
// front to back, its members written one file at a time in table order, each taking its
// name once its own digest matches. In a block that turns out damaged while it decodes,
// the members verified before the damage stay installed, the one in progress and those
// after it fail; a member whose digest does not match fails alone. A member whose name an
// earlier entry has is skipped (its bytes are decoded and dropped), as a classic entry of
// that name is.
// True only when every entry was installed complete. An entry that cannot be installed
// (damaged, or its file cannot be created or put in place) is recorded in FailedEntries
// and the extraction goes on with the next one. So is, without being extracted, an entry
// whose bare name is the same as an earlier entry's as the file system compares names
// (filesys::SameName: case ignored): it would replace that entry's file. Nothing is extracted, and FailedEntries
// stays empty, when the table cannot be read or is damaged (EntryLayoutSound), or the
// archive or DestDir cannot be opened; a set-up failure of the component stops the loop
// (the entry in progress is recorded as failed).
// With a context other than the default one, ProgressCallback must already be what the
// caller wants (Callback is ignored): it is process-wide, and other contexts may be running.
bool ExtractAllEntries(TExtractionContext& Context, const std::string& ArchivePath,
                       const std::string& DestDir, lzrw1::TProgressProc Callback);
bool ExtractAllEntries(const std::string& ArchivePath, const std::string& DestDir,
                       lzrw1::TProgressProc Callback);

// BytesRead and BytesWritten of Unpacker; left unchanged when there is no Unpacker. While a
// solid block decodes, both are the bytes of the current member's file written so far
// (MemberBytes).
void GetProgressCounts(const TExtractionContext& Context, std::int32_t& BytesRead,
                       std::int32_t& BytesWritten);
void GetProgressCounts(std::int32_t& BytesRead, std::int32_t& BytesWritten);

}  // namespace lumetra::ppacker
