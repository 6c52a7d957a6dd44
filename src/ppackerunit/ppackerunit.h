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

// Reads the entry table of the archive at ArchivePath into EntryTable/EntryCount; sets
// TableLoaded to the result. False when the file cannot be read, the count is outside
// 1..501, or the table does not lie inside the archive.
bool ReadEntryTable(const std::string& ArchivePath);

// The part of Name after its last ':', '\' or '/', cut to 255 characters.
std::string BareFileName(std::string_view Name);

// Extracts entry Index into DestDir. False when the table cannot be read. Throws EFileError
// when the archive cannot be opened or the output cannot be created, and passes on set-up
// failures of the component; a failure while decoding stays inside the component.
bool ExtractEntry(const std::string& ArchivePath, const std::string& DestDir, std::int32_t Index);

// Extracts every entry in table order; ProgressCallback is set to Callback. Never throws:
// every failure makes the result false.
bool ExtractAllEntries(const std::string& ArchivePath, const std::string& DestDir,
                       lzrw1::TProgressProc Callback);

// BytesRead and BytesWritten of Unpacker; left unchanged when there is no Unpacker.
void GetProgressCounts(std::int32_t& BytesRead, std::int32_t& BytesWritten);

}  // namespace lumetra::ppacker
