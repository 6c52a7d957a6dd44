// Integers in stored and sent bytes, written out at every access: little-endian 16-, 32- and
// 64-bit fields (stream headers, entry records and trailers, the progress record, PE fields)
// and the
// big-endian 16-bit control words and items of LZRW1/KH blocks. Nothing is cast over bytes,
// so the result is the same on any host and at any alignment.
//
// REQUIRES: p points to at least 2, 4 or 8 valid bytes (16-, 32-, 64-bit). Thread-safe.
#pragma once

#include <cstdint>

namespace lumetra::byteorder {

constexpr std::uint16_t LoadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8);
}

constexpr std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// A signed 32-bit field (two's complement), as most counts and offsets are stored.
constexpr std::int32_t LoadLeInt32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(LoadLe32(p));
}

constexpr void StoreLe16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

// Takes a signed value as its two's complement bits.
constexpr void StoreLe32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

constexpr std::uint64_t LoadLe64(const std::uint8_t* p) {
  return std::uint64_t{LoadLe32(p)} | std::uint64_t{LoadLe32(p + 4)} << 32;
}

constexpr void StoreLe64(std::uint8_t* p, std::uint64_t value) {
  StoreLe32(p, static_cast<std::uint32_t>(value));
  StoreLe32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

constexpr std::uint16_t LoadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]});
}

constexpr void StoreBe16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

}  // namespace lumetra::byteorder
