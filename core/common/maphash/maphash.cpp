#include "common/maphash/maphash.h"

#include <atomic>
#include <chrono>
#include <random>

#include <sys/random.h>

namespace lunvo::common::maphash {

namespace {

uint64_t randomWord() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The address bytes (zero-padded to 16), the family as its bit length and, when asked for, the
// port, hashed under a seed that the zone has already changed (most addresses have none).
uint64_t hashAddr(uint64_t seed, const IpAddr& a, const uint16_t* port) {
  unsigned char b[16 + 1 + 2] = {};
  const auto bytes = a.Bytes();
  std::memcpy(b, bytes.data(), bytes.size());
  b[16] = static_cast<unsigned char>(a.BitLen() / 8);  // 0 (unset), 4 or 16
  size_t len = 17;
  if (port) {
    b[17] = static_cast<unsigned char>(*port >> 8);
    b[18] = static_cast<unsigned char>(*port);
    len = 19;
  }
  const std::string_view zone = a.Zone();
  if (!zone.empty()) seed = HashBytes(seed, zone.data(), zone.size());
  return HashBytes(seed, b, len);
}

}  // namespace

Seed MakeSeed() {
  // One unpredictable base per process, spread per call by splitmix64 over a counter: distinct
  // seeds without a system call for each new table.
  static const uint64_t base = randomWord();
  static std::atomic<uint64_t> counter{0};
  uint64_t z = base + (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return Seed(z == 0 ? 1 : z);
}

uint64_t Comparable(uint64_t seed, const IpAddr& key) { return hashAddr(seed, key, nullptr); }

uint64_t Comparable(uint64_t seed, const AddrPort& key) {
  const uint16_t port = key.Port();
  return hashAddr(seed, key.Addr(), &port);
}

}  // namespace lunvo::common::maphash
