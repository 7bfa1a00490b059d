// One stream or poll tunnel on the client: the session opening, the download and upload tasks,
// and the queued connection the caller reads and writes.
#include "transport/sudoku/httpmask/tunnel_conn.h"

#include <cstring>
#include <mutex>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/base64.h"
#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {

using common::net::deadline::Event;
using common::net::deadline::EventPtr;
using Bytes = std::vector<std::byte>;
using namespace std::chrono_literals;

constexpr size_t kPushBatch = 524288;  // raw bytes per upload before it is sent at once
constexpr size_t kPollPiece = 16384;   // raw bytes per poll line
constexpr size_t kPollBody = 1048576;  // poll upload body
constexpr size_t kPollLine = 65536;    // longest poll download line
constexpr int kPullRetries = 12;


// The shared state of one stream or poll tunnel: the caller's connection and the two
// background tasks meet only through its queues and signals.
struct Tunnel : std::enable_shared_from_this<Tunnel> {
  Tunnel(const asio::any_io_executor& ex, TunnelMode m, std::shared_ptr<HTTPRoundTripper> r, TimerPtr tm)
      : mode(m),
        rt(std::move(r)),
        timer(std::move(tm)),
        rx(ex, m == TunnelMode::Stream ? 256 : 128),
        wx(ex, 256),
        closed(std::make_shared<Event>(ex)),
        write_closed(std::make_shared<Event>(ex)),
        exec(ex) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel_ = std::move(cancel);
  }

  TunnelMode mode;
  std::shared_ptr<HTTPRoundTripper> rt;
  TimerPtr timer;
  // These are filled in by DialSession before the background tasks start and are then read without
  // a lock, so they must not change afterwards.
  std::string push_url, pull_url, fin_url, close_url;
  TunnelAuthPtr auth;
  Context ctx;
  Context::CancelFunc cancel_;  // guarded by mu
  // Downstream chunks for Read. An empty chunk is reserved as the end mark, so a producer must
  // never queue one for ordinary data.
  Channel<Bytes> rx;
  Channel<Bytes> wx;
  EventPtr closed, write_closed;
  asio::any_io_executor exec;
  std::mutex mu;
  Error close_err;  // guarded by mu
  bool close_started = false;  // guarded by mu

  std::string modeName() const { return std::string(ModeName(mode)); }

  // Gives the reason recorded when the tunnel closed, or ClosedPipe when none is recorded.
  Error closeError() {
    std::lock_guard lk(mu);
    return close_err ? close_err : errors::ClosedPipe();
  }

  void closeWithError(Error e) {
    Context::CancelFunc cancel;
    {
      std::lock_guard lk(mu);
      // The first reason wins, and it is stored before the signal is set, both under mu, so
      // whoever wakes on closed finds the reason in closeError.
      if (!closed->IsSet()) {
        if (!close_err) close_err = e ? e : errors::ClosedPipe();
        closed->Set();
      }
      cancel = std::move(cancel_);
    }
    cancel();
    // The close request runs as a task of its own: Close never waits on the network.
    asio::co_spawn(exec, sendControl(shared_from_this(), close_url), logOnError);
  }

  // Takes target by reference, so callers pass a fresh copy of the stored URL for each request.
  // The path given for authentication is the bare endpoint, such as /stream, without the
  // configured path root that the URL carries.
  Fields headers(std::string_view method, std::string_view path, std::string& target) const {
    Fields f;
    ApplyTunnelHeaders(f, rt->Target().headerHost, mode);
    ApplyTunnelAuth(f, target, auth, modeName(), method, path);
    return f;
  }

  // Best-effort close or fin request under its own 5 s limit; failures are ignored.
  static Task<void> sendControl(std::shared_ptr<Tunnel> t, std::string url) {
    if (!t->rt || url.empty()) co_return;
    // Built on Background because closeWithError cancels the tunnel's own context before it starts
    // the close request; under that context the request would be cancelled from the start.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    std::string target = url;
    Fields f = t->headers("POST", "/api/v1/upload", target);
    auto r = co_await t->rt->Do(ctx, "POST", target, std::move(f), {});
    if (r) (void)co_await r->body->ReadUpTo(4096);
  }

  // Waits d or until the tunnel closes; false when it closed.
  Task<bool> wait(std::chrono::steady_clock::duration d) {
    using namespace asio::experimental;
    if (closed->IsSet()) co_return false;
    auto [order, e1, slept, e2] =
        co_await make_parallel_group(asio::co_spawn(co_await asio::this_coro::executor, timer->Sleep(d), asio::deferred),
                                     closed->AsyncWait())
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)e1, (void)e2;
    co_return order[0] == 0 && slept && !closed->IsSet();
  }

  // Queues one downstream chunk; false when the tunnel closed first.
  Task<bool> deliver(Bytes b) {
    using namespace asio::experimental;
    if (closed->IsSet()) co_return false;
    // Races the send against closing, so a pull task held up by a full queue still ends when the
    // reader goes away.
    auto [order, e1, e2] = co_await make_parallel_group(rx.async_send(error_code{}, std::move(b), asio::deferred),
                                                        closed->AsyncWait())
                               .async_wait(wait_for_one(), asio::use_awaitable);
    (void)e2;
    co_return order[0] == 0 && !e1;
  }

  static Task<void> pullLoop(std::shared_ptr<Tunnel> t);
  static Task<void> pushLoop(std::shared_ptr<Tunnel> t);
  Task<Result<void>> flush(std::string& buf);
  Task<Result<void>> flushWithRetry(std::string& buf);
};

