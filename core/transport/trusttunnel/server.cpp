/*
 * Turns accepted TCP connections into authenticated tunnels and hands them to the Handler. An
 * accept loop per executor spawns ServeConn, which runs the optional TLS step, picks HTTP/2 or
 * HTTP/1.1 and reduces what arrives to an IncomingRequest. ServeRequest takes that same form from
 * HTTP/3, checks credentials and method, answers, and wraps the body in a ServerTunnel. Running
 * sessions are registered through track with a closer, and mu_ guards that list together with the
 * listeners and closed_. Start sets tls_ without the lock, so it has to do so before any accept
 * loop runs.
 */
#include "transport/trusttunnel/server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>

#include <charconv>
#include <cstring>

#include "common/base/base64.h"
#include "common/httputils/httputils.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline/conn.h"
#include "common/net/forwarding_conn.h"
#include "component/h2/session.h"
#include "component/http/request_head.h"
#include "component/slowdown/slowdown.h"
#include "log/log.h"
#include "transport/trusttunnel/client.h"
#include "transport/trusttunnel/server_tunnel.h"
#include "transport/trusttunnel/udp_frame.h"

namespace lunvo::transport::trusttunnel {

namespace {

namespace h2 = component::h2;

constexpr auto kIdleTimeout = std::chrono::seconds(30);
// The first datagram names the session's destination; it may be as large as any other.
constexpr size_t kFirstPacketBuffer = kMaxUdpPayload;

bool equalFoldPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can give.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// The text form of an address for log lines ("" when unknown).
std::string addrText(const Addr& a) { return a.IsValid() ? a.String() : std::string(); }

// The request host as a destination ("host:port", an IPv6 literal in brackets); an IPv4-mapped
// address becomes IPv4, a port that is no number gives 0; a text that does not split is kept as
// a name without port.
Addr destinationOf(const std::string& authority) {
  auto hp = SplitHostPort(authority);
  if (!hp) return Addr::Socks(authority, 0, "tcp");
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // Both tests are needed: "70000" overflows uint16_t and sets ec, while "80x" parses as 80 and
  // shows only in end stopping early. Either way the port becomes 0.
  if (ec != std::errc() || end != hp->port.data() + hp->port.size()) port = 0;
  if (auto ip = IpAddr::Parse(hp->host)) return Addr::FromIp("tcp", ip->Unmap(), port);
  return Addr::Socks(hp->host, port, "tcp");
}

// A packet connection that gives the datagram already read first.
class FirstPacketConn final : public common::net::ForwardingPacketConn {
public:
  // from is the address that came with the datagram; the first ReadFrom reports it unchanged.
  FirstPacketConn(NetPacketConnPtr&& inner, std::vector<std::byte> first, Addr from)
      : BasicForwardingPacketConn(std::move(inner)), first_(std::move(first)), from_(std::move(from)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    if (pending_) {
      // The flag falls before the size check, so the held datagram is offered once; after a "short
      // buffer" failure the next call reads from inner_.
      pending_ = false;
      if (first_.size() > b.size()) co_return std::unexpected(Error::New("short buffer"));
      std::memcpy(b.data(), first_.data(), first_.size());
      co_return std::pair<size_t, Addr>{first_.size(), from_};
    }
    co_return co_await inner_->ReadFrom(b);
  }
  // Forwarding this call and WaitReadFrom to inner_ would pass over the held datagram, so both
  // take NetPacketConn's own versions.
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return NetPacketConn::ReadPacket(b); }
  Task<Result<PacketRead>> WaitReadFrom() override { return NetPacketConn::WaitReadFrom(); }

private:
  std::vector<std::byte> first_;
  Addr from_;
  bool pending_ = true;
};

Task<Result<void>> respondH2(h2::StreamPtr s, int status) {
  co_return s->Respond({{":status", std::to_string(status)}});
}

Task<void> serveH2Stream(std::weak_ptr<Service> weak, h2::StreamPtr s) {
  auto head = co_await s->Head();
  // Locked only after the head has arrived, so a stream still waiting for one does not keep the
  // service alive. From here the request holds it to its end.
  auto service = weak.lock();
  if (!head || !service) {
    s->Reset();
    co_return;
  }
  IncomingRequest req;
  req.Method = h2::HeaderValue(*head, ":method");
  req.Authority = h2::HeaderValue(*head, ":authority");
  req.ProxyAuthorization = h2::HeaderValue(*head, "proxy-authorization");
  req.Remote = s->SessionRemoteAddr();
  req.Local = s->SessionLocalAddr();
  // The callbacks and the body each hold s, which keeps the stream alive for as long as any part
  // of the request is in use.
  req.Respond = [s](int status) { return respondH2(s, status); };
  req.Body = std::make_shared<HttpConnectStream<h2::StreamPtr>>(s, s->SessionLocalAddr(), s->SessionRemoteAddr(), false);
  req.Authenticated = [s] { s->Authenticated(); };
  co_await service->ServeRequest(std::move(req));
}

// HTTP/1.1: after the answer the connection itself is the tunnel.
class H1Stream final : public ConnectStream {
public:
  explicit H1Stream(std::shared_ptr<NetConn> c) : c_(std::move(c)) {}
  // The server sends the status itself through respondH1, so there is nothing to wait for.
  Task<Result<int>> Status() override { co_return 200; }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await c_->Read(b);
    // Remembers that the client finished sending: ServerTunnel's close asks PeerEnded and calls
    // Reset only when this is still false.
    if (!n && n.error().Is(errors::EOF_())) ended_ = true;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  void CloseWrite() override {
    // A half close needs a WriteCloser somewhere in the connection's chain; without one the call
    // does nothing and the write side stays open.
    if (auto* wc = FindInChain<WriteCloser>(c_.get())) (void)wc->CloseWrite();
  }
  // There is no single stream to abandon in HTTP/1.1, so a reset closes the whole connection.
  void Reset() override { (void)c_->Close(); }
  bool PeerEnded() const override { return ended_; }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }

private:
  std::shared_ptr<NetConn> c_;
  std::atomic<bool> ended_{false};
};

