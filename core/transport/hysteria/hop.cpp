/*
 * Offers one packet connection whose local socket and target server port change at intervals. New
 * checks its input and opens the first socket; start builds the State, then spawns a recvRoutine
 * for that socket and one hopRoutine. Each hop opens another socket with its own recvRoutine, and
 * the one before it keeps receiving until the next hop, so late replies still arrive. The
 * receivers feed one queue, which ReadFrom drains. Close sets the closed flag first and then wakes
 * the tasks, which hold the State by shared_ptr and end by themselves.
 */
#include "transport/hysteria/hop.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/base/channel.h"

namespace lunvo::transport::hysteria {

namespace {

std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: "443x", an empty string and "65536" all fail, while "0"
  // passes.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 0xFFFF) return std::nullopt;
  return uint16_t(v);
}

// Empty pieces are kept: "1,,2" gives three and an empty text gives one empty piece, which
// parsePort then rejects. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

using Buf = std::shared_ptr<Bytes>;
using Queue = BasicChannel<Buf, size_t>;

}  // namespace

// One bad entry fails the whole list. "443,5000-5002" gives 443, 5000, 5001 and 5002. Duplicates
// stay, so a port named twice is drawn twice as often.
Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  for (auto entry : split(text, ',')) {
    if (entry.find('-') != std::string_view::npos) {
      auto parts = split(entry, '-');
      std::optional<uint16_t> a, b;
      // With more than one dash, as in "1-2-3", both ends stay unset and the entry is refused
      // below.
      if (parts.size() == 2) {
        a = parsePort(parts[0]);
        b = parsePort(parts[1]);
      }
      if (!a || !b) return std::unexpected(Error::New("invalid port range"));
      // The ends may come in either order: "5002-5000" means the same as "5000-5002".
      const auto [lo, hi] = std::minmax(*a, *b);
      // The counter is wider than a port on purpose: with 16 bits, a range ending at 65535 would
      // wrap to 0 and never finish.
      for (uint32_t p = lo; p <= hi; ++p) ports.push_back(uint16_t(p));
    } else {
      auto p = parsePort(entry);
      if (!p) return std::unexpected(Error::New("invalid port"));
      ports.push_back(*p);
    }
  }
  if (ports.empty()) return std::unexpected(Error::New("invalid port"));
  return ports;
}

struct ObfsUDPHopClientPacketConn::State {
  State(asio::any_io_executor ex) : ex(ex), queue(ex, kHopQueueCapacity) {}

  const asio::any_io_executor ex;
  std::shared_ptr<const Obfuscator> obfs;
  std::shared_ptr<PacketDialer> dialer;
  AddrPort resolved;
  Addr serverAddr;
  Duration interval{};     // the shortest wait between hops
  Duration maxInterval{};  // the longest; equal to interval for a fixed period
  HopTimers timers;
  Context ctx;  // ends at Close, which ends the hop task
  Context::CancelFunc cancel;
  Queue queue;
  std::atomic<uint64_t> dropped{0};

  mutable std::mutex mu;
  // cur sends and receives, prev only receives. prev is null until the first hop, and both are
  // null after Close.
  std::shared_ptr<NetPacketConn> prev, cur;  // guarded by mu
  // Emptied by Close, so closed must be checked under the same lock before indexing.
  std::vector<AddrPort> serverAddrs;         // guarded by mu
  size_t addrIndex = 0;                      // guarded by mu
  int readBufferSize = 0, writeBufferSize = 0;  // guarded by mu
  bool closed = false;                       // guarded by mu
  std::mt19937_64 rng{std::random_device{}()};  // guarded by mu

  // Separate from mu, so buffer traffic does not wait for hops and writes.
  std::mutex poolMu;
  std::vector<Buf> pool;  // guarded by poolMu

  // Buffers keep their full size when reused; the received length travels beside them in the
  // queue.
  Buf takeBuf() {
    std::lock_guard lk(poolMu);
    if (pool.empty()) return std::make_shared<Bytes>(kObfsBufferSize);
    Buf b = std::move(pool.back());
    pool.pop_back();
    return b;
  }
  void giveBuf(Buf b) {
    std::lock_guard lk(poolMu);
    pool.push_back(std::move(b));
  }

