#pragma once
// Test-only writer of the binary domain-set form (the engine itself only reads it): lets the
// tests round-trip a built set and hand-craft damaged files.

#include <cstdint>
#include <string>
#include <vector>

#include "component/trie/domain_set.h"

namespace lunvo::component::trie::testutil {

inline void PutBE64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
}

inline std::vector<uint8_t> WriteDomainSetBin(const std::vector<uint64_t>& leaves,
                                              const std::vector<uint64_t>& bitmap,
                                              std::string_view labels) {
  std::vector<uint8_t> out{1};
  PutBE64(out, leaves.size());
  for (auto w : leaves) PutBE64(out, w);
  PutBE64(out, bitmap.size());
  for (auto w : bitmap) PutBE64(out, w);
  PutBE64(out, labels.size());
  out.insert(out.end(), labels.begin(), labels.end());
  return out;
}

inline std::vector<uint8_t> WriteDomainSetBin(const DomainSet& s) {
  auto parts = s.ExportLouds();
  return WriteDomainSetBin(parts.leaves, parts.labelBitmap, parts.labels);
}

}  // namespace lunvo::component::trie::testutil
