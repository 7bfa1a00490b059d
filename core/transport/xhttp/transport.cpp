#include "transport/xhttp/transport.h"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "common/base/strings.h"
#include "component/h2/session.h"
#include "component/http/body_reader.h"
#include "component/http/response_head.h"
#include "transport/quic/h3/session.h"
#include "transport/xhttp/borrowed.h"
#include "common/base/async_lock.h"

namespace lunvo::transport::xhttp {

quic::Config H3QUICConfig(std::chrono::seconds keepAlive) {
  quic::Config c;
  c.MaxIncomingStreams = -1;
  c.MaxIdleTimeout = std::chrono::seconds(300);
  c.KeepAlivePeriod = keepAlive.count() < 0    ? std::chrono::milliseconds(0)
                      : keepAlive.count() == 0 ? std::chrono::milliseconds(std::chrono::seconds(10))
                                               : std::chrono::milliseconds(keepAlive);
  return c;
}

namespace {

using component::http::BodyReader;

// Copies a streamed request body into the request, until its end (then the body is ended).
template <typename Sink>
Task<void> pumpBody(std::shared_ptr<NetConn> src, Sink sink) {
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto n = co_await src->Read(buf);
    if (!n) {
      Error err;
      if (!n.error().Is(errors::EOF_())) err = n.error();
      co_await sink.End(std::move(err));
      co_return;
    }
    if (*n == 0) continue;
    auto w = co_await sink.Write(std::span(buf).first(*n));
    if (!w) {
      (void)src->Close();
      co_return;
    }
  }
}

struct ChunkSink {
  std::shared_ptr<NetConn> conn;
  Task<Result<void>> Write(std::span<const std::byte> b) {
    std::string frame = fmt::format("{:x}\r\n", b.size());
    frame.append(reinterpret_cast<const char*>(b.data()), b.size());
    frame += "\r\n";
    auto w = co_await conn->Write(std::as_bytes(std::span(frame)));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  Task<void> End(Error err) {
    if (err) {
      // A broken upload must not look complete to the server.
      (void)conn->Close();
      co_return;
    }
    static constexpr std::string_view end = "0\r\n\r\n";
    (void)co_await conn->Write(std::as_bytes(std::span(end)));
  }
};

// The idle HTTP/1.1 connections of one transport, kept for its next requests. The most
// recently used is taken first; past kMaxIdleConns the longest idle is closed, and one idle
// for the idle timeout is closed by the sweeper, which runs while any connection is idle.
class H1Pool final : public std::enable_shared_from_this<H1Pool> {
public:
  explicit H1Pool(std::chrono::steady_clock::duration idleTimeout) : idleTimeout_(idleTimeout) {}
  ~H1Pool() {
    for (auto& i : idle_) (void)i.conn->Close();
  }
  std::shared_ptr<NetConn> Take() {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return nullptr;
    auto c = std::move(idle_.back().conn);
    idle_.pop_back();
    return c;
  }
  void Put(std::shared_ptr<NetConn> c) {
    std::shared_ptr<NetConn> dropped;
    bool sweep = false;
    {
      std::lock_guard lk(mu_);
      idle_.push_back({std::move(c), std::chrono::steady_clock::now()});
      if (idle_.size() > kMaxIdleConns) {
        dropped = std::move(idle_.front().conn);
        idle_.pop_front();
      }
      sweep = !sweeping_;
      sweeping_ = true;
    }
    if (dropped) (void)dropped->Close();
    if (sweep) asio::co_spawn(DefaultRuntime().ConnIo(), sweeper(weak_from_this()), logOnError);
  }
  void CloseIdle() {
    std::deque<Idle> all;
    {
      std::lock_guard lk(mu_);
      all.swap(idle_);
    }
    for (auto& i : all) (void)i.conn->Close();
  }

private:
  struct Idle {
    std::shared_ptr<NetConn> conn;
    std::chrono::steady_clock::time_point since;
  };
  static Task<void> sweeper(std::weak_ptr<H1Pool> weak) {
    for (;;) {
      std::chrono::steady_clock::duration wait{};
      {
        auto self = weak.lock();
        if (!self) co_return;
        std::vector<std::shared_ptr<NetConn>> expired;
        {
          std::lock_guard lk(self->mu_);
          const auto now = std::chrono::steady_clock::now();
          while (!self->idle_.empty() && self->idle_.front().since + self->idleTimeout_ <= now) {
            expired.push_back(std::move(self->idle_.front().conn));
            self->idle_.pop_front();
          }
          if (self->idle_.empty()) {
            self->sweeping_ = false;
          } else {
            wait = self->idle_.front().since + self->idleTimeout_ - now;
          }
        }
        for (auto& c : expired) (void)c->Close();
        if (wait == std::chrono::steady_clock::duration{}) co_return;
      }
      const bool slept = co_await Sleep(wait);
      if (!slept) co_return;
    }
  }

