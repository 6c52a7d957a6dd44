// LZRW1/KH block coder.
//
// Compression is one greedy pass over the block. At each input position the coder first
// counts the run of equal bytes starting there; a run of 16 or more becomes a run item and
// is skipped without touching the hash table. Otherwise the three bytes at the position are
// hashed into a 4096-entry table holding the most recent position with that hash; that one
// candidate is compared (at most 18 bytes) and a match of 3 or more becomes a copy item,
// anything shorter a literal. Every position looked up is entered into the table; positions
// inside copies and runs are not. The control word of a group is reserved in the output
// before its items and filled in once the group is complete, so the output is written
// strictly forward. The loop stops as soon as the output is longer than the block, and the
// block is then stored instead; an output exactly as long as the block stays compressed.
// The table is refilled with -1 at the start of every block, so no block depends on another.
//
// The output is fixed bit for bit by the block format, so the fast paths below only ever
// change how quickly the same answer is found: hashes are computed in batches ahead of the
// lookups (independent work the compiler vectorises, off the chain from one item to the
// next), the single candidate is compared 8 bytes at a time, and one branch per lookup
// decides between literal and copy. The last two positions of a block get no lookup at all:
// a match there would need bytes beyond the block, and no later lookup exists that could see
// their table entries.
//
// Decompression follows the control bits. While the rest of the block and of the output
// leave room, each step copies the stretch of literals announced by the leading 0 bits of
// the control word (possibly none, so no branch decides between literal and copy) and then
// the copy or run behind it. Copies with distance 8 or more move in 8-byte steps; shorter
// distances keep byte-by-byte semantics, because such a copy reads bytes it has itself just
// written. Moves are 8 bytes wide on purpose: a copy often reads bytes written a moment
// before, and a load that spans parts of two recent stores waits for them to retire. Wide
// moves write past the end of an item, never past the output limit; the bytes there are
// overwritten by the items that follow. Near the ends a careful loop takes one item at a
// time. Every item is checked against the end of the block, the start of the output and the
// output limit before it is applied, so a corrupt block stops with a precise status and
// never touches memory outside the two buffers.

#include "LZRW1KH/lzrw1kh.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include "byteorder/byteorder.h"

namespace lumetra::lzrw1kh {
namespace {

constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 18;
constexpr std::size_t kMinRun = 16;
constexpr std::size_t kMaxRun = 4095;  // what the compressor writes (R up to 0x0FEF)
constexpr std::size_t kControlBits = 16;
constexpr std::uint32_t kHashMultiplier = 40543;  // 0x9E5F
constexpr unsigned kHashMask = kHashTableEntries - 1;
constexpr std::int16_t kNoPosition = -1;
// Positions whose hashes the compressor computes in one batch, ahead of the lookups.
constexpr std::size_t kHashAhead = 256;
// The bytes of a loaded 8-byte word that come first in memory.
constexpr std::uint64_t kFirstThreeBytes = std::endian::native == std::endian::little
                                               ? 0x0000'0000'00FF'FFFFull
                                               : 0xFFFF'FF00'0000'0000ull;

// Bytes the decoder's wide moves may write from the start of an item: three 8-byte steps
// for a copy of up to 18 bytes.
constexpr std::size_t kWideCopySlack = 24;
// Room the decoder's fast loop needs for one step: a literal stretch of up to 16 bytes
// (moved as 16), then a run item (4 bytes in) or a copy written as 24 bytes.
constexpr std::size_t kFastInput = 16 + 4;
constexpr std::size_t kFastOutput = 16 + kWideCopySlack;

static_assert(kHashTableEntries == 4096 && (kHashTableEntries & kHashMask) == 0);
static_assert(kMaxBlockSize <= 32768, "positions must fit the int16 table entries");

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

using byteorder::LoadBe16;
using byteorder::StoreBe16;

inline void Copy8(std::uint8_t* dst, const std::uint8_t* src) {
  std::memcpy(dst, src, 8);
}

// Number of leading bytes in which two 8-byte words agree (8 when equal).
inline std::size_t EqualPrefixBytes(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t diff = a ^ b;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(diff)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(diff)) / 8;
  }
}

inline unsigned Hash(const std::uint8_t* p) {
  const std::uint32_t v = (((std::uint32_t{p[0]} << 4) ^ p[1]) << 4) ^ p[2];
  return ((v * kHashMultiplier) >> 4) & kHashMask;
}

