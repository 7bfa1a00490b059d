#include "common/base/socket_conn.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace lunvo {
namespace {

using namespace std::chrono_literals;
using common::base::testing::Eventually;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class SocketConnTest : public testing::Test {
protected:
  Runtime rt{4};

  // A connected pair over loopback.
  std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> pair() {
    tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(rt.io());
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    return {std::make_unique<TcpConn>(std::move(client)), std::make_unique<TcpConn>(std::move(server))};
  }
};

TEST_F(SocketConnTest, ReadWriteAndAddresses) {
  auto [c, s] = pair();
  EXPECT_EQ(c->RemoteAddr(), s->LocalAddr());
  EXPECT_EQ(c->RemoteAddr().Network(), "tcp");
  auto w = RunSync(rt.executor(), c->Write(bytes("hello")));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  std::array<std::byte, 16> buf{};
  auto r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *r), "hello");
}

TEST_F(SocketConnTest, PassedDeadlineFailsAtOnceAndPendingReadTimesOut) {
  auto [c, s] = pair();
  std::array<std::byte, 16> buf{};
  ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  auto r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded()));
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().Timeout());

  // A deadline set while the read is already waiting ends it.
  ASSERT_TRUE(s->SetReadDeadline(kNoDeadline));
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  });
  r = RunSync(rt.executor(), s->Read(buf));
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());

  // Clearing the deadline makes the connection usable again.
  ASSERT_TRUE(s->SetReadDeadline(kNoDeadline));
  ASSERT_TRUE(RunSync(rt.executor(), c->Write(bytes("x"))));
  r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

TEST_F(SocketConnTest, DeadlineSetDuringABlockedWriteEndsIt) {
  auto [c, s] = pair();
  // The peer never reads, so a large write blocks once the socket buffers are full.
  std::vector<std::byte> big(64 << 20);
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    (void)c->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  });
  auto w = RunSync(rt.executor(), c->Write(big));
  setter.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errors::DeadlineExceeded()));
}

// A write that part of its buffer left before the peer reset the connection fails with the
// reset, and says how many bytes went out (the traffic counters add them).
TEST_F(SocketConnTest, AWriteCutByAResetSaysHowMuchWentOut) {
  auto [c, s] = pair();
  const int cfd = c->RawTcpSocket()->native_handle();
  const int sfd = s->RawTcpSocket()->native_handle();
  std::vector<std::byte> big(64 << 20);
  auto w = std::async(std::launch::async, [&] { return RunSync(rt.executor(), c->Write(big)); });
  // The write has started once bytes wait in the sender's queue; the peer then resets.
  int queued = 0;
  ASSERT_TRUE(Eventually([&] { return ::ioctl(cfd, SIOCOUTQ, &queued) == 0 && queued > 0; }));
  ASSERT_GT(queued, 0);
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(sfd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  (void)s->Close();
  ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasCode(std::errc::connection_reset) || r.error().HasCode(std::errc::broken_pipe))
      << r.error().message();
  const size_t moved = errors::MovedBefore(r.error());
  EXPECT_GE(moved, size_t(queued));
  EXPECT_LT(moved, big.size());
}

TEST_F(SocketConnTest, UdpDeadlineSetDuringAPendingRead) {
  udp::socket a(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpConn ua(std::move(a));
  std::array<std::byte, 64> buf{};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    (void)ua.SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  });
  auto r = RunSync(rt.executor(), ua.ReadFrom(buf));
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
}

TEST_F(SocketConnTest, CloseFromAnotherThreadWakesPendingRead) {
  auto [c, s] = pair();
  std::array<std::byte, 16> buf{};
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    (void)s->Close();
  });
  auto r = RunSync(rt.executor(), s->Read(buf));
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed()));
  EXPECT_TRUE(s->Close());  // idempotent
}

// Parks in a wait that takes no cancellation (as a completed hand-off or a hop back does: a
// cancellation arriving then is only recorded in the coroutine's state), then reads.
Task<Result<size_t>> readAfterAParkedWait(asio::steady_timer* park, std::atomic<bool>* parked,
                                          std::function<Task<Result<size_t>>()> read) {
  co_await QuietCancellation();
  *parked = true;
  (void)co_await park->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_result));
  co_return co_await read();
}

