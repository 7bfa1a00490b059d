#include "adapter/outbound/vless/vless.h"

#include "adapter/parser.h"
#include "common/convert/convert.h"
#include "common/utils/uuid.h"
#include "component/ca/config.h"
#include "transport/h2/h2_conn.h"
#include "transport/httpobfs/http_obfs.h"
#include "transport/vmess/packet_addr.h"
#include "transport/vmess/xudp.h"
#include "common/net/packet/packet.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching frame delete as a mismatched pair
// for one of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound {

Vless::Vless(BaseOption base, VlessOption option, transport::vless::Client client,
             std::shared_ptr<const component::ech::Config> ech,
             std::shared_ptr<const transport::tls::RealityConfig> reality,
             transport::vless::encryption::ClientInstancePtr encryption)
    : StreamAdapter(std::move(base), option), option_(std::move(option)), client_(std::move(client)),
      ech_(std::move(ech)), reality_(std::move(reality)), encryption_(std::move(encryption)) {
  if (option_.Network == "grpc") {
    transport::gun::Config cfg{.ServiceName = option_.GrpcOpts.GrpcServiceName,
                               .UserAgent = option_.GrpcOpts.GrpcUserAgent,
                               .Host = option_.ServerName.empty() ? addr_ : option_.ServerName,
                               .PingInterval = int(option_.GrpcOpts.PingInterval)};
    std::optional<transport::tls::TLSConfig> tls;
    if (option_.TLS) tls = TLSSettings(true);
    grpc_ = GrpcTransportOptions(std::move(cfg), std::move(tls), option_.GrpcOpts, addr_, GetDialer());
  }
}

Result<void> Vless::InitTransport() {
  if (option_.Network == "xhttp") return InitXHTTP();
  if (!grpc_) return {};
  auto t = MakePooledV2rayTransport("grpc", std::any(*std::move(grpc_)));
  grpc_.reset();
  if (!t) return Fail(t.error());
  pooled_ = std::move(*t);
  return {};
}

// With h2 set, the configured ALPN list is replaced by "h2" alone, because the HTTP/2 based
// transports cannot run on another negotiated protocol.
transport::tls::TLSConfig Vless::TLSSettings(bool h2) const {
  transport::tls::TLSConfig t;
  t.Host = option_.ServerName.empty() ? SplitHost(addr_) : option_.ServerName;
  t.SkipCertVerify = option_.SkipCertVerify;
  t.FingerPrint = option_.Fingerprint;
  t.Certificate = option_.Certificate;
  t.PrivateKey = option_.PrivateKey;
  t.ClientFingerprint = option_.ClientFingerprint;
  t.NextProtos = h2 ? std::vector<std::string>{"h2"} : option_.ALPN;
  t.ECH = ech_;
  t.Reality = reality_;
  return t;
}

// Builds the WebSocket settings with TLS inside them, which is why Layers leaves its own TLS field
// unset for "ws". Fails only when the certificate options cannot be turned into a TLS config.
Result<transport::ws::WebsocketConfig> Vless::WebsocketSettings() const {
  auto ws = NewWebsocketConfig(option_.WSOpts, SplitHost(addr_), SplitPort(addr_), option_.ClientFingerprint, ech_);
  if (option_.TLS) {
    ws.TLS = true;
    component::tls::Config tc;
    tc.ServerName = SplitHost(addr_);
    tc.InsecureSkipVerify = option_.SkipCertVerify;
    // The WebSocket upgrade is an HTTP/1.1 request, so the configured ALPN list is not used here.
    tc.NextProtos = {"http/1.1"};
    auto full = component::ca::GetTLSConfig({.TLSConfig = tc,
                                             .Fingerprint = option_.Fingerprint,
                                             .ZeroTrust = false,
                                             .Certificate = option_.Certificate,
                                             .PrivateKey = option_.PrivateKey});
    if (!full) return Fail(full.error());
    // The TLS name is chosen in order: the configured server name, then a Host header, then the
    // host part of addr_ set above.
    if (!option_.ServerName.empty()) {
      full->ServerName = option_.ServerName;
    } else if (auto h = transport::httpobfs::HeaderGet(ws.Headers, "Host"); !h.empty()) {
      full->ServerName = h;
    }
    ws.TLSConfig = std::move(*full);
  } else {
    // Without TLS the request headers travel in the clear, so a missing Host or User-Agent is
    // filled in; values the user configured are kept.
    if (!ws.Headers.contains("Host")) ws.Headers["Host"] = {common::convert::RandHost()};
    if (!ws.Headers.contains("User-Agent")) common::convert::SetUserAgent(ws.Headers);
  }
  return ws;
}

// Describes what to stack on the carrier. For "grpc" and "xhttp" only the network name is set, as
// those carriers are dialled by their own clients. Any other name, such as plain TCP, gets at most
// a TLS layer, plus options for "h2" and "http".
Result<V2rayLayers> Vless::Layers() const {
  const auto& net = option_.Network;
  V2rayLayers l{.Network = net};
  if (net == "ws") {
    auto ws = WebsocketSettings();
    if (!ws) return Fail(ws.error());
    l.Options = std::move(*ws);
  } else if (net != "grpc" && net != "xhttp") {
    if (option_.TLS) l.TLS = TLSSettings(net == "h2");
    if (net == "h2") {
      l.Options = transport::h2::H2Config{.Hosts = option_.HTTP2Opts.Host, .Path = option_.HTTP2Opts.Path};
    } else if (net == "http") {
      transport::httpobfs::HTTPConfig hc{.Method = option_.HTTPOpts.Method,
                                         .Host = SplitHost(addr_),
                                         .Path = option_.HTTPOpts.Path,
                                         .Headers = {}};
      for (const auto& [k, v] : option_.HTTPOpts.Headers) hc.Headers[k] = v;
      l.Options = std::move(hc);
    }
  }
  return l;
}

