#pragma once
// QUIC's variable-length integer (RFC 9000, section 16): the two high bits of the first byte give
// the length (1, 2, 4 or 8 bytes), the rest is the value, big-endian, so at most 2^62 - 1.
// Encoders write the shortest form; decoders accept every form, as the RFC requires.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::quic {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// The length of v's shortest encoding; 0 when v is over kMaxVarint.
size_t VarintLen(uint64_t v);

// Appends v's shortest encoding to out; false (and nothing appended) when v is over kMaxVarint.
[[nodiscard]] bool AppendVarint(std::vector<std::byte>& out, uint64_t v);

struct Varint {
  uint64_t value = 0;
  size_t len = 0;  // the bytes it took
};
// The varint at the front of b; nothing when b ends inside it (or is empty).
std::optional<Varint> ParseVarint(std::span<const std::byte> b);

// A varint read from a stream, in as many reads as the stream gives it. A stream that ends before
// its first byte fails with errors::EOF_(), one that ends inside it with errors::UnexpectedEOF();
// other read errors pass unchanged.
Task<Result<uint64_t>> ReadVarint(NetConn& conn);

}  // namespace lunvo::transport::quic
