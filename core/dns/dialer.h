#pragma once
// How the upstream clients reach their nameservers: through the dispatcher's DNS dialer. A
// function value, so the package reaches it without naming the dispatcher's constructor.

#include <functional>
#include <string>

#include "constant/adapter.h"
#include "tunnel/dns_dialer.h"

namespace lunvo::dns {

using DialerFactory = std::function<tunnel::DNSDialerPtr(component::resolver::ResolverPtr r,
                                                         constant::ProxyAdapterPtr proxy_adapter,
                                                         std::string proxy_name)>;
// Initialised to tunnel::NewDNSDialer.
extern DialerFactory newDNSDialer;

// Splits "host:port" (an IPv6 host written in brackets) and joins it back for dialing, the
// host in brackets when it holds a colon.
struct HostPortText {
  std::string host, port;
  std::string Join() const;
};
Result<HostPortText> SplitNameserver(std::string_view addr);

}  // namespace lunvo::dns
