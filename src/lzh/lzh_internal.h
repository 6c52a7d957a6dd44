// Internals of the LZH coder, shared by lzh.cpp and the unit tests. Not part of the public
// interface: nothing outside src/lzh and tests/lzh includes this header.
//
// The decoder and the encoder are templates over a byte source and a byte sink, both
// functors:
//   bool Source(std::uint8_t& byte)   delivers one byte and returns true, or returns false
//                                     at the end of the input (and keeps doing so);
//   void Sink(std::uint8_t byte)      takes one byte or throws.
// TLZH instantiates them with thin adapters over TLZHGetBytes/TLZHPutBytes; the tests and
// benchmarks may use plain buffers. Every instantiation makes the same calls, in the same
// order, with the same bytes: the order of source and sink calls is part of the contract
// (the component publishes its progress from inside them).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lzh/lzh.h"

#if defined(__GNUC__)
#define LUMETRA_LZH_INLINE inline __attribute__((always_inline))
#define LUMETRA_LZH_INLINE_LAMBDA __attribute__((always_inline))
#define LUMETRA_LZH_NOINLINE __attribute__((noinline))
#define LUMETRA_LZH_LIKELY(x) __builtin_expect(!!(x), 1)
#define LUMETRA_LZH_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define LUMETRA_LZH_INLINE inline
#define LUMETRA_LZH_INLINE_LAMBDA
#define LUMETRA_LZH_NOINLINE
#define LUMETRA_LZH_LIKELY(x) (x)
#define LUMETRA_LZH_UNLIKELY(x) (x)
#endif

namespace lumetra::lzh::detail {

// Table sizes, in entries.
inline constexpr int kWindowBytes = WindowSize + MaxMatch - 1;      // 4155: window + mirror of 0..58
inline constexpr int kTreeLinkEntries = WindowSize + 1;             // 4097: TreeLeft, TreeParent
inline constexpr int kTreeRightEntries = WindowSize + 1 + 256;      // 4353: + one pseudo-node per byte
inline constexpr int kNodeFreqEntries = NodeCount + 1;              // 628: + the 0xFFFF stop entry
inline constexpr int kNodeParentEntries = NodeCount + SymbolCount;  // 941: + the leaf of each symbol
inline constexpr int kNodeChildEntries = NodeCount;                 // 627

inline constexpr unsigned kLeafBase = NodeCount;       // NodeChild of a leaf: kLeafBase + symbol
inline constexpr unsigned kTreeRootBase = NoNode + 1;  // TreeRight[kTreeRootBase + c]: root of tree c
inline constexpr unsigned kWindowMask = WindowSize - 1;
inline constexpr unsigned kMirrorBytes = MaxMatch - 1;  // 59 positions mirrored behind the window
inline constexpr unsigned kLiteralCount = 256;
inline constexpr unsigned kFirstLengthSymbol = kLiteralCount - MinMatch;  // symbol = 253 + length

// The seven tables of one Decode or Encode call. Construction is AllocateTables (seven
// separate blocks, in the order TreeLeft, TreeParent, TreeRight, Window, NodeFreq,
// NodeParent, NodeChild; throws ElzhException "LZH : Cannot get memory for dictionary
// tables" and frees what it got when one fails); destruction is FreeTables.
struct Tables {
  Tables();
  ~Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  std::uint16_t* TreeLeft = nullptr;    // left child of each window position; [4096] scratch
  std::uint16_t* TreeParent = nullptr;  // parent of each window position, NoNode: in no tree
  std::uint16_t* TreeRight = nullptr;   // right child; [4097 + c] is the root of tree c
  std::uint8_t* Window = nullptr;       // 4096 window positions + mirror of positions 0..58
  std::uint16_t* NodeFreq = nullptr;    // frequency per Huffman node; [627] = 0xFFFF stop
  std::uint16_t* NodeParent = nullptr;  // parent per node; [627 + s] = leaf node of symbol s
  std::uint16_t* NodeChild = nullptr;   // first child per node; kLeafBase + s for a leaf

