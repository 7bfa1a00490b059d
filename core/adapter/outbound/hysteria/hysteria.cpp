#include "adapter/outbound/hysteria/hysteria.h"

#include <gnutls/gnutls.h>

#include <cstring>

#include <fmt/format.h>

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"
#include "common/base/base64.h"
#include "component/ca/config.h"
#include "transport/quic/congestion/brutal/brutal.h"

namespace lunvo::adapter::outbound {

namespace hy = transport::hysteria;

namespace {

inline constexpr uint64_t kMbps = 125'000;  // bytes per second in one Mbps

// The packet dialer of one dial call: sockets through the adapter's dialer and names through
// the proxy-server resolver, under that call's context. The QUIC handshake itself is not cut
// short by the call's context.
class HyDialer final : public hy::PacketDialer {
public:
  HyDialer(constant::DialerPtr d, Context ctx, constant::DNSPrefer prefer)
      : d_(std::move(d)), ctx_(std::move(ctx)), prefer_(prefer) {}
  Context GetContext() const override { return Context::Background(); }
  Task<Result<AddrPort>> RemoteAddr(std::string address) override {
    std::string network = "udp";
    Context ctx = ctx_;
    auto a = co_await ResolveUDPAddr(std::move(ctx), std::move(network), std::move(address), prefer_);
    if (!a) co_return std::unexpected(a.error());
    co_return a->ToAddrPort();
  }
  Task<Result<NetPacketConnPtr>> ListenPacket(AddrPort server) override {
    std::string network = "udp", local;
    Context ctx = ctx_;
    co_return co_await d_->ListenPacket(std::move(ctx), std::move(network), std::move(local), server);
  }

private:
  constant::DialerPtr d_;
  Context ctx_;
  constant::DNSPrefer prefer_;
};

// The UDP session as the engine's packet connection.
class HyPacketConn final : public NetPacketConn {
public:
  explicit HyPacketConn(hy::UDPConnPtr u) : u_(std::move(u)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto m = co_await u_->ReadFrom();
    if (!m) co_return std::unexpected(m.error());
    // What does not fit the buffer is lost, as with any datagram socket.
    const size_t n = std::min(buf.size(), m->Data.size());
    if (n) std::memcpy(buf.data(), m->Data.data(), n);
    auto hp = hy::SplitHostPort(m->Addr);
    if (!hp) co_return std::unexpected(hp.error());
    co_return std::pair{n, Addr::Socks(hp->first, hp->second, "udp")};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    std::string dest = to.String();
    auto w = co_await u_->WriteTo(buf, std::move(dest));
    if (!w) co_return std::unexpected(w.error());
    co_return buf.size();
  }
  Result<void> Close() override { return u_->Close(); }
  Addr LocalAddr() const override { return u_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return u_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return u_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return u_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return u_->GetExecutor(); }

private:
  hy::UDPConnPtr u_;
};

Result<hy::Bytes> decodeAuth(const HysteriaOption& o) {
  if (o.Auth.empty()) {
    auto b = std::as_bytes(std::span(o.AuthString.data(), o.AuthString.size()));
    return hy::Bytes(b.begin(), b.end());
  }
  Base64Error err;
  auto d = DecodeBase64(o.Auth, Base64Mode{}, &err);
  if (!d) return std::unexpected(Error::New(fmt::format("illegal base64 data at input byte {}", err.at)));
  auto b = std::as_bytes(std::span(d->data(), d->size()));
  return hy::Bytes(b.begin(), b.end());
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = StringToBps(Up);
  if (up == 0) return std::unexpected(Error::New(fmt::format("invaild upload speed: {}", Up)));
  const uint64_t down = StringToBps(Down);
  if (down == 0) return std::unexpected(Error::New(fmt::format("invaild download speed: {}", Down)));
  return std::pair{up, down};
}

std::unique_ptr<transport::quic::CongestionControl> HysteriaBrutal(uint64_t bps) {
  return std::make_unique<transport::quic::congestion::brutal::BrutalSender>(transport::quic::ByteCount(bps));
}

Hysteria::Hysteria(BaseOption base, const HysteriaOption& option, hy::ClientOptions client)
    : Base(std::move(base)), option_(option), client_(hy::Client::New(std::move(client))) {
  SetDialer(option_.NewDialer(DialOptions()));
}

Hysteria::~Hysteria() { (void)Close(); }

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Hysteria::Close() {
  if (client_) return client_->Close();
  return {};
}

std::shared_ptr<hy::PacketDialer> Hysteria::packetDialer(Context ctx) const {
  return std::make_shared<HyDialer>(GetDialer(), std::move(ctx), Prefer());
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(Context ctx, constant::MetadataPtr metadata) {
  std::string host = metadata->Host;
  if (host.empty()) host = metadata->DstIP.IsValid() ? metadata->DstIP.String() : "<nil>";
  auto d = packetDialer(std::move(ctx));
  auto c = co_await client_->DialTCP(std::move(host), metadata->DstPort, std::move(d));
  if (!c) co_return std::unexpected(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return std::unexpected(r.error());
  auto d = packetDialer(std::move(ctx));
  auto u = co_await client_->DialUDP(std::move(d));
  if (!u) co_return std::unexpected(u.error());
  NetPacketConnPtr pc = std::make_unique<HyPacketConn>(std::move(*u));
  co_return NewPacketConn(std::move(pc), *this);
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& in) {
  HysteriaOption o = in;
  auto addr = JoinHostPort(o.Server, o.Port);

  component::tls::Config base;
  base.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  base.InsecureSkipVerify = o.SkipCertVerify;
  base.MinVersion = 0x0304;
  auto tls = component::ca::GetTLSConfig({.TLSConfig = base, .Fingerprint = o.Fingerprint, .ZeroTrust = false,
                                         .Certificate = o.Certificate, .PrivateKey = o.PrivateKey});
  if (!tls) return std::unexpected(tls.error());
  tls->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN;

  auto ech = o.ECHOpts.Parse();
  if (!ech) return std::unexpected(ech.error());
  // The QUIC handshake runs on GnuTLS, which cannot build an encrypted ClientHello: a connection
  // without it would show the real server name, so the option is refused instead of ignored.
  if (*ech) {
    return std::unexpected(Error::New(fmt::format(
        "hysteria {}: ech-opts: Encrypted Client Hello is not available over QUIC: its TLS stack (GnuTLS {}) has no "
        "ECH support",
        addr, GNUTLS_VERSION)));
  }

  transport::quic::Config qc;
  qc.InitialStreamReceiveWindow = qc.MaxStreamReceiveWindow = uint64_t(std::max<int64_t>(o.ReceiveWindowConn, 0));
  qc.InitialConnectionReceiveWindow = qc.MaxConnectionReceiveWindow = uint64_t(std::max<int64_t>(o.ReceiveWindow, 0));
  qc.KeepAlivePeriod = std::chrono::seconds(10);
  qc.EnableDatagrams = true;
  if (o.ReceiveWindowConn == 0) {
    qc.InitialStreamReceiveWindow = 1'572'864;
    qc.MaxStreamReceiveWindow = 15'728'640;
  }
  if (o.ReceiveWindow == 0) {
    qc.InitialConnectionReceiveWindow = 6'710'886;
    qc.MaxConnectionReceiveWindow = 67'108'864;
  }
  qc.DisablePathMTUDiscovery = o.DisableMTUDiscovery;

  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  if (o.Protocol.empty()) o.Protocol = "udp";
  if (o.HopInterval == 0) o.HopInterval = 10;
  if (o.HopInterval < 0) return std::unexpected(Error::New(fmt::format("hysteria {}: hop-interval must be positive", addr)));

  auto auth = decodeAuth(o);
  if (!auth) return std::unexpected(auth.error());
  std::shared_ptr<const hy::Obfuscator> obfs;
  if (!o.Obfs.empty()) {
    auto k = std::as_bytes(std::span(o.Obfs.data(), o.Obfs.size()));
    obfs = std::make_shared<hy::XPlusObfuscator>(hy::Bytes(k.begin(), k.end()));
  }
  auto speed = o.Speed();
  if (!speed) return std::unexpected(speed.error());
  uint64_t up = speed->first, down = speed->second;
  if (o.UpSpeed != 0) up = uint64_t(o.UpSpeed) * kMbps;
  if (o.DownSpeed != 0) down = uint64_t(o.DownSpeed) * kMbps;

  hy::ClientOptions co;
  co.ServerAddr = addr;
  co.ServerPorts = o.Ports;
  co.Protocol = o.Protocol;
  co.SendBPS = up;
  co.RecvBPS = down;
  co.Auth = std::move(*auth);
  co.Congestion = HysteriaBrutal;
  co.Obfs = std::move(obfs);
  co.TLS = std::move(*tls);
  co.QUIC = qc;
  co.HopInterval = std::chrono::seconds(o.HopInterval);
  co.FastOpen = o.FastOpen;

  auto bo = NewBaseOption(o, o.Name, addr, constant::AdapterType::Hysteria, true);
  bo.TFO = o.FastOpen;
  bo.MPTCP = false;
  bo.XUDP = false;
  return std::make_shared<Hysteria>(std::move(bo), o, std::move(co));
}

void RegisterHysteria() {
  RegisterProxyKind("hysteria", MakeProxyKind<HysteriaOption>([](const HysteriaOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewHysteria(o);
                      if (!a) return std::unexpected(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
