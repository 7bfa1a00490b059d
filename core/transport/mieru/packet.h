#pragma once
// UDP over a mieru session (after a UDP-associate request): the packet-over-stream tunnel
// frames each datagram as a 0x00 marker, a 2-byte big-endian length, the datagram and a 0xFF
// marker; inside, the
// UDP-associate form is the SOCKS5 UDP datagram (two zero bytes, fragment 0, address, payload),
// client to server addressed to the target, server to client from the reply's source.

#include <cstdint>
#include <span>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"

namespace lunvo::transport::mieru {

inline constexpr uint8_t kTunnelHeadMarker = 0x00;
inline constexpr uint8_t kTunnelTailMarker = 0xFF;
inline constexpr size_t kTunnelFraming = 4;  // both markers and the length

// One datagram of the tunnel, whole, in one write: "datagram too large: %d" (nothing written)
// or the write's error.
Task<Result<void>> WriteTunnelDatagram(NetConn& w, std::span<const uint8_t> d);
// The next datagram: EOF at a clean end between datagrams, "unexpected EOF" inside one,
// "mieru: bad datagram marker" when a marker is not where it belongs (the framing is lost).
Task<Result<std::vector<uint8_t>>> ReadTunnelDatagram(NetConn& r);

// The client's packet connection over such a session, which it owns. Writes from several
// tasks keep each datagram whole; one task reads at a time.
class UDPAssociateConn final : public NetPacketConn {
public:
  explicit UDPAssociateConn(NetConnPtr&& conn) : conn_(std::move(conn)) {}
  // A datagram whose source is a domain name is passed over; a buffer shorter than the payload
  // gets what fits (the rest is lost).
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // "address is invalid" for an address that has no SOCKS form.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

private:
  NetConnPtr conn_;
};

}  // namespace lunvo::transport::mieru
