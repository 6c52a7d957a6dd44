// The checksum trailer of a payload entry (docs/formats/archive.md, "Checksum trailer").
//
// An entry may end with 32 bytes behind its compressed stream: the magic "LMCHECK", a kind
// byte (1: XXH3-128), the decoded length (uint64, little-endian) and the XXH3-128 digest
// of the decoded bytes (seed 0, canonical byte order: high 64 bits first, big-endian).
// The decoder stops by the stream header's size, so readers that know nothing of the
// trailer never read it; readers that do find it exactly at the stream's end, which only
// decoding tells (Tlzrw1::StreamLength), and the entry's EndPos includes it.
//
// DigestingStream computes the digest while the bytes go through, so neither the builder
// nor the extraction reads anything twice or holds more than the hash state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "LZRW1/streams.h"
#include "ppackerunit/ppackerunit.h"

namespace lumetra::ppacker {

inline constexpr std::int64_t kTrailerSize = 32;
inline constexpr char kTrailerMagic[7] = {'L', 'M', 'C', 'H', 'E', 'C', 'K'};
inline constexpr std::uint8_t kTrailerXxh3_128 = 1;  // the one kind there is

using EntryDigest = std::array<std::uint8_t, 16>;

// What a trailer records about an entry's decoded bytes.
struct EntryTrailer {
  std::uint64_t Length = 0;
  EntryDigest Digest{};
};

// The 32 bytes of a trailer as stored.
std::array<std::uint8_t, kTrailerSize> StoreTrailer(const EntryTrailer& Trailer);

// XXH3-128 of a byte sequence fed in pieces, with its length.
class Digester {
 public:
  Digester();
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  void Update(const void* Bytes, std::size_t Count);
  // The trailer that describes the bytes fed so far.
  EntryTrailer Result() const;
  std::uint64_t Length() const { return length_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t length_ = 0;
};

// A stream that passes everything on to Base and digests every byte that goes through it:
// the bytes Base accepts on Write and the bytes it hands out on Read. Base may be null for
// writes (the bytes are digested and counted only). A seek that moves the position breaks
// the sequence: Sequential() is false from then on and the digest describes nothing.
class DigestingStream final : public lzrw1::TStream {
 public:
  explicit DigestingStream(lzrw1::TStream* Base) : base_(Base) {}

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, lzrw1::SeekOrigin Origin) override;
  std::int64_t Size() override;

  EntryTrailer Result() const { return digester_.Result(); }
  std::uint64_t Length() const { return digester_.Length(); }
  bool Sequential() const { return sequential_; }

 private:
  lzrw1::TStream* base_;
  Digester digester_;
  bool sequential_ = true;
};

// What lies between the end of an entry's compressed stream and the entry's EndPos.
enum class TrailerState : std::uint8_t {
  None,     // the stream ends exactly at EndPos: an entry without a trailer
  Present,  // a well-formed trailer of a known kind fills the bytes exactly
  Damaged,  // anything else: the entry is damaged
};

struct TrailerReading {
  TrailerState State = TrailerState::None;
  EntryTrailer Trailer;  // when Present
  std::string Problem;   // when Damaged: why, in a few words
};

// Reads what follows the stream of Entry, whose decoded stream was StreamLength bytes long
// (Tlzrw1::StreamLength after a successful Decompress) and gave DecodedLength bytes, from
// Archive. The stream must not reach past EndPos, and the bytes from its end to EndPos
// must be nothing or exactly one trailer: magic, kind 1, and 32 bytes in all. One stream
// does not tell where it ends: an LZH stream of no data, whose body the decoder never
// reads (StreamLength 8, DecodedLength 0); its trailer, if any, is the entry's last 32
// bytes when they begin with the magic. The position of Archive is not restored.
TrailerReading ReadEntryTrailer(lzrw1::TStream& Archive, const TFileEntry& Entry,
                                std::int64_t StreamLength, std::uint64_t DecodedLength);

// Whether a trailer's claims hold for the decoded bytes described by Decoded; empty when
// they do, else the reason ("checksum mismatch", or the lengths).
std::string TrailerMismatch(const EntryTrailer& Stored, const EntryTrailer& Decoded);

// The verdict on an entry whose stream decoded cleanly: what follows the stream
// (ReadEntryTrailer) and, when that is a trailer, whether it describes Decoded (the
// DigestingStream result of the decoded bytes). Empty when the entry is sound; Verified is
// set when a trailer was there and matched.
std::string VerifyEntry(lzrw1::TStream& Archive, const TFileEntry& Entry, std::int64_t StreamLength,
                        const EntryTrailer& Decoded, bool& Verified);

// Whether the last 32 bytes of Entry look like a trailer (magic and kind), without
// decoding: what a listing shows. Decoding (ReadEntryTrailer) is what decides.
bool EntryEndsWithTrailer(lzrw1::TStream& Archive, const TFileEntry& Entry);

// "0123...ef": the digest in hex, as stored.
std::string DigestHex(const EntryDigest& Digest);

}  // namespace lumetra::ppacker
