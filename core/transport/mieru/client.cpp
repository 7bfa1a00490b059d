#include "transport/mieru/client.h"

#include <openssl/rand.h>

#include <charconv>

#include "transport/mieru/session.h"
#include "transport/mieru/udp.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::transport::mieru {

namespace {

// A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 443 give "[::1]:443".
std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

uint32_t randomBelow(uint32_t n) {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return n ? v % n : 0;
}

Result<socks5::Addr> socksAddrOf(const NetAddrSpec& d) {
  if (!d.fqdn.empty()) {
    auto a = socks5::AddrFromDomain(d.fqdn, d.port);
    if (!a) return Fail("destination name too long");
    return std::move(*a);
  }
  // The IP goes in the form it came in: 16 bytes stay type 4 even for a mapped IPv4.
  if (d.ip.size() == 4 || d.ip.size() == 16) return socks5::AddrFromStdAddrPort(IpAddr::FromSlice(d.ip), d.port);
  return Fail("destination has neither name nor IP address");
}

// DialContext relies on these checks: it indexes servers and port_bindings without testing for
// empty lists, and dereferences port when there is no range.
Result<void> checkProfile(const ClientProfile& p) {
  if (p.user_name.empty()) return Fail("client config has no user name");
  if (p.password.empty()) return Fail("client config has no password");
  if (p.servers.empty()) return Fail("client config has no server");
  for (const auto& s : p.servers) {
    if (s.ip_address.empty() && s.domain_name.empty()) return Fail("server has neither IP address nor domain name");
    if (s.port_bindings.empty()) return Fail("server has no port binding");
    for (const auto& b : s.port_bindings) {
      if (!b.port_range.empty()) {
        if (auto r = ParsePortRange(b.port_range); !r) return Fail(r.error());
      } else if (!b.port || *b.port < 1 || *b.port > 65535) {
        return Failf("port {} is out of range", b.port.value_or(0));
      }
    }
  }
  return {};
}

}  // namespace

std::string NetAddrSpec::String() const {
  if (!fqdn.empty()) return joinHostPort(fqdn, port);
  if (ip.size() == 4 || ip.size() == 16) return joinHostPort(IpAddr::FromSlice(ip).String(), port);
  return joinHostPort("", port);
}

// Both numbers must fill their side of the first dash completely. "80-80" is a valid range of one
// port, while "80-", "90-80", "80-90-100" and anything with spaces are refused.
Result<std::pair<int, int>> ParsePortRange(std::string_view s) {
  const auto dash = s.find('-');
  auto bad = [&] { return Failf("invalid port range \"{}\"", s); };
  if (dash == std::string_view::npos) return bad();
  int a = 0, b = 0;
  auto [p1, e1] = std::from_chars(s.data(), s.data() + dash, a);
  auto [p2, e2] = std::from_chars(s.data() + dash + 1, s.data() + s.size(), b);
  if (e1 != std::errc{} || e2 != std::errc{} || p1 != s.data() + dash || p1 == s.data() || p2 != s.data() + s.size())
    return bad();
  if (a < 1 || a > 65535 || b < 1 || b > 65535 || a > b) return bad();
  return std::pair{a, b};
}

Result<void> Client::Store(ClientConfig c) {
  // Checked before the lock is taken and the config replaced, so a refused config leaves the
  // stored one in place.
  if (auto r = checkProfile(c.profile); !r) return Fail(r.error());
  std::lock_guard lk(mu_);
  config_ = std::move(c);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lk(mu_);
  if (!config_) return Fail("no client config is stored");
  return *config_;
}

Result<void> Client::Start() {
  std::lock_guard lk(mu_);
  if (running_) return Fail("client is already running");
  if (!config_) return Fail("no client config is stored");
  if (!config_->dialer) return Fail("no stream dialer");
  // A dial may land on any binding, so a single unusable one refuses the start.
  for (const auto& s : config_->profile.servers)
    for (const auto& b : s.port_bindings) {
      if (b.protocol == TransportProtocol::UDP && !config_->packet_dialer) return Fail("no packet dialer");
      if (b.protocol != TransportProtocol::TCP && b.protocol != TransportProtocol::UDP)
        return Fail("invalid transport protocol");
    }
  running_ = true;
  return {};
}

Result<void> Client::Stop() {
  std::lock_guard lk(mu_);
  // Only later dials are refused; open sessions are not touched, and the config stays for another
  // Start.
  running_ = false;
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

Task<Result<NetConnPtr>> Client::DialContext(Context ctx, NetAddrSpec dst) {
  std::optional<ClientConfig> cfg;
  {
    // The config is copied and the lock released before the first co_await: a suspended coroutine
    // must not hold a mutex, and a Stop or Store during the dial does not disturb it.
    std::lock_guard lk(mu_);
    if (running_) cfg = config_;
  }
  if (!cfg) co_return Fail("client is not running");
  const auto& servers = cfg->profile.servers;
  const ServerEndpoint& ep = servers[randomBelow(uint32_t(servers.size()))];
  const PortBinding& pb = ep.port_bindings[randomBelow(uint32_t(ep.port_bindings.size()))];
  uint16_t port = 0;
  if (!pb.port_range.empty()) {
    auto r = ParsePortRange(pb.port_range);
    if (!r) co_return Fail(r.error());
    // Both ends can be drawn: 2000-2009 gives a span of 10, an offset of 0 to 9.
    port = uint16_t(r->first + int(randomBelow(uint32_t(r->second - r->first + 1))));
  } else {
    port = uint16_t(*pb.port);
  }
  std::string host = ep.ip_address;
  if (host.empty()) {
    if (!cfg->resolver) co_return Fail("no DNS resolver");
    auto ips = co_await cfg->resolver(ctx, "ip", ep.domain_name);
    if (!ips) co_return Fail(ips.error());
    if (ips->empty()) co_return Failf("no IP address for {}", ep.domain_name);
    host = ips->front().String();
  }
  // Done before connecting, so a destination that cannot be encoded costs no connection.
  auto socks = socksAddrOf(dst);
  if (!socks) co_return Fail(socks.error());
  Request req{dst.network == "udp" ? kCmdUDPAssociate : kCmdConnect, std::move(*socks)};
  if (pb.protocol == TransportProtocol::UDP) {
    const std::string server = joinHostPort(host, port);
    // The datagram session needs the server as a parsed address, so an ip_address that is not one
    // fails here; the stream path leaves the text to its dialer.
    auto ap = AddrPort::Parse(server);
    if (!ap) co_return Failf("invalid server address {}", server);
    auto pc = co_await cfg->packet_dialer(ctx, "udp", "", server);
    if (!pc) co_return Fail(pc.error());
    auto op = OpenUdpSession(std::move(*pc), Addr::Udp(*ap), cfg->profile.user_name, cfg->profile.password,
                             std::move(req));
    co_return co_await WithContext(ctx, std::move(op));
  }
  auto c = co_await cfg->dialer(ctx, "tcp", joinHostPort(host, port));
  if (!c) co_return Fail(c.error());
  // Only an explicit NoWait turns waiting off; an unset mode counts as Default.
  const bool wait = cfg->profile.handshake_mode.value_or(HandshakeMode::Default) != HandshakeMode::NoWait;
  auto op = OpenSession(std::move(*c), cfg->profile.user_name, cfg->profile.password, std::move(req), wait);
  auto s = co_await WithContext(ctx, std::move(op));
  if (!s) co_return Fail(s.error());
  co_return NetConnPtr(std::move(*s));
}

}  // namespace lunvo::transport::mieru
