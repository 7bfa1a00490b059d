#pragma once
// A server's UDP socket shared by its QUIC listener and its realm registration: STUN answers
// (which no QUIC packet looks like) go to the side face, every other datagram to QUIC; writes of
// both faces take turns, so the realm's STUN requests and hole-punching packets leave from the
// very port clients reach, as the NAT mapping the realm announces needs.

#include <memory>
#include <span>
#include <utility>

#include "common/base/netconn.h"

namespace lunvo::transport::hysteria2 {

class SharedPacketConn final : public NetPacketConn {
public:
  // STUN answers kept for the side face before it reads them; more are dropped.
  static constexpr size_t kSideQueue = 16;

  explicit SharedPacketConn(NetPacketConnPtr&& inner);
  ~SharedPacketConn() override;

  // QUIC's face.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  // Closes the socket; the side face's calls fail from then on.
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;

  // The face STUN and punching use: reads give the STUN answers that arrived (cancellable; no
  // deadlines), writes leave from the shared socket. It outlives this object safely (its calls
  // fail once the socket is closed).
  std::shared_ptr<NetPacketConn> Side() const;

  struct State;

private:
  std::shared_ptr<State> st_;
};

}  // namespace lunvo::transport::hysteria2
