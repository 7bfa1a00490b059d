#include "listener/sing_vmess/server_front.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstring>

#include "adapter/inbound/listen.h"
#include "common/net/buffered_conn.h"
#include "common/net/forwarding_conn.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/ech/ech.h"
#include "component/h2/session.h"
#include "component/http/request_head.h"
#include "component/tls/server_ctx.h"
#include "listener/inbound/base.h"
#include "listener/kit/kit.h"
#include "listener/reality/reality.h"
#include "transport/gun/server.h"
#include "transport/httpobfs/http_head.h"
#include "transport/ws/ws_server.h"

namespace lunvo::listener::sing_vmess {

using component::tls::ClientAuth;

std::string JoinAddrs(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : ",") + a;
  return out;
}

std::string GrpcPath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return "/" + name + "/Tun";
}

Result<component::http::ServerContextPtr> NewServerTLS(const FrontConfig& cfg, component::tlsserver::ECHServerPtr* ech) {
  if (cfg.Certificate.empty() != cfg.PrivateKey.empty()) {
    // Serving plain TCP where TLS was meant would hand the protocol to anyone on the path.
    return Fail(cfg.Certificate.empty() ? "tls: private-key given without certificate"
                                        : "tls: certificate given without private-key");
  }
  const bool hasCert = !cfg.Certificate.empty();
  const ClientAuth mode = component::tls::ParseClientAuth(cfg.ClientAuthType, cfg.ClientAuthCert);
  component::ca::KeyPairGetter getter;
  if (hasCert) {
    auto g = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!g) return Fail(g.error());
    getter = std::move(*g);
  }
  component::tls::Config echKeys;
  // Loaded before the early returns below, so bad key text also stops a start with REALITY or
  // without a certificate, where the keys are then not used.
  if (auto loaded = component::ech::LoadECHKey(cfg.EchKey, echKeys); !loaded) return Fail(loaded.error());
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (hasCert) return Fail("certificate is unavailable in reality");
    if (mode != ClientAuth::None) return Fail("client-auth is unavailable in reality");
    // A null context is still a success: New stores it and serveConn then does no TLS handshake of
    // its own, since the wrapped listener has dealt with REALITY by then.
    return component::http::ServerContextPtr{};
  }
  if (!hasCert) return component::http::ServerContextPtr{};
  component::tls::ServerOptions opts;
  opts.Certificate = std::move(getter);
  opts.Auth = mode;
  opts.SessionIdContext = "lunvo-protocol-server";
  if (!cfg.GrpcServiceName.empty()) opts.ALPN.push_back("h2");
  if (!cfg.WsPath.empty()) opts.ALPN.push_back("http/1.1");
  if (cfg.ServesHTTP) {
    // A missing name goes to the very front, so an empty list becomes "http/1.1" and then "h2",
    // "http/1.1". Names already there are not added twice: with only a gRPC service name, "h2"
    // becomes "http/1.1", "h2".
    for (const char* proto : {"http/1.1", "h2"}) {
      if (std::find(opts.ALPN.begin(), opts.ALPN.end(), proto) == opts.ALPN.end()) opts.ALPN.insert(opts.ALPN.begin(), proto);
    }
  }
  if (mode == ClientAuth::VerifyIfGiven || mode == ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return Fail(pool.error());
    opts.ClientCAs = std::move(*pool);
  }
  if (echKeys.GetEncryptedClientHelloKeys) {
    // Hellos our keys open are served by our own TLS 1.3 server, every other one by OpenSSL.
    auto server = component::tlsserver::ECHServer::New(std::move(opts), std::move(echKeys.GetEncryptedClientHelloKeys));
    if (!server) return Fail(server.error());
    if (ech) *ech = *server;
    return (*server)->Context();
  }
  return component::http::NewTlsServerContext(std::move(opts));
}

