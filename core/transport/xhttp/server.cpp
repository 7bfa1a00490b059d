#include "transport/xhttp/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "common/base/strings.h"
#include "common/net/deadline/conn.h"
#include "common/base/async_lock.h"
#include "transport/xhttp/conn.h"

namespace lunvo::transport::xhttp {

namespace {

// When a connection handed on last moved a byte, either way.
struct Activity {
  // Starts at the time of construction, so a connection that has not moved a byte yet gets a full
  // idle period. Relaxed order is enough, because the value is only compared with the clock and
  // guards no other data.
  std::atomic<std::chrono::steady_clock::rep> last{std::chrono::steady_clock::now().time_since_epoch().count()};
  void touch() { last.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point at() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last.load(std::memory_order_relaxed)));
  }
};

// One request and its response seen as a byte stream. Reads and writes after Close fail
// without touching the exchange, and the handler waits for those in flight before the
// exchange goes away.
class ExchangeConn final : public NetConn {
public:
  ExchangeConn(ServerExchange& ex, asio::any_io_executor exec)
      : ex_(ex), exec_(std::move(exec)), done_(std::make_shared<Signal>(exec_, 1)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!enter()) co_return Fail(errors::ClosedPipe());
    auto r = co_await ex_.ReadBody(b);
    leave();
    // Only a read that brought bytes counts as activity; an error or an empty read does not put
    // off the idle end.
    if (r && *r > 0) activity_->touch();
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!enter()) co_return Fail(errors::ClosedPipe());
    auto r = co_await ex_.Write(b);
    leave();
    if (!r) co_return Fail(r.error());
    activity_->touch();
    co_return b.size();
  }
  const std::shared_ptr<Activity>& activity() const { return activity_; }
  // Only the first call acts. It wakes WaitDone and closes the body, but does not wait for
  // operations in flight; Finish does that.
  Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    done_->close();
    ex_.CloseBody();
    return {};
  }
  Addr LocalAddr() const override { return ex_.Local; }
  Addr RemoteAddr() const override { return ex_.Remote; }
  // Deadlines are accepted and ignored at this level; watch sets the handshake deadline on the
  // Conn built on top.
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return exec_; }

  // The exchange's Authenticated, unless it was closed.
  void Authenticated() {
    // The lock is held across the call: Finish has to pass through Close, which takes the same
    // lock, so the exchange cannot go away in the middle.
    std::lock_guard lk(mu_);
    if (!closed_) ex_.Authenticated();
  }
  // Until Close or the end of ctx.
  Task<void> WaitDone(Context ctx) {
    // Close and the end of ctx both close this one signal, so a single wait covers the two. The
    // callback holds its own reference to the signal and does not depend on this object.
    auto done = done_;
    auto stop = ctx.AfterFunc([done] { done->close(); });
    (void)co_await done->async_receive(use_result);
    stop();
  }
  // Closes and breaks off what is still in flight, then waits for it to return.
  Task<void> Finish() {
    (void)Close();
    std::unique_lock lk(mu_);
    if (inflight_ > 0) ex_.Abort();
    while (inflight_ > 0) {
      (void)co_await idle_.Wait(lk);
      // Wait comes back without the lock, so it is taken again before inflight_ is tested.
      lk.lock();
    }
  }

private:
  // Every use of the exchange's body is counted between enter and leave. The test of closed_ and
  // the increment share one lock, so once Close has set closed_ the count can only fall, which is
  // what lets Finish wait for zero.
  bool enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++inflight_;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--inflight_ == 0) idle_.NotifyAll();
  }

  // Not owned: the reference is good only until the handler of this exchange returns.
  ServerExchange& ex_;
  asio::any_io_executor exec_;
  std::shared_ptr<Signal> done_;
  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  int inflight_ = 0;     // guarded by mu_
  AsyncCond idle_;
};

// The read side of a downloaded session's connection. It takes bytes from the upload queue but
// marks the Activity of the download's exchange, so a client that only uploads, on other requests,
// does not look idle to waitDoneOrIdle.
class QueueReader final : public StreamReader {
public:
  QueueReader(std::shared_ptr<UploadQueue> q, std::shared_ptr<Activity> a) : q_(std::move(q)), activity_(std::move(a)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto q = q_;
    auto r = co_await q->Read(b);
    if (r && *r > 0) activity_->touch();
    co_return r;
  }
  Result<void> Close() override { return q_->Close(); }

private:
  std::shared_ptr<UploadQueue> q_;
  std::shared_ptr<Activity> activity_;
};

