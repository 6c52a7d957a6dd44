// Data from fixed seeds, the same on every run and host, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "test_support/bytes.h"

namespace lumetra::test_support {

// Pseudo-random bytes (xorshift32): incompressible for both methods.
inline Bytes RandomBytes(std::size_t n, std::uint32_t seed = 0x2545F491u) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Pseudo-random bytes from std::mt19937 (its low byte per draw).
inline Bytes MersenneBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Words and numbers: compressible, but not trivially.
inline Bytes TextBytes(std::size_t n) {
  static const char* const kWords[] = {"lumetra ", "screen ", "saver ", "window ", "splash ",
                                       "install ", "entry ", "block ", "stream ", "\r\n"};
  Bytes out;
  out.reserve(n);
  std::uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* word = kWords[(x >> 16) % 10];
    for (const char* p = word; *p != 0 && out.size() < n; ++p) out.push_back(static_cast<std::uint8_t>(*p));
    if (((x >> 8) & 7) == 0 && out.size() < n) out.push_back(static_cast<std::uint8_t>('0' + (x >> 20) % 10));
  }
  return out;
}

}  // namespace lumetra::test_support