// Covers the statuses ServeRequest answers with; another one would go out with an empty reason.
std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 501: return "Not Implemented";
    default: return "";
  }
}

// A 200 gives "HTTP/1.1 200 OK" and a blank line with no length field, because the bytes that
// follow belong to the tunnel. A 407 adds "Content-Length: 0" before the blank line.
Task<Result<void>> respondH1(std::shared_ptr<NetConn> c, int status) {
  // A refusal ends the exchange: its empty body is told by its length.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n{}\r\n", status, reasonOf(status),
                                 status == 200 ? "" : "Content-Length: 0\r\n");
  auto w = co_await c->Write(std::as_bytes(std::span(head)));
  if (!w) co_return std::unexpected(w.error());
  co_return Result<void>{};
}

}  // namespace

// Every failure gives the same nullopt, so the caller cannot tell an unknown user from a wrong
// password or a malformed value. For example, "basic dTpw" decodes to "u:p", which is user "u"
// with password "p".
std::optional<std::string> VerifyProxyAuthorization(std::string_view value, const std::map<std::string, std::string>& users) {
  constexpr std::string_view kPrefix = "Basic ";
  if (value.size() < kPrefix.size() || !equalFoldPrefix(value, kPrefix)) return std::nullopt;
  auto decoded = DecodeBase64(value.substr(kPrefix.size()), Base64Mode{});
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may contain colons but a user name may not: "u:a:b" is
  // user "u" with password "a:b".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string user = decoded->substr(0, colon);
  const std::string_view password = std::string_view(*decoded).substr(colon + 1);
  auto it = users.find(user);
  if (it == users.end()) return std::nullopt;
  // The time taken must not tell how much of a guessed password was right.
  const std::string& want = it->second;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths have to agree
  // first.
  if (want.size() != password.size()) return std::nullopt;
  if (CRYPTO_memcmp(want.data(), password.data(), want.size()) != 0) return std::nullopt;
  return user;
}