// Until the exchange's connection is closed, ctx ends, or the connection has moved no byte for
// idle (zero: no such end).
Task<void> waitDoneOrIdle(std::shared_ptr<ExchangeConn> http, Context ctx, std::chrono::steady_clock::duration idle) {
  using namespace asio::experimental::awaitable_operators;
  if (idle <= std::chrono::steady_clock::duration::zero()) {
    co_await http->WaitDone(ctx);
    co_return;
  }
  const auto activity = http->activity();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Worked out anew each round from the latest byte. With idle at 300 s and a byte moved at 200
    // s, the sleep ends at 300 s, due is now 500 s, and the loop sleeps 200 s more.
    const auto due = activity->at() + idle;
    if (now >= due) co_return;
    auto done = http->WaitDone(ctx);
    auto sleep = Sleep(due - now);
    auto r = co_await OnStrand(std::move(done) || std::move(sleep));
    // Index 0 means WaitDone finished first, so the connection or ctx has ended. Otherwise the
    // sleep finished, and the loop looks again whether bytes moved meanwhile.
    if (r.index() == 0) co_return;
  }
}

// Returns the host, and "ok" when brackets or a port were taken off. "host:443" gives "host" and
// "[::1]:443" gives "::1". A bare "::1" has more than one colon and is kept whole, as is a
// bracketed text followed by anything but a colon.
std::pair<std::string, std::string> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos && (close + 1 == s.size() || s[close + 1] == ':')) {
      return {std::string(s.substr(1, close - 1)), "ok"};
    }
    return {std::string(s), ""};
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, colon)), "ok"};
}

// The whole text must be decimal digits that fit 64 bits: "007" gives 7, while "", "-1", "12a" and
// an overflowing number give none.
std::optional<uint64_t> parseSeq(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs detached and may outlive the request's handler. The shared conn keeps the wrapper alive,
// and after Finish its Write is refused without touching the exchange, which ends the loop. Each
// round draws a new padding length and a new pause.
Task<void> keepStreamUpAlive(std::shared_ptr<ExchangeConn> conn, Range padding, Range secs) {
  for (;;) {
    const std::string pad(static_cast<size_t>(std::max<int64_t>(padding.Rand(), 0)), 'X');
    auto w = co_await conn->Write(std::as_bytes(std::span(pad)));
    if (!w) co_return;
    const bool slept = co_await Sleep(std::chrono::seconds(secs.Rand()));
    if (!slept) co_return;
  }
}

}  // namespace

// State shared by the requests of one identifier, or held by a single stream-one connection, which
// is not entered in sessions_. Two locks guard it, the handler's mu_ and its own mu, and the code
// here does not hold both at once.
struct RequestHandler::Session {
  std::shared_ptr<UploadQueue> queue;  // null for a stream-one connection
  std::atomic<bool> connected{false};
  Deadline deadline = kNoDeadline;  // the handshake deadline, when limited
  bool inProgress = false;          // guarded by the handler's mu_: counted in inProgress_
  std::function<void()> evict;      // guarded by the handler's mu_: ends it to make room
  std::mutex mu;
  bool accepted = false;                              // guarded by mu
  std::vector<std::function<void()>> onAccepted;      // guarded by mu
  void markConnected() { connected = true; }
  bool isAccepted() {
    std::lock_guard lk(mu);
    return accepted;
  }
  // f runs when the session is accepted (at once when it already is).
  void whenAccepted(std::function<void()> f) {
    {
      std::lock_guard lk(mu);
      if (!accepted) {
        onAccepted.push_back(std::move(f));
        return;
      }
    }
    // Runs outside mu, so f may take other locks. The test and the push share one lock, so f is
    // either in the list before authenticated swaps it out or runs here, not both.
    f();
  }
};

const Error& ErrTooManySessions() {
  static const Error e = Error::New("xhttp: too many sessions in progress");
  return e;
}

bool EqualHost(std::string_view a, std::string_view b) {
  auto ha = splitHostPort(AsciiLower(a)).first;
  auto hb = splitHostPort(AsciiLower(b)).first;
  return ha == hb;
}