// A caller on another executor (the control thread here) whose cancellation came while it was
// not in a cancellable wait: its next read of a connection on an io thread must end canceled,
// not wait for a peer that says nothing, and must take nothing from the stream.
TEST_F(SocketConnTest, ACancellationThatCameBeforeTheHopEndsTheRead) {
  enum class Via { Read, RawIo, UdpReadFrom };
  for (Via via : {Via::Read, Via::RawIo, Via::UdpReadFrom}) {
    SCOPED_TRACE(int(via));
    std::array<std::byte, 8> buf{};
    auto [c, s] = pair();
    udp::socket us(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint udpLocal = us.local_endpoint();
    UdpConn u(std::move(us));
    // RawIo borrows its function for the whole call.
    const RawIoFn recvSome = [&](int fd) -> long { return ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT); };
    std::function<Task<Result<size_t>>()> read;
    switch (via) {
      case Via::Read: read = [&] { return s->Read(buf); }; break;
      case Via::RawIo: read = [&] { return s->RawIo(WaitFor::Read, false, recvSome); }; break;
      case Via::UdpReadFrom:
        read = [&]() -> Task<Result<size_t>> {
          auto r = co_await u.ReadFrom(buf);
          if (!r) co_return std::unexpected(r.error());
          co_return r->first;
        };
        break;
    }
    asio::cancellation_signal sig;
    std::atomic<bool> parked{false};
    asio::steady_timer park(rt.executor(), std::chrono::steady_clock::time_point::max());
    std::promise<Result<size_t>> done;
    asio::co_spawn(rt.executor(), readAfterAParkedWait(&park, &parked, read),
                   asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, Result<size_t> r) {
                     done.set_value(std::move(r));
                   }));
    ASSERT_TRUE(Eventually([&] { return parked.load(); }));
    // Queued behind the step that parked the coroutine, so it is surely suspended by then.
    asio::post(rt.executor(), [&] {
      sig.emit(asio::cancellation_type::terminal);
      park.cancel();
    });
    auto f = done.get_future();
    const bool ended = f.wait_for(5s) == std::future_status::ready;
    if (!ended) {
      // Release the lost read so that nothing outlives the case.
      (void)s->Close();
      (void)u.Close();
    }
    auto r = f.get();
    ASSERT_TRUE(ended) << "the read waited on after its caller's cancellation";
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::Canceled())) << r.error().message();

    // Nothing was taken: the next read gets what the peer sends now.
    if (via == Via::UdpReadFrom) {
      udp::socket sender(rt.io(), udp::v4());
      sender.send_to(asio::buffer("x", 1), udpLocal);
    } else {
      ASSERT_TRUE(RunSync(rt.executor(), c->Write(bytes("x"))));
    }
    auto again = RunSync(rt.executor(), read());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 1u);
    EXPECT_EQ(static_cast<char>(buf[0]), 'x');
  }
}

TEST_F(SocketConnTest, CloseWriteGivesPeerEofAndKeepsReading) {
  auto [c, s] = pair();
  ASSERT_TRUE(c->CloseWrite());
  std::array<std::byte, 16> buf{};
  auto r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::EOF_()));
  ASSERT_TRUE(RunSync(rt.executor(), s->Write(bytes("back"))));
  r = RunSync(rt.executor(), c->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
}

