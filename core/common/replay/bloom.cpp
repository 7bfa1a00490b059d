#include "common/replay/bloom.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/maphash/maphash.h"

namespace lunvo::common::replay {

RotatingBloom::RotatingBloom(size_t perGeneration, double falsePositiveRate)
    : perGeneration_(std::max<size_t>(perGeneration, 1)) {
  // The optimal filter for n keys at rate p: m = -n ln p / (ln 2)^2 bits and k = m/n ln 2 hashes.
  const double p = std::clamp(falsePositiveRate, 1e-15, 0.5);
  const double ln2 = std::log(2.0);
  const double m = std::ceil(-double(perGeneration_) * std::log(p) / (ln2 * ln2));
  bits_ = std::max<size_t>(size_t(m), 64);
  hashes_ = std::max(1, int(std::lround(double(bits_) / double(perGeneration_) * ln2)));
  seed1_ = maphash::MakeSeed().Value();
  seed2_ = maphash::MakeSeed().Value();
  cur_ = fresh();
}

// calloc: the pages of a large filter are the kernel's zero pages until a key touches them, and
// a turn hands back the old filter's pages instead of clearing them in place.
RotatingBloom::Words RotatingBloom::fresh() const {
  auto* p = static_cast<uint64_t*>(std::calloc((bits_ + 63) / 64, sizeof(uint64_t)));
  if (!p) throw std::bad_alloc();
  return Words(p);
}

// Each position is the i-th step of h1 + i*h2 through a 64-bit mixer, then reduced: positions
// behave as independent hashes. Reducing h1 and h2 first (plain or enhanced double hashing) puts
// a floor under the false-positive rate of about n/m^2 (two keys whose hashes agree modulo the
// size share every position), far above the rate a small filter is sized for; and plain h1 + i*h2
// puts every position of a key whose h2 is a multiple of the size on one bit.
static uint64_t mix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

template <typename F>
static bool forEachBit(uint64_t h1, uint64_t h2, size_t bits, int hashes, F&& f) {
  for (int i = 0; i < hashes; ++i) {
    if (!f(mix64(h1 + uint64_t(i) * h2) % bits)) return false;
  }
  return true;
}

bool RotatingBloom::holds(const uint64_t* w, uint64_t h1, uint64_t h2) const {
  return forEachBit(h1, h2, bits_, hashes_, [w](uint64_t bit) { return (w[bit / 64] & (uint64_t(1) << (bit % 64))) != 0; });
}

bool RotatingBloom::CheckAndAdd(std::span<const uint8_t> key) {
  // Two hashes stand for the k a Bloom filter needs (see forEachBit).
  const uint64_t h1 = maphash::HashBytes(seed1_, key.data(), key.size());
  const uint64_t h2 = maphash::HashBytes(seed2_, key.data(), key.size());
  std::lock_guard lock(mu_);
  if (holds(cur_.get(), h1, h2) || (old_ && holds(old_.get(), h1, h2))) return false;
  if (count_ >= perGeneration_) {
    old_ = std::move(cur_);
    cur_ = fresh();
    count_ = 0;
  }
  uint64_t* w = cur_.get();
  forEachBit(h1, h2, bits_, hashes_, [w](uint64_t bit) {
    w[bit / 64] |= uint64_t(1) << (bit % 64);
    return true;
  });
  ++count_;
  return true;
}

size_t RotatingBloom::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace lunvo::common::replay
