/*
 * Converts integers to QUIC's length-prefixed bytes and back, from a buffer or from a stream. Both
 * readers take the length from the first byte and then share one routine for the value. The writer
 * sizes the value first, which also refuses one that has no encoding.
 */
#include "transport/quic/varint/varint.h"

#include <array>

#include "common/net/read_full.h"

namespace lunvo::transport::quic {

namespace {

// The top two bits are an exponent: 0x40 >> 6 is 1, so 2 bytes; 0xc2 >> 6 is 3, so 8.
size_t lenOfFirst(std::byte first) { return size_t{1} << (std::to_integer<unsigned>(first) >> 6); }

// b must hold exactly the varint's bytes, at least one, as b[0] is read unchecked. 7b bd gives
// 0x3b, then 0x3bbd = 15293.
uint64_t valueOf(std::span<const std::byte> b) {
  uint64_t v = std::to_integer<uint64_t>(b[0]) & 0x3f;
  for (size_t i = 1; i < b.size(); ++i) v = (v << 8) | std::to_integer<uint64_t>(b[i]);
  return v;
}

}  // namespace

size_t VarintLen(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

bool AppendVarint(std::vector<std::byte>& out, uint64_t v) {
  const size_t len = VarintLen(v);
  if (len == 0) return false;
  const uint64_t prefix = len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3;
  for (size_t i = 0; i < len; ++i) {
    auto b = static_cast<uint8_t>(v >> (8 * (len - 1 - i)));
    // VarintLen's bounds leave these two bits of the value zero, so the length prefix overwrites
    // nothing.
    if (i == 0) b = static_cast<uint8_t>((b & 0x3f) | (prefix << 6));
    out.push_back(std::byte{b});
  }
  return true;
}

std::optional<Varint> ParseVarint(std::span<const std::byte> b) {
  if (b.empty()) return std::nullopt;
  const size_t len = lenOfFirst(b[0]);
  if (b.size() < len) return std::nullopt;
  return Varint{valueOf(b.first(len)), len};
}

Task<Result<uint64_t>> ReadVarint(NetConn& conn) {
  std::array<std::byte, 8> buf{};
  auto first = co_await common::net::ReadFull(conn, std::span(buf).first(1));
  if (!first) co_return Fail(first.error());
  const size_t len = lenOfFirst(buf[0]);
  if (len > 1) {
    // Asks only for the bytes the first one announced, so what follows the varint stays in the
    // stream.
    auto rest = co_await common::net::ReadFull(conn, std::span(buf).subspan(1, len - 1));
    if (!rest) {
      // The varint had begun: its end is a truncation, not a clean end of stream.
      if (rest.error().Is(errors::EOF_())) co_return Fail(errors::UnexpectedEOF());
      co_return Fail(rest.error());
    }
  }
  co_return valueOf(std::span<const std::byte>(buf).first(len));
}

}  // namespace lunvo::transport::quic