TEST_F(SocketConnTest, UdpRoundTripAndReadDeadline) {
  udp::socket a(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpConn ua(std::move(a)), ub(std::move(b));
  ASSERT_TRUE(RunSync(rt.executor(), ua.WriteTo(bytes("ping"), ub.LocalAddr())));
  std::array<std::byte, 64> buf{};
  auto r = RunSync(rt.executor(), ub.ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 4u);
  EXPECT_EQ(r->second, ua.LocalAddr());
  ASSERT_TRUE(ub.SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  r = RunSync(rt.executor(), ub.ReadFrom(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
  auto bad = RunSync(rt.executor(), ua.WriteTo(bytes("x"), Addr::Socks("example.com", 53, "udp")));
  EXPECT_FALSE(bad);
}

// A peer streaming small writes, each its own segment for a reader that keeps up: 1 KiB every
// few microseconds (straight on the descriptor, spun rather than slept, so the pace holds), then
// nothing more on an open connection.
void streamPieces(TcpConn& c, size_t total) {
  const std::vector<std::byte> piece(1024, std::byte{'s'});
  for (size_t sent = 0; sent < total;) {
    const long n = ::send(c.NativeHandle(), piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      pollfd p{c.NativeHandle(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    sent += size_t(n);
    const auto until = std::chrono::steady_clock::now() + 4us;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

int lowWater(const TcpConn& c) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(c.NativeHandle(), SOL_SOCKET, SO_RCVLOWAT, &v, &len);
  return v;
}

// Batched reads on a stream of small writes: every byte arrives in order, the burst's tail,
// smaller than a batch, too (within the bound, not at a next write that never comes), and
// between reads the socket's low-water mark is the usual 1.
TEST_F(SocketConnTest, ReadBatchingDeliversEveryByteAndTheTail) {
  auto [c, s] = pair();
  int one = 1;
  ::setsockopt(c->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  s->EnableReadBatching();
  const size_t total = 16 * TcpConn::kReadBatchStream + 300;
  std::thread writer([&, c = c.get()] { streamPieces(*c, total); });
  std::vector<std::byte> buf(256 * 1024);
  size_t got = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (got < total && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + 5s));
    auto n = RunSync(rt.executor(), s->Read(buf));
    ASSERT_TRUE(n) << n.error().message() << " after " << got << " of " << total << " bytes";
    got += *n;
    EXPECT_EQ(lowWater(*s), 1);
  }
  writer.join();
  EXPECT_EQ(got, total);
}

// The batch follows the stream's pace: halved when the bound ended the wait, doubled when it
// filled in under half the bound, kept otherwise, always within its limits.
TEST(ReadBatchSize, FollowsThePace) {
  constexpr auto kMin = TcpConn::kReadBatchMin, kMax = TcpConn::kReadBatchBytes;
  const auto quick = TcpConn::kReadBatchWait / 4, slow = TcpConn::kReadBatchWait * 3 / 4;
  struct Case {
    size_t batch;
    bool bound_ended;
    std::chrono::steady_clock::duration waited;
    size_t next;
  };
  const Case cases[] = {
      {kMax, true, TcpConn::kReadBatchWait, kMax / 2}, {kMin * 2, true, TcpConn::kReadBatchWait, kMin},
      {kMin, true, TcpConn::kReadBatchWait, kMin},     {kMax / 2, false, quick, kMax},
      {kMax, false, quick, kMax},                      {kMax / 2, false, slow, kMax / 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TcpConn::NextReadBatch(c.batch, c.bound_ended, c.waited), c.next)
        << c.batch << " " << c.bound_ended << " " << std::chrono::duration_cast<std::chrono::microseconds>(c.waited).count();
  }
}


}  // namespace
}  // namespace lunvo

namespace lunvo {
namespace {

// A read raced with `||` against a timer ends canceled when the timer wins, with or without a
// (far) deadline of its own: the deadline race inside the operation must not turn the
// awaiter's cancellation into a time-out, nor swallow it.
struct RaceCase {
  std::string_view name;
  bool udp;
  bool farDeadline;
};

class SocketRaceTest : public testing::TestWithParam<RaceCase> {
protected:
  Runtime rt{4};
};

Task<std::pair<bool, Result<size_t>>> raceRead(std::function<Task<Result<size_t>>()> read) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await OnStrand(read() || Sleep(30ms));
  if (r.index() == 0) co_return std::pair{false, std::get<0>(std::move(r))};
  co_return std::pair{true, Result<size_t>(std::unexpected(errors::Canceled()))};
}

TEST_P(SocketRaceTest, LosingReadEndsCanceledAndTheNextOneWorks) {
  const RaceCase& c = GetParam();
  std::array<std::byte, 8> buf{};
  std::unique_ptr<TcpConn> client, server;
  std::unique_ptr<UdpConn> udpConn;
  udp::endpoint udpLocal;
  std::function<Task<Result<size_t>>()> read;
  if (c.udp) {
    udp::socket s(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udpLocal = s.local_endpoint();
    udpConn = std::make_unique<UdpConn>(std::move(s));
    if (c.farDeadline) {
      ASSERT_TRUE(udpConn->SetReadDeadline(std::chrono::steady_clock::now() + 1h));
    }
    read = [&]() -> Task<Result<size_t>> {
      auto r = co_await udpConn->ReadFrom(buf);
      if (!r) co_return std::unexpected(r.error());
      co_return r->first;
    };
  } else {
    tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket cs(rt.io());
    cs.connect(acc.local_endpoint());
    client = std::make_unique<TcpConn>(std::move(cs));
    server = std::make_unique<TcpConn>(acc.accept());
    if (c.farDeadline) {
      ASSERT_TRUE(server->SetReadDeadline(std::chrono::steady_clock::now() + 1h));
    }
    read = [&]() { return server->Read(buf); };
  }
  auto start = std::chrono::steady_clock::now();
  auto [timerWon, r] = RunSync(rt.executor(), raceRead(read));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(timerWon);

  // The cancelled read took nothing: the next one gets the byte sent now.
  if (c.udp) {
    udp::socket sender(rt.io(), udp::v4());
    sender.send_to(asio::buffer("x", 1), udpLocal);
  } else {
    ASSERT_TRUE(RunSync(rt.executor(), client->Write(bytes("x"))));
  }
  auto again = RunSync(rt.executor(), read());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(static_cast<char>(buf[0]), 'x');
}

INSTANTIATE_TEST_SUITE_P(Socket, SocketRaceTest,
                         testing::Values(RaceCase{"tcp", false, false}, RaceCase{"tcp_far_deadline", false, true},
                                         RaceCase{"udp", true, false}, RaceCase{"udp_far_deadline", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

using ConnStrand = asio::strand<asio::any_io_executor>;

// On an executor that no runtime owns (whose threads are unknown), a new connection gets a
// strand of its own straight on the io executor, also when it is made from a strand: the
// connection does not queue behind what runs there.
TEST(NewConnExecutorTest, IsAFreshStrandOnAForeignIoExecutor) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor outer = asio::make_strand(plain);
  for (const auto& from : {plain, outer}) {
    auto ex = NewConnExecutor(from);
    const auto* s = ex.target<ConnStrand>();
    ASSERT_NE(s, nullptr);
    const asio::any_io_executor inner = s->get_inner_executor();
    EXPECT_EQ(&asio::query(inner, asio::execution::context), &io);
    EXPECT_FALSE(ex == from);
    EXPECT_FALSE(ex == NewConnExecutor(from));  // one per connection
  }
}

// A runtime's connections live on its io threads, never on its control io_context, each on its
// io thread's own executor (no strand: one thread runs it). Connections made from outside the io
// threads take them in turn; one made on an io thread (a dial from a connection's task, asked
// for on that thread's executor, a strand of it or the control executor) stays there.
TEST(NewConnExecutorTest, ARuntimesConnectionsTakeItsIoThreadsInTurnAndDialsStayOnTheirs) {
  Runtime rt(3);
  const auto& ios = rt.IoExecutors();
  ASSERT_EQ(ios.size(), 3u);
  auto isIo = [&ios](const asio::any_io_executor& ex) { return std::find(ios.begin(), ios.end(), ex) != ios.end(); };
  std::set<const asio::execution_context*> used;
  for (int i = 0; i < 3; ++i) {
    const auto ex = NewConnExecutor(rt.executor());
    EXPECT_TRUE(isIo(ex));
    EXPECT_EQ(ex.target<ConnStrand>(), nullptr);
    used.insert(&asio::query(ex, asio::execution::context));
  }
  EXPECT_EQ(used.size(), 3u);
  EXPECT_FALSE(used.contains(&rt.io()));
  // The fourth wraps round to an io thread already in use.
  const auto inbound = NewConnExecutor(rt.executor());
  EXPECT_TRUE(isIo(inbound));
  // An io thread's blocking work and look-ups go to the runtime's own pools.
  EXPECT_EQ(&BlockingPoolOf(inbound), &rt.blocking());
  EXPECT_EQ(&LookupPoolOf(inbound), &rt.lookups());
  EXPECT_NE(&rt.lookups(), &rt.blocking());

  std::promise<std::vector<asio::any_io_executor>> dialled;
  asio::post(inbound, [&] {
    dialled.set_value({NewConnExecutor(inbound), NewConnExecutor(asio::make_strand(inbound)),
                       NewConnExecutor(rt.executor()), rt.ConnIo()});
  });
  for (const auto& ex : dialled.get_future().get()) EXPECT_TRUE(ex == inbound);
  // From the control thread (not an io thread), the next one in turn.
  auto fromControl = RunSync(rt.executor(), [](Runtime* rt) -> Task<asio::any_io_executor> {
    EXPECT_FALSE(rt->CurrentIo().has_value());
    co_return rt->ConnIo();
  }(&rt));
  EXPECT_TRUE(isIo(fromControl));
}

// A socket opened on a connection executor keeps it (and its registration with the reactor):
// the connection's executor is that io thread's. Any other socket moves onto an io thread.
TEST(NewConnExecutorTest, ConnectionsKeepTheIoThreadTheirSocketWasMadeOn) {
  Runtime rt(2);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto clientEx = NewConnExecutor(rt.executor());
  tcp::socket client(clientEx);
  client.connect(acc.local_endpoint());
  const auto serverEx = NewConnExecutor(rt.executor());
  tcp::socket server(serverEx);
  acc.accept(server);
  const int serverFd = server.native_handle();
  TcpConn c(std::move(client)), sv(std::move(server));
  EXPECT_TRUE(c.GetExecutor() == clientEx);
  EXPECT_TRUE(sv.GetExecutor() == serverEx);
  EXPECT_EQ(sv.NativeHandle(), serverFd);
  EXPECT_EQ(c.RemoteAddr(), sv.LocalAddr());
  // Still a working connection on that io thread.
  ASSERT_TRUE(RunSync(rt.executor(), c.Write(bytes("ping"))));
  std::array<std::byte, 8> buf{};
  auto r = RunSync(rt.executor(), sv.Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *r), "ping");

  tcp::socket plain(rt.io());
  plain.connect(acc.local_endpoint());
  TcpConn moved(std::move(plain));
  const asio::any_io_executor movedEx = moved.GetExecutor();
  const auto& ios = rt.IoExecutors();
  EXPECT_NE(std::find(ios.begin(), ios.end(), movedEx), ios.end());
  EXPECT_FALSE(moved.GetExecutor() == rt.executor());

  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "udp6" : "udp4");
    const auto udpEx = NewConnExecutor(rt.executor());
    udp::socket u(udpEx, v6 ? udp::v6() : udp::v4());
    u.bind({v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0});
    const auto port = u.local_endpoint().port();
    UdpConn uc(std::move(u));
    EXPECT_TRUE(uc.GetExecutor() == udpEx);
    EXPECT_EQ(uc.LocalAddr().Port(), port);
    udp::socket peer(rt.io(), v6 ? udp::v6() : udp::v4());
    peer.send_to(asio::buffer("dgram", 5), {v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port});
    std::array<std::byte, 16> d{};
    auto got = RunSync(rt.executor(), uc.ReadFrom(d));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 5u);
    EXPECT_EQ(got->second.Port(), peer.local_endpoint().port());
  }
}

// A socket that cannot become a connection (never opened, or not a socket at all) gives a
// connection that starts closed: nothing throws and no descriptor is left behind.
TEST(SocketAdoptTest, UnusableSocketsGiveClosedConnectionsAndLeakNothing) {
  Runtime rt(2);
  auto countFds = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  {
    // Warm-up: the runtime makes its reactor and timer descriptors on first use.
    TcpConn warm(tcp::socket(rt.io(), tcp::v4()));
    (void)RunSync(rt.executor(), Sleep(1ms));
  }
  std::this_thread::sleep_for(20ms);
  int before = countFds();
  {
    TcpConn never(tcp::socket(rt.io()));
    auto r = RunSync(rt.executor(), never.Read(std::span<std::byte>()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::NetClosed()));
  }
  // A pipe as a socket: on the control executor the socket is moved onto an io thread, on an
  // io thread it is kept; both are refused.
  for (const auto& ex : {rt.executor(), NewConnExecutor(rt.executor())}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[1]);
    tcp::socket notASocket(ex);
    notASocket.assign(tcp::v4(), p[0]);
    TcpConn c(std::move(notASocket));
    std::array<std::byte, 4> b{};
    auto r = RunSync(rt.executor(), c.Read(b));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::NetClosed()));
  }
  EXPECT_EQ(countFds(), before);
}

}  // namespace
}  // namespace lunvo