  std::shared_ptr<NetPacketConn> wrap(NetPacketConnPtr sock) const {
    if (obfs) return std::make_shared<ObfsUDPConn>(std::move(sock), obfs);
    return std::shared_ptr<NetPacketConn>(std::move(sock));
  }
  // The caller holds mu, except in start, where no task shares the state yet. The list must not be
  // empty, or size() - 1 would wrap. The same port may be drawn twice running.
  size_t drawIndex() { return std::uniform_int_distribution<size_t>(0, serverAddrs.size() - 1)(rng); }
  // Takes mu itself for the generator, so it must not be called with mu held. Bounds of 10 s and
  // 30 s give any duration from 10 s to 30 s inclusive.
  Duration drawInterval() {
    if (maxInterval <= interval) return interval;
    std::lock_guard lk(mu);
    return Duration(std::uniform_int_distribution<Duration::rep>(interval.count(), maxInterval.count())(rng));
  }
  const Clock& clock() const { return timers.clock ? *timers.clock : ProcessClock(); }
};

namespace {

using State = ObfsUDPHopClientPacketConn::State;

Result<void> setBuffer(NetPacketConn* c, int size, bool receive) {
  auto* raw = c ? c->RawUdpSocket() : nullptr;
  // A null connection, or one without a raw socket, counts as success, so callers can pass prev
  // before the first hop.
  if (!raw) return {};
  boost::system::error_code ec;
  if (receive) raw->set_option(asio::socket_base::receive_buffer_size(size), ec);
  else raw->set_option(asio::socket_base::send_buffer_size(size), ec);
  if (ec) return std::unexpected(FromErrorCode(ec));
  return {};
}

// One per socket: every datagram goes to the shared queue, or is dropped when the queue is full.
// Ends at the socket's first read error (it was closed).
Task<void> recvRoutine(std::shared_ptr<State> s, std::shared_ptr<NetPacketConn> sock) {
  for (;;) {
    Buf b = s->takeBuf();
    auto r = co_await sock->ReadFrom(*b);
    if (!r) co_return;
    // The queue gets a copy of the pointer, so after a refused send b is still valid and can go
    // back to the pool.
    if (!s->queue.try_send({}, b, r->first)) {
      ++s->dropped;
      s->giveBuf(std::move(b));
    }
  }
}

void startRecv(const std::shared_ptr<State>& s, std::shared_ptr<NetPacketConn> sock) {
  // Fetched before the call, because sock is moved in the same argument list and the order of
  // evaluation there is not fixed.
  auto ex = sock->GetExecutor();
  asio::co_spawn(ex, recvRoutine(s, std::move(sock)), logOnError);
}

Task<void> hop(std::shared_ptr<State> s) {
  {
    std::lock_guard lk(s->mu);
    if (s->closed) co_return;
  }
  // Opened without the lock, as this can suspend. Close may run meanwhile, which is why closed is
  // checked again below.
  auto opened = co_await s->dialer->ListenPacket(s->resolved);
  if (!opened) co_return;  // the old sockets stay; the next hop tries again
  auto fresh = s->wrap(std::move(*opened));
  std::shared_ptr<NetPacketConn> retired;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) {
      retired = fresh;
    } else {
      // With A in prev, B in cur and C fresh, A is retired, B becomes prev and C becomes cur. On
      // the first hop nothing is retired.
      retired = std::exchange(s->prev, std::move(s->cur));
      s->cur = fresh;
      // A new socket starts with system defaults, so sizes set earlier are applied again; zero
      // means none was set.
      if (s->readBufferSize > 0) (void)setBuffer(s->cur.get(), s->readBufferSize, true);
      if (s->writeBufferSize > 0) (void)setBuffer(s->cur.get(), s->writeBufferSize, false);
      // Drawn under the same lock as the socket change, so a write sees either the old pair of
      // socket and port or the new one.
      s->addrIndex = s->drawIndex();
    }
  }
  // Closed outside the lock; this also ends the recvRoutine of the retired socket.
  if (retired) (void)retired->Close();
  if (retired != fresh) startRecv(s, std::move(fresh));
}

