#include "listener/hysteria2/hysteria2.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gnutls/gnutls.h>

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapter/inbound/listen.h"
#include "adapter/outbound/base.h"
#include "common/sockopt/reuse.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/config.h"
#include "component/ca/pool.h"
#include "component/http/url.h"
#include "component/resolver/resolver.h"
#include "component/tls/server_ctx.h"
#include "constant/path.h"
#include "listener/handler/server_handler.h"
#include "listener/inner/inner.h"
#include "listener/kit/kit.h"
#include "log/log.h"
#include "ntp/clock.h"
#include "transport/hysteria2/masquerade/masquerade.h"
#include "transport/hysteria2/realm/client.h"
#include "transport/hysteria2/realm/stun.h"
#include "transport/hysteria2/server/shared_socket.h"
#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/quic/quic.h"

namespace lunvo::listener::hysteria2 {

namespace hy2 = transport::hysteria2;

namespace {

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(',', start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The dispatcher's face of a received Hysteria2 packet.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
public:
  explicit Packet(hy2::UdpPacketPtr p) : p_(std::move(p)) {}
  std::span<const std::byte> Data() const override { return p_->Data(); }
  void Drop() override { p_->Drop(); }
  Addr LocalAddr() const override { return p_->LocalAddr(); }
  Addr InAddr() const override { return p_->InAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    co_return p_->WriteBack(b, from);
  }

private:
  hy2::UdpPacketPtr p_;
};

// "host:port" of a client's request as the dispatcher's target; empty when it is none.
Addr targetOf(const std::string& hostport, std::string network) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return {};
  uint32_t port = 0;
  const auto* end = hp->port.data() + hp->port.size();
  const auto [at, ec] = std::from_chars(hp->port.data(), end, port);
  if (hp->port.empty() || ec != std::errc{} || at != end || port > 65535) return {};
  return Addr::Socks(hp->host, uint16_t(port), std::move(network));
}

Task<void> handleTcp(handler::ListenerHandlerPtr h, NetConnPtr conn, std::string target, std::string user) {
  Addr to = targetOf(target, "tcp");
  if (!to.IsValid()) {
    (void)conn->Close();
    co_return;
  }
  adapter::inbound::Additions more;
  if (!user.empty()) more.push_back(adapter::inbound::WithInUser(user));
  co_await h->HandleSocket(std::move(to), std::move(conn), std::move(more));
}

Result<component::tls::Config> serverTls(const Hysteria2Server& s) {
  auto keys = component::ca::NewTLSKeyPairLoader(s.Certificate, s.PrivateKey);
  if (!keys) return Fail(keys.error());
  auto cert = (*keys)();
  if (!cert) return Fail(cert.error());
  component::tls::Config tlsCfg;
  tlsCfg.Time = [] { return ntp::Now(); };
  tlsCfg.Certificates.push_back(**cert);
  tlsCfg.NextProtos = s.ALPN.empty() ? std::vector<std::string>{"h3"} : s.ALPN;
  tlsCfg.MinVersion = component::tls::VersionTLS13;
  if (auto r = component::ca::SetClientAuth(tlsCfg, s.ClientAuthType, s.ClientAuthCert); !r) return Fail(r.error());
  // ECH has the TLS stack decrypt the inner ClientHello and confirm it in the ServerHello; the
  // QUIC handshake runs on GnuTLS 3.7, which has no ECH, so keys given here could not be used.
  if (!s.EchKey.empty()) {
    return Failf("hysteria2: ech-key: Encrypted Client Hello is not available over QUIC: its TLS stack (GnuTLS {}) "
                 "has no ECH support", GNUTLS_VERSION);
  }
  return tlsCfg;
}

// The site a masquerade of scheme http or https fronts, reached through the dispatcher as the
// engine's own connections, routed by the rules.
Task<Result<NetConnPtr>> dialInner(Context, std::string, std::string address) {
  co_return inner::HandleTcp(inner::GetTunnel(), address, "");
}

Task<Result<NetConnPtr>> dialRealm(std::string proxy, std::string address) {
  co_return inner::HandleTcp(inner::GetTunnel(), address, proxy);
}

// What the realm registration shares with the sockets: their side faces and the STUN servers.
struct RealmState {
  std::vector<std::shared_ptr<NetPacketConn>> sides;
  std::vector<std::string> stunServers;
};

Result<hy2::MasqueradeHandler> makeMasquerade(const MasqueradeTarget& m) {
  if (m.scheme == "file") {
    // Only a folder under the safe-path rule: a profile cannot publish "/" or the home's secrets.
    auto h = hy2::masquerade::FileServer(constant::Path(), m.target);
    if (!h) return Fail(h.error());
    return hy2::MasqueradeHandler(std::move(*h));
  }
  auto u = component::http::ParseURL(m.target);
  if (!u) return Fail(u.error().wrap("parse masquerade URL"));
  hy2::masquerade::ProxyOptions po;
  po.Dial = &dialInner;
  auto h = hy2::masquerade::ReverseProxy(std::move(*u), std::move(po));
  if (!h) return Fail(h.error());
  return hy2::MasqueradeHandler(std::move(*h));
}

// The realm service is reached through the dispatcher as the engine's own connections, by the
// realm's proxy (empty: by the rules).
Result<hy2::realm::ClientPtr> newRealmClient(const inbound::Hysteria2RealmOption& r) {
  component::tls::Config base;
  base.ServerName = r.SNI;
  base.InsecureSkipVerify = r.SkipCertVerify;
  base.NextProtos = r.ALPN;
  auto tls = component::ca::GetTLSConfig(
      {.TLSConfig = base, .Fingerprint = r.Fingerprint, .ZeroTrust = false, .Certificate = r.Certificate,
       .PrivateKey = r.PrivateKey});
  if (!tls) return Fail(tls.error());
  hy2::realm::ClientOptions o;
  o.ServerURL = r.ServerURL;
  o.Token = r.Token;
  o.RealmID = r.RealmID;
  o.TLS = std::move(*tls);
  const std::string proxy = r.Proxy;
  o.Dial = [proxy](Context, std::string, std::string address) -> Task<Result<NetConnPtr>> {
    return dialRealm(proxy, std::move(address));
  };
  return hy2::realm::Client::New(std::move(o));
}

// The addresses the realm announces: each socket's as a STUN server sees it (the first that
// answers), or the socket's own address when no STUN server is given.
Task<Result<hy2::realm::Addresses>> realmAddresses(Context ctx, std::shared_ptr<RealmState> rs) {
  hy2::realm::Addresses out;
  for (const auto& side : rs->sides) {
    if (rs->stunServers.empty()) {
      out.push_back(side->LocalAddr().String());
      continue;
    }
    for (const auto& configured : rs->stunServers) {
      auto hp = SplitHostPort(hy2::realm::STUNServerAddress(configured));
      if (!hp) continue;
      uint32_t port = 0;
      const auto* end = hp->port.data() + hp->port.size();
      if (std::from_chars(hp->port.data(), end, port).ec != std::errc{} || port > 65535) continue;
      auto ip = IpAddr::Parse(hp->host);
      if (!ip) {
        auto ips = co_await component::resolver::LookupIPWithResolver(ctx, hp->host,
                                                                       component::resolver::ProxyServerResolver());
        if (!ips || ips->empty()) continue;
        ip = ips->front();
      }
      auto mapped = co_await hy2::realm::Discover(*side, AddrPort(*ip, uint16_t(port)));
      if (!mapped) continue;
      out.push_back(mapped->String());
      break;
    }
  }
  if (out.empty()) co_return Fail("hysteria2: realm: no STUN server told this server's address");
  co_return out;
}

// A client wants to connect: a datagram from each socket towards each of its addresses opens our
// NAT for its packets; the answer is our addresses as they are now.
Task<hy2::realm::Addresses> realmPunch(std::shared_ptr<RealmState> rs, hy2::realm::Punch p) {
  const std::string hello = "hysteria2-punch:" + p.nonce;
  for (const auto& side : rs->sides) {
    for (const auto& a : p.addresses) {
      auto to = AddrPort::Parse(a);
      if (!to) continue;
      auto w = co_await side->WriteTo(std::as_bytes(std::span(hello.data(), hello.size())), Addr::Udp(*to));
      (void)w;
    }
  }
  auto fresh = co_await realmAddresses(Context::Background(), rs);
  co_return fresh ? std::move(*fresh) : hy2::realm::Addresses{};
}

// A realm still held (the server this one replaces deregisters as it closes, or its session
// has yet to expire) is asked for again this often, until it is free.
constexpr std::chrono::seconds kRealmTakenRetry{5};

Task<void> serveRealm(Context ctx, hy2::realm::ClientPtr client, std::shared_ptr<RealmState> rs) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    hy2::realm::AddressSource source = [rs](Context c) { return realmAddresses(std::move(c), rs); };
    hy2::realm::PunchHandler onPunch = [rs](hy2::realm::Punch p) { return realmPunch(rs, std::move(p)); };
    auto r = co_await hy2::realm::Serve(ctx, client, std::move(source), std::move(onPunch));
    if (r) co_return;
    const auto* refused = hy2::realm::APIErrorOf(r.error());
    if (!refused || refused->Status != 409) {
      log::Warnln("Hysteria2 realm registration failed: {}", r.error().message());
      co_return;
    }
    log::Infoln("Hysteria2 realm {} is taken, asking again in {} s", client->Options().RealmID, kRealmTakenRetry.count());
    auto waited = co_await OnStrand(Sleep(kRealmTakenRetry) || ctx.Done());
    if (waited.index() == 1) co_return;
  }
}

}  // namespace

