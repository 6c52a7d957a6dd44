// Internals of the LZH coder, shared by lzh.cpp, the compression component's own LZH path,
// the unit tests and the benchmarks. Not part of the public interface for anyone else.
//
// The decoder and the encoder are templates over a byte source and a byte sink, both
// functors:
//   bool Source(std::uint8_t& byte)   delivers one byte and returns true, or returns false
//                                     at the end of the input (and keeps doing so);
//   void Sink(std::uint8_t byte)      takes one byte or throws;
//   std::uint8_t* Sink.Room(unsigned n)   optional: room for the next n bytes, which the
//                                     decoder then writes there before its next call to
//                                     the source or the sink; nullptr when the sink wants
//                                     those bytes one call each (e.g. its buffer is full).
// TLZH instantiates them with thin adapters over TLZHGetBytes/TLZHPutBytes; the component
// with its block buffers; the tests and benchmarks may use plain buffers. Every
// instantiation makes the same calls, in the same order, with the same bytes (a run handed
// out by Room stands for that many sink calls): the order of source and sink calls is part
// of the contract (the component publishes its progress from inside them).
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
inline constexpr int kTreeLinkEntries = WindowSize + 1;             // 4097: TreeParent
inline constexpr int kTreeRightEntries = WindowSize + 1 + 256;      // 4353: TreeLeft, TreeRight: +
                                                                    // one pseudo-node per byte
inline constexpr int kNodeFreqEntries = NodeCount + 5;              // 632: + 0xFFFF stop entries
inline constexpr int kNodeParentEntries = NodeCount + SymbolCount + 1;  // 942: + the leaf of each
                                                                        // symbol, + scratch
inline constexpr int kNodeChildEntries = NodeCount;                 // 627