Result<std::shared_ptr<RequestHandler>> RequestHandler::New(Config config, ConnHandler connHandler, Handler fallback,
                                                            ServerLimits limits) {
  // The constructor is private, which make_shared could not reach.
  auto self = std::shared_ptr<RequestHandler>(new RequestHandler());
  auto a = config.GetNormalizedXPaddingBytes();
  if (!a) return Fail(a.error());
  auto b = config.GetNormalizedScMaxEachPostBytes();
  if (!b) return Fail(b.error());
  auto c = config.GetNormalizedScStreamUpServerSecs();
  if (!c) return Fail(c.error());
  auto d = config.GetNormalizedScMaxBufferedPosts();
  if (!d) return Fail(d.error());
  self->xPaddingBytes_ = *a;
  self->scMaxEachPostBytes_ = *b;
  self->scStreamUpServerSecs_ = *c;
  self->scMaxBufferedPosts_ = *d;
  // Moved only after the ranges were read from it, since config is used up from here on.
  self->config_ = std::move(config);
  self->connHandler_ = std::move(connHandler);
  self->fallback_ = std::move(fallback);
  self->limits_ = std::move(limits);
  return self;
}

RequestHandler::~RequestHandler() {
  // A Conn may still hold a queue through its QueueReader, so queues are closed and not just
  // dropped. Entries of sessions_ always have one, because upsertSession sets it before inserting
  // them.
  for (auto& [id, s] : sessions_) (void)s->queue->Close();
}

namespace {
// The coroutine's frame holds h by value, so the handler lives until this request ends even if the
// Handler made by AsHandler is destroyed meanwhile.
Task<void> serveWith(std::shared_ptr<RequestHandler> h, ServerExchange& ex) { co_await h->ServeHTTP(ex); }
}  // namespace

Handler RequestHandler::AsHandler() {
  auto self = shared_from_this();
  return [self](ServerExchange& ex) { return serveWith(self, ex); };
}

size_t RequestHandler::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t RequestHandler::InProgressCount() const {
  std::lock_guard lk(mu_);
  return inProgress_;
}

int64_t RequestHandler::BufferedBytesForTest(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? -1 : it->second->queue->BufferedBytes();
}

std::shared_ptr<RequestHandler::Session> RequestHandler::newInProgressLocked(std::function<void()>* evicted) {
  // Past the bound the oldest session still waiting makes room, so clients that never
  // authenticate can hold the slots only until newer ones come, never keep a client of ours out.
  while (inProgress_ >= limits_.MaxInProgress && !order_.empty()) {
    auto old = order_.front().lock();
    order_.pop_front();
    // Entries that are gone, already settled or without an evict yet leave the list without
    // freeing a slot, and the loop goes on to the next oldest.
    if (!old || !old->inProgress || !old->evict) continue;
    *evicted = std::move(old->evict);
    old->evict = nullptr;
    // Settled at once, so the slot is free before the caller runs *evicted. With a bound of 128
    // and 128 in progress, one eviction leaves 127, the loop stops, and the new session makes 128
    // again.
    settleLocked(*old);
  }
  if (inProgress_ >= limits_.MaxInProgress) return nullptr;
  auto s = std::make_shared<Session>();
  s->inProgress = true;
  ++inProgress_;
  // Sessions accepted since leave the list lazily; keep it within a few times the bound.
  if (order_.size() >= 64 && order_.size() > 2 * std::min(limits_.MaxInProgress, size_t(1) << 20)) {
    // With a bound of 128 this sweep first runs at 257 entries. The cap on the bound keeps the
    // doubling from overflowing when MaxInProgress is huge.
    std::erase_if(order_, [](const std::weak_ptr<Session>& w) {
      auto p = w.lock();
      return !p || !p->inProgress;
    });
  }
  order_.push_back(s);
  if (limits_.HandshakeTimeout) s->deadline = std::chrono::steady_clock::now() + limits_.HandshakeTimeout();
  return s;
}

void RequestHandler::settleLocked(Session& s) {
  // Eviction, acceptance and the end of a session can each come here for the same session. Without
  // this test inProgress_ would be lowered twice and could wrap below zero.
  if (!s.inProgress) return;
  s.inProgress = false;
  --inProgress_;
}