// The task holds its own reference to the tunnel, so the tunnel is not freed under it. Dropping
// the connection object therefore does not end the loop by itself; the closed signal does.
Task<void> runPull(std::shared_ptr<Tunnel> t) { co_await OnStrand(Tunnel::pullLoop(std::move(t))); }
Task<void> runPush(std::shared_ptr<Tunnel> t) { co_await OnStrand(Tunnel::pushLoop(std::move(t))); }

// Repeats GET requests until the tunnel closes. The inner loop gets one usable answer, then its
// body is read to the end and queued chunk by chunk, and the outer loop asks again.
Task<void> Tunnel::pullLoop(std::shared_ptr<Tunnel> t) {
  const bool stream = t->mode == TunnelMode::Stream;
  const std::string m = t->modeName();
  Bytes buf(32768);
  while (!t->closed->IsSet()) {
    // Both start afresh for each new download, so a long-lived tunnel does not use up its retries
    // on failures that lie far apart.
    int retry = 0;
    auto backoff = std::chrono::steady_clock::duration(kBackoffStart);
    HTTPAnswer ans;
    for (;;) {
      auto [ctx, cancel] = Context::WithTimeout(t->ctx, stream ? 120s : 30s);
      std::string target = t->pull_url;
      Fields f = t->headers("GET", "/stream", target);
      auto r = co_await t->rt->Do(ctx, "GET", target, std::move(f), {});
      if (!r) {
        // Closing cancels the request's context, so an error here may be just the result of that
        // and needs no report.
        if (t->closed->IsSet()) co_return;
        // Dial and retryable request errors get 12 retries, so the thirteenth failure in a row
        // closes the tunnel. Other errors close it at once.
        if ((IsDialError(r.error()) || IsRetryableRequestError(r.error())) && retry < kPullRetries) {
          t->rt->CloseIdleConnections();
          const bool waited = co_await t->wait(backoff);
          if (!waited) co_return;
          backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kBackoffMax);
          ++retry;
          continue;
        }
        t->closeWithError(Errorf("{} pull request failed: %w", r.error(), m));
        co_return;
      }
      // This branch leaves retry alone: refused requests do not count towards the limit of 12, and
      // the loop goes on until the status changes, a request fails for good or the tunnel closes.
      if (IsRetryableStatusCode(r->code)) {
        (void)co_await r->body->ReadUpTo(4096);
        r->body.reset();
        t->rt->CloseIdleConnections();
        // A server that keeps refusing is asked again with a growing pause, never in a busy loop.
        const bool waited = co_await t->wait(backoff);
        if (!waited) co_return;
        backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kBackoffMax);
        continue;
      }
      if (r->code == 410) {
        // The server's side finished writing and everything it wrote has been pulled: an
        // empty chunk tells the reader the downstream is over; uploading goes on.
        r->body.reset();
        (void)co_await t->deliver(Bytes{});
        co_return;
      }
      if (r->code != 200) {
        t->closeWithError(Error::New(m + " pull bad status: " + r->status));
        co_return;
      }
      ans = std::move(*r);
      break;
    }
    bool delivered = false;
    Error readErr;
    if (stream) {
      for (;;) {
        // Reads run under the tunnel's context, so closing the tunnel breaks off a read that is
        // waiting for data.
        auto n = co_await WithContext(t->ctx, ans.body->Read(buf));
        if (!n) {
          readErr = n.error();
          break;
        }
        // An empty piece in the queue would tell the reader that the downstream is over, so a read
        // of zero bytes must not be delivered.
        if (*n == 0) continue;
        delivered = true;
        Bytes piece(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        const bool queued = co_await t->deliver(std::move(piece));
        if (!queued) co_return;
      }
    } else {
      // Lines of base64, each one chunk.
      std::string pending;
      for (;;) {
        auto n = co_await WithContext(t->ctx, ans.body->Read(buf));
        if (!n) {
          readErr = n.error();
          break;
        }
        pending.append(reinterpret_cast<const char*>(buf.data()), *n);
        size_t nl;
        // One read may bring several lines or part of one. Whole lines are taken off the front,
        // and the unfinished rest stays in pending for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string_view line(pending.data(), nl);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (!line.empty()) {
            auto raw = DecodeBase64(line, {});
            if (!raw) {
              t->closeWithError(Errorf("poll pull decode failed: %w", Error::New("illegal base64 data")));
              co_return;
            }
            // A line that decodes to nothing is dropped, because queueing it would look like the
            // end mark to the reader.
            if (raw->empty()) {
              pending.erase(0, nl + 1);
              continue;
            }
            delivered = true;
            Bytes piece(reinterpret_cast<const std::byte*>(raw->data()),
                        reinterpret_cast<const std::byte*>(raw->data()) + raw->size());
            const bool queued = co_await t->deliver(std::move(piece));
            if (!queued) co_return;
          }
          // line is a view into pending, so the erase has to come after decoding and copying.
          pending.erase(0, nl + 1);
        }
        // Measures what is left after the whole lines are gone, so a server that sends no newline
        // cannot make pending grow without bound.
        if (pending.size() > kPollLine) {
          t->closeWithError(Errorf("poll pull scan failed: %w", Error::New("token too long")));
          co_return;
        }
      }
    }
    ans.body.reset();
    // Checked before the read error is judged, because closing cancels the read and that error
    // should not be treated as a failure of its own.
    if (t->closed->IsSet()) co_return;
    // The end of a body is the normal end of one request, not of the tunnel, so the loop asks
    // again.
    if (readErr.Is(errors::EOF_()) || readErr.Is(errors::UnexpectedEOF()) || IsRetryableRequestError(readErr)) {
      // A stream that ended without data is asked again after 25 ms, which keeps a server that
      // answers with empty bodies from causing a tight loop of requests.
      if (stream && !delivered) {
        const bool waited = co_await t->wait(25ms);
        if (!waited) co_return;
      }
      continue;
    }
    if (stream) t->closeWithError(Errorf("stream pull read failed: %w", readErr));
    else t->closeWithError(Errorf("poll pull scan failed: %w", readErr));
    co_return;
  }
}

