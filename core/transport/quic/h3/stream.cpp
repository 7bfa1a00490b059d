// The request streams' face of a session, and our server on a QUIC listener.
#include <cstring>
#include <mutex>

#include "transport/quic/h3/session.h"
#include "transport/quic/h3/session_impl.h"

namespace lunvo::transport::quic::h3 {

namespace quic = transport::quic;

namespace {
constexpr size_t kSendLimit = 256 * 1024;  // per stream, written and not yet taken by nghttp3

QStreamPtr live(Impl& im, const StreamState& st) {
  auto q = im.find(st.id);
  return q && q->h.get() == &st ? q : nullptr;
}

Task<Result<Headers>> headOn(std::shared_ptr<Impl>, std::shared_ptr<StreamState> st) {
  co_await QuietCancellation();
  for (;;) {
    if (st->headDone) co_return st->head;
    if (st->closed) co_return Fail(st->err ? st->err : errors::EOF_());
    co_await st->readWake->Wait();
    bool stop = co_await Cancelled();
    if (stop) co_return Fail(errors::Canceled());
  }
}

Task<Result<size_t>> readOn(std::shared_ptr<Impl> im, std::shared_ptr<StreamState> st, std::span<std::byte> b) {
  co_await QuietCancellation();
  for (;;) {
    const size_t have = st->Buffered();
    if (have > 0 && !b.empty()) {
      const size_t n = std::min(have, b.size());
      std::memcpy(b.data(), st->recv.data() + st->recvAt, n);
      st->recvAt += n;
      if (st->recvAt == st->recv.size()) {
        st->recv.clear();
        st->recvAt = 0;
      }
      // The stream's reader may be waiting for room.
      if (auto q = live(*im, *st)) im->wake(q->readWake);
      co_return n;
    }
    if (st->recvEof) co_return Fail(errors::EOF_());
    if (st->closed) co_return Fail(st->err ? st->err : errors::EOF_());
    co_await st->readWake->Wait();
    bool stop = co_await Cancelled();
    if (stop) co_return Fail(errors::Canceled());
  }
}

Task<Result<size_t>> writeOn(std::shared_ptr<Impl> im, std::shared_ptr<StreamState> st, std::span<const std::byte> b) {
  co_await QuietCancellation();
  if (st->closed) co_return Fail(st->err ? st->err : errors::NetClosed());
  if (st->sendFin || !st->hasReader) co_return Fail(errors::ClosedPipe());
  if (!b.empty()) {
    auto* p = reinterpret_cast<const uint8_t*>(b.data());
    st->send.emplace_back(p, p + b.size());
    st->unacked += b.size();
    im->resume(st);
  }
  while (st->unacked >= kSendLimit) {
    if (st->closed) co_return Fail(st->err ? st->err : errors::NetClosed());
    co_await st->writeWake->Wait();
    bool stop = co_await Cancelled();
    if (stop) co_return Fail(errors::Canceled());
  }
  co_return b.size();
}

void resetOn(Impl& im, StreamState& st) {
  if (st.closed || im.dead) return;
  if (!st.err) st.err = errors::NetClosed();
  if (auto q = live(im, st)) im.streamFailed(q, st.err, kH3RequestCancelled);
}
}  // namespace

Stream::~Stream() {
  asio::post(im_->ex, [im = im_, st = st_] {
    // A server that answered in full, or a client that read the whole answer, leaves the stream
    // to finish on its own; anything else would wait forever for a side nobody serves.
    if (im->server && st->sendFin && st->responded) return;
    if (!im->server && st->sendFin && st->recvEof) return;
    resetOn(*im, *st);
  });
}

Task<Result<Headers>> Stream::Head() { co_return co_await OnExecutor(im_->ex, headOn(im_, st_)); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) { co_return co_await OnExecutor(im_->ex, readOn(im_, st_, b)); }

Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  co_return co_await OnExecutor(im_->ex, writeOn(im_, st_, b));
}

void Stream::CloseWrite() {
  asio::post(im_->ex, [im = im_, st = st_] {
    if (st->sendFin || st->closed) return;
    st->sendFin = true;
    im->resume(st);
  });
}

void Stream::Reset() {
  asio::post(im_->ex, [im = im_, st = st_] { resetOn(*im, *st); });
}

namespace {
Task<Result<void>> respondOn(std::shared_ptr<Impl> im, std::shared_ptr<StreamState> st, Headers headers) {
  co_await QuietCancellation();
  if (st->closed) co_return Fail(st->err ? st->err : errors::NetClosed());
  if (st->responded) co_return Fail("h3: response already sent");
  if (im->dead) co_return Fail(im->err);
  st->responded = true;
  co_return submitResponse(*im, *st, headers);
}
}  // namespace

Task<Result<void>> Stream::Respond(Headers headers) {
  co_return co_await OnExecutor(im_->ex, respondOn(im_, st_, std::move(headers)));
}

int64_t Stream::Id() const { return st_->id; }

// Our server: an accept loop on the listener, a session per connection.
struct Server::State : std::enable_shared_from_this<Server::State> {
  quic::ListenerPtr listener;
  Session::Handler handler;
  SessionOptions opts;
  std::mutex mu;
  std::vector<SessionPtr> sessions;  // guarded by mu
  bool closed = false;               // guarded by mu
  std::atomic<size_t> made{0};       // sessions served since the start
};

namespace {
Task<void> serveConn(std::shared_ptr<Server::State> st, quic::ConnectionPtr c) {
  co_await QuietCancellation();
  auto s = co_await Session::Server(c, st->handler, st->opts);
  if (!s) {
    (void)c->CloseWithError(kH3InternalError, "");
    co_return;
  }
  {
    std::lock_guard lk(st->mu);
    if (st->closed) co_return;
    st->sessions.push_back(*s);
    ++st->made;
  }
  auto why = co_await (*s)->Done();
  (void)why;
  std::lock_guard lk(st->mu);
  std::erase(st->sessions, *s);
}

Task<void> acceptConns(std::shared_ptr<Server::State> st) {
  co_await QuietCancellation();
  for (;;) {
    auto c = co_await st->listener->Accept();
    if (!c) co_return;
    auto ex = (*c)->GetExecutor();
    asio::co_spawn(ex, serveConn(st, std::move(*c)), logOnError);
  }
}
}  // namespace

Server::Server(quic::ListenerPtr listener, Session::Handler handler, SessionOptions opts)
    : st_(std::make_shared<State>()) {
  st_->listener = std::move(listener);
  st_->handler = std::move(handler);
  st_->opts = std::move(opts);
  asio::co_spawn(DefaultRuntime().ConnIo(), acceptConns(st_), logOnError);
}

Server::~Server() { Close(); }

void Server::Close() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    all.swap(st_->sessions);
  }
  for (auto& s : all) s->Close();
  (void)st_->listener->Close();
}

Addr Server::ListenAddr() const { return st_->listener->ListenAddr(); }

void Server::Shutdown() {
  std::lock_guard lk(st_->mu);
  for (auto& s : st_->sessions) s->Shutdown();
}

void Server::CloseSessions() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(st_->mu);
    all = st_->sessions;
  }
  for (auto& s : all) s->Close();
}

size_t Server::SessionsMadeForTest() const { return st_->made.load(); }

}  // namespace lunvo::transport::quic::h3
