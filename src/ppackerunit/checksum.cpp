// The checksum trailer: storing it, digesting bytes on their way through, and reading how
// an entry ends.
//
// xxHash is used header-only (XXH_INLINE_ALL), in every build: the Windows programs get
// the same code as the host tools, and nothing needs linking or shipping.
#include "ppackerunit/checksum.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "LZRW1/stream_header.h"
#include "byteorder/byteorder.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace lumetra::ppacker {

using io::SeekOrigin;
using io::TStream;

namespace {

constexpr std::size_t kMagicSize = sizeof kTrailerMagic;  // 7
// The trailer's layout: the magic in bytes 0 to 6, the kind byte at 7, the little-endian decoded
// length in 8 to 15 and the digest in 16 to 31; the assert below checks that the digest ends
// exactly at kTrailerSize.
constexpr std::size_t kKindOffset = 7;
constexpr std::size_t kLengthOffset = 8;
constexpr std::size_t kDigestOffset = 16;
static_assert(kDigestOffset + std::tuple_size_v<EntryDigest> == kTrailerSize);

using byteorder::LoadLe64;

// Seeks to an absolute offset and fails if the stream lands anywhere else. It then loops over
// short reads until count bytes are in, and fails on any read of zero or less, which can leave the
// buffer partly filled.
bool ReadExactly(TStream& stream, std::int64_t offset, std::uint8_t* buffer, std::int32_t count) {
  if (offset < 0 || stream.Seek(offset, SeekOrigin::Begin) != offset) return false;
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t n = stream.Read(buffer + got, count - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

}  // namespace

// The kind byte is always kTrailerXxh3_128. For example, a Length of 5 is stored as 05 followed by
// seven zero bytes in bytes 8 to 15.
std::array<std::uint8_t, kTrailerSize> StoreTrailer(const EntryTrailer& Trailer) {
  std::array<std::uint8_t, kTrailerSize> bytes{};
  std::memcpy(bytes.data(), kTrailerMagic, kMagicSize);
  bytes[kKindOffset] = kTrailerXxh3_128;
  byteorder::StoreLe64(bytes.data() + kLengthOffset, Trailer.Length);
  std::memcpy(bytes.data() + kDigestOffset, Trailer.Digest.data(), Trailer.Digest.size());
  return bytes;
}

// ---------------------------------------------------------------------------------------

struct Digester::State {
  // Created by the constructor and freed by the destructor.
  XXH3_state_t* xxh = nullptr;
};

// Throws if the hash state cannot be allocated, so a constructed Digester always has one; the
// reset starts the 128-bit hash with the default seed.
Digester::Digester() : state_(std::make_unique<State>()) {
  state_->xxh = XXH3_createState();
  if (state_->xxh == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state_->xxh);
}

Digester::~Digester() {
  if (state_) XXH3_freeState(state_->xxh);
}

// length_ grows only with the bytes actually hashed, so the Length in Result always describes the
// same bytes as the Digest.
void Digester::Update(const void* Bytes, std::size_t Count) {
  if (Count == 0) return;
  XXH3_128bits_update(state_->xxh, Bytes, Count);
  length_ += Count;
}

// Taking the digest leaves the running state untouched, so Result can be called between Updates.
// The canonical form fixes the byte order, so the stored bytes are the same on any host.
EntryTrailer Digester::Result() const {
  EntryTrailer trailer;
  trailer.Length = length_;
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh));
  static_assert(sizeof canonical.digest == std::tuple_size_v<EntryDigest>);
  std::memcpy(trailer.Digest.data(), canonical.digest, trailer.Digest.size());
  return trailer;
}

// ---------------------------------------------------------------------------------------

std::int32_t DigestingStream::Read(void* Buffer, std::int32_t Count) {
  // Without a base there is nothing to read from, so Read reports failure.
  if (base_ == nullptr) return -1;
  const std::int32_t got = base_->Read(Buffer, Count);
  if (got > 0) digester_.Update(Buffer, static_cast<std::size_t>(got));
  return got;
}

std::int32_t DigestingStream::Write(const void* Buffer, std::int32_t Count) {
  // Empty or negative writes pass straight through without digesting anything.
  if (Count <= 0) return base_ == nullptr ? 0 : base_->Write(Buffer, Count);
  // With a null base every byte counts as written, so the digest and length describe what would
  // have been stored.
  const std::int32_t put = base_ == nullptr ? Count : base_->Write(Buffer, Count);
  // What the base accepted is what the file holds; a short write fails the caller anyway.
  if (put > 0) digester_.Update(Buffer, static_cast<std::size_t>(std::min(put, Count)));
  return put;
}

std::int64_t DigestingStream::Seek(std::int64_t Offset, SeekOrigin Origin) {
  // With no base, only a query of the current position works, and it answers the byte count; for
  // example, after 100 bytes written, Seek(0, Current) returns 100.
  if (base_ == nullptr) {
    if (Offset == 0 && Origin == SeekOrigin::Current) {
      return static_cast<std::int64_t>(digester_.Length());
    }
    return -1;
  }
  const std::int64_t before = base_->Seek(0, SeekOrigin::Current);
  const std::int64_t at = base_->Seek(Offset, Origin);
  // A position query or a seek to the current spot keeps the sequence intact; any real move clears
  // sequential_ for good.
  if (at != before) sequential_ = false;
  return at;
}

std::int64_t DigestingStream::Size() {
  return base_ == nullptr ? static_cast<std::int64_t>(digester_.Length()) : base_->Size();
}