 private:
  void FreeTables() noexcept;  // frees in reverse order of allocation
};

// ---------------------------------------------------------------------------------------
// Adaptive Huffman model over the 314 symbols (shared by both directions).

class HuffmanModel {
 public:
  explicit HuffmanModel(Tables& tables)
      : freq_(tables.NodeFreq), parent_(tables.NodeParent), child_(tables.NodeChild) {}

  // Initial tree: every symbol frequency 1, internal nodes built pairwise.
  void InitModel();

  // Halves every leaf frequency (rounding up) and rebuilds the tree from the leaves.
  void RebuildModel();

  // Counts one occurrence of symbol s, keeping the nodes sorted by frequency.
  LUMETRA_LZH_INLINE void UpdateModel(unsigned s) {
    std::uint16_t* const freq = freq_;
    std::uint16_t* const parent = parent_;
    std::uint16_t* const child = child_;
    if (freq[RootNode] == MaxFreq) RebuildModel();
    unsigned c = parent[kLeafBase + s];
    do {
      const unsigned k = ++freq[c];
      if (k > freq[c + 1]) {
        // Nodes c+1.. up to l all hold k - 1 (the order is non-decreasing and node c held
        // k - 1): find the last of them and exchange it with c.
        const unsigned l = LastBelow(freq, c + 1, k);
        freq[c] = freq[l];
        freq[l] = static_cast<std::uint16_t>(k);
        const unsigned i = child[c];
        parent[i] = static_cast<std::uint16_t>(l);
        if (i < kLeafBase) parent[i + 1] = static_cast<std::uint16_t>(l);
        const unsigned j = child[l];
        child[l] = static_cast<std::uint16_t>(i);
        parent[j] = static_cast<std::uint16_t>(c);
        if (j < kLeafBase) parent[j + 1] = static_cast<std::uint16_t>(c);
        child[c] = static_cast<std::uint16_t>(j);
        c = l;
      }
      c = parent[c];
    } while (c != 0);
  }

  std::uint16_t* Freq() const { return freq_; }
  std::uint16_t* Parent() const { return parent_; }
  std::uint16_t* Child() const { return child_; }

