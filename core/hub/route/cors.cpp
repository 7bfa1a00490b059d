// The first look at every request: the refusals no origin or secret lifts (a request relayed
// by the engine's own proxy; without a secret, a Host other than loopback), the CORS layer and
// the authentication check.

#include <algorithm>
#include <set>

#include "common/base/netip.h"
#include "hub/route/router.h"

#include "common/base/strings.h"

namespace lunvo::hub::route {

bool Router::sameOrigin(const Exchange& ex, std::string_view origin) const {
  const std::string host(ex.req[http::field::host]);
  const std::string self = (ex.tls ? "https://" : "http://") + host;
  return AsciiLower(origin) == AsciiLower(self);
}

bool Router::originAllowed(std::string_view origin) const {
  for (const auto& o : cfg.Cors.AllowOrigins) {
    if (o == "*") return true;
    if (AsciiLower(o) == AsciiLower(origin)) return true;
    // A single wildcard inside the pattern ("https://*.example.com").
    if (auto star = o.find('*'); star != std::string::npos) {
      auto pre = AsciiLower(std::string_view(o).substr(0, star));
      auto post = AsciiLower(std::string_view(o).substr(star + 1));
      auto lo = AsciiLower(origin);
      if (lo.size() >= pre.size() + post.size() && lo.starts_with(pre) && lo.ends_with(post)) return true;
    }
  }
  return false;
}

// The first look at every request: refusals that no origin or secret lifts, then CORS.
// Returns true when the request was answered here.
bool Router::screen(Exchange& ex) const {
  // A request relayed by the engine's own proxy would carry the proxy's reach (a web page
  // or another user of the proxy) into the controller.
  // Without a secret, only a loopback Host is served: a page rebound to this address keeps
  // its own name in Host (and in Origin, which then looks like the same origin). The peer
  // must be on loopback too: on any other address a LAN host can send any Host it likes.
  if (ex.relayed || (cfg.Secret.empty() && !ex.unixSocket &&
                     (!ex.loopbackPeer || !IsLoopbackHost(ex.req[http::field::host])))) {
    ex.Text(http::status::forbidden, "Forbidden\n");
    return true;
  }
  return applyCors(ex);
}

// Returns true when the CORS layer answered the request itself.
bool Router::applyCors(Exchange& ex) const {
  const std::string origin(ex.req[http::field::origin]);
  const bool preflight = ex.req.method() == http::verb::options &&
                         !ex.req[http::field::access_control_request_method].empty();
  if (cfg.Secret.empty()) {
    // Without a secret no other web origin may drive the controller: no cross-origin
    // grant, no private-network preflight, and a request naming another origin is refused.
    if (!origin.empty() && !sameOrigin(ex, origin)) {
      ex.Text(http::status::forbidden, "Forbidden\n");
      return true;
    }
    if (preflight) {
      ex.res.result(http::status::no_content);
      ex.res.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      ex.replied = true;
      return true;
    }
    return false;
  }
  if (preflight) {
    ex.res.result(http::status::no_content);
    ex.res.set(http::field::vary,
               "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
               "Access-Control-Request-Private-Network");
    ex.replied = true;
    if (origin.empty() || !originAllowed(origin)) return true;
    const std::string method(ex.req[http::field::access_control_request_method]);
    static const std::set<std::string> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
    if (!kMethods.contains(method)) return true;
    const std::string reqHeaders(ex.req[http::field::access_control_request_headers]);
    for (auto h : splitList(reqHeaders)) {
      auto lh = AsciiLower(h);
      if (lh != "content-type" && lh != "authorization" && lh != "origin" && lh != "accept") return true;
    }
    const bool pna = AsciiLower(ex.Header("Access-Control-Request-Private-Network")) == "true";
    if (pna && !cfg.Cors.AllowPrivateNetwork) return true;
    ex.res.set(http::field::access_control_allow_origin, allowAll() ? "*" : origin);
    ex.res.set(http::field::access_control_allow_methods, method);
    if (!reqHeaders.empty()) ex.res.set(http::field::access_control_allow_headers, reqHeaders);
    ex.res.set(http::field::access_control_max_age, "300");
    if (pna) ex.res.set("Access-Control-Allow-Private-Network", "true");
    return true;
  }
  ex.res.set(http::field::vary, "Origin");
  if (!origin.empty() && originAllowed(origin))
    ex.res.set(http::field::access_control_allow_origin, allowAll() ? "*" : origin);
  return false;
}

bool Router::allowAll() const { return std::ranges::find(cfg.Cors.AllowOrigins, "*") != cfg.Cors.AllowOrigins.end(); }

std::vector<std::string> Router::splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto c = s.find(',');
    auto part = s.substr(0, c);
    s = c == std::string_view::npos ? std::string_view() : s.substr(c + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

bool Router::authorized(const Exchange& ex) const {
  if (cfg.Secret.empty()) return true;
  const std::string_view authorization =
      ex.authorization ? std::string_view(*ex.authorization) : std::string_view(ex.req[http::field::authorization]);
  return Authorized(cfg.Secret, ex.req[http::field::upgrade] == "websocket", ex.Query("token"), authorization);
}

bool IsLoopbackPeer(const IpAddr& peer) { return peer.IsValid() && peer.Unmap().IsLoopback(); }

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(1, close - 1);
    // A zone names an interface, never loopback's own address.
    if (name.find('%') != std::string_view::npos) return false;
    auto ip = IpAddr::Parse(name);
    return ip && ip->Is6() && ip->Unmap().IsLoopback();
  }
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    auto port = name.substr(colon + 1);
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    name = name.substr(0, colon);
  }
  if (AsciiLower(name) == "localhost") return true;
  auto ip = IpAddr::Parse(name);
  return ip && ip->Is4() && ip->IsLoopback();
}

}  // namespace lunvo::hub::route
