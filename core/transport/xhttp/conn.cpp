/*
 * Joins a separate writer and reader into one NetConn, and lets a NetConn serve as either half
 * through thin adapters. What closing needs sits in a shared State, so the destructor, a deadline
 * and an outside holder of that State all reach the same close routine, where the closed flag lets
 * only the first one act. A deadline is a context whose callback closes the State; callbacks are
 * taken out under the mutex and run after its release.
 */
#include "transport/xhttp/conn.h"

namespace lunvo::transport::xhttp {

namespace {

// Shares ownership of the connection. Closing this adapter closes the whole NetConn, reading side
// included.
class NetConnWriter final : public StreamWriter {
public:
  explicit NetConnWriter(std::shared_ptr<NetConn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }

private:
  std::shared_ptr<NetConn> c_;
};

class NetConnReader final : public StreamReader {
public:
  explicit NetConnReader(std::shared_ptr<NetConn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Result<void> Close() override { return c_->Close(); }

private:
  std::shared_ptr<NetConn> c_;
};

}  // namespace

StreamWriterPtr WriterOf(std::shared_ptr<NetConn> c) { return std::make_shared<NetConnWriter>(std::move(c)); }
StreamReaderPtr ReaderOf(std::shared_ptr<NetConn> c) { return std::make_shared<NetConnReader>(std::move(c)); }

struct Conn::State {
  StreamWriterPtr writer;
  StreamReaderPtr reader;
  std::function<void()> onClose;
  std::mutex mu;
  bool closed = false;           // guarded by mu
  Addr local, remote;            // guarded by mu
  std::function<bool()> stopTimer;  // guarded by mu
  Context::CancelFunc timer;     // guarded by mu
  Context timerCtx;              // guarded by mu: the timer lives as long as a handle of it
  std::function<void()> onCleared;  // guarded by mu
};

Conn::Conn(StreamWriterPtr writer, StreamReaderPtr reader, std::function<void()> onClose, asio::any_io_executor ex)
    : st_(std::make_shared<State>()), ex_(std::move(ex)) {
  st_->writer = std::move(writer);
  st_->reader = std::move(reader);
  st_->onClose = std::move(onClose);
}

// Errors are dropped because a destructor cannot report them; after an earlier Close this does
// nothing.
Conn::~Conn() { (void)Close(); }

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  // The local copy keeps the reader alive across the suspension, even if the Conn is destroyed
  // meanwhile.
  auto r = st_->reader;
  co_return co_await r->Read(b);
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  auto w = st_->writer;
  co_return co_await w->Write(b);
}

Result<void> Conn::CloseShared(const std::shared_ptr<State>& st) {
  std::function<void()> onClose;
  std::function<bool()> stop;
  {
    std::lock_guard lk(st->mu);
    // A second caller gets success at once, possibly while the first is still closing the halves.
    if (st->closed) return {};
    st->closed = true;
    onClose = std::move(st->onClose);
    stop = std::move(st->stopTimer);
  }
  // Runs without the lock: the mutex is not recursive, and a close action may call back into this
  // connection.
  if (stop) stop();
  auto w = st->writer->Close();
  // The reader is closed even if the writer failed, and two errors are joined so that neither is
  // lost.
  auto r = st->reader->Close();
  if (onClose) onClose();
  if (!w && !r) return Fail(Error::Join({w.error(), r.error()}));
  if (!w) return w;
  return r;
}

Result<void> Conn::Close() { return CloseShared(st_); }

Addr Conn::LocalAddr() const {
  std::lock_guard lk(st_->mu);
  return st_->local;
}

Addr Conn::RemoteAddr() const {
  std::lock_guard lk(st_->mu);
  return st_->remote;
}

void Conn::SetAddrs(Addr local, Addr remote) {
  std::lock_guard lk(st_->mu);
  st_->local = std::move(local);
  st_->remote = std::move(remote);
}

void Conn::SetOnDeadlineCleared(std::function<void()> f) {
  std::lock_guard lk(st_->mu);
  st_->onCleared = std::move(f);
}

Result<void> Conn::SetDeadline(Deadline t) {
  std::function<bool()> stop;
  Context::CancelFunc old;
  Context oldCtx;
  std::function<void()> cleared;
  {
    std::lock_guard lk(st_->mu);
    // After closing, a deadline is accepted but arms nothing.
    if (st_->closed) return {};
    stop = std::move(st_->stopTimer);
    old = std::move(st_->timer);
    oldCtx = std::move(st_->timerCtx);
    if (t == kNoDeadline) cleared = std::move(st_->onCleared);
  }
  if (cleared) cleared();
  // The old timer's callback is stopped before its context ends, so ending it closes nothing.
  if (stop) stop();
  old();
  if (t == kNoDeadline) return {};
  // A time equal to now counts as past and closes without a timer.
  if (t <= std::chrono::steady_clock::now()) return Close();
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), t);
  // A strong pointer would let a pending deadline keep the State alive after its last owner is
  // gone.
  std::weak_ptr<State> weak = st_;
  auto s = ctx.AfterFunc([weak] {
    if (auto st = weak.lock()) (void)CloseShared(st);
  });
  std::lock_guard lk(st_->mu);
  st_->stopTimer = std::move(s);
  st_->timer = std::move(cancel);
  st_->timerCtx = std::move(ctx);
  return {};
}

}  // namespace lunvo::transport::xhttp
