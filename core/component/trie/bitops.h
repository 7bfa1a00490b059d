#pragma once
// Bit and byte primitives of the succinct domain set: rank and select over 64-bit words, a
// byte search over a node's labels and the query form both lookup walks read. Internal to the
// package.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lunvo::component::trie::bits {

// kSelect8[b][r]: the bit position of the r-th 1 bit of the byte b.
constexpr std::array<std::array<uint8_t, 8>, 256> makeSelect8() {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int i = 0; i < 8; ++i) {
      if (b & (1 << i)) t[b][r++] = static_cast<uint8_t>(i);
    }
  }
  return t;
}
inline constexpr auto kSelect8 = makeSelect8();

// The position of the r-th (from 0) 1 bit of w; w has more than r 1 bits. Broadword: the
// inclusive byte-wise prefix counts of w, a byte-parallel compare against r to find the byte,
// then a table for the bit inside it. No branches.
inline unsigned selectInWord(uint64_t w, unsigned r) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kMsbs = 0x8080808080808080ull;
  uint64_t s = w - ((w >> 1) & 0x5555555555555555ull);
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  s = ((s + (s >> 4)) & 0x0F0F0F0F0F0F0F0Full) * kOnes;
  // Byte i of t has its top bit set exactly when prefix i <= r; those bytes come first.
  const uint64_t t = ((r * kOnes) | kMsbs) - s;
  const auto byte = static_cast<unsigned>((((t & kMsbs) >> 7) * kOnes) >> 56);
  const auto before = static_cast<unsigned>(((s << 8) >> (byte * 8)) & 0xFF);
  return byte * 8 + kSelect8[(w >> (byte * 8)) & 0xFF][r - before];
}

// A single instruction in the lookup's copy built for processors that have it.
inline unsigned popcount64(uint64_t x) { return static_cast<unsigned>(std::popcount(x)); }

inline constexpr size_t kNotFound = ~size_t{0};
// Label arrays carry kLabelPad readable bytes past their end, so a 16-byte load that starts
// inside the array never leaves it.
inline constexpr size_t kLabelPad = 16;

// The index of the first byte equal to c among the n bytes at p, or kNotFound.
inline size_t findByte(const uint8_t* p, size_t n, uint8_t c) {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
  for (size_t off = 0; off < n; off += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
    size_t left = n - off;
    if (left < 16) m &= (1u << left) - 1;
    if (m) return off + static_cast<size_t>(std::countr_zero(m));
  }
  return kNotFound;
#else
  for (size_t k = 0; k < n; ++k) {
    if (p[k] == c) return k;
  }
  return kNotFound;
#endif
}

// The bit operations over the label bitmap, inline so that every variant of the lookup
// carries its own copy.
struct BitView {
  const uint64_t* bits;
  const uint32_t* ranks;
  const uint32_t* selects;

  size_t rank1(size_t i) const {
    size_t w = i >> 6;
    size_t r = ranks[w];
    if (i & 63) r += popcount64(bits[w] & ((uint64_t{1} << (i & 63)) - 1));
    return r;
  }
  size_t countZeros(size_t i) const { return i - rank1(i); }
  size_t nextOne(size_t i) const {
    size_t w = i >> 6;
    uint64_t word = bits[w] & (~uint64_t{0} << (i & 63));
    while (word == 0) word = bits[++w];
    return w * 64 + static_cast<size_t>(std::countr_zero(word));
  }
  size_t selectIthOne(size_t k) const {
    size_t w = selects[k >> 5] >> 6;
    while (ranks[w + 1] <= k) ++w;
    return w * 64 + selectInWord(bits[w], static_cast<unsigned>(k - ranks[w]));
  }
};


// A small stack that lives on the caller's stack for the usual depths.
template <typename T>
class SmallStack {
public:
  void push(T c) {
    if (n_ < inline_.size()) {
      inline_[n_++] = c;
    } else {
      spill_.push_back(c);
      ++n_;
    }
  }
  bool empty() const { return n_ == 0; }
  T pop() {
    --n_;
    if (n_ < inline_.size()) return inline_[n_];
    auto c = spill_.back();
    spill_.pop_back();
    return c;
  }

private:
  std::array<T, 8> inline_;
  std::vector<T> spill_;
  size_t n_ = 0;
};

// A query as the walks read it: reversed, since the set keeps keys from their last character,
// and with ASCII upper case folded. Queries of up to 256 bytes stay on the stack.
class ReversedQuery {
public:
  explicit ReversedQuery(std::string_view key) : n_(key.size()) {
    if (n_ > small_.size()) {
      big_.resize(n_);
      q_ = big_.data();
    }
    for (size_t k = 0; k < n_; ++k) {
      const char c = key[n_ - 1 - k];
      q_[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
  }
  ReversedQuery(const ReversedQuery&) = delete;
  ReversedQuery& operator=(const ReversedQuery&) = delete;

  char operator[](size_t k) const { return q_[k]; }
  size_t size() const { return n_; }

private:
  std::array<char, 256> small_;
  std::string big_;
  char* q_ = small_.data();
  size_t n_;
};


}  // namespace lunvo::component::trie::bits