// Hashes of the count positions starting at p (count + 2 bytes are read). Independent of
// each other, so the compiler can vectorise the loop; 16-bit arithmetic gives the same
// bits 4..15 of the product as any wider width.
[[gnu::noinline]] void HashPositions(const std::uint8_t* p, std::size_t count, std::uint16_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>((p[i] << 8) ^ (p[i + 1] << 4) ^ p[i + 2]);
    const auto product = static_cast<std::uint16_t>(v * kHashMultiplier);
    out[i] = static_cast<std::uint16_t>((product >> 4) & kHashMask);
  }
}

// Length of the run of bytes equal to s[x] starting at x, capped at kMaxRun; any value
// below kMinRun is reported as 0, because only runs of kMinRun or more become run items.
inline std::size_t RunLength(const std::uint8_t* s, std::size_t x, std::size_t n) {
  if (n - x < kMinRun) return 0;
  const std::uint64_t first = Load64(s + x);
  if (first != std::rotl(first, 8)) return 0;  // the first 8 bytes are not all equal
  if (Load64(s + x + 8) != first) return 0;
  const std::size_t limit = std::min(n - x, kMaxRun);
  std::size_t run = kMinRun;
  while (limit - run >= 8 && Load64(s + x + run) == first) run += 8;
  while (run < limit && s[x + run] == s[x]) ++run;
  return run;
}

// Bytes in which a and b agree, at most limit (<= kMaxMatch); reads only a[0..limit) and
// b[0..limit).
inline std::size_t MatchLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t len = 0;
  while (limit - len >= 8) {
    const std::size_t equal = EqualPrefixBytes(Load64(a + len), Load64(b + len));
    len += equal;
    if (equal < 8) return len;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

}  // namespace

const char* DescribeStatus(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return "block decoded";
    case DecodeStatus::OutputOverrun:
      return "block decodes to more bytes than the output holds";
    case DecodeStatus::CopyBeforeStart:
      return "copy reaches back before the start of the block";
    case DecodeStatus::Truncated:
      return "block ends inside a control word or an item";
  }
  return "unknown block status";
}

TLZR::TLZR() {
  try {
    HashTable = new std::int16_t[kHashTableEntries];
  } catch (const std::bad_alloc&) {
    throw ELzrw1KHCompressor("LZRW1KH : no memory for HASH table");
  }
}

TLZR::~TLZR() {
  delete[] HashTable;
}

bool TLZR::FindMatch(std::span<const std::uint8_t> source, std::uint16_t x, Match& match) {
  const std::size_t n = source.size();
  const std::uint8_t* const s = source.data();
  // The last two positions: no three bytes left for a match, and no later lookup that could
  // see a table entry made here, so they are neither hashed nor recorded.
  if (n - x < kMinMatch) return false;
  const unsigned h = Hash(s + x);
  const int candidate = HashTable[h];
  HashTable[h] = static_cast<std::int16_t>(x);
  if (candidate == kNoPosition || x - candidate > static_cast<int>(kMaxDistance)) return false;
  const std::size_t length =
      MatchLength(s + x, s + candidate, std::min<std::size_t>(n - x, kMaxMatch));
  if (length < kMinMatch) return false;
  match.distance = static_cast<std::uint16_t>(x - candidate);
  match.length = static_cast<std::uint16_t>(length);
  return true;
}

