/*
 * Builds an address from host text and renders addresses back to text according to their kind.
 */
#include "common/base/addr.h"

namespace lunvo {

Addr Addr::Socks(std::string_view host, uint16_t port, std::string network) {
  // An IP literal is stored parsed, leaving the name empty; a host that does not parse is kept as
  // given, with no name lookup.
  if (auto ip = IpAddr::Parse(host)) return Addr(std::move(network), Kind::IpPort, *ip, {}, port);
  return Addr(std::move(network), Kind::Fqdn, {}, std::string(host), port);
}

std::string Addr::Host() const {
  switch (kind_) {
    case Kind::IpPort: return ip_.String();
    case Kind::Fqdn:
    case Kind::Text: return fqdn_;
    case Kind::None: break;
  }
  return {};
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::IpPort: return AddrPort(ip_, port_).String();
    case Kind::Fqdn: return JoinHostPort(fqdn_, port_);
    case Kind::Text: return fqdn_;
    case Kind::None: break;
  }
  return "<nil>";
}

}  // namespace lunvo