inline constexpr unsigned kLeafBase = NodeCount;       // NodeChild of a leaf: kLeafBase + symbol
inline constexpr unsigned kParentScratch = NodeCount + SymbolCount;  // NodeParent entry never read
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

  std::uint16_t* TreeLeft = nullptr;    // left child of each window position; [4096] scratch;
                                        // [4097 + c] unused
  std::uint16_t* TreeParent = nullptr;  // parent of each window position, NoNode: in no tree
  std::uint16_t* TreeRight = nullptr;   // right child; [4097 + c] is the root of tree c
  std::uint8_t* Window = nullptr;       // 4096 window positions + mirror of positions 0..58
  std::uint16_t* NodeFreq = nullptr;    // frequency per Huffman node; [627..631] = 0xFFFF stop
  std::uint16_t* NodeParent = nullptr;  // parent per node; [627 + s] = leaf node of symbol s;
                                        // [941] scratch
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
    if (LUMETRA_LZH_UNLIKELY(freq_[RootNode] == MaxFreq)) RebuildModel();
    CountFrom(parent_[kLeafBase + s], NoReshape{});
  }

  // True when the next count rebuilds the tree first.
  bool RebuildDue() const { return freq_[RootNode] == MaxFreq; }

  // UpdateModel for a symbol whose leaf is node c, depth edges below the root (the length
  // of its code), when no rebuild is due. Counting up to the first exchange goes by that
  // depth rather than by looking for the root, so the loop's end is known early. Calls
  // reshaped(a, b) for every exchange of two nodes of which at least one is internal: the
  // shape of the tree changes below nodes a and b only. (Two leaves trade symbols and
  // leave the shape as it is.)
  template <class OnReshape>
  LUMETRA_LZH_INLINE void CountLeaf(unsigned c, unsigned depth, OnReshape&& reshaped) {
    std::uint16_t* const freq = freq_;
    const std::uint16_t* const parent = parent_;
    unsigned left = depth;
    do {
      const unsigned k = freq[c] + 1u;
      freq[c] = static_cast<std::uint16_t>(k);
      if (LUMETRA_LZH_UNLIKELY(k > freq[c + 1])) {
        const unsigned l = LastBelow(freq, c + 1, k);
        const unsigned a = child_[c];
        const unsigned b = child_[l];
        if (LUMETRA_LZH_UNLIKELY((a < b ? a : b) < kLeafBase)) reshaped(c, l);
        CountFrom(parent[ExchangeWith(c, l, k)], reshaped);
        return;
      }
      c = parent[c];
    } while (--left != 0);
    ++freq[RootNode];  // the root never moves
  }

  // Takes the code of symbol s (the path from the root to its leaf, bit 1 for a second
  // child, first edge in the highest bit) into code / length, then counts the symbol as
  // UpdateModel does. Counting walks up from the leaf and, until its first exchange, along
  // the code's own path, so in most cases one walk serves both.
  LUMETRA_LZH_INLINE void CodeAndUpdate(unsigned s, std::uint32_t& code, unsigned& length) {
    std::uint16_t* const freq = freq_;
    const std::uint16_t* const parent = parent_;
    unsigned c = parent[kLeafBase + s];
    if (LUMETRA_LZH_UNLIKELY(freq[RootNode] == MaxFreq)) {
      // The code comes from the tree as it stands; the rebuild comes with the count.
      code = 0;
      length = CodeFrom(c, code, 0);
      UpdateModel(s);
      return;
    }
    std::uint32_t bits = 0;
    unsigned n = 0;
    do {
      bits |= (c & 1u) << n;
      ++n;
      const unsigned k = freq[c] + 1u;
      freq[c] = static_cast<std::uint16_t>(k);
      if (LUMETRA_LZH_UNLIKELY(k > freq[c + 1])) {
        // The rest of the code lies above c on the tree as it is before the exchange.
        n = CodeFrom(parent[c], bits, n);
        code = bits;
        length = n;
        CountFrom(parent[Exchange(c, k)], NoReshape{});
        return;
      }
      c = parent[c];
    } while (c != static_cast<unsigned>(RootNode));
    ++freq[RootNode];  // the root never moves
    code = bits;
    length = n;
  }

  std::uint16_t* Freq() const { return freq_; }
  std::uint16_t* Parent() const { return parent_; }
  std::uint16_t* Child() const { return child_; }

 private:
  struct NoReshape {
    static constexpr bool kActive = false;
    void operator()(unsigned, unsigned) const {}
  };

  // Counts one occurrence at node c and every node above it.
  template <class OnReshape>
  LUMETRA_LZH_INLINE void CountFrom(unsigned c, OnReshape&& reshaped) {
    std::uint16_t* const freq = freq_;
    const std::uint16_t* const parent = parent_;
    do {
      const unsigned k = freq[c] + 1u;
      freq[c] = static_cast<std::uint16_t>(k);
      if (LUMETRA_LZH_UNLIKELY(k > freq[c + 1])) {
        const unsigned l = LastBelow(freq, c + 1, k);
        if constexpr (std::remove_reference_t<OnReshape>::kActive) {
          const unsigned a = child_[c];
          const unsigned b = child_[l];
          if (LUMETRA_LZH_UNLIKELY((a < b ? a : b) < kLeafBase)) reshaped(c, l);
        }
        c = ExchangeWith(c, l, k);
      }
      c = parent[c];
    } while (c != 0);  // the root's parent entry is 0
  }

  // Adds the path from node c up to the root to code (bit n for c, and so on upwards);
  // returns the new number of bits.
  LUMETRA_LZH_INLINE unsigned CodeFrom(unsigned c, std::uint32_t& code, unsigned n) const {
    const std::uint16_t* const parent = parent_;
    std::uint32_t bits = code;
    for (; c != static_cast<unsigned>(RootNode); c = parent[c]) {
      bits |= (c & 1u) << n;
      ++n;
    }
    code = bits;
    return n;
  }

  // Node c has just been counted to k and now exceeds node c + 1. Nodes c+1.. up to l all
  // hold k - 1 (the order is non-decreasing and node c held k - 1): exchanges c with the
  // last of them and returns l, the node's new place.
  LUMETRA_LZH_INLINE unsigned Exchange(unsigned c, unsigned k) {
    return ExchangeWith(c, LastBelow(freq_, c + 1, k), k);
  }

  // The exchange itself, l being the last node that holds k - 1.
  LUMETRA_LZH_INLINE unsigned ExchangeWith(unsigned c, unsigned l, unsigned k) {
    std::uint16_t* const freq = freq_;
    std::uint16_t* const parent = parent_;
    std::uint16_t* const child = child_;
    freq[c] = freq[l];
    freq[l] = static_cast<std::uint16_t>(k);
    // The children follow their nodes; a leaf has no second child, its entry being the
    // next symbol's leaf link, so that write goes to the scratch entry instead.
    const unsigned i = child[c];
    const unsigned j = child[l];
    parent[i] = static_cast<std::uint16_t>(l);
    parent[SecondChild(i)] = static_cast<std::uint16_t>(l);
    parent[j] = static_cast<std::uint16_t>(c);
    parent[SecondChild(j)] = static_cast<std::uint16_t>(c);
    child[l] = static_cast<std::uint16_t>(i);
    child[c] = static_cast<std::uint16_t>(j);
    return l;
  }

  // The second child of a node whose first child is i, or the scratch entry for a leaf
  // (whether i is a leaf is not predictable, so this selects by a mask).
  static unsigned SecondChild(unsigned i) {
    const unsigned internal = 0u - static_cast<unsigned>(i < kLeafBase);
    return ((i + 1) & internal) | (kParentScratch & ~internal);
  }

  // Last index l >= from with freq[l] < k, given freq[from] == k - 1 (so the nodes from
  // `from` to l all hold k - 1). The stop entries (0xFFFF) end the search. Most runs are
  // short: the four entries after `from` are compared at once. Runs of equal
  // frequencies can be long (all unused symbols share 1), so past those the search
  // gallops and then bisects.
  static unsigned LastBelow(const std::uint16_t* freq, unsigned from, unsigned k) {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t next4;
      std::memcpy(&next4, freq + from + 1, sizeof next4);  // from + 4 <= 630: stop entries
      const std::uint64_t same = next4 ^ ((k - 1u) * 0x0001000100010001ull);
      if (LUMETRA_LZH_LIKELY(same != 0)) {
        return from + static_cast<unsigned>(std::countr_zero(same)) / 16;
      }
    } else {
      if (k <= freq[from + 1]) return from;
      if (k <= freq[from + 2]) return from + 1;
      if (k <= freq[from + 3]) return from + 2;
      if (k <= freq[from + 4]) return from + 3;
    }
    // freq[from + 4] < k; find a bound hi with freq[hi] >= k by doubling steps.
    unsigned step = 2;
    unsigned lo = from + 4;
    unsigned hi = lo + step;
    while (hi < kLeafBase && freq[hi] < k) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    if (hi > kLeafBase) hi = kLeafBase;  // freq[kLeafBase] is a stop entry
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

