#pragma once
// DomainSet: an immutable succinct (LOUDS) set of domain patterns that only tells whether a
// name is covered. Built once from a value-less DomainTrie, or read from the binary rule-set
// form. Keys are the patterns written backwards character by character (example.com becomes
// moc.elpmaxe); every character is one edge. In a stored key "*" takes one query label and
// "+" accepts. Read by any number of tasks at once.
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

class DomainSet {
public:
  // True when a stored pattern covers the name. The name is not validated.
  bool Has(std::string_view key) const;
  // The engine's domain-matcher face: the same as Has.
  bool MatchDomain(std::string_view domain) const { return Has(domain); }

  // Bytes held by the set's arrays (for the benchmarks).
  size_t SizeBytes() const;
  size_t NodeCount() const { return nodes_; }

  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  const std::vector<uint64_t>& LabelBitmap() const { return labelBitmap_; }
  std::string_view Labels() const { return std::string_view(labels_).substr(0, labelCount_); }

  // Builds the derived rank and select lists and checks that every walk stays inside the
  // arrays. An inconsistent set (only possible from a damaged file) answers false to every
  // query.
  static std::shared_ptr<const DomainSet> FromParts(std::vector<uint64_t> leaves,
                                                    std::vector<uint64_t> labelBitmap,
                                                    std::string labels);

  // The derived operations, exposed for tests.
  size_t countZeros(size_t i) const;   // 0 bits at positions below i
  size_t selectIthOne(size_t k) const; // position of the k-th 1 bit, from 0

private:
  using BitView = bits::BitView;
  BitView view() const;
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

using DomainSetPtr = std::shared_ptr<const DomainSet>;

// Builds the set from every pattern of the trie; null (an absent set, which matches nothing)
// when the trie holds no pattern.
DomainSetPtr NewDomainSet(const DomainTrie<Empty>& trie);

// "version is invalid", "length is invalid"
const Error& ErrVersionInvalid();
const Error& ErrLengthInvalid();

// Reads the binary form from the front of in and advances in past it. Every integer is
// big-endian: version byte (1); leaves count (int64, >= 1) and words; bitmap count (>= 1) and
// words; labels length (>= 1) and bytes. The end of the data gives errors::EOF_() when nothing
// of a field was there and errors::UnexpectedEOF() when part of it was; a count larger than the
// bytes that remain fails the same way before anything is allocated.
Result<DomainSetPtr> ReadDomainSetBin(std::span<const uint8_t>& in);

}  // namespace lunvo::component::trie
