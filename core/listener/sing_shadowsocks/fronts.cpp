/*
 * Builds the two wrappers a Shadowsocks server can run ahead of its service: one completes a
 * ShadowTLS handshake on an accepted stream and yields the connection inside it, the other runs
 * kcptun on a UDP socket and passes on the streams it accepts. Both builders check and copy their
 * settings once, at set-up, and return a callable. State the callable needs later is held by
 * shared pointer, so concurrent streams and sockets use one copy.
 */
#include "listener/sing_shadowsocks/fronts.h"

#include <map>

#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/shadowtls/shadowtls.h"
#include "transport/kcptun/kcptun.h"

namespace lunvo::listener::sing_shadowsocks {
namespace {

// The server is taken by value so that the coroutine's frame keeps it alive while Serve is
// suspended. A closed socket is the normal way to end and is not logged.
Task<void> serveKcptun(std::shared_ptr<transport::kcptun::Server> server, std::shared_ptr<NetPacketConn> pc,
                       std::function<void(NetConnPtr&&)> serveStream) {
  auto r = co_await server->Serve(std::move(pc), std::move(serveStream));
  if (!r && !r.error().Is(errors::NetClosed())) log::Debugln("kcptun server ended: {}", r.error().message());
}

struct HandshakeTargets {
  config::ShadowTLSHandshakeOptions fallback;
  std::map<std::string, config::ShadowTLSHandshakeOptions> byName;
  int wildcard = 0;  // 1: an authenticated client's server name is dialled; 2: every client's
};

// An entry in byName wins and brings its own proxy, even an empty one. With wildcard 1 and the
// unlisted name "example.com", an authenticated client leads to example.com:443, any other to the
// fallback's Dest. An empty name takes the fallback too.
Task<Result<NetConnPtr>> dialHandshake(std::shared_ptr<constant::Tunnel> t, std::shared_ptr<HandshakeTargets> targets,
                                       std::string serverName, bool authenticated) {
  co_await QuietCancellation();
  std::string dest = targets->fallback.Dest, proxy = targets->fallback.Proxy;
  if (auto it = targets->byName.find(serverName); it != targets->byName.end()) {
    dest = it->second.Dest;
    proxy = it->second.Proxy;
  } else if (!serverName.empty() && (targets->wildcard == 2 || (targets->wildcard == 1 && authenticated))) {
    // Only the destination changes here; the fallback's proxy still applies.
    dest = serverName + ":443";
  }
  co_return inner::HandleTcp(t, dest, proxy);
}

Task<Result<NetConnPtr>> shadowTLS(std::shared_ptr<transport::shadowtls::ShadowTLSServerOption> opt, NetConnPtr c) {
  auto a = co_await transport::shadowtls::ServeShadowTLS(std::move(c), *opt);
  if (!a) co_return Fail(a.error());
  co_return std::move(a->conn);
}

}  // namespace

Result<shadowsocks::StreamFront> ShadowTLSFront(const config::ShadowTLS& s, constant::Tunnel& tunnel) {
  // A version left at 0 is refused as well, so the server fails at start and not at its first
  // client.
  if (s.Version < 1 || s.Version > 3) return Failf("shadow-tls version {} is not supported", s.Version);
  auto opt = std::make_shared<transport::shadowtls::ShadowTLSServerOption>();
  opt->Version = s.Version;
  opt->StrictMode = s.StrictMode;
  opt->Password = s.Password;
  if (s.Users)
    for (const auto& u : *s.Users) opt->Users.push_back({u.Name, u.Password});
  // The dispatcher outlives every server it hands streams to.
  std::shared_ptr<constant::Tunnel> t(&tunnel, [](constant::Tunnel*) {});
  auto targets = std::make_shared<HandshakeTargets>();
  targets->fallback = s.Handshake;
  // Version 1 ignores the per-name targets; an empty map sends each lookup on to the wildcard and
  // the fallback.
  if (s.Version > 1) targets->byName = s.HandshakeForServerName;
  targets->wildcard = s.WildcardSNI == "all" ? 2 : s.WildcardSNI == "authed" ? 1 : 0;
  opt->Dial = [t, targets](std::string serverName, bool authenticated) {
    return dialHandshake(t, targets, std::move(serverName), authenticated);
  };
  // The lambda is no coroutine itself: it copies opt into shadowTLS's frame, which then owns it
  // across suspensions, even if the front is destroyed meanwhile.
  return shadowsocks::StreamFront([opt](NetConnPtr c) { return shadowTLS(opt, std::move(c)); });
}

Result<shadowsocks::PacketFront> KcptunFront(const config::KcpTun& k) {
  transport::kcptun::Config c;
  c.Key = k.Key;
  c.Crypt = k.Crypt;
  c.Mode = k.Mode;
  c.Conn = k.Conn;
  c.AutoExpire = k.AutoExpire;
  c.ScavengeTTL = k.ScavengeTTL;
  c.MTU = k.MTU;
  c.RateLimit = k.RateLimit;
  c.SndWnd = k.SndWnd;
  c.RcvWnd = k.RcvWnd;
  c.DataShard = k.DataShard;
  c.ParityShard = k.ParityShard;
  c.DSCP = k.DSCP;
  c.NoComp = k.NoComp;
  c.AckNodelay = k.AckNodelay;
  c.NoDelay = k.NoDelay;
  c.Interval = k.Interval;
  c.Resend = k.Resend;
  c.NoCongestion = k.NoCongestion;
  c.SockBuf = k.SockBuf;
  c.SmuxVer = k.SmuxVer;
  c.SmuxBuf = k.SmuxBuf;
  c.FrameSize = k.FrameSize;
  c.StreamBuf = k.StreamBuf;
  c.KeepAlive = k.KeepAlive;
  // Bad settings surface here, before any socket is served. The one server made is shared by every
  // UDP socket the front is called for.
  auto server = transport::kcptun::NewServer(std::move(c));
  if (!server) return Fail(server.error());
  return shadowsocks::PacketFront(
      [s = *server](std::shared_ptr<NetPacketConn> pc, std::function<void(NetConnPtr&&)> serveStream) {
        return serveKcptun(s, std::move(pc), std::move(serveStream));
      });
}

}  // namespace lunvo::listener::sing_shadowsocks