std::shared_ptr<Service> Service::New(ServiceOptions opts) {
  // The constructor is private, which std::make_shared could not reach. Shared ownership is
  // required, as Start calls weak_from_this and ServeConn shared_from_this.
  auto s = std::shared_ptr<Service>(new Service());
  s->opts_ = std::move(opts);
  return s;
}

// Accept loops hold weak references and do not delay this; a ServeConn in progress holds a strong
// one and does.
Service::~Service() { (void)Close(); }

// Registers a closer for Close to run. A session that arrives after Close has taken the list would
// be missed, so its closer runs here at once instead, outside mu_.
void Service::track(const std::shared_ptr<void>& session, std::function<void()> close) {
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (!closed) {
      // Ended sessions are removed only when a new one is added, so the list can hold expired
      // entries in between.
      std::erase_if(sessions_, [](const auto& e) { return e.first.expired(); });
      sessions_.emplace_back(session, close);
    }
  }
  if (closed) close();
}

namespace {
Task<Result<SecuredConn>> opensslHandshake(component::http::ServerContextPtr ctx, NetConnPtr conn) {
  auto t = co_await component::http::ServerHandshake(std::move(conn), ctx);
  if (!t) co_return std::unexpected(t.error());
  SecuredConn out;
  out.Conn = std::move(*t);
  // Protocol stays empty when the connection is no TlsConn or no protocol was negotiated;
  // ServeConn then looks at the first bytes.
  if (auto* tc = dynamic_cast<component::http::TlsConn*>(out.Conn.get())) out.Protocol = tc->NegotiatedProtocol();
  co_return out;
}
}  // namespace

ServerTlsFunc TlsHandshakeWith(component::http::ServerContextPtr ctx) {
  // The lambda is no coroutine itself: it passes ctx by value into opensslHandshake, whose frame
  // owns it and does not depend on the lambda living on.
  return [ctx](NetConnPtr conn) { return opensslHandshake(ctx, std::move(conn)); };
}

Result<void> Service::Start(NetListenerPtr tcp, NetPacketConnPtr udp, ServerTlsFunc tcpTls,
                            std::optional<component::tls::Config> quicTls) {
  tls_ = std::move(tcpTls);
  // HTTP/3 is set up first because it alone can fail; on failure no TCP accept loop has been
  // started.
  if (udp) {
    if (!quicTls) return Fail("trusttunnel: HTTP/3 needs a TLS configuration");
    auto started = startH3(std::move(udp), std::move(*quicTls));
    if (!started) return Fail(started.error());
  }
  if (tcp) {
    std::shared_ptr<NetListener> ln(std::move(tcp));
    {
      std::lock_guard lk(mu_);
      // Kept for Close, which closes the listener; the loops share ownership of the same object.
      tcp_ = ln;
    }
    auto executors = opts_.AcceptExecutors;
    if (executors.empty()) executors.push_back(ln->GetExecutor());
    for (const auto& ex : executors) asio::co_spawn(ex, acceptLoop(weak_from_this(), ln), logOnError);
  }
  return {};
}

Task<void> Service::acceptLoop(std::weak_ptr<Service> weak, std::shared_ptr<NetListener> ln) {
  // Temporary failures (descriptors exhausted) are waited out: 5 ms doubling up to 1 s.
  component::slowdown::Backoff backoff(2, false, std::chrono::milliseconds(5), std::chrono::seconds(1));
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      // A closed listener ends the loop. After any other error closed_ is checked too, so that a
      // stopped service is not retried.
      if (conn.error().Is(errors::NetClosed())) co_return;
      {
        auto self = weak.lock();
        if (!self) co_return;
        std::lock_guard lk(self->mu_);
        if (self->closed_) co_return;
      }
      const auto delay = backoff.ForAttempt(double(backoff.takeAttempt()));
      log::Debugln("trusttunnel: accept: {}; retrying in {} ms", conn.error().message(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      const bool slept = co_await Sleep(delay);
      if (!slept) co_return;
      continue;
    }
    // A success starts the series again, so the next failure waits 5 ms and not the delay reached
    // before.
    backoff.Reset();
    // self lives for one pass of the loop, so a pending Accept does not keep the service alive.
    auto self = weak.lock();
    if (!self) co_return;
    NetConnPtr c = std::move(*conn);
    // Taken before the call below, since c is moved from in that call's arguments. Serving on the
    // connection's own executor lets this loop go on accepting during slow handshakes.
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, self->ServeConn(std::move(c)), logOnError);
  }
}

