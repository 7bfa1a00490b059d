// The controller's servers: accept, the TLS handshake, HTTP/1.1 sessions under their
// deadlines, HTTP/2 sessions over TLS, and the hand-over of a connection to a streaming handler.

#include "hub/route/server.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/base/strings.h"
#include "common/base/netip.h"
#include "common/base/socket_conn.h"
#include "common/net/forwarding_conn.h"
#include "component/h2/session.h"
#include "component/loopback/detector.h"
#include "hub/route/conn_stream.h"

namespace lunvo::hub::route {
namespace {

std::mutex gTimeoutsMu;
ServerTimeouts gTimeouts;  // guarded by gTimeoutsMu

// The session's read buffer as the head parser sees it, keeping every byte the parser takes:
// the head as sent, for the field whose trailing blanks the parser would drop.
class HeadRecorder {
public:
  using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;
  HeadRecorder(boost::beast::flat_buffer& b, std::string& taken) : b_(&b), taken_(&taken) {}
  std::size_t size() const { return b_->size(); }
  std::size_t max_size() const { return b_->max_size(); }
  std::size_t capacity() const { return b_->capacity(); }
  const_buffers_type data() const { return b_->data(); }
  mutable_buffers_type prepare(std::size_t n) { return b_->prepare(n); }
  void commit(std::size_t n) { b_->commit(n); }
  void consume(std::size_t n) {
    const auto d = b_->data();
    taken_->append(static_cast<const char*>(d.data()), std::min(n, d.size()));
    b_->consume(n);
  }

private:
  boost::beast::flat_buffer* b_;
  std::string* taken_;
};

// Closes a connection when a deadline passes. Armed and disarmed on the connection's executor
// (one thread), where its timer's handler runs too, so the close never races the session.
class Watchdog {
public:
  Watchdog(asio::any_io_executor ex, std::function<void()> close)
      : st_(std::make_shared<State>(ex, std::move(close))) {}
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++st_->gen;
    st_->timer.expires_after(d);
    st_->timer.async_wait([st = st_, gen](error_code ec) {
      if (ec || st->gen != gen) return;
      st->fired = true;
      st->close();
    });
  }
  void Disarm() {
    ++st_->gen;
    st_->timer.cancel();
  }
  bool Fired() const { return st_->fired; }

private:
  struct State {
    State(asio::any_io_executor ex, std::function<void()> c) : timer(ex), close(std::move(c)) {}
    asio::steady_timer timer;
    std::function<void()> close;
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
bool relayedBy(const NetConn& conn) {
  const Addr peer = conn.RemoteAddr(), local = conn.LocalAddr();
  return peer.IsIp() && local.IsIp() && component::loopback::IsOwnConnection(peer.ToAddrPort(), local.ToAddrPort());
}

// True when the connection comes from a loopback address of this machine.
bool fromLoopback(const Socket& sock) {
  error_code ec;
  auto peer = ipEndpoint(sock.remote_endpoint(ec));
  return !ec && peer && IsLoopbackPeer(peer->Addr());
}
bool fromLoopback(const NetConn& conn) {
  const Addr peer = conn.RemoteAddr();
  return peer.IsIp() && IsLoopbackPeer(peer.ToAddrPort().Addr());
}

// What the server learns of a TCP connection's peer before it reads a request.
struct PeerFacts {
  bool relayed = false;   // the far end of one of the engine's own outbound connections
  bool loopback = false;  // comes from a loopback address
};

// A plain connection (TCP or the Unix socket): the HTTP/1 session reads and writes the socket.
struct SocketLink {
  using Stream = Socket;
  std::shared_ptr<Socket> sock;