// The first eight bits of a code, looked up at once: for each 8-bit prefix, the node that
// walking those bits down from the root reaches, and the number of bits the walk takes
// (fewer when it meets a leaf first). The decoder goes on bit by bit from that node only
// for codes longer than eight bits.
//
// The entries depend on the shape of the tree only, not on its frequencies or on which
// symbol sits in which leaf: they hold nodes. Counting changes the shape only where an
// exchange involves an internal node; Refresh rewrites the entries below such a node.
class PrefixTable {
 public:
  static constexpr unsigned kBits = 8;

  void Build(const std::uint16_t* child) { Fill(child, RootNode, 0, 0); }

  // Rewrites the entries below node p when p lies fewer than kBits edges below the root
  // (deeper nodes are reached by the bit-by-bit walk, which reads the tree as it is).
  void Refresh(const std::uint16_t* child, const std::uint16_t* parent, unsigned p) {
    unsigned code = 0;
    unsigned depth = 0;
    for (unsigned x = p; x != static_cast<unsigned>(RootNode); x = parent[x]) {
      if (++depth == kBits) return;
      code |= (x & 1u) << (depth - 1);  // a node's own edge is 1 for a second child
    }
    Fill(child, p, code, depth);
  }

  // Node reached (low 16 bits) and bits taken (above) for the next kBits bits of input.
  std::uint32_t Lookup(unsigned prefix) const { return entry_[prefix]; }

 private:
  // Entries for the prefixes that start with code (depth bits), node p being where code
  // leads.
  void Fill(const std::uint16_t* child, unsigned p, unsigned code, unsigned depth) {
    const unsigned first = child[p];
    if (depth == kBits || first >= kLeafBase) {
      const unsigned span = 1u << (kBits - depth);
      const std::uint32_t entry = p | (depth << 16);
      for (unsigned i = 0; i < span; ++i) entry_[(code << (kBits - depth)) + i] = entry;
      return;
    }
    Fill(child, first, code << 1, depth + 1);
    Fill(child, first + 1, (code << 1) | 1u, depth + 1);
  }

  std::uint32_t entry_[1u << kBits];
};

