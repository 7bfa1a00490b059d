#pragma once
// The concurrent map's default hasher: common/maphash's seeded key hashing, whose
// functions are inline. Every output bit depends on the whole key and on its seed: the map
// takes its tag from the low 7 bits and its bucket from the bits above.

#include <cstdint>
#include <functional>

#include "common/maphash/maphash.h"

namespace lunvo::common::xsync {

// A fresh non-zero seed; every call gives another one.
inline uint64_t MakeSeed() { return maphash::MakeSeed().Value(); }

// A callable (seed, key) -> 64-bit hash. Texts, integers, enumerations and addresses hash as
// maphash::Comparable; any other key through std::hash, then mixed with its seed.
template <typename K>
struct SeededHash {
  uint64_t operator()(uint64_t seed, const K& key) const {
    if constexpr (requires { maphash::Comparable(seed, key); }) {
      return maphash::Comparable(seed, key);
    } else {
      return maphash::HashUint64(seed, static_cast<uint64_t>(std::hash<K>{}(key)));
    }
  }
};

}  // namespace lunvo::common::xsync