  const std::chrono::steady_clock::duration idleTimeout_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // guarded by mu_; the longest idle first
  bool sweeping_ = false;  // guarded by mu_
};

class H1Body final : public Body {
public:
  // pool: where the connection goes once the body has been read to its end (none: it closes).
  H1Body(std::unique_ptr<BodyReader> r, std::shared_ptr<NetConn> conn, std::function<bool()> stop,
         std::weak_ptr<H1Pool> pool)
      : r_(std::move(r)), conn_(std::move(conn)), stop_(std::move(stop)), pool_(std::move(pool)) {}
  ~H1Body() override { Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!r_ || pooled_) co_return Fail(errors::EOF_());
    auto n = co_await r_->Read(b);
    if (!n && n.error().Is(errors::EOF_())) release();
    co_return n;
  }
  void Close() override {
    if (stop_) std::exchange(stop_, nullptr)();
    if (!pooled_) (void)conn_->Close();
  }

private:
  // The whole response has been read: the connection carries nothing of this exchange any more.
  void release() {
    auto pool = pool_.lock();
    if (!pool) return;
    if (stop_) std::exchange(stop_, nullptr)();
    pooled_ = true;
    pool->Put(conn_);
  }

  std::unique_ptr<BodyReader> r_;
  std::shared_ptr<NetConn> conn_;
  std::function<bool()> stop_;
  std::weak_ptr<H1Pool> pool_;
  std::atomic<bool> pooled_{false};  // Close may come from another thread
};

// Counts what the response head's reader takes from a connection: a kept connection that the
// server closed while it was idle gives nothing before it fails.
class CountedReads final : public NetConn {
public:
  explicit CountedReads(NetConn& c) : c_(c) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await c_.Read(b);
    if (n) got += *n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_.Write(b); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return c_.LocalAddr(); }
  Addr RemoteAddr() const override { return c_.RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return c_.SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return c_.SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return c_.SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return c_.GetExecutor(); }
  size_t got = 0;

private:
  NetConn& c_;
};