Task<void> Service::ServeConn(NetConnPtr conn) {
  auto self = shared_from_this();
  // One absolute time bounds all steps up to an authorised request: with a 10 s limit, a TLS
  // handshake of 4 s leaves 6 s for the rest.
  const auto handshake = opts_.HandshakeTimeout.count() > 0 ? std::chrono::steady_clock::now() + opts_.HandshakeTimeout
                                                             : kNoDeadline;
  if (handshake != kNoDeadline) (void)conn->SetDeadline(handshake);
  std::string alpn;
  if (tls_) {
    auto t = co_await tls_(std::move(conn));
    if (!t) co_return;
    conn = std::move(t->Conn);
    alpn = std::move(t->Protocol);
  }
  bool isH2 = alpn == "h2";
  if (!isH2 && alpn.empty()) {
    // Clear text, or TLS without ALPN: HTTP/2 by prior knowledge starts with its preface.
    auto bc = common::net::NewBufferedConn(std::move(conn));
    // Peek leaves the bytes in bc for whichever protocol reads next. Fewer than three bytes, from
    // an error or an early end, count as HTTP/1.1.
    auto [peek, err] = co_await bc->Peek(3);
    isH2 = peek.size() == 3 && std::memcmp(peek.data(), "PRI", 3) == 0;
    conn = std::move(bc);
  }
  if (!isH2) {
    co_await serveHttp1(std::move(conn));
    co_return;
  }
  h2::Session::ServerOptions opts;
  opts.HandshakeDeadline = handshake;
  opts.IdleTimeout = kIdleTimeout;
  (void)conn->SetDeadline(kNoDeadline);  // the session carries the deadlines from here on
  std::weak_ptr<Service> weak = self;
  auto session = h2::Session::Server(
      std::move(conn), [weak](h2::StreamPtr s) { return serveH2Stream(weak, std::move(s)); }, opts);
  track(session, [w = std::weak_ptr<h2::Session>(session)] {
    if (auto s = w.lock()) s->Close();
  });
  // Holds self and session until the session ends; the stream handler and the list in track have
  // only weak references.
  co_await session->Done();
}

Task<void> Service::serveHttp1(NetConnPtr conn) {
  auto reader = std::make_shared<common::net::BufReader>(*conn);
  auto got = co_await component::http::ReadHTTPHeader(*reader);
  // Shares the reader that parsed the head, so tunnel bytes the client sent right behind it,
  // already buffered, are not lost. The reader's reference to *conn stays valid, as moving the
  // pointer does not move the object.
  std::shared_ptr<NetConn> c(std::make_unique<common::net::BufferedConn>(std::move(conn), reader));
  if (got.err || !got.head->proto.starts_with("HTTP/1.")) {
    (void)c->Close();
    co_return;
  }
  track(c, [w = std::weak_ptr<NetConn>(c)] {
    if (auto s = w.lock()) (void)s->Close();
  });
  const auto& head = *got.head;
  IncomingRequest req;
  req.Method = head.method;
  // A CONNECT names its destination in the target; other methods get the Host field, though
  // ServeRequest refuses them.
  req.Authority = head.method == "CONNECT" ? head.target : head.Get("host");
  req.ProxyAuthorization = head.Get("proxy-authorization");
  req.Remote = c->RemoteAddr();
  req.Local = c->LocalAddr();
  req.Respond = [c](int status) { return respondH1(c, status); };
  req.Body = std::make_shared<H1Stream>(c);
  // Lifts the deadline ServeConn set, which otherwise would cut an established tunnel.
  req.Authenticated = [c] { (void)c->SetDeadline(kNoDeadline); };
  co_await ServeRequest(std::move(req));
}