Result<MasqueradeTarget> ParseMasquerade(std::string_view text) {
  // The scheme is what comes before the first ":" when it is made of scheme characters; a text
  // without one (a bare path) has the empty scheme.
  std::string scheme;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) ok &= schemeChar(text[i], i == 0);
    if (ok) scheme = std::string(text.substr(0, colon));
  } else if (colon == 0) {
    return Failf("parse masquerade URL: parse {:?}: missing protocol scheme", std::string(text));
  }
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "file") {
    // file:///folder or file:/folder, percent-decoded; a host part (file://host/folder) is not
    // ours to read.
    auto folder = hy2::masquerade::FileURLPath(text);
    if (!folder) return Failf("parse masquerade URL: parse {:?}: invalid URL escape", std::string(text));
    return MasqueradeTarget{scheme, std::move(*folder)};
  }
  if (scheme == "http" || scheme == "https") {
    auto u = component::http::ParseURL(text);
    if (!u) return Fail(u.error().wrap("parse masquerade URL"));
    return MasqueradeTarget{scheme, std::string(text)};
  }
  return Fail(Errorf("unknown masquerade URL scheme: {}", {}, scheme));
}

std::map<std::string, std::string> PasswordTable(const std::map<std::string, std::string>& users) {
  std::map<std::string, std::string> out;
  for (const auto& [name, password] : users) out.emplace(password, name);
  return out;
}