std::uint16_t TLZR::CompressBlock(std::span<const std::uint8_t> source,
                                  std::span<std::uint8_t> dest) {
  const std::size_t n = source.size();
  if (n > kMaxBlockSize) throw ELzrw1KHCompressor("LZRW1KH : block larger than 32768 bytes");
  if (dest.size() < CompressBound(n)) {
    throw ELzrw1KHCompressor("LZRW1KH : destination buffer too small");
  }
  std::int16_t* const table = HashTable;  // a local: output stores cannot alias it
  std::fill_n(table, kHashTableEntries, kNoPosition);

  const std::uint8_t* const s = source.data();
  std::uint8_t* const out = dest.data();
  out[0] = kFlagCompressed;
  std::size_t y = 3;          // output position
  std::size_t z = 1;          // position reserved for the current control word
  std::size_t items = 0;      // items in the current group
  std::uint32_t control = 0;  // control bits; only the low 16 are ever written
  std::size_t x = 0;          // input position
  // Hashes of positions hashed_start..hashed_end-1, computed ahead in one batch.
  std::uint16_t hashes[kHashAhead];
  std::size_t hashed_start = 0;
  std::size_t hashed_end = 0;

  auto emit_literal = [&] {
    out[y++] = s[x++];
    control <<= 1;
  };
  auto emit_copy = [&](std::size_t distance, std::size_t length) {
    StoreBe16(out + y, static_cast<std::uint16_t>(distance * 16 + length - kMinMatch));
    y += 2;
    x += length;
    control = (control << 1) | 1;
  };
  auto emit_run = [&](std::size_t length) {
    const std::size_t r = length - kMinRun;
    out[y] = 0;
    out[y + 1] = static_cast<std::uint8_t>(r >> 8);
    out[y + 2] = static_cast<std::uint8_t>(r);
    out[y + 3] = s[x];
    y += 4;
    x += length;
    control = (control << 1) | 1;
  };

  // Stops as soon as the output is longer than the block; at that point at most 6 bytes
  // (a reserved control word and a run item) lie beyond offset n.
  while (x < n && y <= n) {
    if (items == kControlBits) {
      StoreBe16(out + z, static_cast<std::uint16_t>(control));
      z = y;
      y += 2;
      items = 0;
    }
    if (n - x >= kMaxMatch) {
      // Fast path: every byte a lookup or a run count may read lies inside the block.
      const std::uint64_t head = Load64(s + x);
      if (head == std::rotl(head, 8) && Load64(s + x + 8) == head) {
        emit_run(RunLength(s, x, n));
      } else {
        if (x >= hashed_end) {
          hashed_start = x;
          hashed_end = std::min(x + kHashAhead, n - 2);
          HashPositions(s + x, hashed_end - x, hashes);
        }
        const unsigned h = hashes[x - hashed_start];
        // Read as unsigned, the empty mark -1 is 65535 and lies beyond every position, so one
        // unsigned compare rejects both an empty slot and a candidate 4096 or more back.
        const std::size_t candidate = static_cast<std::uint16_t>(table[h]);
        table[h] = static_cast<std::int16_t>(x);
        const std::size_t back = x - candidate;
        // Out of reach, the position itself is compared (a harmless read) and the miss is
        // folded into the test, so that one branch decides between literal and copy.
        const std::size_t out_of_reach = back > kMaxDistance;
        const std::size_t from = x ^ ((x ^ candidate) & (out_of_reach - 1));
        const std::uint64_t diff = head ^ Load64(s + from);
        if (((diff & kFirstThreeBytes) | out_of_reach) == 0) {
          emit_copy(back, diff != 0 ? EqualPrefixBytes(diff, 0)
                                    : 8 + MatchLength(s + x + 8, s + candidate + 8, kMaxMatch - 8));
        } else {
          emit_literal();
        }
      }
    } else {
      const std::size_t run = RunLength(s, x, n);
      Match match;
      if (run >= kMinRun) {
        emit_run(run);
      } else if (FindMatch(source, static_cast<std::uint16_t>(x), match)) {
        emit_copy(match.distance, match.length);
      } else {
        emit_literal();
      }
    }
    ++items;
  }
  // Unused low bits of the last word are 0; with no item at all the word is 0 too.
  StoreBe16(out + z, static_cast<std::uint16_t>(items == 0 ? 0 : control << (kControlBits - items)));

  if (y > n) {
    out[0] = kFlagStored;
    if (n != 0) std::memcpy(out + 1, s, n);
    return static_cast<std::uint16_t>(n + 1);
  }
  return static_cast<std::uint16_t>(y);
}

