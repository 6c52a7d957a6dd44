// The smallest Windows program the PE readers and writers take as one: a 32-bit image with a
// DOS header, PE headers with room for more section headers, and one code section of 512
// bytes ("ret"). It does nothing, but its headers are what the resource writer checks, so
// tests can stand it in for the installer program where a real one is not built.
#pragma once

#include <cstdint>
#include <string>

#include "byteorder/byteorder.h"

namespace lumetra::test_support {

inline std::string TinyProgram() {
  constexpr std::size_t kPe = 0x40;               // e_lfanew
  constexpr std::size_t kOptional = kPe + 4 + 20;  // after the signature and the file header
  constexpr std::size_t kSections = kOptional + 0xE0;
  std::string image(0x400, '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(image.data());
  b[0] = 'M', b[1] = 'Z';
  byteorder::StoreLe32(b + 0x3C, kPe);
  b[kPe] = 'P', b[kPe + 1] = 'E';
  byteorder::StoreLe16(b + kPe + 4, 0x014C);       // i386
  byteorder::StoreLe16(b + kPe + 6, 1);            // one section
  byteorder::StoreLe16(b + kPe + 20, 0xE0);        // size of the optional header
  byteorder::StoreLe16(b + kPe + 22, 0x0102);      // executable, 32-bit
  std::uint8_t* o = b + kOptional;
  byteorder::StoreLe16(o + 0, 0x010B);             // PE32
  byteorder::StoreLe32(o + 4, 0x200);              // size of code
  byteorder::StoreLe32(o + 16, 0x1000);            // entry point
  byteorder::StoreLe32(o + 20, 0x1000);            // base of code
  byteorder::StoreLe32(o + 24, 0x2000);            // base of data
  byteorder::StoreLe32(o + 28, 0x400000);          // image base
  byteorder::StoreLe32(o + 32, 0x1000);            // section alignment
  byteorder::StoreLe32(o + 36, 0x200);             // file alignment
  byteorder::StoreLe16(o + 40, 4);                 // operating system version
  byteorder::StoreLe16(o + 48, 4);                 // subsystem version
  byteorder::StoreLe32(o + 56, 0x2000);            // size of image
  byteorder::StoreLe32(o + 60, 0x200);             // size of headers
  byteorder::StoreLe16(o + 68, 2);                 // GUI
  byteorder::StoreLe32(o + 72, 0x100000);          // stack reserve
  byteorder::StoreLe32(o + 76, 0x1000);            // stack commit
  byteorder::StoreLe32(o + 80, 0x100000);          // heap reserve
  byteorder::StoreLe32(o + 84, 0x1000);            // heap commit
  byteorder::StoreLe32(o + 92, 16);                // data directories
  std::uint8_t* s = b + kSections;
  const char name[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(name[i]);
  byteorder::StoreLe32(s + 8, 0x200);              // virtual size
  byteorder::StoreLe32(s + 12, 0x1000);            // virtual address
  byteorder::StoreLe32(s + 16, 0x200);             // size of raw data
  byteorder::StoreLe32(s + 20, 0x200);             // pointer to raw data
  byteorder::StoreLe32(s + 36, 0x60000020);        // code, execute, read
  b[0x200] = 0xC3;
  return image;
}

}  // namespace lumetra::test_support