 private:
  // Last index l >= from with freq[l] < k, given freq[from] < k. The stop entry (0xFFFF)
  // ends the search. Runs of equal frequencies can be long (all unused symbols share 1),
  // so after a few single steps the search gallops and then bisects.
  static unsigned LastBelow(const std::uint16_t* freq, unsigned from, unsigned k) {
    unsigned l = from;
    if (k <= freq[l + 1]) return l;
    ++l;
    if (k <= freq[l + 1]) return l;
    ++l;
    if (k <= freq[l + 1]) return l;
    // freq[l] < k; find a bound hi with freq[hi] >= k by doubling steps.
    unsigned step = 2;
    unsigned lo = l;
    unsigned hi = l + step;
    while (hi < kLeafBase && freq[hi] < k) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    if (hi > kLeafBase) hi = kLeafBase;  // freq[kLeafBase] is the 0xFFFF stop entry
    // Invariant: freq[lo] < k <= freq[hi].
    while (hi - lo > 1) {
      const unsigned mid = lo + (hi - lo) / 2;
      if (freq[mid] < k) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  std::uint16_t* freq_;
  std::uint16_t* parent_;
  std::uint16_t* child_;
};

// ---------------------------------------------------------------------------------------
// Position code: the upper 6 bits of a position in a fixed canonical prefix code.

struct PositionCode {
  std::uint8_t encode_length[64];  // code length per upper value u
  std::uint8_t encode_code[64];    // code per u, left-aligned in the byte
  std::uint8_t decode_upper[256];  // u whose code is a prefix of the next 8 bits
  std::uint8_t decode_length[256]; // that code's length
};

constexpr PositionCode MakePositionCode() {
  PositionCode t{};
  unsigned code = 0;
  unsigned length = 3;
  for (unsigned u = 0; u < 64; ++u) {
    const unsigned want = u == 0 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
    if (u > 0) {
      ++code;
      code <<= (want - length);
      length = want;
    }
    t.encode_length[u] = static_cast<std::uint8_t>(length);
    t.encode_code[u] = static_cast<std::uint8_t>(code << (8 - length));
    const unsigned first = code << (8 - length);
    for (unsigned b = first; b < first + (1u << (8 - length)); ++b) {
      t.decode_upper[b] = static_cast<std::uint8_t>(u);
      t.decode_length[b] = static_cast<std::uint8_t>(length);
    }
  }
  return t;
}

inline constexpr PositionCode kPositionCode = MakePositionCode();

// ---------------------------------------------------------------------------------------
// Bit reader: most significant bit first. Before every read it tops its buffer up to at
// least 9 bits, one source call per byte, taking 0 once the source reports the end. This
// refill rule fixes how far ahead of the used bits the reader has pulled from the source
// at any moment: after an item that ends at bit T, exactly ceil(T / 8) + 1 bytes.

template <class Source>
class BitReader {
 public:
  explicit BitReader(Source& source) : source_(source) {}

  LUMETRA_LZH_INLINE unsigned ReadBit() {
    Refill();
    const unsigned bit = bits_ >> 31;
    bits_ <<= 1;
    --count_;
    return bit;
  }

  LUMETRA_LZH_INLINE unsigned Read8Bits() {
    Refill();
    const unsigned byte = bits_ >> 24;
    bits_ <<= 8;
    count_ -= 8;
    return byte;
  }

 private:
  LUMETRA_LZH_INLINE void Refill() {
    while (LUMETRA_LZH_UNLIKELY(count_ <= 8)) {
      std::uint8_t byte = 0;
      if (!source_(byte)) byte = 0;
      bits_ |= static_cast<std::uint32_t>(byte) << (24 - count_);
      count_ += 8;
    }
  }

  Source& source_;
  std::uint32_t bits_ = 0;  // valid bits left-aligned; the next bit is bit 31
  unsigned count_ = 0;      // number of valid bits (at most 16)
};

// Bit writer: most significant bit first; every completed byte goes to the sink at once.
template <class Sink>
class BitWriter {
 public:
  explicit BitWriter(Sink& sink) : sink_(sink) {}

  // Appends the low n bits of value (n <= 32), first bit = bit n-1.
  void WriteBits(unsigned n, std::uint32_t value) {
    bits_ = (bits_ << n) | value;
    count_ += n;
    while (count_ >= 8) {
      count_ -= 8;
      sink_(static_cast<std::uint8_t>(bits_ >> count_));
    }
  }

  // Completes the last byte with zero bits and sends it, if any bits wait.
  void FlushBits() {
    if (count_ != 0) {
      sink_(static_cast<std::uint8_t>(bits_ << (8 - count_)));
      count_ = 0;
    }
  }

 private:
  Sink& sink_;
  std::uint64_t bits_ = 0;  // waiting bits in the low count_ bits (higher bits are stale)
  unsigned count_ = 0;      // 0..7 between calls
};

// ---------------------------------------------------------------------------------------
// Decoder.

// Receives every item the decoder reads (for tests and tools): a literal or match-length
// symbol, the position of a match, and the number of bits of the symbol's code.
struct NoItemObserver {
  static constexpr bool kActive = false;
  void Item(unsigned /*symbol*/, unsigned /*position*/, unsigned /*code_bits*/) {}
};

template <class Source, class Sink, class Observer = NoItemObserver>
void DecodeStream(Tables& tables, std::int32_t size, Source& source, Sink& sink,
                  Observer&& observer = Observer{}) {
  constexpr bool kObserved = std::remove_reference_t<Observer>::kActive;
  HuffmanModel model(tables);
  model.InitModel();
  std::uint8_t* const window = tables.Window;
  std::memset(window, ' ', WindowStart);
  // Positions not yet written read as zero (only a damaged stream reads them).
  std::memset(window + WindowStart, 0, kWindowBytes - WindowStart);

  const std::uint16_t* const child = tables.NodeChild;
  BitReader<Source> in(source);
  unsigned r = WindowStart;
  std::int64_t count = 0;  // may pass size by up to 59; 64 bits avoid overflow near 2^31
  while (count < size) {
    // ReadSymbol: walk from the root, bit 0 = first (even) child.
    unsigned c = child[RootNode];
    unsigned code_bits = 0;
    while (c < kLeafBase) {
      c = child[c + in.ReadBit()];
      if constexpr (kObserved) ++code_bits;
    }
    const unsigned symbol = c - kLeafBase;
    model.UpdateModel(symbol);

    if (symbol < kLiteralCount) {
      if constexpr (kObserved) observer.Item(symbol, 0, code_bits);
      const auto byte = static_cast<std::uint8_t>(symbol);
      sink(byte);
      window[r] = byte;
      r = (r + 1) & kWindowMask;
      ++count;
      continue;
    }

    // ReadPosition: 8 bits select the upper part and its code length, then the rest.
    unsigned b = in.Read8Bits();
    const unsigned upper = kPositionCode.decode_upper[b];
    for (unsigned n = kPositionCode.decode_length[b] - 2; n != 0; --n) {
      b = (b << 1) | in.ReadBit();
    }
    const unsigned position = (upper << 6) | (b & 63);
    if constexpr (kObserved) observer.Item(symbol, position, code_bits);

    const unsigned length = symbol - kFirstLengthSymbol;
    unsigned from = r - position - 1;
    for (unsigned k = 0; k < length; ++k) {
      const std::uint8_t byte = window[from & kWindowMask];
      sink(byte);
      window[r] = byte;
      r = (r + 1) & kWindowMask;
      ++from;
    }
    count += length;
  }
}

// ---------------------------------------------------------------------------------------
// Encoder: greedy LZSS with one binary search tree per first byte.

class SearchTrees {
 public:
  explicit SearchTrees(Tables& tables)
      : window_(tables.Window),
        left_(tables.TreeLeft),
        right_(tables.TreeRight),
        parent_(tables.TreeParent) {}

  void ResetTree() {
    for (unsigned c = 0; c < 256; ++c) right_[kTreeRootBase + c] = NoNode;
    for (unsigned x = 0; x <= static_cast<unsigned>(WindowSize); ++x) parent_[x] = NoNode;
  }

  // Inserts window position r and leaves the longest match for the string at r (nearest
  // position among equal lengths below 60) in match_length / match_position.
  LUMETRA_LZH_NOINLINE void InsertString(unsigned r) {
    std::uint8_t* const window = window_;
    std::uint16_t* const left = left_;
    std::uint16_t* const right = right_;
    std::uint16_t* const parent = parent_;
    const std::uint8_t* const key = window + r;
    right[r] = left[r] = NoNode;
    // The first step goes right from the tree's pseudo-node to its root.
    const unsigned root_link = kTreeRootBase + key[0];
    unsigned p = right[root_link];
    if (p == NoNode) {
      right[root_link] = static_cast<std::uint16_t>(r);
      parent[r] = static_cast<std::uint16_t>(root_link);
      match_length = 0;
      return;
    }
    // Bytes 1..8 of the key as a big-endian number: comparing such numbers compares the
    // strings, and the highest differing bit lies in the first differing byte.
    const std::uint64_t key_head = LoadBigEndian64(key + 1);
    unsigned length = 0;
    unsigned position = 0;
    for (;;) {
      // Both children are loaded before the comparison decides between them, which keeps
      // a load off the path from one node to the next.
      const unsigned left_child = left[p];
      const unsigned right_child = right[p];
      const std::uint64_t node_head = LoadBigEndian64(window + p + 1);
      unsigned i;
      bool smaller;
      if (LUMETRA_LZH_LIKELY(key_head != node_head)) {
        smaller = key_head < node_head;
        i = 1 + static_cast<unsigned>(std::countl_zero(key_head ^ node_head)) / 8;
      } else {
        int cmp;
        i = CommonPrefix(key, window + p, cmp);
        smaller = cmp < 0;
      }
      if (i >= static_cast<unsigned>(MinMatch)) {
        const unsigned d = ((r - p) & kWindowMask) - 1;
        if (i > length) {
          position = d;
          length = i;
          if (length >= static_cast<unsigned>(MaxMatch)) break;
        } else if (i == length && d < position) {
          position = d;
        }
      }
      const unsigned next = smaller ? left_child : right_child;
      if (next == NoNode) {
        (smaller ? left : right)[p] = static_cast<std::uint16_t>(r);
        parent[r] = static_cast<std::uint16_t>(p);
        match_length = length;
        match_position = position;
        return;
      }
      p = next;
    }
    match_length = length;
    match_position = position;
    // A 60-byte match on node p: r takes p's place.
    parent[r] = parent[p];
    left[r] = left[p];
    right[r] = right[p];
    parent[left[p]] = static_cast<std::uint16_t>(r);
    parent[right[p]] = static_cast<std::uint16_t>(r);
    if (right[parent[p]] == p) {
      right[parent[p]] = static_cast<std::uint16_t>(r);
    } else {
      left[parent[p]] = static_cast<std::uint16_t>(r);
    }
    parent[p] = NoNode;
  }

  // Removes window position p from its tree (if it is in one).
  LUMETRA_LZH_INLINE void DeleteString(unsigned p) {
    if (parent_[p] == NoNode) return;
    unsigned q;
    if (right_[p] == NoNode) {
      q = left_[p];
    } else if (left_[p] == NoNode) {
      q = right_[p];
    } else {
      q = left_[p];
      if (right_[q] != NoNode) {
        do {
          q = right_[q];
        } while (right_[q] != NoNode);
        right_[parent_[q]] = left_[q];
        parent_[left_[q]] = parent_[q];
        left_[q] = left_[p];
        parent_[left_[p]] = static_cast<std::uint16_t>(q);
      }
      right_[q] = right_[p];
      parent_[right_[p]] = static_cast<std::uint16_t>(q);
    }
    parent_[q] = parent_[p];
    if (right_[parent_[p]] == p) {
      right_[parent_[p]] = static_cast<std::uint16_t>(q);
    } else {
      left_[parent_[p]] = static_cast<std::uint16_t>(q);
    }
    parent_[p] = NoNode;
  }

  // Length of the common prefix of the 60-byte strings at a and b whose first bytes are
  // equal: the first i in 1..59 with a[i] != b[i], or 60. cmp receives a[i] - b[i] (0 for
  // 60). Reads a[1..59] and b[1..59] only, eight bytes at a time.
  static LUMETRA_LZH_INLINE unsigned CommonPrefix(const std::uint8_t* a, const std::uint8_t* b,
                                                  int& cmp) {
    if constexpr (std::endian::native == std::endian::little) {
      // Words at 1, 9, .., 49 cover bytes 1..56; the word at 52 covers 52..59 and, the
      // bytes before 57 being equal by then, finds a difference in 57..59 only.
      for (unsigned off = 1; off <= 52; off = off == 49 ? 52 : off + 8) {
        const std::uint64_t wa = Load64(a + off);
        const std::uint64_t wb = Load64(b + off);
        if (wa != wb) {
          // The first differing byte decides, as in a big-endian comparison of the words.
          cmp = ByteSwap64(wa) > ByteSwap64(wb) ? 1 : -1;
          return off + static_cast<unsigned>(std::countr_zero(wa ^ wb)) / 8;
        }
      }
    } else {
      for (unsigned i = 1; i < static_cast<unsigned>(MaxMatch); ++i) {
        if (a[i] != b[i]) {
          cmp = static_cast<int>(a[i]) - static_cast<int>(b[i]);
          return i;
        }
      }
    }
    cmp = 0;
    return MaxMatch;
  }

  unsigned match_length = 0;    // longest match of the last insertion (0 or 3..60)
  unsigned match_position = 0;  // its position: distance back minus one

 private:
  static std::uint64_t ByteSwap64(std::uint64_t v) {
#if defined(__GNUC__)
    return __builtin_bswap64(v);
#else
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
    return (v << 32) | (v >> 32);
#endif
  }

  static std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
      return ByteSwap64(Load64(p));
    } else {
      return Load64(p);
    }
  }