Result<std::shared_ptr<Listener>> Listener::New(const Hysteria2Server& settings, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  const Hysteria2Server s = settings;
  auto h = handler::NewServerHandler(tunnel, constant::Type::Hysteria2, "DEFAULT-HYSTERIA2", std::move(additions),
                                     s.MuxOption);
  if (!h) return Fail(h.error());
  handler::ListenerHandlerPtr hp = std::move(*h);

  auto tlsCfg = serverTls(s);
  if (!tlsCfg) return Fail(tlsCfg.error());

  if (!s.Obfs.empty()) {
    if (s.ObfsPassword.empty()) return Fail("missing obfs password");
    if (s.Obfs != "salamander") return Fail(Errorf("unknown obfs type: {}", {}, s.Obfs));
  }

  hy2::MasqueradeHandler masquerade;
  if (!s.Masquerade.empty()) {
    auto m = ParseMasquerade(s.Masquerade);
    if (!m) return Fail(m.error());
    auto made = makeMasquerade(*m);
    if (!made) return Fail(made.error());
    masquerade = std::move(*made);
  }

  hy2::realm::ClientPtr realmClient;
  if (s.RealmOpts.Enable) {
    auto rc = newRealmClient(s.RealmOpts);
    if (!rc) return Fail(rc.error());
    realmClient = std::move(*rc);
  }

  hy2::ServiceOptions opt;
  opt.SendBps = adapter::outbound::StringToBps(s.Up);
  opt.RecvBps = adapter::outbound::StringToBps(s.Down);
  opt.IgnoreClientBandwidth = s.IgnoreClientBandwidth;
  opt.SalamanderPassword = s.Obfs.empty() ? std::string() : s.ObfsPassword;
  opt.Tls = std::move(*tlsCfg);
  opt.UDP = true;
  opt.UdpIdleTimeout = hy2::kDefaultUdpIdleTimeout;
  opt.UdpMTU = s.UdpMTU <= 0 ? hy2::kDefaultUdpMTU : size_t(s.UdpMTU);
  // Only the receive windows come from the settings; the rest is the QUIC layer's, with no
  // early data (a handshake in progress would hold what it sent early before it proved anything)
  // and the handshake deadline every listener keeps.
  transport::quic::Config qc;
  if (s.InitialStreamReceiveWindow) qc.InitialStreamReceiveWindow = s.InitialStreamReceiveWindow;
  if (s.MaxStreamReceiveWindow) qc.MaxStreamReceiveWindow = s.MaxStreamReceiveWindow;
  if (s.InitialConnectionReceiveWindow) qc.InitialConnectionReceiveWindow = s.InitialConnectionReceiveWindow;
  if (s.MaxConnectionReceiveWindow) qc.MaxConnectionReceiveWindow = s.MaxConnectionReceiveWindow;
  qc.HandshakeIdleTimeout = std::min(qc.HandshakeIdleTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   kit::HandshakeTimeout()));
  qc.MaxIncomingStreams = 1024;
  qc.Allow0RTT = false;
  opt.Quic = qc;
  opt.HandleTcp = [hp](NetConnPtr c, std::string target, std::string user) {
    return handleTcp(hp, std::move(c), std::move(target), std::move(user));
  };
  constant::Tunnel* tun = &tunnel;
  opt.HandleUdp = [hp, tun](std::string target, hy2::UdpPacketPtr p, std::string user) {
    Addr to = targetOf(target, "udp");
    if (!to.IsValid()) {
      p->Drop();
      return;
    }
    auto adds = hp->Config().Additions;
    if (!user.empty()) adds.push_back(adapter::inbound::WithInUser(user));
    auto pm = adapter::inbound::NewPacket(to, std::make_shared<Packet>(std::move(p)), constant::Type::Hysteria2, adds);
    tun->HandleUDPPacket(std::move(pm.packet), std::move(pm.metadata));
  };
  opt.Masquerade = std::move(masquerade);
  const int64_t cwnd = s.CWND;
  const std::string profile = s.BBRProfile;
  opt.BBR = [cwnd, profile](transport::quic::ConnectionPtr conn) -> Task<void> {
    return transport::quic::congestion::controller::SetCongestionController(std::move(conn), "bbr", cwnd, profile);
  };

  auto service = hy2::Service::New(std::move(opt));
  if (!service) return Fail(service.error());
  (*service)->UpdateUsers(PasswordTable(s.Users));

  // Owned from here: a failure below closes what was opened before it.
  auto self = std::make_shared<Listener>();
  self->settings_ = s;
  auto realmState = std::make_shared<RealmState>();
  realmState->stunServers = s.RealmOpts.STUNServers;
  for (const auto& addr : splitComma(s.Listen)) {
    auto pc = adapter::inbound::ListenPacket(DefaultRuntime().ConnIo(), Context::Background(), "udp", addr, true);
    if (!pc) {
      (void)self->Close();
      return Fail(pc.error());
    }
    if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: {}", r.error().message());
    NetPacketConnPtr socket = std::move(*pc);
    if (realmClient) {
      // The realm's STUN requests and punches leave from the port clients reach.
      auto shared = std::make_unique<hy2::SharedPacketConn>(std::move(socket));
      realmState->sides.push_back(shared->Side());
      socket = std::move(shared);
    }
    auto server = (*service)->Listen(std::move(socket));
    if (!server) {
      (void)self->Close();
      return Fail(server.error());
    }
    self->addrs_.push_back((*server)->ListenAddr().String());
    asio::co_spawn(DefaultRuntime().ConnIo(), (*server)->Serve(), [](std::exception_ptr, Error) {});
    self->servers_.push_back(std::move(*server));
  }
  if (realmClient) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    self->stopRealm_ = std::move(cancel);
    asio::co_spawn(DefaultRuntime().ConnIo(), serveRealm(ctx, realmClient, realmState), logOnError);
  }
  return self;
}