  std::shared_ptr<Stream> stream() const { return sock; }
  // Run on the connection's executor.
  std::function<void()> closer() const {
    return [s = sock] {
      error_code ec;
      s->shutdown(asio::socket_base::shutdown_both, ec);
      s->close(ec);
    };
  }
  bool relayed() const { return relayedBy(*sock); }
  bool loopbackPeer() const { return fromLoopback(*sock); }
};

// A TLS connection: the HTTP/1 session reads and writes the TLS layer; the TCP connection under
// it is what the deadlines and the server's Close end, what the peer watch waits on, and where
// the addresses come from.
struct TlsLink {
  using Stream = NetConnStream;
  std::shared_ptr<NetConnStream> tls;
  std::shared_ptr<TcpConn> tcp;

  std::shared_ptr<Stream> stream() const { return tls; }
  std::function<void()> closer() const {
    return [t = tcp] { (void)t->Close(); };
  }
  bool relayed() const { return relayedBy(*tcp); }
  bool loopbackPeer() const { return fromLoopback(*tcp); }
};

constexpr uint64_t kMaxBody = 8u << 20;  // storage bodies are checked for validity before their size

class HttpServer final : public Server, public std::enable_shared_from_this<HttpServer> {
public:
  HttpServer(asio::any_io_executor ex, std::shared_ptr<Router> router, component::http::ServerContextPtr tls,
             component::tlsserver::ECHServerPtr ech)
      : ex_(serial(ex)), acceptor_(ex_), router_(std::move(router)), tls_(std::move(tls)),
        ech_(std::move(ech)), timeouts_(GetServerTimeouts()) {}

  // The server of the Unix socket: only local processes with access to the file reach it.
  void MarkUnix() override { unix_ = true; }
  // The registration of the listening port with the loop-back detector, dropped on Close, so
  // the engine's proxy refuses to dial the controller.
  void HoldOwnPort(std::shared_ptr<void> registration) override {
    std::lock_guard lk(mu_);
    ownPort_ = std::move(registration);
  }

  Acceptor& acceptor() override { return acceptor_; }

  void Start() override { asio::co_spawn(ex_, acceptLoop(shared_from_this()), logOnError); }

  // Stops the listener and drops every open connection at once; connections a handler took
  // over stay open. Returns at once from any thread, waiting for no other: the listening socket
  // is closed before Close returns (so a new server can bind the same address at once), under
  // the lock every accept is started under, and each connection is closed on its executor.
  void Close() override {
    std::vector<std::pair<std::function<void()>, asio::any_io_executor>> open;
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
    for (auto& [close, ex] : open) asio::post(ex, std::move(close));
  }

private:
  // The server's executor, on which the acceptor and every connection run: the engine gives
  // the control executor, which one thread runs, so a connection needs no strand of its own; any
  // other executor gets one strand for the whole server.
  static asio::any_io_executor serial(asio::any_io_executor ex) {
    if (IsSerial(ex)) return ex;
    return asio::make_strand(ex);
  }

  // Starts the next accept under mu_, so Close, from any thread, never closes the acceptor
  // while an accept is being started on it on the server's executor.
  static constexpr auto startAccept = [](auto handler, auto* self, asio::any_io_executor to) {
    std::lock_guard lk(self->mu_);
    self->acceptor_.async_accept(to, std::move(handler));
  };

  static Task<void> acceptLoop(std::shared_ptr<HttpServer> self) {
    co_await QuietCancellation();
    for (;;) {
      const asio::any_io_executor connEx = self->ex_;
      auto [ec, sock] = co_await asio::async_initiate<decltype(use_result), void(error_code, generic_stream::socket)>(
          startAccept, use_result, self.get(), connEx);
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
      if (self->tls_) {
        auto tcp = tcpConn(std::move(sock), connEx);
        if (!tcp) continue;
        auto id = self->remember(TlsLink{nullptr, tcp}.closer(), connEx);
        if (!id) co_return;
        asio::co_spawn(connEx, tlsSession(self, tcp, *id), logOnError);
      } else {
        SocketLink link{std::make_shared<Socket>(std::move(sock))};
        auto id = self->remember(link.closer(), connEx);
        if (!id) co_return;
        asio::co_spawn(connEx, session(self, link, *id), logOnError);
      }
    }
  }

