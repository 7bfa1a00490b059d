#pragma once
// Pieces both handshakes use (private to the package).

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <span>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "transport/vless/encryption/settings.h"

namespace lunvo::transport::vless::encryption::detail {

inline void RandomBytes(std::span<uint8_t> b) { RAND_bytes(b.data(), int(b.size())); }

inline std::array<uint8_t, 2> BigEndian16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline size_t ReadBigEndian16(std::span<const uint8_t> b) { return size_t(b[0]) << 8 | b[1]; }

inline std::span<const std::byte> AsBytes(std::span<const uint8_t> b) { return std::as_bytes(b); }
inline std::span<std::byte> AsWritable(std::span<uint8_t> b) { return std::as_writable_bytes(b); }

// Sends msg (a handshake message of head bytes and its padding) in the chunks pad drew, the first
// enlarged by head, pausing after each chunk that has a gap.
inline Task<Result<void>> WritePadded(NetConn& conn, std::span<const uint8_t> msg, const Padding& pad, size_t head) {
  size_t at = 0;
  for (size_t k = 0; k < pad.lens.size(); ++k) {
    size_t n = size_t(pad.lens[k]) + (k == 0 ? head : 0);
    n = std::min(n, msg.size() - at);
    if (n > 0) {
      auto w = co_await conn.Write(AsBytes(msg.subspan(at, n)));
      if (!w) co_return std::unexpected(w.error());
      at += n;
    }
    if (k < pad.gaps.size() && pad.gaps[k].count() > 0) {
      const bool slept = co_await Sleep(pad.gaps[k]);
      if (!slept) co_return Fail(errors::Canceled());
    }
  }
  if (at < msg.size()) {
    auto w = co_await conn.Write(AsBytes(msg.subspan(at)));
    if (!w) co_return std::unexpected(w.error());
  }
  co_return Result<void>{};
}

}  // namespace lunvo::transport::vless::encryption::detail