Task<void> Service::ServeRequest(IncomingRequest req) {
  const std::string remote = addrText(req.Remote);
  // Credentials come before the method and the host, so an unauthorised client gets 407 whatever
  // it asks for.
  auto user = VerifyProxyAuthorization(req.ProxyAuthorization, opts_.Users);
  if (!user) {
    (void)co_await req.Respond(407);
    req.Body->CloseWrite();
    log::Errorln("process connection from {}: authorization failed", remote);
    co_return;
  }
  if (req.Method != "CONNECT") {
    (void)co_await req.Respond(405);
    req.Body->CloseWrite();
    log::Errorln("process connection from {}: unexpected HTTP method {}", remote, req.Method);
    co_return;
  }
  // Empty for HTTP/3, whose requests do not set it.
  if (req.Authenticated) req.Authenticated();
  log::Debugln("[{}] request from {}", *user, remote);
  log::Debugln("[{}] request to {}", *user, req.Authority);
  auto [ctx, cancel] = Context::WithCancel(opts_.Ctx);
  // Refusing the UDP host here when NewPacketConn is empty keeps the call further down from
  // invoking an empty function.
  if (req.Authority == kIcmpHost || (req.Authority == kUdpHost && !opts_.NewPacketConn)) {
    (void)co_await req.Respond(501);
    req.Body->CloseWrite();
    co_return;
  }
  if (req.Authority == kCheckHost) {
    (void)co_await req.Respond(200);
    req.Body->CloseWrite();
    co_return;
  }
  // The 200 goes out before the Handler is called, so it says nothing about whether the
  // destination can be reached.
  auto answered = co_await req.Respond(200);
  if (!answered) co_return;
  // Read deadlines as every engine connection has them (the dispatcher's peek at the client's
  // first bytes ends with a passed one, and the tunnel must survive it).
  NetConnPtr tunnel = common::net::deadline::NewConn(std::make_unique<ServerTunnel>(req.Body, req.Local, req.Remote));
  ConnRecord record{"trusttunnel", req.Remote, {}, *user};
  if (req.Authority == kUdpHost) {
    auto pc = opts_.NewPacketConn(std::move(tunnel));
    std::vector<std::byte> first(kFirstPacketBuffer);
    // A UDP tunnel's request names no destination, so the first datagram is read here to learn it
    // and then replayed through FirstPacketConn.
    auto got = co_await pc->ReadFrom(first);
    if (!got) {
      (void)pc->Close();
      log::Errorln("read first packet of {}: {}", remote, got.error().message());
      co_return;
    }
    first.resize(got->first);
    record.Destination = got->second;
    if (record.Destination.IsIp()) {
      record.Destination = Addr::FromIp("udp", record.Destination.Ip().Unmap(), record.Destination.Port());
    }
    auto cached = std::make_unique<FirstPacketConn>(std::move(pc), std::move(first), got->second);
    co_await opts_.Handler->NewPacketConnection(ctx, std::move(cached), std::move(record));
    co_return;
  }
  record.Destination = destinationOf(req.Authority);
  co_await opts_.Handler->NewConnection(ctx, std::move(tunnel), std::move(record));
}

Result<void> Service::Close() {
  std::shared_ptr<NetListener> ln;
  std::shared_ptr<H3Part> h3;
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lk(mu_);
    // A second call, such as the destructor's after an explicit Close, returns success without
    // doing anything.
    if (closed_) return {};
    closed_ = true;
    ln = std::move(tcp_);
    h3 = std::move(h3_);
    for (auto& [w, close] : sessions_) {
      // Closers are only collected under mu_ and run after it is released, so they may take other
      // locks or come back into the service.
      if (!w.expired()) closes.push_back(std::move(close));
    }
    sessions_.clear();
  }
  std::vector<Error> errs;
  if (ln) {
    // A failure is noted and the remaining parts are still closed; the errors are joined at the
    // end.
    if (auto r = ln->Close(); !r) errs.push_back(r.error());
  }
  if (h3) {
    if (auto r = closeH3(*h3); !r) errs.push_back(r.error());
  }
  for (auto& close : closes) close();
  if (errs.empty()) return {};
  return Fail(Error::Join(errs));
}

}  // namespace lunvo::transport::trusttunnel
