// The payload archive behind the installer's executable: the entry-table reader and the
// extraction of one or all entries through one shared compression component.
//
// Everything is found from the end of the archive. Its last four bytes hold the entry count
// N; the N 428-byte records lie right before them; the records give the absolute offsets of
// the entries' compressed streams. When the installer has been signed, a certificate table
// follows the archive and the archive ends where that table begins (ArchiveEnd).
//
// The table is read into a context's EntryTable only after the count and the table's
// position have been checked, so no count read from a file can make the reader write past
// the 501 slots, and a failed read leaves EntryCount at 0. Records are parsed field by field
// (little-endian), not copied over the struct.
//
// Extraction hands the archive stream, positioned at an entry's StartPos, and a new
// temporary file in the destination to the component in stream mode, and tells the
// component where the entry's stream must end: at its EndPos, or where the checksum trailer
// that ends the entry begins (its record's flags announce it; checksum.h). The component
// still reads in whole 32768-byte blocks, but decodes nothing past that end, so an entry
// that asks for more than it holds ends as damaged once its own bytes are used up, and no
// stream can decode into its own trailer. The temporary takes the entry's name only when
// the component reports the entry decoded complete, its stream ends exactly there, and the
// trailer, when there is one, matches the decoded bytes (digested on their way into the
// file). Offsets that
// cannot describe a stream inside the archive, entries that share bytes (other than the
// members of one solid block, which share its run: solid.h), and names that would create
// something other than a file directly inside the destination are refused.
//
// ExtractAllEntries works unit by unit: a classic entry as above, or a solid block, decoded
// once by solid.cpp, whose members are opened and put in place through the same two
// functions as a classic entry's file (OpenEntryOutput, CommitEntryOutput). The table's
// start and the layout are checked once for the whole extraction.
#include "ppackerunit/ppackerunit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "byteorder/byteorder.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/decode_ahead.h"
#include "ppackerunit/extraction_internal.h"
#include "ppackerunit/solid.h"
#include "filesys/names.h"