namespace lunvo {
namespace {

// Reads whose deadline passes just as their bytes arrive: whatever a read took is reported,
// so every byte sent is read exactly once across timed-out and successful reads.
TEST(SocketDeadlineRaceTest, BytesArrivingAtTheDeadlineAreNeverLost) {
  Runtime rt(4);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket cs(rt.io());
  cs.connect(acc.local_endpoint());
  TcpConn client(std::move(cs));
  TcpConn server(acc.accept());
  constexpr int kRounds = 300;
  size_t got = 0;
  std::array<std::byte, 64> buf{};
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(server.SetReadDeadline(std::chrono::steady_clock::now() + 300us));
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 + (i % 7) * 30));
      (void)RunSync(rt.executor(), client.Write(bytes("b")));
    });
    auto r = RunSync(rt.executor(), server.Read(buf));
    writer.join();
    if (r) {
      got += *r;
    } else {
      ASSERT_TRUE(r.error().Timeout()) << r.error().message();
    }
  }
  ASSERT_TRUE(server.SetReadDeadline(kNoDeadline));
  ASSERT_TRUE(client.CloseWrite());
  for (;;) {
    auto r = RunSync(rt.executor(), server.Read(buf));
    if (!r) {
      ASSERT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
      break;
    }
    got += *r;
  }
  EXPECT_EQ(got, size_t(kRounds));
}

}  // namespace
}  // namespace lunvo