Task<Result<NetConnPtr>> Vless::StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) {
  auto layers = Layers();
  if (!layers) co_return Fail(layers.error());
  auto layered = co_await StreamV2rayLayers(ctx, std::move(conn), std::move(*layers));
  if (!layered) co_return Fail(layered.error());
  conn = std::move(*layered);
  if (encryption_) {
    // The layer sits below the VLESS header; a 0-RTT hello leaves with the header's write.
    auto e = co_await WithContext(ctx, encryption_->Handshake(std::move(conn)));
    if (!e) co_return Fail(e.error());
    conn = std::move(*e);
  }
  // NewVless leaves exactly one of PacketAddr and XUDP true, so UDP takes one of the first two
  // branches and the last one serves TCP. With PacketAddr the header names a fixed marker
  // destination instead of the real one.
  const bool udp = metadata->NetWork == constant::NetWork::UDP;
  lunvo::Addr dst;
  if (udp && option_.PacketAddr) {
    dst = lunvo::Addr::Socks(transport::vmess::kPacketAddrHost, transport::vmess::kPacketAddrPort);
  } else if (udp && option_.XUDP) {
    // Only the resolved address: the host name was looked up before.
    dst = lunvo::Addr::FromIp("udp", metadata->DstIP, metadata->DstPort);
  } else {
    dst = lunvo::Addr::Socks(metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host, metadata->DstPort);
  }
  auto d = transport::vless::DstAddrOf(dst, udp);
  if (!d) co_return Fail(d.error());
  // The flag must match the wrapper chosen in ListenPacketContext: XUDP framing is used there
  // exactly when PacketAddr is off. TCP never sets it.
  d->Mux = udp && option_.XUDP;
  auto v = transport::vless::NewConn(std::move(conn), client_, std::move(*d));
  if (!v) co_return Fail(v.error());
  co_return std::move(*v);
}

Task<Result<NetConnPtr>> Vless::dialCarrier(Context ctx) {
  if (pooled_) {
    // A gRPC stream never fails here (its connection reports it); an XHTTP dial names the server.
    auto c = co_await pooled_->Dial(ctx);
    if (!c) co_return Fail(ConnectError(addr_, c.error()));
    co_return std::move(*c);
  }
  co_return co_await DialServer(ctx);
}

Task<Result<constant::ConnPtr>> Vless::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // Checked before dialling, so a rejected destination costs no connection.
  if (auto h = CheckDestinationHost(*metadata); !h) co_return Fail(ConnectError(addr_, h.error()));
  auto c = co_await dialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  auto s = co_await Handshake(ctx, std::move(*c), std::move(metadata));
  if (!s) co_return Fail(ConnectError(addr_, s.error()));
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Resolving must come first: UDPAddr and the XUDP header both need the destination's IP, and a
  // missing address ends the call before a carrier is opened.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto remote = metadata->UDPAddr();
  if (!remote) co_return Fail("vless: the UDP destination has no address");
  auto c = co_await dialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  // The metadata is passed as a copy of the pointer, unlike in DialContext, because XudpGlobalIDOf
  // still reads it below.
  auto s = co_await Handshake(ctx, std::move(*c), metadata);
  if (!s) co_return Fail(ConnectError(addr_, s.error()));
  NetPacketConnPtr pc;
  if (option_.PacketAddr) {
    pc = std::make_unique<transport::vmess::PacketAddrConn>(
        std::make_unique<transport::vless::PacketConn>(std::move(*s), *remote));
  } else {
    pc = std::make_unique<transport::vmess::XudpPacketConn>(std::move(*s), *remote, XudpGlobalIDOf(*metadata));
  }
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), *this);
}

Result<void> Vless::Close() {
  if (pooled_) return pooled_->Close();
  return {};
}

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  std::optional<transport::vless::Addons> addons;
  if (option.Flow.size() >= 16) {
    auto flow = option.Flow.substr(0, 16);
    if (flow != transport::vless::kFlowVision) return Failf("unsupported xtls flow type: {}", flow);
    addons = transport::vless::Addons{.Flow = std::string(transport::vless::kFlowVision), .Seed = {}};
  }
  if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;
  transport::vless::Client client{.uuid = common::utils::UUIDMap(option.UUID).bytes, .addons = addons};
  auto addr = JoinHostPort(option.Server, option.Port);
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Vless, option.UDP);
  base.XUDP = option.XUDP;
  auto encryption = transport::vless::encryption::NewClient(option.Encryption);
  if (!encryption) return Fail(encryption.error());
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (option.Network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {std::string(kH2PlaceholderHost)};
  auto realityCfg = ToTransportReality(option.RealityOpts, *reality);
  auto v = std::make_shared<Vless>(std::move(base), std::move(option), std::move(client), std::move(*ech),
                                   std::move(realityCfg), std::move(*encryption));
  if (auto t = v->InitTransport(); !t) return Fail(t.error());
  return v;
}

void RegisterVless() {
  // NewVless takes its option by value, so its normalising edits a copy and the parsed entry stays
  // unchanged.
  RegisterProxyKind("vless", MakeProxyKind<VlessOption>([](const VlessOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewVless(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
