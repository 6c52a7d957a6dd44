// The checksum trailer: storing it, digesting bytes on their way through, and reading what
// follows an entry's stream.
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

using lzrw1::SeekOrigin;
using lzrw1::TStream;

namespace {

constexpr std::size_t kMagicSize = sizeof kTrailerMagic;  // 7
constexpr std::size_t kKindOffset = 7;
constexpr std::size_t kLengthOffset = 8;
constexpr std::size_t kDigestOffset = 16;
static_assert(kDigestOffset + std::tuple_size_v<EntryDigest> == kTrailerSize);

using byteorder::LoadLe64;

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

bool HasMagicAndKind(const std::uint8_t* bytes) {
  return std::memcmp(bytes, kTrailerMagic, kMagicSize) == 0 &&
         bytes[kKindOffset] == kTrailerXxh3_128;
}

}  // namespace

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
  XXH3_state_t* xxh = nullptr;
};

Digester::Digester() : state_(std::make_unique<State>()) {
  state_->xxh = XXH3_createState();
  if (state_->xxh == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state_->xxh);
}

Digester::~Digester() {
  if (state_) XXH3_freeState(state_->xxh);
}

void Digester::Update(const void* Bytes, std::size_t Count) {
  if (Count == 0) return;
  XXH3_128bits_update(state_->xxh, Bytes, Count);
  length_ += Count;
}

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
  if (base_ == nullptr) return -1;
  const std::int32_t got = base_->Read(Buffer, Count);
  if (got > 0) digester_.Update(Buffer, static_cast<std::size_t>(got));
  return got;
}

std::int32_t DigestingStream::Write(const void* Buffer, std::int32_t Count) {
  if (Count <= 0) return base_ == nullptr ? 0 : base_->Write(Buffer, Count);
  const std::int32_t put = base_ == nullptr ? Count : base_->Write(Buffer, Count);
  // What the base accepted is what the file holds; a short write fails the caller anyway.
  if (put > 0) digester_.Update(Buffer, static_cast<std::size_t>(std::min(put, Count)));
  return put;
}

std::int64_t DigestingStream::Seek(std::int64_t Offset, SeekOrigin Origin) {
  if (base_ == nullptr) {
    if (Offset == 0 && Origin == SeekOrigin::Current) {
      return static_cast<std::int64_t>(digester_.Length());
    }
    return -1;
  }
  const std::int64_t before = base_->Seek(0, SeekOrigin::Current);
  const std::int64_t at = base_->Seek(Offset, Origin);
  if (at != before) sequential_ = false;
  return at;
}

std::int64_t DigestingStream::Size() {
  return base_ == nullptr ? static_cast<std::int64_t>(digester_.Length()) : base_->Size();
}

// ---------------------------------------------------------------------------------------

TrailerReading ReadEntryTrailer(TStream& Archive, const TFileEntry& Entry,
                                std::int64_t StreamLength, std::uint64_t DecodedLength) {
  TrailerReading reading;
  std::int64_t stream_end = static_cast<std::int64_t>(Entry.StartPos) + StreamLength;
  const std::int64_t entry_end = Entry.EndPos;
  if (StreamLength == lzrw1::kStreamHeaderSize && DecodedLength == 0) {
    // An LZH stream of no data: the decoder reads nothing of its body (the coder writes
    // two bytes for nothing), so the body's end is not known. A trailer is then the
    // entry's last 32 bytes, if they begin with the magic; the body before it, however
    // long, codes nothing.
    std::uint8_t magic[kMagicSize];
    if (entry_end - stream_end < kTrailerSize ||
        !ReadExactly(Archive, entry_end - kTrailerSize, magic, static_cast<std::int32_t>(kMagicSize)) ||
        std::memcmp(magic, kTrailerMagic, kMagicSize) != 0) {
      return reading;
    }
    stream_end = entry_end - kTrailerSize;
  }
  const std::int64_t rest = entry_end - stream_end;
  if (rest == 0) return reading;

  reading.State = TrailerState::Damaged;
  if (rest < 0) {
    reading.Problem = "the stream runs " + std::to_string(-rest) + " bytes past the end of its entry";
    return reading;
  }
  if (rest != kTrailerSize) {
    reading.Problem = std::to_string(rest) + " bytes after the stream are no checksum trailer";
    return reading;
  }
  std::uint8_t bytes[kTrailerSize];
  if (!ReadExactly(Archive, stream_end, bytes, static_cast<std::int32_t>(kTrailerSize))) {
    reading.Problem = "the checksum trailer cannot be read";
    return reading;
  }
  if (std::memcmp(bytes, kTrailerMagic, kMagicSize) != 0) {
    reading.Problem = "32 bytes after the stream are no checksum trailer (bad magic)";
    return reading;
  }
  if (bytes[kKindOffset] != kTrailerXxh3_128) {
    reading.Problem = "checksum trailer of unknown kind " + std::to_string(bytes[kKindOffset]);
    return reading;
  }
  reading.State = TrailerState::Present;
  reading.Trailer.Length = LoadLe64(bytes + kLengthOffset);
  std::memcpy(reading.Trailer.Digest.data(), bytes + kDigestOffset, reading.Trailer.Digest.size());
  return reading;
}

std::string TrailerMismatch(const EntryTrailer& Stored, const EntryTrailer& Decoded) {
  if (Stored.Length != Decoded.Length) {
    return "checksum mismatch: decoded " + std::to_string(Decoded.Length) +
           " bytes, the checksum trailer records " + std::to_string(Stored.Length);
  }
  if (Stored.Digest != Decoded.Digest) {
    return "checksum mismatch: the decoded data differs from what was packed";
  }
  return {};
}

std::string VerifyEntry(TStream& Archive, const TFileEntry& Entry, std::int64_t StreamLength,
                        const EntryTrailer& Decoded, bool& Verified) {
  Verified = false;
  const TrailerReading reading = ReadEntryTrailer(Archive, Entry, StreamLength, Decoded.Length);
  switch (reading.State) {
    case TrailerState::None: return {};
    case TrailerState::Damaged: return reading.Problem;
    case TrailerState::Present: break;
  }
  std::string mismatch = TrailerMismatch(reading.Trailer, Decoded);
  Verified = mismatch.empty();
  return mismatch;
}

bool EntryEndsWithTrailer(TStream& Archive, const TFileEntry& Entry) {
  const std::int64_t start = static_cast<std::int64_t>(Entry.EndPos) - kTrailerSize;
  if (start - Entry.StartPos < lzrw1::kStreamHeaderSize) return false;  // no room for a header
  std::uint8_t bytes[kTrailerSize];
  return ReadExactly(Archive, start, bytes, static_cast<std::int32_t>(kTrailerSize)) &&
         HasMagicAndKind(bytes);
}

std::string DigestHex(const EntryDigest& Digest) {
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