Task<void> hopRoutine(std::shared_ptr<State> s) {
  using namespace asio::experimental::awaitable_operators;
  auto next = s->clock().Mono() + s->drawInterval();
  for (;;) {
    const auto now = s->clock().Mono();
    // With a tick set, the clock is looked at once per tick, so one that does not follow real time
    // is noticed. Otherwise the task sleeps for the time left, at least 1 ms.
    Duration wait = s->timers.tick.count() > 0 ? Duration(s->timers.tick)
                                               : std::max<Duration>(next - now, std::chrono::milliseconds(1));
    auto ctx = s->ctx;
    (void)co_await OnStrand(Sleep(wait) || ctx.Done());
    // Close cancels the context, which cuts the sleep short and ends the task here.
    if (s->ctx.IsDone()) co_return;
    const auto at = s->clock().Mono();
    if (at < next) continue;
    // As a ticker: one hop per look however late, the missed ticks dropped.
    while (next <= at) next += s->drawInterval();
    // next has already moved on, so the time spent opening a socket does not shift the schedule.
    // With a 10 s interval, a hop due at 10 s but seen at 35 s runs once and the next is due at 40
    // s.
    co_await hop(s);
  }
}

}  // namespace

Task<Result<std::unique_ptr<ObfsUDPHopClientPacketConn>>> ObfsUDPHopClientPacketConn::New(
    std::string serverAddr, std::string ports, Duration hopInterval, std::shared_ptr<const Obfuscator> obfs,
    std::shared_ptr<PacketDialer> dialer, HopTimers timers) {
  auto list = ParsePorts(ports);
  if (!list) co_return std::unexpected(list.error());
  // With an interval of zero, the catch-up loop in hopRoutine would never get past the current
  // time.
  if (hopInterval <= Duration::zero())
    co_return std::unexpected(Error::New("hysteria: the port-hopping interval must be positive"));
  auto resolved = co_await dialer->RemoteAddr(serverAddr);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto sock = co_await dialer->ListenPacket(*resolved);
  if (!sock) co_return std::unexpected(sock.error());

  // ReadFrom reports this text address as the source of each datagram. Passing the interval as
  // both bounds makes the period fixed.
  co_return start(std::move(*sock), *resolved, Addr::Text("udp-hop", serverAddr), *list, hopInterval, hopInterval,
                  std::move(obfs), std::move(dialer), std::move(timers));
}

Task<Result<std::unique_ptr<ObfsUDPHopClientPacketConn>>> ObfsUDPHopClientPacketConn::New(
    AddrPort server, std::vector<uint16_t> ports, Duration minInterval, Duration maxInterval,
    std::shared_ptr<const Obfuscator> obfs, std::shared_ptr<PacketDialer> dialer, HopTimers timers) {
  if (ports.empty()) co_return std::unexpected(Error::New("invalid port"));
  if (minInterval <= Duration::zero() || maxInterval < minInterval)
    co_return std::unexpected(Error::New("hysteria: the port-hopping interval must be positive"));
  auto sock = co_await dialer->ListenPacket(server);
  if (!sock) co_return std::unexpected(sock.error());
  co_return start(std::move(*sock), server, Addr::Udp(server), ports, minInterval, maxInterval, std::move(obfs),
                  std::move(dialer), std::move(timers));
}

std::unique_ptr<ObfsUDPHopClientPacketConn> ObfsUDPHopClientPacketConn::start(
    NetPacketConnPtr sock, AddrPort resolved, Addr reported, const std::vector<uint16_t>& ports, Duration minInterval,
    Duration maxInterval, std::shared_ptr<const Obfuscator> obfs, std::shared_ptr<PacketDialer> dialer,
    HopTimers timers) {
  // The executor is taken from the socket while sock still owns it; it is moved away further down.
  auto s = std::make_shared<State>(sock->GetExecutor());
  s->obfs = std::move(obfs);
  s->dialer = std::move(dialer);
  s->resolved = resolved;
  s->serverAddr = std::move(reported);
  s->interval = minInterval;
  s->maxInterval = maxInterval;
  s->timers = std::move(timers);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s->ctx = ctx;
  s->cancel = std::move(cancel);
  for (uint16_t p : ports) s->serverAddrs.emplace_back(resolved.Addr(), p);
  s->addrIndex = s->drawIndex();
  s->cur = s->wrap(std::move(sock));
  // The state is complete by now, as the tasks started here and below use it at once.
  startRecv(s, s->cur);
  asio::co_spawn(s->ex, hopRoutine(s), logOnError);
  return std::make_unique<ObfsUDPHopClientPacketConn>(std::move(s));
}

