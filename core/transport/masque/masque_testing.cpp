#include "transport/masque/masque_testing.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "common/base/channel.h"
#include "common/base/socket_conn.h"
#include "component/h3/capsule.h"
#include "component/http/tls_conn.h"
#include "component/tls/server_ctx.h"
#include "transport/masque/service.h"
#include "component/h3/datagram.h"
#include "component/h3/settings.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::masque::masquetest {

namespace h2 = component::h2;

EcKey NewEcKey() { return EcKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

EcKey NewRsaKey() { return EcKey(EVP_RSA_gen(2048), EVP_PKEY_free); }

std::string PrivateKeyDer(const EcKey& key) {
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key.get(), &der);  // an EC key's own form: SEC 1
  std::string out(reinterpret_cast<const char*>(der), size_t(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

std::string PublicKeyDer(const EcKey& key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), size_t(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

std::string SelfSignedDer(const EcKey& key, const EcKey& signer) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("masque test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());
  X509_sign(x, signer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<const char*>(der), size_t(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// ---- TUN ----

struct Tun::State : std::enable_shared_from_this<Tun::State> {
  explicit State(asio::any_io_executor ex) : sd(ex) {}
  asio::posix::stream_descriptor sd;
  std::mutex mu;
  std::function<void(std::vector<uint8_t>)> sink;
  int fd = -1;
  std::atomic<bool> closed{false};
};

namespace {

Task<void> TunReadLoop(std::shared_ptr<Tun::State> s) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s->sd.async_read_some(asio::buffer(buf), use_result);
    if (ec || s->closed) co_return;
    std::function<void(std::vector<uint8_t>)> sink;
    {
      std::lock_guard lk(s->mu);
      sink = s->sink;
    }
    if (sink) sink(std::vector<uint8_t>(buf.begin(), buf.begin() + long(n)));
  }
}

}  // namespace

Result<std::unique_ptr<Tun>> Tun::Open(std::string name, Prefix address) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SysError("TUNSETIFF", e));
  }
  const std::string cmd = fmt::format("ip addr add {} dev {} && ip link set {} up", address.String(), name, name);
  if (std::system(cmd.c_str()) != 0) {
    ::close(fd);
    return Fail("cannot configure " + name);
  }
  std::unique_ptr<Tun> t(new Tun());
  t->s_ = std::make_shared<State>(DefaultRuntime().IoExecutors()[0]);
  t->s_->fd = fd;
  t->s_->sd.assign(fd);
  t->s_->sd.non_blocking(true);
  asio::co_spawn(t->s_->sd.get_executor(), TunReadLoop(t->s_), asio::detached);
  return t;
}

Tun::~Tun() {
  s_->closed = true;
  {
    std::lock_guard lk(s_->mu);
    s_->sink = nullptr;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(s_->sd.get_executor(), [s = s_, done] {
    boost::system::error_code ec;
    s->sd.close(ec);
    done->set_value();
  });
  (void)f.wait_for(std::chrono::seconds(5));
}

void Tun::SetSink(std::function<void(std::vector<uint8_t>)> sink) {
  std::lock_guard lk(s_->mu);
  s_->sink = std::move(sink);
}

void Tun::Write(std::span<const uint8_t> packet) {
  if (s_->closed) return;
  // A TUN device takes a whole packet per write, and never makes a writer wait long.
  (void)!::write(s_->fd, packet.data(), packet.size());
}

// ---- the server ----

namespace {

// One tunnel of either carrier: bytes for its response body go through out (in order), and a
// packet for it goes as a datagram when it has them (HTTP/3), else as a DATAGRAM capsule.
struct Tunnel {
  std::function<Task<bool>(std::vector<uint8_t>)> write;
  std::function<void(std::span<const uint8_t>)> datagram;
  std::function<void(std::span<const uint8_t>)> rawDatagram;
  std::function<void()> reset;
  int64_t streamId = 0;
  Channel<std::vector<uint8_t>> out;
  explicit Tunnel(asio::any_io_executor ex) : out(ex, 4096) {}
};

Task<bool> WriteH2(h2::StreamPtr st, std::vector<uint8_t> b) {
  co_return bool(co_await st->Write(std::as_bytes(std::span(b))));
}
Task<bool> WriteH3(quic::h3::StreamPtr st, std::vector<uint8_t> b) {
  co_return bool(co_await st->Write(std::as_bytes(std::span(b))));
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerOptions o)
      : opts(std::move(o)), acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0}) {}
  ServerOptions opts;
  asio::ip::tcp::acceptor acc;
  component::http::ServerContextPtr tls;
  mutable std::mutex mu;
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<Tunnel>> tunnels;  // the newest last
  std::vector<std::weak_ptr<h2::Session>> sessions;
  std::vector<std::weak_ptr<quic::h3::Session>> h3sessions;
  std::shared_ptr<quic::Listener> quicListener;
  std::vector<AddressRange> clientRoutes;
  std::vector<component::h3::Setting> clientSettings;
  std::function<void(std::vector<uint8_t>)> sink;
  int tunnelCount = 0;
  std::atomic<int> refused{0};
  std::atomic<size_t> packetsIn{0};
  uint16_t h3Port = 0;

  static int VerifyClient(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<State*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    const bool ok = key && (!self->opts.clientKey || EVP_PKEY_eq(key, self->opts.clientKey.get()) == 1);
    if (!ok) {
      ++self->refused;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  Task<void> acceptLoop(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(NewConnExecutor(DefaultRuntime().ConnIo()), use_result);
      if (ec) co_return;
      asio::co_spawn(s.get_executor(), serve(self, std::make_unique<TcpConn>(std::move(s))), asio::detached);
    }
  }

  Task<void> serve(std::shared_ptr<State> self, NetConnPtr c) {
    auto t = co_await component::http::ServerHandshake(std::move(c), tls);
    if (!t) co_return;
    std::weak_ptr<State> weak = self;
    h2::Session::ServerOptions so;
    auto session = h2::Session::Server(
        std::move(*t), [weak](h2::StreamPtr st) -> Task<void> { return HandleStream(weak, std::move(st)); }, so);
    std::lock_guard lk(mu);
    sessions.push_back(session);
  }

  static Task<void> WriterLoop(std::shared_ptr<Tunnel> tun) {
    for (;;) {
      auto [ec, p] = co_await tun->out.async_receive(use_result);
      if (ec) co_return;
      if (!co_await tun->write(std::move(p))) co_return;
    }
  }

  static Task<void> HandleStream(std::weak_ptr<State> weak, h2::StreamPtr st) {
    auto head = co_await st->Head();
    if (!head) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard lk(self->mu);
      self->seen.push_back({*head, true});
    }
    if (h2::HeaderValue(*head, ":method") != "CONNECT" ||
        h2::HeaderValue(*head, "cf-connect-proto") != kServiceProtocol) {
      (void)st->Respond({{":status", "400"}});
      st->CloseWrite();
      co_return;
    }
    if (self->opts.status != 200) {
      (void)st->Respond({{":status", std::to_string(self->opts.status)}});
      if (self->opts.status >= 200 && self->opts.status < 300) {
        // A success of another code still opens the stream both ways; the client ends it.
        std::vector<std::byte> sink(4096);
        while (co_await st->Read(sink)) {
        }
      }
      st->CloseWrite();
      co_return;
    }
    if (!st->Respond({{":status", "200"}, {"capsule-protocol", "?1"}})) co_return;
    std::vector<uint8_t> first = EncodeAddressAssign(self->opts.assign);
    const auto routes = EncodeRouteAdvertisement(self->opts.routes);
    first.insert(first.end(), routes.begin(), routes.end());
    first.insert(first.end(), self->opts.extra.begin(), self->opts.extra.end());
    if (!co_await st->Write(std::as_bytes(std::span(first)))) co_return;
    auto tun = std::make_shared<Tunnel>(co_await asio::this_coro::executor);
    tun->write = [st](std::vector<uint8_t> b) { return WriteH2(st, std::move(b)); };
    tun->reset = [st] { st->Reset(); };
    {
      std::lock_guard lk(self->mu);
      self->tunnels.push_back(tun);
      ++self->tunnelCount;
    }
    asio::co_spawn(co_await asio::this_coro::executor, WriterLoop(tun), asio::detached);
    component::h3::CapsuleReader reader;
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      reader.Feed(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
      bool bad = false;
      for (;;) {
        auto p = NextServicePacket(reader);
        if (!p) {
          bad = true;
          break;
        }
        if (!*p) break;
        ++self->packetsIn;
        std::function<void(std::vector<uint8_t>)> sink;
        {
          std::lock_guard lk(self->mu);
          sink = self->sink;
        }
        if (sink) sink(std::move(**p));
      }
      if (bad) break;
    }
    tun->out.close();
    st->Reset();
    std::lock_guard lk(self->mu);
    std::erase(self->tunnels, tun);
  }

  // ---- HTTP/3 ----

  bool clientKeyMatches(const std::vector<std::string>& presented) {
    if (presented.empty()) return false;
    if (!opts.clientKey) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(presented[0].data());
    X509* cert = d2i_X509(nullptr, &p, long(presented[0].size()));
    const bool ok = cert && EVP_PKEY_eq(X509_get0_pubkey(cert), opts.clientKey.get()) == 1;
    if (cert) X509_free(cert);
    return ok;
  }

  Task<void> quicAcceptLoop(std::shared_ptr<State> self) {
    auto listener = quicListener;
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      if (!clientKeyMatches((*c)->State().PeerCertificates)) {
        ++refused;
        (void)(*c)->CloseWithError(0x100 + 49, "tls: access denied");
        continue;
      }
      asio::co_spawn((*c)->GetExecutor(), serveQuic(self, *c), asio::detached);
    }
  }

  static Task<void> nothing() { co_return; }

  Task<void> serveQuic(std::shared_ptr<State> self, quic::ConnectionPtr conn) {
    std::weak_ptr<State> weak = self;
    quic::h3::SessionOptions so;
    so.Settings = {{component::h3::kSettingsH3Datagram, 1}, {component::h3::kSettingsEnableConnectProtocol, 1}};
    auto holder = std::make_shared<std::weak_ptr<quic::h3::Session>>();
    // The session holds its handler: what the handler holds of the connection is weak, so
    // their ends do not wait on each other. (Named before the co_await: g++ 12 destroys a
    // temporary of a co_await expression twice.)
    quic::h3::Session::Handler handler = [weak, wconn = std::weak_ptr<quic::Connection>(conn),
                                          holder](quic::h3::StreamPtr st) -> Task<void> {
      auto srv = weak.lock();
      auto c = wconn.lock();
      if (!srv || !c) return nothing();
      return HandleH3(srv, std::move(c), *holder, std::move(st));
    };
    auto session = co_await quic::h3::Session::Server(conn, std::move(handler), std::move(so));
    if (!session) co_return;
    *holder = *session;
    {
      std::lock_guard lk(mu);
      h3sessions.push_back(*session);
    }
    // The session lives while its connection does.
    (void)co_await conn->Done();
  }

  static Task<void> SendH3Datagram(quic::h3::StreamPtr st, std::vector<uint8_t> p) {
    (void)co_await st->SendDatagram(std::as_bytes(std::span(p)));
  }

  // The stream's datagrams of context 0, to the sink.
  static Task<void> H3DatagramLoop(std::shared_ptr<State> self, quic::h3::StreamPtr st) {
    for (;;) {
      auto d = co_await st->ReceiveDatagram();
      if (!d) co_return;
      if (d->contextId != 0) continue;
      ++self->packetsIn;
      std::function<void(std::vector<uint8_t>)> sink;
      {
        std::lock_guard lk(self->mu);
        sink = self->sink;
      }
      const auto* b = reinterpret_cast<const uint8_t*>(d->payload.data());
      if (sink) sink(std::vector<uint8_t>(b, b + d->payload.size()));
    }
  }

  static Task<Result<component::h3::Settings>> SettingsOf(std::weak_ptr<quic::h3::Session> ws) {
    auto s = ws.lock();
    if (!s) co_return Fail("session gone");
    co_return co_await s->PeerSettings();
  }

  static Task<void> HandleH3(std::shared_ptr<State> self, quic::ConnectionPtr conn,
                             std::weak_ptr<quic::h3::Session> session, quic::h3::StreamPtr st) {
    auto head = co_await st->Head();
    if (!head) co_return;
    component::h2::Headers seenHead(head->begin(), head->end());
    {
      auto settings = co_await SettingsOf(session);
      if (settings) {
        std::lock_guard lk(self->mu);
        self->clientSettings.clear();
        // (No braced list in a coroutine: g++ 12 miscompiles it.)
        if (auto v = settings->Get(component::h3::kSettingsH3Datagram))
          self->clientSettings.push_back({component::h3::kSettingsH3Datagram, *v});
        if (auto v = settings->Get(kServiceSetting)) self->clientSettings.push_back({kServiceSetting, *v});
      }
    }
    {
      std::lock_guard lk(self->mu);
      self->seen.push_back({seenHead, true});
    }
    if (quic::h3::HeaderValue(*head, ":method") != "CONNECT" ||
        quic::h3::HeaderValue(*head, ":protocol") != kServiceProtocol) {
      quic::h3::Headers no = {{":status", "400"}};
      if (co_await st->Respond(std::move(no))) st->CloseWrite();
      co_return;
    }
    if (self->opts.status != 200) {
      quic::h3::Headers other = {{":status", std::to_string(self->opts.status)}};
      (void)co_await st->Respond(std::move(other));
      std::vector<std::byte> sink(4096);
      while (co_await st->Read(sink)) {
      }
      st->CloseWrite();
      co_return;
    }
    quic::h3::Headers ok = {{":status", "200"}, {"capsule-protocol", "?1"}};
    if (!co_await st->Respond(std::move(ok))) co_return;
    std::vector<uint8_t> first = EncodeAddressAssign(self->opts.assign);
    const auto routes = EncodeRouteAdvertisement(self->opts.routes);
    first.insert(first.end(), routes.begin(), routes.end());
    first.insert(first.end(), self->opts.extra.begin(), self->opts.extra.end());
    if (!co_await st->Write(std::as_bytes(std::span(first)))) co_return;
    auto tun = std::make_shared<Tunnel>(co_await asio::this_coro::executor);
    tun->streamId = st->Id();
    tun->write = [st](std::vector<uint8_t> b) { return WriteH3(st, std::move(b)); };
    tun->reset = [st] { st->Reset(); };
    const auto ex = co_await asio::this_coro::executor;
    tun->datagram = [weakSt = std::weak_ptr<quic::h3::Stream>(st), ex](std::span<const uint8_t> p) {
      if (auto live = weakSt.lock())
        asio::co_spawn(ex, SendH3Datagram(live, std::vector<uint8_t>(p.begin(), p.end())), asio::detached);
    };
    asio::co_spawn(ex, H3DatagramLoop(self, st), asio::detached);
    tun->rawDatagram = [wconn = std::weak_ptr<quic::Connection>(conn)](std::span<const uint8_t> frame) {
      if (auto c = wconn.lock()) (void)c->SendDatagram(std::as_bytes(frame));
    };
    conn.reset();
    {
      std::lock_guard lk(self->mu);
      self->tunnels.push_back(tun);
      ++self->tunnelCount;
    }
    asio::co_spawn(co_await asio::this_coro::executor, WriterLoop(tun), asio::detached);
    component::h3::CapsuleReader reader;
    std::vector<std::byte> buf(16384);
    bool bad = false;
    while (!bad) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      reader.Feed(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
      for (;;) {
        auto c = reader.Next();
        if (!c) {
          bad = true;
          break;
        }
        if (!*c) break;
        if ((*c)->type == kCapsuleRouteAdvertisement) {
          auto r = ParseRouteAdvertisement((*c)->value);
          std::lock_guard lk(self->mu);
          if (r) self->clientRoutes = *r;
        }
      }
    }
    tun->out.close();
    st->Reset();
    std::lock_guard lk(self->mu);
    std::erase(self->tunnels, tun);
  }
};

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  std::unique_ptr<Server> srv(new Server());
  auto key = opts.serverKey;
  srv->s_ = std::make_shared<State>(std::move(opts));
  const std::string der = SelfSignedDer(key, key);
  unsigned char* pk = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &pk);
  PKCS8_PRIV_KEY_INFO_free(info);
  auto cert = std::make_shared<const component::tls::Certificate>(
      component::tls::Certificate{{der}, std::string(reinterpret_cast<const char*>(pk), size_t(n))});
  OPENSSL_free(pk);
  component::tls::ServerOptions so;
  so.Certificate = [cert]() -> Result<component::tls::CertificatePtr> { return cert; };
  so.Auth = component::tls::ClientAuth::RequireAny;
  so.ALPN = {"h2"};
  so.SessionIdContext = "masque-test";
  auto ctx = component::http::NewTlsServerContext(std::move(so));
  if (!ctx) return Fail(ctx.error());
  SSL_CTX_set_cert_verify_callback(ctx->get(), &State::VerifyClient, srv->s_.get());
  srv->s_->tls = *ctx;
  asio::co_spawn(srv->s_->acc.get_executor(), srv->s_->acceptLoop(srv->s_), asio::detached);
  component::tls::Config qtls;
  qtls.Certificates = {*cert};
  qtls.NextProtos = {"h3"};
  qtls.ClientAuth = component::tls::ClientAuthType::RequireAnyClientCert;
  quic::Config qcfg;
  qcfg.EnableDatagrams = true;
  auto pc = std::make_unique<UdpConn>(asio::ip::udp::socket(
      DefaultRuntime().io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  srv->s_->h3Port = pc->LocalAddr().ToAddrPort().Port();
  auto l = quic::Listen(std::move(pc), std::move(qtls), qcfg);
  if (!l) return Fail(l.error());
  srv->s_->quicListener = std::shared_ptr<quic::Listener>(std::move(*l));
  asio::co_spawn(DefaultRuntime().ConnIo(), srv->s_->quicAcceptLoop(srv->s_), asio::detached);
  return srv;
}

Server::~Server() {
  DropTunnels();
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(s_->acc.get_executor(), [s = s_, done] {
    boost::system::error_code ec;
    s->acc.close(ec);
    done->set_value();
  });
  (void)f.wait_for(std::chrono::seconds(5));
  if (s_->quicListener) (void)s_->quicListener->Close();
  std::lock_guard lk(s_->mu);
  s_->sink = nullptr;
}

uint16_t Server::H3Port() const { return s_->h3Port; }

std::vector<AddressRange> Server::ClientRoutes() const {
  std::lock_guard lk(s_->mu);
  return s_->clientRoutes;
}

std::vector<component::h3::Setting> Server::ClientSettings() const {
  std::lock_guard lk(s_->mu);
  return s_->clientSettings;
}

uint16_t Server::H2Port() const { return s_->acc.local_endpoint().port(); }

void Server::SetPacketSink(std::function<void(std::vector<uint8_t>)> sink) {
  std::lock_guard lk(s_->mu);
  s_->sink = std::move(sink);
}

void Server::Deliver(std::span<const uint8_t> packet) {
  std::shared_ptr<Tunnel> tun;
  {
    std::lock_guard lk(s_->mu);
    if (s_->tunnels.empty()) return;
    tun = s_->tunnels.back();
  }
  if (tun->datagram) {
    tun->datagram(packet);
    return;
  }
  (void)tun->out.try_send(boost::system::error_code{}, EncodeServiceDatagram(packet));
}

void Server::InjectRaw(std::vector<uint8_t> bytes) {
  std::shared_ptr<Tunnel> tun;
  {
    std::lock_guard lk(s_->mu);
    if (s_->tunnels.empty()) return;
    tun = s_->tunnels.back();
  }
  (void)tun->out.try_send(boost::system::error_code{}, std::move(bytes));
}

void Server::DeliverFrame(std::vector<uint8_t> frame) {
  std::shared_ptr<Tunnel> tun;
  {
    std::lock_guard lk(s_->mu);
    if (s_->tunnels.empty()) return;
    tun = s_->tunnels.back();
  }
  if (tun->rawDatagram) tun->rawDatagram(frame);
}

int64_t Server::NewestStreamId() const {
  std::lock_guard lk(s_->mu);
  return s_->tunnels.empty() ? -1 : s_->tunnels.back()->streamId;
}

int Server::OpenTunnels() const {
  std::lock_guard lk(s_->mu);
  return int(s_->tunnels.size());
}

void Server::DropTunnels() {
  std::vector<std::shared_ptr<h2::Session>> sessions;
  {
    std::lock_guard lk(s_->mu);
    for (auto& w : s_->sessions)
      if (auto s = w.lock()) sessions.push_back(s);
    s_->sessions.clear();
    for (auto& t : s_->tunnels)
      if (t->reset) t->reset();
    s_->tunnels.clear();
    for (auto& w : s_->h3sessions)
      if (auto s = w.lock()) s->Close();
    s_->h3sessions.clear();
  }
  for (auto& s : sessions) s->Close();
}

std::vector<Seen> Server::SeenRequests() const {
  std::lock_guard lk(s_->mu);
  return s_->seen;
}

int Server::Tunnels() const {
  std::lock_guard lk(s_->mu);
  return s_->tunnelCount;
}

int Server::RefusedHandshakes() const { return s_->refused.load(); }

size_t Server::PacketsIn() const { return s_->packetsIn.load(); }

}  // namespace lunvo::transport::masque::masquetest
