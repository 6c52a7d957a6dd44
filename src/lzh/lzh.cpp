// LZH coder. LZSS over a 4096-byte window whose first 4036 positions start as spaces;
// literals and match lengths share one adaptive Huffman code over 314 symbols, match
// positions use a fixed prefix code for their upper 6 bits plus the lower 6 bits verbatim.
//
// The Huffman tree keeps its 627 nodes sorted by frequency with siblings side by side, so
// counting a symbol walks from its leaf to the root and, where a node's new frequency breaks
// the order, swaps it with the last node of the old frequency. When the root reaches 32768
// the leaves are halved (rounded up) and the tree is rebuilt. Both directions run the same
// model after every symbol, so their codes stay in step.
//
// The encoder is greedy: at each position it takes the longest match of 3 to 60 bytes that
// its search trees offer (the nearest among equal lengths), else a literal. The trees are
// 256 binary trees over the window positions, one per first byte, ordered by the next 59
// bytes; the window carries a mirror of its first 59 positions behind position 4095 so that
// the 60 bytes from any position are contiguous.
//
// The coding loops are templates over the source and sink (lzh_internal.h); TLZH runs them
// with the caller's method references, which it calls once per byte.
#include "lzh/lzh.h"

#include <new>

#include "lzh/lzh_internal.h"

namespace lumetra::lzh {
namespace detail {

namespace {

template <class T>
T* AllocateBlock(std::size_t entries) {
  return new (std::nothrow) T[entries];
}

}  // namespace

Tables::Tables() {
  TreeLeft = AllocateBlock<std::uint16_t>(kTreeRightEntries);
  if (TreeLeft != nullptr) TreeParent = AllocateBlock<std::uint16_t>(kTreeLinkEntries);
  if (TreeParent != nullptr) TreeRight = AllocateBlock<std::uint16_t>(kTreeRightEntries);
  if (TreeRight != nullptr) Window = AllocateBlock<std::uint8_t>(kWindowBytes);
  if (Window != nullptr) NodeFreq = AllocateBlock<std::uint16_t>(kNodeFreqEntries);
  if (NodeFreq != nullptr) NodeParent = AllocateBlock<std::uint16_t>(kNodeParentEntries);
  if (NodeParent != nullptr) NodeChild = AllocateBlock<std::uint16_t>(kNodeChildEntries);
  if (NodeChild == nullptr) {
    FreeTables();
    throw ElzhException("LZH : Cannot get memory for dictionary tables");
  }
}

Tables::~Tables() { FreeTables(); }

void Tables::FreeTables() noexcept {
  delete[] NodeChild;
  delete[] NodeParent;
  delete[] NodeFreq;
  delete[] Window;
  delete[] TreeRight;
  delete[] TreeParent;
  delete[] TreeLeft;
  NodeChild = NodeParent = NodeFreq = TreeRight = TreeParent = TreeLeft = nullptr;
  Window = nullptr;
}

void HuffmanModel::InitModel() {
  for (unsigned s = 0; s < static_cast<unsigned>(SymbolCount); ++s) {
    freq_[s] = 1;
    child_[s] = static_cast<std::uint16_t>(kLeafBase + s);
    parent_[kLeafBase + s] = static_cast<std::uint16_t>(s);
  }
  unsigned i = 0;
  for (unsigned j = SymbolCount; j < static_cast<unsigned>(NodeCount); ++j, i += 2) {
    freq_[j] = static_cast<std::uint16_t>(freq_[i] + freq_[i + 1]);
    child_[j] = static_cast<std::uint16_t>(i);
    parent_[i] = parent_[i + 1] = static_cast<std::uint16_t>(j);
  }
  for (unsigned k = NodeCount; k < static_cast<unsigned>(kNodeFreqEntries); ++k) freq_[k] = 0xFFFF;
  parent_[RootNode] = 0;
}

void HuffmanModel::RebuildModel() {
  // Gather the leaves at the bottom, in their present order, with halved frequencies.
  unsigned j = 0;
  for (unsigned i = 0; i < static_cast<unsigned>(NodeCount); ++i) {
    if (child_[i] >= kLeafBase) {
      freq_[j] = static_cast<std::uint16_t>((freq_[i] + 1u) / 2);
      child_[j] = child_[i];
      ++j;
    }
  }
  // Build the internal nodes pairwise; each goes after every node of equal frequency.
  unsigned i = 0;
  for (j = SymbolCount; j < static_cast<unsigned>(NodeCount); ++j, i += 2) {
    const unsigned f = freq_[i] + freq_[i + 1];
    unsigned k = j;
    while (f < freq_[k - 1]) --k;
    for (unsigned m = j; m > k; --m) {
      freq_[m] = freq_[m - 1];
      child_[m] = child_[m - 1];
    }
    freq_[k] = static_cast<std::uint16_t>(f);
    child_[k] = static_cast<std::uint16_t>(i);
  }
  // Reconnect the parents.
  for (i = 0; i < static_cast<unsigned>(NodeCount); ++i) {
    const unsigned k = child_[i];
    parent_[k] = static_cast<std::uint16_t>(i);
    if (k < kLeafBase) parent_[k + 1] = static_cast<std::uint16_t>(i);
  }
}

}  // namespace detail

namespace {

// Adapters from the caller's method references to the functors of the coding loops: one
// call per byte, Count = 1.
struct MethodSource {
  TLZHGetBytes get;
  bool operator()(std::uint8_t& byte) const {
    std::uint16_t actual = 0;
    get(&byte, 1, actual);
    return actual != 0;
  }
};

struct MethodSink {
  TLZHPutBytes put;
  void operator()(std::uint8_t byte) const {
    std::uint16_t actual = 0;
    put(&byte, 1, actual);
  }
};

}  // namespace

TLZH::~TLZH() = default;

void TLZH::Decode(std::int32_t Size, TLZHGetBytes Source, TLZHPutBytes Sink) {
  detail::Tables tables;  // freed on every way out
  MethodSource source{Source};
  MethodSink sink{Sink};
  detail::DecodeStream(tables, Size, source, sink);
}

void TLZH::Encode(std::int32_t& Count, TLZHGetBytes Source, TLZHPutBytes Sink) {
  detail::Tables tables;
  MethodSource source{Source};
  MethodSink sink{Sink};
  const std::uint32_t coded = detail::EncodeStream(tables, source, sink);
  Count = static_cast<std::int32_t>(coded);
}

}  // namespace lumetra::lzh
