#include "adapter/outbound/masque/masque.h"

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"
#include "common/base/base64.h"
#include "component/http/tls_conn.h"
#include "component/netstack/device.h"
#include "log/log.h"
#include "transport/masque/h3_tunnel.h"
#include "transport/masque/tls_config.h"
#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/quic/dial_quic.h"
#include "transport/masque/uri.h"

namespace lunvo::adapter::outbound {

namespace mq = transport::masque;

namespace {

bool IsClosed(const Error& e) { return e.Is(errors::NetClosed()) || e.Is(errors::ClosedPipe()); }

Result<std::string> DecodeStd(std::string_view text) {
  Base64Mode mode;
  mode.alphabet = Base64Alphabet::Std;
  Base64Error err;
  auto out = DecodeBase64(text, mode, &err);
  if (!out) return Failf("illegal base64 data at input byte {}", err.at);
  return *out;
}

}  // namespace

// One tunnel session: the tunnel, what it runs on, and the pumps' shared end.
struct Masque::Session {
  mq::IpConnPtr ip;
  std::shared_ptr<component::h2::Session> h2;  // the HTTP/2 client connection, when over HTTP/2
  transport::quic::h3::SessionPtr h3;          // the HTTP/3 transport, when over HTTP/3
  transport::quic::ConnectionPtr quic;         // its QUIC connection (which owns the socket)
  layer3::DevicePtr device;
  Context ctx;  // the pumps' own: ended first by Stop, so what the stop causes is not logged
  Context::CancelFunc cancel;
  std::string name;
  std::once_flag once;
  std::function<void()> clear;
  void Stop() {
    std::call_once(once, [this] {
      cancel();
      (void)ip->Close();
      if (h2) h2->Close();
      if (h3) h3->Close();
      if (quic) (void)quic->CloseWithError(0, "");
      if (clear) clear();
    });
  }
};

Masque::Masque(BaseOption base, MasqueOption option, component::tls::Config tls, std::string uri)
    : Layer3Adapter(std::move(base)),
      option_(std::move(option)),
      tls_(std::move(tls)),
      uri_(std::move(uri)),
      runLock_(DefaultRuntime().executor()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runCtx_ = ctx;
  runCancel_ = std::move(cancel);
  SetDialer(option_.NewDialer(DialOptions()));
  // Datagrams carry the packets; a first packet of 1242 bytes (with QUIC's overhead, the IPv6
  // minimum of 1280 fits a datagram); a PING every 30 s keeps paths open.
  quic_.EnableDatagrams = true;
  quic_.InitialPacketSize = 1242;
  quic_.KeepAlivePeriod = std::chrono::seconds(30);
  if (option_.Network == "h2") {
    // The connection the tunnel runs on: TCP to the server through the adapter's dialer, then
    // TLS with the pinned key; the address HTTP/2 would name is not used.
    tls_.NextProtos = {"h2"};
    h2_.DialTls = [this](Context ctx) -> Task<Result<NetConnPtr>> { return dialTls(this, std::move(ctx)); };
  }
}

Masque::~Masque() { (void)Close(); }

constant::ProxyInfo Masque::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

int Masque::SessionsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

Task<Result<NetConnPtr>> Masque::dialTls(Masque* self, Context ctx) {
  auto conn = co_await self->GetDialer()->DialContext(ctx, "tcp", self->addr_);
  if (!conn) co_return Fail(conn.error());
  // A failed handshake closes the connection.
  co_return co_await WithContext(ctx, component::http::ClientHandshake(std::move(*conn), self->tls_));
}

Task<Result<void>> Masque::Start(Context ctx) {
  if (running_.load()) co_return Result<void>{};
  co_return co_await run(std::move(ctx));
}

namespace {

// A guard dropped by the context's end gives the lock back.
Task<Result<AsyncMutex::Guard>> TakeLock(AsyncMutex* mu) {
  auto guard = co_await mu->Scoped();
  if (!guard) co_return Fail(errors::Canceled());
  co_return guard;
}

}  // namespace

Task<Result<void>> Masque::run(Context ctx) {
  // A dial waiting for another's start gives up with its own context.
  auto guard = co_await WithContext(ctx, TakeLock(&runLock_));
  if (!guard) co_return Fail(guard.error());
  if (running_.load()) co_return Result<void>{};
  if (auto e = runCtx_.Err()) co_return Fail(e);
  auto device = Device();
  if (!device) co_return Fail(errors::NetClosed());
  if (!runDevice_.load()) {
    // The device is started once and outlives the tunnel sessions.
    if (auto st = device->Start(); !st) co_return Fail(st.error());
    runDevice_ = true;
  }
  auto session = std::make_shared<Session>();
  if (option_.Network == "h2") {
    auto t = co_await mq::ConnectTunnelH2(ctx, h2_, uri_);
    if (!t) co_return Fail(t.error());
    session->h2 = std::move(t->conn);
    session->ip = std::move(t->ip);
  } else {
    auto pd = transport::quic::PacketDialerOf(GetDialer());
    auto q = co_await transport::quic::DialQuic(ctx, addr_, DialOptions(), std::move(pd), tls_, quic_, false);
    if (!q) co_return Fail(q.error());
    co_await transport::quic::congestion::controller::SetCongestionController(
        q->Conn, option_.CongestionController, option_.CWND, option_.BbrProfile);
    auto t = co_await mq::ConnectTunnel(ctx, q->Conn, uri_);
    if (!t) {
      // The socket beneath goes with the connection.
      (void)q->Conn->CloseWithError(0, "");
      co_return Fail(t.error());
    }
    session->quic = q->Conn;
    session->h3 = std::move(t->transport);
    session->ip = std::move(t->ip);
  }
  // Closed while the session started: nothing of it stays.
  if (auto e = runCtx_.Err()) {
    session->Stop();
    co_return Fail(e);
  }
  session->device = device;
  {
    std::lock_guard lock(mu_);
    session_ = session;
    ++started_;
  }
  running_ = true;
  startPumps(session);
  co_return Result<void>{};
}

namespace {

using SessionPtr = std::shared_ptr<Masque::Session>;

Task<Result<std::vector<uint8_t>>> ReadStack(layer3::DevicePtr device) { co_return co_await device->ReadPacket(); }

Task<void> StackToTunnel(SessionPtr st) {
  for (;;) {
    // The device outlives the session: a session that ends leaves its next packet to the next.
    auto p = co_await WithContext(st->ctx, ReadStack(st->device));
    if (!p) {
      if (!st->ctx.IsDone()) log::Errorln("[Masque]({}) error reading from TUN device: {}", st->name, p.error().message());
      break;
    }
    auto icmp = co_await st->ip->WritePacket(std::move(*p));
    if (!icmp) {
      if (IsClosed(icmp.error())) {
        if (!st->ctx.IsDone())
          log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", st->name,
                       icmp.error().message());
        break;
      }
      log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", st->name, icmp.error().message());
      continue;
    }
    // A packet the tunnel cannot carry comes back as an ICMP error for the local sender.
    if (!icmp->empty()) st->device->WritePacket(*icmp);
  }
  st->Stop();
}

Task<void> TunnelToStack(SessionPtr st) {
  for (;;) {
    auto p = co_await st->ip->ReadPacket();
    if (!p) {
      if (IsClosed(p.error()) || st->ctx.IsDone()) {
        if (!st->ctx.IsDone())
          log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", st->name,
                       p.error().message());
        break;
      }
      log::Warnln("[Masque]({}) error reading from IP connection: {}, continuing...", st->name, p.error().message());
      continue;
    }
    st->device->WritePacket(*p);
  }
  st->Stop();
}

}  // namespace

