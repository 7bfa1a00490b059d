/*
 * Write copies bytes into buf_ and arms a one-shot timer; when it fires, or when closeLater runs,
 * flush sends the buffer through write as one request. mu_ guards the buffer and the flags but is
 * released while a request is awaited, and sending_ then keeps writers and other flushes off buf_.
 * Each flush ends by waking the waiters on writeCond_, and flushErr_ hands them a failure.
 */
#include "transport/xhttp/packet_up.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

namespace lunvo::transport::xhttp {

std::shared_ptr<PacketUpWriter> PacketUpWriter::New(Context ctx, ConfigPtr cfg, std::string sessionID,
                                                    RoundTripperPtr transport, int64_t maxEachPostBytes,
                                                    Range minPostsIntervalMs) {
  auto w = std::shared_ptr<PacketUpWriter>(new PacketUpWriter());
  auto [c, cancel] = Context::WithCancel(ctx);
  w->ctx_ = c;
  w->cancel_ = std::move(cancel);
  w->cfg_ = std::move(cfg);
  w->sessionID_ = std::move(sessionID);
  w->transport_ = std::move(transport);
  // With a limit of 0 Write would find no room and loop without taking a byte.
  w->maxEachPostBytes_ = std::max<int64_t>(maxEachPostBytes, 1);
  w->interval_ = minPostsIntervalMs;
  w->ex_ = DefaultRuntime().ConnIo();
  w->buf_.reserve(static_cast<size_t>(std::min<int64_t>(w->maxEachPostBytes_, 1 << 20)));
  return w;
}

PacketUpWriter::~PacketUpWriter() = default;

// The caller holds mu_. The timer gets a weak pointer, so a long interval does not keep an
// abandoned writer alive.
void PacketUpWriter::armLocked() {
  if (timerArmed_) return;
  timerArmed_ = true;
  const auto d = std::chrono::milliseconds(interval_.Rand());
  asio::co_spawn(ex_, timerFired(weak_from_this(), timerGen_, d), logOnError);
}

Task<void> PacketUpWriter::timerFired(std::weak_ptr<PacketUpWriter> weak, uint64_t gen, std::chrono::milliseconds d) {
  (void)co_await Sleep(d);
  auto self = weak.lock();
  if (!self) co_return;
  {
    std::lock_guard lk(self->mu_);
    // Any flush raises timerGen_, so a timer armed at generation 0 that wakes at generation 1
    // gives up instead of cutting short a newer timer's interval.
    if (!self->timerArmed_ || self->timerGen_ != gen) co_return;
  }
  co_await self->flush();
}

// Success means collected, not sent. With a limit of 1,000,000, a write of 2,500,000 fills the
// buffer twice, waits for each send, and leaves 500,000 to the timer.
Task<Result<size_t>> PacketUpWriter::Write(std::span<const std::byte> b) {
  std::unique_lock lk(mu_);
  size_t off = 0;
  for (bool first = true;; first = false) {
    // A request under way holds the writer: nothing is collected until it has ended.
    while (sending_) {
      // Wait comes back with lk released, woken or not, so it must be locked again before any
      // member is read.
      const bool woken = co_await writeCond_.Wait(lk);
      lk.lock();
      if (!woken) co_return Fail(errors::Canceled());
    }
    if (flushErr_) co_return Fail(flushErr_);
    // Checked in the first round only, so a write already under way when Close is called can still
    // hand over its rest.
    if (first && closed_) co_return Fail(errors::ClosedPipe());
    if (off == b.size()) break;
    armLocked();
    const size_t room = static_cast<size_t>(maxEachPostBytes_) - std::min(buf_.size(), static_cast<size_t>(maxEachPostBytes_));
    const size_t n = std::min(b.size() - off, room);
    const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + off;
    buf_.insert(buf_.end(), p, p + n);
    off += n;
    if (buf_.size() >= static_cast<size_t>(maxEachPostBytes_)) {
      const bool woken = co_await writeCond_.Wait(lk);
      lk.lock();
      if (!woken) co_return Fail(errors::Canceled());
      if (flushErr_) co_return Fail(flushErr_);
    } else if (off == b.size()) {
      break;
    }
  }
  co_return b.size();
}

Task<void> PacketUpWriter::flush() {
  std::unique_lock lk(mu_);
  // One request at a time: a flush that finds one under way waits for it.
  while (sending_) {
    (void)co_await writeCond_.Wait(lk);
    lk.lock();
  }
  timerArmed_ = false;
  ++timerGen_;
  // Waiters are woken even when nothing is sent, so that they look at flushErr_ again.
  if (flushErr_ || buf_.empty()) {
    writeCond_.NotifyAll();
    co_return;
  }
  // The writer is held for the whole request (writers wait on sending_), so the request takes
  // the collection as it is and nothing joins it meanwhile.
  const uint64_t seq = seq_++;
  sending_ = true;
  // A mutex must be unlocked by the thread that locked it, and the coroutine may resume on another
  // one.
  lk.unlock();
  auto request = write(buf_, seq);
  auto r = co_await std::move(request);
  lk.lock();
  buf_.clear();  // the storage is kept
  sending_ = false;
  if (!r && !flushErr_) flushErr_ = r.error();
  writeCond_.NotifyAll();
}

Task<Result<void>> PacketUpWriter::write(std::span<const uint8_t> payload, uint64_t seq) {
  Request req;
  req.Method = cfg_->GetNormalizedUplinkHTTPMethod();
  req.URLHost = cfg_->Host;
  req.Path = cfg_->NormalizedPath();
  auto filled = cfg_->FillPacketRequest(req, sessionID_, std::to_string(seq), payload);
  if (!filled) co_return Fail(filled.error());
  req.Host = cfg_->Host;
  auto resp = co_await transport_->RoundTrip(ctx_, std::move(req));
  if (!resp) co_return Fail(resp.error());
  (void)co_await DrainBody(*resp->Body);
  resp->Body->Close();
  // Any other status is a failure, 204 included.
  if (resp->StatusCode != 200) co_return Failf("xhttp packet-up bad status: {}", resp->Status);
  co_return Result<void>{};
}

// The flush and the deadline both close the signal, so the wait ends with whichever comes first.
// Holding self by value keeps the writer alive until the transport is closed.
Task<void> PacketUpWriter::closeLater(std::shared_ptr<PacketUpWriter> self) {
  auto flushed = std::make_shared<Signal>(self->ex_, 1);
  asio::co_spawn(
      self->ex_,
      [](std::shared_ptr<PacketUpWriter> w, std::shared_ptr<Signal> done) -> Task<void> {
        // The writer and the signal are parameters, not captures: the coroutine frame keeps its
        // own copies, while the lambda object is gone after this statement.
        co_await w->flush();
        done->close();
      }(self, flushed),
      logOnError);
  auto [timeoutCtx, cancelTimeout] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto stop = timeoutCtx.AfterFunc([flushed] { flushed->close(); });
  (void)co_await flushed->async_receive(use_result);
  stop();
  self->cancel_();
  self->transport_->Close();
}

Result<void> PacketUpWriter::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  asio::co_spawn(ex_, closeLater(shared_from_this()), logOnError);
  return {};
}

uint64_t PacketUpWriter::SentForTest() const {
  std::lock_guard lk(mu_);
  return seq_;
}

}  // namespace lunvo::transport::xhttp