class H1Transport final : public RoundTripper {
public:
  H1Transport(DialRawFunc d, WrapTLSFunc w, std::chrono::steady_clock::duration idleTimeout)
      : dial_(std::move(d)), wrap_(std::move(w)), pool_(std::make_shared<H1Pool>(idleTimeout)) {}
  Task<Result<Response>> RoundTrip(Context ctx, Request req) override {
    // A streamed request body ends only with the exchange: such a connection is never kept.
    const bool keepable = !req.BodyStream;
    std::shared_ptr<NetConn> conn = keepable ? pool_->Take() : nullptr;
    bool reused = conn != nullptr;
    for (;;) {
      if (!conn) {
        auto raw = co_await dial_(ctx);
        if (!raw) co_return Fail(raw.error());
        auto wrapped = co_await wrap_(ctx, std::move(*raw), false);
        if (!wrapped) co_return Fail(wrapped.error());
        conn = std::shared_ptr<NetConn>(std::move(*wrapped));
      }
      if (req.GotConn) req.GotConn(conn->LocalAddr(), conn->RemoteAddr());
      auto stop = ctx.AfterFunc([conn] { (void)conn->Close(); });
      size_t answered = 0;
      std::weak_ptr<H1Pool> pool;
      if (keepable) pool = pool_;
      auto exchanging = exchange(conn, req, stop, std::move(pool), &answered);
      auto r = co_await std::move(exchanging);
      if (r) co_return std::move(*r);
      stop();
      (void)conn->Close();
      if (auto e = ctx.Err()) co_return Fail(e);
      // A kept connection the server had closed while it was idle: the request goes once more,
      // on a new connection, as nothing of it was answered.
      if (reused && answered == 0) {
        reused = false;
        conn = nullptr;
        continue;
      }
      co_return Fail(r.error());
    }
  }
  void Close() override { pool_->CloseIdle(); }

private:
  static Task<Result<Response>> exchange(std::shared_ptr<NetConn> conn, const Request& req, std::function<bool()> stop,
                                         std::weak_ptr<H1Pool> pool, size_t* answered) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, req.RequestURI(), req.HostOrURLHost());
    for (const auto& [k, vs] : req.Headers) {
      if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection") continue;
      for (const auto& v : vs) head += k + ": " + v + "\r\n";
    }
    if (req.BodyStream) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (req.Body && !req.Body->empty()) {
      head += fmt::format("Content-Length: {}\r\n", req.Body->size());
    } else if (req.Method != "GET" && req.Method != "HEAD") {
      head += "Content-Length: 0\r\n";
    }
    head += "\r\n";
    if (req.Body && !req.BodyStream) head += *req.Body;
    auto w = co_await conn->Write(std::as_bytes(std::span(head)));
    if (!w) co_return Fail(w.error());
    if (req.BodyStream) {
      asio::co_spawn(conn->GetExecutor(), pumpBody(req.BodyStream, ChunkSink{conn}), logOnError);
    }
    component::http::ResponseHeadReader rh(64 * 1024);
    CountedReads counted(*conn);
    auto read = co_await rh.Read(counted);
    *answered = counted.got;
    if (!read) co_return Fail(read.error());
    const auto& h = rh.Head();
    Response resp;
    resp.StatusCode = h.StatusCode;
    resp.Status = h.Status();
    for (const auto& [k, v] : h.Headers) resp.Headers[CanonicalKey(k)].push_back(v);
    const std::string te = AsciiLower(h.Get("Transfer-Encoding")), cl = h.Get("Content-Length");
    const bool noBody = req.Method == "HEAD" || h.StatusCode == 204 || h.StatusCode == 304;
    auto body = BodyReader::FromFields(std::make_unique<Borrowed>(conn, rh.TakeRest()), noBody ? std::string_view() : te,
                                       noBody ? std::string_view("0") : std::string_view(cl));
    if (!body) co_return Fail(body.error());
    // Kept for the next request once the body is read to its end, when its end is framed and
    // the server keeps the connection open.
    const bool framed = noBody || te.find("chunked") != std::string::npos || !cl.empty();
    const bool keepAlive = h.Version >= 11 && AsciiLower(h.Get("Connection")).find("close") == std::string::npos;
    if (!framed || !keepAlive) pool.reset();
    resp.Body = std::make_unique<H1Body>(std::move(*body), conn, std::move(stop), std::move(pool));
    co_return resp;
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  std::shared_ptr<H1Pool> pool_;
};