// ---------------------------------------------------------------------------------------

EntryEnding ReadEntryEnding(TStream& Archive, const TFileEntry& Entry) {
  EntryEnding ending;
  // Every early return leaves StreamEnd at EndPos, so the whole entry counts as the stream.
  ending.StreamEnd = Entry.EndPos;
  const std::uint8_t flags = EntryFlags(Entry);
  if ((flags & ~kEntryKnownFlags) != 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The flags byte is printed as two hex digits; for example, flags 0xa4 gives "0xa4".
    ending.Problem = std::string("the record marks features this version does not support (flags 0x") +
                     kHex[flags >> 4] + kHex[flags & 0x0F] + ")";
    return ending;
  }
  if ((flags & kEntrySolidMember) != 0) {
    // Its stream is its block's (solid.h): it has no ending of its own to read.
    ending.Problem = "the entry is a member of a solid block, read with its block";
    return ending;
  }
  const bool announced = (flags & kEntryHasTrailer) != 0;
  // Example: StartPos 100 and EndPos 130 give trailer_start 98. The check below then finds -2
  // bytes before the trailer, which is less than a stream header, so no trailer fits.
  const std::int64_t trailer_start = static_cast<std::int64_t>(Entry.EndPos) - kTrailerSize;
  std::uint8_t bytes[kTrailerSize];
  // Room for a stream header in front of a trailer.
  if (trailer_start - Entry.StartPos < lzrw1::kStreamHeaderSize) {
    if (announced) ending.Problem = "the entry is too short for the checksum trailer its record announces";
    return ending;
  }
  // Without the flag, each of these failures just means the entry has no trailer, and ending stays
  // plain.
  if (!ReadExactly(Archive, trailer_start, bytes, static_cast<std::int32_t>(kTrailerSize))) {
    // Without the flag the entry's end is its stream's; decoding will tell.
    if (announced) ending.Problem = "the checksum trailer cannot be read";
    return ending;
  }
  if (std::memcmp(bytes, kTrailerMagic, kMagicSize) != 0) {
    if (announced) ending.Problem = "the entry does not end in the checksum trailer its record announces (bad magic)";
    return ending;
  }
  // Once the magic has matched, an unknown kind is reported even when the flag is absent.
  if (bytes[kKindOffset] != kTrailerXxh3_128) {
    ending.Problem = "checksum trailer of unknown kind " + std::to_string(bytes[kKindOffset]);
    return ending;
  }
  ending.HasTrailer = true;
  ending.StreamEnd = trailer_start;
  ending.Trailer.Length = LoadLe64(bytes + kLengthOffset);
  std::memcpy(ending.Trailer.Digest.data(), bytes + kDigestOffset, ending.Trailer.Digest.size());
  return ending;
}

std::string TrailerMismatch(const EntryTrailer& Stored, const EntryTrailer& Decoded) {
  // Lengths are compared first, so a length error names both counts; the digests are compared only
  // when the lengths agree.
  if (Stored.Length != Decoded.Length) {
    return "checksum mismatch: decoded " + std::to_string(Decoded.Length) +
           " bytes, the checksum trailer records " + std::to_string(Stored.Length);
  }
  if (Stored.Digest != Decoded.Digest) {
    return "checksum mismatch: the decoded data differs from what was packed";
  }
  return {};
}

std::string VerifyEntry(const EntryEnding& Ending, const TFileEntry& Entry, std::int64_t StreamLength,
                        const EntryTrailer& Decoded, bool& Verified) {
  // Cleared first, so every return without a matching trailer leaves it false.
  Verified = false;
  if (!Ending.Problem.empty()) return Ending.Problem;
  // An LZH stream of no data: the decoder reads nothing of its body (the coder writes two
  // bytes for nothing), so where the body ends is not known; whatever it holds codes
  // nothing. Everything else must end exactly where the trailer, or the entry, does.
  const bool end_unknown = StreamLength == lzrw1::kStreamHeaderSize && Decoded.Length == 0;
  const std::int64_t stream_end = static_cast<std::int64_t>(Entry.StartPos) + StreamLength;
  // Example: StartPos 100, StreamLength 50 and a trailer at 160 give rest 10, which is reported as
  // bytes between the stream and the trailer. A negative rest means the stream overran its end.
  const std::int64_t rest = Ending.StreamEnd - stream_end;
  if (!end_unknown && rest != 0) {
    const char* const where = Ending.HasTrailer ? "its checksum trailer" : "the end of its entry";
    if (rest < 0) return "the stream runs " + std::to_string(-rest) + " bytes past " + where;
    if (Ending.HasTrailer) {
      return std::to_string(rest) + " bytes lie between the stream and its checksum trailer";
    }
    return std::to_string(rest) + " bytes after the stream are no checksum trailer";
  }
  // The stream ends where it must, but with no trailer there is nothing to compare, so the entry
  // is sound but Verified stays false.
  if (!Ending.HasTrailer) return {};
  std::string mismatch = TrailerMismatch(Ending.Trailer, Decoded);
  Verified = mismatch.empty();
  return mismatch;
}

std::string DigestHex(const EntryDigest& Digest) {
  // Writes two lowercase digits per byte, high nibble first and in stored order, so 16 bytes give
  // 32 characters; byte 0x3c becomes "3c".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(Digest.size() * 2);
  for (const std::uint8_t byte : Digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

}  // namespace lumetra::ppacker
