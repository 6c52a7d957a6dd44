// What the LZMA coder's two halves share: lzma.cpp (the decoder, the stream checks) and
// lzma_encode.cpp (the encoder, the filter choice), kept apart so that a program that only
// decodes links neither the encoder nor the SDK's encoder and match finder. Private to
// the unit; needs the SDK's headers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "LZMA/lzma.h"
#include "Types.h"

namespace lumetra::lzma::coder {

inline void* SdkAlloc(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
inline void SdkFree(void*, void* address) { std::free(address); }
inline ISzAlloc g_alloc = {&SdkAlloc, &SdkFree};

inline constexpr const char* kNoMemoryEncoder = "LZMA compression : not enough memory for the encoder !";
inline constexpr const char* kNoMemoryDecoder = "LZMA decompression : not enough memory for the decoder !";
inline constexpr const char* kSizeChanged =
    "LZMA compression : the input changed size while it was compressed !";
inline constexpr const char* kEncoderFailed = "LZMA compression : the encoder failed !";

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The body's output side, shared by both directions: whole blocks of kBlockSize bytes to
// the port, the last one shorter.
class BlockWriter {
 public:
  explicit BlockWriter(TBlockPort& port) : port_(port), block_(new std::uint8_t[kBlockSize]) {}

  void Put(const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
      const std::size_t take = std::min<std::size_t>(count, kBlockSize - fill_);
      std::memcpy(block_.get() + fill_, data, take);
      fill_ += take;
      data += take;
      count -= take;
      if (fill_ == kBlockSize) Flush();
    }
  }
  void Flush() {
    if (fill_ == 0) return;
    port_.WriteBlock(block_.get(), static_cast<std::int32_t>(fill_));
    written_ += static_cast<std::int64_t>(fill_);
    fill_ = 0;
    port_.Progress();
  }
  std::int64_t Written() const { return written_ + static_cast<std::int64_t>(fill_); }

 private:
  TBlockPort& port_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t fill_ = 0;
  std::int64_t written_ = 0;
};

// The port of whole streams in memory.
class MemoryPort final : public TBlockPort {
 public:
  MemoryPort(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output)
      : input_(input), output_(output) {}
  std::int32_t ReadBlock(std::uint8_t* buffer, std::int32_t count) override {
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(count),
                                                   input_.size() - pos_);
    if (take > 0) std::memcpy(buffer, input_.data() + pos_, take);  // an empty span has no data
    pos_ += take;
    return static_cast<std::int32_t>(take);
  }
  void WriteBlock(const std::uint8_t* data, std::int32_t count) override {
    output_.insert(output_.end(), data, data + count);
  }
  void Progress() override {}

 private:
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t>& output_;
};

}  // namespace lumetra::lzma::coder
