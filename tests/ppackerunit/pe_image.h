// The smallest file that readers take for a PE program image: a DOS header pointing at
// "PE\0\0", a COFF header without sections and a PE32 optional header with 16 empty data
// directories, whose SizeOfHeaders is the whole file. A bare installer program, for tests
// that need to tell one from a file that holds more than its image.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumetra::ppacker::testing {

inline std::vector<std::uint8_t> BareProgramImage(std::size_t size = 512) {
  std::vector<std::uint8_t> pe(size, 0);
  auto store = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) pe[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  constexpr std::size_t kPe = 0x80;
  constexpr std::size_t kOptional = kPe + 24;
  pe[0] = 'M';
  pe[1] = 'Z';
  store(0x3C, kPe, 4);
  std::memcpy(pe.data() + kPe, "PE\0\0", 4);
  store(kPe + 4, 0x14C, 2);                              // Machine: i386
  store(kPe + 20, 224, 2);                               // SizeOfOptionalHeader
  store(kOptional, 0x10B, 2);                            // PE32
  store(kOptional + 60, static_cast<std::uint32_t>(size), 4);  // SizeOfHeaders
  store(kOptional + 92, 16, 4);                          // NumberOfRvaAndSizes
  return pe;
}

}  // namespace lumetra::ppacker::testing
