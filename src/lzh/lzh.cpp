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
// The coding loops are templates over the source and sink (lzh_internal.h); this file holds
// what they share that is not a template: the tables and the model's rebuild. TLZH, which
// runs them with the caller's method references, is tlzh.cpp, apart so that a program that
// codes through the loops directly (the component) links neither of TLZH's loops.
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
  // Gather the leaves, in their present order, with halved frequencies (halving keeps the
  // order non-decreasing).
  std::uint16_t leaf_freq[SymbolCount];
  std::uint16_t leaf_child[SymbolCount];
  unsigned leaves = 0;
  for (unsigned i = 0; i < static_cast<unsigned>(NodeCount); ++i) {
    if (child_[i] >= kLeafBase) {
      leaf_freq[leaves] = static_cast<std::uint16_t>((freq_[i] + 1u) / 2);
      leaf_child[leaves] = child_[i];
      ++leaves;
    }
  }
  // Internal node m joins the two nodes at 2m and 2m + 1; each goes after every node of
  // equal frequency. Their sums never decrease, and a node's place lies beyond its
  // children's, so the nodes come out as a merge of the leaves and the internal nodes in
  // the order made, a leaf first where frequencies are equal. Node m is made once the
  // nodes at 2m and 2m + 1 are in place.
  std::uint16_t made_freq[SymbolCount - 1];
  unsigned made = 0;
  unsigned placed = 0;
  unsigned next_leaf = 0;
  for (unsigned x = 0; x < static_cast<unsigned>(NodeCount); ++x) {
    while (made < static_cast<unsigned>(SymbolCount - 1) && 2 * made + 1 < x) {
      made_freq[made] = static_cast<std::uint16_t>(freq_[2 * made] + freq_[2 * made + 1]);
      ++made;
    }
    if (next_leaf < leaves && (placed == made || leaf_freq[next_leaf] <= made_freq[placed])) {
      freq_[x] = leaf_freq[next_leaf];
      child_[x] = leaf_child[next_leaf];
      ++next_leaf;
    } else {
      freq_[x] = made_freq[placed];
      child_[x] = static_cast<std::uint16_t>(2 * placed);
      ++placed;
    }
  }
  // Reconnect the parents.
  for (unsigned i = 0; i < static_cast<unsigned>(NodeCount); ++i) {
    const unsigned k = child_[i];
    parent_[k] = static_cast<std::uint16_t>(i);
    if (k < kLeafBase) parent_[k + 1] = static_cast<std::uint16_t>(i);
  }
}

}  // namespace detail

}  // namespace lumetra::lzh
