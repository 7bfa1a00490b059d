#pragma once
// Seeded hashing of map keys. Equal keys give equal hashes under one seed; under different seeds
// the hashes are unrelated, and every bit of a hash depends on the whole key (the concurrent map
// uses the low 7 bits and the bits above them separately). Values never leave the process.
//
// The functions are inline: they are the concurrent map's hasher, on every lookup. A seed is a
// plain word to them (the map keeps it in its table); Seed is the handle MakeSeed gives out.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common/base/netip.h"

namespace lunvo::common::maphash {

class Seed {
public:
  Seed() = default;  // only a placeholder: use MakeSeed
  uint64_t Value() const { return value_; }

private:
  friend Seed MakeSeed();
  explicit Seed(uint64_t v) : value_(v) {}
  uint64_t value_ = 0;
};

// A new seed, unpredictable from outside the process; never 0, and every call gives another.
Seed MakeSeed();

namespace detail {

// The finaliser of MurmurHash3: a bijection after which every output bit depends on every
// input bit.
inline uint64_t finish(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// The two halves of the 128-bit product, folded.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace detail

// The building blocks, usable for keys of other kinds.

// A multiply-mix hash over bytes; a per-process seed enters every round, so inputs that collide under
// one seed differ under the next, and the length counts ("ab" and "ab\0" differ).
inline uint64_t HashBytes(uint64_t seed, const void* data, size_t len) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t n = len;
  uint64_t h = seed ^ detail::mix(seed ^ k0, n ^ k1);
  while (n >= 16) {
    h = detail::mix(detail::read64(p) ^ k1 ^ h, detail::read64(p + 8) ^ seed);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = detail::read64(p);
    b = detail::read64(p + n - 8);
  } else if (n > 0) {
    unsigned char tail[8] = {};
    std::memcpy(tail, p, n);
    a = detail::read64(tail);
    b = n;
  }
  return detail::finish(detail::mix(a ^ k1 ^ h, b ^ k0) ^ h);
}

inline uint64_t HashUint64(uint64_t seed, uint64_t v) { return detail::finish(v ^ seed); }

inline uint64_t HashBytes(const Seed& seed, const void* data, size_t len) {
  return HashBytes(seed.Value(), data, len);
}
inline uint64_t HashUint64(const Seed& seed, uint64_t v) { return HashUint64(seed.Value(), v); }

// Texts hash their bytes.
template <typename K>
  requires std::is_convertible_v<const K&, std::string_view>
uint64_t Comparable(uint64_t seed, const K& key) {
  const std::string_view s(key);
  return HashBytes(seed, s.data(), s.size());
}

// Integers and enumerations hash their value.
template <typename K>
  requires(std::is_integral_v<K> || std::is_enum_v<K>)
uint64_t Comparable(uint64_t seed, K key) {
  if constexpr (std::is_enum_v<K>) {
    return HashUint64(seed, static_cast<uint64_t>(static_cast<std::underlying_type_t<K>>(key)));
  } else {
    return HashUint64(seed, static_cast<uint64_t>(key));
  }
}

// The 128-bit address, the address family and the zone.
uint64_t Comparable(uint64_t seed, const IpAddr& key);
// The address as above, and the port.
uint64_t Comparable(uint64_t seed, const AddrPort& key);

// Every key kind above, under a seed from MakeSeed.
template <typename K>
  requires requires(uint64_t s, const K& k) { Comparable(s, k); }
uint64_t Comparable(const Seed& seed, const K& key) {
  return Comparable(seed.Value(), key);
}

}  // namespace lunvo::common::maphash
