/*
 * Draws a random end time, then reads a connection into a small discarded buffer until that time,
 * a read error or end of stream. The loop never checks the clock: a timer closes conn, and the
 * failing read breaks the loop.
 */
#include "listener/kit/drain.h"

#include <algorithm>
#include <array>
#include <random>

#include "listener/kit/kit.h"

namespace lunvo::listener::kit {

std::chrono::steady_clock::time_point DrainEnd(std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration left, double u) {
  using D = std::chrono::steady_clock::duration;
  left = std::max(left, D::zero());
  const D floor = std::chrono::duration_cast<D>(kDrainFloor);
  if (left <= floor) return now + left;
  u = std::clamp(u, 0.0, 1.0);
  // With 30 s left and u = 0.5, half of the 25 s beyond the floor is added to 5 s, so the drain
  // ends 17.5 s after now.
  const auto span = double((left - floor).count());
  return now + floor + D(static_cast<D::rep>(span * u));
}

namespace {

double draw() {
  // One engine per thread, so concurrent drains draw without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

Task<void> DrainAfterFailedAuth(std::shared_ptr<NetConn> conn, NetConn* from) {
  NetConn& src = from ? *from : *conn;
  const auto end = DrainEnd(std::chrono::steady_clock::now(), HandshakeTimeout(), draw());
  // Closing the connection at the end wakes the pending read; the connection's own deadline is
  // left as it is, so the drain never outlasts it.
  auto timed = Context::WithDeadline(Context::Background(), end);
  auto stop = timed.first.AfterFunc([conn] { (void)conn->Close(); });
  std::array<std::byte, kDrainBufferSize> buf;
  for (;;) {
    auto n = co_await src.Read(buf);
    if (!n || *n == 0) break;
  }
  (void)stop();
  (void)conn->Close();
}

Task<void> DrainAfterFailedAuth(NetConnPtr conn, NetConn* from) {
  return DrainAfterFailedAuth(std::shared_ptr<NetConn>(std::move(conn)), from);
}

}  // namespace lunvo::listener::kit
