#include "transport/quic/dial_quic.h"

#include "component/dialer/dialer.h"
#include "log/log.h"

namespace lunvo::transport::quic {
namespace {

class DialerPacketDialer final : public PacketDialer {
public:
  explicit DialerPacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              AddrPort rAddrPort) override {
    return d_->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }

private:
  constant::DialerPtr d_;
};

class FuncPacketDialer final : public PacketDialer {
public:
  explicit FuncPacketDialer(ListenPacketFunc listen) : listen_(std::move(listen)) {}
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string, std::string, AddrPort rAddrPort) override {
    return listen_(std::move(ctx), rAddrPort);
  }

private:
  ListenPacketFunc listen_;
};

Result<void> misuse(const char* text) {
  log::Errorln("{}", text);
  return Fail(text);
}

// The network dialer of DialQuic (steps 3 to 5): a plain function with by-value parameters, so
// the coroutine keeps them in its frame.
Task<Result<NetConnPtr>> dialOverPacketConn(Context ctx, std::string address, std::shared_ptr<PacketDialer> pd,
                                            component::tls::Config tlsCfg, Config quicCfg, bool early) {
  co_await QuietCancellation();
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Fail(fmt::format("ParseAddrPort({:?}): invalid address", address));
  auto r = co_await DialOver(std::move(ctx), std::move(pd), *ap, std::move(tlsCfg), std::move(quicCfg), early);
  if (!r) co_return Fail(r.error().error);
  co_return std::make_unique<detail::QuicNetConn>(std::move(r->Conn), r->PacketConn);
}

component::dialer::NetDialerPtr netDialerFor(std::shared_ptr<PacketDialer> pd, component::tls::Config tlsCfg,
                                             Config quicCfg, bool early) {
  return std::make_shared<component::dialer::NetDialerFunc>(
      [pd = std::move(pd), tlsCfg = std::move(tlsCfg), quicCfg = std::move(quicCfg), early](
          const Context& c, std::string, std::string addr) {
        return dialOverPacketConn(c, std::move(addr), pd, tlsCfg, quicCfg, early);
      });
}

}  // namespace

std::shared_ptr<PacketDialer> PacketDialerOf(constant::DialerPtr d) {
  return std::make_shared<DialerPacketDialer>(std::move(d));
}

std::shared_ptr<PacketDialer> PacketDialerOf(ListenPacketFunc listen) {
  return std::make_shared<FuncPacketDialer>(std::move(listen));
}

// g++ 12 pairs Asio's frame allocator with the wrong delete in this ramp and warns; the frame's
// new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::expected<DialQuicResult, DialOverError>> DialOver(Context ctx, std::shared_ptr<PacketDialer> packetDialer,
                                                            AddrPort remote, component::tls::Config tlsCfg,
                                                            Config quicCfg, bool early) {
  using Step = DialOverError::Step;
  co_await QuietCancellation();
  std::string udp = "udp";
  std::string local;
  auto pc = co_await packetDialer->ListenPacket(ctx, std::move(udp), std::move(local), remote);
  if (!pc) co_return std::unexpected(DialOverError{Step::Socket, pc.error()});
  NetPacketConn* raw = pc->get();
  // The connection owns the socket from here on: a failed dial closes it.
  Result<ConnectionPtr> conn;
  if (early) {
    conn = co_await WithContext(ctx, DialEarly(std::move(*pc), remote, std::move(tlsCfg), std::move(quicCfg)));
  } else {
    conn = co_await WithContext(ctx, Dial(std::move(*pc), remote, std::move(tlsCfg), std::move(quicCfg)));
  }
  if (!conn) co_return std::unexpected(DialOverError{Step::Handshake, conn.error()});
  co_return DialQuicResult{raw, std::move(*conn)};
}
#pragma GCC diagnostic pop

// g++ 12 pairs Asio's frame allocator with the wrong delete in this ramp and warns; the frame's
// new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<DialQuicResult>> DialQuic(Context ctx, std::string address, std::vector<component::dialer::Option> opts,
                                      std::shared_ptr<PacketDialer> packetDialer, component::tls::Config tlsCfg,
                                      Config quicCfg, bool early) {
  co_await QuietCancellation();
  auto netDialer = netDialerFor(std::move(packetDialer), std::move(tlsCfg), std::move(quicCfg), early);
  // The given options first, then our network dialer, which replaces any the options set.
  opts.push_back(component::dialer::WithNetDialer(std::move(netDialer)));
  auto d = component::dialer::NewDialer(std::move(opts));
  std::string udp = "udp";
  auto conn = co_await d.DialContext(ctx, std::move(udp), std::move(address));
  if (!conn) co_return Fail(conn.error());
  auto* wrapped = dynamic_cast<detail::QuicNetConn*>(conn->get());
  if (!wrapped) {
    (void)(*conn)->Close();
    co_return Fail("tuic: the dialer returned a connection of another kind");
  }
  co_return wrapped->Take();
}
#pragma GCC diagnostic pop

namespace detail {

Task<Result<size_t>> QuicNetConn::Read(std::span<std::byte>) {
  co_return Fail(misuse("should not call Read on quicNetConn").error());
}
Task<Result<size_t>> QuicNetConn::Write(std::span<const std::byte>) {
  co_return Fail(misuse("should not call Write on quicNetConn").error());
}
Result<void> QuicNetConn::SetDeadline(Deadline) { return misuse("should not call SetDeadline on quicNetConn"); }
Result<void> QuicNetConn::SetReadDeadline(Deadline) {
  return misuse("should not call SetReadDeadline on quicNetConn");
}
Result<void> QuicNetConn::SetWriteDeadline(Deadline) {
  return misuse("should not call SetWriteDeadline on quicNetConn");
}

Result<void> QuicNetConn::Close() {
  if (!conn_) return {};
  auto first = conn_->CloseWithError(0, "");
  if (pc_) (void)pc_->Close();
  return first;
}

}  // namespace detail
}  // namespace lunvo::transport::quic
