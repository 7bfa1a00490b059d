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

namespace {

// Select over the 0 bits (the edges) of a label bitmap: the word that holds every 32nd of them,
// beside the rank list the LOUDS set already keeps (an eighth of a byte per edge).
class EdgeSelect {
public:
  EdgeSelect(const bits::BitView& bv, size_t words, size_t edges) : bv_(bv) {
    samples_.reserve(edges / 32 + 1);
    for (size_t w = 0; w < words && samples_.size() * 32 < edges; ++w) {
      while (samples_.size() * 32 < edges && samples_.size() * 32 < zerosBefore(w + 1)) {
        samples_.push_back(static_cast<uint32_t>(w));
      }
    }
  }
  // The position of edge k (the k-th 0 bit, from 0); k is below the edge count.
  size_t select(size_t k) const {
    size_t w = samples_[k >> 5];
    while (zerosBefore(w + 1) <= k) ++w;
    return w * 64 + bits::selectInWord(~bv_.bits[w], static_cast<unsigned>(k - zerosBefore(w)));
  }

private:
  size_t zerosBefore(size_t w) const { return w * 64 - bv_.ranks[w]; }

  bits::BitView bv_;
  std::vector<uint32_t> samples_;
};

// Writes the byte code from its last byte to its first. In that order every record comes after
// the records of its children (a branch's children are taken last label first), so when a
// branch is written the offsets of its children are already known, and nothing is kept per
// node: the walk moves down by select over the 1 bits and up by select over the 0 bits. Only the
// starts of the finished children of the branches above the walk are held, and each of them
// becomes an offset in the code. Run once to count the bytes, then once to write them.
class BackwardWriter {
public:
  explicit BackwardWriter(const LoudsSet& louds)
      : bv_(louds.view()),
        leaves_(louds.Leaves().data()),
        labels_(reinterpret_cast<const uint8_t*>(louds.Labels().data())),
        edges_(bv_, louds.LabelBitmap().size(),
               bv_.countZeros(bv_.selectIthOne(louds.NodeCount() - 1))) {}

  // Counts (out null) or writes the code into out[0, total). False when a branch's offsets do
  // not fit in 32 bits.
  bool Run(uint8_t* out, uint64_t total) {
    out_ = out;
    total_ = total;
    written_ = 0;
    pending_.clear();
    size_t x = 0;
    while (true) {
      // Down through the last child of every branch and to the end of every run, to a node
      // without edges, whose record (no labels) is the next one to write.
      for (size_t s = start(x);;) {
        const size_t c = bv_.nextOne(s) - s;
        if (c == 0) break;
        if (c == 1) {
          x = runEnd(x, s);
        } else {
          x = s - x + c;
          s = start(x);
        }
      }
      put(0);
      put(leaf(x) ? kLeaf : 0);
      // Up: x's record is written; finish every record it completes.
      size_t known = kUnknown;  // the position of the edge into x, when a run found it
      while (true) {
        if (x == 0) return true;
        const size_t e = x - 1;  // the edge into x
        const size_t q = known != kUnknown ? known : edges_.select(e);
        known = kUnknown;
        const size_t p = q - e;  // the node the edge leaves: the 1 bits before it
        const bool firstEdge = q == 0 || bit(q - 1);
        const bool lastEdge = bit(q + 1);
        if (firstEdge && lastEdge) {
          x = finishRun(x, p, known);
        } else if (!firstEdge) {
          pending_.push_back(written_);
          --x;  // the previous sibling's subtree is next
          break;
        } else {
          if (!finishBranch(p, q, e)) return false;
          x = p;
        }
      }
    }
  }
  uint64_t Written() const { return written_; }

private:
  static constexpr size_t kUnknown = ~size_t{0};

  bool bit(size_t i) const { return (bv_.bits[i >> 6] >> (i & 63)) & 1; }
  bool leaf(size_t x) const { return (leaves_[x >> 6] >> (x & 63)) & 1; }
  // The bitmap position of node x's first label.
  size_t start(size_t x) const { return x == 0 ? 0 : bv_.selectIthOne(x - 1) + 1; }

  void put(uint8_t b) {
    if (out_) out_[total_ - 1 - written_] = b;
    ++written_;
  }
  void putVarint(uint64_t v) {
    std::array<uint8_t, 10> tmp;
    size_t n = 0;
    for (; v >= 0x80; v >>= 7) tmp[n++] = static_cast<uint8_t>(v | 0x80);
    tmp[n++] = static_cast<uint8_t>(v);
    while (n > 0) put(tmp[--n]);
  }

  // The node a run that starts at x (one edge, starting at bitmap position s) leads to: the
  // first node down its chain that ends a key or has other than one edge. s becomes where that
  // node's labels start.
  size_t runEnd(size_t x, size_t& s) const {
    while (true) {
      const size_t ch = s - x + 1;
      s = start(ch);
      if (leaf(ch) || bit(s) || !bit(s + 1)) return ch;
      x = ch;
    }
  }

  // x, whose record is written, is the end of the run through node p (which has one edge).
  // Writes the run's labels walking up its chain, then its head; returns the run's first node,
  // and in known the position of the edge into it when the walk looked it up.
  size_t finishRun(size_t x, size_t p, size_t& known) {
    uint64_t len = 0;
    while (true) {
      put(labels_[x - 1]);
      ++len;
      // p is in the run; so is its parent when that has one edge and p ends no key.
      if (p == 0 || leaf(p)) break;
      const size_t e = p - 1;
      const size_t q = edges_.select(e);
      if (!((q == 0 || bit(q - 1)) && bit(q + 1))) {
        known = q;
        break;
      }
      x = p;
      p = q - e;
    }
    putVarint(len);
    put(static_cast<uint8_t>((leaf(p) ? kLeaf : 0) | kRun));
    return p;
  }

  // Child 0 of p, reached through edge e at bitmap position q, is written: so are all of p's
  // children, and p's record goes in front of them.
  bool finishBranch(size_t p, size_t q, size_t e) {
    const size_t c = bv_.nextOne(q) - q;
    const size_t base = pending_.size() - (c - 1);
    // pending_[base + k] is where child c - 1 - k begins, counted from the end of the code, and
    // child 0 begins at the end of what is written so far.
    const uint64_t child0 = written_;
    const uint64_t lastOffset = child0 - pending_[base];
    if (lastOffset >= (uint64_t{1} << 32)) return false;
    const unsigned w = widthFor(lastOffset);
    for (size_t k = 0; k + 1 < c; ++k) {
      const uint64_t off = child0 - pending_[base + k];
      for (unsigned b = w; b-- > 0;) put(static_cast<uint8_t>(off >> (8 * b)));
    }
    for (size_t j = c; j-- > 0;) put(labels_[e + j]);
    putVarint(c);
    put(static_cast<uint8_t>((leaf(p) ? kLeaf : 0) | ((w - 1) << 2)));
    pending_.resize(base);
    return true;
  }

  bits::BitView bv_;
  const uint64_t* leaves_;
  const uint8_t* labels_;
  EdgeSelect edges_;
  std::vector<uint64_t> pending_;  // starts of finished children, counted from the end
  uint8_t* out_ = nullptr;
  uint64_t total_ = 0;
  uint64_t written_ = 0;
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
  // Counting first sizes the code exactly, so the set never holds more than it needs.
  BackwardWriter writer(louds);
  if (!writer.Run(nullptr, 0)) return inert();
  const uint64_t total = writer.Written();
  auto& code = set->code_;
  code.resize(total + kPad, 0);
  if (!writer.Run(code.data(), total) || writer.Written() != total) return inert();
  set->nodes_ = louds.NodeCount();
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