// The request body's sink and the response body over one stream of an HTTP/2 or HTTP/3 session;
// both stream kinds read, write, end and reset alike.
template <typename StreamPtr>
struct StreamSink {
  StreamPtr s;
  Task<Result<void>> Write(std::span<const std::byte> b) {
    auto w = co_await s->Write(b);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  Task<void> End(Error err) {
    if (err) s->Reset();
    else s->CloseWrite();
    co_return;
  }
};

template <typename StreamPtr>
class StreamBody final : public Body {
public:
  StreamBody(StreamPtr s, std::function<bool()> stop) : s_(std::move(s)), stop_(std::move(stop)) {}
  ~StreamBody() override { Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  void Close() override {
    if (stop_) std::exchange(stop_, nullptr)();
    s_->Reset();
  }

private:
  StreamPtr s_;
  std::function<bool()> stop_;
};

// The request head of an HTTP/2 or HTTP/3 stream: pseudo-headers first, then the request's own
// headers in lower case without the connection-specific ones, and the length of a fixed body.
template <typename Headers>
Headers streamHeaders(const Request& req, bool fixed) {
  Headers h{{":method", req.Method},
            {":scheme", req.Scheme},
            {":authority", req.HostOrURLHost()},
            {":path", req.RequestURI()}};
  for (const auto& [k, vs] : req.Headers) {
    const auto lower = AsciiLower(k);
    if (lower == "host" || lower == "connection" || lower == "transfer-encoding" || lower == "content-length") continue;
    for (const auto& v : vs) h.emplace_back(lower, v);
  }
  if (fixed) h.emplace_back("content-length", std::to_string(req.Body->size()));
  return h;
}

// Sends the body on an opened stream (at once when fixed, else pumped on its own task) and reads
// the response head; the body stays on the stream, which the context's end resets.
template <typename StreamPtr>
Task<Result<Response>> exchangeOnStream(Context ctx, Request req, StreamPtr stream, bool fixed) {
  auto stop = ctx.AfterFunc([stream] { stream->Reset(); });
  if (fixed) {
    auto w = co_await stream->Write(std::as_bytes(std::span(*req.Body)));
    if (!w) {
      stop();
      if (auto e = ctx.Err()) co_return Fail(e);
      co_return Fail(w.error());
    }
    stream->CloseWrite();
  } else if (req.BodyStream) {
    auto exec = co_await asio::this_coro::executor;
    asio::co_spawn(exec, pumpBody(req.BodyStream, StreamSink<StreamPtr>{stream}), logOnError);
  }
  auto head = co_await stream->Head();
  if (!head) {
    stop();
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(head.error());
  }
  Response resp;
  for (const auto& [k, v] : *head) {
    if (k == ":status") resp.StatusCode = std::atoi(v.c_str());
    else if (!k.empty() && k[0] != ':') resp.Headers[CanonicalKey(k)].push_back(v);
  }
  const auto text = StatusText(resp.StatusCode);
  resp.Status = text.empty() ? std::to_string(resp.StatusCode) : fmt::format("{} {}", resp.StatusCode, text);
  resp.Body = std::make_unique<StreamBody<StreamPtr>>(stream, std::move(stop));
  co_return resp;
}

// The one session a transport keeps, with the lock that lets one request at a time dial: the
// first request that finds no usable session dials, the others wait and then take its session.
// A new session replaces the old one, which is closed.
template <typename Ptr>
class SessionSlot {
public:
  // The kept session while it accepts requests, else the one dial() gives (a Task<Result<Ptr>>).
  template <typename Dial>
  Task<Result<Ptr>> Get(Dial dial) {
    const bool locked = co_await dialMu_.Lock();
    if (!locked) co_return Fail(errors::Canceled());
    struct Unlock {
      AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{dialMu_};
    {
      std::lock_guard lk(mu_);
      if (session_ && session_->Accepting()) co_return session_;
    }
    auto dialling = dial();
    auto made = co_await std::move(dialling);
    if (!made) co_return Fail(made.error());
    Ptr old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(session_, *made);
    }
    if (old) old->Close();
    co_return *made;
  }
  void Close() {
    Ptr s;
    {
      std::lock_guard lk(mu_);
      s = std::move(session_);
    }
    if (s) s->Close();
  }

private:
  AsyncMutex dialMu_;
  std::mutex mu_;
  Ptr session_;  // guarded by mu_
};

class H2Transport final : public RoundTripper {
public:
  H2Transport(DialRawFunc d, WrapTLSFunc w, std::chrono::seconds keepAlive)
      : dial_(std::move(d)), wrap_(std::move(w)), keepAlive_(keepAlive) {}
  ~H2Transport() override { Close(); }
  // g++ 12 pairs Asio's frame allocator with the wrong delete when it inlines this ramp and
  // warns; the frame's new and delete are Asio's own matching pair.
  #pragma GCC diagnostic push
  #pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  Task<Result<Response>> RoundTrip(Context ctx, Request req) override {
    // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
    auto dial = [this, ctx] { return dialSession(ctx); };
    auto getting = slot_.Get(std::move(dial));
    auto session = co_await std::move(getting);
    if (!session) co_return Fail(session.error());
    auto s = *session;
    if (req.GotConn) req.GotConn(s->LocalAddr(), s->RemoteAddr());
    const bool fixed = req.Body && !req.Body->empty() && !req.BodyStream;
    auto h = streamHeaders<component::h2::Headers>(req, fixed);
    auto opened = s->Open(h, req.HasBody());
    if (!opened) co_return Fail(opened.error());
    auto stream = *opened;
    auto exchange = exchangeOnStream(ctx, std::move(req), std::move(stream), fixed);
    co_return co_await std::move(exchange);
  }
#pragma GCC diagnostic pop
  void Close() override { slot_.Close(); }

private:
  Task<Result<std::shared_ptr<component::h2::Session>>> dialSession(Context ctx) {
    auto raw = co_await dial_(ctx);
    if (!raw) co_return Fail(raw.error());
    auto wrapped = co_await wrap_(ctx, std::move(*raw), true);
    if (!wrapped) co_return Fail(wrapped.error());
    auto ex = (*wrapped)->GetExecutor();
    auto s = component::h2::Session::Client(std::move(*wrapped));
    if (keepAlive_.count() >= 0) {
      const auto period = keepAlive_.count() == 0 ? std::chrono::seconds(45) : keepAlive_;
      asio::co_spawn(ex, keepAlive(s, period), logOnError);
    }
    co_return s;
  }

