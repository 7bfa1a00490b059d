#include "adapter/outbound/trusttunnel/trusttunnel.h"

#include "adapter/parser.h"
#include "common/net/packet/packet.h"

namespace lunvo::adapter::outbound {

namespace tt = transport::trusttunnel;

TrustTunnel::TrustTunnel(BaseOption base, const TrustTunnelOption& option) : Base(std::move(base)), option_(option) {
  SetDialer(option.NewDialer(DialOptions()));
}

TrustTunnel::~TrustTunnel() { (void)Close(); }

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // A host name travels as a name: the server resolves it.
  auto c = pool_->Dial(std::move(ctx), metadata->RemoteAddress());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Datagrams name IP addresses only: a destination given by name is resolved here.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto pc = pool_->ListenPacket(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  // The relay and the write-backs of several datagrams may write at once; a datagram is one
  // record on the tunnel's stream and must not be split by another.
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

Result<void> TrustTunnel::Close() { return pool_ ? pool_->Close() : Result<void>{}; }

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option) {
  auto addr = JoinHostPort(option.Server, option.Port);
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::TrustTunnel, option.UDP);
  auto a = std::make_shared<TrustTunnel>(std::move(base), option);

  auto tls = std::make_shared<transport::tls::TLSConfig>();
  tls->Host = option.SNI.empty() ? option.Server : option.SNI;
  tls->SkipCertVerify = option.SkipCertVerify;
  tls->NextProtos = option.ALPN;
  tls->FingerPrint = option.Fingerprint;
  tls->Certificate = option.Certificate;
  tls->PrivateKey = option.PrivateKey;
  tls->ClientFingerprint = option.ClientFingerprint;
  tls->ECH = std::move(*ech);

  tt::ClientOptions& co = a->clientOpt_;
  co.Dialer = a->GetDialer();
  // Read at every QUIC dial, for the adapter's current settings.
  co.DialOptions = [weak = std::weak_ptr<TrustTunnel>(a)] {
    auto self = weak.lock();
    return self ? self->DialOptions() : std::vector<dialer::Option>{};
  };
  co.Server = addr;
  co.Username = option.UserName;
  co.Password = option.Password;
  co.TLSConfig = std::move(tls);
  co.QUIC = option.Quic;
  co.QUICCongestionControl = option.CongestionController;
  co.QUICCwnd = option.CWND;
  co.QUICBBRProfile = option.BBRProfile;
  co.HealthCheck = option.HealthCheck;
  co.MaxConnections = option.MaxConnections;
  co.MinStreams = option.MinStreams;
  co.MaxStreams = option.MaxStreams;
  // The pool's lifetime is the adapter's: its context never ends, Close ends the pool.
  auto pool = tt::NewPoolClient(Context::Background(), co);
  if (!pool) return Fail(pool.error());
  a->pool_ = std::move(*pool);
  return a;
}

void RegisterTrustTunnel() {
  RegisterProxyKind("trusttunnel",
                    MakeProxyKind<TrustTunnelOption>([](const TrustTunnelOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewTrustTunnel(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