  // The accepted TCP socket as the engine's connection, on the connection's executor.
  static std::shared_ptr<TcpConn> tcpConn(generic_stream::socket&& sock, asio::any_io_executor connEx) {
    error_code ec;
    const bool v6 = sock.local_endpoint(ec).data()->sa_family == AF_INET6;
    if (ec) return nullptr;
    auto fd = sock.release(ec);
    if (ec) return nullptr;
    asio::ip::tcp::socket ts(connEx, v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
    return std::make_shared<TcpConn>(std::move(ts));
  }

  // Records an open connection for Close, which runs close on connEx; none once closed.
  std::optional<uint64_t> remember(std::function<void()> close, asio::any_io_executor connEx) {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    const uint64_t id = ++nextId_;
    conns_[id] = std::make_pair(std::move(close), std::move(connEx));
    return id;
  }

  void forget(uint64_t id) {
    std::lock_guard lk(mu_);
    conns_.erase(id);
  }

  template <typename Stream>
  class SocketConn final : public RawConn {
  public:
    SocketConn(std::shared_ptr<Stream> stream, std::function<void()> close, asio::any_io_executor connEx)
        : stream_(std::move(stream)), close_(std::move(close)), connEx_(connEx) {}
    ~SocketConn() override { Close(); }
    Task<Result<void>> Write(std::string data) override {
      co_await QuietCancellation();
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data), use_result);
      if (ec) co_return Result<void>(std::unexpected(FromErrorCode(ec)));
      co_return Result<void>{};
    }
    void Close() override { asio::post(connEx_, close_); }

  private:
    std::shared_ptr<Stream> stream_;
    std::function<void()> close_;  // run on connEx_
    asio::any_io_executor connEx_;
  };

  // The TLS handshake, through the ECH front when there is one, with the protocol ALPN chose.
  static Task<Result<component::tlsserver::ServedConn>> handshake(std::shared_ptr<HttpServer> self, NetConnPtr below) {
    if (self->ech_) {
      auto served = co_await self->ech_->Handshake(std::move(below));
      co_return served;
    }
    auto tls = co_await component::http::ServerHandshake(std::move(below), self->tls_);
    if (!tls) co_return Fail(tls.error());
    std::string protocol = static_cast<component::http::TlsConn&>(**tls).NegotiatedProtocol();
    co_return component::tlsserver::ServedConn{std::move(*tls), std::move(protocol), "", false};
  }

  // The handshake under its deadline, then HTTP/2 or HTTP/1.1 by the protocol ALPN chose. A
  // failed handshake has closed the connection.
  static Task<void> tlsSession(std::shared_ptr<HttpServer> self, std::shared_ptr<TcpConn> tcp, uint64_t id) {
    co_await QuietCancellation();
    (void)tcp->SetDeadline(std::chrono::steady_clock::now() + self->timeouts_.TLSHandshake);
    NetConnPtr below = std::make_unique<common::net::SharedForwardingConn>(tcp);
    auto tls = co_await handshake(self, std::move(below));
    if (!tls) {
      self->forget(id);
      (void)tcp->Close();
      co_return;
    }
    (void)tcp->SetDeadline(kNoDeadline);
    if (tls->protocol == "h2") {
      const PeerFacts peer{relayedBy(*tcp), fromLoopback(*tcp)};
      co_await h2Session(self, std::move(tls->conn), id, peer);
      co_return;
    }
    TlsLink link{std::make_shared<NetConnStream>(std::shared_ptr<NetConn>(std::move(tls->conn))), tcp};
    co_await session(self, link, id);
  }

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

  static Task<void> h2Session(std::shared_ptr<HttpServer> self, NetConnPtr conn, uint64_t id, PeerFacts peer) {
    std::weak_ptr<HttpServer> weak = self;
    // The requests of a connection end with it.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Extended CONNECT carries the WebSocket form of the streams over HTTP/2.
    auto session = component::h2::Session::Server(
        std::move(conn),
        [weak, ctx, peer](component::h2::StreamPtr st) { return h2Stream(weak.lock(), std::move(st), ctx, peer); },
        component::h2::Session::ServerOptions{.ExtendedConnect = true});
    co_await session->Done();
    cancel();
    self->forget(id);
  }

