/*
 * Turns a protocol name into a packet connection and dials QUIC over it. QUICDial resolves the
 * server, has QuicPacketConn build the layers for that address, and passes the same address to
 * quic::Dial. A hopping connection is wrapped in FixedSourceConn, so the QUIC stack sees one peer
 * address while the real port changes underneath. An error at one step is returned at once and the
 * later steps do not run.
 */
#include "transport/hysteria/client/transport.h"

#include <fmt/format.h>

namespace lunvo::transport::hysteria {

const Error& ErrFakeTCPUnsupported() {
  // Built on first use and shared, so each caller gets a reference to the same object.
  static const Error e = Error::New("faketcp is not supported on this platform");
  return e;
}

namespace {

// Every datagram of the hopping connection comes from one pseudo address whatever port sent it;
// the QUIC stack, which takes a datagram from an unknown address for another path, is shown the
// address it dialled instead.
class FixedSourceConn final : public NetPacketConn {
public:
  // source must be the address that is given to quic::Dial, or replies would seem to come from
  // another peer.
  FixedSourceConn(NetPacketConnPtr orig, AddrPort source) : orig_(std::move(orig)), source_(Addr::Udp(source)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await orig_->ReadFrom(buf);
    if (!r) co_return std::unexpected(r.error());
    // Only the address is replaced; the length and the bytes in buf are those of the wrapped
    // connection.
    co_return std::pair{r->first, source_};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    // The address is passed on as it is. The hopping connection ignores it and sends to the port
    // it has drawn.
    co_return co_await orig_->WriteTo(buf, to);
  }
  Result<void> Close() override { return orig_->Close(); }
  Addr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return orig_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return orig_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return orig_->GetExecutor(); }
  NetPacketConn* Upstream() const override { return orig_.get(); }

private:
  NetPacketConnPtr orig_;
  Addr source_;
};

}  // namespace

Task<Result<NetPacketConnPtr>> ClientTransport::QuicPacketConn(std::string protocol, AddrPort server, std::string ports,
                                                               std::shared_ptr<const Obfuscator> obfs,
                                                               Duration hopInterval,
                                                               std::shared_ptr<PacketDialer> dialer) const {
  if (protocol.empty() || protocol == "udp") {
    // A port list selects hopping, and the port inside server is then not itself a target unless
    // the list names it.
    if (!ports.empty()) {
      // The hopping constructor takes text and resolves it through the dialer again, so the
      // resolved address is turned back into a string.
      std::string text = server.String();
      // This method is const and the timers are moved on, so the hop task gets a copy and the
      // member stays usable for the next dial.
      HopTimers timers = hopTimers;
      auto hop = co_await ObfsUDPHopClientPacketConn::New(std::move(text), std::move(ports), hopInterval,
                                                          std::move(obfs), std::move(dialer), std::move(timers));
      if (!hop) co_return std::unexpected(hop.error());
      co_return NetPacketConnPtr(std::make_unique<FixedSourceConn>(std::move(*hop), server));
    }
    auto sock = co_await dialer->ListenPacket(server);
    if (!sock) co_return std::unexpected(sock.error());
    if (obfs) co_return NetPacketConnPtr(std::make_unique<ObfsUDPConn>(std::move(*sock), std::move(obfs)));
    co_return std::move(*sock);
  }
  if (protocol == "wechat-video") {
    auto sock = co_await dialer->ListenPacket(server);
    if (!sock) co_return std::unexpected(sock.error());
    // Wrapped even when obfs is null, because the video-call header is needed either way.
    co_return NetPacketConnPtr(std::make_unique<ObfsWeChatUDPConn>(std::move(*sock), std::move(obfs)));
  }
  if (protocol == "faketcp") co_return std::unexpected(ErrFakeTCPUnsupported());
  co_return std::unexpected(Error::New(fmt::format("unsupported protocol: {}", protocol)));
}

Task<Result<quic::ConnectionPtr>> ClientTransport::QUICDial(std::string protocol, std::string server, std::string ports,
                                                            component::tls::Config tls, quic::Config cfg,
                                                            std::shared_ptr<const Obfuscator> obfs,
                                                            Duration hopInterval,
                                                            std::shared_ptr<PacketDialer> dialer) const {
  auto remote = co_await dialer->RemoteAddr(server);
  if (!remote) co_return std::unexpected(remote.error());
  // A second reference to hand over, since dialer is still needed below for its context.
  std::shared_ptr<PacketDialer> sockets = dialer;
  auto pc = co_await QuicPacketConn(std::move(protocol), *remote, std::move(ports), std::move(obfs), hopInterval,
                                    std::move(sockets));
  if (!pc) co_return std::unexpected(pc.error());
  // quic::Dial owns the packet connection from here: it closes it when the handshake fails.
  auto ctx = dialer->GetContext();
  auto dial = quic::Dial(std::move(*pc), *remote, std::move(tls), std::move(cfg));
  // The handshake is awaited under the dialer's context, so the end of that context also ends the
  // dial.
  co_return co_await WithContext(ctx, std::move(dial));
}

}  // namespace lunvo::transport::hysteria
