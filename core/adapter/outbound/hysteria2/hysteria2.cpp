#include "adapter/outbound/hysteria2/hysteria2.h"

#include <gnutls/gnutls.h>

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"
#include "common/net/packet/packet.h"
#include "component/ca/config.h"
#include "component/resolver/resolver.h"
#include "transport/hysteria2/ports.h"
#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/quic/dial_quic.h"

namespace lunvo::adapter::outbound {

namespace hy2 = transport::hysteria2;

namespace {

Task<Result<NetConnPtr>> dialThrough(std::shared_ptr<constant::DialerPtr> d, Context ctx, std::string network,
                                     std::string address) {
  if (!d || !*d) co_return Fail("hysteria2: realm: no dialer yet");
  co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
}

Task<Result<transport::quic::ConnectionPtr>> quicDial(Context ctx, std::string address,
                                                      std::vector<component::dialer::Option> opts,
                                                      std::shared_ptr<transport::quic::PacketDialer> pd,
                                                      component::tls::Config tls, transport::quic::Config qc,
                                                      bool early) {
  auto r = co_await transport::quic::DialQuic(std::move(ctx), std::move(address), std::move(opts), std::move(pd),
                                              std::move(tls), std::move(qc), early);
  if (!r) co_return Fail(r.error());
  co_return r->Conn;
}

// STUN servers named by host are found through the proxy-server resolver (the main one when no
// proxy-server nameserver is set).
Task<Result<IpAddr>> resolveThroughProxyResolver(Context ctx, std::string host) {
  auto r = co_await component::resolver::LookupIPWithResolver(std::move(ctx), host,
                                                              component::resolver::ProxyServerResolver());
  if (!r) co_return Fail(r.error());
  if (r->empty()) co_return Failf("can't resolve ip: {}", host);
  co_return r->front();
}

}  // namespace

Hysteria2::Hysteria2(BaseOption base, const Hysteria2Option& o, Hysteria2Settings settings, hy2::ClientConfig cfg)
    : Base(std::move(base)), option_(o), settings_(std::move(settings)) {
  SetDialer(o.NewDialer(DialOptions()));
  // The realm's HTTP connections go through this adapter's dialer (interface, routing mark and
  // dialer-proxy apply).
  if (settings_.RealmDialer) *settings_.RealmDialer = GetDialer();
  cfg.PacketDialer = transport::quic::PacketDialerOf(GetDialer());
  // The hook holds copies, never the adapter: a dial still running when the adapter goes away
  // finds what it needs.
  auto opts = DialOptions();
  cfg.QuicDial = [opts](Context ctx, std::string address, std::shared_ptr<transport::quic::PacketDialer> pd,
                        component::tls::Config tls, transport::quic::Config qc, bool early) {
    return quicDial(std::move(ctx), std::move(address), opts, std::move(pd), std::move(tls), std::move(qc), early);
  };
  const int64_t cwnd = o.CWND;
  const std::string profile = o.BBRProfile;
  cfg.Bbr = [cwnd, profile](transport::quic::ConnectionPtr conn) -> Task<void> {
    co_await transport::quic::congestion::controller::SetCongestionController(std::move(conn), "bbr", cwnd, profile);
  };
  // The configuration was checked by NewHysteria2, so creation does not fail here.
  auto c = hy2::Client::New(std::move(cfg));
  if (c) client_ = std::move(*c);
}

Hysteria2::~Hysteria2() { (void)Close(); }


constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(Context ctx, constant::MetadataPtr metadata) {
  if (!client_) co_return Fail(hy2::ErrClientClosed());
  const std::string host =
      !metadata->Host.empty() ? metadata->Host : (metadata->DstIP.IsValid() ? metadata->DstIP.String() : "<nil>");
  auto c = co_await client_->DialTCP(std::move(ctx), JoinHostPort(host, metadata->DstPort));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  if (!client_) co_return Fail(hy2::ErrClientClosed());
  auto pc = co_await client_->ListenUDP(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  co_return NewPacketConn(::lunvo::common::net::packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

Result<void> Hysteria2::Close() {
  if (!client_) return {};
  return client_->Close(Error::New("proxy removed"));
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& in) {
  Hysteria2Option o = in;
  const std::string addr = JoinHostPort(o.Server, uint16_t(o.Port));
  auto bo = NewBaseOption(o, o.Name, addr, constant::AdapterType::Hysteria2, true);
  bo.TFO = false;
  bo.MPTCP = false;
  bo.XUDP = false;

  std::string salamander;
  if (!o.Obfs.empty()) {
    if (o.ObfsPassword.empty()) return Fail("missing obfs password");
    if (o.Obfs != "salamander") return Failf("unknown obfs type: {}", o.Obfs);
    salamander = o.ObfsPassword;
  }

  component::tls::Config base;
  base.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  base.InsecureSkipVerify = o.SkipCertVerify;
  base.MinVersion = 0x0304;
  auto tls = component::ca::GetTLSConfig({.TLSConfig = base, .Fingerprint = o.Fingerprint, .ZeroTrust = false,
                                         .Certificate = o.Certificate, .PrivateKey = o.PrivateKey});
  if (!tls) return Fail(tls.error());
  if (!o.ALPN.empty()) tls->NextProtos = o.ALPN;

  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // The QUIC handshake runs on GnuTLS, which has no Encrypted Client Hello: a connection without
  // it would show the real server name, so the option is refused instead of ignored.
  if (*ech) {
    return Failf("hysteria2 {}: ech-opts: Encrypted Client Hello is not available over QUIC: its TLS stack "
                 "(GnuTLS {}) has no ECH support",
                 addr, GNUTLS_VERSION);
  }

  if (o.UdpMTU <= 0) o.UdpMTU = int64_t(hy2::kDefaultUdpMtu);

  transport::quic::Config qc;
  if (o.InitialStreamReceiveWindow) qc.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  if (o.MaxStreamReceiveWindow) qc.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  if (o.InitialConnectionReceiveWindow) qc.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  if (o.MaxConnectionReceiveWindow) qc.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;

  const uint64_t send = StringToBps(o.Up);
  const uint64_t receive = StringToBps(o.Down);

  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());

  std::vector<uint16_t> ports;
  hy2::HopInterval hop{std::chrono::seconds(0), std::chrono::seconds(0)};
  if (!o.Ports.empty()) {
    auto list = hy2::ParsePorts(o.Ports);
    if (!list) return Fail(list.error());
    ports = std::move(*list);
    if (!ports.empty()) {
      auto h = hy2::ParseHopInterval(o.HopInterval);
      if (!h) return Fail(h.error());
      hop = *h;
    }
  }
  if (o.Port == 0 && ports.empty()) return Fail("invalid port");

  std::optional<hy2::RealmConfig> realmCfg;
  auto realmDialer = std::make_shared<constant::DialerPtr>();
  if (o.RealmOpts.Enable) {
    const auto& r = o.RealmOpts;
    component::tls::Config rbase;
    rbase.ServerName = r.SNI;  // empty: the URL's host
    rbase.InsecureSkipVerify = r.SkipCertVerify;
    auto rtls = component::ca::GetTLSConfig({.TLSConfig = rbase, .Fingerprint = r.Fingerprint, .ZeroTrust = false,
                                            .Certificate = r.Certificate, .PrivateKey = r.PrivateKey});
    if (!rtls) return Fail(rtls.error());
    if (!r.ALPN.empty()) rtls->NextProtos = r.ALPN;
    transport::hysteria2::realm::ClientOptions ro;
    ro.ServerURL = r.ServerURL;
    ro.Token = r.Token;
    ro.RealmID = r.RealmID;
    ro.TLS = std::move(*rtls);
    ro.Dial = [realmDialer](Context ctx, std::string network, std::string address) -> Task<Result<NetConnPtr>> {
      return dialThrough(realmDialer, std::move(ctx), std::move(network), std::move(address));
    };
    auto rc = transport::hysteria2::realm::Client::New(std::move(ro));
    if (!rc) return Fail(rc.error());
    realmCfg = hy2::RealmConfig{.Client = *rc, .StunServers = r.StunServers, .Resolve = resolveThroughProxyResolver};
  }

  Hysteria2Settings st;
  st.ServerAddress = JoinHostPort(o.Server, o.Port != 0 ? uint16_t(o.Port) : ports.front());
  st.Ports = ports;
  st.HopMin = hop.min;
  st.HopMax = hop.max;
  st.SendBps = send;
  st.ReceiveBps = receive;
  st.SalamanderPassword = salamander;
  st.UdpMtu = size_t(o.UdpMTU);
  st.ALPN = tls->NextProtos;
  st.ServerName = tls->ServerName;
  st.Quic = qc;
  if (realmCfg) {
    st.RealmURL = o.RealmOpts.ServerURL;
    st.RealmID = o.RealmOpts.RealmID;
    st.RealmDialer = realmDialer;
  }

  hy2::ClientConfig cfg;
  cfg.ServerAddress = st.ServerAddress;
  cfg.ServerPorts = ports;
  cfg.HopIntervalMin = hop.min;
  cfg.HopIntervalMax = hop.max;
  cfg.SendBps = send;
  cfg.ReceiveBps = receive;
  cfg.SalamanderPassword = salamander;
  cfg.Password = o.Password;
  cfg.Tls = std::move(*tls);
  cfg.Quic = qc;
  cfg.Udp = true;
  cfg.UdpMtu = st.UdpMtu;
  cfg.Realm = realmCfg;
  // The client's own checks, made before the adapter exists so that a refusal builds nothing.
  {
    hy2::ClientConfig probe = cfg;
    probe.QuicDial = [](Context, std::string, std::shared_ptr<transport::quic::PacketDialer>, component::tls::Config,
                        transport::quic::Config, bool) -> Task<Result<transport::quic::ConnectionPtr>> {
      co_return Fail("unused");
    };
    probe.PacketDialer = transport::quic::PacketDialerOf(
        [](Context, AddrPort) -> Task<Result<NetPacketConnPtr>> { co_return Fail("unused"); });
    auto c = hy2::Client::New(std::move(probe));
    if (!c) return Fail(c.error());
  }
  return std::make_shared<Hysteria2>(std::move(bo), o, std::move(st), std::move(cfg));
}

void RegisterHysteria2() {
  RegisterProxyKind("hysteria2", MakeProxyKind<Hysteria2Option>([](const Hysteria2Option& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewHysteria2(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