ObfsUDPHopClientPacketConn::ObfsUDPHopClientPacketConn(std::shared_ptr<State> s) : s_(std::move(s)) {}

ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { (void)Close(); }

Task<Result<std::pair<size_t, Addr>>> ObfsUDPHopClientPacketConn::ReadFrom(std::span<std::byte> buf) {
  co_await QuietCancellation();
  // Keeps the state alive while the receive is suspended, even if this object goes away.
  auto s = s_;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) co_return std::unexpected(errors::NetClosed());
  }
  auto [ec, b, n] = co_await s->queue.async_receive(use_result);
  bool closed;
  {
    // Close may have come during the wait. The flag is looked at before ec, so a closed connection
    // is reported as closed and only other failures as cancelled.
    std::lock_guard lk(s->mu);
    closed = s->closed;
  }
  if (closed) co_return std::unexpected(errors::NetClosed());
  if (ec) co_return std::unexpected(errors::Canceled());
  const size_t m = std::min(n, buf.size());
  if (m) std::memcpy(buf.data(), b->data(), m);
  // Given back only after the copy, or another socket's read could overwrite the bytes.
  s->giveBuf(std::move(b));
  co_return std::pair{m, s->serverAddr};
}

// The caller's address is ignored: the target is the server port drawn at the last hop. The lock
// covers only picking socket and target, not the send.
Task<Result<size_t>> ObfsUDPHopClientPacketConn::WriteTo(std::span<const std::byte> buf, const Addr&) {
  std::shared_ptr<NetPacketConn> cur;
  Addr to;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) co_return std::unexpected(errors::NetClosed());
    cur = s_->cur;
    to = Addr::Udp(s_->serverAddrs[s_->addrIndex]);
  }
  // The socket stays open while this write runs: a hop retires it to `prev`, and only the
  // hop after that closes it.
  co_return co_await cur->WriteTo(buf, to);
}

Result<void> ObfsUDPHopClientPacketConn::Close() {
  std::shared_ptr<NetPacketConn> prev, cur;
  {
    std::lock_guard lk(s_->mu);
    // Later calls, including the destructor's, succeed without doing anything.
    if (s_->closed) return {};
    s_->closed = true;
    // Taken out under the lock, so a hop in progress finds closed set and closes its own new
    // socket instead of storing it.
    prev = std::move(s_->prev);
    cur = std::move(s_->cur);
    s_->serverAddrs.clear();
  }
  s_->cancel();
  s_->queue.close();
  if (prev) (void)prev->Close();
  // cur is set from start on and only the first Close takes it, so it is not null here. Its result
  // is the one reported.
  return cur->Close();
}

Addr ObfsUDPHopClientPacketConn::LocalAddr() const {
  std::lock_guard lk(s_->mu);
  // After Close there is no socket left and an empty address is returned.
  return s_->cur ? s_->cur->LocalAddr() : Addr();
}

asio::any_io_executor ObfsUDPHopClientPacketConn::GetExecutor() const { return s_->ex; }

Result<void> ObfsUDPHopClientPacketConn::SetReadBuffer(int size) {
  std::lock_guard lk(s_->mu);
  // Remembered for the sockets of later hops. The present ones are set at once, and only the
  // result for cur is returned.
  s_->readBufferSize = size;
  (void)setBuffer(s_->prev.get(), size, true);
  return setBuffer(s_->cur.get(), size, true);
}

Result<void> ObfsUDPHopClientPacketConn::SetWriteBuffer(int size) {
  std::lock_guard lk(s_->mu);
  s_->writeBufferSize = size;
  (void)setBuffer(s_->prev.get(), size, false);
  return setBuffer(s_->cur.get(), size, false);
}

uint64_t ObfsUDPHopClientPacketConn::DroppedDatagrams() const { return s_->dropped.load(); }

}  // namespace lunvo::transport::hysteria
