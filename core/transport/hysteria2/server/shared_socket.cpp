/*
 * Splits one UDP socket into two faces that share a State through a shared_ptr. The socket is read
 * in SharedPacketConn::ReadFrom alone, which queues STUN datagrams for SideConn and returns the
 * rest, so the side face receives nothing unless the main face is being read. Writes from both
 * faces meet in State::write under one mutex. Closing the main face marks the State closed, wakes
 * those waiting on it, then closes the socket.
 */
#include "transport/hysteria2/server/shared_socket.h"

#include <atomic>
#include <vector>

#include "common/base/async_lock.h"
#include "transport/hysteria2/realm/stun.h"

namespace lunvo::transport::hysteria2 {

struct SharedPacketConn::State {
  explicit State(NetPacketConnPtr&& in)
      : inner(std::move(in)), writeMu(inner->GetExecutor()), side(inner->GetExecutor(), kSideQueue) {}
  // Must stay declared before writeMu and side: members are built in declaration order, and both
  // take their executor from it.
  NetPacketConnPtr inner;
  AsyncMutex writeMu;
  Channel<std::pair<std::vector<std::byte>, Addr>> side;
  std::atomic<bool> closed{false};

  Task<Result<size_t>> write(std::span<const std::byte> buf, const Addr& to) {
    auto guard = co_await writeMu.Scoped();
    if (!guard) co_return Fail(closed ? errors::NetClosed() : errors::Canceled());
    co_return co_await inner->WriteTo(buf, to);
  }
  void close() {
    // The flag is set before the mutex and queue are closed, so a waiter woken by either reports
    // NetClosed rather than Canceled. A second call returns here.
    if (closed.exchange(true)) return;
    writeMu.Close();
    side.close();
  }
};

namespace {

class SideConn final : public NetPacketConn {
public:
  explicit SideConn(std::shared_ptr<SharedPacketConn::State> st) : st_(std::move(st)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    co_await QuietCancellation();
    auto [ec, got] = co_await st_->side.async_receive(use_result);
    if (ec) co_return Fail(st_->closed ? errors::NetClosed() : errors::Canceled());
    // A datagram longer than buf is cut: 32 queued bytes read into a 20-byte buffer give 20, and
    // the other 12 are lost.
    const size_t n = std::min(buf.size(), got.first.size());
    std::copy_n(got.first.begin(), n, buf.begin());
    co_return std::pair{n, std::move(got.second)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    if (st_->closed) co_return Fail(errors::NetClosed());
    co_return co_await st_->write(buf, to);
  }
  // The socket is the listener's: closing this face leaves it open.
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return st_->inner->LocalAddr(); }
  // Accepted without effect, since a deadline set on inner would apply to the main face too.
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return st_->inner->GetExecutor(); }

private:
  std::shared_ptr<SharedPacketConn::State> st_;
};

}  // namespace

SharedPacketConn::SharedPacketConn(NetPacketConnPtr&& inner) : st_(std::make_shared<State>(std::move(inner))) {}

SharedPacketConn::~SharedPacketConn() { (void)Close(); }

Task<Result<std::pair<size_t, Addr>>> SharedPacketConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    auto r = co_await st_->inner->ReadFrom(buf);
    if (!r) co_return r;
    const auto got = std::span<const std::byte>(buf).first(r->first);
    if (!realm::LooksLikeSTUN({reinterpret_cast<const uint8_t*>(got.data()), got.size()})) co_return r;
    // A STUN answer: the realm's, never QUIC's.
    (void)st_->side.try_send(error_code{}, std::pair{std::vector<std::byte>(got.begin(), got.end()), r->second});
  }
}

Task<Result<size_t>> SharedPacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  // The task refers to buf and to without copying them, so both must stay alive until it has
  // finished.
  return st_->write(buf, to);
}

Result<void> SharedPacketConn::Close() {
  st_->close();
  return st_->inner->Close();
}

Addr SharedPacketConn::LocalAddr() const { return st_->inner->LocalAddr(); }
Result<void> SharedPacketConn::SetDeadline(Deadline t) { return st_->inner->SetDeadline(t); }
Result<void> SharedPacketConn::SetReadDeadline(Deadline t) { return st_->inner->SetReadDeadline(t); }
Result<void> SharedPacketConn::SetWriteDeadline(Deadline t) { return st_->inner->SetWriteDeadline(t); }
asio::any_io_executor SharedPacketConn::GetExecutor() const { return st_->inner->GetExecutor(); }

// Faces from repeated calls share one queue, so a STUN answer reaches just one of them.
std::shared_ptr<NetPacketConn> SharedPacketConn::Side() const { return std::make_shared<SideConn>(st_); }

}  // namespace lunvo::transport::hysteria2
