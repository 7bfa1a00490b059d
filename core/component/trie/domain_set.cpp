#include "component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <deque>

#include "component/trie/bitops.h"

namespace lunvo::component::trie {

using bits::findByte;
using bits::kNotFound;

namespace {

// Record layout, at the record's offset:
//   byte 0: bit 0 the node ends a key; bit 1 a run; bits 2-3 offset width - 1 (branches)
//   count (LEB128): labels of a branch, or the run's length
//   the labels
//   branch only: count - 1 offsets of children 1.. (little-endian, the width of byte 0),
//   relative to the record's end; child 0 starts at the record's end.
// A run of R labels stands for R chained nodes: the first is the record's node, the others
// have exactly one label and end no key; the child of the last label follows the record.
constexpr uint8_t kLeaf = 1;
constexpr uint8_t kRun = 2;
constexpr size_t kPad = 16;

size_t varintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

unsigned widthFor(uint64_t v) {
  unsigned w = 1;
  while (w < 4 && (v >> (8 * w)) != 0) ++w;
  return w;
}

struct Record {
  uint8_t flags;
  uint32_t count;
  const uint8_t* labels;
  size_t end;       // offset just past the record
  unsigned width;   // offset width of a branch
  const uint8_t* offsets;

  bool run() const { return flags & kRun; }
  // The child reached through label j of a branch.
  size_t branchChild(uint32_t j) const {
    if (j == 0) return end;
    const uint8_t* p = offsets + (j - 1) * width;
    size_t off = 0;
    for (unsigned b = 0; b < width; ++b) off |= size_t{p[b]} << (8 * b);
    return end + off;
  }
};

inline Record decode(const uint8_t* code, size_t off) {
  Record r;
  size_t p = off;
  r.flags = code[p++];
  uint32_t count = 0;
  for (unsigned shift = 0;; shift += 7) {
    uint8_t b = code[p++];
    count |= static_cast<uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  r.count = count;
  r.labels = code + p;
  p += count;
  r.width = ((r.flags >> 2) & 3) + 1;
  r.offsets = code + p;
  if (!r.run() && count > 1) p += size_t{count - 1} * r.width;
  r.end = p;
  return r;
}

// A place in the code: a record and, inside a run, the index of the chained node.
struct Pos {
  size_t off;
  uint32_t k;
};

inline bool isLeaf(const Record& r, uint32_t k) { return k == 0 && (r.flags & kLeaf); }

// The position reached through label j of the node at (r, k).
inline Pos childOf(const Record& r, Pos at, uint32_t j) {
  if (r.run()) return at.k + 1 < r.count ? Pos{at.off, at.k + 1} : Pos{r.end, 0};
  return Pos{r.branchChild(j), 0};
}

struct Cursor {
  Pos child;     // the node reached through the "*" label
  size_t index;  // where the label the wildcard takes begins in the query
};

}  // namespace

std::shared_ptr<const DomainSet> DomainSet::FromLouds(const LoudsSet& louds) {
  auto set = std::make_shared<DomainSet>();
  auto inert = [&] {
    set->code_.assign(kPad, 0);
    set->consistent_ = false;
    return set;
  };
  if (!louds.Consistent()) return inert();
  const auto& bm = louds.LabelBitmap();
  const auto& leaves = louds.Leaves();
  const std::string_view labels = louds.Labels();
  const size_t n = louds.NodeCount();

  // Edges are numbered in label order; the child through edge e is node e + 1.
  std::vector<uint32_t> first(n + 1, 0);
  for (size_t p = 0, node = 0, edges = 0; node < n; ++p) {
    if ((bm[p >> 6] >> (p & 63)) & 1) {
      first[++node] = static_cast<uint32_t>(edges);
    } else {
      ++edges;
    }
  }
  auto count = [&](size_t x) { return first[x + 1] - first[x]; };
  auto leaf = [&](size_t x) { return ((leaves[x >> 6] >> (x & 63)) & 1) != 0; };
  auto label = [&](size_t x, size_t j) { return static_cast<uint8_t>(labels[first[x] + j]); };
  for (size_t x = 0; x < n; ++x) {
    if (count(x) > 0 && first[x] + 1 <= x) return inert();  // an edge back up the tree
  }

  // Bottom-up (children have larger numbers): run lengths and ends, and encoded sizes.
  std::vector<uint32_t> runLen(n, 0), runEnd(n, 0);
  std::vector<uint64_t> size(n, 0);
  for (size_t x = n; x-- > 0;) {
    const uint32_t c = count(x);
    if (c == 1) {
      const size_t ch = first[x] + 1;
      if (!leaf(ch) && count(ch) == 1) {
        runLen[x] = runLen[ch] + 1;
        runEnd[x] = runEnd[ch];
      } else {
        runLen[x] = 1;
        runEnd[x] = static_cast<uint32_t>(ch);
      }
      size[x] = 1 + varintLen(runLen[x]) + runLen[x] + size[runEnd[x]];
    } else {
      uint64_t sum = 0, lastOffset = 0;
      for (uint32_t j = 0; j < c; ++j) {
        if (j + 1 == c) lastOffset = sum;
        sum += size[first[x] + j + 1];
      }
      if (lastOffset >= (uint64_t{1} << 32)) return inert();
      const unsigned w = widthFor(lastOffset);
      size[x] = 1 + varintLen(c) + c + (c > 1 ? uint64_t{c - 1} * w : 0) + sum;
    }
  }

  // Depth first: a record, then its children's records in label order.
  auto& code = set->code_;
  code.reserve(size[0] + kPad);
  std::vector<uint32_t> stack = {0};
  while (!stack.empty()) {
    const size_t x = stack.back();
    stack.pop_back();
    const uint32_t c = count(x);
    if (c == 1) {
      code.push_back(static_cast<uint8_t>((leaf(x) ? kLeaf : 0) | kRun));
      putVarint(code, runLen[x]);
      size_t y = x;
      for (uint32_t k = 0; k < runLen[x]; ++k) {
        code.push_back(label(y, 0));
        y = first[y] + 1;
      }
      stack.push_back(runEnd[x]);
      continue;
    }
    uint64_t lastOffset = 0, sum = 0;
    for (uint32_t j = 0; j + 1 < c; ++j) sum += size[first[x] + j + 1];
    lastOffset = sum;
    const unsigned w = widthFor(lastOffset);
    code.push_back(static_cast<uint8_t>((leaf(x) ? kLeaf : 0) | ((w - 1) << 2)));
    putVarint(code, c);
    for (uint32_t j = 0; j < c; ++j) code.push_back(label(x, j));
    sum = 0;
    for (uint32_t j = 0; j + 1 < c; ++j) {
      sum += size[first[x] + j + 1];
      for (unsigned b = 0; b < w; ++b) code.push_back(static_cast<uint8_t>(sum >> (8 * b)));
    }
    for (uint32_t j = c; j-- > 0;) stack.push_back(first[x] + j + 1);
  }
  if (code.size() != size[0]) return inert();
  code.resize(code.size() + kPad, 0);
  code.shrink_to_fit();
  set->nodes_ = n;
  set->sorted_ = louds.Sorted();
  set->consistent_ = true;
  return set;
}

bool DomainSet::Has(std::string_view key) const {
  if (!consistent_) return false;
  const bits::ReversedQuery q(key);
  const size_t n = q.size();

  const uint8_t* code = code_.data();
  bits::SmallStack<Cursor> cursors;
  Pos at{0, 0};
  size_t i = 0;
  while (true) {
    // A used-up query is accepted where a key ends; otherwise a pending wildcard may still take
    // the last label (below).
    if (i == n && isLeaf(decode(code, at.off), at.k)) return true;
    if (i < n) {
      const auto c = static_cast<uint8_t>(q[i]);
      const Record r = decode(code, at.off);
      if (r.run()) {
        // Follow the run as far as the query agrees with it on ordinary characters.
        uint32_t k = at.k;
        while (i < n) {
          const uint8_t l = r.labels[k];
          if (l != static_cast<uint8_t>(q[i]) || l == '*' || l == '+') break;
          ++i;
          if (++k == r.count) break;
        }
        if (k == r.count) {
          at = Pos{r.end, 0};
          continue;
        }
        if (k != at.k) {
          at.k = k;
          continue;
        }
        const uint8_t l = r.labels[k];
        if (l == '+') return true;
        if (l == '*') cursors.push({childOf(r, at, 0), i});
      } else {
        uint32_t j = 0;
        bool descended = false;
        if (sorted_ && c > '+') {
          for (; j < r.count && r.labels[j] <= '+'; ++j) {
            if (r.labels[j] == '+') return true;
            if (r.labels[j] == '*') cursors.push({childOf(r, at, j), i});
          }
          size_t hit = findByte(r.labels + j, r.count - j, c);
          if (hit != kNotFound) {
            at = childOf(r, at, j + static_cast<uint32_t>(hit));
            ++i;
            continue;
          }
          j = r.count;
        }
        for (; j < r.count; ++j) {
          const uint8_t l = r.labels[j];
          if (l == '+') return true;
          if (l == '*') {
            cursors.push({childOf(r, at, j), i});
          } else if (l == c) {
            at = childOf(r, at, j);
            ++i;
            descended = true;
            break;
          }
        }
        if (descended) continue;
      }
    }
    // No label takes the query on: let the most recent wildcard take a label instead.
    while (true) {
      if (cursors.empty()) return false;
      const Cursor cur = cursors.pop();
      size_t j = cur.index;
      while (j < n && q[j] != '.') ++j;
      const Record cr = decode(code, cur.child.off);
      if (j == n) {
        if (isLeaf(cr, cur.child.k)) return true;
        continue;
      }
      // Through the child's "." label; without one an earlier wildcard may still match.
      bool found = false;
      if (cr.run()) {
        if (cr.labels[cur.child.k] == '.') {
          at = childOf(cr, cur.child, 0);
          found = true;
        }
      } else {
        for (uint32_t d = 0; d < cr.count; ++d) {
          if (cr.labels[d] == '.') {
            at = childOf(cr, cur.child, d);
            found = true;
            break;
          }
        }
      }
      if (!found) continue;
      i = j + 1;
      break;
    }
  }
}

LoudsParts DomainSet::ExportLouds() const {
  LoudsParts out;
  if (!consistent_) return out;
  size_t nbits = 0, node = 0;
  auto appendBit = [&](bool one) {
    if ((nbits & 63) == 0) out.labelBitmap.push_back(0);
    if (one) out.labelBitmap.back() |= uint64_t{1} << (nbits & 63);
    ++nbits;
  };
  std::deque<Pos> queue = {Pos{0, 0}};
  while (!queue.empty()) {
    const Pos at = queue.front();
    queue.pop_front();
    const Record r = decode(code_.data(), at.off);
    if ((node >> 6) >= out.leaves.size()) out.leaves.push_back(0);
    if (isLeaf(r, at.k)) out.leaves[node >> 6] |= uint64_t{1} << (node & 63);
    ++node;
    const uint32_t labels = r.run() ? 1 : r.count;
    for (uint32_t j = 0; j < labels; ++j) {
      out.labels.push_back(static_cast<char>(r.run() ? r.labels[at.k] : r.labels[j]));
      appendBit(false);
      queue.push_back(childOf(r, at, j));
    }
    appendBit(true);
  }
  return out;
}

DomainSetPtr NewDomainSet(const DomainTrie<Empty>& trie) {
  LoudsParts parts = BuildLouds(trie);
  if (parts.labelBitmap.empty()) return nullptr;
  auto louds = LoudsSet::FromParts(std::move(parts.leaves), std::move(parts.labelBitmap),
                                   std::move(parts.labels));
  return DomainSet::FromLouds(*louds);
}

}  // namespace lunvo::component::trie