  static std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  std::uint8_t* window_;
  std::uint16_t* left_;
  std::uint16_t* right_;
  std::uint16_t* parent_;
};

// Sends the current code of symbol s (the path from the root to its leaf, bit 1 for a
// second child) and counts the symbol. The path is collected from the leaf upwards and may
// exceed 16 edges under skewed statistics (at most 22: the root's frequency stays at or
// below 32768); it is sent whole.
template <class Sink>
LUMETRA_LZH_INLINE void WriteSymbol(BitWriter<Sink>& out, HuffmanModel& model, unsigned symbol) {
  const std::uint16_t* const node_parent = model.Parent();
  unsigned k = node_parent[kLeafBase + symbol];
  std::uint32_t code = 0;
  unsigned n = 0;
  do {
    code |= (k & 1u) << n;
    ++n;
    k = node_parent[k];
  } while (k != static_cast<unsigned>(RootNode));
  out.WriteBits(n, code);
  model.UpdateModel(symbol);
}

// Sends a match position: the code of its upper 6 bits, then the lower 6 bits.
template <class Sink>
LUMETRA_LZH_INLINE void WritePosition(BitWriter<Sink>& out, unsigned position) {
  const unsigned u = position >> 6;
  const unsigned n = kPositionCode.encode_length[u];
  const std::uint32_t code = static_cast<std::uint32_t>(kPositionCode.encode_code[u] >> (8 - n));
  out.WriteBits(n + 6, (code << 6) | (position & 63));
}

// Codes everything the source delivers; returns the number of input bytes coded.
template <class Source, class Sink>
std::uint32_t EncodeStream(Tables& tables, Source& source, Sink& sink) {
  HuffmanModel model(tables);
  model.InitModel();
  SearchTrees trees(tables);
  trees.ResetTree();
  BitWriter<Sink> out(sink);
  std::uint8_t* const window = tables.Window;
  std::memset(window, ' ', WindowStart);
  // Look-ahead and mirror positions that the input has not reached hold zero.
  std::memset(window + WindowStart, 0, kWindowBytes - WindowStart);

  unsigned s = 0;            // oldest position, overwritten next
  unsigned r = WindowStart;  // current position
  int len = 0;               // bytes in the look-ahead
  std::uint8_t byte = 0;
  while (len < MaxMatch) {
    if (!source(byte)) break;
    window[WindowStart + len] = byte;
    ++len;
  }
  std::uint32_t input_count = static_cast<std::uint32_t>(len);
  for (unsigned i = 1; i <= static_cast<unsigned>(MaxMatch); ++i) trees.InsertString(r - i);
  trees.InsertString(r);

  do {
    unsigned match_length = trees.match_length;
    if (static_cast<int>(match_length) > len) match_length = static_cast<unsigned>(len);
    if (match_length <= 2) {
      match_length = 1;
      WriteSymbol(out, model, window[r]);
    } else {
      WriteSymbol(out, model, match_length + kFirstLengthSymbol);
      WritePosition(out, trees.match_position);
    }
    const unsigned last = match_length;
    unsigned i = 0;
    while (i < last) {
      if (!source(byte)) break;
      trees.DeleteString(s);
      window[s] = byte;
      if (s < kMirrorBytes) window[s + WindowSize] = byte;
      s = (s + 1) & kWindowMask;
      r = (r + 1) & kWindowMask;
      trees.InsertString(r);
      ++i;
    }
    input_count += i;
    while (i < last) {
      ++i;
      trees.DeleteString(s);
      s = (s + 1) & kWindowMask;
      r = (r + 1) & kWindowMask;
      if (--len != 0) trees.InsertString(r);
    }
  } while (len > 0);
  out.FlushBits();
  return input_count;
}

}  // namespace lumetra::lzh::detail
