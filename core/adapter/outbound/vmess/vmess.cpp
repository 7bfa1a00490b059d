#include "common/base/stream_packet_conn.h"
#include "common/base/async_lock.h"
#include "adapter/outbound/vmess/vmess.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "adapter/parser.h"
#include "common/base/strings.h"
#include "common/net/helpers.h"
#include "common/net/packet/packet.h"
#include "component/ca/config.h"
#include "transport/h2/h2_conn.h"
#include "transport/httpobfs/http_obfs.h"
#include "transport/vmess/packet_addr.h"
#include "transport/vmess/xudp.h"

namespace lunvo::adapter::outbound {

namespace {

// Datagrams to one fixed destination over a VMess UDP stream: each write is one chunk, each
// read one datagram.
class vmessPacketConn final : public StreamPacketConn {
public:
  vmessPacketConn(NetConnPtr&& conn, Addr remote)
      : StreamPacketConn(std::move(conn)), remote_(std::move(remote)), mu_(std::make_unique<AsyncMutex>(conn_->GetExecutor())) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    if (to.String() != remote_.String()) co_return Fail("udp packet dropped due to mismatched remote address");
    co_await QuietCancellation();
    auto guard = co_await mu_->Scoped();
    if (!guard) co_return std::unexpected(errors::Canceled());
    co_return co_await conn_->Write(b);
  }
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto n = co_await conn_->Read(b);
    if (!n) co_return Fail(n.error());
    co_return std::pair{*n, remote_};
  }

private:
  Addr remote_;
  std::unique_ptr<AsyncMutex> mu_;
};

}  // namespace

Vmess::Vmess(BaseOption base, VmessOption option, transport::vmess::User user, transport::vmess::Security security,
             std::shared_ptr<const component::ech::Config> ech,
             std::shared_ptr<const transport::tls::RealityConfig> reality)
    : StreamAdapter(std::move(base), option), option_(std::move(option)), user_(user), security_(security),
      ech_(std::move(ech)), reality_(std::move(reality)) {
  if (option_.Network == "grpc") {
    transport::gun::Config cfg{.ServiceName = option_.GrpcOpts.GrpcServiceName,
                               .UserAgent = option_.GrpcOpts.GrpcUserAgent,
                               .Host = option_.ServerName.empty() ? addr_ : option_.ServerName,
                               .PingInterval = int(option_.GrpcOpts.PingInterval)};
    std::optional<transport::tls::TLSConfig> tls;
    if (option_.TLS) {
      tls = TLSSettings();
      tls->NextProtos = {"h2"};
    }
    grpc_ = GrpcTransportOptions(std::move(cfg), std::move(tls), option_.GrpcOpts, addr_, GetDialer());
  }
}

Result<void> Vmess::InitTransport() {
  if (!grpc_) return {};
  auto t = MakePooledV2rayTransport("grpc", std::any(*std::move(grpc_)));
  grpc_.reset();
  if (!t) return Fail(t.error());
  pooled_ = std::move(*t);
  return {};
}

transport::tls::TLSConfig Vmess::TLSSettings() const {
  transport::tls::TLSConfig t;
  // Server has no port or brackets: for server "::1" and port 443 this gives "::1", while addr_ is
  // "[::1]:443".
  t.Host = option_.ServerName.empty() ? option_.Server : option_.ServerName;
  t.SkipCertVerify = option_.SkipCertVerify;
  t.FingerPrint = option_.Fingerprint;
  t.Certificate = option_.Certificate;
  t.PrivateKey = option_.PrivateKey;
  t.ClientFingerprint = option_.ClientFingerprint;
  t.NextProtos = option_.Network == "h2" ? std::vector<std::string>{"h2"} : option_.ALPN;
  t.ECH = ech_;
  t.Reality = reality_;
  return t;
}

