// Installers whose entry carries a checksum trailer in one of the states that readers must
// tell apart, made from an intact installer image built with trailers. Shared by the
// archive, lmpack and installer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/ppackerunit.h"
#include "test_support/bytes.h"
#include "test_support/in_memory.h"

namespace lumetra::ppacker::testing {

enum class TrailerCase {
  Intact,              // a trailer whose digest is right
  FlipWithTrailer,     // one bit of the stream flipped; it still decodes, to other bytes
  FlipWithoutTrailer,  // the same flip in an entry without the flag whose trailer lies outside it
  BadMagic,            // the trailer's first byte changed
  ShortTrailer,        // EndPos cuts the trailer to 22 bytes
  EndPosEarly,         // EndPos 32 bytes early (bit 5 flipped): the entry ends with its stream
  FlagCleared,         // the flags byte cleared: the trailer is found by its magic
  UnknownFlag,         // a reserved flag bit set besides the trailer's
};

struct TrailerCaseInfo {
  TrailerCase kind;
  const char* name;
  bool damaged;       // whether a reader that knows the trailer must call the entry damaged
  bool verified;      // intact entries: whether a trailer vouches for the decoded bytes
  const char* reason; // damaged entries: what lmpack says about it (part of the message)
};

inline const std::vector<TrailerCaseInfo>& TrailerCases() {
  static const std::vector<TrailerCaseInfo> cases = {
      {TrailerCase::Intact, "intact trailer", false, true, ""},
      {TrailerCase::FlipWithTrailer, "flipped bit, trailer", true, false,
       "checksum mismatch: the decoded data differs from what was packed"},
      // Undetectable without a trailer: the stream decodes to its declared size.
      {TrailerCase::FlipWithoutTrailer, "flipped bit, no trailer", false, false, ""},
      {TrailerCase::BadMagic, "trailer with a bad magic", true, false,
       "the entry does not end in the checksum trailer its record announces (bad magic)"},
      {TrailerCase::ShortTrailer, "trailer cut short", true, false,
       "the entry does not end in the checksum trailer its record announces (bad magic)"},
      {TrailerCase::EndPosEarly, "EndPos 32 bytes early", true, false,
       "the entry does not end in the checksum trailer its record announces (bad magic)"},
      // Installers built before the flag carry none: the trailer is still found and checked.
      {TrailerCase::FlagCleared, "flags byte cleared", false, true, ""},
      {TrailerCase::UnknownFlag, "reserved flag set", true, false,
       "the record marks features this version does not support (flags 0x05)"},
  };
  return cases;
}

namespace trailer_detail {

using test_support::LoadLeU32;
using test_support::StoreLeU32;

inline std::size_t Record(const std::vector<std::uint8_t>& image, std::size_t index) {
  const std::uint32_t count = LoadLeU32(image, image.size() - 4);
  return image.size() - 4 - 428 * count + 428 * index;
}

// Decodes stream alone; the decoded bytes when it decodes cleanly and takes all of it.
inline std::optional<std::vector<std::uint8_t>> DecodeWhole(const std::vector<std::uint8_t>& stream) {
  test_support::Decoded decoded = test_support::DecodeInMemory(stream);
  if (decoded.result.Outcome != lzrw1::TOutcome::Ok) return std::nullopt;
  if (decoded.taken != static_cast<std::int64_t>(stream.size())) return std::nullopt;
  return std::move(decoded.bytes);
}

}  // namespace trailer_detail

// The first single-bit flip in the body of entry index's stream (the entry ends with a
// trailer) after which the stream still decodes to its declared size, takes exactly as
// many bytes, and gives other bytes: damage that only a checksum can catch. Returns the
// file offset and the bit mask.
inline std::pair<std::size_t, std::uint8_t> DecodableFlip(const std::vector<std::uint8_t>& image,
                                                          std::size_t index) {
  using namespace trailer_detail;
  const std::size_t record = Record(image, index);
  const std::size_t start = LoadLeU32(image, record + 16);
  const std::size_t end = LoadLeU32(image, record + 20) - static_cast<std::size_t>(kTrailerSize);
  std::vector<std::uint8_t> stream(image.begin() + static_cast<std::ptrdiff_t>(start),
                                   image.begin() + static_cast<std::ptrdiff_t>(end));
  const auto intact = DecodeWhole(stream);
  if (!intact) throw std::logic_error("the intact entry does not decode");
  for (std::size_t at = 8; at < stream.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      const auto mask = static_cast<std::uint8_t>(1u << bit);
      stream[at] ^= mask;
      const auto decoded = DecodeWhole(stream);
      stream[at] ^= mask;
      if (decoded && *decoded != *intact) return {start + at, mask};
    }
  }
  throw std::logic_error("no single-bit flip of the entry still decodes");
}