std::shared_ptr<RequestHandler::Session> RequestHandler::upsertSession(const std::string& id) {
  std::function<void()> evicted;
  std::shared_ptr<Session> s;
  {
    // Lookup and insertion share one lock, so an upload and a download that arrive together with a
    // new identifier get the same session.
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    s = newInProgressLocked(&evicted);
    if (s) {
      s->queue = std::make_shared<UploadQueue>(scMaxBufferedPosts_.Max, limits_.MaxBufferedBytes);
      sessions_[id] = s;
      std::weak_ptr<RequestHandler> weak = weak_from_this();
      std::weak_ptr<Session> ws = s;
      // The session stores this callback, so it captures only weak references; a strong one to the
      // session would keep it alive through itself.
      s->evict = [weak, id, ws] {
        if (auto self = weak.lock()) self->evictSession(id, ws);
      };
      const std::chrono::steady_clock::duration wait =
          s->deadline != kNoDeadline ? s->deadline - std::chrono::steady_clock::now() : sessionWait_;
      asio::co_spawn(DefaultRuntime().control(), removeLater(weak_from_this(), id, s, wait), logOnError);
    }
  }
  // Run only after mu_ is released, because evictSession locks it again.
  if (evicted) evicted();
  return s;
}

void RequestHandler::evictSession(const std::string& id, const std::weak_ptr<Session>& ws) {
  auto s = ws.lock();
  if (!s) return;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    // A later session under the same identifier is not the one that was chosen.
    if (it == sessions_.end() || it->second != s) return;
  }
  deleteSession(id);
}

// Reached through the hook that watch installs. The slot is freed first, then accepted is set and
// the callbacks are swapped out to run unlocked. If the deadline is cleared again, the test of
// accepted returns early, so each callback runs once.
void RequestHandler::authenticated(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(mu_);
    settleLocked(*s);
  }
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(s->mu);
    if (s->accepted) return;
    s->accepted = true;
    fns.swap(s->onAccepted);
  }
  for (auto& f : fns) f();
}

void RequestHandler::watch(Conn& conn, const std::shared_ptr<Session>& s, Deadline deadline) {
  std::weak_ptr<RequestHandler> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  // Installed before any deadline is set and before the connection is handed on, so no clearing is
  // missed. It is set even with kNoDeadline, since clearing is what marks the client accepted.
  conn.SetOnDeadlineCleared([weak, ws] {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (self && sess) self->authenticated(sess);
  });
  if (deadline != kNoDeadline) (void)conn.SetDeadline(deadline);
}

void RequestHandler::deleteSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // Keeps the session alive past the erase, so its queue can be closed after mu_ is released. A
    // second call for the same identifier finds nothing and returns.
    s = std::move(it->second);
    sessions_.erase(it);
    settleLocked(*s);
  }
  (void)s->queue->Close();
}

Task<void> RequestHandler::removeLater(std::weak_ptr<RequestHandler> weak, std::string id, std::shared_ptr<Session> s,
                                       std::chrono::steady_clock::duration wait) {
  std::weak_ptr<Session> ws = s;
  // The strong reference is dropped before the sleep, so a session that ends early is not kept in
  // memory by its timer.
  s.reset();
  const bool slept = co_await Sleep(wait);
  auto self = weak.lock();
  auto sess = ws.lock();
  // A download in time carries the session on: its connection has the same handshake deadline,
  // which the inbound clears when it accepts the client.
  if (!slept || !self || !sess || sess->connected || sess->isAccepted()) co_return;
  {
    std::lock_guard lk(self->mu_);
    auto it = self->sessions_.find(id);
    // A later session under the same identifier keeps its own timer.
    if (it == self->sessions_.end() || it->second != sess) co_return;
  }
  self->deleteSession(id);
}

Task<void> RequestHandler::streamingAnswer(ServerExchange& ex, bool sse) {
  // Asks nginx and proxies that follow its convention to pass the stream on without buffering.
  // These headers must be in place before WriteHeader sends them.
  HeaderSet(ex.ResponseHeaders, "X-Accel-Buffering", "no");
  HeaderSet(ex.ResponseHeaders, "Cache-Control", "no-store");
  if (sse) HeaderSet(ex.ResponseHeaders, "Content-Type", "text/event-stream");
  (void)co_await ex.WriteHeader(200);
}