Result<transport::ws::WebsocketConfig> Vmess::WebsocketSettings() const {
  auto ws = NewWebsocketConfig(option_.WSOpts, SplitHost(addr_), SplitPort(addr_), option_.ClientFingerprint, ech_);
  if (option_.TLS) {
    ws.TLS = true;
    component::tls::Config tc;
    tc.ServerName = SplitHost(addr_);
    tc.InsecureSkipVerify = option_.SkipCertVerify;
    // The WebSocket upgrade is an HTTP/1.1 exchange, so the configured alpn is not used here.
    tc.NextProtos = {"http/1.1"};
    auto full = component::ca::GetTLSConfig({.TLSConfig = tc,
                                             .Fingerprint = option_.Fingerprint,
                                             .ZeroTrust = false,
                                             .Certificate = option_.Certificate,
                                             .PrivateKey = option_.PrivateKey});
    if (!full) return Fail(full.error());
    // The name is chosen in this order: servername, the Host header, then the server address set
    // above. Header names are already canonical, so a configured "host" is found too.
    if (!option_.ServerName.empty()) {
      full->ServerName = option_.ServerName;
    } else if (auto h = transport::httpobfs::HeaderGet(ws.Headers, "Host"); !h.empty()) {
      full->ServerName = h;
    }
    ws.TLSConfig = std::move(*full);
  }
  return ws;
}

// For "ws" the TLS field stays empty because the TLS settings travel in the record; for "grpc"
// both stay empty, as the pool has its own TLS settings. Any other name gets TLS when asked, and a
// record only if it is "h2" or "http".
Result<V2rayLayers> Vmess::Layers() const {
  const auto& net = option_.Network;
  V2rayLayers l{.Network = net};
  if (net == "ws") {
    auto ws = WebsocketSettings();
    if (!ws) return Fail(ws.error());
    l.Options = std::move(*ws);
  } else if (net != "grpc") {
    if (option_.TLS) l.TLS = TLSSettings();
    if (net == "h2") {
      l.Options = transport::h2::H2Config{.Hosts = option_.HTTP2Opts.Host, .Path = option_.HTTP2Opts.Path};
    } else if (net == "http") {
      transport::httpobfs::HTTPConfig hc{.Method = option_.HTTPOpts.Method,
                                         .Host = option_.Server,
                                         .Path = option_.HTTPOpts.Path,
                                         .Headers = {}};
      for (const auto& [k, v] : option_.HTTPOpts.Headers) hc.Headers[k] = v;
      l.Options = std::move(hc);
    }
  }
  return l;
}

Task<Result<NetConnPtr>> Vmess::StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) {
  auto layers = Layers();
  if (!layers) co_return Fail(layers.error());
  auto layered = co_await StreamV2rayLayers(ctx, std::move(conn), std::move(*layers));
  if (!layered) co_return Fail(layered.error());
  conn = std::move(*layered);

  const bool udp = metadata->NetWork == constant::NetWork::UDP;
  uint8_t cmd = udp ? transport::vmess::kCmdUDP : transport::vmess::kCmdTCP;
  lunvo::Addr dst;
  if (udp && option_.XUDP) {
    cmd = transport::vmess::kCmdMux;  // the frames inside name every destination
  } else if (udp && option_.PacketAddr) {
    // The request carries this constant destination; the real one is handed to the packet wrapper
    // in ListenPacketContext.
    dst = lunvo::Addr::Socks(transport::vmess::kPacketAddrHost, transport::vmess::kPacketAddrPort, "udp");
  } else if (udp) {
    auto a = metadata->UDPAddr();
    if (!a) co_return Fail("vmess: the UDP destination has no address");
    dst = *a;
  } else {
    // A host name is preferred and sent unresolved; the IP serves only when there is none.
    dst = lunvo::Addr::Socks(metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host, metadata->DstPort);
  }
  auto req = transport::vmess::NewRequest(security_, cmd, dst);
  if (!req) co_return Fail(req.error());
  if (option_.GlobalPadding) transport::vmess::SetGlobalPadding(*req);
  transport::vmess::SetAuthenticatedLength(*req, option_.AuthenticatedLength);
  // Must be read before conn is moved into VmessConn. When the carrier still has a handshake to
  // do, the request is not sent here.
  const bool lazy = common::net::NeedHandshake(*conn);
  NetConnPtr v = std::make_unique<transport::vmess::VmessConn>(std::move(conn), user_, std::move(*req));
  if (!lazy) {
    // The carrier is open: the request goes out now, so protocols where the server speaks first work.
    if (auto w = co_await v->Write({}); !w) co_return Fail(w.error());
  }
  co_return std::move(v);
}

