#include "component/proxydialer/proxydialer.h"

#include "common/net/helpers.h"
#include "constant/provider/dispatcher.h"
#include "statistic/statistic.h"

namespace lunvo::component::proxydialer {

namespace {

class proxyDialer final : public constant::Dialer {
public:
  proxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy, bool statistic)
      : proxy_(std::move(proxy)), statistic_(statistic) {}

  Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::Inner;
    if (auto r = md->SetRemoteAddress(address); !r) co_return Fail(r.error());
    if (network.find("udp") == std::string::npos) {
      auto c = co_await proxy_->DialContext(ctx, md);
      if (!c) co_return Fail(c.error());
      if (!statistic_) co_return NetConnPtr(std::move(*c));
      co_return NetConnPtr(statistic::NewTCPTracker(std::move(*c), statistic::ActiveManager(), md,
                                                            nullptr, 0, 0, false));
    }
    auto pc = co_await listenPacket(ctx, md);
    if (!pc) co_return Fail(pc.error());
    if (!md->DstIP.IsValid()) {
      if (auto r = co_await (*pc)->ResolveUDP(ctx, md); !r) {
        (void)(*pc)->Close();
        co_return Fail(r.error());
      }
    }
    Addr to = Addr::Udp(AddrPort(md->DstIP, md->DstPort));
    co_return common::net::NewBindPacketConn(std::move(*pc), to);
  }

  // The network and address arguments are ignored; the destination comes from rAddrPort alone.
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string, std::string, AddrPort rAddrPort) override {
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::Inner;
    md->DstIP = rAddrPort.Addr();
    md->DstPort = rAddrPort.Port();
    auto pc = co_await listenPacket(ctx, md);
    if (!pc) co_return Fail(pc.error());
    co_return NetPacketConnPtr(std::move(*pc));
  }

private:
  Task<Result<constant::PacketConnPtr>> listenPacket(Context ctx, constant::MetadataPtr md) {
    md->NetWork = constant::NetWork::UDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, md);
    if (!pc) co_return Fail(pc.error());
    if (!statistic_) co_return std::move(*pc);
    co_return constant::PacketConnPtr(
        statistic::NewUDPTracker(std::move(*pc), statistic::ActiveManager(), md, nullptr, 0, 0, false));
  }

  std::shared_ptr<constant::ProxyAdapter> proxy_;
  bool statistic_;
};

class byNameProxyDialer final : public constant::Dialer {
public:
  explicit byNameProxyDialer(std::string name) : proxyName_(std::move(name)) {}

  // d stays in this coroutine's frame until the inner call has finished, which keeps the temporary
  // proxyDialer alive while it is suspended.
  Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto d = lookup();
    if (!d) co_return Fail(d.error());
    co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              AddrPort rAddrPort) override {
    auto d = lookup();
    if (!d) co_return Fail(d.error());
    co_return co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }

private:
  // Looking up on each call means a name unknown at construction fails only when dialling, and a
  // proxy replaced in the table is picked up by the next call. Connections made this way are
  // always tracked.
  Result<std::shared_ptr<proxyDialer>> lookup() const {
    auto table = constant::provider::CurrentDispatcher().Proxies();
    auto it = table->find(proxyName_);
    if (it == table->end()) return Failf("proxyName[{}] not found", proxyName_);
    return std::make_shared<proxyDialer>(it->second, true);
  }
  std::string proxyName_;
};

}  // namespace

std::string SocksAddr::String() const {
  // The name wins when both Fqdn and Ip are set.
  if (!Fqdn.empty()) return Fqdn + ":" + std::to_string(Port);
  return AddrPort(Ip, Port).String();
}

constant::DialerPtr NewByName(std::string proxyName) { return std::make_shared<byNameProxyDialer>(std::move(proxyName)); }

constant::DialerPtr New(std::shared_ptr<constant::ProxyAdapter> proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

Task<Result<NetConnPtr>> SlowDownDialer::DialContext(Context ctx, std::string network, std::string address) {
  auto d = Dialer_;
  // Captures copies and moves none of them out, so each call of op dials with the same arguments.
  std::function<Task<Result<NetConnPtr>>()> op = [d, ctx, network, address]() {
    return d->DialContext(ctx, network, address);
  };
  co_return co_await slowdown::Do<NetConnPtr>(*Slowdown, ctx, op);
}

Task<Result<NetPacketConnPtr>> SlowDownDialer::ListenPacket(Context ctx, std::string network, std::string address,
                                                            AddrPort rAddrPort) {
  auto d = Dialer_;
  // Copies for the same reason as in DialContext, here with rAddrPort as well.
  std::function<Task<Result<NetPacketConnPtr>>()> op = [d, ctx, network, address, rAddrPort]() {
    return d->ListenPacket(ctx, network, address, rAddrPort);
  };
  co_return co_await slowdown::Do<NetPacketConnPtr>(*Slowdown, ctx, op);
}

}  // namespace lunvo::component::proxydialer