Result<std::shared_ptr<ServerFront>> ServerFront::New(const FrontConfig& cfg, constant::Tunnel& tunnel,
                                                      StreamHandler handler) {
  auto self = std::shared_ptr<ServerFront>(new ServerFront());
  self->cfg_ = cfg;
  self->handler_ = std::move(handler);
  if (!cfg.WsPath.empty() && cfg.WsPath[0] != '/') return Failf("ws-path must begin with \"/\": {}", cfg.WsPath);
  auto tls = NewServerTLS(cfg, &self->ech_);
  if (!tls) return Fail(tls.error());
  self->tls_ = std::move(*tls);
  std::shared_ptr<const reality::Builder> builder;
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    // The dispatcher outlives its servers: the REALITY fallback dials borrow it.
    std::shared_ptr<constant::Tunnel> borrowed(std::shared_ptr<void>(), &tunnel);
    auto b = cfg.RealityConfig.Build(std::move(borrowed));
    if (!b) return Fail(b.error());
    builder = std::move(*b);
    self->reality_ = true;
  }
  // All addresses are opened before the first accept loop starts, so a failure on a later one
  // returns with no loop running.
  for (const auto& addr : inbound::SplitAddresses(cfg.Listen)) {
    auto made = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr);
    if (!made) {
      (void)self->Close();  // the ports opened so far are free again at once
      return Fail(made.error());
    }
    NetListenerPtr ln = std::move(*made);
    self->addrs_.push_back(ln->ListenAddr().String());
    if (builder) ln = builder->NewListener(std::move(ln));
    self->listeners_.push_back(std::shared_ptr<NetListener>(std::move(ln)));
  }
  for (const auto& ln : self->listeners_) {
    // One accept loop on each io thread the socket offers: a connection is served where it was
    // accepted.
    for (const auto& ex : adapter::inbound::AcceptExecutors(*ln)) {
      // self turns into a weak pointer here, so a loop waiting in Accept() does not keep the front
      // alive; ln is shared and stays valid for the loop even after the front is gone.
      asio::co_spawn(ex, acceptLoop(self, ln), logOnError);
    }
  }
  return self;
}

// A running serveConn holds a shared pointer, so this waits until the last of them has ended. Call
// Close() to stop accepting sooner.
ServerFront::~ServerFront() { (void)Close(); }

std::vector<std::string> ServerFront::AddrList() const { return addrs_; }

Result<void> ServerFront::Close() {
  // Set before the sockets are closed, so a loop woken by the closing finds it true and ends
  // instead of going through the backoff.
  closed_ = true;
  Result<void> out;
  for (const auto& ln : listeners_) {
    if (auto r = ln->Close(); !r) out = r;
  }
  return out;
}

Task<void> ServerFront::acceptLoop(std::weak_ptr<ServerFront> weak, std::shared_ptr<NetListener> ln) {
  kit::ErrorBackoff backoff;
  for (;;) {
    auto conn = co_await ln->Accept();
    // Locked only after the wait; if the front is gone or closed by now, the connection just
    // accepted is dropped with conn.
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    if (!conn) {
      if (conn.error().Is(errors::NetClosed())) co_return;
      // Descriptor exhaustion and the like: wait instead of spinning.
      self.reset();
      // self was released first so the front can be destroyed during the wait; the next round
      // locks it again.
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    NetConnPtr c = std::move(*conn);
    // A REALITY listener set the deadline at its own accept, before its handshake (this one,
    // a little later, bounds what follows it).
    const Deadline handshake = kit::HandshakeDeadline();
    if (!self->reality_) (void)c->SetDeadline(handshake);
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, serveConn(std::move(self), std::move(c), handshake), logOnError);
  }
}