Task<Result<NetConnPtr>> Vmess::dialCarrier(Context ctx) {
  if (pooled_) co_return co_await pooled_->Dial(ctx);
  co_return co_await DialServer(ctx);
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // Checked before dialling, so a name that cannot be encoded costs no connection.
  if (auto h = CheckDestinationHost(*metadata); !h) co_return Fail(ConnectError(addr_, h.error()));
  auto c = co_await dialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  auto s = co_await Handshake(ctx, std::move(*c), std::move(metadata));
  if (!s) co_return Fail(ConnectError(addr_, s.error()));
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Resolution comes first, so a destination that cannot be resolved fails before a carrier is
  // opened.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto remote = metadata->UDPAddr();
  if (!remote) co_return Fail("vmess: the UDP destination has no address");
  auto c = co_await dialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  // metadata is copied, not moved as in DialContext, because the XUDP id below still reads it.
  auto s = co_await Handshake(ctx, std::move(*c), metadata);
  if (!s) co_return Fail(ConnectError(addr_, s.error()));
  if (option_.XUDP) {
    NetPacketConnPtr pc = std::make_unique<transport::vmess::XudpPacketConn>(std::move(*s), *remote,
                                                                            XudpGlobalIDOf(*metadata));
    co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), *this);
  }
  if (option_.PacketAddr) {
    NetPacketConnPtr pc = std::make_unique<transport::vmess::PacketAddrConn>(
        std::make_unique<transport::vmess::DatagramStreamConn>(std::move(*s), *remote));
    co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), *this);
  }
  // This mode serves one destination and takes no thread-safe wrapper; the class queues its own
  // writes.
  co_return NewPacketConn(std::make_unique<vmessPacketConn>(std::move(*s), *remote), *this);
}

Result<void> Vmess::Close() {
  if (pooled_) return pooled_->Close();
  return {};
}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
  option.Cipher = AsciiLower(option.Cipher);
  auto security = transport::vmess::ParseSecurity(option.Cipher);
  if (!security) return Fail(security.error());
  auto uuid = transport::vmess::ParseUUID(option.UUID);
  if (!uuid) return Fail(uuid.error());
  if (option.PacketEncoding == "xudp") {
    option.XUDP = true;
  } else if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
  }
  if (option.XUDP) option.PacketAddr = false;
  auto addr = JoinHostPort(option.Server, option.Port);
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Vmess, option.UDP);
  base.XUDP = option.XUDP;
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (option.Network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {std::string(kH2PlaceholderHost)};
  auto realityCfg = ToTransportReality(option.RealityOpts, *reality);
  const transport::vmess::User user{*uuid, int(option.AlterID)};
  auto v = std::make_shared<Vmess>(std::move(base), std::move(option), user, *security, std::move(*ech),
                                   std::move(realityCfg));
  if (auto t = v->InitTransport(); !t) return Fail(t.error());
  return v;
}

void RegisterVmess() {
  RegisterProxyKind("vmess", MakeProxyKind<VmessOption>([](const VmessOption& o) -> Result<ProxyAdapterPtr> {
                      // NewVmess takes its option by value, so its changes do not reach the
                      // decoded record.
                      auto a = NewVmess(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
