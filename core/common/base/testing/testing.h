#pragma once
// Helpers shared by the engine's tests. Test-only: no engine library links this.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/netconn.h"
#include "common/base/socket_conn.h"

namespace lunvo::common::base::testing {

// Waits until cond holds, looking again every few milliseconds, for at most limit; gives its
// last value. For a state another thread reaches with no event a test could await (a count, a
// table's size, the process's descriptors).
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same from a coroutine: the looks are spaced by timers of the caller's executor, which stays
// free for the work being waited on.
Task<bool> EventuallyAsync(std::function<bool()> cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The bytes of a text, and the text of bytes.
inline std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::string text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A connected loopback TCP pair (client, server) as TcpConns on io.
std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> tcpPair(asio::io_context& io);

// The number of descriptors this process has open, to see that a test leaked none.
int openDescriptors();
// Of those, the ones that name a pipe.
int openPipes();

// An integer socket option of fd as the kernel reports it; -1000 - errno when the read fails.
int intOpt(int fd, int level, int opt);

// A stream connection whose operations do nothing: reads end with errors::EOF_(), writes take
// every byte, Close succeeds, addresses are empty, deadlines are accepted and ignored, and the
// executor is empty. Fakes derive from it (Face: NetConn or an interface that extends it) and
// override what they script.
template <class Face = NetConn>
class InertConn : public Face {
public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return std::unexpected(errors::EOF_()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return {}; }
};

// The datagram counterpart of InertConn.
template <class Face = NetPacketConn>
class InertPacketConn : public Face {
public:
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte>) override {
    co_return std::unexpected(errors::EOF_());
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return {}; }
};

// A fake clock that counts its monotonic reads. A timer task reads the clock on every look, so a
// count that grew proves the task looked at the fake time the clock shows now: a test moves the
// clock, waits for LooksPassed, then checks what the task did at that time.
class CountingClock final : public Clock {
public:
  WallTime Wall() const override { return fake_.Wall(); }
  MonoTime Mono() const override {
    ++reads_;
    return fake_.Mono();
  }
  void Advance(Duration d) { fake_.Advance(d); }
  // The time shown, read without counting as a look.
  MonoTime Peek() const { return fake_.Mono(); }
  int Reads() const { return reads_.load(); }
  // Waits (bounded, as Eventually) until the clock was read `looks` more times.
  bool LooksPassed(int looks = 5) const {
    const int from = reads_.load();
    return Eventually([&] { return reads_.load() >= from + looks; });
  }

private:
  FakeClock fake_;
  mutable std::atomic<int> reads_{0};
};

}  // namespace lunvo::common::base::testing
