#pragma once
// A bounded memory of keys for protocols whose first flight carries no time (classic
// Shadowsocks salts and IVs): two Bloom filters, each sized for `perGeneration` keys at a
// false-positive rate. Keys go into the current one; when it holds perGeneration keys it becomes
// the old one and a fresh one starts, so a key is remembered for at least the next
// perGeneration keys, and the memory never grows. A key found in either filter counts as seen:
// with both full, a fresh key is taken for a replay with a chance of at most twice the rate.
// The bit positions come from a hash under seeds drawn per filter, so a client cannot choose
// keys that aim at given bits. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>

namespace lunvo::common::replay {

class RotatingBloom {
public:
  RotatingBloom(size_t perGeneration, double falsePositiveRate);
  // True (and the key added) when neither filter holds it; false, and nothing changed, when it
  // may have been seen.
  bool CheckAndAdd(std::span<const uint8_t> key);

  size_t BitsPerGeneration() const { return bits_; }
  int Hashes() const { return hashes_; }
  // Keys added to the current filter since it started.
  size_t Count();

private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  using Words = std::unique_ptr<uint64_t, Free>;
  Words fresh() const;
  bool holds(const uint64_t* w, uint64_t h1, uint64_t h2) const;

  const size_t perGeneration_;
  size_t bits_ = 0;
  int hashes_ = 0;
  uint64_t seed1_ = 0, seed2_ = 0;
  std::mutex mu_;
  Words cur_, old_;  // guarded by mu_ (old_ empty until the first turn)
  size_t count_ = 0;  // guarded by mu_
};

}  // namespace lunvo::common::replay