void Masque::startPumps(std::shared_ptr<Session> session) {
  auto [ctx, cancel] = Context::WithCancel(runCtx_);
  session->ctx = ctx;
  session->cancel = std::move(cancel);
  session->name = name_;
  std::weak_ptr<Masque> self = std::static_pointer_cast<Masque>(shared_from_this());
  // The next dial starts a new session; a newer session is left alone.
  session->clear = [self, raw = session.get()] {
    auto a = self.lock();
    if (!a) return;
    std::lock_guard lock(a->mu_);
    if (a->session_.get() != raw) return;
    a->session_.reset();
    a->running_ = false;
  };
  // Closing the adapter ends the session context, which tears the session down.
  (void)ctx.AfterFunc([weak = std::weak_ptr<Session>(session)] {
    if (auto s = weak.lock()) s->Stop();
  });
  const auto ex = DefaultRuntime().ConnIo();
  asio::co_spawn(ex, StackToTunnel(session), logOnError);
  asio::co_spawn(ex, TunnelToStack(session), logOnError);
}

Result<void> Masque::Close() {
  runCancel_();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    session = std::move(session_);
    session_.reset();
  }
  running_ = false;
  if (session) session->Stop();
  // Closes the device and drops the resolver through the tunnel.
  return Layer3Adapter::Close();
}

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option) {
  if (option.Port < 0 || option.Port > 65535) return Failf("invalid masque port {}", option.Port);
  auto base = NewBaseOption(option, option.Name, JoinHostPort(option.Server, uint16_t(option.Port)),
                            constant::AdapterType::Masque, option.UDP);
  base.TFO = false;
  base.MPTCP = false;
  auto privDer = DecodeStd(option.PrivateKey);
  if (!privDer) return Failf("failed to decode private key: {}", privDer.error().message());
  auto priv = mq::ParseEcPrivateKey(*privDer);
  if (!priv) return Failf("failed to parse private key: {}", priv.error().message());
  auto pubDer = DecodeStd(option.PublicKey);
  if (!pubDer) return Failf("failed to decode public key: {}", pubDer.error().message());
  auto pub = mq::ParsePublicKey(*pubDer);
  if (!pub) return Failf("failed to parse public key: {}", pub.error().message());
  if (!mq::IsEcdsaKey(*pub)) return Fail("failed to assert public key as ECDSA");
  std::string uri = option.URI.empty() ? std::string(mq::kDefaultUri) : option.URI;
  std::string sni = option.SNI.empty() ? std::string(mq::kDefaultServerName) : option.SNI;
  auto tls = mq::PrepareTlsConfig(*priv, *pub, std::move(sni), option.SkipCertVerify);
  if (!tls) return Failf("failed to prepare TLS config: {}\n", tls.error().message());
  auto prefixes = layer3::LocalPrefixes(
      option.Ip, option.Ipv6,
      [](const std::string& t) { return Error::New("ip address parse error: invalid prefix \"" + t + "\""); },
      [](const std::string& t) { return Error::New("ipv6 address parse error: invalid prefix \"" + t + "\""); });
  if (!prefixes) return Fail(prefixes.error());
  if (option.MTU < 0 || option.MTU > 65535) return Failf("invalid masque mtu {}", option.MTU);
  const uint32_t mtu = option.MTU == 0 ? 1280 : uint32_t(option.MTU);
  auto dev = component::netstack::Device::New(DefaultRuntime().ConnIo(), *prefixes, mtu);
  if (!dev) return Fail(Errorf("create device: %w", dev.error()));
  auto a = std::make_shared<Masque>(std::move(base), option, std::move(*tls), std::move(uri));
  a->SetDevice(std::move(*dev));
  if (auto r = a->SetOwnDNS(option.RemoteDnsResolve, option.Dns, layer3::HasIPv6(*prefixes)); !r) {
    (void)a->Close();
    return Fail(r.error());
  }
  return a;
}

void RegisterMasque() {
  RegisterProxyKind("masque", MakeProxyKind<MasqueOption>([](const MasqueOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewMasque(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