// Sends the whole buffer in one POST and empties it after a 200. On failure the buffer is left
// untouched, which is what lets flushWithRetry send the same bytes again.
Task<Result<void>> Tunnel::flush(std::string& buf) {
  if (buf.empty()) co_return Result<void>{};
  auto [ctx, cancel] = Context::WithTimeout(this->ctx, 20s);
  std::string target = push_url;
  Fields f = headers("POST", "/api/v1/upload", target);
  SetField(f, "Content-Type", mode == TunnelMode::Stream ? "application/octet-stream" : "text/plain");
  auto r = co_await rt->Do(ctx, "POST", target, std::move(f), buf);
  if (!r) co_return Fail(r.error());
  (void)co_await r->body->ReadUpTo(4096);
  if (r->code != 200) co_return Fail(HTTPStatusError(r->code, r->status));
  buf.clear();
  co_return Result<void>{};
}

Task<Result<void>> Tunnel::flushWithRetry(std::string& buf) {
  int retry = 0;
  auto backoff = std::chrono::steady_clock::duration(kBackoffStart);
  for (;;) {
    auto r = co_await flush(buf);
    if (r) co_return r;
    const Error& e = r.error();
    const int code = StatusCodeOf(e);
    // StatusCodeOf gives a code of zero or more when the server answered, and then the status
    // decides. A negative value means there was no status to go by, so the kind of transport error
    // decides.
    const bool again = code >= 0 ? IsRetryableStatusCode(code) : (IsDialError(e) || IsRetryableRequestError(e));
    // The first try plus 12 retries make at most 13 uploads before the last error is returned.
    if (!again || retry > 11) co_return r;
    rt->CloseIdleConnections();
    const bool waited = co_await wait(backoff);
    if (!waited) co_return Fail(mode == TunnelMode::Stream ? errors::ClosedPipe() : closeError());
    backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kBackoffMax);
    ++retry;
  }
}