  static Task<void> h2Stream(std::shared_ptr<HttpServer> self, component::h2::StreamPtr st, Context ctx, PeerFacts peer) {
    co_await QuietCancellation();
    if (!self) co_return;
    auto head = co_await st->Head();
    if (!head) co_return;
    auto ex = std::make_shared<Exchange>();
    ex->ctx = std::move(ctx);
    ex->tls = true;
    ex->relayed = peer.relayed;
    ex->loopbackPeer = peer.loopback;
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
  static Task<void> watchPeer(SocketLink link, std::shared_ptr<Context::CancelFunc> cancel,
                              std::shared_ptr<asio::cancellation_signal> /*keep*/) {
    co_await QuietCancellation();
    auto exec = co_await asio::this_coro::executor;
    auto& sock = link.sock;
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
  // The same watch on the TCP connection under TLS (its descriptor is the connection's).
  static Task<void> watchPeer(TlsLink link, std::shared_ptr<Context::CancelFunc> cancel,
                              std::shared_ptr<asio::cancellation_signal> /*keep*/) {
    co_await QuietCancellation();
    auto exec = co_await asio::this_coro::executor;
    // 1: the peer has ended its side; 0: bytes wait, which keep the socket readable.
    const RawIoFn peek = [](int fd) -> long {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) < 0) return -1;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return 1;
      if (p.revents & POLLIN) return 0;
      errno = EAGAIN;
      return -1;
    };
    bool pending = false;
    for (;;) {
      if (pending) {
        asio::steady_timer t(exec, std::chrono::milliseconds(100));
        if (auto [ec] = co_await t.async_wait(use_result); ec) co_return;
      }
      auto r = co_await link.tcp->RawIo(WaitFor::Read, true, peek);
      if (!r) co_return;
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (*r == 1) {
        (*cancel)();
        co_return;
      }
      pending = true;
    }
  }

  // Closing a socket with unread bytes resets the connection, which may destroy the reply
  // before the client reads it: the sending side is shut first and what the client still sends
  // is read and dropped, for a second and up to 1 MiB.
  static Task<void> drainBeforeClose(const SocketLink& link, Watchdog& dog) {
    co_await QuietCancellation();
    error_code ec;
    link.sock->shutdown(asio::socket_base::shutdown_send, ec);
    dog.Arm(std::chrono::seconds(1));
    std::array<char, 16384> junk;
    for (size_t total = 0; total < (1u << 20);) {
      auto [rec, n] = co_await link.sock->async_read_some(asio::buffer(junk), use_result);
      if (rec) break;
      total += n;
    }
  }
  // Under TLS the TCP connection is shut and drained below the TLS layer.
  static Task<void> drainBeforeClose(const TlsLink& link, Watchdog& dog) {
    co_await QuietCancellation();
    (void)link.tcp->CloseWrite();
    dog.Arm(std::chrono::seconds(1));
    std::array<std::byte, 16384> junk;
    for (size_t total = 0; total < (1u << 20);) {
      auto n = co_await link.tcp->Read(junk);
      if (!n) break;
      total += *n;
    }
  }

  // Waits, up to the idle deadline the caller armed, for the first bytes of the next request;
  // false when the connection ended first. A socket is waited on; the TLS layer is read (the
  // bytes go into buf), so that a request it has already received counts as begun.
  static Task<bool> nextRequest(const SocketLink& link, boost::beast::flat_buffer& /*buf*/) {
    co_await QuietCancellation();
    auto [ec] = co_await link.sock->async_wait(asio::socket_base::wait_read, use_result);
    co_return !ec;
  }
  static Task<bool> nextRequest(const TlsLink& link, boost::beast::flat_buffer& buf) {
    co_await QuietCancellation();
    auto space = buf.prepare(16384);
    auto n = co_await link.tls->Conn().Read(std::span(static_cast<std::byte*>(space.data()), space.size()));
    if (!n) co_return false;
    buf.commit(*n);
    co_return true;
  }

