#pragma once
// LoudsSet: the succinct (LOUDS) form of a domain set, exactly as the binary rule-set form
// stores it, with rank and select over the label bitmap. It is what the reader produces and
// what a DomainSet is converted from; its own lookup walks the bitmap directly and serves as
// the reference the faster DomainSet lookup is checked against (tests, fuzzing). Keys are the
// patterns written backwards character by character (example.com becomes moc.elpmaxe); every
// character is one edge. In a stored key "*" takes one query label and "+" accepts.
//
// Layout: nodes are numbered breadth-first (root 0). labelBitmap holds, for every node, one 0
// bit per outgoing edge and then one 1 bit; labels holds one byte per 0 bit; leaves has bit n
// set when node n ends a key. Bit i is bit (i mod 64) of word (i div 64).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "component/trie/bitops.h"
#include "component/trie/domain.h"

namespace lunvo::component::trie {

// The three arrays of the LOUDS form (as the binary form stores them).
struct LoudsParts {
  std::vector<uint64_t> leaves;
  std::vector<uint64_t> labelBitmap;
  std::string labels;
};

// The LOUDS arrays of every pattern of a trie: keys reversed, sorted, nodes breadth-first.
LoudsParts BuildLouds(const DomainTrie<Empty>& trie);

class LoudsSet {
public:
  // True when a stored pattern covers the name. The name is not validated.
  bool Has(std::string_view key) const;

  bool Consistent() const { return consistent_; }
  // Every node's labels are in strictly ascending byte order (always so for built sets).
  bool Sorted() const { return sorted_; }
  // Bytes held by the arrays.
  size_t SizeBytes() const;
  size_t NodeCount() const { return nodes_; }

  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  const std::vector<uint64_t>& LabelBitmap() const { return labelBitmap_; }
  std::string_view Labels() const { return std::string_view(labels_).substr(0, labelCount_); }

  // Builds the derived rank and select lists and checks that every walk stays inside the
  // arrays. An inconsistent set (only possible from a damaged file) answers false to every
  // query.
  static std::shared_ptr<const LoudsSet> FromParts(std::vector<uint64_t> leaves,
                                                    std::vector<uint64_t> labelBitmap,
                                                    std::string labels);

  // The derived operations, exposed for tests.
  size_t countZeros(size_t i) const;   // 0 bits at positions below i
  size_t selectIthOne(size_t k) const; // position of the k-th 1 bit, from 0
  // Rank and select over the label bitmap, inline (the conversion to a DomainSet walks it).
  bits::BitView view() const;

private:
  using BitView = bits::BitView;
  bool getBit(size_t i) const { return (labelBitmap_[i >> 6] >> (i & 63)) & 1; }
  bool isLeaf(size_t node) const { return (leaves_[node >> 6] >> (node & 63)) & 1; }
  void init();

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::string labels_;              // labelCount_ bytes and a zero pad
  size_t labelCount_ = 0;
  std::vector<uint32_t> ranks_;    // per word of labelBitmap plus one: 1 bits before it
  std::vector<uint32_t> selects_;  // position of the 1st, 33rd, 65th ... 1 bit
  size_t nodes_ = 0;               // number of 1 bits
  bool consistent_ = false;
  bool sorted_ = false;
};

}  // namespace lunvo::component::trie
