#include "listener/kit/kit.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>

#include "transport/socks5/socks5.h"

namespace lunvo::listener::kit {

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}
void ApplyAdditions(constant::Metadata& metadata, const Additions& additions) {
  for (const auto& a : additions) {
    if (a) a(metadata);
  }
}

constant::MetadataPtr parseSocksAddr(std::span<const uint8_t> target) {
  auto m = std::make_shared<constant::Metadata>();
  auto addr = transport::socks5::SplitAddr(target);
  if (!addr) return m;
  const auto& a = *addr;
  switch (a[0]) {
    case transport::socks5::AtypDomainName: {
      std::string host(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      while (!host.empty() && host.back() == '.') host.pop_back();
      m->Host = std::move(host);
      m->DstPort = static_cast<uint16_t>((a[2 + a[1]] << 8) | a[3 + a[1]]);
      break;
    }
    case transport::socks5::AtypIPv4:
      m->DstIP = IpAddr::FromSlice(a.subspan(1, 4));
      m->DstPort = static_cast<uint16_t>((a[5] << 8) | a[6]);
      break;
    case transport::socks5::AtypIPv6:
      m->DstIP = IpAddr::FromSlice(a.subspan(1, 16)).Unmap();
      m->DstPort = static_cast<uint16_t>((a[17] << 8) | a[18]);
      break;
  }
  return m;
}

namespace {

void setSource(constant::Metadata& m, const Addr& remote, const Addr& local) {
  if (remote.IsIp()) {
    m.SrcIP = remote.Ip().Unmap();
    m.SrcPort = remote.Port();
    m.RawSrcAddr = std::make_shared<const Addr>(remote);
  }
  if (local.IsIp()) {
    m.InIP = local.Ip().Unmap();
    m.InPort = local.Port();
  }
}

}  // namespace

constant::MetadataPtr NewSocketMetadata(std::span<const uint8_t> target, const NetConn& source, constant::Type type,
                                        const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  setSource(*m, source.RemoteAddr(), source.LocalAddr());
  ApplyAdditions(*m, additions);
  return m;
}

ConnMetadata NewSocket(std::span<const uint8_t> target, NetConnPtr conn, constant::Type type,
                       const Additions& additions) {
  auto m = NewSocketMetadata(target, *conn, type, additions);
  return {std::move(conn), std::move(m)};
}

constant::MetadataPtr NewPacketMetadata(std::span<const uint8_t> target, const constant::UDPPacket& packet,
                                        constant::Type type, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  Addr in;
  if (auto* ia = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) in = ia->InAddr();
  setSource(*m, packet.LocalAddr(), in);
  ApplyAdditions(*m, additions);
  return m;
}

// ---- client checks ----

namespace {
struct Lists {
  std::mutex mu;
  std::shared_ptr<const PrefixList> skipAuth = std::make_shared<PrefixList>();
  std::shared_ptr<const PrefixList> allowed = std::make_shared<PrefixList>();
  std::shared_ptr<const PrefixList> disallowed = std::make_shared<PrefixList>();
  bool allowedSet = false;
};
Lists& lists() {
  static Lists l;
  return l;
}
bool contains(const PrefixList& prefixes, const IpAddr& ip) {
  if (!ip.IsValid()) return false;
  IpAddr plain = ip.Unmap().WithZone("");
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.Contains(plain); });
}
std::shared_ptr<const PrefixList> get(std::shared_ptr<const PrefixList> Lists::*field) {
  std::lock_guard lk(lists().mu);
  return lists().*field;
}
}  // namespace

void SetSkipAuthPrefixes(PrefixList prefixes) {
  std::lock_guard lk(lists().mu);
  lists().skipAuth = std::make_shared<const PrefixList>(std::move(prefixes));
}
void SetAllowedIPs(PrefixList prefixes) {
  std::lock_guard lk(lists().mu);
  lists().allowed = std::make_shared<const PrefixList>(std::move(prefixes));
  lists().allowedSet = true;
}
void SetDisAllowedIPs(PrefixList prefixes) {
  std::lock_guard lk(lists().mu);
  lists().disallowed = std::make_shared<const PrefixList>(std::move(prefixes));
}

