/*
 * Turns the address text of an incoming request into a NetAddr, and shuts a client transport down
 * through whichever closing interfaces it also implements.
 */
#include "common/httputils/httputils.h"

#include <charconv>

namespace lunvo::common::httputils {

namespace {
// "host:port" with the host optionally in brackets; false when it cannot be split.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (s.starts_with('[')) {
    const auto end = s.find(']');
    // Text ending at the bracket, such as "[::1]", has no port and is refused.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    return true;
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;  // an IPv6 literal needs brackets
  port = s.substr(colon + 1);
  return true;
}
}  // namespace

void SetAddrFromRequest(NetAddr& addr, const RequestAddrs& req) {
  if (!req.remote.empty()) {
    std::string_view host, port_text;
    if (splitHostPort(req.remote, host, port_text)) {
      uint16_t port = 0;
      auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      // Trailing characters ("80x"), an empty port or a value above 65535 all end as port 0; the
      // host is still used.
      if (ec != std::errc{} || p != port_text.data() + port_text.size()) port = 0;
      if (auto ip = IpAddr::Parse(host)) {
        IpAddr v = *ip;
        if (v.Is4In6()) v = v.Unmap();
        addr.SetRemote(Addr::FromIp("tcp", v, port));
      } else {
        addr.SetRemote(Addr::FromIp("tcp", IpAddr(), port));
      }
    }
  }
  if (req.local) addr.SetLocal(*req.local);
}

void CloseTransport(RoundTripper& rt) {
  // RoundTripper is unrelated to the closer interfaces, so each cast inspects the object's dynamic
  // type and gives null where the step is not offered.
  if (auto* c = dynamic_cast<IdleCloser*>(&rt)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<Http2Closer*>(&rt)) c->CloseHttp2Connections();
  if (auto* c = dynamic_cast<Closer*>(&rt)) (void)c->Close();
}

}  // namespace lunvo::common::httputils
