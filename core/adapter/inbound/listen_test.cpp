#include "adapter/inbound/listen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "component/keepalive/keepalive.h"
#include "testing/sanitized.h"

namespace lunvo::adapter::inbound {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using common::base::testing::bytes;
using common::base::testing::text;

// Listeners opened on this executor belong to the default runtime, which is what lets them spread
// over its io threads.
asio::any_io_executor ex() { return DefaultRuntime().executor(); }

struct PreResolveCase {
  const char* name;
  std::string network;
  std::string address;
  std::string want;  // "" = the error below
};

class PreResolveTest : public ::testing::TestWithParam<PreResolveCase> {};

// A refused address is quoted in the message exactly as it was passed in, so the expected text is
// built from the input.
TEST_P(PreResolveTest, Address) {
  const auto& c = GetParam();
  auto r = preResolve(c.network, c.address);
  if (c.want.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid network address: " + c.address);
  } else {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// For tcp6, "localhost:7890" splits into host and port and is joined again as "[::1]:7890",
// brackets included. "myhost" has no port, fails to split and is returned before the literal
// check, whereas "myhost:7890" reaches that check and is refused. No name other than localhost is
// ever looked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreResolveTest,
    ::testing::Values(PreResolveCase{"LocalhostTcp6", "tcp6", "localhost:7890", "[::1]:7890"},
                      PreResolveCase{"LocalhostUdp6", "udp6", "localhost:53", "[::1]:53"},
                      PreResolveCase{"LocalhostIp6", "ip6", "localhost:0", "[::1]:0"},
                      PreResolveCase{"LocalhostTcp", "tcp", "localhost:7890", "127.0.0.1:7890"},
                      PreResolveCase{"LocalhostUdp4", "udp4", "localhost:53", "127.0.0.1:53"},
                      PreResolveCase{"IPv4Literal", "tcp", "10.0.0.1:80", "10.0.0.1:80"},
                      PreResolveCase{"IPv6Literal", "tcp", "[::1]:80", "[::1]:80"},
                      PreResolveCase{"EmptyHost", "tcp", ":7890", ":7890"},
                      PreResolveCase{"NoPortPassesUnchanged", "tcp", "myhost", "myhost"},
                      PreResolveCase{"OtherNetworkPassesUnchanged", "unix", "myhost:1", "myhost:1"},
                      PreResolveCase{"NameIsRefused", "tcp", "myhost:7890", ""},
                      PreResolveCase{"NameIsRefusedForUdp", "udp", "example.com:53", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The first two expectations read the initial values, so they hold only if no earlier test in the
// process left either switch changed.
TEST(ListenSettingsTest, TfoOffUntilSwitchedOnAndMptcpOnByDefault) {
  EXPECT_FALSE(Tfo());
  EXPECT_TRUE(MPTCP());
  SetTfo(true);
  EXPECT_TRUE(Tfo());
  SetTfo(false);
  EXPECT_FALSE(Tfo());
  SetMPTCP(false);
  EXPECT_FALSE(MPTCP());
  SetMPTCP(true);
  EXPECT_TRUE(MPTCP());
}

struct ListenCase {
  const char* name;
  std::string network;
  std::string address;
  std::string wantHost;  // the listening address without port; "" = a listen error
};

class ListenContextTest : public ::testing::TestWithParam<ListenCase> {};

// Port 0 makes the kernel choose one; the address is read from the socket after bind, so a
// non-zero port shows the real endpoint is reported.
TEST_P(ListenContextTest, ListensWhereAsked) {
  const auto& c = GetParam();
  auto l = RunSync(ex(), ListenContext(Context::Background(), c.network, c.address));
  if (c.wantHost.empty()) {
    ASSERT_FALSE(l);
    return;
  }
  ASSERT_TRUE(l) << l.error().message();
  Addr a = (*l)->ListenAddr();
  EXPECT_EQ(a.Ip().String(), c.wantHost);
  EXPECT_NE(a.Port(), 0);
  EXPECT_TRUE((*l)->Close());
}

// An empty host on tcp opens a dual-stack socket bound to "::" only where an IPv6 socket can be
// created, so this case, like the ::1 one, needs IPv6 on the host. "[::1]:0" on tcp4 fails because
// the literal's family contradicts the network. The udp case passes preResolve, which knows that
// network, and is refused afterwards by Listen.
INSTANTIATE_TEST_SUITE_P(Cases, ListenContextTest,
                         ::testing::Values(ListenCase{"LocalhostTcp6IsIPv6Loopback", "tcp6", "localhost:0", "::1"},
                                           ListenCase{"LocalhostTcpIsIPv4Loopback", "tcp", "localhost:0", "127.0.0.1"},
                                           ListenCase{"EmptyHostIsEveryAddress", "tcp", ":0", "::"},
                                           ListenCase{"EmptyHostTcp4", "tcp4", ":0", "0.0.0.0"},
                                           ListenCase{"IPv6OnTcp4Refused", "tcp4", "[::1]:0", ""},
                                           ListenCase{"UdpIsNotAStream", "udp", "127.0.0.1:0", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The message carries no "listen tcp ..." prefix: a preResolve error is returned before the step
// that adds it.
TEST(ListenContextErrorTest, NameIsAnInvalidNetworkAddress) {
  auto l = RunSync(ex(), ListenContext(Context::Background(), "tcp", "myhost:7890"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "invalid network address: myhost:7890");
  auto p = RunSync(ex(), ListenPacketContext(Context::Background(), "udp", "myhost:53"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "invalid network address: myhost:53");
}

// Dialing before Accept does not deadlock, because the kernel completes the handshake for a
// listening socket and queues the connection. The listener is held by reference and must outlive
// the coroutine, which RunSync ensures by blocking the caller.
Task<Result<std::string>> acceptEcho(NetListener& l, uint16_t port) {
  auto client = co_await common::sockopt::SocketDialer{}.DialContext(Context::Background(), "tcp",
                                                                     fmt::format("127.0.0.1:{}", port));
  if (!client) co_return Fail(client.error());
  auto server = co_await l.Accept();
  if (!server) co_return Fail(server.error());
  // Written before the server side reads, so the Read below has data to return within this single
  // coroutine.
  auto w = co_await (*client)->Write(bytes("hello"));
  if (!w) co_return Fail(w.error());
  std::array<std::byte, 16> buf{};
  auto n = co_await (*server)->Read(buf);
  if (!n) co_return Fail(n.error());
  // What the accepted socket got from the listen settings, read from its descriptor.
  int fd = (*server)->RawTcpSocket()->native_handle();
  int keepAlive = common::base::testing::intOpt(fd, SOL_SOCKET, SO_KEEPALIVE);
  int noDelay = common::base::testing::intOpt(fd, IPPROTO_TCP, TCP_NODELAY);
  co_return fmt::format("{} keepalive={} nodelay={}", text(std::span(buf.data(), *n)), keepAlive, noDelay);
}

TEST(ListenContextServeTest, AcceptsWithKeepAliveFollowingTheSwitch) {
  auto l = RunSync(ex(), ListenContext(Context::Background(), "tcp", "127.0.0.1:0"));
  ASSERT_TRUE(l) << l.error().message();
  auto got = RunSync(ex(), acceptEcho(**l, (*l)->ListenAddr().Port()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello keepalive=1 nodelay=1");
  (void)(*l)->Close();

  // Switching keep-alive off reaches the shared listen configuration (through its callback).
  component::keepalive::SetDisableKeepAlive(true);
  std::string seen;
  // A new listener is needed on each round: Listen copies the keep-alive settings into the
  // listener when it opens, so one opened earlier keeps the old value. The sleeps add up to about
  // one second (200 times 5 ms) before the test gives up.
  for (int i = 0; i < 200 && seen != "hello keepalive=0 nodelay=1"; ++i) {
    auto l2 = RunSync(ex(), ListenContext(Context::Background(), "tcp", "127.0.0.1:0"));
    ASSERT_TRUE(l2);
    auto g = RunSync(ex(), acceptEcho(**l2, (*l2)->ListenAddr().Port()));
    ASSERT_TRUE(g) << g.error().message();
    seen = *g;
    if (seen != "hello keepalive=0 nodelay=1") std::this_thread::sleep_for(5ms);  // the callback runs on its own task
  }
  // Switched back before the expectation, so a mismatch there still leaves keep-alive on for later
  // tests.
  component::keepalive::SetDisableKeepAlive(false);
  EXPECT_EQ(seen, "hello keepalive=0 nodelay=1");
}

TEST(ListenContextServeTest, CloseEndsAWaitingAccept) {
  auto l = RunSync(ex(), ListenContext(Context::Background(), "tcp", "127.0.0.1:0"));
  ASSERT_TRUE(l);
  NetListener* listener = l->get();
  std::promise<Result<NetConnPtr>> p;
  auto f = p.get_future();
  // The lambda captures nothing and takes pointers as parameters: parameters are copied into the
  // coroutine frame, while captures would die with the temporary lambda as soon as co_spawn
  // returns.
  asio::co_spawn(ex(), [](NetListener* l, std::promise<Result<NetConnPtr>>* p) -> Task<void> {
    p->set_value(co_await l->Accept());
  }(listener, &p), logOnError);
  // A timeout here shows that Accept is really suspended, so the Close below has a waiter to end.
  ASSERT_EQ(f.wait_for(50ms), std::future_status::timeout) << "nothing to accept yet";
  // Close sets the closed flag before shutting the socket down, so the woken Accept sees the flag
  // and reports NetClosed instead of the raw socket error.
  ASSERT_TRUE(listener->Close());
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed())) << r.error().message();
  EXPECT_TRUE(listener->Close()) << "closing twice is harmless";
}

// A listener made on an executor that several threads run (a pool of no runtime) accepts from
// one place, and its Accept and Close, called from any of those threads or from outside, take
// turns on a strand of it: a connection is taken and served, and Close ends a waiting Accept.
TEST(ListenContextServeTest, ListenerOnAnExecutorOfSeveralThreads) {
  asio::thread_pool pool(3);
  const asio::any_io_executor poolEx = pool.get_executor();
  auto l = Listen(poolEx, Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  NetListener* listener = l->get();
  const auto spread = AcceptExecutors(*listener);
  ASSERT_EQ(spread.size(), 1u);
  EXPECT_TRUE(spread.front() == poolEx);
  for (int round = 0; round < 3; ++round) {
    auto got = RunSync(poolEx, acceptEcho(*listener, listener->ListenAddr().Port()));
    ASSERT_TRUE(got) << round << ": " << got.error().message();
    EXPECT_EQ(*got, "hello keepalive=1 nodelay=1") << round;
  }
  std::vector<std::promise<Result<NetConnPtr>>> waiting(3);
  for (auto& p : waiting) {
    asio::co_spawn(poolEx, [](NetListener* l, std::promise<Result<NetConnPtr>>* p) -> Task<void> {
      p->set_value(co_await l->Accept());
    }(listener, &p), logOnError);
  }
  ASSERT_TRUE(listener->Close());
  for (auto& p : waiting) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::NetClosed())) << r.error().message();
  }
  l->reset();
  pool.join();
}

// A blocking loopback client of port; -1 when the connect fails.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener spreads over the runtime's io threads: an Accept made on one of them takes its
// connection there, and the connection is served by that thread's executor (no hop). Close ends
// the Accepts waiting on every thread, and the port is free again at once.
TEST(ListenContextServeTest, AcceptOnEachIoThreadServesThere) {
  auto l = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  NetListener* listener = l->get();
  const auto& ios = DefaultRuntime().IoExecutors();
  const auto spread = AcceptExecutors(*listener);
  ASSERT_EQ(spread.size(), ios.size());
  // The order matches too, since the per-thread acceptors are created by walking IoExecutors from
  // first to last.
  for (size_t i = 0; i < ios.size(); ++i) EXPECT_TRUE(spread[i] == ios[i]) << i;

  // One Accept on each thread; a thread that has taken its connection waits for no other, so
  // each of the connections below goes to a different thread.
  std::vector<std::promise<bool>> servedHere(ios.size());  // on the accepting thread's executor
  // The coroutines keep pointers into servedHere, which is therefore sized up front and must not
  // grow while they run.
  for (size_t i = 0; i < ios.size(); ++i) {
    asio::co_spawn(ios[i], [](NetListener* l, asio::any_io_executor io, std::promise<bool>* p) -> Task<void> {
      auto c = co_await l->Accept();
      // Three things must hold: Accept succeeded, the connection is bound to this thread's
      // executor, and the coroutine resumed on this thread. A failed Accept yields false without
      // touching the connection.
      p->set_value(c && (*c)->GetExecutor() == io && DefaultRuntime().CurrentIo() == io);
    }(listener, ios[i], &servedHere[i]), logOnError);
  }
  const uint16_t port = listener->ListenAddr().Port();
  std::vector<int> clients;
  for (size_t i = 0; i < ios.size(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect returns once the kernel has finished the handshake, whether or not an
    // Accept has taken the connection yet.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    clients.push_back(fd);
  }
  for (auto& p : servedHere) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "every thread's Accept takes a connection";
    EXPECT_TRUE(f.get());
  }
  // Second round: one Accept per thread again, this time with no client, so that Close has a
  // waiter on each thread's own acceptor.
  std::vector<std::promise<Result<NetConnPtr>>> waiting(ios.size());
  std::vector<std::future<Result<NetConnPtr>>> seconds;
  for (size_t i = 0; i < ios.size(); ++i) {
    seconds.push_back(waiting[i].get_future());
    asio::co_spawn(ios[i], [](NetListener* l, std::promise<Result<NetConnPtr>>* p) -> Task<void> {
      p->set_value(co_await l->Accept());
    }(listener, &waiting[i]), logOnError);
  }
  ASSERT_EQ(seconds[0].wait_for(50ms), std::future_status::timeout) << "nothing more to accept";
  ASSERT_TRUE(listener->Close());
  for (auto& f : seconds) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::NetClosed())) << r.error().message();
  }
  // The client sockets from the first round are still open here. Listen sets SO_REUSEADDR, so what
  // remains of those connections does not stop the new bind.
  auto again = Listen(ex(), Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(again) << "the port is free after Close: " << again.error().message();
  for (int fd : clients) ::close(fd);
}

// The sockets in the LISTEN state on the loop-back address at port, as the kernel lists them.
size_t listeningSockets(uint16_t port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return 0;
  char line[512];
  size_t n = 0;
  const std::string want = fmt::format("0100007F:{:04X}", port);
  while (std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    if (l.find(" " + want + " ") != std::string_view::npos && l.find(" 0A ") != std::string_view::npos) ++n;
  }
  std::fclose(f);
  return n;
}

// However many io threads take its connections, a listener is one listening socket on its port,
// and Close stops it at once.
TEST(ListenSocketTest, OneListeningSocketGoneAtClose) {
  for (const asio::any_io_executor& where : {ex(), asio::any_io_executor(DefaultRuntime().IoExecutors().front())}) {
    auto l = Listen(where, Context::Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    const uint16_t port = (*l)->ListenAddr().Port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(listeningSockets(port), 1u);
    ASSERT_TRUE((*l)->Close());
    EXPECT_EQ(listeningSockets(port), 0u) << "Close stops the socket at once";
  }
}

// Whatever holds a listening port refuses a listener of ours there, with the error one listening
// socket got: "address already in use", once, with its kind.
struct InUseCase {
  const char* name;
  // Takes port (0: any) and gives the port held, and a closer.
  std::function<std::pair<uint16_t, std::function<void()>>(uint16_t)> hold;
};

std::pair<uint16_t, std::function<void()>> outsideListener(bool reusePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return {0, [] {}};
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {ntohs(sa.sin_port), [fd] { ::close(fd); }};
}

const InUseCase kInUseCases[] = {
    {"SecondListenerOfOurs",
     [](uint16_t) -> std::pair<uint16_t, std::function<void()>> {
       auto first = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
       if (!first) return {0, [] {}};
       std::shared_ptr<NetListener> keep(std::move(*first));
       return {keep->ListenAddr().Port(), [keep] { (void)keep->Close(); }};
     }},
    {"OutsidePlainListener", [](uint16_t) { return outsideListener(false); }},
    // A socket of the same user with SO_REUSEPORT must not get a silent share of our port.
    {"OutsideReusePortListener", [](uint16_t) { return outsideListener(true); }},
};

class ListenInUseTest : public ::testing::TestWithParam<InUseCase> {};

TEST_P(ListenInUseTest, RefusedOnceWithTheSameError) {
  auto [port, release] = GetParam().hold(0);
  ASSERT_NE(port, 0);
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  auto l = Listen(ex(), Context::Background(), "tcp", addr);
  ASSERT_FALSE(l) << "a second listener bound the port silently";
  // The same refusal as one socket off any runtime gets.
  asio::io_context plain;
  auto one = Listen(plain.get_executor(), Context::Background(), "tcp", addr);
  ASSERT_FALSE(one);
  EXPECT_EQ(l.error().message(), one.error().message());
  EXPECT_EQ(l.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(l.error().HasCode(ErrnoCode(EADDRINUSE))) << l.error().message();
  EXPECT_EQ(listeningSockets(port), 1u) << "the refused listener left no socket behind";
  release();
  auto again = Listen(ex(), Context::Background(), "tcp", addr);
  EXPECT_TRUE(again) << "the port is ours once its holder let it go: " << again.error().message();
}

INSTANTIATE_TEST_SUITE_P(Holders, ListenInUseTest, ::testing::ValuesIn(kInUseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Close frees the port at once, even with connections still queued in the sockets: listening
// again on it right after Close succeeds, round after round.
TEST(ListenSocketTest, CloseFreesThePortAtOnce) {
  auto l = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = (*l)->ListenAddr().Port();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  for (int round = 0; round < 20; ++round) {
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) queued.push_back(connectTo(port));
    ASSERT_TRUE((*l)->Close());
    l = Listen(ex(), Context::Background(), "tcp", addr);
    ASSERT_TRUE(l) << "round " << round << ": " << l.error().message();
    for (int fd : queued) ::close(fd);
  }
  (void)(*l)->Close();
}

// How the accept loops of a burst are run.
enum class Loops {
  PerIoThread,          // one on each of AcceptExecutors
  AllButOneIoThread,    // one on each of AcceptExecutors but the last
  OneOnTheControlThread,
  OneOnAnIoThread,
};
struct BurstCase {
  const char* name;
  Loops loops;
  bool afterTheClients;  // the loops start once every client is queued
};

constexpr uint32_t kClients = 400;

class ListenBurstTest : public ::testing::TestWithParam<BurstCase> {};

// Every connection of a burst is accepted exactly once and none is lost, however the loops run
// (a thread the kernel would wake for a connection may run no Accept at all); with a loop per io
// thread the connections spread over every thread. Each is served where taken.
TEST_P(ListenBurstTest, EveryConnectionAcceptedOnce) {
  const auto& c = GetParam();
  auto l = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  std::shared_ptr<NetListener> listener(std::move(*l));
  const auto& ios = DefaultRuntime().IoExecutors();

  struct Seen {
    std::mutex mu;
    std::vector<int> times = std::vector<int>(kClients, 0);
    std::map<std::string, int> perThread;  // by the accepting executor
    int wrongThread = 0;
    int ended = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto loop = [](std::shared_ptr<NetListener> l, std::shared_ptr<Seen> seen, size_t tag) -> Task<void> {
    for (;;) {
      auto conn = co_await l->Accept();
      if (!conn) {
        std::lock_guard lk(seen->mu);
        ++seen->ended;
        co_return;
      }
      const bool here = !DefaultRuntime().CurrentIo() || (*conn)->GetExecutor() == *DefaultRuntime().CurrentIo();
      std::array<std::byte, 4> b{};
      size_t got = 0;
      while (got < b.size()) {
        auto n = co_await (*conn)->Read(std::span(b).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
      }
      std::lock_guard lk(seen->mu);
      if (!here) ++seen->wrongThread;
      if (got == b.size()) {
        uint32_t idx = 0;
        std::memcpy(&idx, b.data(), 4);
        if (idx < kClients) ++seen->times[idx];
        ++seen->perThread[std::to_string(tag)];
      }
    }
  };
  size_t loops = 0;
  auto start = [&] {
    std::vector<asio::any_io_executor> where;
    switch (c.loops) {
      case Loops::PerIoThread:
        where = AcceptExecutors(*listener);
        break;
      case Loops::AllButOneIoThread:
        where = AcceptExecutors(*listener);
        where.pop_back();
        break;
      case Loops::OneOnTheControlThread:
        where = {ex()};
        break;
      case Loops::OneOnAnIoThread:
        where = {ios[0]};
        break;
    }
    for (size_t i = 0; i < where.size(); ++i, ++loops) asio::co_spawn(where[i], loop(listener, seen, i), logOnError);
  };
  if (!c.afterTheClients) start();

  const uint16_t port = listener->ListenAddr().Port();
  std::vector<int> clients;
  for (uint32_t i = 0; i < kClients; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::write(fd, &i, 4), 4);
    clients.push_back(fd);
  }
  if (c.afterTheClients) start();
  auto total = [&] {
    std::lock_guard lk(seen->mu);
    int sum = 0;
    for (int t : seen->times) sum += t;
    return sum;
  };
  EXPECT_TRUE(common::base::testing::Eventually([&] { return total() == static_cast<int>(kClients); }, 10s))
      << "accepted " << total() << " of " << kClients;
  ASSERT_TRUE(listener->Close());
  EXPECT_TRUE(common::base::testing::Eventually([&] {
    std::lock_guard lk(seen->mu);
    return seen->ended == static_cast<int>(loops);
  })) << "every accept loop ends with the close";
  std::lock_guard lk(seen->mu);
  for (uint32_t i = 0; i < kClients; ++i) EXPECT_EQ(seen->times[i], 1) << "connection " << i;
  EXPECT_EQ(seen->wrongThread, 0) << "a connection taken on an io thread is served there";
  if (c.loops == Loops::PerIoThread && !c.afterTheClients) {
    EXPECT_EQ(seen->perThread.size(), ios.size()) << "every io thread took part of the burst";
  }
  for (int fd : clients) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Loops, ListenBurstTest,
                         ::testing::Values(BurstCase{"LoopPerIoThread", Loops::PerIoThread, false},
                                           BurstCase{"NoLoopOnOneIoThread", Loops::AllButOneIoThread, false},
                                           BurstCase{"OneLoopOnTheControlThread", Loops::OneOnTheControlThread, false},
                                           BurstCase{"OneLoopOnAnIoThread", Loops::OneOnAnIoThread, false},
                                           BurstCase{"LoopsStartedOnceAllAreQueued", Loops::PerIoThread, true},
                                           BurstCase{"OneLoopStartedOnceAllAreQueued", Loops::OneOnAnIoThread, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An Accept that loses a race ends canceled at once and takes nothing with it: the connection
// that comes after goes to the next Accept, on the control thread as on an io thread.
TEST(ListenSocketTest, AcceptLosingARaceEndsCanceled) {
  auto l = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  NetListener& listener = **l;
  const auto& ios = DefaultRuntime().IoExecutors();
  for (const auto& where : {ex(), ios.back()}) {
    auto raced = RunSync(where, [](NetListener& l) -> Task<Result<NetConnPtr>> {
      auto r = co_await OnStrand(l.Accept() || Sleep(10ms));
      if (r.index() == 0) co_return std::move(std::get<0>(r));
      co_return Fail(errors::Canceled());
    }(listener));
    ASSERT_FALSE(raced) << "nothing to accept yet";
    EXPECT_TRUE(raced.error().Is(errors::Canceled())) << raced.error().message();
    int client = connectTo(listener.ListenAddr().Port());
    ASSERT_GE(client, 0);
    auto next = RunSync(where, listener.Accept());
    ASSERT_TRUE(next) << next.error().message();
    ::close(client);
  }
  (void)listener.Close();
}

// Close racing a stream of connections and accept loops on every io thread and on the control
// thread: every loop ends, every descriptor of the listener is closed (run under ThreadSanitizer
// too).
TEST(ListenSocketTest, CloseRacesAcceptsOnEveryThread) {
  int before = 0;
  for (int round = 0; round < 11; ++round) {
    // The first round starts what the runtime opens once (its threads' reactors and the like).
    if (round == 1) before = common::base::testing::openDescriptors();
    auto l = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    std::shared_ptr<NetListener> listener(std::move(*l));
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto loop = [](std::shared_ptr<NetListener> l, std::shared_ptr<std::atomic<int>> ended,
                   std::shared_ptr<std::atomic<int>> accepted) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) break;
        ++*accepted;
      }
      ++*ended;
    };
    const auto exs = AcceptExecutors(*listener);
    for (const auto& e : exs) asio::co_spawn(e, loop(listener, ended, accepted), logOnError);
    asio::co_spawn(ex(), loop(listener, ended, accepted), logOnError);
    const uint16_t port = listener->ListenAddr().Port();
    std::atomic<bool> stop{false};
    std::thread dialer([&] {
      while (!stop.load()) {
        int fd = connectTo(port);
        if (fd < 0) break;
        ::close(fd);
      }
    });
    ASSERT_TRUE(common::base::testing::Eventually([&] { return accepted->load() >= 20; }));
    ASSERT_TRUE(listener->Close());
    stop = true;
    dialer.join();
    EXPECT_TRUE(common::base::testing::Eventually([&] { return ended->load() == static_cast<int>(exs.size()) + 1; }))
        << "round " << round;
  }
  EXPECT_TRUE(common::base::testing::Eventually([&] { return common::base::testing::openDescriptors() <= before; }))
      << "descriptors left open";
}

// Out of descriptors, Accept fails with the error (its caller backs off) and takes nothing: once
// descriptors are free again the connection still queued is accepted. On an io thread as on the
// control thread.
TEST(ListenSocketTest, OutOfDescriptorsIsAnAcceptError) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need free descriptors of their own while the test holds none";
#endif
  auto l = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  NetListener& listener = **l;
  for (const auto& where : {asio::any_io_executor(DefaultRuntime().IoExecutors().back()), ex()}) {
    const int client = connectTo(listener.ListenAddr().Port());
    ASSERT_GE(client, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Past the standard three no descriptor is allowed, whichever others close meanwhile: the
    // accepted socket cannot get one.
    rlimit low = old;
    low.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto refused = RunSync(where, listener.Accept());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(refused) << "accepted with no descriptor free";
    EXPECT_TRUE(refused.error().HasCode(ErrnoCode(EMFILE))) << refused.error().message();
    EXPECT_EQ(refused.error().message(), "accept: Too many open files");
    auto next = RunSync(where, listener.Accept());
    ASSERT_TRUE(next) << "the queued connection is still there: " << next.error().message();
    ::close(client);
  }
  (void)listener.Close();
}

// A thread that took a connection and waits for no other leaves the next connection to the
// Accept waiting on another thread: the kernel may tell the idle thread first, and the
// connection must not stay queued for it.
TEST(ListenSocketTest, AThreadDoneAcceptingLeavesTheNextToTheOneWaiting) {
  auto l = Listen(ex(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  NetListener* listener = l->get();
  const auto& ios = DefaultRuntime().IoExecutors();
  if (ios.size() < 2) GTEST_SKIP() << "one io thread";
  const uint16_t port = listener->ListenAddr().Port();
  std::vector<int> clients;
  // Every thread takes one connection and is then left idle.
  for (const auto& io : ios) {
    clients.push_back(connectTo(port));
    auto c = RunSync(io, listener->Accept());
    ASSERT_TRUE(c) << c.error().message();
  }
  for (size_t round = 0; round < 2 * ios.size(); ++round) {
    const auto& io = ios[round % ios.size()];
    auto p = std::make_shared<std::promise<Result<NetConnPtr>>>();
    auto f = p->get_future();
    asio::co_spawn(io, [](NetListener* l, std::shared_ptr<std::promise<Result<NetConnPtr>>> p) -> Task<void> {
      p->set_value(co_await l->Accept());
    }(listener, p), logOnError);
    // The thread runs in order: once this has run, the Accept above waits.
    RunSync(io, []() -> Task<void> { co_return; }());
    clients.push_back(connectTo(port));
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "round " << round << ": the connection stayed queued";
    auto c = f.get();
    EXPECT_TRUE(c) << c.error().message();
  }
  (void)listener->Close();
  for (int fd : clients) ::close(fd);
}

TEST(ListenContextServeTest, TfoListenSocketWhenSwitchedOn) {
  SetTfo(true);
  auto l = RunSync(ex(), ListenContext(Context::Background(), "tcp", "127.0.0.1:0"));
  // The switch is read while the socket is being opened, so turning it off now leaves this
  // listener as it is and spares later tests.
  SetTfo(false);
  ASSERT_TRUE(l) << l.error().message();
  auto got = RunSync(ex(), acceptEcho(**l, (*l)->ListenAddr().Port()));
  ASSERT_TRUE(got) << got.error().message();
  // Compares just the text, so this passes whatever the keep-alive switch says; it shows that
  // ordinary traffic still flows through such a listener.
  EXPECT_TRUE(got->starts_with("hello"));
}

TEST(ListenPacketContextTest, LocalhostUdp) {
  auto p = RunSync(ex(), ListenPacketContext(Context::Background(), "udp", "localhost:0"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->LocalAddr().Ip().String(), "127.0.0.1");
  EXPECT_NE((*p)->LocalAddr().Port(), 0);
  (void)(*p)->Close();
}

TEST(NamedPipeTest, NotSupportedHere) {
  auto l = ListenNamedPipe("\\\\.\\pipe\\lunvo");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "not supported on this platform");
}

}  // namespace
}  // namespace lunvo::adapter::inbound
