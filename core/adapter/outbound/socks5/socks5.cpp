/*
 * Runs TCP streams and UDP sessions through a SOCKS5 server, using the codec for the messages. A
 * stream is wrapped in TLS if configured, goes through the handshake and is handed back as the
 * tunnel itself. A UDP session first does the handshake on a control connection, then opens a
 * local socket towards the announced relay. Control connection and socket live in an Association
 * shared by the packet connection and a background reader, and the end of either side closes both.
 */
#include "adapter/outbound/socks5/socks5.h"

#include <cstring>

#include "adapter/parser.h"
#include "common/net/forwarding_conn.h"
#include "component/ca/config.h"

namespace lunvo::adapter::outbound {

namespace {

// What a UDP session and its control-connection watcher share: the proxy ends the session by
// ending the control connection.
struct Association {
  NetConnPtr control;
  NetPacketConnPtr socket;
  // Can run twice for one session, from drainControl and from the packet connection's destructor.
  void close() {
    (void)control->Close();
    (void)socket->Close();
  }
};

// Throws away what the server sends and waits for the end of the control connection. The pointer
// is taken by value so that the coroutine keeps both connections alive while its read is pending.
Task<void> drainControl(std::shared_ptr<Association> a) {
  std::array<std::byte, 512> sink{};
  for (;;) {
    auto n = co_await a->control->Read(sink);
    if (!n || *n == 0) break;
  }
  a->close();
}

class socksPacketConn final : public NetPacketConn {
public:
  socksPacketConn(std::shared_ptr<Association> a, Addr relay)
      : a_(std::move(a)), relay_(std::move(relay)) {}
  // Releasing a_ would not be enough, as drainControl holds a reference too; closing ends its read
  // and lets it drop that reference.
  ~socksPacketConn() override { a_->close(); }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    auto packet = socks5::EncodeUDPPacket(addr, b);
    if (!packet) co_return Fail(packet.error());
    auto w = co_await a_->socket->WriteTo(*packet, relay_);
    if (!w) co_return Fail(w.error());
    // Reports the payload size, not the size with the SOCKS header, so callers see their whole
    // buffer as written.
    co_return b.size();
  }

  // The datagram is received into b with its header and the payload is then moved to the front, so
  // b needs room for both: 10 extra bytes for an IPv4 sender, 22 for IPv6. A 710-byte IPv4
  // datagram gives n = 700.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    for (;;) {
      auto r = co_await a_->socket->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      // Only the relay the server named speaks for the association.
      if (!sameEndpoint(r->second, relay_)) continue;
      auto packet = socks5::DecodeUDPPacket(b.first(r->first));
      if (!packet) co_return Fail(packet.error());
      auto from = socks5::ToUDPAddr(packet->addr);
      if (!from) co_return Fail("parse udp addr error");
      const size_t n = r->first - packet->payloadOffset;
      // Source and target overlap, which memmove allows and memcpy does not.
      std::memmove(b.data(), b.data() + packet->payloadOffset, n);
      co_return std::pair{n, *from};
    }
  }

  Result<void> Close() override {
    (void)a_->control->Close();
    // Only the socket's result is returned. Closing the control connection also wakes
    // drainControl.
    return a_->socket->Close();
  }
  Addr LocalAddr() const override { return a_->socket->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return a_->socket->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return a_->socket->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return a_->socket->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return a_->socket->GetExecutor(); }

private:
  static bool sameEndpoint(const Addr& a, const Addr& b) {
    return a.IsIp() && b.IsIp() && a.Port() == b.Port() && a.Ip().Unmap() == b.Ip().Unmap();
  }

  std::shared_ptr<Association> a_;
  Addr relay_;
};

}  // namespace

Socks5::Socks5(BaseOption base, const Socks5Option& option, std::optional<component::tls::Config> tls)
    : StreamAdapter(std::move(base), option), user_{option.UserName, option.Password}, tls_(std::move(tls)) {}

// Takes over conn and gives it back ready for payload, possibly inside TLS. TLS has to come first,
// because the credentials travel in the handshake.
Task<Result<NetConnPtr>> Socks5::StreamConnContext(Context, NetConnPtr conn, constant::MetadataPtr metadata) {
  if (tls_) {
    auto t = co_await WrapTLS(std::move(conn), *tls_);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  auto addr = SerializesSocksAddr(*metadata);
  if (!addr) co_return Fail(addr.error());
  auto r = co_await socks5::ClientHandshake(*conn, socks5::kCmdConnect, *addr, user_);
  if (!r) {
    (void)conn->Close();
    co_return Fail(r.error());
  }
  co_return std::move(conn);
}

Task<Result<NetPacketConnPtr>> Socks5::associate(Context ctx, NetConnPtr control) {
  if (tls_) {
    auto t = co_await WrapTLS(std::move(control), *tls_);
    if (!t) co_return Fail(t.error());
    control = std::move(*t);
  }
  static constexpr uint8_t anyAddr[] = {socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0};
  auto bound = co_await socks5::ClientHandshake(*control, socks5::kCmdUDPAssociate, anyAddr, user_);
  if (!bound) co_return Fail(Errorf("client hanshake error: %w", bound.error()));
  auto relay = socks5::ToUDPAddr(*bound);
  if (!relay) co_return Fail("invalid UDP bind address");
  if (relay->Ip().IsUnspecified()) {
    auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, constant::DNSPrefer::IPv4Prefer);
    if (!server) co_return Fail(server.error());
    relay = Addr::Udp(AddrPort(server->Ip(), relay->Port()));
  }
  auto sock = co_await GetDialer()->ListenPacket(ctx, "udp", "", relay->ToAddrPort());
  if (!sock) co_return Fail(sock.error());
  auto a = std::make_shared<Association>(Association{std::move(control), std::move(*sock)});
  auto ex = a->socket->GetExecutor();
  // The watcher gets its own copy of the pointer here, before the original is moved into the
  // packet connection.
  asio::co_spawn(ex, drainControl(a), logOnError);
  co_return NetPacketConnPtr(std::make_unique<socksPacketConn>(std::move(a), *relay));
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  // The control connection moves into associate and from there into the session, which lasts no
  // longer than that connection.
  auto pc = co_await WithContext(ctx, associate(ctx, std::move(*c)));
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(std::move(*pc), *this);
}

// A bad certificate or fingerprint setting fails here, when the proxy is built, rather than at the
// first dial.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  std::optional<component::tls::Config> tls;
  // With TLS off, the certificate, key, fingerprint and skip-verify options have no effect.
  if (option.TLS) {
    component::tls::Config base;
    base.ServerName = option.Server;
    base.InsecureSkipVerify = option.SkipCertVerify;
    auto cfg = component::ca::GetTLSConfig({.TLSConfig = base,
                                            .Fingerprint = option.Fingerprint,
                                            .ZeroTrust = false,
                                            .Certificate = option.Certificate,
                                            .PrivateKey = option.PrivateKey});
    if (!cfg) return Fail(cfg.error());
    tls = std::move(*cfg);
  }
  auto addr = JoinHostPort(option.Server, option.Port);
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Socks5, option.UDP);
  return std::make_shared<Socks5>(std::move(base), option, std::move(tls));
}

void RegisterSocks5() {
  RegisterProxyKind("socks5", MakeProxyKind<Socks5Option>([](const Socks5Option& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewSocks5(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
