// The checksum trailer of a payload entry (docs/formats/archive.md, "Checksum trailer").
//
// An entry may end with 32 bytes behind its compressed stream: the magic "LMCHECK", a kind
// byte (1: XXH3-128), the decoded length (uint64, little-endian) and the XXH3-128 digest
// of the decoded bytes (seed 0, canonical byte order: high 64 bits first, big-endian).
// The decoder stops by the stream header's size, so readers that know nothing of the
// trailer never read it. The entry's EndPos includes it, and the record's flags byte says
// that it is there (kEntryHasTrailer): readers that know it take the entry's last 32 bytes
// as the trailer, decode the stream from the bytes before it only, and require the stream
// to end exactly where the trailer begins (Tlzrw1::StreamLength).
//
// DigestingStream computes the digest while the bytes go through, so neither the builder
// nor the extraction reads anything twice or holds more than the hash state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "io/streams.h"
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
class DigestingStream final : public io::TStream {
 public:
  explicit DigestingStream(io::TStream* Base) : base_(Base) {}

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, io::SeekOrigin Origin) override;
  std::int64_t Size() override;

  EntryTrailer Result() const { return digester_.Result(); }
  std::uint64_t Length() const { return digester_.Length(); }
  bool Sequential() const { return sequential_; }

 private:
  io::TStream* base_;
  Digester digester_;
  bool sequential_ = true;
};

// How an entry ends, told before it is decoded: from its record's flags and its last 32
// bytes. An entry ends in a checksum trailer when its record says so (kEntryHasTrailer),
// and also when, without the flag, its last 32 bytes begin with the trailer's magic (the
// entries of installers built before the flag). Its stream must then end exactly where the
// trailer begins, and is decoded from the bytes before it only.
struct EntryEnding {
  bool HasTrailer = false;
  std::int64_t StreamEnd = 0;  // where the stream must end: the trailer's start, or EndPos
  EntryTrailer Trailer;        // when HasTrailer
  std::string Problem;         // not empty: the entry is damaged (or needs a later reader)
};

// Reads the ending of Entry from Archive. Problem is set when the record carries flags this
// reader does not know, when it announces a trailer that is not there (too short an entry,
// no magic, or bytes that cannot be read), or when the trailer is of an unknown kind. The
// position of Archive is not restored.
EntryEnding ReadEntryEnding(io::TStream& Archive, const TFileEntry& Entry);

// Whether a trailer's claims hold for the decoded bytes described by Decoded; empty when
// they do, else the reason ("checksum mismatch", or the lengths).
std::string TrailerMismatch(const EntryTrailer& Stored, const EntryTrailer& Decoded);

// The verdict on an entry whose stream, decoded with its input bounded at Ending.StreamEnd,
// came out cleanly: StreamLength bytes long (Tlzrw1::StreamLength, header included) and
// described by Decoded (the DigestingStream result of the decoded bytes). The stream must
// end exactly at Ending.StreamEnd and, with a trailer, Decoded must match it. One stream
// does not tell where it ends: an LZH stream of no data, whose body the decoder never reads
// (StreamLength 8, no decoded bytes); its body is not checked. Empty when the entry is
// sound; Verified is set when a trailer was there and matched.
std::string VerifyEntry(const EntryEnding& Ending, const TFileEntry& Entry, std::int64_t StreamLength,
                        const EntryTrailer& Decoded, bool& Verified);

// "0123...ef": the digest in hex, as stored.
std::string DigestHex(const EntryDigest& Digest);

}  // namespace lumetra::ppacker