  // One connection's requests: each head is read under the head deadline, screened (CORS,
  // the Host and relay checks) and authenticated, and only then is its body read; a request
  // refused before its body ends the connection with the reply. A kept-alive connection waits
  // for its next request up to the idle time.
  template <typename Link>
  static Task<void> session(std::shared_ptr<HttpServer> self, Link link, uint64_t id) {
    using Stream = typename Link::Stream;
    co_await QuietCancellation();
    auto connEx = co_await asio::this_coro::executor;
    const ServerTimeouts limits = self->timeouts_;
    const std::shared_ptr<Stream> stream = link.stream();
    Watchdog dog(connEx, link.closer());
    boost::beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      if (!first && buf.size() == 0) {
        dog.Arm(limits.Idle);
        const bool more = co_await nextRequest(link, buf);
        if (!more || dog.Fired()) break;
      }
      dog.Arm(limits.Head);
      http::request_parser<http::string_body> parser;
      // The body's size is judged once the request is let in.
      parser.body_limit(boost::none);
      parser.header_limit(64 * 1024);
      std::string head;
      HeadRecorder recorder(buf, head);
      auto [ec, n] = co_await http::async_read_header(*stream, recorder, parser, use_result);
      if (ec || dog.Fired()) break;
      dog.Disarm();
      auto ex = std::make_shared<Exchange>();
      ex->req = parser.get();
      ex->authorization = RawAuthorization(head);
      ex->tls = self->tls_ != nullptr;
      ex->unixSocket = self->unix_;
      ex->relayed = !self->unix_ && link.relayed();
      ex->loopbackPeer = !self->unix_ && link.loopbackPeer();
      std::string target(ex->req.target());
      auto q = target.find('?');
      ex->path = target.substr(0, q);
      if (ex->path.empty() || ex->path.front() != '/') ex->path = "/" + ex->path;
      if (q != std::string::npos) ex->query = parseQuery(std::string_view(target).substr(q + 1));
      ex->res.version(11);
      ex->takeOver = [self, stream, close = link.closer(), id, connEx, ex = ex.get()]() -> std::shared_ptr<RawConn> {
        self->forget(id);
        ex->tookOver = true;
        return std::make_shared<SocketConn<Stream>>(stream, close, connEx);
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
        asio::co_spawn(connEx, watchPeer(link, std::make_shared<Context::CancelFunc>(std::move(cancel)), stop),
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
      if (!wec && !dog.Fired() && unreadBody) co_await drainBeforeClose(link, dog);
      if (wec || dog.Fired() || !keepAlive) break;
      dog.Disarm();
    }
    dog.Disarm();
    self->forget(id);
    link.closer()();
  }

  asio::any_io_executor ex_;  // serial (see serial())
  Acceptor acceptor_;
  std::shared_ptr<Router> router_;
  component::http::ServerContextPtr tls_;
  component::tlsserver::ECHServerPtr ech_;  // with tls_: the handshake goes through it
  const ServerTimeouts timeouts_;
  bool unix_ = false;
  std::mutex mu_;
  std::shared_ptr<void> ownPort_;  // guarded by mu_
  bool closed_ = false;
  uint64_t nextId_ = 0;
  // Each open connection's close (run on its executor) and executor.
  std::map<uint64_t, std::pair<std::function<void()>, asio::any_io_executor>> conns_;
};

}  // namespace

std::shared_ptr<Server> NewServer(asio::any_io_executor ex, std::shared_ptr<Router> router,
                                  component::http::ServerContextPtr tls, component::tlsserver::ECHServerPtr ech) {
  return std::make_shared<HttpServer>(ex, std::move(router), std::move(tls), std::move(ech));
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
