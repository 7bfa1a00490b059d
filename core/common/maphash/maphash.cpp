#include "common/maphash/maphash.h"

#include <cstring>
#include <random>

#include <sys/random.h>

namespace lunvo::common::maphash {

namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ULL;

uint64_t mix(uint64_t a, uint64_t b) {
  const __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Final avalanche: a bijection after which every output bit depends on every input bit.
uint64_t finish(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Multiply-fold chain keyed by the seed: the multiplier is secret and odd, so an outsider who
// does not know the seed cannot steer keys into one bucket.
class State {
public:
  explicit State(const Seed& seed) : h_(seed.Value() ^ kP0), k_((seed.Value() ^ kP1) | 1) {}
  void Word(uint64_t w) { h_ = mix(h_ ^ w ^ kP2, k_); }
  void Bytes(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t left = len;
    while (left >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      Word(w);
      p += 8;
      left -= 8;
    }
    if (left > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, left);
      Word(w);
    }
    Word(len);  // "ab" and "ab\0" differ
  }
  uint64_t Sum() const { return finish(h_ ^ k_); }

private:
  uint64_t h_;
  uint64_t k_;
};

void writeAddr(State& st, const IpAddr& a) {
  unsigned char b[16] = {};
  const auto bytes = a.Bytes();
  std::memcpy(b, bytes.data(), bytes.size());
  uint64_t hi, lo;
  std::memcpy(&hi, b, 8);
  std::memcpy(&lo, b + 8, 8);
  st.Word(hi);
  st.Word(lo);
  st.Word(static_cast<uint64_t>(a.BitLen()));
  st.Bytes(a.Zone().data(), a.Zone().size());
}

uint64_t randomWord() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

Seed MakeSeed() {
  uint64_t v = 0;
  while (v == 0) v = randomWord();
  return Seed(v);
}

uint64_t HashBytes(const Seed& seed, const void* data, size_t len) {
  State st(seed);
  st.Bytes(data, len);
  return st.Sum();
}

uint64_t HashUint64(const Seed& seed, uint64_t v) {
  State st(seed);
  st.Word(v);
  return st.Sum();
}

uint64_t Comparable(const Seed& seed, const IpAddr& key) {
  State st(seed);
  writeAddr(st, key);
  return st.Sum();
}

uint64_t Comparable(const Seed& seed, const AddrPort& key) {
  State st(seed);
  writeAddr(st, key.Addr());
  st.Word(key.Port());
  return st.Sum();
}

}  // namespace lunvo::common::maphash