// The nodes below which one count changed the tree's shape, for PrefixTable::Refresh.
struct ReshapeLog {
  static constexpr bool kActive = true;
  static constexpr unsigned kCapacity = 64;
  std::uint16_t node[kCapacity];
  unsigned count = 0;  // may exceed kCapacity: then the table is built anew
  LUMETRA_LZH_INLINE void operator()(unsigned a, unsigned b) {
    if (count + 2 <= kCapacity) {
      node[count] = static_cast<std::uint16_t>(a);
      node[count + 1] = static_cast<std::uint16_t>(b);
    }
    count += 2;
  }
};

// Bits are read most significant first. Before every read the reader tops its buffer up to
// at least 9 bits, one source call per byte, taking 0 once the source reports the end; a
// read of n bits at once does what n reads of one bit would, topping up to n + 8 bits. This
// refill rule fixes how far ahead of the used bits the reader has pulled from the source
// at any moment: after an item that ends at bit T, exactly ceil(T / 8) + 1 bytes.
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
  PrefixTable prefixes;
  prefixes.Build(child);
  ReshapeLog reshaped;

  // The bit buffer lives in locals so that it stays in registers between source calls.
  std::uint64_t bits = 0;  // valid bits left-aligned; the next bit is bit 63
  unsigned held = 0;       // number of valid bits (at most 21)
  auto fill = [&](unsigned need) LUMETRA_LZH_INLINE_LAMBDA {
    while (LUMETRA_LZH_UNLIKELY(held < need)) {
      std::uint8_t byte = 0;
      if (!source(byte)) byte = 0;
      bits |= static_cast<std::uint64_t>(byte) << (56 - held);
      held += 8;
    }
  };

  unsigned r = WindowStart;
  std::int64_t left = size;  // bytes still to write; the last match may take it below 0
  while (left > 0) {
    // The symbol: its first bits from the prefix table (as many single-bit reads would
    // take them, topping up the same way), then bit by bit while the walk has not met a
    // leaf; bit 0 = first (even) child.
    fill(9);
    const std::uint32_t entry = prefixes.Lookup(static_cast<unsigned>(bits >> (64 - PrefixTable::kBits)));
    unsigned c = entry & 0xFFFFu;
    unsigned n = entry >> 16;
    fill(n + 8);
    bits <<= n;
    held -= n;
    unsigned next = child[c];
    while (LUMETRA_LZH_UNLIKELY(next < kLeafBase)) {
      fill(9);
      c = next + static_cast<unsigned>(bits >> 63);
      next = child[c];
      bits <<= 1;
      --held;
      ++n;
    }
    const unsigned symbol = next - kLeafBase;
    if (LUMETRA_LZH_UNLIKELY(model.RebuildDue())) {
      model.UpdateModel(symbol);
      prefixes.Build(child);
    } else {
      reshaped.count = 0;
      model.CountLeaf(c, n, reshaped);
      if (LUMETRA_LZH_UNLIKELY(reshaped.count != 0)) {
        if (reshaped.count > ReshapeLog::kCapacity) {
          prefixes.Build(child);
        } else {
          for (unsigned i = 0; i < reshaped.count; ++i) prefixes.Refresh(child, tables.NodeParent, reshaped.node[i]);
        }
      }
    }
    const unsigned code_bits = n;

    if (symbol < kLiteralCount) {
      if constexpr (kObserved) observer.Item(symbol, 0, code_bits);
      const auto byte = static_cast<std::uint8_t>(symbol);
      sink(byte);
      window[r] = byte;
      r = (r + 1) & kWindowMask;
      --left;
      continue;
    }

    // The position: 8 bits (read at once after a top-up to 9) select the upper part and
    // its code length; the rest follows.
    fill(9);
    unsigned b = static_cast<unsigned>(bits >> 56);
    bits <<= 8;
    held -= 8;
    const unsigned upper = kPositionCode.decode_upper[b];
    const unsigned extra = kPositionCode.decode_length[b] - 2u;  // 1..6
    fill(extra + 8);
    b = (b << extra) | static_cast<unsigned>(bits >> (64 - extra));
    bits <<= extra;
    held -= extra;
    const unsigned position = (upper << 6) | (b & 63);
    if constexpr (kObserved) observer.Item(symbol, position, code_bits);

    const unsigned length = symbol - kFirstLengthSymbol;
    const unsigned from = (r - position - 1) & kWindowMask;
    left -= length;
    // A sink that can hand out room for the whole match (Room) takes it in one run, with
    // no call per byte. Byte by byte either way, so that a match overlapping its own
    // output repeats as it must.
    if constexpr (requires { sink.Room(length); }) {
      if (std::uint8_t* const out = sink.Room(length)) {
        if (LUMETRA_LZH_LIKELY(from + length <= static_cast<unsigned>(WindowSize) &&
                               r + length <= static_cast<unsigned>(WindowSize))) {
          const std::uint8_t* const in = window + from;
          std::uint8_t* const to = window + r;
          for (unsigned k = 0; k < length; ++k) {
            const std::uint8_t byte = in[k];
            to[k] = byte;
            out[k] = byte;
          }
        } else {
          for (unsigned k = 0; k < length; ++k) {
            const std::uint8_t byte = window[(from + k) & kWindowMask];
            window[(r + k) & kWindowMask] = byte;
            out[k] = byte;
          }
        }
        r = (r + length) & kWindowMask;
        continue;
      }
    }
    for (unsigned k = 0; k < length; ++k) {
      const std::uint8_t byte = window[(from + k) & kWindowMask];
      sink(byte);
      window[r] = byte;
      r = (r + 1) & kWindowMask;
    }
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
    for (unsigned c = 0; c < 256; ++c) right_[kTreeRootBase + c] = left_[kTreeRootBase + c] = NoNode;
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
    // The best match so far as (length << 12) | (4095 - distance): a longer match, or an
    // equally long nearer one, gives a greater number. Every match shorter than 3 bytes
    // scores at most kNoMatch, so taking the maximum needs no test of the length.
    unsigned best = kNoMatch;
    for (;;) {
      // Both children are loaded before the comparison decides between them, and the
      // choices below compile to conditional moves: the walk has no branch that depends on
      // the data but its end and the rare long common prefix.
      const unsigned left_child = left[p];
      const unsigned right_child = right[p];
      const std::uint64_t node_head = LoadBigEndian64(window + p + 1);
      if (LUMETRA_LZH_UNLIKELY(key_head == node_head)) {
        int cmp;
        const unsigned i = CommonPrefix(key, window + p, cmp);
        const unsigned score = (i << 12) | (kWindowMask - (((r - p) & kWindowMask) - 1));
        best = score > best ? score : best;
        if (i >= static_cast<unsigned>(MaxMatch)) break;
        const unsigned next = cmp < 0 ? left_child : right_child;
        if (next == NoNode) {
          (cmp < 0 ? left : right)[p] = static_cast<std::uint16_t>(r);
          parent[r] = static_cast<std::uint16_t>(p);
          SetMatch(best);
          return;
        }
        p = next;
        continue;
      }
      const unsigned next = key_head < node_head ? left_child : right_child;
      const unsigned i = 1 + static_cast<unsigned>(std::countl_zero(key_head ^ node_head)) / 8;
      const unsigned score = (i << 12) | (kWindowMask - (((r - p) & kWindowMask) - 1));
      best = score > best ? score : best;
      if (next == NoNode) {
        (key_head < node_head ? left : right)[p] = static_cast<std::uint16_t>(r);
        parent[r] = static_cast<std::uint16_t>(p);
        SetMatch(best);
        return;
      }
      p = next;
    }
    SetMatch(best);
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

  // Removes window position p from its tree (if it is in one). Its place goes to its
  // predecessor when it has two children, else to its only child (or to no node). Which
  // case applies is not predictable, so the common cases select by masks and write to
  // the scratch entries (index NoNode) instead of branching.
  LUMETRA_LZH_INLINE void DeleteString(unsigned p) {
    std::uint16_t* const left = left_;
    std::uint16_t* const right = right_;
    std::uint16_t* const parent = parent_;
    const unsigned up = parent[p];
    if (up == NoNode) return;
    const unsigned l = left[p];
    const unsigned rr = right[p];
    const unsigned has_left = 0u - static_cast<unsigned>(l != NoNode);
    const unsigned both = has_left & (0u - static_cast<unsigned>(rr != NoNode));
    unsigned q = (l & has_left) | (rr & ~has_left);
    if (both != 0 && right[l] != NoNode) {
      // The predecessor is the rightmost node below l: its left subtree takes its place,
      // and it takes p's left subtree.
      q = right[l];
      while (right[q] != NoNode) q = right[q];
      const unsigned qp = parent[q];
      const unsigned ql = left[q];
      right[qp] = static_cast<std::uint16_t>(ql);
      parent[ql] = static_cast<std::uint16_t>(qp);
      left[q] = static_cast<std::uint16_t>(l);
      parent[l] = static_cast<std::uint16_t>(q);
    }
    // With two children q takes p's right subtree (else this is scratch, or rewritten below).
    right[(q & both) | (NoNode & ~both)] = static_cast<std::uint16_t>(rr);
    parent[rr] = static_cast<std::uint16_t>(q);
    parent[q] = static_cast<std::uint16_t>(up);
    // up's link to p now leads to q. A tree's pseudo-node links by its right entry only;
    // its left entry exists but is never read.
    const unsigned up_right = right[up];
    const unsigned up_left = left[up];
    const unsigned on_right = 0u - static_cast<unsigned>(up_right == p);
    right[up] = static_cast<std::uint16_t>((q & on_right) | (up_right & ~on_right));
    left[up] = static_cast<std::uint16_t>((up_left & on_right) | (q & ~on_right));
    parent[p] = NoNode;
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
  static constexpr unsigned kNoMatch = (MinMatch << 12) - 1;

  LUMETRA_LZH_INLINE void SetMatch(unsigned best) {
    const bool found = best > kNoMatch;
    match_length = found ? best >> 12 : 0;
    match_position = found ? kWindowMask - (best & kWindowMask) : 0;
  }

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
// second child) and counts the symbol. The path may exceed 16 edges under skewed
// statistics (at most 22: the root's frequency stays at or below 32768); it is sent whole.
template <class Sink>
LUMETRA_LZH_INLINE void WriteSymbol(BitWriter<Sink>& out, HuffmanModel& model, unsigned symbol) {
  std::uint32_t code;
  unsigned n;
  model.CodeAndUpdate(symbol, code, n);
  out.WriteBits(n, code);
}

// Sends a match position: the code of its upper 6 bits, then the lower 6 bits.
template <class Sink>
LUMETRA_LZH_INLINE void WritePosition(BitWriter<Sink>& out, unsigned position) {
  const unsigned u = position >> 6;
  const unsigned n = kPositionCode.encode_length[u];
  const std::uint32_t code = static_cast<std::uint32_t>(kPositionCode.encode_code[u] >> (8 - n));
  out.WriteBits(n + 6, (code << 6) | (position & 63));
}

// The encoder in two stages. The parse (ParseStream) reads the input and chooses, round by
// round, a literal or a match; it depends on the window and the search trees only. The
// coding (ItemCoder) sends each choice with the adaptive model and the bit writer; it
// depends on the choices only. EncodeStream runs both on one thread, item by item, which
// makes exactly the source and sink calls of the encoder as one loop: every item is coded
// before the source is asked for the bytes of the next round. lzh_pipeline.h runs the parse
// on a thread of its own ahead of the coding.

// An item of the parse: a literal byte (symbol < 256, position 0) or a match (symbol
// 253 + length, position = distance back minus one).
// emit(symbol, position) is called once per round, before the source is asked for the
// round's bytes. Returns the number of input bytes coded.
template <class Source, class Emit>
std::uint32_t ParseStream(Tables& tables, Source& source, Emit& emit) {
  SearchTrees trees(tables);
  trees.ResetTree();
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
      emit(window[r], 0u);
    } else {
      emit(match_length + kFirstLengthSymbol, trees.match_position);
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
  return input_count;
}

// Codes the items of a parse into the bitstream: the adaptive model and the bit writer.
// Uses the model's tables (NodeFreq, NodeParent, NodeChild) only.
template <class Sink>
class ItemCoder {
 public:
  ItemCoder(Tables& tables, Sink& sink) : model_(tables), out_(sink) { model_.InitModel(); }

  LUMETRA_LZH_INLINE void Code(unsigned symbol, unsigned position) {
    WriteSymbol(out_, model_, symbol);
    if (symbol >= kLiteralCount) WritePosition(out_, position);
  }

  void Finish() { out_.FlushBits(); }

 private:
  HuffmanModel model_;
  BitWriter<Sink> out_;
};

// Codes everything the source delivers; returns the number of input bytes coded.
template <class Source, class Sink>
std::uint32_t EncodeStream(Tables& tables, Source& source, Sink& sink) {
  ItemCoder<Sink> coder(tables, sink);
  auto emit = [&coder](unsigned symbol, unsigned position) LUMETRA_LZH_INLINE_LAMBDA {
    coder.Code(symbol, position);
  };
  const std::uint32_t input_count = ParseStream(tables, source, emit);
  coder.Finish();
  return input_count;
}

}  // namespace lumetra::lzh::detail
