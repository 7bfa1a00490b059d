#include "dns/h2.h"

#include <algorithm>

#include "common/base/strings.h"
#include "common/net/deadline/pipe_deadline.h"
#include "component/http/tls_conn.h"
#include "log/log.h"

namespace lunvo::dns {

namespace {
constexpr size_t kMaxBody = 65535;  // one DNS message
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr size_t kReadChunk = 16384;
constexpr int kMaxRefusedRetries = 5;

using Clock = std::chrono::steady_clock;
using component::h2::Headers;
using component::h2::Session;
using component::h2::StreamPtr;

Task<Result<component::http::Response>> readResponse(StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return std::unexpected(head.error());
  component::http::Response r;
  const std::string status = component::h2::HeaderValue(*head, ":status");
  r.StatusCode = std::atoi(status.c_str());
  r.Status = status;
  std::vector<std::byte> buf(kReadChunk);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) break;
      co_return Fail(component::http::BodyReadError(n.error()));
    }
    if (r.Body.size() + *n > kMaxBody)
      co_return Fail(component::http::BodyReadError(Error::New("http2: response body too large")));
    r.Body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return r;
}

Task<void> woken(std::shared_ptr<Signal> wake) {
  co_await QuietCancellation();
  (void)co_await wake->async_receive(use_result);
}

// True when the session ended before d passed (or, with wake, before wake was raised).
Task<bool> endsWithin(std::shared_ptr<Session> s, Clock::duration d, std::shared_ptr<Signal> wake) {
  using namespace asio::experimental::awaitable_operators;
  co_await QuietCancellation();
  auto sleep = Sleep(d);
  auto done = s->Done();
  if (!wake) {
    auto r = co_await OnStrand(std::move(sleep) || std::move(done));
    co_return r.index() == 1;
  }
  auto w = woken(std::move(wake));
  auto r = co_await OnStrand(std::move(sleep) || std::move(done) || std::move(w));
  co_return r.index() == 1;
}

Task<Result<void>> waitEvent(std::shared_ptr<H2Transport::PendingDial> p);

}  // namespace

struct H2Transport::Conn {
  std::shared_ptr<Session> session;
  // Raised when the last stream ends, so the health check starts counting idle time at once.
  std::shared_ptr<Signal> wake;
  size_t active = 0;         // streams of ours open on it; guarded by the transport's mu_
  Clock::time_point idle_since;  // when active last fell to 0; guarded by the transport's mu_
};

struct H2Transport::PendingDial {
  explicit PendingDial(const asio::any_io_executor& ex) : done(ex) {}
  common::net::deadline::Event done;
  // Written before done is set.
  Error err;
};

namespace {
Task<Result<void>> waitEvent(std::shared_ptr<H2Transport::PendingDial> p) {
  co_await QuietCancellation();
  co_await p->done.Wait();
  co_return Result<void>{};
}
}  // namespace

H2Transport::H2Transport(component::http::DialFunc dial, component::tls::Config tls,
                         std::optional<component::http::ClientOptions> h1, H2Options options)
    : dial_(std::move(dial)), tls_(std::move(tls)), h1_options_(std::move(h1)), options_(options) {}

H2Transport::~H2Transport() { CloseConnections(); }

size_t H2Transport::ConnectionsForTest() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void H2Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<Conn>> idle;
  std::shared_ptr<H1Transport> h1;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->active == 0) {
        idle.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    h1 = h1_;
  }
  for (auto& c : idle) c->session->Close();
  if (h1) h1->CloseIdleConnections();
}

void H2Transport::CloseConnections() {
  std::vector<std::shared_ptr<Conn>> all;
  std::shared_ptr<H1Transport> h1;
  {
    std::lock_guard lk(mu_);
    all.swap(conns_);
    h1 = h1_;
  }
  for (auto& c : all) c->session->Close();
  if (h1) h1->CloseIdleConnections();
}

H2Transport::Pick H2Transport::pick() {
  std::lock_guard lk(mu_);
  std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) { return !c->session->Accepting(); });
  std::shared_ptr<Conn> best;
  for (const auto& c : conns_) {
    const size_t limit = std::max<uint32_t>(1, c->session->PeerMaxConcurrentStreams());
    if (c->active < limit && (!best || c->active < best->active)) best = c;
  }
  if (!best && !dialing_ && conns_.size() < options_.max_conns) return {nullptr, nullptr};  // the caller dials
  if (!best && dialing_) return {nullptr, dialing_};
  if (!best) {
    // Every connection allowed is at the server's stream limit: the least busy one holds the
    // stream until one of its streams ends.
    for (const auto& c : conns_) {
      if (!best || c->active < best->active) best = c;
    }
  }
  ++best->active;
  return {best, nullptr};
}

void H2Transport::release(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  if (c->active > 0 && --c->active == 0) {
    c->idle_since = Clock::now();
    c->wake->try_send(error_code{});
  }
}

void H2Transport::forget(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  std::erase(conns_, c);
}

