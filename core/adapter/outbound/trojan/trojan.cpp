#include "adapter/outbound/trojan/trojan.h"

#include "adapter/parser.h"
#include "component/ca/config.h"
#include "transport/trojan/trojan.h"

namespace lunvo::adapter::outbound {

Trojan::Trojan(BaseOption base, TrojanOption option, std::shared_ptr<const component::ech::Config> ech,
               std::shared_ptr<const transport::tls::RealityConfig> reality, transport::shadowsocks::core::CipherPtr ss)
    : StreamAdapter(std::move(base), option), option_(std::move(option)), key_(transport::trojan::Key(option_.Password)),
      ech_(std::move(ech)), reality_(std::move(reality)), ss_(std::move(ss)) {
  if (option_.Network == "grpc") {
    auto tls = TLSSettings();
    tls.NextProtos = {"h2"};
    transport::gun::Config cfg{.ServiceName = option_.GrpcOpts.GrpcServiceName,
                               .UserAgent = option_.GrpcOpts.GrpcUserAgent,
                               .Host = option_.SNI,
                               .PingInterval = int(option_.GrpcOpts.PingInterval)};
    grpc_ = GrpcTransportOptions(std::move(cfg), std::move(tls), option_.GrpcOpts, addr_, GetDialer());
  }
}

Result<void> Trojan::InitTransport() {
  if (!grpc_) return {};
  auto t = MakePooledV2rayTransport("grpc", std::any(*std::move(grpc_)));
  grpc_.reset();
  if (!t) return Fail(t.error());
  pooled_ = std::move(*t);
  return {};
}

transport::tls::TLSConfig Trojan::TLSSettings() const {
  transport::tls::TLSConfig t;
  t.Host = option_.SNI;
  t.SkipCertVerify = option_.SkipCertVerify;
  t.FingerPrint = option_.Fingerprint;
  t.Certificate = option_.Certificate;
  t.PrivateKey = option_.PrivateKey;
  t.ClientFingerprint = option_.ClientFingerprint;
  // A configured list replaces the defaults and is not merged with them: alpn [h3] offers h3
  // alone.
  t.NextProtos = option_.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : option_.ALPN;
  t.ECH = ech_;
  t.Reality = reality_;
  return t;
}

Result<transport::ws::WebsocketConfig> Trojan::WebsocketSettings() const {
  auto ws = NewWebsocketConfig(option_.WSOpts, option_.SNI, std::to_string(option_.Port), option_.ClientFingerprint, ech_);
  ws.TLS = true;
  component::tls::Config tc;
  tc.ServerName = option_.SNI;
  tc.InsecureSkipVerify = option_.SkipCertVerify;
  // The default leaves out h2, unlike TLSSettings, because the WebSocket upgrade is an HTTP/1.1
  // request and a server that picked h2 could not read it.
  tc.NextProtos = option_.ALPN.empty() ? std::vector<std::string>{"http/1.1"} : option_.ALPN;
  tc.MinVersion = component::tls::VersionTLS12;
  auto full = component::ca::GetTLSConfig({.TLSConfig = tc,
                                           .Fingerprint = option_.Fingerprint,
                                           .ZeroTrust = false,
                                           .Certificate = option_.Certificate,
                                           .PrivateKey = option_.PrivateKey});
  // Certificate or fingerprint errors surface here, at dial time through Layers, because the
  // constructor does not build this config.
  if (!full) return Fail(full.error());
  ws.TLSConfig = std::move(*full);
  return ws;
}

// For gRPC neither Options nor TLS is set: the pool already received its TLS config in the
// constructor, and a second layer would put TLS inside TLS. A network value other than "ws" or
// "grpc", including an unset one, gets plain TLS.
Result<V2rayLayers> Trojan::Layers() const {
  V2rayLayers l{.Network = option_.Network};
  if (option_.Network == "ws") {
    auto ws = WebsocketSettings();
    if (!ws) return Fail(ws.error());
    l.Options = std::move(*ws);
  } else if (option_.Network != "grpc") {
    l.TLS = TLSSettings();
  }
  return l;
}

Task<Result<NetConnPtr>> Trojan::StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) {
  auto layers = Layers();
  if (!layers) co_return Fail(layers.error());
  auto layered = co_await StreamV2rayLayers(ctx, std::move(conn), std::move(*layers));
  if (!layered) co_return Fail(layered.error());
  conn = std::move(*layered);
  // The cipher has to wrap the connection before the header is written, so that the header itself
  // passes through it.
  if (ss_) conn = ss_->StreamConn(std::move(conn));
  auto addr = SerializesSocksAddr(*metadata);
  if (!addr) co_return Fail(addr.error());
  const uint8_t cmd =
      metadata->NetWork == constant::NetWork::UDP ? transport::trojan::kCommandUDP : transport::trojan::kCommandTCP;
  // The header goes out before any payload, since it carries the key, the command and the
  // destination that the server needs first.
  if (auto w = co_await transport::trojan::WriteHeader(*conn, key_, cmd, std::as_bytes(std::span(*addr))); !w) {
    co_return Fail(w.error());
  }
  co_return std::move(conn);
}

Task<Result<NetConnPtr>> Trojan::dialCarrier(Context ctx) {
  if (pooled_) co_return co_await pooled_->Dial(ctx);
  co_return co_await DialServer(ctx);
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // Checked before dialling, so a host name that cannot be encoded costs no connection: 256 bytes
  // is refused because at most 255 fit.
  if (auto h = CheckDestinationHost(*metadata); !h) co_return Fail(ConnectError(addr_, h.error()));
  auto c = co_await dialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  auto s = co_await Handshake(ctx, std::move(*c), std::move(metadata));
  if (!s) co_return Fail(ConnectError(addr_, s.error()));
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Resolution runs first, so the host check and the header work on the metadata as ResolveUDP
  // leaves it.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  if (auto h = CheckDestinationHost(*metadata); !h) co_return Fail(ConnectError(addr_, h.error()));
  auto c = co_await dialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  auto s = co_await Handshake(ctx, std::move(*c), metadata);
  if (!s) co_return Fail(ConnectError(addr_, s.error()));
  co_return NewPacketConn(std::make_unique<transport::trojan::PacketConn>(std::move(*s)), *this);
}

Result<void> Trojan::Close() {
  if (pooled_) return pooled_->Close();
  return {};
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  auto addr = JoinHostPort(option.Server, option.Port);
  if (option.SNI.empty()) option.SNI = option.Server;
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Trojan, option.UDP);
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  transport::shadowsocks::core::CipherPtr ss;
  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Fail("empty password");
    if (option.SSOpts.Method.empty()) option.SSOpts.Method = "AES-128-GCM";
    auto c = transport::shadowsocks::core::PickCipher(option.SSOpts.Method, {}, option.SSOpts.Password);
    if (!c) return Fail(c.error());
    ss = std::move(*c);
  }
  auto realityCfg = ToTransportReality(option.RealityOpts, *reality);
  auto t = std::make_shared<Trojan>(std::move(base), std::move(option), std::move(*ech), std::move(realityCfg),
                                    std::move(ss));
  if (auto made = t->InitTransport(); !made) return Fail(made.error());
  return t;
}

void RegisterTrojan() {
  RegisterProxyKind("trojan", MakeProxyKind<TrojanOption>([](const TrojanOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewTrojan(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
