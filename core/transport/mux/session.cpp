/*
 * Gives smux, yamux and HTTP/2 one Session interface, chosen by protocol number when a carrier
 * connection is handed over. The smux and yamux classes mostly forward calls, while HTTP/2 needs
 * more: each stream is a CONNECT exchange wrapped as a connection. On its server side a handler
 * answers incoming streams and puts them in a queue, from which Accept takes them. The queue is
 * shared by the handler, the end watcher and the session object, and its mutex guards the list and
 * the end flag.
 */
#include "transport/mux/session.h"

#include <deque>
#include <functional>
#include <mutex>

#include "common/base/stream_conn.h"
#include "common/net/deadline/conn.h"
#include "component/h2/session.h"
#include "transport/smux/smux.h"
#include "transport/yamux/session.h"

namespace lunvo::transport::mux {

namespace {

namespace h2 = component::h2;

// Any session that isn't closed can take a new request, with no stream limit consulted, unlike the
// yamux and HTTP/2 clients. The destructor closes the session, so dropping the last reference ends
// its streams too.
class SmuxSession final : public Session {
public:
  explicit SmuxSession(smux::SessionPtr s) : s_(std::move(s)) {}
  ~SmuxSession() override { Close(); }
  Task<Result<NetConnPtr>> Open() override { return s_->OpenStream(); }
  Task<Result<NetConnPtr>> Accept() override { return s_->AcceptStream(); }
  void Close() override { (void)s_->Close(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  bool CanTakeNewRequest() const override { return !s_->IsClosed(); }
  size_t NumStreams() const override { return s_->NumStreams(); }

private:
  smux::SessionPtr s_;
};

class YamuxSession final : public Session {
public:
  explicit YamuxSession(yamux::SessionPtr s) : s_(std::move(s)) {}
  ~YamuxSession() override { Close(); }
  Task<Result<NetConnPtr>> Open() override { return s_->OpenStream(); }
  Task<Result<NetConnPtr>> Accept() override { return s_->AcceptStream(); }
  void Close() override { (void)s_->Close(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  // Narrower than not being closed: the yamux session itself decides whether another stream may be
  // opened.
  bool CanTakeNewRequest() const override { return s_->CanOpen(); }
  size_t NumStreams() const override { return s_->NumStreams(); }

private:
  yamux::SessionPtr s_;
};

// How long the peer has to end its side of a stream after ours ended.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// A stream the peer leaves open after ours ended (a reply nobody here will read any more) is
// reset then, so neither side holds it for good.
Task<void> resetUnlessEnded(h2::StreamPtr st) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first decides: index 0 is the timer, so the peer did not end in time. The
  // stream is held by value, which keeps it alive here after the connection that closed it is
  // gone.
  auto r = co_await OnStrand(Sleep(kCloseGrace) || st->Closed());
  if (r.index() == 0) st->Reset();
}

// One CONNECT exchange as a stream. The client's reads wait for the response head first.
class H2MuxConn final : public StreamConnBase {
public:
  // On the server the head counts as checked from the start, because acceptConnect has already
  // read the request head before the stream gets here.
  H2MuxConn(h2::StreamPtr st, Addr local, Addr remote, asio::any_io_executor ex, bool client)
      : StreamConnBase(std::move(ex)), st_(std::move(st)), local_(std::move(local)), remote_(std::move(remote)),
        headChecked_(!client) {}
  ~H2MuxConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (closed_) co_return Fail(errors::NetClosed());
    // The response is checked on the first read rather than when opening, so the client can open
    // and write without waiting a round trip. A refusal thus shows up on Read, and since the flag
    // stays false, later reads check again.
    if (!headChecked_) {
      auto head = co_await st_->Head();
      if (!head) co_return Fail(head.error());
      const std::string status = h2::HeaderValue(*head, ":status");
      if (status != "200") co_return Failf("unexpected status: {}", status);
      headChecked_ = true;
    }
    co_return co_await st_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(errors::NetClosed());
    co_return co_await st_->Write(b);
  }
  // Ends our side once what was written has gone out: a reset would drop the tail of a reply
  // that the session still holds. The peer ends its side on seeing ours end, or the stream is
  // reset after a grace period.
  Result<void> Close() override {
    // Only the first call acts. The destructor calls Close too, and without the exchange an
    // explicit close would start a second grace timer.
    if (closed_.exchange(true)) return {};
    st_->CloseWrite();
    // The task gets its own reference to the stream, since this object may be destroyed well
    // before the two seconds are over.
    asio::co_spawn(ex_, resetUnlessEnded(st_), logOnError);
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

private:
  h2::StreamPtr st_;
  Addr local_, remote_;
  // Touched by Read alone after construction, so it is a plain bool, whereas closed_ is also
  // tested by Write and set by Close.
  bool headChecked_;
  std::atomic<bool> closed_{false};
};

NetConnPtr wrapH2(h2::StreamPtr st, const h2::Session& s, asio::any_io_executor ex, bool client) {
  return common::net::deadline::NewConn(
      std::make_unique<H2MuxConn>(std::move(st), s.LocalAddr(), s.RemoteAddr(), std::move(ex), client));
}

class H2MuxClient final : public Session {
public:
  H2MuxClient(std::shared_ptr<h2::Session> s, asio::any_io_executor ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  ~H2MuxClient() override { Close(); }
  Task<Result<NetConnPtr>> Open() override {
    auto st = s_->Open({{":method", "CONNECT"}, {":authority", "localhost"}}, true);
    if (!st) co_return Fail(st.error());
    co_return wrapH2(std::move(*st), *s_, ex_, true);
  }
  Task<Result<NetConnPtr>> Accept() override { co_return Fail("h2mux: a client accepts no streams"); }
  void Close() override { s_->Close(); }
  bool IsClosed() const override { return !s_->Alive(); }
  bool CanTakeNewRequest() const override {
    // At the peer's limit the session stays alive but takes nothing new: with a limit of 100 and
    // 100 streams open, the caller has to use another session.
    return s_->Accepting() && s_->OpenStreams() < s_->PeerMaxConcurrentStreams();
  }
  size_t NumStreams() const override { return s_->OpenStreams(); }

private:
  std::shared_ptr<h2::Session> s_;
  asio::any_io_executor ex_;
};

// The server's accepted CONNECT streams, handed from the HTTP/2 handler to Accept.
struct AcceptQueue {
  // Room for one pending signal is enough to remember that something changed, because Accept looks
  // at the queue itself and doesn't count signals.
  explicit AcceptQueue(const asio::any_io_executor& ex) : sig(ex, 1) {}
  std::mutex mu;
  std::deque<h2::StreamPtr> ready;  // guarded by mu
  bool ended = false;               // guarded by mu
  Signal sig;
  // A failed send is ignored: when the channel is full, a wake-up is already waiting.
  void wake() { sig.try_send(error_code{}); }
};

// Runs for each stream the peer opens. It answers before queueing, so the client's first read can
// get its 200 before anyone has called Accept.
Task<void> acceptConnect(std::shared_ptr<AcceptQueue> q, h2::StreamPtr st) {
  auto head = co_await st->Head();
  if (!head) co_return;
  if (h2::HeaderValue(*head, ":method") != "CONNECT") {
    (void)st->Respond({{":status", "405"}, {"content-length", "0"}});
    st->CloseWrite();
    co_return;
  }
  if (!st->Respond({{":status", "200"}})) co_return;
  {
    std::lock_guard lk(q->mu);
    // Once the queue has ended, a late stream is dropped here instead of being left in a list that
    // Close has already cleared.
    if (q->ended) co_return;
    q->ready.push_back(std::move(st));
  }
  q->wake();
}

// Holds the session until it ends (its carrier ended or it was closed), then ends Accept.
Task<void> watchEnd(std::shared_ptr<AcceptQueue> q, std::shared_ptr<h2::Session> s) {
  co_await s->Done();
  {
    std::lock_guard lk(q->mu);
    // Leaves the queued streams in place, unlike Close, so Accept still hands them out before it
    // reports the end.
    q->ended = true;
  }
  q->wake();
}

class H2MuxServer final : public Session {
public:
  H2MuxServer(std::shared_ptr<h2::Session> s, std::shared_ptr<AcceptQueue> q, asio::any_io_executor ex)
      : s_(std::move(s)), q_(std::move(q)), ex_(std::move(ex)) {}
  ~H2MuxServer() override { Close(); }
  Task<Result<NetConnPtr>> Open() override { co_return Fail("h2mux: a server opens no streams"); }
  Task<Result<NetConnPtr>> Accept() override {
    co_await QuietCancellation();
    // Looks at the queue before each wait, so a stream that arrived earlier is found at once, and
    // a wake-up with nothing behind it only leads to another wait.
    for (;;) {
      {
        std::lock_guard lk(q_->mu);
        if (!q_->ready.empty()) {
          auto st = std::move(q_->ready.front());
          q_->ready.pop_front();
          co_return wrapH2(std::move(st), *s_, ex_, false);
        }
        if (q_->ended) co_return Fail(errors::EOF_());
      }
      // Waits outside the locked block; holding the mutex here would block acceptConnect and
      // watchEnd, which need it to bring about the wake-up.
      auto [ec] = co_await q_->sig.async_receive(use_result);
      if (ec) co_return Fail(errors::Canceled());
    }
  }
  // Sets the end flag itself rather than relying on watchEnd, then wakes a waiting Accept, which
  // finds an empty, ended queue and returns end of file. Streams not yet accepted are discarded.
  void Close() override {
    s_->Close();
    {
      std::lock_guard lk(q_->mu);
      q_->ended = true;
      q_->ready.clear();
    }
    q_->wake();
  }
  bool IsClosed() const override { return !s_->Alive(); }
  bool CanTakeNewRequest() const override { return false; }
  size_t NumStreams() const override { return s_->OpenStreams(); }

private:
  std::shared_ptr<h2::Session> s_;
  std::shared_ptr<AcceptQueue> q_;
  asio::any_io_executor ex_;
};

// Shared by client and server, so both ends run the same smux version and neither sends
// keep-alives.
smux::Config smuxConfig() {
  smux::Config cfg;
  cfg.Version = 1;
  cfg.KeepAliveDisabled = true;
  return cfg;
}

// A connection may have no executor of its own; the default runtime's is used then, since the
// HTTP/2 classes need one for their timers and signals.
asio::any_io_executor executorOf(const NetConn& conn) {
  auto ex = conn.GetExecutor();
  return ex ? ex : DefaultRuntime().executor();
}

}  // namespace

// Takes ownership of conn, which must not be null, whether or not a session results.
Result<SessionPtr> NewClientSession(NetConnPtr conn, Protocol protocol) {
  switch (protocol) {
    case Protocol::kSmux: {
      auto s = smux::Client(std::move(conn), smuxConfig());
      if (!s) return Fail(s.error());
      return std::make_shared<SmuxSession>(std::move(*s));
    }
    case Protocol::kYamux: return std::make_shared<YamuxSession>(yamux::Client(std::move(conn)));
    case Protocol::kH2Mux: {
      // Must be read before the next line moves conn away.
      auto ex = executorOf(*conn);
      return std::make_shared<H2MuxClient>(h2::Session::Client(std::move(conn)), ex);
    }
  }
  (void)conn->Close();
  // Reached only with a value outside the enum, for instance a protocol byte of 7 cast from a
  // request.
  return Failf("unknown protocol: {}", uint8_t(protocol));
}

Result<SessionPtr> NewServerSession(NetConnPtr conn, Protocol protocol) {
  switch (protocol) {
    case Protocol::kSmux: {
      auto s = smux::Server(std::move(conn), smuxConfig());
      if (!s) return Fail(s.error());
      return std::make_shared<SmuxSession>(std::move(*s));
    }
    case Protocol::kYamux: return std::make_shared<YamuxSession>(yamux::Server(std::move(conn)));
    case Protocol::kH2Mux: {
      auto ex = executorOf(*conn);
      auto q = std::make_shared<AcceptQueue>(ex);
      // The bound handler holds its own reference to the queue, so a stream that arrives while the
      // H2MuxServer is being destroyed still finds a valid one.
      auto s = h2::Session::Server(std::move(conn), std::bind(&acceptConnect, q, std::placeholders::_1));
      // Spawned before s and q are moved into the server object. The watcher's reference keeps the
      // session alive until it is done, so it is the Close in the server's destructor that ends
      // it, not the release of the pointer.
      asio::co_spawn(ex, watchEnd(q, s), logOnError);
      return std::make_shared<H2MuxServer>(std::move(s), std::move(q), ex);
    }
  }
  (void)conn->Close();
  return Failf("unknown protocol: {}", uint8_t(protocol));
}

}  // namespace lunvo::transport::mux
