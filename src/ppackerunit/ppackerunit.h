// The payload archive appended to the installer's executable, and its extraction.
//
// Layout (docs/formats/archive.md): the entries' compressed streams, then N fixed-size
// 428-byte records, then N as a little-endian int32 in the last four bytes of the archive.
// The archive ends at the end of the file, or where a trailing Authenticode certificate
// table begins.
//
// The extraction state is process-wide, as the installer has one of each: the entry table,
// the shared component and archive stream, and the name and size of the current entry.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "LZRW1/lzrw1.h"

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

extern TFileEntry EntryTable[kMaxEntries];
extern std::int32_t EntryCount;
extern bool TableLoaded;

extern lzrw1::Tlzrw1* Unpacker;          // shared by the entries of one extraction, or null
extern lzrw1::TStream* ArchiveStream;    // read-only stream on the archive, or null
extern std::int32_t CurrentEntrySize;    // EndPos - StartPos of the current/last entry
extern std::string CurrentFileName;      // bare name of the current/last entry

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
bool ReadEntryTable(const std::string& ArchivePath);

// The part of Name after its last ':', '\' or '/', cut to 255 characters.
std::string BareFileName(std::string_view Name);

// Extracts entry Index into DestDir, at DestinationPath(DestDir, BareFileName(FileName)).
// False when the table cannot be read or Index is outside 0..EntryCount-1. Throws EFileError
// "Cannot open file %s" when the archive cannot be opened and "Cannot create file %s" (the
// output path) when the output cannot be created or the name is not IsInstallableName;
// EArchiveError when the entry's offsets lie outside the archive; and passes on set-up
// failures of the component. A failure while decoding stays inside the component: the
// result is true and the output holds what was written. Creates Unpacker and ArchiveStream
// (and frees them again) only when Unpacker is absent; CurrentEntrySize and CurrentFileName
// are set once the output file exists.
bool ExtractEntry(const std::string& ArchivePath, const std::string& DestDir, std::int32_t Index);

// Extracts every entry in table order; ProgressCallback is set to Callback. Never throws:
// every failure makes the result false.
bool ExtractAllEntries(const std::string& ArchivePath, const std::string& DestDir,
                       lzrw1::TProgressProc Callback);

// BytesRead and BytesWritten of Unpacker; left unchanged when there is no Unpacker.
void GetProgressCounts(std::int32_t& BytesRead, std::int32_t& BytesWritten);

}  // namespace lumetra::ppacker
