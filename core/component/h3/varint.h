#pragma once
// QUIC variable-length integers: the two high bits of the first byte give the size (1, 2, 4 or
// 8 bytes), the rest is the big-endian value. Writers use the shortest form; readers take any.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lunvo::component::h3 {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// The size of the shortest form of v (v at most kMaxVarint).
size_t VarintLen(uint64_t v);
// Appends the shortest form of v (v at most kMaxVarint).
void AppendVarint(std::vector<uint8_t>& out, uint64_t v);
// The value at the front of in and, in *used, the bytes it took; nothing when in ends inside it.
std::optional<uint64_t> ReadVarint(std::span<const uint8_t> in, size_t* used);

}  // namespace lunvo::component::h3
