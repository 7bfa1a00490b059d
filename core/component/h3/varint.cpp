#include "component/h3/varint.h"

#include <cassert>

namespace lunvo::component::h3 {

size_t VarintLen(uint64_t v) {
  assert(v <= kMaxVarint);
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  const size_t n = VarintLen(v);
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<uint8_t>(b | prefix) : b);
  }
}

std::optional<uint64_t> ReadVarint(std::span<const uint8_t> in, size_t* used) {
  if (in.empty()) return std::nullopt;
  const size_t n = size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  *used = n;
  return v;
}

}  // namespace lunvo::component::h3
