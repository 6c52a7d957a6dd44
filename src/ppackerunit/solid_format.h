// The stored layout of a solid block (docs/formats/archive.md, "Solid blocks").
//
// A solid block codes several consecutive entries (its members) as one compressed stream,
// so that the coder sees what the files share. Every member's record has flags bit 1
// (kEntrySolidMember) and the same StartPos and EndPos: the block's whole run, which is
//
//   header (16 bytes) | one compressed stream | one descriptor (32 bytes) per member
//
// The header: the magic "LMSOLID" (no method id, so a reader that knows no blocks fails to
// decode it instead of installing its bytes), the kind of the members' digests (1:
// XXH3-128, as a checksum trailer's), the number of members and the table index of the
// first. The stream decodes to the members' bytes one after the other, in table order; a
// member's descriptor gives its length, the filter applied to its bytes alone (0 none,
// 1 the x86 branch filter, positions counted from the member's first byte) and the digest
// of its original bytes. The descriptors come behind the stream because the builder learns
// the digests while it codes the files.
//
// These functions only store and parse the fixed-size parts; what a reader checks beyond
// each field (the member count against the table, the lengths against the stream) is the
// reader's. Header-only; thread-safe: no state.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "byteorder/byteorder.h"
#include "ppackerunit/checksum.h"

namespace lumetra::ppacker {

inline constexpr char kSolidMagic[7] = {'L', 'M', 'S', 'O', 'L', 'I', 'D'};
inline constexpr std::uint8_t kSolidXxh3_128 = 1;  // the one kind of member digest there is
inline constexpr std::int64_t kBlockHeaderSize = 16;
inline constexpr std::int64_t kMemberDescriptorSize = 32;
// A block holds at most this many original bytes in all (and so does each member).
inline constexpr std::uint64_t kMaxBlockOriginalSize = 0x7FFFFFFF;

enum class TMemberFilter : std::uint8_t {
  None = 0,
  X86 = 1,  // lzma::ConvertX86 over the member's bytes, positions from its first byte
};

struct TBlockHeader {
  std::uint32_t Members = 0;  // 1 .. 501
  std::uint32_t First = 0;    // table index of the first member
};

struct TMemberDescriptor {
  TMemberFilter Filter = TMemberFilter::None;
  std::uint64_t Length = 0;  // the member's original size
  EntryDigest Digest{};      // XXH3-128 of its original bytes, as in a checksum trailer
};

inline std::array<std::uint8_t, kBlockHeaderSize> StoreBlockHeader(const TBlockHeader& Header) {
  std::array<std::uint8_t, kBlockHeaderSize> bytes{};
  std::memcpy(bytes.data(), kSolidMagic, sizeof kSolidMagic);
  bytes[7] = kSolidXxh3_128;
  byteorder::StoreLe32(bytes.data() + 8, Header.Members);
  byteorder::StoreLe32(bytes.data() + 12, Header.First);
  return bytes;
}

// Parses the 16 bytes of a block header. False with Problem set when the magic or the kind
// is not one this reader knows.
inline bool ParseBlockHeader(std::span<const std::uint8_t, kBlockHeaderSize> Bytes,
                             TBlockHeader& Header, std::string& Problem) {
  if (std::memcmp(Bytes.data(), kSolidMagic, sizeof kSolidMagic) != 0) {
    Problem = "its solid block does not start with the block header";
    return false;
  }
  if (Bytes[7] != kSolidXxh3_128) {
    Problem = "its solid block has a kind of member checksum this version does not know";
    return false;
  }
  Header.Members = byteorder::LoadLe32(Bytes.data() + 8);
  Header.First = byteorder::LoadLe32(Bytes.data() + 12);
  return true;
}

inline std::array<std::uint8_t, kMemberDescriptorSize> StoreMemberDescriptor(
    const TMemberDescriptor& Descriptor) {
  std::array<std::uint8_t, kMemberDescriptorSize> bytes{};
  bytes[0] = static_cast<std::uint8_t>(Descriptor.Filter);
  byteorder::StoreLe64(bytes.data() + 8, Descriptor.Length);
  std::memcpy(bytes.data() + 16, Descriptor.Digest.data(), Descriptor.Digest.size());
  return bytes;
}

// Parses the 32 bytes of a member descriptor. False with Problem set for a filter this
// reader does not know, reserved bytes that are not zero, or a length above
// kMaxBlockOriginalSize.
inline bool ParseMemberDescriptor(std::span<const std::uint8_t, kMemberDescriptorSize> Bytes,
                                  TMemberDescriptor& Descriptor, std::string& Problem) {
  if (Bytes[0] > static_cast<std::uint8_t>(TMemberFilter::X86)) {
    Problem = "its solid block names a filter this version does not know";
    return false;
  }
  for (std::size_t i = 1; i < 8; ++i) {
    if (Bytes[i] != 0) {
      Problem = "its solid block's member description has reserved bytes set";
      return false;
    }
  }
  Descriptor.Filter = static_cast<TMemberFilter>(Bytes[0]);
  Descriptor.Length = byteorder::LoadLe64(Bytes.data() + 8);
  if (Descriptor.Length > kMaxBlockOriginalSize) {
    Problem = "its solid block gives a member a length above 2 GiB";
    return false;
  }
  std::memcpy(Descriptor.Digest.data(), Bytes.data() + 16, Descriptor.Digest.size());
  return true;
}

}  // namespace lumetra::ppacker