bool IsRemoteAddrDisAllowed(const Addr& addr) {
  if (!addr.IsIp()) return false;
  bool allowedSet;
  {
    std::lock_guard lk(lists().mu);
    allowedSet = lists().allowedSet;
  }
  auto allowed = get(&Lists::allowed);
  auto disallowed = get(&Lists::disallowed);
  const IpAddr& ip = addr.Ip();
  // Until the control plane installs the allow list, everyone is allowed (its default is
  // every address).
  bool isAllowed = !allowedSet || contains(*allowed, ip);
  return isAllowed && !contains(*disallowed, ip);
}

bool SkipAuthRemoteAddr(const Addr& addr) {
  if (!addr.IsIp()) return false;
  return contains(*get(&Lists::skipAuth), addr.Ip());
}

// ---- sockets ----

std::chrono::milliseconds ErrorBackoff::Next() {
  using namespace std::chrono_literals;
  delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1000ms);
  return delay_;
}

Result<AddrPort> ParseListenAddress(const std::string& address, bool* anyHost) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  uint32_t port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
      return Failf("listen {}: invalid port", address);
    }
  }
  if (hp->host.empty()) {
    if (anyHost) *anyHost = true;
    return AddrPort(*IpAddr::Parse("::"), static_cast<uint16_t>(port));
  }
  if (anyHost) *anyHost = false;
  auto ip = IpAddr::Parse(hp->host);
  if (!ip) return Failf("listen {}: address is not an IP literal", address);
  return AddrPort(*ip, static_cast<uint16_t>(port));
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(asio::any_io_executor ex, const std::string& address) {
  bool anyHost = false;
  auto ap = ParseListenAddress(address, &anyHost);
  if (!ap) return Fail(ap.error());
  auto st = std::make_shared<State>(asio::make_strand(ex));
  auto ep = ap->ToTcp();
  error_code ec;
  auto& acc = st->acceptor;
  auto fail = [&](std::string_view op) {
    error_code ignored;
    acc.close(ignored);
    return Fail(Error::FromCode(fmt::format("listen tcp {}: {}: {}", address, op, ec.message()), ec));
  };
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (anyHost) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  st->fd = acc.native_handle();
  auto local = acc.local_endpoint(ec);
  Addr addr = Addr::Tcp(AddrPort::FromAsio(local));
  return std::unique_ptr<TcpListener>(new TcpListener(ex, std::move(st), std::move(addr)));
}

TcpListener::~TcpListener() { (void)Close(); }

Task<Result<NetConnPtr>> TcpListener::Accept() {
  co_await QuietCancellation();
  auto st = state_;
  auto ex = ex_;
  auto op = [](std::shared_ptr<State> st, asio::any_io_executor ex) -> Task<Result<NetConnPtr>> {
    co_await QuietCancellation();
    if (st->closed.load()) co_return Fail(errors::NetClosed());
    asio::ip::tcp::socket sock(ex);
    auto [ec] = co_await st->acceptor.async_accept(sock, use_result);
    if (ec) {
      if (st->closed.load()) co_return Fail(errors::NetClosed());
      co_return Fail(Error::FromCode(fmt::format("accept: {}", ec.message()), ec));
    }
    error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return NetConnPtr(std::make_unique<TcpConn>(std::move(sock)));
  };
  co_return co_await AwaitOn(st->strand, op(st, ex));
}

Result<void> TcpListener::Close() {
  if (state_->closed.exchange(true)) return {};
  // Stops listening now, so the address is free for a new listener as soon as Close returns;
  // the descriptor itself is closed on the strand, where a pending accept may still use it.
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
  asio::dispatch(state_->strand, [st = state_] {
    error_code ignored;
    st->acceptor.close(ignored);
  });
  return {};
}

Result<std::unique_ptr<UdpConn>> ListenUDP(asio::any_io_executor ex, const std::string& address) {
  bool anyHost = false;
  auto ap = ParseListenAddress(address, &anyHost);
  if (!ap) return Fail(ap.error());
  auto ep = ap->ToUdp();
  asio::ip::udp::socket sock(ex);
  error_code ec;
  auto fail = [&](std::string_view op) {
    return Fail(Error::FromCode(fmt::format("listen udp {}: {}: {}", address, op, ec.message()), ec));
  };
  sock.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // A socket still closing on its strand must not keep a new one from binding the address.
  sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (anyHost) sock.set_option(asio::ip::v6_only(false), ec);
  sock.bind(ep, ec);
  if (ec) return fail("bind");
  return std::make_unique<UdpConn>(std::move(sock));
}

}  // namespace lunvo::listener::kit
