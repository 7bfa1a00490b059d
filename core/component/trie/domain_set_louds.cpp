#include "component/trie/domain_set_louds.h"

#include <algorithm>
#include <array>

#include "component/trie/bitops.h"

namespace lunvo::component::trie {

using bits::findByte;
using bits::kLabelPad;
using bits::kNotFound;


namespace {

struct wildcardCursor {
  size_t bmIdx;
  size_t index;
};

}  // namespace

LoudsSet::BitView LoudsSet::view() const {
  return {labelBitmap_.data(), ranks_.data(), selects_.data()};
}
size_t LoudsSet::countZeros(size_t i) const { return view().countZeros(i); }
size_t LoudsSet::selectIthOne(size_t k) const { return view().selectIthOne(k); }

void LoudsSet::init() {
  consistent_ = false;
  nodes_ = 0;
  ranks_.clear();
  selects_.clear();
  const size_t words = labelBitmap_.size();
  if (words == 0 || words >= (size_t{1} << 26)) return;  // positions must fit in 32 bits
  ranks_.reserve(words + 1);
  size_t ones = 0;
  size_t lastOne = 0;
  for (size_t w = 0; w < words; ++w) {
    ranks_.push_back(static_cast<uint32_t>(ones));
    uint64_t word = labelBitmap_[w];
    while (word) {
      if ((ones & 31) == 0) {
        selects_.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
      }
      lastOne = w * 64 + static_cast<size_t>(std::countr_zero(word));
      word &= word - 1;
      ++ones;
    }
  }
  ranks_.push_back(static_cast<uint32_t>(ones));
  nodes_ = ones;
  if (ones == 0) return;
  // Every position a walk visits lies at or before the last 1 bit; the child numbers it can
  // reach are at most the number of 0 bits before it, and label p of node n is byte p - n.
  size_t zeros = lastOne + 1 - ones;
  if (zeros >= ones) return;
  if (labelCount_ < zeros) return;
  if (leaves_.size() * 64 < ones) return;
  // Edges are numbered in label order and edge e leads to node e + 1: every edge must lead
  // further down (node n's first edge has a number of at least n), or a walk could cycle.
  for (size_t p = 0, node = 0, edges = 0, nodeEdges = 0; p <= lastOne; ++p) {
    if (getBit(p)) {
      ++node;
      nodeEdges = 0;
    } else {
      if (nodeEdges++ == 0 && edges < node) return;
      ++edges;
    }
  }
  consistent_ = true;
  // Built sets list every node's labels in strictly ascending byte order, which lets a lookup
  // search them directly; a set read from a file is checked rather than trusted.
  sorted_ = true;
  size_t node = 0;
  int prev = -1;
  for (size_t p = 0; p <= lastOne; ++p) {
    if (getBit(p)) {
      ++node;
      prev = -1;
      continue;
    }
    int l = static_cast<uint8_t>(labels_[p - node]);
    if (l <= prev) {
      sorted_ = false;
      break;
    }
    prev = l;
  }
}

std::shared_ptr<const LoudsSet> LoudsSet::FromParts(std::vector<uint64_t> leaves,
                                                      std::vector<uint64_t> labelBitmap,
                                                      std::string labels) {
  auto s = std::make_shared<LoudsSet>();
  s->leaves_ = std::move(leaves);
  s->labelBitmap_ = std::move(labelBitmap);
  s->labelCount_ = labels.size();
  s->labels_ = std::move(labels);
  s->labels_.append(kLabelPad, '\0');
  s->init();
  return s;
}

size_t LoudsSet::SizeBytes() const {
  return leaves_.size() * 8 + labelBitmap_.size() * 8 + labels_.size() + ranks_.size() * 4 +
         selects_.size() * 4;
}

bool LoudsSet::Has(std::string_view key) const {
  if (!consistent_) return false;
  const bits::ReversedQuery q(key);
  const size_t n = q.size();

  const BitView bv = view();
  bits::SmallStack<wildcardCursor> cursors;
  size_t node = 0;
  size_t pos = 0;  // the next label position of node to look at
  size_t i = 0;
  while (true) {
    // A used-up query is accepted by a leaf; otherwise a pending wildcard may still take the
    // last label (below).
    if (i == n && isLeaf(node)) return true;
    if (i < n) {
      const auto c = static_cast<uint8_t>(q[i]);
      // The labels of node run from pos up to its 1 bit; label p is byte p - node.
      const size_t end = bv.nextOne(pos);
      const auto* lab = reinterpret_cast<const uint8_t*>(labels_.data()) - node;
      bool descended = false;
      size_t p = pos;
      if (sorted_ && c > '+') {
        // Ascending unique labels: "*" and "+" can only sit among the few labels below c, and c
        // itself is found with a vector compare.
        for (; p < end && lab[p] <= '+'; ++p) {
          if (lab[p] == '+') return true;
          if (lab[p] == '*') cursors.push({p, i});
        }
        size_t hit = findByte(lab + p, end - p, c);
        if (hit != kNotFound) {
          node = bv.countZeros(p + hit + 1);
          pos = bv.selectIthOne(node - 1) + 1;
          ++i;
          continue;
        }
        p = end;
      }
      for (; p < end; ++p) {
        const uint8_t l = lab[p];
        if (l == '+') return true;
        if (l == '*') {
          cursors.push({p, i});
        } else if (l == c) {
          node = bv.countZeros(p + 1);
          pos = bv.selectIthOne(node - 1) + 1;
          ++i;
          descended = true;
          break;
        }
      }
      if (descended) continue;
    }
    // No label of this node takes the query on: let the most recent wildcard take a label
    // instead.
    while (true) {
      if (cursors.empty()) return false;
      const wildcardCursor cur = cursors.pop();
      const size_t child = bv.countZeros(cur.bmIdx + 1);
      size_t j = cur.index;
      while (j < n && q[j] != '.') ++j;
      if (j == n) {
        if (isLeaf(child)) return true;
        continue;
      }
      size_t p = bv.selectIthOne(child - 1) + 1;
      const size_t childEnd = bv.nextOne(p);
      const char* clab = labels_.data() - child;
      while (p < childEnd && clab[p] != '.') ++p;
      // Without a dot below this wildcard an earlier wildcard may still match, so the walk
      // goes on with the next cursor rather than giving up.
      if (p == childEnd) continue;
      node = child;
      pos = p;  // rescan at the dot, which then matches
      i = j;
      break;
    }
  }
}

LoudsParts BuildLouds(const DomainTrie<Empty>& trie) {
  std::vector<std::string> keys;
  trie.Foreach([&](const std::string& pattern, const Empty&) {
    keys.emplace_back(pattern.rbegin(), pattern.rend());
  });
  LoudsParts out;
  if (keys.empty()) return out;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  struct qElt {
    size_t s, e, col;
  };
  size_t nbits = 0;
  auto appendBit = [&](bool one) {
    if ((nbits & 63) == 0) out.labelBitmap.push_back(0);
    if (one) out.labelBitmap.back() |= uint64_t{1} << (nbits & 63);
    ++nbits;
  };
  std::vector<qElt> queue;
  queue.push_back({0, keys.size(), 0});
  for (size_t k = 0; k < queue.size(); ++k) {
    qElt e = queue[k];
    if ((k >> 6) >= out.leaves.size()) out.leaves.push_back(0);
    if (e.s < e.e && keys[e.s].size() == e.col) {
      ++e.s;
      out.leaves[k >> 6] |= uint64_t{1} << (k & 63);
    }
    for (size_t j = e.s; j < e.e;) {
      const char ch = keys[j][e.col];
      size_t start = j;
      while (j < e.e && keys[j][e.col] == ch) ++j;
      queue.push_back({start, j, e.col + 1});
      out.labels.push_back(ch);
      appendBit(false);
    }
    appendBit(true);
  }
  return out;
}

}  // namespace lunvo::component::trie