namespace lumetra::ppacker {

using io::SeekOrigin;
using io::TFileStream;
using io::TStream;

TExtractionContext DefaultExtraction;
TFileEntry (&EntryTable)[kMaxEntries] = DefaultExtraction.EntryTable;
std::int32_t& EntryCount = DefaultExtraction.EntryCount;
bool& TableLoaded = DefaultExtraction.TableLoaded;
TTableStatus& TableStatus = DefaultExtraction.TableStatus;
std::string& TableProblem = DefaultExtraction.TableProblem;
std::int64_t& RecordsOffset = DefaultExtraction.RecordsOffset;
lzrw1::Tlzrw1*& Unpacker = DefaultExtraction.Unpacker;
io::TStream*& ArchiveStream = DefaultExtraction.ArchiveStream;
std::int32_t& CurrentEntrySize = DefaultExtraction.CurrentEntrySize;
std::string& CurrentFileName = DefaultExtraction.CurrentFileName;
filesys::TDirectory*& OutputDirectory = DefaultExtraction.OutputDirectory;
TEntryResult& LastEntry = DefaultExtraction.LastEntry;
std::vector<TEntryResult>& FailedEntries = DefaultExtraction.FailedEntries;

namespace {

// PE image fields used to find a trailing certificate table.
constexpr std::int64_t kDosLfanewOffset = 0x3C;
constexpr std::int64_t kCoffSizeOfOptionalHeader = 4 + 16;  // from the "PE\0\0" signature
constexpr std::int64_t kOptionalHeaderOffset = 4 + 20;      // signature + COFF header
constexpr std::uint16_t kMagicPE32 = 0x10B;
constexpr std::uint16_t kMagicPE32Plus = 0x20B;
constexpr int kSecurityDirectory = 4;
constexpr std::int64_t kDirectoryEntrySize = 8;  // virtual address (here: file offset), size
constexpr std::int64_t kCoffNumberOfSections = 4 + 2;
constexpr std::int64_t kCoffPointerToSymbolTable = 4 + 8;
constexpr std::int64_t kCoffNumberOfSymbols = 4 + 12;
constexpr std::int64_t kSizeOfHeadersOffset = 60;  // in the optional header, PE32 and PE32+
constexpr std::int64_t kMaxSections = 96;
constexpr std::int64_t kSectionHeaderSize = 40;
constexpr std::size_t kSectionRawSize = 16;
constexpr std::size_t kSectionRawPointer = 20;
constexpr std::int64_t kSymbolSize = 18;

using byteorder::LoadLe16;
using byteorder::LoadLe32;
using byteorder::LoadLeInt32;

// Reads exactly count bytes at offset; false when the file is shorter or fails.
bool ReadAt(TStream& stream, std::int64_t offset, void* buffer, std::int32_t count) {
  if (offset < 0 || stream.Seek(offset, SeekOrigin::Begin) != offset) return false;
  return stream.Read(buffer, count) == count;
}

// The security directory of a PE image: the file offset and size of its certificate table.
struct SecurityDirectory {
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

// What the headers of a PE image say about the file.
struct PeLayout {
  std::optional<SecurityDirectory> security;  // absent when the data directory stops short of it
  std::int64_t image_end = 0;  // the end of its headers, sections and symbol table
};

// The layout of the file, when it is a PE image (MZ, "PE\0\0", optional header magic 0x10B
// or 0x20B).
std::optional<PeLayout> ReadPeLayout(TStream& stream) {
  std::uint8_t dos[64];
  if (!ReadAt(stream, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::int64_t pe = LoadLe32(dos + kDosLfanewOffset);

  std::uint8_t coff[kOptionalHeaderOffset];
  if (!ReadAt(stream, pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return std::nullopt;
  const std::int64_t optional_size = LoadLe16(coff + kCoffSizeOfOptionalHeader);
  const std::int64_t optional = pe + kOptionalHeaderOffset;

  std::uint8_t magic_bytes[2];
  if (!ReadAt(stream, optional, magic_bytes, 2)) return std::nullopt;
  std::int64_t count_offset = 0;      // NumberOfRvaAndSizes
  std::int64_t directory_offset = 0;  // first data directory
  switch (LoadLe16(magic_bytes)) {
    case kMagicPE32: count_offset = 92; directory_offset = 96; break;
    case kMagicPE32Plus: count_offset = 108; directory_offset = 112; break;
    default: return std::nullopt;
  }
  PeLayout layout;

  // Where the image ends: its headers, the raw data of its sections, and a COFF symbol
  // table with its string table (left in by builds that are not stripped).
  std::uint8_t headers_size[4];
  if (ReadAt(stream, optional + kSizeOfHeadersOffset, headers_size, 4)) {
    layout.image_end = LoadLe32(headers_size);
  }
  const std::int64_t sections = std::min<std::int64_t>(LoadLe16(coff + kCoffNumberOfSections), kMaxSections);
  for (std::int64_t i = 0; i < sections; ++i) {
    std::uint8_t section[kSectionHeaderSize];
    if (!ReadAt(stream, optional + optional_size + kSectionHeaderSize * i, section, sizeof section)) break;
    const std::int64_t raw_size = LoadLe32(section + kSectionRawSize);
    const std::int64_t raw_pointer = LoadLe32(section + kSectionRawPointer);
    if (raw_size != 0) layout.image_end = std::max(layout.image_end, raw_pointer + raw_size);
  }
  const std::int64_t symbols = LoadLe32(coff + kCoffPointerToSymbolTable);
  if (symbols != 0) {
    const std::int64_t strings = symbols + kSymbolSize * static_cast<std::int64_t>(LoadLe32(coff + kCoffNumberOfSymbols));
    std::uint8_t strings_size[4];
    const std::int64_t size = ReadAt(stream, strings, strings_size, 4) ? LoadLe32(strings_size) : 0;
    layout.image_end = std::max(layout.image_end, strings + std::max<std::int64_t>(size, 4));
  }

  const std::int64_t security = directory_offset + kSecurityDirectory * kDirectoryEntrySize;
  if (optional_size < security + kDirectoryEntrySize) return layout;
  std::uint8_t count_bytes[4];
  if (!ReadAt(stream, optional + count_offset, count_bytes, 4)) return layout;
  if (LoadLe32(count_bytes) <= static_cast<std::uint32_t>(kSecurityDirectory)) return layout;
  std::uint8_t entry[kDirectoryEntrySize];
  if (!ReadAt(stream, optional + security, entry, sizeof entry)) return layout;
  layout.security = SecurityDirectory{LoadLe32(entry), LoadLe32(entry + 4)};
  return layout;
}

void ParseRecord(const std::uint8_t* bytes, TFileEntry& entry) {
  std::memcpy(entry.Signature, bytes + kSignatureOffset, sizeof entry.Signature);
  entry.StartPos = LoadLeInt32(bytes + kStartPosOffset);
  entry.EndPos = LoadLeInt32(bytes + kEndPosOffset);
  std::memcpy(entry.FileName, bytes + kFileNameOffset, sizeof entry.FileName);
  std::memcpy(entry.SourcePath, bytes + kSourcePathOffset, sizeof entry.SourcePath);
  std::memcpy(entry.Alignment, bytes + kAlignmentOffset, sizeof entry.Alignment);
}

// Gives the context a new Unpacker, set up for extraction: stream mode, and the process-wide
// progress callback set to progress when the context is the installer's own (only its
// extraction may touch it).
void CreateUnpacker(TExtractionContext& context, lzrw1::TProgressProc progress) {
  context.Unpacker = new lzrw1::Tlzrw1();
  context.Unpacker->CompressMode = lzrw1::TCompressMode::Good;
  context.Unpacker->UseStream = true;
  if (&context == &DefaultExtraction) lzrw1::ProgressCallback = progress;
}

// Creates the context's Unpacker and opens its ArchiveStream when ExtractEntry finds them
// absent, and frees both again when the call ends, however it ends.
class OwnedExtractionState {
 public:
  explicit OwnedExtractionState(TExtractionContext& context) : context_(context) {}
  OwnedExtractionState(const OwnedExtractionState&) = delete;
  OwnedExtractionState& operator=(const OwnedExtractionState&) = delete;
  ~OwnedExtractionState() {
    if (!owned_) return;
    delete context_.Unpacker;
    context_.Unpacker = nullptr;
    delete context_.ArchiveStream;
    context_.ArchiveStream = nullptr;
  }

  // False when the archive cannot be opened.
  bool Create(const std::string& archive_path) {
    owned_ = true;
    CreateUnpacker(context_, nullptr);
    context_.ArchiveStream = TFileStream::OpenRead(archive_path).release();
    return context_.ArchiveStream != nullptr;
  }

 private:
  TExtractionContext& context_;
  bool owned_ = false;
};

// Takes the component's references to the entry's streams back before the output closes.
class StreamLoan {
 public:
  StreamLoan(TExtractionContext& context, TStream* input, TStream* output, std::int64_t input_end)
      : context_(context) {
    context_.Unpacker->InputStream = input;
    context_.Unpacker->OutputStream = output;
    context_.Unpacker->InputEnd = input_end;
  }
  StreamLoan(const StreamLoan&) = delete;
  StreamLoan& operator=(const StreamLoan&) = delete;
  ~StreamLoan() {
    if (context_.Unpacker == nullptr) return;
    context_.Unpacker->InputStream = nullptr;
    context_.Unpacker->OutputStream = nullptr;
    context_.Unpacker->InputEnd = -1;
  }

 private:
  TExtractionContext& context_;
};

// While one entry decodes, hands each progress point of the context's Unpacker to the
// context's Progress sink, with the entry, and then to the sink the component had before
// (ProgressCallback's, or its caller's), which it gets back when the entry ends.
class EntryProgressRelay {
 public:
  EntryProgressRelay(TExtractionContext& context, std::int32_t index)
      : context_(context), index_(index), next_(context.Unpacker->OnProgress) {
    if (context_.Progress.Report != nullptr) context_.Unpacker->OnProgress = {&Relay, this};
  }
  EntryProgressRelay(const EntryProgressRelay&) = delete;
  EntryProgressRelay& operator=(const EntryProgressRelay&) = delete;
  ~EntryProgressRelay() {
    if (context_.Unpacker != nullptr) context_.Unpacker->OnProgress = next_;
  }

 private:
  static void Relay(void* user, const lzrw1::TProgress& progress) {
    const EntryProgressRelay& self = *static_cast<const EntryProgressRelay*>(user);
    const TExtractionContext& c = self.context_;
    c.Progress.Report(c.Progress.User,
                      TEntryProgress{self.index_, c.CurrentFileName, c.CurrentEntrySize,
                                     progress.BytesRead, progress.BytesWritten});
    if (self.next_.Report != nullptr) self.next_.Report(self.next_.User, progress);
  }

  TExtractionContext& context_;
  std::int32_t index_;
  lzrw1::TProgressSink next_;
};

std::string OffsetsText(const TFileEntry& entry) {
  return "offsets " + std::to_string(entry.StartPos) + ".." + std::to_string(entry.EndPos);
}

}  // namespace

namespace detail {

TEntryFailure EntryFailureOf(filesys::TFileFailure failure) {
  switch (failure) {
    case filesys::TFileFailure::Denied:
      return TEntryFailure::Denied;
    case filesys::TFileFailure::PathTooLong:
      return TEntryFailure::PathTooLong;
    case filesys::TFileFailure::InvalidName:
      return TEntryFailure::InvalidName;
    case filesys::TFileFailure::NoSpace:
      return TEntryFailure::WriteFailed;
    case filesys::TFileFailure::None:
    case filesys::TFileFailure::Other:
      break;
  }
  return TEntryFailure::Other;
}

namespace {

void CannotCreate(TEntryResult& result, const std::string& dest_dir, const std::string& why,
                  filesys::TFileFailure failure) {
  result.Installed = false;
  result.Reason = why;
  result.Failure = EntryFailureOf(failure);
  result.Error = "Cannot create file " + DestinationPath(dest_dir, result.FileName);
  result.ArchiveError = false;
}

}  // namespace

std::unique_ptr<filesys::TNewFile> OpenEntryOutput(filesys::TDirectory& Directory, const std::string& DestDir,
                                                   TEntryResult& Result) {
  if (const std::string name_problem = filesys::InstallNameProblem(Result.FileName); !name_problem.empty()) {
    CannotCreate(Result, DestDir, name_problem, filesys::TFileFailure::InvalidName);
    return nullptr;
  }
  std::string error;
  filesys::TFileFailure failure = filesys::TFileFailure::Other;
  std::unique_ptr<filesys::TNewFile> output = filesys::TNewFile::Create(Directory, error, &failure);
  if (!output) CannotCreate(Result, DestDir, error, failure);
  return output;
}

bool CommitEntryOutput(filesys::TNewFile& Output, const std::string& DestDir, bool ReplaceExisting,
                       TEntryResult& Result) {
  std::string error;
  filesys::TFileFailure failure = filesys::TFileFailure::Other;
  if (!Output.Commit(Result.FileName, ReplaceExisting, error, &failure)) {
    CannotCreate(Result, DestDir, error, failure);
    return false;
  }
  Result.Installed = true;
  Result.Reason.clear();
  return true;
}

}  // namespace detail

std::string ShortString(const std::uint8_t* Field, std::size_t Capacity) {
  const std::size_t length = std::min<std::size_t>(Field[0], Capacity);
  return std::string(reinterpret_cast<const char*>(Field + 1), length);
}

bool HasEntrySignature(const TFileEntry& Entry) {
  return Entry.Signature[0] == kEntrySignature.size() &&
         std::memcmp(Entry.Signature + 1, kEntrySignature.data(), kEntrySignature.size()) == 0;
}

std::uint8_t EntryFlags(const TFileEntry& Entry) {
  return HasEntrySignature(Entry) ? Entry.Signature[kEntryFlagsOffset] : 0;
}

TArchiveExtent FindArchiveExtent(TStream& Archive) {
  TArchiveExtent extent;
  const std::int64_t file_size = Archive.Size();
  if (file_size < 0) {
    extent.Problem = "the size of the file cannot be taken";
    return extent;
  }
  const std::int64_t saved = Archive.Seek(0, SeekOrigin::Current);
  const std::optional<PeLayout> layout = ReadPeLayout(Archive);
  if (saved >= 0) Archive.Seek(saved, SeekOrigin::Begin);
  if (layout) extent.ImageEnd = layout->image_end;
  const std::optional<SecurityDirectory> security = layout ? layout->security : std::nullopt;

  if (!security || (security->offset == 0 && security->size == 0)) {
    extent.Length = file_size;
    return extent;
  }
  // A certificate table: what the signature covers ends where it begins, and nothing may
  // follow it.
  const std::int64_t table_end = security->offset + security->size;
  if (security->offset == 0 || security->size == 0 || table_end > file_size) {
    extent.Signature = TSignatureState::SignatureDamaged;
    extent.Problem = table_end > file_size
                         ? "the certificate table of its signature runs past the end of the file "
                           "(the file is incomplete)"
                         : "the program header names an empty certificate table";
    return extent;
  }
  if (table_end < file_size) {
    extent.Signature = TSignatureState::BytesAfterSignature;
    extent.Problem = std::to_string(file_size - table_end) +
                     " bytes follow the certificate table of its signature: the file was altered "
                     "after it was signed";
    return extent;
  }
  extent.Signature = TSignatureState::Signed;
  extent.Length = security->offset;
  return extent;
}

std::int64_t ArchiveEnd(TStream& Archive) { return FindArchiveExtent(Archive).Length; }

std::int64_t TableStart(std::int64_t ArchiveLength, std::int32_t Count) {
  if (ArchiveLength < 0 || Count < 0) return -1;
  return ArchiveLength - kCountSize - kRecordSize * Count;
}

bool EntryInsideArchive(const TFileEntry& Entry, std::int64_t TableOffset) {
  const std::int64_t start = Entry.StartPos;
  const std::int64_t end = Entry.EndPos;
  if (start < 0) return false;
  if (end - start < lzrw1::kStreamHeaderSize) return false;
  return end <= TableOffset;
}

std::string EntryLayoutProblem(std::int32_t Index, std::int64_t TableOffset) {
  return EntryLayoutProblem(DefaultExtraction, Index, TableOffset);
}

namespace {

bool SameRange(const TFileEntry& a, const TFileEntry& b) {
  return a.StartPos == b.StartPos && a.EndPos == b.EndPos;
}

// Whether entries first .. last (first < last) share one range as one block: all members,
// every record between them too.
bool OneBlock(const TExtractionContext& context, std::int32_t first, std::int32_t last) {
  const TFileEntry& entry = context.EntryTable[first];
  for (std::int32_t i = first; i <= last; ++i) {
    const TFileEntry& them = context.EntryTable[i];
    if (!IsSolidMember(them) || !SameRange(entry, them)) return false;
  }
  return true;
}

}  // namespace

std::string EntryLayoutProblem(const TExtractionContext& Context, std::int32_t Index,
                               std::int64_t TableOffset) {
  const TFileEntry& entry = Context.EntryTable[Index];
  if (!EntryInsideArchive(entry, TableOffset)) return OffsetsText(entry) + " lie outside the archive";
  for (std::int32_t other = 0; other < Context.EntryCount; ++other) {
    if (other == Index) continue;
    const TFileEntry& them = Context.EntryTable[other];
    // Only entries inside the archive have a range to share; the others fail on their own.
    if (!EntryInsideArchive(them, TableOffset)) continue;
    if (!(entry.StartPos < them.EndPos && them.StartPos < entry.EndPos)) continue;
    // The members of one block share its range, and only they.
    if (SameRange(entry, them) && OneBlock(Context, std::min(Index, other), std::max(Index, other))) continue;
    std::string problem = OffsetsText(entry) + " overlap entry " + std::to_string(other) + " (" +
                          OffsetsText(them) + ")";
    if (SameRange(entry, them)) {
      problem += IsSolidMember(entry) && IsSolidMember(them)
                     ? ", a member of a solid block that is not next to it in the table"
                     : ", and not both are members of one solid block";
    }
    return problem;
  }
  return {};
}

bool EntryLayoutSound(std::int64_t TableOffset) {
  return EntryLayoutSound(DefaultExtraction, TableOffset);
}

bool EntryLayoutSound(const TExtractionContext& Context, std::int64_t TableOffset) {
  // Sorted by range, equal ranges (a block's members) next to each other: each group of
  // equal ranges must be one block, and begin at or after the end of the group before.
  std::vector<std::int32_t> order;
  order.reserve(static_cast<std::size_t>(std::max(Context.EntryCount, 0)));
  for (std::int32_t i = 0; i < Context.EntryCount; ++i) {
    if (!EntryInsideArchive(Context.EntryTable[i], TableOffset)) return false;
    order.push_back(i);
  }
  const TFileEntry* table = Context.EntryTable;
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    if (table[a].StartPos != table[b].StartPos) return table[a].StartPos < table[b].StartPos;
    if (table[a].EndPos != table[b].EndPos) return table[a].EndPos < table[b].EndPos;
    return a < b;
  });
  std::size_t group = 0;  // the first of the current group of equal ranges
  for (std::size_t i = 1; i <= order.size(); ++i) {
    if (i < order.size() && SameRange(table[order[i]], table[order[group]])) continue;
    // order[group .. i-1]: one range, indices ascending.
    if (i - group > 1) {
      const std::int32_t first = order[group];
      const std::int32_t last = order[i - 1];
      if (static_cast<std::size_t>(last - first + 1) != i - group || !OneBlock(Context, first, last)) return false;
    }
    if (i < order.size() && table[order[i]].StartPos < table[order[group]].EndPos) return false;
    group = i;
  }
  return true;
}

bool IsInstallableName(std::string_view BareName) {
  return filesys::InstallNameProblem(BareName).empty();
}

std::string DestinationPath(std::string_view DestDir, std::string_view BareName) {
  std::string path;
  path.reserve(DestDir.size() + 1 + BareName.size());
  path.append(DestDir);
  path.push_back(kPathSeparator);
  path.append(BareName);
  return path;
}

bool ReadEntryTable(const std::string& ArchivePath) {
  return ReadEntryTable(DefaultExtraction, ArchivePath);
}

bool ReadEntryTable(TExtractionContext& Context, const std::string& ArchivePath) {
  Context.TableLoaded = false;
  Context.EntryCount = 0;
  Context.RecordsOffset = -1;
  Context.TableStatus = TTableStatus::Unreadable;
  Context.TableProblem = "the file cannot be read";
  auto refuse = [&](TTableStatus status, std::string problem) {
    Context.TableStatus = status;
    Context.TableProblem = std::move(problem);
    return false;
  };
  try {
    auto file = TFileStream::OpenRead(ArchivePath);
    if (!file) return refuse(TTableStatus::Unreadable, "the file cannot be opened: " + io::LastStreamError());
    const TArchiveExtent extent = FindArchiveExtent(*file);
    if (extent.Length < 0) {
      switch (extent.Signature) {
        case TSignatureState::BytesAfterSignature:
          return refuse(TTableStatus::AlteredAfterSigning, extent.Problem);
        case TSignatureState::SignatureDamaged: return refuse(TTableStatus::Damaged, extent.Problem);
        default: return refuse(TTableStatus::Unreadable, extent.Problem);
      }
    }
    const std::int64_t length = extent.Length;
    if (length < kCountSize) {
      return refuse(TTableStatus::Damaged, "the file is too short to hold an entry count");
    }

    std::uint8_t count_bytes[kCountSize];
    if (!ReadAt(*file, length - kCountSize, count_bytes, kCountSize)) {
      return refuse(TTableStatus::Unreadable, "the entry count cannot be read");
    }
    const std::int32_t count = LoadLeInt32(count_bytes);
    if (count == 0) {
      // A program without payload ends with its image; anything else that ends in four
      // zero bytes (a download cut short inside the records, whose bytes are mostly zero)
      // is damaged.
      if (extent.ImageEnd == length) return refuse(TTableStatus::NoPayload, "the entry count is 0 (no payload)");
      return refuse(TTableStatus::Damaged,
                    extent.ImageEnd < 0
                        ? "the entry count is 0, and the file is no program image"
                        : "the entry count is 0, but the file does not end with its program image "
                          "(cut short?)");
    }
    if (count < 1 || count > kMaxEntries) {
      return refuse(TTableStatus::Damaged, "the entry count " + std::to_string(count) +
                                               " is outside 1.." + std::to_string(kMaxEntries));
    }
    const std::int64_t table = TableStart(length, count);
    if (table < 0) {
      return refuse(TTableStatus::Damaged, "the table of " + std::to_string(count) +
                                               " records does not fit in the file");
    }

    std::vector<std::uint8_t> records(static_cast<std::size_t>(kRecordSize * count));
    if (!ReadAt(*file, table, records.data(), static_cast<std::int32_t>(records.size()))) {
      return refuse(TTableStatus::Unreadable, "the entry records cannot be read");
    }
    for (std::int32_t i = 0; i < count; ++i) {
      ParseRecord(records.data() + kRecordSize * i, Context.EntryTable[i]);
    }
    Context.EntryCount = count;
    Context.RecordsOffset = table;
    Context.TableStatus = TTableStatus::Loaded;
    Context.TableProblem.clear();
    Context.TableLoaded = true;
  } catch (...) {
    // Allocation failures and the like make the table unreadable; nothing passes on.
    Context.EntryCount = 0;
    Context.RecordsOffset = -1;
    Context.TableLoaded = false;
    Context.TableStatus = TTableStatus::Unreadable;
  }
  return Context.TableLoaded;
}

std::string BareFileName(std::string_view Name) {
  constexpr std::size_t kMaxBareName = 255;
  const std::size_t cut = Name.find_last_of(":\\/");
  std::string_view bare = cut == std::string_view::npos ? Name : Name.substr(cut + 1);
  return std::string(bare.substr(0, kMaxBareName));
}

bool ExtractEntry(const std::string& ArchivePath, const std::string& DestDir, std::int32_t Index,
                  bool ReplaceExisting) {
  return ExtractEntry(DefaultExtraction, ArchivePath, DestDir, Index, ReplaceExisting);
}

bool ExtractEntry(TExtractionContext& Context, const std::string& ArchivePath,
                  const std::string& DestDir, std::int32_t Index, bool ReplaceExisting) {
  const TEntryResult result = ExtractEntryResult(Context, ArchivePath, DestDir, Index, ReplaceExisting);
  if (result.Failure == TEntryFailure::NotInTable) return false;
  if (result.ArchiveError) throw EArchiveError(result.Error);
  if (!result.Error.empty()) throw EFileError(result.Error);
  return true;
}

namespace {

// Extracts classic entry Index (its layout checked) into a new temporary file in DestDir;
// result (LastEntry) is filled in as it goes, Error with what ExtractEntry raises.
void ExtractClassic(TExtractionContext& c, const std::string& ArchivePath, const std::string& DestDir,
                    std::int32_t Index, bool ReplaceExisting, TEntryResult& result) {
  const TFileEntry& entry = c.EntryTable[Index];
  // How the entry ends: a trailer that its record announces (or an older entry's last 32
  // bytes show) bounds the stream, which must end exactly where the trailer begins.
  const EntryEnding ending = ReadEntryEnding(*c.ArchiveStream, entry);
  if (!ending.Problem.empty()) {
    result.Checksum = TChecksumCheck::Mismatch;
    result.Reason = ending.Problem;
    result.Failure = TEntryFailure::Damaged;
    return;
  }

  detail::OwnedDirectory owned_directory(c);
  std::string error;
  if (const std::string name_problem = filesys::InstallNameProblem(result.FileName); !name_problem.empty()) {
    // Said before the destination is opened: the name is the entry's own fault.
    result.Reason = name_problem;
    result.Failure = TEntryFailure::InvalidName;
    result.Error = "Cannot create file " + DestinationPath(DestDir, result.FileName);
    return;
  }
  filesys::TDirectory* directory = owned_directory.Use(DestDir, error);
  if (directory == nullptr) {
    result.Reason = "the destination cannot be opened: " + error;
    result.Failure = TEntryFailure::Other;
    result.Error = "Cannot create file " + DestinationPath(DestDir, result.FileName);
    return;
  }
  std::unique_ptr<filesys::TNewFile> output = detail::OpenEntryOutput(*directory, DestDir, result);
  if (!output) return;

  c.CurrentEntrySize = entry.EndPos - entry.StartPos;
  c.CurrentFileName = result.FileName;

  if (c.ArchiveStream->Seek(entry.StartPos, SeekOrigin::Begin) != entry.StartPos) {
    result.Reason = "the archive cannot be read";
    result.Failure = TEntryFailure::Damaged;
    result.Error = "Cannot read file " + ArchivePath;
    return;
  }
  // The decoded bytes are digested on their way into the file, for the checksum trailer.
  DigestingStream decoded(output.get());
  {
    StreamLoan loan(c, c.ArchiveStream, &decoded, ending.StreamEnd);
    EntryProgressRelay relay(c, Index);
    c.Unpacker->Decompress();
  }
  result.Decoding = c.Unpacker->Result();
  result.BytesRead = c.Unpacker->BytesRead;
  result.BytesWritten = c.Unpacker->BytesWritten;
  if (!result.Decoding.Ok()) {
    // Damaged, short or long, or not written: never installed under its name.
    result.Reason = result.Decoding.Message;
    result.Failure = result.Decoding.Outcome == lzrw1::TOutcome::WriteFailed ? TEntryFailure::WriteFailed
                                                                              : TEntryFailure::Damaged;
    output->Discard();
    return;
  }
  // The stream must end where the trailer (or the entry) does, and a trailer must match.
  bool verified = false;
  const std::string damage =
      VerifyEntry(ending, entry, c.Unpacker->StreamLength(), decoded.Result(), verified);
  result.Checksum = verified ? TChecksumCheck::Verified : TChecksumCheck::NoTrailer;
  if (!damage.empty()) {
    result.Checksum = TChecksumCheck::Mismatch;
    result.Reason = damage;
    result.Failure = TEntryFailure::Damaged;
    output->Discard();
    return;
  }
  detail::CommitEntryOutput(*output, DestDir, ReplaceExisting, result);
}

// Entry Index of a block (its layout checked): the block decoded up to and including it,
// the members before it decoded and dropped.
void ExtractMember(TExtractionContext& c, const std::string& DestDir, std::int32_t Index, bool ReplaceExisting,
                   TEntryResult& result) {
  const TEntryUnit unit = UnitOfEntry(c, Index);
  std::vector<TMemberAction> actions(static_cast<std::size_t>(unit.Count), TMemberAction::Skip);
  actions[static_cast<std::size_t>(Index - unit.First)] = TMemberAction::Write;
  std::vector<TEntryResult> results = detail::DecodeBlock(c, DestDir, unit, actions, ReplaceExisting, Index);
  result = std::move(results[static_cast<std::size_t>(Index - unit.First)]);
}

}  // namespace

TEntryResult ExtractEntryResult(TExtractionContext& Context, const std::string& ArchivePath,
                                const std::string& DestDir, std::int32_t Index, bool ReplaceExisting) {
  TExtractionContext& c = Context;
  if ((!c.TableLoaded && !ReadEntryTable(c, ArchivePath)) || Index < 0 || Index >= c.EntryCount) {
    TEntryResult nothing;
    nothing.Index = Index;
    nothing.Reason = "not extracted";
    nothing.Failure = TEntryFailure::NotInTable;
    return nothing;
  }

  TEntryResult& result = c.LastEntry;
  result = TEntryResult{};
  result.Index = Index;
  result.FileName = BareFileName(EntryFileName(c.EntryTable[Index]));
  result.Reason = "not extracted";

  OwnedExtractionState owned(c);
  if ((c.Unpacker == nullptr && !owned.Create(ArchivePath)) || c.ArchiveStream == nullptr) {
    result.Error = "Cannot open file " + ArchivePath;
    return result;
  }

  const std::int64_t table = TableStart(ArchiveEnd(*c.ArchiveStream), c.EntryCount);
  const std::string problem = EntryLayoutProblem(c, Index, table);
  if (!problem.empty()) {
    result.Reason = problem;
    result.Failure = TEntryFailure::Damaged;
    result.Error = "Entry " + std::to_string(Index) + " of " + ArchivePath + ": " + problem;
    result.ArchiveError = true;
    return result;
  }
  if (IsSolidMember(c.EntryTable[Index])) {
    TEntryResult member;
    ExtractMember(c, DestDir, Index, ReplaceExisting, member);
    result = std::move(member);
    return result;
  }
  ExtractClassic(c, ArchivePath, DestDir, Index, ReplaceExisting, result);
  return result;
}

bool ExtractAllEntries(const std::string& ArchivePath, const std::string& DestDir,
                       lzrw1::TProgressProc Callback) {
  return ExtractAllEntries(DefaultExtraction, ArchivePath, DestDir, Callback);
}

bool ExtractAllEntries(TExtractionContext& Context, const std::string& ArchivePath,
                       const std::string& DestDir, lzrw1::TProgressProc Callback) {
  TExtractionContext& c = Context;
  // Frees whatever this call put into Unpacker, ArchiveStream and OutputDirectory, on every
  // way out.
  struct FreeOnExit {
    TExtractionContext& c;
    explicit FreeOnExit(TExtractionContext& context) : c(context) {}
    FreeOnExit(const FreeOnExit&) = delete;
    FreeOnExit& operator=(const FreeOnExit&) = delete;
    ~FreeOnExit() {
      c.DecodeAhead.reset();  // stops and joins the threads decoding ahead
      delete c.ArchiveStream;
      c.ArchiveStream = nullptr;
      delete c.Unpacker;
      c.Unpacker = nullptr;
      delete c.OutputDirectory;
      c.OutputDirectory = nullptr;
    }
  };

  c.FailedEntries.clear();
  TEntryUnit unit{-1, 0, false};
  try {
    if (!ReadEntryTable(c, ArchivePath)) return false;
    FreeOnExit free_on_exit(c);
    c.ArchiveStream = TFileStream::OpenRead(ArchivePath).release();
    if (c.ArchiveStream == nullptr) return false;
    // Where the records begin, and whether the layout is sound, once for every entry. A
    // damaged table installs nothing at all.
    const std::int64_t table = TableStart(ArchiveEnd(*c.ArchiveStream), c.EntryCount);
    if (!EntryLayoutSound(c, table)) return false;
    std::string error;
    c.OutputDirectory = filesys::TDirectory::Open(DestDir, error).release();
    if (c.OutputDirectory == nullptr) return false;
    // What an earlier extraction that was killed left here.
    filesys::RemoveStaleTemporaries(*c.OutputDirectory);
    CreateUnpacker(c, Callback);
    if (c.DecodeThreads > 1) c.DecodeAhead = StartDecodePipeline(c, ArchivePath);

    // Names as the destination's file system compares them: an entry whose name an earlier
    // entry has already would replace that entry's file, so it fails instead.
    filesys::TNameSet names;
    std::vector<std::int32_t> name_owner;
    // The entry's name is an earlier entry's: its failure, else empty.
    auto same_name = [&](std::int32_t index) -> std::optional<TEntryResult> {
      const std::string bare = BareFileName(EntryFileName(c.EntryTable[index]));
      const std::ptrdiff_t earlier = names.AddOrFind(bare);
      if (earlier < 0) {
        name_owner.push_back(index);
        return std::nullopt;
      }
      const std::int32_t owner = name_owner[static_cast<std::size_t>(earlier)];
      TEntryResult failed;
      failed.Index = index;
      failed.FileName = bare;
      failed.Reason = "entry " + std::to_string(owner) + " (" + BareFileName(EntryFileName(c.EntryTable[owner])) +
                      ") has the same name when case is ignored; it is not replaced";
      failed.Failure = TEntryFailure::SameName;
      return failed;
    };
    for (const TEntryUnit& next : EntryUnits(c)) {
      unit = next;
      if (!unit.Solid) {
        if (std::optional<TEntryResult> failed = same_name(unit.First)) {
          c.LastEntry = *failed;
          c.FailedEntries.push_back(*failed);
          continue;
        }
        // An entry whose file cannot be created or put in place fails alone: the next may work.
        TEntryResult& result = c.LastEntry;
        result = TEntryResult{};
        result.Index = unit.First;
        result.FileName = BareFileName(EntryFileName(c.EntryTable[unit.First]));
        result.Reason = "not extracted";
        ExtractClassic(c, ArchivePath, DestDir, unit.First, true, result);
        if (!result.Installed) c.FailedEntries.push_back(result);
        continue;
      }
      // A block: decoded once; a member of a name taken is decoded and dropped.
      std::vector<TMemberAction> actions(static_cast<std::size_t>(unit.Count), TMemberAction::Write);
      std::vector<std::optional<TEntryResult>> duplicates(static_cast<std::size_t>(unit.Count));
      for (std::int32_t k = 0; k < unit.Count; ++k) {
        duplicates[static_cast<std::size_t>(k)] = same_name(unit.First + k);
        if (duplicates[static_cast<std::size_t>(k)]) actions[static_cast<std::size_t>(k)] = TMemberAction::Skip;
      }
      const std::vector<TEntryResult> results = detail::DecodeBlock(c, DestDir, unit, actions, true, -1);
      for (std::int32_t k = 0; k < unit.Count; ++k) {
        const auto at = static_cast<std::size_t>(k);
        if (duplicates[at]) {
          c.FailedEntries.push_back(*duplicates[at]);
        } else if (!results[at].Installed) {
          c.FailedEntries.push_back(results[at]);
        }
      }
    }
    return c.FailedEntries.empty();
  } catch (...) {
    // A set-up failure of the component: the unit in progress is recorded as failed.
    try {
      for (std::int32_t index = std::max(unit.First, 0); index < unit.First + unit.Count; ++index) {
        if (!c.FailedEntries.empty() && c.FailedEntries.back().Index >= index) continue;
        TEntryResult failed = c.LastEntry.Index == index ? c.LastEntry : TEntryResult{};
        if (failed.Installed) continue;
        failed.Index = index;
        failed.FileName = BareFileName(EntryFileName(c.EntryTable[index]));
        if (failed.Reason.empty()) failed.Reason = "not extracted";
        c.FailedEntries.push_back(failed);
      }
    } catch (...) {
      // Out of memory: the result still says that the extraction failed.
    }
    return false;
  }
}

void GetProgressCounts(std::int32_t& BytesRead, std::int32_t& BytesWritten) {
  GetProgressCounts(DefaultExtraction, BytesRead, BytesWritten);
}

void GetProgressCounts(const TExtractionContext& Context, std::int32_t& BytesRead,
                       std::int32_t& BytesWritten) {
  if (Context.Unpacker == nullptr) return;
  if (Context.MemberBytes >= 0) {
    BytesRead = Context.MemberBytes;
    BytesWritten = Context.MemberBytes;
    return;
  }
  BytesRead = Context.Unpacker->BytesRead;
  BytesWritten = Context.Unpacker->BytesWritten;
}

}  // namespace lumetra::ppacker
