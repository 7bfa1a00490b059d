#pragma once
// Seeded hashing of map keys. Equal keys give equal hashes under one seed; under different seeds
// the hashes are unrelated, and every bit of a hash depends on the whole key (the concurrent map
// uses the low 7 bits and the bits above them separately). Values never leave the process.

#include <cstdint>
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

// A new seed from an unpredictable source; never 0.
Seed MakeSeed();

// The building blocks, usable for keys of other kinds.
uint64_t HashBytes(const Seed& seed, const void* data, size_t len);
uint64_t HashUint64(const Seed& seed, uint64_t v);

// Texts hash their bytes.
template <typename K>
  requires std::is_convertible_v<const K&, std::string_view>
uint64_t Comparable(const Seed& seed, const K& key) {
  const std::string_view s(key);
  return HashBytes(seed, s.data(), s.size());
}

// Integers and enumerations hash their value.
template <typename K>
  requires(std::is_integral_v<K> || std::is_enum_v<K>)
uint64_t Comparable(const Seed& seed, K key) {
  if constexpr (std::is_enum_v<K>) {
    return HashUint64(seed, static_cast<uint64_t>(static_cast<std::underlying_type_t<K>>(key)));
  } else {
    return HashUint64(seed, static_cast<uint64_t>(key));
  }
}

// The 128-bit address, the address family and the zone.
uint64_t Comparable(const Seed& seed, const IpAddr& key);
// The address as above, and the port.
uint64_t Comparable(const Seed& seed, const AddrPort& key);

}  // namespace lunvo::common::maphash
