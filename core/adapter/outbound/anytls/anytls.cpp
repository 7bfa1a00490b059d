/*
 * Turns an option record into an outbound whose connections are streams of one shared session
 * client. The factory function parses the ECH block first, then the constructor settles the dialer
 * and TLS settings and builds the client that both dial paths draw from. A TCP dial names its real
 * destination when the stream opens, while a UDP listen opens the stream to a fixed magic name and
 * puts the destination in a request sent inside it.
 */
#include "adapter/outbound/anytls/anytls.h"

#include "adapter/parser.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace lunvo::adapter::outbound {

AnyTLS::AnyTLS(BaseOption base, const AnyTLSOption& option, std::shared_ptr<const component::ech::Config> ech)
    : Base(std::move(base)), option_(option) {
  // Has to come before co.dialer is filled below, because GetDialer() returns what is stored here.
  SetDialer(option.NewDialer(DialOptions()));
  tls_.Host = option.SNI.empty() ? option.Server : option.SNI;
  tls_.SkipCertVerify = option.SkipCertVerify;
  tls_.NextProtos = option.ALPN;
  tls_.FingerPrint = option.Fingerprint;
  tls_.Certificate = option.Certificate;
  tls_.PrivateKey = option.PrivateKey;
  tls_.ClientFingerprint = option.ClientFingerprint;
  tls_.ECH = std::move(ech);
  transport::anytls::ClientOptions co;
  co.password = option.Password;
  co.idleCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  co.idleTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  co.minIdleSession = option.MinIdleSession;
  co.server = addr_;
  co.dialer = GetDialer();
  // Copied, not moved: TLSSettings() still hands out tls_ after construction.
  co.tls = tls_;
  client_ = std::make_unique<transport::anytls::Client>(std::move(co));
}

AnyTLS::~AnyTLS() { (void)Close(); }

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // A host name travels as a name: the server resolves it.
  auto dest = SerializesSocksAddr(*metadata);
  // A host name over 255 bytes stops here, before a stream is taken from the client.
  if (!dest) co_return Fail(dest.error());
  auto s = co_await client_->CreateProxy(ctx, std::move(*dest));
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Writes the resolved address into the shared metadata, which is what UDPAddr() reads further
  // down.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(Errorf("can't resolve ip: %w", r.error()));
  auto dest = transport::socks5::ParseAddr(fmt::format("{}:0", transport::uot::kMagicAddress));
  if (!dest) co_return Fail("uot destination");
  auto s = co_await client_->CreateProxy(ctx, std::move(*dest));
  if (!s) co_return Fail(s.error());
  // The request (per-datagram addresses, the session's destination) leaves with the first
  // datagram.
  auto to = metadata->UDPAddr();
  // The stream is already open at this point, so this exit closes it before reporting the failure.
  if (!to) {
    (void)(*s)->Close();
    co_return Fail("can't resolve ip: no address");
  }
  auto request = transport::uot::Request{.IsConnect = false, .Destination = *to};
  NetPacketConnPtr pc = std::make_unique<transport::uot::PacketConn>(std::move(*s), std::move(request));
  co_return NewPacketConn(std::move(pc), *this);
}

Result<void> AnyTLS::Close() { return client_ ? client_->Close() : Result<void>{}; }

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  auto addr = JoinHostPort(option.Server, option.Port);
  auto ech = option.ECHOpts.Parse();
  // A bad ECH block ends construction before a client exists. A disabled one succeeds with a null
  // config.
  if (!ech) return Fail(ech.error());
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::AnyTLS, option.UDP);
  return std::make_shared<AnyTLS>(std::move(base), option, std::move(*ech));
}

void RegisterAnyTLS() {
  RegisterProxyKind("anytls", MakeProxyKind<AnyTLSOption>([](const AnyTLSOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewAnyTLS(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