  // After a period without a frame a ping checks the connection; one more quiet period ends it.
  static Task<void> keepAlive(std::weak_ptr<component::h2::Session> weak, std::chrono::seconds period) {
    for (;;) {
      const bool slept = co_await Sleep(std::chrono::seconds(1));
      auto s = weak.lock();
      if (!slept || !s || !s->Alive()) co_return;
      const auto quiet = std::chrono::steady_clock::now() - s->LastReceived();
      if (quiet >= 2 * period) {
        s->Close();
        co_return;
      }
      if (quiet >= period) s->Ping();
    }
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  std::chrono::seconds keepAlive_;
  SessionSlot<std::shared_ptr<component::h2::Session>> slot_;
};

// One QUIC connection (dialled on the first request, again once it died or the server went
// away), every request a stream of it.
class H3Transport final : public RoundTripper {
public:
  H3Transport(DialQUICFunc d, std::chrono::seconds keepAlive) : dial_(std::move(d)), keepAlive_(keepAlive) {}
  ~H3Transport() override { Close(); }
  // g++ 12 pairs Asio's frame allocator with the wrong delete when it inlines this ramp and
  // warns; the frame's new and delete are Asio's own matching pair.
  #pragma GCC diagnostic push
  #pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  Task<Result<Response>> RoundTrip(Context ctx, Request req) override {
    // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
    auto dial = [this, ctx] { return dialSession(ctx); };
    auto getting = slot_.Get(std::move(dial));
    auto session = co_await std::move(getting);
    if (!session) co_return Fail(session.error());
    auto s = *session;
    // Requests carry data that must not be replayed: they wait for the handshake.
    auto handshake = s->Connection()->HandshakeComplete();
    auto hs = co_await WithContext(ctx, std::move(handshake));
    if (!hs) co_return Fail(hs.error());
    if (req.GotConn) req.GotConn(s->Connection()->LocalAddr(), s->Connection()->RemoteAddr());
    const bool fixed = req.Body && !req.Body->empty() && !req.BodyStream;
    auto h = streamHeaders<transport::quic::h3::Headers>(req, fixed);
    auto open = s->Open(std::move(h), req.HasBody());
    auto opened = co_await WithContext(ctx, std::move(open));
    if (!opened) co_return Fail(opened.error());
    auto stream = *opened;
    auto exchange = exchangeOnStream(ctx, std::move(req), std::move(stream), fixed);
    co_return co_await std::move(exchange);
  }
#pragma GCC diagnostic pop
  void Close() override { slot_.Close(); }

private:
  Task<Result<transport::quic::h3::SessionPtr>> dialSession(Context ctx) {
    if (!dial_) co_return Fail("xhttp: no QUIC dialer for HTTP/3");
    auto dial = dial_(ctx, H3QUICConfig(keepAlive_));
    auto conn = co_await std::move(dial);
    if (!conn) co_return Fail(conn.error());
    auto made = co_await transport::quic::h3::Session::Client(*conn);
    if (!made) {
      (void)(*conn)->CloseWithError(0, "");
      co_return Fail(made.error());
    }
    co_return *made;
  }

  DialQUICFunc dial_;
  std::chrono::seconds keepAlive_;
  SessionSlot<transport::quic::h3::SessionPtr> slot_;
};

}  // namespace

RoundTripperPtr NewHTTP1Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS,
                                  std::chrono::steady_clock::duration idleTimeout) {
  return std::make_shared<H1Transport>(std::move(dialRaw), std::move(wrapTLS), idleTimeout);
}

RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             std::vector<std::string> alpn, std::chrono::seconds keepAlive) {
  if (alpn.size() == 1 && alpn[0] == "h3") return std::make_shared<H3Transport>(std::move(dialQUIC), keepAlive);
  if (alpn.size() == 1 && alpn[0] == "http/1.1") return NewHTTP1Transport(std::move(dialRaw), std::move(wrapTLS));
  return std::make_shared<H2Transport>(std::move(dialRaw), std::move(wrapTLS), keepAlive);
}

}  // namespace lunvo::transport::xhttp
