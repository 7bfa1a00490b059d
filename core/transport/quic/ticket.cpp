/*
 * Walks a NewSessionTicket body with a bounds-checked big-endian reader, then walks its extensions
 * block with a second one.
 */
#include "transport/quic/ticket.h"

namespace lunvo::transport::quic {
namespace {

constexpr uint16_t kEarlyDataExtension = 42;

struct Reader {
  std::span<const uint8_t> in;
  bool ok = true;
  uint32_t num(size_t n) {
    // Once a read fails, ok stays false and later reads give 0 or nothing, so callers may check
    // once after several reads.
    if (!ok || in.size() < n) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | in[i];
    in = in.subspan(n);
    return v;
  }
  std::span<const uint8_t> bytes(size_t n) {
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
};

}  // namespace

std::optional<uint32_t> TicketMaxEarlyData(std::span<const uint8_t> body) {
  Reader r{body};
  r.num(4);  // ticket_lifetime
  r.num(4);  // ticket_age_add
  r.bytes(r.num(1));  // ticket_nonce<0..255>
  const uint32_t ticketLen = r.num(2);  // ticket<1..2^16-1>
  if (ticketLen == 0) return std::nullopt;
  r.bytes(ticketLen);
  Reader exts{r.bytes(r.num(2))};  // extensions<0..2^16-2>
  // Bytes left after the extensions make the body malformed, as a short read does.
  if (!r.ok || !r.in.empty()) return std::nullopt;
  uint32_t maxEarly = 0;
  while (exts.ok && !exts.in.empty()) {
    const uint32_t type = exts.num(2);
    Reader ext{exts.bytes(exts.num(2))};
    if (!exts.ok) return std::nullopt;
    if (type != kEarlyDataExtension) continue;
    maxEarly = ext.num(4);
    // The extension must be exactly four bytes: 0, 0, 0x40, 0 gives 16384, while three or five
    // bytes give nullopt.
    if (!ext.ok || !ext.in.empty()) return std::nullopt;
  }
  if (!exts.ok) return std::nullopt;
  return maxEarly;
}

}  // namespace lunvo::transport::quic
