// The x86 branch filter: see x86_filter.h.
#include "LZMA/x86_filter.h"

namespace lumetra::lzma {
namespace {

constexpr std::uint32_t kOperandMask = (1u << 25) - 1;  // positions modulo 2^25
constexpr std::uint32_t kSignBit = 1u << 24;

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A 25-bit value, sign-extended from bit 24 to 32 bits.
std::uint32_t SignExtend25(std::uint32_t v) {
  v &= kOperandMask;
  return (v & kSignBit) != 0 ? v | ~kOperandMask : v;
}

}  // namespace

std::size_t ConvertX86(std::span<std::uint8_t> data, std::uint32_t position,
                       TX86Direction direction, bool last) {
  const std::size_t size = data.size();
  std::size_t i = 0;
  while (i + 5 <= size) {
    const std::uint8_t op = data[i];
    if (op != 0xE8 && op != 0xE9) {
      ++i;
      continue;
    }
    // From here the 5 bytes are one unit whether the operand is converted or not: the scan
    // never starts inside them, so no later conversion changes them and decoding sees the
    // same units, with the same top bytes, at the same places.
    std::uint8_t* const operand = data.data() + i + 1;
    const std::uint8_t top = operand[3];
    if (top != 0x00 && top != 0xFF) {
      i += 5;
      continue;
    }
    // The end of the instruction, in the whole data.
    const std::uint32_t end = position + static_cast<std::uint32_t>(i) + 5;
    const std::uint32_t value = Load32(operand);
    const std::uint32_t converted =
        direction == TX86Direction::Encode ? value + end : value - end;
    Store32(operand, SignExtend25(converted));
    i += 5;
  }
  return last ? size : i;
}

bool LooksLikeX86PE(std::span<const std::uint8_t> head) {
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  const std::uint32_t pe = Load32(head.data() + 0x3C);
  if (pe > head.size() || head.size() - pe < 6) return false;
  const std::uint8_t* const p = head.data() + pe;
  if (p[0] != 'P' || p[1] != 'E' || p[2] != 0 || p[3] != 0) return false;
  const unsigned machine = p[4] | unsigned{p[5]} << 8;
  return machine == 0x014C || machine == 0x8664;
}

}  // namespace lumetra::lzma
