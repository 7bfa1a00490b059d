#pragma once
// DomainSet: an immutable set of domain patterns that only tells whether a name is covered.
// Built once from a value-less DomainTrie, or read from the binary rule-set form (LOUDS, see
// domain_set_louds.h). Read by any number of tasks at once.
//
// The LOUDS form numbers nodes breadth-first, so a lookup pays a rank and a select, and a cache
// miss, for every character. The set therefore keeps the same trie in a depth-first byte code
// instead: a node's first child follows it directly, chains of single-label nodes are stored as
// one run of label bytes, and the other children are reached by a small relative offset. The
// answers are those of the LOUDS walk, wildcards included (see Has).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "component/trie/domain.h"
#include "component/trie/domain_set_louds.h"

namespace lunvo::component::trie {

class DomainSet {
public:
  // True when a stored pattern covers the name. The name is not validated. The query is read
  // backwards and lower-cased; at each node a "+" label accepts, a "*" label is remembered, and
  // the label equal to the next character is followed. When no label fits, the most recent
  // "*" takes the query's characters up to the next dot: at the end of the query it accepts
  // when its child ends a key, at a dot the walk goes on through the child's "." label, and
  // otherwise the next remembered "*" is tried.
  bool Has(std::string_view key) const;
  // The engine's domain-matcher face: the same as Has.
  bool MatchDomain(std::string_view domain) const { return Has(domain); }

  // Converts a LOUDS set. An inconsistent one (only possible from a damaged file: arrays that
  // do not fit together, or edges that point back up the tree) gives a set that answers false
  // to every query.
  static std::shared_ptr<const DomainSet> FromLouds(const LoudsSet& louds);
  // The LOUDS form of the set, rebuilt breadth-first (the writer side of the binary form, for
  // tests and tools).
  LoudsParts ExportLouds() const;

  // Bytes held by the set (for the benchmarks).
  size_t SizeBytes() const { return code_.capacity(); }
  size_t NodeCount() const { return nodes_; }
  // The byte code, pad included (tests compare conversions byte for byte).
  std::span<const uint8_t> Code() const { return code_; }

private:
  std::vector<uint8_t> code_;  // records in depth-first order, then a zero pad
  size_t nodes_ = 0;
  bool sorted_ = false;  // every node's labels strictly ascending
  bool consistent_ = false;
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
// The same, keeping the LOUDS form as read (tests and fuzzing compare the two lookups).
Result<std::shared_ptr<const LoudsSet>> ReadLoudsSetBin(std::span<const uint8_t>& in);

}  // namespace lunvo::component::trie
