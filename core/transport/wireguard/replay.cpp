/*
 * A ring of 64-bit words holds one seen bit per recent counter; moving to a higher counter clears
 * the words it enters.
 */
#include "transport/wireguard/replay.h"

namespace lunvo::transport::wireguard {

bool ReplayWindow::Accept(uint64_t counter) {
  constexpr uint64_t kBits = kWords * 64;
  if (counter + kWindow < last_) return false;  // too old
  const uint64_t word = counter / 64;
  if (counter > last_) {
    const uint64_t current = last_ / 64;
    const uint64_t diff = std::min<uint64_t>(word - current, kWords);
    // From 100 to 300, words 2 to 4 are cleared of old bits.
    for (uint64_t i = 1; i <= diff; ++i) bits_[(current + i) % kWords] = 0;
    last_ = counter;
  }
  uint64_t& w = bits_[word % kWords];
  const uint64_t bit = uint64_t(1) << (counter % 64);
  (void)kBits;
  if (w & bit) return false;
  w |= bit;
  return true;
}

}  // namespace lunvo::transport::wireguard