namespace {

// A tunnel call lasts as long as its handler runs, and the dispatcher takes a stream over on
// tasks of its own: the call is kept open until the stream is closed or dropped.
class EndSignalConn final : public common::net::ForwardingConn {
public:
  EndSignalConn(NetConnPtr&& c, std::shared_ptr<Signal> ended) : BasicForwardingConn(std::move(c)), ended_(std::move(ended)) {}
  // Covers a stream that is dropped without Close(), which would otherwise leave gunStream
  // waiting.
  ~EndSignalConn() override { ended_->close(); }
  Result<void> Close() override {
    auto r = inner_->Close();
    ended_->close();
    return r;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  std::shared_ptr<Signal> ended_;
};

Task<void> gunStream(StreamHandler handler, NetConnPtr conn) {
  (void)conn->SetDeadline(kit::HandshakeDeadline());
  // Shared between the wrapper and this coroutine: the handler may return while the stream lives
  // on elsewhere, and the receive below waits for the wrapper to close the signal. Made before
  // conn is moved from, since it needs its executor.
  auto ended = std::make_shared<Signal>(conn->GetExecutor(), 1);
  co_await handler(std::make_unique<EndSignalConn>(std::move(conn), ended));
  co_await QuietCancellation();
  (void)co_await ended->async_receive(use_result);
}

Task<void> notFound(component::h2::StreamPtr s) {
  const component::h2::Headers h{{":status", "404"}, {"content-length", "0"}};
  (void)s->Respond(h);
  s->CloseWrite();
  co_return;
}

Task<void> answer(NetConn& c, std::string text) {
  (void)co_await c.Write(std::as_bytes(std::span(text)));
}

}  // namespace

Task<void> ServerFront::serveConn(std::shared_ptr<ServerFront> self, NetConnPtr conn, Deadline handshake) {
  std::string alpn;
  // With ECH keys tls_ is set as well, to the context the ECH server returned, so ech_ has to be
  // tested first; the tls_ branch would bypass the keys.
  if (self->ech_) {
    auto served = co_await self->ech_->Handshake(std::move(conn));
    if (!served) co_return;
    conn = std::move(served->conn);
    alpn = std::move(served->protocol);
  } else if (self->tls_) {
    auto t = co_await component::http::ServerHandshake(std::move(conn), self->tls_);
    if (!t) co_return;
    conn = std::move(*t);
    if (auto* tc = dynamic_cast<component::http::TlsConn*>(conn.get())) alpn = tc->NegotiatedProtocol();
  }
  const bool ws = !self->cfg_.WsPath.empty(), grpc = !self->cfg_.GrpcServiceName.empty();
  if (!ws && !grpc) {
    co_await self->handler_(std::move(conn));
    co_return;
  }
  const bool other = self->cfg_.OtherHttp1 && self->cfg_.OtherHttp2;
  bool h2 = alpn == "h2";
  common::net::BufferedConnPtr bc;
  // alpn is also empty behind REALITY, whose handshake happened in the listener, and after TLS
  // when no protocol was recorded; the peek then decides there too. With only ws-path set it is
  // skipped, as no HTTP/2 route exists.
  if (!h2 && alpn.empty() && (grpc || other)) {
    // Clear text: HTTP/2 by prior knowledge starts with its preface.
    bc = common::net::NewBufferedConn(std::move(conn));
    auto [peek, err] = co_await bc->Peek(3);
    // An HTTP/2 preface begins "PRI * HTTP/2.0", which a request such as "GET /" does not match; a
    // peek cut short counts as HTTP/1.1.
    h2 = peek.size() == 3 && std::memcmp(peek.data(), "PRI", 3) == 0;
    conn = std::move(bc);
  }
  if (h2 && (grpc || other)) {
    // The connection keeps its handshake deadline until a tunnel call is accepted by the
    // protocol's handler; from then on it ends after a spell without any call.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto fallback = component::h2::Session::Handler(&notFound);
    if (other) {
      fallback = [next = self->cfg_.OtherHttp2, ctx](component::h2::StreamPtr s) { return next(std::move(s), ctx); };
    }
    auto handler = self->handler_;
    component::h2::Session::ServerOptions opts;
    opts.HandshakeDeadline = handshake;
    opts.IdleTimeout = kit::IdleTimeout();
    // With a gRPC name, calls to its path become streams and the rest goes to fallback. Without
    // one, fallback serves the whole session, and the test above ensures it is then OtherHttp2.
    auto streams = grpc ? transport::gun::NewServerHandler(GrpcPath(self->cfg_.GrpcServiceName),
                                                           [handler](NetConnPtr c) { return gunStream(handler, std::move(c)); },
                                                           fallback)
                        : fallback;
    auto session = component::h2::Session::Server(std::move(conn), std::move(streams), opts);
    co_await session->Done();
    cancel();
    co_return;
  }
  co_await serveHttp1(std::move(self), std::move(conn));
}

Task<void> ServerFront::serveHttp1(std::shared_ptr<ServerFront> self, NetConnPtr conn) {
  // The head is read through the reader the buffered connection then keeps, so the bytes read
  // past the head stay first in line for whoever serves the stream.
  auto reader = std::make_shared<common::net::BufReader>(*conn);
  auto got = co_await component::http::ReadHTTPHeader(*reader);
  auto bc = std::make_unique<common::net::BufferedConn>(std::move(conn), reader);
  if (got.err || !got.head->proto.starts_with("HTTP/1.")) {
    (void)bc->Close();
    co_return;
  }
  const auto& head = *got.head;
  std::string path = head.target;
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if ((self->cfg_.WsPath.empty() || path != self->cfg_.WsPath) && self->cfg_.OtherHttp1) {
    // The other server reads the request again: its head as it came, then what followed it.
    auto replay = buf::Buffer::Owned(got.recorded.size());
    replay.Write(std::as_bytes(std::span(got.recorded)));
    co_await self->cfg_.OtherHttp1(common::net::NewCachedConn(NetConnPtr(std::move(bc)), std::move(replay)));
    co_return;
  }
  if (self->cfg_.WsPath.empty() || path != self->cfg_.WsPath) {
    co_await answer(*bc, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (void)bc->Close();
    co_return;
  }
  // A failed upgrade is one whose answer could not be written: the connection is gone.
  transport::httpobfs::RequestHead upgrade;
  upgrade.Method = head.method;
  upgrade.Target = head.target;
  upgrade.Host = head.Get("host");
  for (const auto& [name, value] : head.headers) upgrade.Headers[transport::httpobfs::CanonicalHeaderKey(name)].push_back(value);
  auto up = co_await transport::ws::StreamUpgradedWebsocketConn(std::move(bc), upgrade);
  if (!up) co_return;
  (void)(*up)->SetDeadline(kit::HandshakeDeadline());
  co_await self->handler_(std::move(*up));
}

}  // namespace lunvo::listener::sing_vmess
