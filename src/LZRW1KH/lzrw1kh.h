// LZRW1/KH block coder: single-pass LZ77 over blocks of at most 32768 bytes. One earlier
// position per input position is looked up through a 4096-entry hash table; copies of 3..18
// bytes from up to 4095 back, runs of 16..4095 equal bytes, items grouped under big-endian
// 16-bit control words. A block that does not get shorter is stored behind a flag byte.
// Every block stands alone. Block layout: docs/formats/lzrw1kh.md.
//
// Thread safety: one TLZR compresses one block at a time (its hash table is scratch
// space); DecompressBlock uses no object state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "error/error.h"

namespace lumetra::lzrw1kh {

inline constexpr std::size_t kMaxBlockSize = 32768;    // largest uncompressed block
inline constexpr std::size_t kHashTableEntries = 4096; // 8192 bytes of int16
inline constexpr std::size_t kMaxDistance = 4095;
inline constexpr std::uint8_t kFlagCompressed = 0x40;
inline constexpr std::uint8_t kFlagStored = 0x80;

// Room CompressBlock needs in its destination for a block of n bytes: items are written
// before the coder decides to fall back to the stored form.
constexpr std::size_t CompressBound(std::size_t n) { return n + 6; }

class ELzrw1KHCompressor : public error::TError {
 public:
  explicit ELzrw1KHCompressor(const std::string& message) : error::TError(message) {}
};

enum class DecodeStatus {
  Ok,
  OutputOverrun,    // the block decodes to more than the destination holds (or 32768 bytes)
  CopyBeforeStart,  // a copy reaches back before the first byte of the block's output
  Truncated,        // a control word or an item is cut off by the end of the block
};
// The last status above; the tests walk every status up to it. Move it when adding one.
inline constexpr DecodeStatus kLastDecodeStatus = DecodeStatus::Truncated;

struct DecodeResult {
  DecodeStatus status;
  std::uint16_t produced;  // bytes written to the destination (valid up to the failure)
};

const char* DescribeStatus(DecodeStatus status);

class TLZR {
 public:
  // Throws ELzrw1KHCompressor("LZRW1KH : no memory for HASH table") if the table cannot
  // be allocated.
  TLZR();
  ~TLZR();
  TLZR(const TLZR&) = delete;
  TLZR& operator=(const TLZR&) = delete;

  // Compresses source (0..32768 bytes) into dest and returns the compressed length,
  // 1..source.size() + 1. REQUIRES: source.size() <= kMaxBlockSize and
  // dest.size() >= CompressBound(source.size()); a call that breaks either throws
  // ELzrw1KHCompressor and writes nothing. Reads nothing beyond source; the output depends
  // only on the bytes of source.
  std::uint16_t CompressBlock(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest);

  // Restores one compressed block into dest. Never reads outside block nor writes outside
  // dest (nor beyond kMaxBlockSize bytes), whatever the block holds. A block of 0 or 1
  // byte gives Ok with nothing written. On a non-Ok status, produced counts the bytes of
  // the items decoded completely before the fault (a stored block that does not fit gives
  // 0; a stretch of literals is cut at the output limit). Truncated covers a compressed
  // block of 2 bytes, a control word cut short or with no item behind it, and an item cut
  // short; bits of the last control word that no item follows are not examined. Bytes of
  // dest beyond produced may be overwritten (up to the output limit).
  static DecodeResult DecompressBlock(std::span<const std::uint8_t> block,
                                      std::span<std::uint8_t> dest);

 private:
  struct Match {
    std::uint16_t distance;
    std::uint16_t length;
  };
  bool FindMatch(std::span<const std::uint8_t> source, std::uint16_t x, Match& match);

  std::int16_t* HashTable = nullptr;  // per hash, most recent position or -1
};

}  // namespace lumetra::lzrw1kh
