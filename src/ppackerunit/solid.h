// Reading solid blocks (docs/formats/archive.md, "Solid blocks"; the stored layout is
// solid_format.h).
//
// The table is read in units: a classic entry (one record, its own stream), or a solid
// block (consecutive member records sharing one range: header, one stream, descriptors).
// A block is decoded once, front to back, with the context's component; each member's
// bytes are split off by the descriptors' lengths, un-filtered, digested and, when wanted,
// written to a file of its own through the same open/commit path as a classic entry, one
// file at a time in table order. A member takes its name only once its digest matches; the
// last one only once the stream also ends exactly at the descriptors. Nothing a member's
// descriptor does not vouch for is ever written under a name.
//
// Memory per decoding: the component's (the LZMA dictionary, cut to the block's size and at
// most 8 MiB, and two 32 KiB blocks), the descriptors (32 bytes a member) and one 32 KiB
// piece for the x86 filter: independent of the payload's size.
//
// Thread safety: as ExtractEntry; one context per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "LZRW1/stream_header.h"
#include "io/streams.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid_format.h"

namespace lumetra::ppacker {

// A unit of the table: entries First .. First + Count - 1. A classic entry is a unit of one;
// a block is the run of consecutive member records (kEntrySolidMember) with one range.
struct TEntryUnit {
  std::int32_t First = 0;
  std::int32_t Count = 1;
  bool Solid = false;
};

// Whether Entry is a solid-block member by its flags.
inline bool IsSolidMember(const TFileEntry& Entry) {
  return (EntryFlags(Entry) & kEntrySolidMember) != 0;
}

// The units of the loaded table, in table order (every entry in exactly one).
std::vector<TEntryUnit> EntryUnits(const TExtractionContext& Context);
// The unit that holds entry Index (0 <= Index < EntryCount).
TEntryUnit UnitOfEntry(const TExtractionContext& Context, std::int32_t Index);

// A block's header and descriptors as read and checked, without decoding it.
struct TBlockInfo {
  TBlockHeader Header;
  std::vector<TMemberDescriptor> Members;
  lzrw1::TStreamHeader Stream;    // the header of its stream
  std::int64_t StreamStart = 0;   // absolute: the stream's first byte (StartPos + 16)
  std::int64_t StreamEnd = 0;     // absolute: where the stream must end, the descriptors' start
  std::int64_t Original = 0;      // the members' lengths summed = the stream's original size
};

// Reads the header, the stream header and the descriptors of the block of Unit (a Solid
// unit of Context's table) from Archive and checks them: the run holds a header, a stream
// header and M descriptors; magic and kind known; M the number of records in the unit and
// First its first index; no record also announces a trailer or marks unknown flags; every
// descriptor's filter known, reserved bytes zero; the lengths sum to at most 2^31 - 1 and
// to the stream's original size; the stream's method known and its original size no more
// than its bytes can decode to. False with Problem set otherwise. Reads only those bytes.
bool ReadBlockInfo(io::TStream& Archive, const TExtractionContext& Context, const TEntryUnit& Unit,
                   TBlockInfo& Block, std::string& Problem);

// What becomes of one member's bytes while its block decodes.
enum class TMemberAction : std::uint8_t {
  Write,   // written to its file, which takes its name once verified
  Digest,  // checked against its digest only (a test)
  Skip,    // decoded and dropped: no file, no progress, nothing checked
};

// Decodes the block of Unit once, front to back, through Context's Unpacker and
// ArchiveStream (created for the call, and freed again, when absent) with the Actions given
// per member (Unit.Count of them), into DestDir (the held OutputDirectory, or one opened
// for the call when a member is to be written). StopAfter (a member's table index, or -1):
// the decoding ends once that member is done, unless it ends the block. Returns one result
// per member, in table order: Installed for a written member that took its name; Checksum
// Verified (and Failure None) for a member that matched its digest; a Skip member's result
// says "not extracted". Every member fails alike (Damaged) when the block's range,
// header or descriptors are damaged (EntryLayoutProblem, ReadBlockInfo), and nothing is
// created. A member whose file cannot be created or written fails alone. Progress: as
// TEntryProgress says for a member, to Context.Progress and then to the sink the component
// had. Raises only what the component raises in its set-up (and a lack of memory).
std::vector<TEntryResult> ExtractBlock(TExtractionContext& Context, const std::string& ArchivePath,
                                       const std::string& DestDir, const TEntryUnit& Unit,
                                       std::span<const TMemberAction> Actions, bool ReplaceExisting = true,
                                       std::int32_t StopAfter = -1);

}  // namespace lumetra::ppacker
