// The 8-byte header of a compressed stream (docs/formats/stream.md): the method id and the
// original size, both little-endian int32, then the body. And the most bytes a body of a
// given length can decode to, so that a reader can refuse a size field that the bytes
// behind it cannot back before it writes anything. Thread-safe: nothing here has state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumetra::lzrw1 {

inline constexpr std::int32_t IdLZRW1KH = 0x4C5A5257;  // "WRZL" as stored
inline constexpr std::int32_t IdLZH = 0x4C5A4821;      // "!HZL" as stored
inline constexpr std::int32_t IdLZMA = 0x4C5A4D41;     // "AMZL" as stored

inline constexpr std::size_t kMethodIdOffset = 0;
inline constexpr std::size_t kOriginalSizeOffset = 4;
inline constexpr std::int32_t kStreamHeaderSize = 8;

// Whether id is the id of a method of the table (LZRW1/method.h).
bool IsMethodId(std::int32_t id);

struct TStreamHeader {
  std::int32_t Id = 0;            // method id; set once 4 bytes were there
  std::int32_t OriginalSize = 0;  // set once the id is known and 8 bytes were there
};

enum class THeaderStatus : std::uint8_t {
  Ok,
  TooShort,      // fewer than 4 bytes: no method id
  UnknownId,     // the first 4 bytes are no method's id
  Truncated,     // a method id, but the stream ends inside the header
  NegativeSize,  // the original size field is negative
};

// Parses the header at the start of bytes (which may hold more of the stream, or less than a
// whole header). Fills what it could read into header; returns how the header stands.
THeaderStatus ParseStreamHeader(std::span<const std::uint8_t> bytes, TStreamHeader& header);

// The most bytes that a stream of method id and total length stream_length (header included)
// can decode to: its method's bound (TMethod::MaxDecodedSize) for the body behind the header.
// REQUIRES: IsMethodId(id).
std::int64_t MaxDecodedSize(std::int32_t id, std::int64_t stream_length);

}  // namespace lumetra::lzrw1
