// Byte buffers in tests and benchmarks: integer fields at an offset of a buffer (over the
// project's byte-order helpers), and whole files read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "byteorder/byteorder.h"

namespace lumetra::test_support {

using Bytes = std::vector<std::uint8_t>;

// REQUIRES: the field lies inside bytes.
inline std::int32_t LoadLe32(const Bytes& bytes, std::size_t at) {
  return byteorder::LoadLeInt32(bytes.data() + at);
}
inline void StoreLe32(Bytes& bytes, std::size_t at, std::int32_t value) {
  byteorder::StoreLe32(bytes.data() + at, static_cast<std::uint32_t>(value));
}
inline void StoreLe16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  byteorder::StoreLe16(bytes.data() + at, value);
}
// The four bytes of value as stored.
inline Bytes Le32(std::int32_t value) {
  Bytes bytes(4);
  StoreLe32(bytes, 0, value);
  return bytes;
}

// Unsigned 32-bit fields over any contiguous buffer of bytes (Bytes, or a std::string holding
// a file's image). REQUIRES: the field lies inside bytes.
template <class Buffer>
std::uint32_t LoadLeU32(const Buffer& bytes, std::size_t at) {
  return byteorder::LoadLe32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}
template <class Buffer>
void StoreLeU32(Buffer& bytes, std::size_t at, std::uint32_t value) {
  byteorder::StoreLe32(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, value);
}

// Bytes written as pairs of hex digits, blanks between them ignored: "40 80 00 61".
// REQUIRES: every other character is a hex digit, in pairs.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The whole file; empty when it cannot be read.
inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Creates or replaces the file with exactly these bytes.
inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lumetra::test_support
