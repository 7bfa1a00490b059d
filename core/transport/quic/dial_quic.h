#pragma once
// The one routine through which the engine opens client QUIC connections: a packet dialer gives
// the UDP socket the connection runs on, and the connection is dialed over it (DialOver). The
// QUIC-based transports go through the engine's dialer first (DialQuic), which resolves the
// server's name and applies the outbound's dial options; the DNS upstreams over QUIC and HTTP/3
// bring their own packet dialer and address.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "component/dialer/options.h"
#include "component/tls/config.h"
#include "constant/adapter.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::quic {

class PacketDialer {
public:
  virtual ~PacketDialer() = default;
  // network "udp", an empty local address, the server's resolved address and port.
  virtual Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                      AddrPort rAddrPort) = 0;
};

// A packet dialer over an outbound's dialer.
std::shared_ptr<PacketDialer> PacketDialerOf(constant::DialerPtr d);
// A packet dialer over a function of the server's address.
using ListenPacketFunc = std::function<Task<Result<NetPacketConnPtr>>(Context ctx, AddrPort rAddrPort)>;
std::shared_ptr<PacketDialer> PacketDialerOf(ListenPacketFunc listen);

struct DialQuicResult {
  // The socket beneath the connection, for information: the connection owns it, and closing
  // the connection closes it.
  NetPacketConn* PacketConn = nullptr;
  ConnectionPtr Conn;
};

// What failed in DialOver: the socket (step Socket) or the QUIC handshake (step Handshake),
// with that step's own error.
struct DialOverError {
  enum class Step { Socket, Handshake };
  Step step = Step::Socket;
  Error error;
};

// Opens a UDP socket for remote through packetDialer (network "udp", no local address) and dials
// remote over it under ctx; early: hand the connection out as soon as it can carry 0-RTT data.
// The connection owns the socket from then on, so a failed dial closes it.
Task<std::expected<DialQuicResult, DialOverError>> DialOver(Context ctx, std::shared_ptr<PacketDialer> packetDialer,
                                                            AddrPort remote, component::tls::Config tlsCfg,
                                                            Config quicCfg, bool early);

// Dials "host:port". On failure nothing stays open and the error is the failing step's own.
// early: hand the connection out as soon as it can carry 0-RTT data.
Task<Result<DialQuicResult>> DialQuic(Context ctx, std::string address, std::vector<component::dialer::Option> opts,
                                      std::shared_ptr<PacketDialer> packetDialer, component::tls::Config tlsCfg,
                                      Config quicCfg, bool early);

namespace detail {
// Carries a fresh QUIC connection and its socket back through the engine dialer, whose result
// is a byte stream; DialQuic unwraps it at once, so its stream operations are never reached.
class QuicNetConn final : public NetConn {
public:
  QuicNetConn(ConnectionPtr conn, NetPacketConn* pc) : conn_(std::move(conn)), pc_(pc) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  // Closes the QUIC connection with code 0 and no reason, then the socket; gives the first
  // close's result.
  Result<void> Close() override;
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

  DialQuicResult Take() { return DialQuicResult{pc_, std::move(conn_)}; }

private:
  ConnectionPtr conn_;
  NetPacketConn* pc_;
};
}  // namespace detail

}  // namespace lunvo::transport::quic
