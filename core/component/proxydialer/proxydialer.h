#pragma once
// Dialers built from proxies: by name (looked up in the dispatcher's proxy table at each dial),
// through a given adapter (optionally listed in the traffic statistics), the socket-address
// form protocol libraries take, and a dialer that slows down after a run of failures.
// Connections dialled through a proxy carry a fresh Metadata of inbound type Inner and go
// straight to that proxy, without rule matching.

#include <memory>
#include <string>

#include "component/slowdown/slowdown.h"
#include "constant/adapter.h"

namespace lunvo::component::proxydialer {

// "proxyName[NAME] not found" when the name is not in the proxy table at dial time.
constant::DialerPtr NewByName(std::string proxyName);
// With statistic, every connection and socket is tracked (listed, own counts only).
constant::DialerPtr New(std::shared_ptr<constant::ProxyAdapter> proxy, bool statistic);

// A socket address: a domain name or an IP, with a port.
struct SocksAddr {
  std::string Fqdn;
  IpAddr Ip;
  uint16_t Port = 0;
  // host:port with the domain when set, else the IP (IPv6 in brackets).
  std::string String() const;
};

// Runs each operation of the wrapped dialer through slowdown::Do with its SlowDown.
class SlowDownDialer final : public constant::Dialer {
public:
  SlowDownDialer(constant::DialerPtr dialer, std::shared_ptr<slowdown::SlowDown> s)
      : Dialer_(std::move(dialer)), Slowdown(std::move(s)) {}
  Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              AddrPort rAddrPort) override;

  constant::DialerPtr Dialer_;
  std::shared_ptr<slowdown::SlowDown> Slowdown;
};

}  // namespace lunvo::component::proxydialer
