#include "component/trie/domain_set.h"

#include <algorithm>
#include <array>

#include "component/trie/bitops.h"

namespace lunvo::component::trie {

using bits::findByte;
using bits::kLabelPad;
using bits::kNotFound;

// The lookup is rank/select arithmetic; where the compiler can, it builds a second copy for
// processors with the population-count instruction and picks one at load time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define LUNVO_TRIE_HOT __attribute__((target_clones("arch=x86-64-v2", "default")))
#else
#define LUNVO_TRIE_HOT
#endif

namespace {

void appendBit(std::vector<uint64_t>& bm, size_t& nbits, bool one) {
  if ((nbits & 63) == 0) bm.push_back(0);
  if (one) bm.back() |= uint64_t{1} << (nbits & 63);
  ++nbits;
}

struct qElt {
  size_t s, e, col;
};

struct wildcardCursor {
  size_t bmIdx;
  size_t index;
};

// A small stack that lives on the caller's stack for the usual depths.
class CursorStack {
public:
  void push(wildcardCursor c) {
    if (n_ < inline_.size()) {
      inline_[n_++] = c;
    } else {
      spill_.push_back(c);
      ++n_;
    }
  }
  bool empty() const { return n_ == 0; }
  wildcardCursor pop() {
    --n_;
    if (n_ < inline_.size()) return inline_[n_];
    auto c = spill_.back();
    spill_.pop_back();
    return c;
  }

private:
  std::array<wildcardCursor, 8> inline_;
  std::vector<wildcardCursor> spill_;
  size_t n_ = 0;
};

}  // namespace

DomainSet::BitView DomainSet::view() const {
  return {labelBitmap_.data(), ranks_.data(), selects_.data()};
}
size_t DomainSet::countZeros(size_t i) const { return view().countZeros(i); }
size_t DomainSet::selectIthOne(size_t k) const { return view().selectIthOne(k); }

void DomainSet::init() {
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

std::shared_ptr<const DomainSet> DomainSet::FromParts(std::vector<uint64_t> leaves,
                                                      std::vector<uint64_t> labelBitmap,
                                                      std::string labels) {
  auto s = std::make_shared<DomainSet>();
  s->leaves_ = std::move(leaves);
  s->labelBitmap_ = std::move(labelBitmap);
  s->labelCount_ = labels.size();
  s->labels_ = std::move(labels);
  s->labels_.append(kLabelPad, '\0');
  s->init();
  return s;
}

size_t DomainSet::SizeBytes() const {
  return leaves_.size() * 8 + labelBitmap_.size() * 8 + labels_.size() + ranks_.size() * 4 +
         selects_.size() * 4;
}

LUNVO_TRIE_HOT bool DomainSet::Has(std::string_view key) const {
  if (!consistent_) return false;
  const size_t n = key.size();
  std::array<char, 256> small;
  std::string big;
  char* q = small.data();
  if (n > small.size()) {
    big.resize(n);
    q = big.data();
  }
  for (size_t k = 0; k < n; ++k) {
    char c = key[n - 1 - k];
    q[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }

  const BitView bv = view();
  CursorStack cursors;
  size_t node = 0;
  size_t pos = 0;  // the next label position of node to look at
  size_t i = 0;
  while (i < n) {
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
    // No label of this node takes c: let the most recent wildcard take a label instead.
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
  return isLeaf(node);
}

DomainSetPtr NewDomainSet(const DomainTrie<Empty>& trie) {
  std::vector<std::string> keys;
  trie.Foreach([&](const std::string& pattern, const Empty&) {
    keys.emplace_back(pattern.rbegin(), pattern.rend());
  });
  if (keys.empty()) return nullptr;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<uint64_t> leaves;
  std::vector<uint64_t> bitmap;
  std::string labels;
  size_t nbits = 0;
  std::vector<qElt> queue;
  queue.push_back({0, keys.size(), 0});
  for (size_t k = 0; k < queue.size(); ++k) {
    qElt e = queue[k];
    if ((k >> 6) >= leaves.size()) leaves.push_back(0);
    if (e.s < e.e && keys[e.s].size() == e.col) {
      ++e.s;
      leaves[k >> 6] |= uint64_t{1} << (k & 63);
    }
    for (size_t j = e.s; j < e.e;) {
      const char ch = keys[j][e.col];
      size_t start = j;
      while (j < e.e && keys[j][e.col] == ch) ++j;
      queue.push_back({start, j, e.col + 1});
      labels.push_back(ch);
      appendBit(bitmap, nbits, false);
    }
    appendBit(bitmap, nbits, true);
  }
  return DomainSet::FromParts(std::move(leaves), std::move(bitmap), std::move(labels));
}

}  // namespace lunvo::component::trie