Listener::~Listener() { (void)Close(); }


std::vector<std::string> Listener::AddrList() const { return addrs_; }

Result<void> Listener::Close() {
  closed_ = true;
  if (stopRealm_) stopRealm_();
  Result<void> last;
  for (auto& s : servers_) {
    auto r = s->Close();
    if (!r) last = r;
  }
  servers_.clear();
  return last;
}

std::string Listener::Config() const {
  const auto& s = settings_;
  nlohmann::ordered_json j;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, auto v) {
    if (v != 0) j[key] = v;
  };
  j["enable"] = s.Enable;
  j["listen"] = s.Listen;
  if (!s.Users.empty()) j["users"] = s.Users;
  text("obfs", s.Obfs);
  text("obfs-password", s.ObfsPassword);
  j["certificate"] = s.Certificate;
  j["private-key"] = s.PrivateKey;
  text("client-auth-type", s.ClientAuthType);
  text("client-auth-cert", s.ClientAuthCert);
  text("ech-key", s.EchKey);
  number("max-idle-time", s.MaxIdleTime);
  if (!s.ALPN.empty()) j["alpn"] = s.ALPN;
  text("up", s.Up);
  text("down", s.Down);
  if (s.IgnoreClientBandwidth) j["ignore-client-bandwidth"] = true;
  text("masquerade", s.Masquerade);
  number("cwnd", s.CWND);
  text("bbr-profile", s.BBRProfile);
  number("udp-mtu", s.UdpMTU);
  nlohmann::ordered_json brutal;
  if (s.MuxOption.Brutal.Enabled) brutal["enabled"] = true;
  if (!s.MuxOption.Brutal.Up.empty()) brutal["up"] = s.MuxOption.Brutal.Up;
  if (!s.MuxOption.Brutal.Down.empty()) brutal["down"] = s.MuxOption.Brutal.Down;
  nlohmann::ordered_json mux = nlohmann::ordered_json::object();
  if (s.MuxOption.Padding) mux["padding"] = true;
  if (!brutal.is_null()) mux["brutal"] = brutal;
  j["mux-option"] = mux;
  const auto& r = s.RealmOpts;
  nlohmann::ordered_json realm = nlohmann::ordered_json::object();
  if (r.Enable) realm["enable"] = true;
  auto realmText = [&](const char* key, const std::string& v) {
    if (!v.empty()) realm[key] = v;
  };
  realmText("server-url", r.ServerURL);
  realmText("token", r.Token);
  realmText("realm-id", r.RealmID);
  if (!r.STUNServers.empty()) realm["stun-servers"] = r.STUNServers;
  realmText("sni", r.SNI);
  if (r.SkipCertVerify) realm["skip-cert-verify"] = true;
  realmText("fingerprint", r.Fingerprint);
  realmText("certificate", r.Certificate);
  realmText("private-key", r.PrivateKey);
  if (!r.ALPN.empty()) realm["alpn"] = r.ALPN;
  realmText("proxy", r.Proxy);
  j["realm-opts"] = realm;
  number("initial-stream-receive-window", s.InitialStreamReceiveWindow);
  number("max-stream-receive-window", s.MaxStreamReceiveWindow);
  number("initial-connection-receive-window", s.InitialConnectionReceiveWindow);
  number("max-connection-receive-window", s.MaxConnectionReceiveWindow);
  return j.dump();
}

Hysteria2Server FromOption(const inbound::Hysteria2Option& o, std::string listen) {
  Hysteria2Server s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = o.Users;
  s.Obfs = o.Obfs;
  s.ObfsPassword = o.ObfsPassword;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.MaxIdleTime = o.MaxIdleTime;
  s.ALPN = o.ALPN;
  s.Up = o.Up;
  s.Down = o.Down;
  s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  s.Masquerade = o.Masquerade;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.UdpMTU = o.UdpMTU;
  s.MuxOption = o.MuxOption;
  s.RealmOpts = o.RealmOpts;
  s.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  return s;
}

namespace {

Result<inbound::RunningServerPtr> runHysteria2(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::Hysteria2Option>(start);
  if (!o) return Fail("hysteria2: wrong option record");
  inbound::Hysteria2Option copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  auto l = Listener::New(FromOption(*o, base->RawAddress()), start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("Hysteria2[{}] proxy listening at: {}", start.name, fmt::join((*l)->AddrList(), ","));
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "hysteria2", .run = &runHysteria2}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::hysteria2
