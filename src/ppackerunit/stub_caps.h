// The capability mark of an installer program (docs/formats/archive.md, "The stub's
// capability mark"): a short tagged ASCII text inside installer.exe that names the stream
// methods and the record flags the program reads, so that a builder packs nothing the stub
// it is given could not install.
//
//   LUMETRA-STUB-CAPS 1 methods=4C5A5257,4C5A4821,4C5A4D41 flags=03 NUL
//
// The installer carries kStubCapsMark (its start-up reads it once, so that the linker keeps
// it); builders find it by scanning the stub's bytes for kStubCapsTag (ReadStubCaps). A
// program without the mark is an installer from before it: it reads LZRW1/KH and LZH and
// the checksum-trailer flag, nothing else (UnmarkedStubCaps).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/streams.h"

namespace lumetra::ppacker {

// What this build's installer reads: every method id of the method table and kEntryKnownFlags
// (a test holds it to both). The array ends in the NUL that ends the mark.
inline constexpr char kStubCapsMark[] =
    "LUMETRA-STUB-CAPS 1 methods=4C5A5257,4C5A4821,4C5A4D41 flags=03";

// The bytes a mark starts with, and the most bytes a mark may have before its NUL.
inline constexpr std::string_view kStubCapsTag = "LUMETRA-STUB-CAPS ";
inline constexpr std::size_t kStubCapsMaxLength = 256;
// The version of the mark's layout that this reader knows.
inline constexpr int kStubCapsVersion = 1;

// Raised for a stub whose mark cannot be read; the message says what is wrong with it.
class EStubCapsError : public std::runtime_error {
 public:
  explicit EStubCapsError(const std::string& message) : std::runtime_error(message) {}
};

// What a stub reads.
struct TStubCaps {
  bool Marked = false;                // false: no mark, an older stub (UnmarkedStubCaps)
  std::vector<std::int32_t> Methods;  // stream method ids, in the mark's order
  std::uint8_t Flags = 0;             // the record flags (bits) it knows

  bool ReadsMethod(std::int32_t id) const;
};

// What a stub without a mark reads: LZRW1/KH, LZH and the checksum-trailer flag.
TStubCaps UnmarkedStubCaps();

// Reads one mark: Text runs from the tag up to, not including, the NUL. Fields are separated
// by one blank: the tag, the version (kStubCapsVersion), then name=value fields; "methods"
// (ids of 8 upper-case hex digits, separated by commas, at least one, none twice) and
// "flags" (2 upper-case hex digits) must each be there once; fields of other lower-case
// names are left for later versions and skipped. Anything else is an EStubCapsError.
TStubCaps ParseStubCaps(std::string_view Text);

// Finds the mark in the first Length bytes of Stub (from its start; the position is left
// anywhere) and parses it. No mark: UnmarkedStubCaps. EStubCapsError when a mark is there but
// malformed: not ended by a NUL within kStubCapsMaxLength bytes, a byte that is not
// printable ASCII, a field ParseStubCaps refuses, or two marks that differ (identical copies
// are one mark). A read failure is an EStubCapsError too ("cannot read: ...").
TStubCaps ReadStubCaps(io::TStream& Stub, std::int64_t Length);
// The same for the whole file at Path ("cannot open file: ..." when it cannot be opened).
TStubCaps ReadStubCaps(const std::string& Path);

// A method id as people read it: its table name ("LZH"), else "method 0x4C5A4D41".
std::string MethodIdName(std::int32_t Id);
// "LZRW1/KH, LZH, method 0x4C5A4D41": the stub's methods, in its mark's order.
std::string StubMethodNames(const TStubCaps& Caps);

}  // namespace lumetra::ppacker