Task<void> Tunnel::pushLoop(std::shared_ptr<Tunnel> t) {
  using namespace asio::experimental;
  const bool stream = t->mode == TunnelMode::Stream;
  const auto tick = stream ? 25ms : 50ms;
  const std::string failText = stream ? "stream push flush failed: %w" : "poll push flush failed: %w";
  std::string buf;
  size_t pendingRaw = 0;  // poll: raw bytes behind the lines in buf
  auto next = std::chrono::steady_clock::now() + tick;
  auto fail = [&t, &failText](const Error& e) { t->closeWithError(Errorf(fmt::runtime(failText), e)); };
  // Adds one chunk; false after a failed flush (the tunnel is closed then).
  for (;;) {
    asio::steady_timer timer(t->exec, next);
    auto [order, e1, e2, e3, chunk, e4] =
        co_await make_parallel_group(t->closed->AsyncWait(), t->write_closed->AsyncWait(),
                                     t->wx.async_receive(asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)e1, (void)e2, (void)e4;
    const size_t which = order[0];
    if (which == 0 || t->closed->IsSet()) {
      (void)co_await t->flush(buf);
      co_return;
    }
    std::vector<Bytes> chunks;
    bool finishing = false;
    bool tickFlush = false;
    // The receive can complete in the same moment as the branch that won: its chunk was taken
    // from the writer (whose write has succeeded), so it goes out like any other.
    if (which != 2 && !e3) chunks.push_back(std::move(chunk));
    if (which == 1) {
      finishing = true;
      for (;;) {
        Bytes b;
        bool got = t->wx.try_receive([&b](error_code ec, Bytes v) {
          if (!ec) b = std::move(v);
        });
        if (!got) break;
        chunks.push_back(std::move(b));
      }
    } else if (which == 2) {
      if (e3) {
        (void)co_await t->flush(buf);
        co_return;
      }
      chunks.push_back(std::move(chunk));
    } else if (chunks.empty()) {
      if (auto r = co_await t->flushWithRetry(buf); !r) {
        fail(r.error());
        co_return;
      }
      next = std::chrono::steady_clock::now() + tick;
      continue;
    } else {
      tickFlush = true;
    }
    bool failed = false;
    for (auto& c : chunks) {
      if (c.empty()) continue;
      if (stream) {
        if (buf.size() + c.size() > kPushBatch) {
          if (auto r = co_await t->flushWithRetry(buf); !r) {
            fail(r.error());
            failed = true;
            break;
          }
          next = std::chrono::steady_clock::now() + tick;
        }
        buf.append(reinterpret_cast<const char*>(c.data()), c.size());
        if (!finishing && buf.size() >= kPushBatch) {
          if (auto r = co_await t->flushWithRetry(buf); !r) {
            fail(r.error());
            failed = true;
            break;
          }
          next = std::chrono::steady_clock::now() + tick;
        }
        continue;
      }
      for (size_t off = 0; off < c.size(); off += kPollPiece) {
        const auto piece = std::span(c).subspan(off, std::min(kPollPiece, c.size() - off));
        const std::string line = EncodeBase64(piece) + "\n";
        if (pendingRaw + piece.size() > kPushBatch || buf.size() + line.size() > kPollBody) {
          if (auto r = co_await t->flushWithRetry(buf); !r) {
            fail(r.error());
            failed = true;
            break;
          }
          pendingRaw = 0;
        }
        buf += line;
        pendingRaw += piece.size();
      }
      if (failed) break;
      if (pendingRaw >= kPushBatch) {
        if (auto r = co_await t->flushWithRetry(buf); !r) {
          fail(r.error());
          failed = true;
          break;
        }
        pendingRaw = 0;
        next = std::chrono::steady_clock::now() + tick;
      }
    }
    if (failed) co_return;
    if (tickFlush) {
      if (auto r = co_await t->flushWithRetry(buf); !r) {
        fail(r.error());
        co_return;
      }
      next = std::chrono::steady_clock::now() + tick;
    }
    if (finishing) {
      (void)co_await t->flushWithRetry(buf);
      co_await sendControl(t, t->fin_url);
      co_return;
    }
  }
}

class TunnelConn final : public NetConn, public WriteCloser {
public:
  explicit TunnelConn(std::shared_ptr<Tunnel> t) : t_(std::move(t)) {}
  ~TunnelConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    co_return co_await OnStrand(readOnStrand(b));
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    co_return co_await OnStrand(writeOnStrand(b));
  }
  // Only raises the signal and returns without waiting; the push task then drains the queue and
  // sends fin. Reading goes on, so this is a half-close.
  Result<void> CloseWrite() override {
    std::lock_guard lk(t_->mu);
    t_->write_closed->Set();
    return {};
  }
  Result<void> Close() override {
    t_->closeWithError(errors::ClosedPipe());
    return {};
  }
  Addr LocalAddr() const override { return Addr::Tcp({}); }
  Addr RemoteAddr() const override { return Addr::Tcp({}); }
  // Deadlines are accepted but have no effect here, so a waiting Read or Write ends through its
  // queue, a close or cancellation.
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return t_->exec; }