Task<void> RequestHandler::ServeHTTP(ServerExchange& ex) {
  const std::string base = config_.NormalizedPath();
  const bool inPath = ex.Path.starts_with(base);
  // Tested before the host, so the fallback gets requests outside the path for whatever host they
  // name. A request inside the path with the wrong host gets the 404 below instead.
  if (fallback_ && !inPath) {
    co_await fallback_(ex);
    co_return;
  }
  if ((!config_.Host.empty() && !EqualHost(ex.Host, config_.Host)) || !inPath) {
    co_await HttpError(ex, "404 page not found", 404);
    co_return;
  }
  // The headers and padding are set before the checks that follow, so OPTIONS answers and the
  // later errors carry them too.
  config_.WriteResponseHeader(ex.ResponseHeaders, ex.Method, ex.Headers);
  XPaddingConfig pad;
  pad.Length = xPaddingBytes_.Rand();
  if (config_.XPaddingObfsMode) {
    pad.Placement = config_.XPaddingPlacement;
    pad.Key = config_.XPaddingKey;
    pad.Header = config_.XPaddingHeader;
    pad.Method = config_.XPaddingMethod;
  } else {
    pad.Placement = "header";
    pad.Header = "X-Padding";
  }
  config_.ApplyXPaddingToResponse(ex.ResponseHeaders, pad);
  if (ex.Method == "OPTIONS") {
    HeaderSet(ex.ResponseHeaders, "Content-Length", "0");
    (void)co_await ex.WriteHeader(200);
    co_return;
  }
  const auto padding = config_.ExtractXPaddingFromRequest(ex, config_.XPaddingObfsMode);
  // Comes before the session lookup, so a request with wrong padding creates no session and takes
  // no slot.
  if (!config_.IsPaddingValid(padding, xPaddingBytes_.Min, xPaddingBytes_.Max, config_.XPaddingMethod)) {
    co_await HttpError(ex, "invalid xpadding", 400);
    co_return;
  }
  auto [id, seq] = config_.ExtractZodaFromRequest(ex, base);
  std::shared_ptr<Session> s;
  if (!id.empty()) {
    s = upsertSession(id);
    if (!s) {
      co_await HttpError(ex, ErrTooManySessions().message(), 503);
      co_return;
    }
  }
  const std::string mode = config_.Mode.empty() ? "auto" : config_.Mode;
  const bool get = ex.Method == "GET";
  // With an identifier, a GET without a number is the download, another method without a number is
  // stream-up, and one with a number is packet-up. With neither, a method other than GET is
  // stream-one, which "stream-up" mode takes as well. Other combinations end in the 404.
  if (!id.empty() && seq.empty() && !get && (mode == "stream-up" || mode == "auto")) {
    co_await streamUp(ex, s);
  } else if (!id.empty() && !seq.empty() && !get && (mode == "packet-up" || mode == "auto")) {
    co_await packetUp(ex, s, seq);
  } else if (!id.empty() && seq.empty() && get && (mode == "packet-up" || mode == "stream-up" || mode == "auto")) {
    co_await download(ex, s, id);
  } else if (id.empty() && seq.empty() && !get && (mode == "stream-one" || mode == "stream-up" || mode == "auto")) {
    co_await streamOne(ex);
  } else {
    co_await HttpError(ex, "404 page not found", 404);
  }
}

Task<void> RequestHandler::streamUp(ServerExchange& ex, std::shared_ptr<Session> s) {
  auto exec = co_await asio::this_coro::executor;
  auto conn = std::make_shared<ExchangeConn>(ex, exec);
  // The request body itself becomes the packet: the queue gets the connection as a Reader instead
  // of a finished payload.
  Packet reader{.Seq = 0, .Payload = {}, .Reader = conn};
  auto pushed = co_await s->queue->Push(std::move(reader));
  if (!pushed) {
    (void)conn->Close();
    co_await HttpError(ex, pushed.error().message(), 409);
    co_return;
  }
  // Sent only once the queue has taken the stream, since a 409 could not follow a 200 already
  // written.
  co_await streamingAnswer(ex, !config_.NoSSEHeader);
  // The upload may come on a connection of its own, which is held to its handshake deadline
  // until the session's client is accepted.
  std::weak_ptr<ExchangeConn> upload = conn;
  s->whenAccepted([upload] {
    if (auto c = upload.lock()) c->Authenticated();
  });
  if (!HeaderGet(ex.Headers, "Referer").empty() && scStreamUpServerSecs_.Max > 0) {
    asio::co_spawn(exec, keepStreamUpAlive(conn, xPaddingBytes_, scStreamUpServerSecs_), logOnError);
  }
  // The queue reads from ex through conn, so this coroutine has to stay until conn is closed or
  // the request ends.
  co_await conn->WaitDone(ex.Ctx());
  co_await conn->Finish();
}

