/*
 * Provides the replaceable DNS dialer factory and splits nameserver addresses into host and port,
 * handing on the splitter's error.
 */
#include "dns/dialer.h"

#include "common/base/netip.h"

namespace lunvo::dns {

DialerFactory newDNSDialer = tunnel::NewDNSDialer;

std::string HostPortText::Join() const { return JoinHostPort(host, port); }

Result<HostPortText> SplitNameserver(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  return HostPortText{hp->host, hp->port};
}

}  // namespace lunvo::dns