private:
  Task<Result<size_t>> readOnStrand(std::span<std::byte> b) {
    using namespace asio::experimental;
    // The rest of an earlier chunk is handed out before the end or closed checks, so bytes already
    // taken from the queue are not lost to a later close.
    if (pos_ < cur_.size()) co_return take(b);
    if (eof_) co_return Fail(errors::EOF_());
    if (t_->closed->IsSet()) co_return Fail(t_->closeError());
    auto [order, e1, chunk, e2] =
        co_await make_parallel_group(t_->rx.async_receive(asio::deferred), t_->closed->AsyncWait())
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)e2;
    if (order[0] == 0 && !e1) {
      // Downloaded chunks are never empty; an empty one marks the end of the downstream.
      if (chunk.empty()) {
        // Remembered because the end mark is queued once; without the flag a second Read would
        // wait on a queue that gets nothing more.
        eof_ = true;
        co_return Fail(errors::EOF_());
      }
      cur_ = std::move(chunk);
      pos_ = 0;
      co_return take(b);
    }
    if (t_->closed->IsSet()) co_return Fail(t_->closeError());
    co_return Fail(errors::Canceled());
  }
  // Copies as much as fits and moves pos_ on. A chunk of 10 bytes read through a 4-byte buffer
  // gives 4, 4 and 2, after which the next Read waits for a new chunk.
  size_t take(std::span<std::byte> b) {
    const size_t n = std::min(b.size(), cur_.size() - pos_);
    std::memcpy(b.data(), cur_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Task<Result<size_t>> writeOnStrand(std::span<const std::byte> b) {
    using namespace asio::experimental;
    // An empty write succeeds without queueing anything.
    if (b.empty()) co_return size_t{0};
    {
      std::lock_guard lk(t_->mu);
      if (t_->write_closed->IsSet()) co_return Fail(errors::ClosedPipe());
    }
    if (t_->closed->IsSet()) co_return Fail(t_->closeError());
    // Write returns once the chunk is queued, before any upload, so the caller's buffer may be
    // gone by then and the bytes must be copied. Success therefore does not mean that the server
    // has them; a later upload error shows up through closeError.
    Bytes copy(b.begin(), b.end());
    auto [order, e1, e2, e3] =
        co_await make_parallel_group(t_->wx.async_send(error_code{}, std::move(copy), asio::deferred),
                                     t_->write_closed->AsyncWait(), t_->closed->AsyncWait())
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)e2, (void)e3;
    if (order[0] == 0 && !e1) co_return b.size();
    // The send did not go through, so the cause is looked up: the tunnel's close reason first,
    // then an ended write side, and otherwise the caller's own cancellation.
    if (t_->closed->IsSet()) co_return Fail(t_->closeError());
    if (t_->write_closed->IsSet()) co_return Fail(errors::ClosedPipe());
    co_return Fail(errors::Canceled());
  }

  std::shared_ptr<Tunnel> t_;
  Bytes cur_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Opens the session (GET /session) and gives the tunnel with both tasks running.
}  // namespace

