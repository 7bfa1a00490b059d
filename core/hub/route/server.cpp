// The controller's servers: accept, the TLS handshake, HTTP/1.1 sessions under their
// deadlines, HTTP/2 sessions over TLS, and the hand-over of a connection to a streaming handler.

#include "hub/route/server.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/base/base64.h"
#include "common/base/strings.h"
#include "common/base/netip.h"
#include "component/h2/session.h"
#include "component/loopback/detector.h"

namespace lunvo::hub::route {
namespace {

std::mutex gTimeoutsMu;
ServerTimeouts gTimeouts;  // guarded by gTimeoutsMu

// Closes a connection's socket when a deadline passes. Armed and disarmed on the connection's
// strand, where its timer's handler runs too, so the close never races the session.
class Watchdog {
public:
  Watchdog(asio::any_io_executor strand, std::shared_ptr<Socket> sock)
      : st_(std::make_shared<State>(strand, std::move(sock))) {}
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++st_->gen;
    st_->timer.expires_after(d);
    st_->timer.async_wait([st = st_, gen](error_code ec) {
      if (ec || st->gen != gen) return;
      st->fired = true;
      error_code ignored;
      st->sock->shutdown(asio::socket_base::shutdown_both, ignored);
      st->sock->close(ignored);
    });
  }
  void Disarm() {
    ++st_->gen;
    st_->timer.cancel();
  }
  bool Fired() const { return st_->fired; }

private:
  struct State {
    State(asio::any_io_executor ex, std::shared_ptr<Socket> s) : timer(ex), sock(std::move(s)) {}
    asio::steady_timer timer;
    std::shared_ptr<Socket> sock;
    uint64_t gen = 0;
    bool fired = false;
  };
  std::shared_ptr<State> st_;
};

std::optional<AddrPort> ipEndpoint(const generic_stream::endpoint& ep) {
  const int family = ep.data()->sa_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  asio::ip::tcp::endpoint tep;
  std::memcpy(tep.data(), ep.data(), std::min<size_t>(ep.size(), sizeof(sockaddr_in6)));
  return AddrPort::FromAsio(tep);
}

// True when the peer is the far end of one of the engine's own outbound connections. Asked
// once the request's bytes have arrived: a relayed connection is recorded before the relay
// writes anything into it.
bool relayedBy(const Socket& sock) {
  error_code e1, e2;
  auto peer = sock.remote_endpoint(e1);
  auto local = sock.local_endpoint(e2);
  if (e1 || e2) return false;
  auto p = ipEndpoint(peer), l = ipEndpoint(local);
  return p && l && component::loopback::IsOwnConnection(*p, *l);
}

constexpr uint64_t kMaxBody = 8u << 20;  // storage bodies are checked for validity before their size

class HttpServer final : public Server, public std::enable_shared_from_this<HttpServer> {
public:
  HttpServer(asio::any_io_executor ex, std::shared_ptr<Router> router, std::shared_ptr<asio::ssl::context> tls)
      : ex_(ex), strand_(asio::make_strand(ex)), acceptor_(strand_), router_(std::move(router)), tls_(std::move(tls)),
        timeouts_(GetServerTimeouts()) {}

  // The server of the Unix socket: only local processes with access to the file reach it.
  void MarkUnix() override { unix_ = true; }
  // The registration of the listening port with the loop-back detector, dropped on Close, so
  // the engine's proxy refuses to dial the controller.
  void HoldOwnPort(std::shared_ptr<void> registration) override {
    std::lock_guard lk(mu_);
    ownPort_ = std::move(registration);
  }

  Acceptor& acceptor() override { return acceptor_; }
  // Keeps what the TLS context's callbacks point at alive as long as the server.
  void Keep(std::shared_ptr<void> v) override { keep_ = std::move(v); }

  void Start() override { asio::co_spawn(strand_, acceptLoop(shared_from_this()), logOnError); }

  // Stops the listener and drops every open connection at once; connections a handler took
  // over stay open. Returns at once from any thread, waiting for no other: the listening socket
  // is closed before Close returns (so a new server can bind the same address at once), under
  // the lock every accept is started under, and each connection's socket is closed on its own
  // strand.
  void Close() override {
    std::vector<std::pair<std::shared_ptr<Socket>, asio::any_io_executor>> open;
    std::shared_ptr<void> ownPort;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& [id, s] : conns_) open.push_back(s);
      conns_.clear();
      ownPort = std::move(ownPort_);
      // The pending accept ends with operation_aborted; a later one finds the acceptor closed.
      error_code ec;
      acceptor_.close(ec);
    }
    for (auto& [sock, strand] : open) {
      asio::post(strand, [sock] {
        error_code ec;
        sock->shutdown(asio::socket_base::shutdown_both, ec);
        sock->close(ec);
      });
    }
  }