Task<Result<component::http::Response>> H2Transport::Do(Context ctx, component::http::Request req) {
  co_await QuietCancellation();
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
  const auto ex = co_await asio::this_coro::executor;
  // A stream the server refused was never worked on: it is sent again, on whatever connection
  // has room then.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn;
    while (!conn) {
      std::shared_ptr<H1Transport> h1;
      {
        std::lock_guard lk(mu_);
        h1 = h1_;
      }
      if (h1) co_return co_await h1->Do(rctx, std::move(req));
      Pick p = pick();
      if (!p.conn && !p.wait) {
        // The dial runs on its own task, so a caller that gives up does not take the
        // connection away from the others waiting for it. Spawned outside the lock: it may
        // start inline.
        bool start = false;
        {
          std::lock_guard lk(mu_);
          if (!dialing_) {
            dialing_ = std::make_shared<PendingDial>(ex);
            start = true;
          }
          p.wait = dialing_;
        }
        if (start) asio::co_spawn(ex, dialTask(shared_from_this(), p.wait, req.Url), logOnError);
      }
      if (p.conn) {
        conn = std::move(p.conn);
        break;
      }
      auto w = waitEvent(p.wait);
      auto waited = co_await WithContext(rctx, std::move(w));
      if (!waited) co_return std::unexpected(waited.error());
      if (p.wait->err) co_return std::unexpected(p.wait->err);
    }

    Headers h = {{":method", req.Method},
                 {":scheme", req.Url.Scheme},
                 {":authority", req.Url.HostHeader()},
                 {":path", req.Url.RequestURI()}};
    for (const auto& [k, v] : req.Headers) {
      if (v.empty()) continue;  // an empty value means the header is not sent
      h.emplace_back(AsciiLower(k), v);
    }
    auto st = conn->session->Open(h, false);
    if (!st) {
      release(conn);
      co_return std::unexpected(st.error());
    }
    auto read = readResponse(*st);
    auto r = co_await WithContext(rctx, std::move(read));
    if (!r) (*st)->Reset();  // the server may stop working on a query nobody waits for
    release(conn);
    if (!r && attempt < kMaxRefusedRetries && component::h2::StreamResetCode(r.error()) == component::h2::kRefusedStream &&
        !rctx.IsDone()) {
      continue;
    }
    co_return r;
  }
}

Task<void> H2Transport::dialTask(std::shared_ptr<H2Transport> self, std::shared_ptr<PendingDial> pending,
                                 component::http::URL url) {
  co_await QuietCancellation();
  auto [dctx, cancel] = Context::WithTimeout(Context::Background(), kRequestTimeout);
  Error err;
  std::shared_ptr<Conn> made;
  const std::string port = url.Port.empty() ? "443" : url.Port;
  auto raw = co_await self->dial_(dctx, "tcp", JoinHostPort(url.Host, port));
  if (!raw) {
    err = raw.error();
  } else {
    component::tls::Config cfg = self->tls_;
    if (cfg.ServerName.empty()) cfg.ServerName = url.Host;
    auto hs = component::http::ClientHandshake(std::move(*raw), std::move(cfg));
    auto tls = co_await WithContext(dctx, std::move(hs));
    if (!tls) {
      err = tls.error();
    } else {
      auto* tc = dynamic_cast<component::http::TlsClientConn*>(tls->get());
      const std::string proto = tc ? tc->NegotiatedProtocol() : std::string();
      if (proto == "h2") {
        self->used_h2_ = true;
        made = std::make_shared<Conn>();
        const auto ex = co_await asio::this_coro::executor;
        made->wake = std::make_shared<Signal>(ex, 1);
        made->session = Session::Client(std::move(*tls));
        made->idle_since = Clock::now();
      } else {
        (void)(*tls)->Close();
        if (!self->h1_options_) {
          err = Error::New("http2: the server did not accept h2");
        } else {
          std::lock_guard lk(self->mu_);
          if (!self->h1_) self->h1_ = std::make_shared<H1Transport>(*self->h1_options_);
        }
      }
    }
  }
  pending->err = err;
  {
    std::lock_guard lk(self->mu_);
    if (made) self->conns_.push_back(made);
    if (self->dialing_ == pending) self->dialing_ = nullptr;
  }
  pending->done.Set();
  if (made) {
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, healthTask(self, made, self->options_), logOnError);
  }
}

Task<void> H2Transport::healthTask(std::weak_ptr<H2Transport> weak, std::shared_ptr<Conn> c, H2Options o) {
  co_await QuietCancellation();
  const auto s = c->session;
  for (;;) {
    const auto now = Clock::now();
    const auto last = s->LastReceived();
    if (now - last >= o.read_idle_timeout) {
      // Nothing arrived for a while: a PING tells a quiet connection from a dead one.
      s->Ping();
      const bool ended = co_await endsWithin(s, o.ping_timeout, nullptr);
      if (ended) co_return;
      if (s->LastReceived() == last) {
        log::Debugln("[DNS] http2: no answer to a health-check ping, closing the connection");
        s->Close();
        if (auto t = weak.lock()) t->forget(c);
        co_return;
      }
      continue;
    }
    auto wait = last + o.read_idle_timeout - now;
    bool idle_too_long = false;
    {
      auto t = weak.lock();
      if (!t) {
        // The transport closed what it held as it went; one it had already let go of (after
        // the server's GOAWAY) ends here.
        s->Close();
        co_return;
      }
      std::lock_guard lk(t->mu_);
      if (c->active == 0) {
        const auto idle = now - c->idle_since;
        if (idle >= o.idle_conn_timeout) idle_too_long = true;
        else wait = std::min(wait, o.idle_conn_timeout - idle);
      }
    }
    if (idle_too_long) {
      s->Close();
      if (auto t = weak.lock()) t->forget(c);
      co_return;
    }
    const bool ended = co_await endsWithin(s, wait, c->wake);
    if (ended) co_return;
  }
}

}  // namespace lunvo::dns
