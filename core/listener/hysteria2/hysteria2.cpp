#include "listener/hysteria2/hysteria2.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <charconv>

#include "adapter/inbound/listen.h"
#include "adapter/outbound/base.h"
#include "common/sockopt/reuse.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/http/url.h"
#include "component/tls/server_ctx.h"
#include "constant/path.h"
#include "listener/handler/server_handler.h"
#include "listener/inner/inner.h"
#include "listener/kit/kit.h"
#include "log/log.h"
#include "ntp/clock.h"
#include "transport/hysteria2/masquerade/masquerade.h"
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
  using component::tls::ClientAuth;
  using component::tls::ClientAuthType;
  const ClientAuth auth = component::tls::ParseClientAuth(s.ClientAuthType, s.ClientAuthCert);
  switch (auth) {
    case ClientAuth::None: tlsCfg.ClientAuth = ClientAuthType::NoClientCert; break;
    case ClientAuth::Request: tlsCfg.ClientAuth = ClientAuthType::RequestClientCert; break;
    case ClientAuth::RequireAny: tlsCfg.ClientAuth = ClientAuthType::RequireAnyClientCert; break;
    case ClientAuth::VerifyIfGiven: tlsCfg.ClientAuth = ClientAuthType::VerifyClientCertIfGiven; break;
    case ClientAuth::RequireAndVerify: tlsCfg.ClientAuth = ClientAuthType::RequireAndVerifyClientCert; break;
  }
  if (auth == ClientAuth::VerifyIfGiven || auth == ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(s.ClientAuthCert);
    if (!pool) return Fail(pool.error());
    tlsCfg.ClientCAs = std::move(*pool);
  }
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

  if (s.RealmOpts.Enable) return Fail("hysteria2: realm-opts: realm registration is not available in this build");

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
  for (const auto& addr : splitComma(s.Listen)) {
    auto pc = adapter::inbound::ListenPacket(DefaultRuntime().ConnIo(), Context::Background(), "udp", addr, true);
    if (!pc) {
      (void)self->Close();
      return Fail(pc.error());
    }
    if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: {}", r.error().message());
    auto server = (*service)->Listen(std::move(*pc));
    if (!server) {
      (void)self->Close();
      return Fail(server.error());
    }
    self->addrs_.push_back((*server)->ListenAddr().String());
    asio::co_spawn(DefaultRuntime().ConnIo(), (*server)->Serve(), [](std::exception_ptr, Error) {});
    self->servers_.push_back(std::move(*server));
  }
  return self;
}

Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const { return addrs_; }

Result<void> Listener::Close() {
  closed_ = true;
  Result<void> last;
  for (auto& s : servers_) {
    auto r = s->Close();
    if (!r) last = r;
  }
  servers_.clear();
  return last;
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