// The image with entry index put into the state of kind. image was built with trailers.
inline std::vector<std::uint8_t> WithTrailerCase(std::vector<std::uint8_t> image, std::size_t index,
                                                 TrailerCase kind) {
  using namespace trailer_detail;
  const std::size_t flags = Record(image, index) + kEntryFlagsOffset;
  const std::size_t end_field = Record(image, index) + 20;
  const std::uint32_t end = LoadLeU32(image, end_field);
  switch (kind) {
    case TrailerCase::Intact:
      break;
    case TrailerCase::FlipWithTrailer: {
      const auto [at, mask] = DecodableFlip(image, index);
      image[at] ^= mask;
      break;
    }
    case TrailerCase::FlipWithoutTrailer: {
      const auto [at, mask] = DecodableFlip(image, index);
      image[at] ^= mask;
      // The entry now ends with its stream, as one built without trailers; the trailer's
      // bytes belong to no entry.
      StoreLeU32(image, end_field, end - static_cast<std::uint32_t>(kTrailerSize));
      image[flags] = 0;
      break;
    }
    case TrailerCase::EndPosEarly:
      StoreLeU32(image, end_field, end - static_cast<std::uint32_t>(kTrailerSize));
      break;
    case TrailerCase::FlagCleared:
      image[flags] = 0;
      break;
    case TrailerCase::UnknownFlag:
      image[flags] |= 0x04;  // relative UTF-8 names: a bit this reader does not know
      break;
    case TrailerCase::BadMagic:
      image[end - static_cast<std::size_t>(kTrailerSize)] ^= 0x20;
      break;
    case TrailerCase::ShortTrailer:
      StoreLeU32(image, end_field, end - 10);
      break;
  }
  return image;
}

// The image as a builder without trailers writes it: every entry's last 32 bytes (its
// trailer) and its record's flag removed, the streams back to back again, the padding that makes the length a
// multiple of 8, and the records with the offsets that follow. The entries of image lie
// back to back in entry order after the stub, as the builder writes them.
inline std::vector<std::uint8_t> StripTrailers(const std::vector<std::uint8_t>& image) {
  using namespace trailer_detail;
  const std::uint32_t count = LoadLeU32(image, image.size() - 4);
  const std::size_t table = Record(image, 0);
  const std::size_t first = LoadLeU32(image, table + 16);
  std::vector<std::uint8_t> out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::uint8_t> records(image.begin() + static_cast<std::ptrdiff_t>(table), image.end());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = LoadLeU32(image, table + 428 * i + 16);
    const std::size_t end = LoadLeU32(image, table + 428 * i + 20) - static_cast<std::size_t>(kTrailerSize);
    records[428 * i + kEntryFlagsOffset] = 0;
    StoreLeU32(records, 428 * i + 16, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(start),
               image.begin() + static_cast<std::ptrdiff_t>(end));
    StoreLeU32(records, 428 * i + 20, static_cast<std::uint32_t>(out.size()));
  }
  while ((out.size() + records.size()) % 8 != 0) out.push_back(0);
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

}  // namespace lumetra::ppacker::testing