Task<Result<NetConnPtr>> DialSession(Context ctx, std::shared_ptr<HTTPRoundTripper> rt, TunnelMode mode,
                                     const TunnelDialOptions& opts) {
  if (!rt) co_return Fail("nil http client");
  const std::string m(ModeName(mode));
  auto auth = TunnelAuth::New(opts.AuthKey, std::chrono::seconds(0));
  const std::string root = NormalizePathRoot(opts.PathRoot);
  std::string base = JoinPathRoot(root, "/session");
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    auto u = SetEarlyDataQuery(base, opts.EarlyHandshake->RequestPayload);
    if (!u) co_return Fail(u.error());
    base = *u;
  }
  const TimerPtr timer = opts.Timer ? opts.Timer : SystemTimer();
  AuthorizeResponse ar;
  for (int attempt = 0;; ++attempt) {
    std::string target = base;
    Fields f;
    ApplyTunnelHeaders(f, rt->Target().headerHost, mode);
    ApplyTunnelAuth(f, target, auth, m, "GET", "/session");
    auto r = co_await rt->Do(ctx, "GET", target, std::move(f), {});
    if (!r) {
      if (attempt < 2 && (IsDialError(r.error()) || IsRetryableRequestError(r.error()))) {
        rt->CloseIdleConnections();
        const bool slept = co_await timer->Sleep(25ms);
        if (!slept || ctx.IsDone()) co_return Fail(r.error());
        continue;
      }
      co_return Fail(r.error());
    }
    auto body = co_await r->body->ReadUpTo(4096);
    r->body.reset();
    if (!body) {
      if (attempt < 2 && IsRetryableRequestError(body.error())) {
        rt->CloseIdleConnections();
        const bool slept = co_await timer->Sleep(25ms);
        if (!slept || ctx.IsDone()) co_return Fail(body.error());
        continue;
      }
      co_return Fail(body.error());
    }
    if (r->code != 200) {
      const std::string text = m + " authorize bad status: " + r->status + " (" + std::string(Trim(*body)) + ")";
      if (attempt < 2 && r->code >= 500) {
        rt->CloseIdleConnections();
        const bool slept = co_await timer->Sleep(25ms);
        if (!slept || ctx.IsDone()) co_return Fail(text);
        continue;
      }
      co_return Fail(text);
    }
    auto parsed = ParseAuthorizeResponse(*body);
    if (!parsed) co_return Failf("{} authorize failed: {:?}", m, std::string(Trim(*body)));
    ar = std::move(*parsed);
    break;
  }
  if (ar.token.empty()) co_return Failf("{} authorize empty token", m);
  if (opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse && !ar.earlyPayload.empty()) {
    if (auto h = co_await opts.EarlyHandshake->HandleResponse(std::move(ar.earlyPayload)); !h) co_return Fail(h.error());
  }
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Tunnel>(ex, mode, rt, timer);
  const std::string tok = QueryEscape(ar.token);
  const std::string push = JoinPathRoot(root, "/api/v1/upload");
  t->push_url = push + "?token=" + tok;
  t->pull_url = JoinPathRoot(root, "/stream") + "?token=" + tok;
  t->fin_url = push + "?token=" + tok + "&fin=1";
  t->close_url = push + "?token=" + tok + "&close=1";
  t->auth = auth;
  asio::co_spawn(ex, runPull(t), logOnError);
  asio::co_spawn(ex, runPush(t), logOnError);
  NetConnPtr conn = std::make_unique<TunnelConn>(t);
  co_return co_await ApplyEarlyHandshakeOrUpgrade(std::move(conn), opts.EarlyHandshake, opts.Upgrade);
}

}  // namespace lunvo::transport::sudoku::httpmask