DecodeResult TLZR::DecompressBlock(std::span<const std::uint8_t> block,
                                   std::span<std::uint8_t> dest) {
  const std::size_t m = block.size();
  if (m <= 1) return {DecodeStatus::Ok, 0};
  const std::uint8_t* const c = block.data();
  std::uint8_t* const out = dest.data();
  const std::size_t out_limit = std::min(dest.size(), kMaxBlockSize);
  auto result = [](DecodeStatus status, std::size_t produced) {
    return DecodeResult{status, static_cast<std::uint16_t>(produced)};
  };

  if (c[0] == kFlagStored) {
    const std::size_t length = m - 1;
    if (length > out_limit) return result(DecodeStatus::OutputOverrun, 0);
    std::memcpy(out, c + 1, length);
    return result(DecodeStatus::Ok, length);
  }

  // Any other flag: compressed. The first control word is always present.
  if (m < 3) return result(DecodeStatus::Truncated, 0);
  std::size_t x = 3;                              // input position
  std::size_t y = 0;                              // output position
  std::uint32_t control = std::uint32_t{LoadBe16(c + 1)} << 16;  // next bit at bit 31
  std::size_t bits = kControlBits;                // bits of the word not used yet

  // Fast loop, while every read and write of one more step is known to stay inside both
  // buffers: a stretch of literals (possibly empty, so no branch decides literal or not),
  // then the copy or run that ends it. Only runs need an output check here.
  for (;;) {
    if (bits == 0) {
      if (m - x < 3) break;  // the careful loop below decides
      control = std::uint32_t{LoadBe16(c + x)} << 16;
      x += 2;
      bits = kControlBits;
    }
    if (m - x < kFastInput || out_limit - y < kFastOutput) break;

    const std::size_t count =
        std::min(static_cast<std::size_t>(std::countl_zero(control)), bits);  // 32 for 0
    Copy8(out + y, c + x);
    Copy8(out + y + 8, c + x + 8);
    x += count;
    y += count;
    control <<= count;
    bits -= count;
    if (bits == 0) continue;

    const unsigned value = LoadBe16(c + x);
    const std::size_t distance = value >> 4;
    if (distance >= 8) {
      if (distance > y) return result(DecodeStatus::CopyBeforeStart, y);
      std::uint8_t* const to = out + y;
      const std::uint8_t* const from = to - distance;
      Copy8(to, from);
      Copy8(to + 8, from + 8);
      Copy8(to + 16, from + 16);
      y += (value & 0x0F) + kMinMatch;
      x += 2;
    } else if (distance != 0) {
      if (distance > y) return result(DecodeStatus::CopyBeforeStart, y);
      const std::size_t length = (value & 0x0F) + kMinMatch;
      std::uint8_t* const to = out + y;
      const std::uint8_t* const from = to - distance;
      for (std::size_t k = 0; k < length; ++k) to[k] = from[k];
      y += length;
      x += 2;
    } else {
      const std::size_t length = LoadBe16(c + x + 1) + kMinRun;
      if (length > out_limit - y) return result(DecodeStatus::OutputOverrun, y);
      std::memset(out + y, c[x + 3], length);
      y += length;
      x += 4;
    }
    control <<= 1;
    --bits;
  }

  // Careful loop for the last items, one check per read and write. Bits of the last word
  // that no item follows are never looked at: the block ends where its bytes end.
  while (x < m) {
    if (bits == 0) {
      // A control word is only written with at least one item behind it.
      if (m - x < 3) return result(DecodeStatus::Truncated, y);
      control = std::uint32_t{LoadBe16(c + x)} << 16;
      x += 2;
      bits = kControlBits;
    }

    if ((control & 0x8000'0000u) == 0) {
      // A stretch of literals, one per leading 0 bit, ending early at the end of the block.
      std::size_t count = static_cast<std::size_t>(std::countl_zero(control));  // 32 for 0
      count = std::min({count, bits, m - x});
      if (count > out_limit - y) {
        if (out_limit > y) std::memcpy(out + y, c + x, out_limit - y);
        return result(DecodeStatus::OutputOverrun, out_limit);
      }
      std::memcpy(out + y, c + x, count);
      x += count;
      y += count;
      control <<= count;  // count <= 16
      bits -= count;
      continue;
    }

    if (m - x < 2) return result(DecodeStatus::Truncated, y);
    const unsigned value = LoadBe16(c + x);
    const std::size_t distance = value >> 4;
    if (distance == 0) {
      // Run: 00, R (12 bits, big-endian), byte.
      if (m - x < 4) return result(DecodeStatus::Truncated, y);
      const std::size_t length = LoadBe16(c + x + 1) + kMinRun;
      if (length > out_limit - y) return result(DecodeStatus::OutputOverrun, y);
      std::memset(out + y, c[x + 3], length);
      y += length;
      x += 4;
    } else {
      const std::size_t length = (value & 0x0F) + kMinMatch;
      if (distance > y) return result(DecodeStatus::CopyBeforeStart, y);
      if (length > out_limit - y) return result(DecodeStatus::OutputOverrun, y);
      std::uint8_t* const to = out + y;
      const std::uint8_t* const from = to - distance;
      for (std::size_t k = 0; k < length; ++k) to[k] = from[k];  // may overlap itself
      y += length;
      x += 2;
    }
    control <<= 1;
    --bits;
  }
  return result(DecodeStatus::Ok, y);
}

}  // namespace lumetra::lzrw1kh