Task<void> RequestHandler::packetUp(ServerExchange& ex, std::shared_ptr<Session> s, const std::string& seqText) {
  const int64_t limit = scMaxEachPostBytes_.Max;
  const std::string& key = config_.UplinkDataKey;
  const std::string placement = config_.UplinkDataPlacement.empty() ? "auto" : config_.UplinkDataPlacement;
  std::vector<uint8_t> headerPart, cookiePart, bodyPart;
  if (placement == "header" || placement == "auto") {
    std::string joined;
    for (size_t i = 0;; ++i) {
      auto it = ex.Headers.find(PieceHeaderName(key, i));
      if (it == ex.Headers.end() || it->second.empty()) break;
      for (const auto& v : it->second) joined += v;
    }
    // Decoded only after joining, so a piece may end anywhere in the base64 text. The first
    // missing or empty piece ends the run.
    auto d = DecodeB64URL(joined);
    if (!d) {
      co_await HttpError(ex, "invalid base64 in header's payload", 400);
      co_return;
    }
    headerPart = std::move(*d);
  }
  if (placement == "cookie" || placement == "auto") {
    std::string joined;
    for (size_t i = 0;; ++i) {
      auto v = CookieValue(ex.Headers, PieceCookieName(key, i));
      if (!v) break;
      joined += *v;
    }
    auto d = DecodeB64URL(joined);
    if (!d) {
      co_await HttpError(ex, "invalid base64 in cookies' payload", 400);
      co_return;
    }
    cookiePart = std::move(*d);
  }
  const bool withBody = placement == "body" || placement == "auto";
  if (withBody && ex.ContentLength > limit) {
    co_await HttpError(ex, "body too large", 413);
    co_return;
  }
  // The number is needed before the body is read: room in the queue is taken first, so an
  // upload that cannot be kept yet waits unread.
  auto seq = parseSeq(seqText);
  if (!seq) {
    co_await HttpError(ex, "invalid xhttp seq", 400);
    co_return;
  }
  if (s->isAccepted()) ex.Authenticated();
  size_t want = 0;
  if (placement == "auto") want = headerPart.size() + cookiePart.size();
  else if (placement == "header") want = headerPart.size();
  else if (placement == "cookie") want = cookiePart.size();
  // A body of unknown length reserves limit + 1. With a limit of 1000, 200 header bytes and no
  // Content-Length, want is 200 + 1001 = 1201, and the cap below brings it to 1001, enough to
  // stand for any payload too large to keep.
  if (withBody) want += ex.ContentLength >= 0 ? static_cast<size_t>(ex.ContentLength) : static_cast<size_t>(limit) + 1;
  want = std::min(want, static_cast<size_t>(limit) + 1);
  // May wait for room. From here until Push, each early return has to give the room back with
  // Release; Push is then handed it.
  auto room = co_await s->queue->Reserve(*seq, want);
  if (!room) {
    co_await HttpError(ex, room.error().message(), 500);
    co_return;
  }
  if (withBody) {
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await ex.ReadBody(buf);
      if (!n) {
        if (n.error().Is(errors::EOF_())) break;
        s->queue->Release(*room);
        co_await HttpError(ex, "failed to read body", 400);
        co_return;
      }
      const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      bodyPart.insert(bodyPart.end(), p, p + *n);
      // Stops at the first excess, so at most about one 16384-byte buffer is read past the limit;
      // the size check below then refuses the payload.
      if (static_cast<int64_t>(bodyPart.size()) > limit) break;
    }
  }
  std::vector<uint8_t> payload;
  if (placement == "auto") {
    // The order is fixed as header, cookie, body, and the sender must have split the payload the
    // same way.
    payload = std::move(headerPart);
    payload.insert(payload.end(), cookiePart.begin(), cookiePart.end());
    payload.insert(payload.end(), bodyPart.begin(), bodyPart.end());
  } else if (placement == "header") {
    payload = std::move(headerPart);
  } else if (placement == "cookie") {
    payload = std::move(cookiePart);
  } else if (placement == "body") {
    payload = std::move(bodyPart);
  }
  // Checks the sum, which the Content-Length test cannot: with a limit of 1000, 600 header bytes
  // and a 600-byte body pass it but make 1200 here.
  if (static_cast<int64_t>(payload.size()) > limit) {
    s->queue->Release(*room);
    co_await HttpError(ex, "body too large", 413);
    co_return;
  }
  // Noted before the move, after which payload no longer tells.
  const bool empty = payload.empty();
  Packet packet{.Seq = *seq, .Payload = std::move(payload), .Reader = nullptr};
  auto pushed = co_await s->queue->Push(std::move(packet), *room);
  if (!pushed) {
    co_await HttpError(ex, pushed.error().message(), 500);
    co_return;
  }
  if (empty) HeaderSet(ex.ResponseHeaders, "Cache-Control", "no-store");
  HeaderSet(ex.ResponseHeaders, "Content-Length", "0");
  (void)co_await ex.WriteHeader(200);
}

