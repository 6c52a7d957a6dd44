// One-byte-per-call source and sink for the LZH coder's byte callbacks, checking that the
// coder never asks for more than one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

namespace lumetra::fuzz {

// Hands out bytes one at a time; past the end it reports 0 bytes (the end of the input).
class Source {
 public:
  explicit Source(const Bytes& bytes) : bytes_(bytes) {}
  void Get(void* buffer, std::uint16_t count, std::uint16_t& actual) {
    FUZZ_CHECK(count == 1);
    actual = 0;
    if (pos_ < bytes_.size()) {
      *static_cast<std::uint8_t*>(buffer) = bytes_[pos_++];
      actual = 1;
    }
  }
  std::size_t Consumed() const { return pos_; }

 private:
  const Bytes& bytes_;
  std::size_t pos_ = 0;
};

// Collects what the coder sends.
class Sink {
 public:
  void Put(const void* buffer, std::uint16_t count, std::uint16_t& actual) {
    FUZZ_CHECK(count == 1);
    out.push_back(*static_cast<const std::uint8_t*>(buffer));
    actual = 1;
  }
  Bytes out;
};

}  // namespace lumetra::fuzz
