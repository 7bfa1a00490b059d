#pragma once
// The dialer every DNS upstream client uses to reach its nameserver, chosen by the name given
// with the nameserver: "RULES" goes through the dispatcher's rules, a proxy name through that
// proxy, any other name binds the direct socket to the interface of that name, and an empty
// name dials directly. Connections through a proxy are engine-internal traffic: listed among
// the connections and logged, never added to the traffic totals. DNS keeps working while the
// dispatcher is suspended: there is no admission check here.

#include <memory>
#include <string>

#include "common/base/netconn.h"
#include "component/resolver/resolver.h"
#include "constant/adapter.h"

namespace lunvo::tunnel {

class DNSDialer {
public:
  // r resolves the nameserver's own host name (may be null: the system resolver answers);
  // a given adapter is used as is and the name is then ignored.
  DNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
            std::string proxy_name)
      : r_(std::move(r)), proxy_adapter_(std::move(proxy_adapter)), proxy_name_(std::move(proxy_name)) {}

  // network: "tcp", "tcp4", "udp"...; address: host and port.
  Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address) const;
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address) const;

  const std::string& ProxyName() const { return proxy_name_; }

private:
  component::resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxy_adapter_;
  std::string proxy_name_;
};
using DNSDialerPtr = std::shared_ptr<const DNSDialer>;

DNSDialerPtr NewDNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                          std::string proxy_name);

// "proxy adapter [%s] UDP is not supported"
Error ErrUDPNotSupported(const constant::ProxyAdapter& adapter);

}  // namespace lunvo::tunnel