private:
  using ConnStrand = asio::strand<asio::any_io_executor>;
  using StrandSocket = generic_stream::socket::rebind_executor<ConnStrand>::other;

  // Starts the next accept under mu_, so Close, from any thread, never closes the acceptor
  // while an accept is being started on it on the strand.
  static constexpr auto startAccept = [](auto handler, auto* self, ConnStrand to) {
    std::lock_guard lk(self->mu_);
    self->acceptor_.async_accept(to, std::move(handler));
  };

  static Task<void> acceptLoop(std::shared_ptr<HttpServer> self) {
    co_await QuietCancellation();
    for (;;) {
      auto connStrand = asio::make_strand(self->ex_);
      auto [ec, sock] = co_await asio::async_initiate<decltype(use_result), void(error_code, StrandSocket)>(
          startAccept, use_result, self.get(), connStrand);
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        bool closed;
        {
          std::lock_guard lk(self->mu_);
          closed = self->closed_;
        }
        if (closed) co_return;
        continue;
      }
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      auto s = std::make_shared<Socket>(std::move(sock));
      uint64_t id;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) co_return;
        id = ++self->nextId_;
        self->conns_[id] = std::make_pair(s, asio::any_io_executor(connStrand));
      }
      if (self->tls_)
        asio::co_spawn(connStrand, tlsSession(self, s, id), logOnError);
      else
        asio::co_spawn(connStrand, session(self, s, s, id), logOnError);
    }
  }

  void forget(uint64_t id) {
    std::lock_guard lk(mu_);
    conns_.erase(id);
  }

  template <typename Stream>
  class SocketConn final : public RawConn {
  public:
    SocketConn(std::shared_ptr<Stream> stream, std::shared_ptr<Socket> s, asio::any_io_executor strand)
        : stream_(std::move(stream)), s_(std::move(s)), strand_(strand) {}
    ~SocketConn() override { Close(); }
    Task<Result<void>> Write(std::string data) override {
      co_await QuietCancellation();
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data), use_result);
      if (ec) co_return Result<void>(std::unexpected(FromErrorCode(ec)));
      co_return Result<void>{};
    }
    void Close() override {
      auto s = s_;
      asio::post(strand_, [s] {
        error_code ec;
        s->shutdown(asio::socket_base::shutdown_both, ec);
        s->close(ec);
      });
    }

  private:
    std::shared_ptr<Stream> stream_;
    std::shared_ptr<Socket> s_;
    asio::any_io_executor strand_;
  };

  using TlsStream = asio::ssl::stream<Socket&>;

  static Task<void> tlsSession(std::shared_ptr<HttpServer> self, std::shared_ptr<Socket> sock, uint64_t id) {
    co_await QuietCancellation();
    auto tls = std::make_shared<TlsStream>(*sock, *self->tls_);
    auto strand = co_await asio::this_coro::executor;
    error_code ec;
    {
      Watchdog dog(strand, sock);
      dog.Arm(self->timeouts_.TLSHandshake);
      auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_result);
      ec = hec;
      if (dog.Fired()) ec = asio::error::timed_out;
    }
    if (ec) {
      self->forget(id);
      error_code ignored;
      sock->close(ignored);
      co_return;
    }
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(tls->native_handle(), &proto, &protoLen);
    if (protoLen == 2 && proto[0] == 'h' && proto[1] == '2') {
      co_await h2Session(self, tls, sock, id, relayedBy(*sock));
      co_return;
    }
    co_await session(self, tls, sock, id);
  }

  // The TLS stream as the HTTP/2 session's connection; its reads and writes run on the
  // connection's strand.
  class TlsNetConn final : public NetConn {
  public:
    TlsNetConn(std::shared_ptr<TlsStream> tls, std::shared_ptr<Socket> sock, asio::any_io_executor strand)
        : tls_(std::move(tls)), sock_(std::move(sock)), strand_(strand) {}
    Task<Result<size_t>> Read(std::span<std::byte> buf) override {
      co_await QuietCancellation();
      auto [ec, n] = co_await tls_->async_read_some(asio::buffer(buf.data(), buf.size()), use_result);
      if (ec) co_return std::unexpected(FromErrorCode(ec));
      co_return n;
    }
    Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
      co_await QuietCancellation();
      auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(buf.data(), buf.size()), use_result);
      if (ec) co_return std::unexpected(FromErrorCode(ec));
      co_return n;
    }
    Result<void> Close() override {
      auto s = sock_;
      asio::post(strand_, [s] {
        error_code ec;
        s->shutdown(asio::socket_base::shutdown_both, ec);
        s->close(ec);
      });
      return {};
    }
    Addr LocalAddr() const override { return {}; }
    Addr RemoteAddr() const override { return {}; }
    Result<void> SetDeadline(Deadline) override { return {}; }
    Result<void> SetReadDeadline(Deadline) override { return {}; }
    Result<void> SetWriteDeadline(Deadline) override { return {}; }
    asio::any_io_executor GetExecutor() const override { return strand_; }

  private:
    std::shared_ptr<TlsStream> tls_;
    std::shared_ptr<Socket> sock_;
    asio::any_io_executor strand_;
  };

  class H2Conn final : public RawConn {
  public:
    explicit H2Conn(component::h2::StreamPtr st) : st_(std::move(st)) {}
    ~H2Conn() override { Close(); }
    Task<Result<void>> Write(std::string data) override {
      auto r = co_await st_->Write(std::as_bytes(std::span(data.data(), data.size())));
      if (!r) co_return std::unexpected(r.error());
      co_return Result<void>{};
    }
    void Close() override { st_->CloseWrite(); }
    bool FramedHead() const override { return true; }
    Result<void> RespondHead(int status, const std::vector<std::pair<std::string, std::string>>& headers) override {
      component::h2::Headers h{{":status", std::to_string(status)}};
      // HTTP/2 field names are lower case.
      for (auto [name, value] : headers) {
        name = AsciiLower(name);
        h.emplace_back(std::move(name), std::move(value));
      }
      return st_->Respond(h);
    }

  private:
    component::h2::StreamPtr st_;
  };

  static Task<void> h2Session(std::shared_ptr<HttpServer> self, std::shared_ptr<TlsStream> tls, std::shared_ptr<Socket> sock,
                              uint64_t id, bool relayed) {
    auto strand = co_await asio::this_coro::executor;
    auto conn = std::make_unique<TlsNetConn>(tls, sock, strand);
    std::weak_ptr<HttpServer> weak = self;
    // The requests of a connection end with it.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Extended CONNECT carries the WebSocket form of the streams over HTTP/2.
    auto session = component::h2::Session::Server(
        std::move(conn),
        [weak, ctx, relayed](component::h2::StreamPtr st) { return h2Stream(weak.lock(), std::move(st), ctx, relayed); },
        component::h2::Session::ServerOptions{.ExtendedConnect = true});
    co_await session->Done();
    cancel();
    self->forget(id);
  }

  static Task<void> h2Stream(std::shared_ptr<HttpServer> self, component::h2::StreamPtr st, Context ctx, bool relayed) {
    co_await QuietCancellation();
    if (!self) co_return;
    auto head = co_await st->Head();
    if (!head) co_return;
    auto ex = std::make_shared<Exchange>();
    ex->ctx = std::move(ctx);
    ex->tls = true;
    ex->relayed = relayed;
    ex->req.version(20);
    std::string target = "/", method, protocol;
    for (const auto& [k, v] : *head) {
      if (k == ":method") method = v;
      else if (k == ":path") target = v;
      else if (k == ":authority") ex->req.set(http::field::host, v);
      else if (k == ":protocol") protocol = v;
      else if (!k.empty() && k.front() != ':') ex->req.insert(k, v);
    }
    ex->req.target(target);
    if (method == "CONNECT" && protocol == "websocket") {
      // RFC 8441: the extended CONNECT stands for the HTTP/1.1 upgrade request; the router
      // and the authentication see it as one.
      ex->req.method(http::verb::get);
      ex->req.set(http::field::upgrade, "websocket");
      ex->h2WebSocket = true;
    } else {
      ex->req.method_string(method);
    }
    auto q = target.find('?');
    ex->path = target.substr(0, q);
    if (q != std::string::npos) ex->query = parseQuery(std::string_view(target).substr(q + 1));
    ex->takeOver = [st, ex = ex.get()]() -> std::shared_ptr<RawConn> {
      ex->tookOver = true;
      return std::make_shared<H2Conn>(st);
    };
    // The body is read only for a request that was let in. A CONNECT stream stays open in both
    // directions: there is no request body to wait for.
    Handler handler;
    if (!self->router_->screen(*ex)) handler = self->router_->dispatch(*ex);
    if (handler && method != "CONNECT") {
      std::string body;
      std::array<std::byte, 16384> buf;
      for (;;) {
        auto n = co_await st->Read(buf);
        if (!n) break;
        body.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (body.size() > kMaxBody) {
          st->Reset();
          co_return;
        }
      }
      ex->req.body() = std::move(body);
    }
    if (handler) {
      // A stream the client resets ends the request's context, as its connection's end does.
      auto [reqCtx, cancel] = Context::WithCancel(ex->ctx);
      ex->ctx = reqCtx;
      auto stop = std::make_shared<asio::cancellation_signal>();
      auto watch = [](component::h2::StreamPtr st, std::shared_ptr<Context::CancelFunc> cancel,
                      std::shared_ptr<asio::cancellation_signal> /*keep*/) -> Task<void> {
        co_await QuietCancellation();
        co_await st->Closed();
        if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) (*cancel)();
      };
      asio::co_spawn(co_await asio::this_coro::executor,
                     watch(st, std::make_shared<Context::CancelFunc>(std::move(cancel)), stop),
                     asio::bind_cancellation_slot(stop->slot(), logOnError));
      co_await handler(ex);
      stop->emit(asio::cancellation_type::all);
    }
    if (ex->tookOver) co_return;
    ex->takeOver = nullptr;
    component::h2::Headers h{{":status", std::to_string(ex->res.result_int())}};
    for (const auto& f : ex->res) {
      std::string name(f.name_string());
      name = AsciiLower(name);
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding") continue;
      h.emplace_back(name, std::string(f.value()));
    }
    h.emplace_back("content-length", std::to_string(ex->res.body().size()));
    if (!st->Respond(h)) co_return;
    if (!ex->res.body().empty())
      (void)co_await st->Write(std::as_bytes(std::span(ex->res.body().data(), ex->res.body().size())));
    st->CloseWrite();
  }

  // Ends the request's context (through cancel) once the peer has closed its end. Linux
  // reports the peer's FIN as POLLRDHUP even with unread bytes queued before it; while such
  // bytes wait (a pipelined request, a TLS record) the socket stays readable, so the check
  // goes on by timer. Stopped through the coroutine's cancellation when the handler ends.
  static Task<void> watchPeer(std::shared_ptr<Socket> sock, std::shared_ptr<Context::CancelFunc> cancel,
                              std::shared_ptr<asio::cancellation_signal> /*keep*/) {
    co_await QuietCancellation();
    auto exec = co_await asio::this_coro::executor;
    bool pending = false;
    for (;;) {
      if (pending) {
        asio::steady_timer t(exec, std::chrono::milliseconds(100));
        if (auto [ec] = co_await t.async_wait(use_result); ec) co_return;
      } else if (auto [ec] = co_await sock->async_wait(asio::socket_base::wait_read, use_result); ec) {
        co_return;
      }
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      pollfd p{sock->native_handle(), POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) < 0) co_return;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        (*cancel)();
        co_return;
      }
      pending = (p.revents & POLLIN) != 0;
    }
  }

  // Closing a socket with unread bytes resets the connection, which may destroy the reply
  // before the client reads it: the sending side is shut first and what the client still sends
  // is read and dropped, for a second and up to 1 MiB.
  static Task<void> drainBeforeClose(Socket& sock, Watchdog& dog) {
    co_await QuietCancellation();
    error_code ec;
    sock.shutdown(asio::socket_base::shutdown_send, ec);
    dog.Arm(std::chrono::seconds(1));
    std::array<char, 16384> junk;
    for (size_t total = 0; total < (1u << 20);) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(junk), use_result);
      if (rec) break;
      total += n;
    }
  }

  // Bytes the TLS layer has already decrypted count as a request that has begun.
  template <typename Stream>
  static bool decryptedPending(Stream& stream) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return SSL_pending(stream.native_handle()) > 0;
    } else {
      return false;
    }
  }

  // One connection's requests: each head is read under the head deadline, screened (CORS,
  // the Host and relay checks) and authenticated, and only then is its body read; a request
  // refused before its body ends the connection with the reply. A kept-alive connection waits
  // for its next request up to the idle time.
  template <typename Stream>
  static Task<void> session(std::shared_ptr<HttpServer> self, std::shared_ptr<Stream> stream, std::shared_ptr<Socket> sock,
                            uint64_t id) {
    co_await QuietCancellation();
    auto strand = co_await asio::this_coro::executor;
    const ServerTimeouts limits = self->timeouts_;
    Watchdog dog(strand, sock);
    boost::beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      if (!first && buf.size() == 0 && !decryptedPending(*stream)) {
        dog.Arm(limits.Idle);
        auto [wec] = co_await sock->async_wait(asio::socket_base::wait_read, use_result);
        if (wec || dog.Fired()) break;
      }
      dog.Arm(limits.Head);
      http::request_parser<http::string_body> parser;
      // The body's size is judged once the request is let in.
      parser.body_limit(boost::none);
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await http::async_read_header(*stream, buf, parser, use_result);
      if (ec || dog.Fired()) break;
      dog.Disarm();
      auto ex = std::make_shared<Exchange>();
      ex->req = parser.get();
      ex->tls = self->tls_ != nullptr;
      ex->unixSocket = self->unix_;
      ex->relayed = !self->unix_ && relayedBy(*sock);
      std::string target(ex->req.target());
      auto q = target.find('?');
      ex->path = target.substr(0, q);
      if (ex->path.empty() || ex->path.front() != '/') ex->path = "/" + ex->path;
      if (q != std::string::npos) ex->query = parseQuery(std::string_view(target).substr(q + 1));
      ex->res.version(11);
      ex->takeOver = [self, stream, sock, id, strand, ex = ex.get()]() -> std::shared_ptr<RawConn> {
        self->forget(id);
        ex->tookOver = true;
        return std::make_shared<SocketConn<Stream>>(stream, sock, strand);
      };
      bool keepAlive = ex->req.keep_alive();
      bool unreadBody = false;
      Handler h;
      if (!self->router_->screen(*ex)) h = self->router_->dispatch(*ex);
      if (h && !parser.is_done()) {
        if (parser.content_length() && *parser.content_length() > kMaxBody) break;
        parser.body_limit(kMaxBody);
        dog.Arm(limits.Idle);
        if (AsciiLower(ex->Header(http::field::expect)) == "100-continue") {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [cec, cn] = co_await http::async_write(*stream, cont, use_result);
          if (cec || dog.Fired()) break;
        }
        auto [bec, bn] = co_await http::async_read(*stream, buf, parser, use_result);
        if (bec || dog.Fired()) break;
        dog.Disarm();
        ex->req.body() = std::move(parser.get().body());
      } else if (!parser.is_done()) {
        // The unread body stays on the connection: it ends with this reply.
        keepAlive = false;
        unreadBody = true;
      }
      if (h) {
        // The request's context ends when the client goes away while the handler runs.
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        ex->ctx = ctx;
        auto stop = std::make_shared<asio::cancellation_signal>();
        // The watcher holds the signal: its slot must live as long as the coroutine.
        asio::co_spawn(strand, watchPeer(sock, std::make_shared<Context::CancelFunc>(std::move(cancel)), stop),
                       asio::bind_cancellation_slot(stop->slot(), logOnError));
        co_await h(ex);
        stop->emit(asio::cancellation_type::all);
      }
      if (ex->tookOver) co_return;
      ex->takeOver = nullptr;
      ex->res.keep_alive(keepAlive);
      ex->res.prepare_payload();
      dog.Arm(limits.Idle);
      auto [wec, wn] = co_await http::async_write(*stream, ex->res, use_result);
      if (!wec && !dog.Fired() && unreadBody) co_await drainBeforeClose(*sock, dog);
      if (wec || dog.Fired() || !keepAlive) break;
      dog.Disarm();
    }
    dog.Disarm();
    self->forget(id);
    error_code ec;
    sock->shutdown(asio::socket_base::shutdown_both, ec);
    sock->close(ec);
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Acceptor acceptor_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<void> keep_;
  const ServerTimeouts timeouts_;
  bool unix_ = false;
  std::mutex mu_;
  std::shared_ptr<void> ownPort_;  // guarded by mu_
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::pair<std::shared_ptr<Socket>, asio::any_io_executor>> conns_;
};

}  // namespace

std::shared_ptr<Server> NewServer(asio::any_io_executor ex, std::shared_ptr<Router> router,
                                  std::shared_ptr<asio::ssl::context> tls) {
  return std::make_shared<HttpServer>(ex, std::move(router), std::move(tls));
}

void SetServerTimeouts(const ServerTimeouts& t) {
  std::lock_guard lk(gTimeoutsMu);
  gTimeouts = t;
}
ServerTimeouts GetServerTimeouts() {
  std::lock_guard lk(gTimeoutsMu);
  return gTimeouts;
}

}  // namespace lunvo::hub::route
