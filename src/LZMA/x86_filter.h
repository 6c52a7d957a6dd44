// The x86 branch filter of LZMA streams (filter byte 1; docs/formats/lzma.md).
//
// x86 code calls and jumps to a few targets from many places. The CALL (E8) and JMP (E9)
// instructions hold their target as a 32-bit displacement from the end of the instruction,
// so every call of one function has another operand. The filter turns each such operand
// into the target's position (the displacement plus the position of the end of the
// instruction, counting from 0 at the start of the data), which repeats, before the data is
// coded, and turns it back after decoding.
//
// Which operands: an E8 or E9 byte whose 4 following bytes hold a displacement in
// -2^24 .. 2^24-1 (the top byte 00 or FF), with all 5 bytes inside the data. The position
// is computed modulo 2^25 and stored sign-extended from bit 24, so a converted operand again
// has the top byte 00 or FF, and the conversion is a one-to-one map of those operands:
// decoding finds the same operands at the same places and restores them exactly, for any
// input (code or not). An E8 or E9 byte with 4 bytes behind it starts a unit of 5 bytes,
// converted or not, and the scan goes on behind the unit (otherwise at the next byte): so
// the scan never starts inside a unit, no conversion touches another unit, and decoding
// meets the same units as encoding. The last 4 bytes of the data never start a unit.
//
// In pieces: Convert handles the bytes of the data it is given, at the data's position
// `position`, and returns how many of them are final; the rest (at most 4 bytes, an E8 or
// E9 whose operand is not complete yet) must be passed again at the front of the next
// piece. With `last` set everything is final. Thread-safe: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumetra::lzma {

enum class TX86Direction : std::uint8_t { Encode, Decode };

// Converts the operands in data (in place) and returns the number of bytes from its start
// that are final. `position` is the offset of data[0] in the whole data (modulo 2^32).
std::size_t ConvertX86(std::span<std::uint8_t> data, std::uint32_t position,
                       TX86Direction direction, bool last);

// The filter over a whole buffer at once (position 0, last).
inline void EncodeX86(std::span<std::uint8_t> data) {
  ConvertX86(data, 0, TX86Direction::Encode, true);
}
inline void DecodeX86(std::span<std::uint8_t> data) {
  ConvertX86(data, 0, TX86Direction::Decode, true);
}

// Whether data begins like a Windows PE image for x86 or x86-64: "MZ", a PE header offset
// (at 0x3C) that lies inside data, "PE\0\0" there and the machine field 0x014C (i386) or
// 0x8664 (AMD64). Pass at least the file's first 4 KiB (or all of it if it is shorter).
bool LooksLikeX86PE(std::span<const std::uint8_t> head);

}  // namespace lumetra::lzma
