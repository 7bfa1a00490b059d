#pragma once
// Seeded 64-bit hashing for the concurrent map. Every output bit depends on the whole key and
// on the seed: the map takes its tag from the low 7 bits and its bucket from the bits above.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lunvo::common::xsync {

// A fresh non-zero seed; every call gives another one.
uint64_t MakeSeed();

namespace detail {

// The finaliser of MurmurHash3: a bijection with full avalanche.
inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline uint64_t mum(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t read64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A small multiply-mix hash over bytes; the seed enters every round, so colliding inputs differ
// from one seed to the next.
inline uint64_t hashBytes(uint64_t seed, const char* p, std::size_t n) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  uint64_t h = seed ^ mum(seed ^ k0, n ^ k1);
  while (n >= 16) {
    h = mum(read64(p) ^ k1 ^ h, read64(p + 8) ^ seed);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = read64(p);
    b = read64(p + n - 8);
  } else if (n > 0) {
    char buf[8] = {};
    std::memcpy(buf, p, n);
    a = read64(buf);
    b = n;
  }
  return fmix64(mum(a ^ k1 ^ h, b ^ k0) ^ h);
}

}  // namespace detail

// The map's default hasher: a callable (seed, key) -> 64-bit hash. Texts are hashed byte-wise
// with the seed; integers through a seeded finaliser; any other key through std::hash, then
// mixed with the seed.
template <typename K>
struct SeededHash {
  uint64_t operator()(uint64_t seed, const K& key) const {
    if constexpr (std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>) {
      return detail::hashBytes(seed, key.data(), key.size());
    } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      return detail::fmix64(static_cast<uint64_t>(key) ^ seed);
    } else {
      return detail::fmix64(static_cast<uint64_t>(std::hash<K>{}(key)) ^ detail::fmix64(seed));
    }
  }
};

}  // namespace lunvo::common::xsync