Task<void> RequestHandler::download(ServerExchange& ex, std::shared_ptr<Session> s, const std::string& id) {
  // Set before the first suspension, so removeLater leaves the session alone from now on and its
  // end is up to the connection.
  s->markConnected();
  co_await streamingAnswer(ex, !config_.NoSSEHeader);
  auto exec = co_await asio::this_coro::executor;
  auto http = std::make_shared<ExchangeConn>(ex, exec);
  std::weak_ptr<RequestHandler> weak = weak_from_this();
  auto conn = std::make_unique<Conn>(WriterOf(http), std::make_shared<QueueReader>(s->queue, http->activity()),
                                     [weak, id] {
                                       if (auto self = weak.lock()) self->deleteSession(id);
                                     },
                                     exec);
  conn->SetAddrs(ex.Local, ex.Remote);
  // The connection ends at the session's handshake deadline unless the inbound accepts the
  // client before (and clears the deadline).
  watch(*conn, s, s->deadline);
  std::weak_ptr<ExchangeConn> down = http;
  s->whenAccepted([down] {
    if (auto c = down.lock()) c->Authenticated();
  });
  // Taken before conn is moved away, so the connection can still be closed from here when the wait
  // ends.
  auto shared = conn->Shared();
  connHandler_(std::make_unique<common::net::deadline::Conn>(std::move(conn)));
  co_await waitDoneOrIdle(http, ex.Ctx(), limits_.IdleTimeout);
  (void)Conn::CloseShared(shared);
  // Comes last: ex may go away once this coroutine returns, so operations still in flight are
  // broken off and waited for.
  co_await http->Finish();
}

Task<void> RequestHandler::streamOne(ServerExchange& ex) {
  std::shared_ptr<Session> s;
  std::function<void()> evicted;
  {
    std::lock_guard lk(mu_);
    s = newInProgressLocked(&evicted);
  }
  if (evicted) evicted();
  if (!s) {
    co_await HttpError(ex, ErrTooManySessions().message(), 503);
    co_return;
  }
  co_await streamingAnswer(ex, false);
  auto exec = co_await asio::this_coro::executor;
  auto http = std::make_shared<ExchangeConn>(ex, exec);
  // Reader and writer are the same exchange, so bytes either way mark one Activity. There is no
  // close callback, because this connection has no entry in sessions_ to delete.
  auto conn = std::make_unique<Conn>(WriterOf(http), ReaderOf(http), nullptr, exec);
  conn->SetAddrs(ex.Local, ex.Remote);
  watch(*conn, s, s->deadline);
  std::weak_ptr<ExchangeConn> one = http;
  s->whenAccepted([one] {
    if (auto c = one.lock()) c->Authenticated();
  });
  auto shared = conn->Shared();
  {
    std::weak_ptr weakConn = shared;
    std::lock_guard lk(mu_);
    if (s->inProgress) {
      // Can be set only now, as it needs the connection's shared state; until then
      // newInProgressLocked passes over this entry.
      s->evict = [weakConn] {
        if (auto st = weakConn.lock()) (void)Conn::CloseShared(st);
      };
    }
  }
  connHandler_(std::make_unique<common::net::deadline::Conn>(std::move(conn)));
  co_await waitDoneOrIdle(http, ex.Ctx(), limits_.IdleTimeout);
  (void)Conn::CloseShared(shared);
  co_await http->Finish();
  std::lock_guard lk(mu_);
  // Frees the slot of a connection that ended without being accepted; after acceptance or eviction
  // it does nothing.
  settleLocked(*s);
}

}  // namespace lunvo::transport::xhttp
