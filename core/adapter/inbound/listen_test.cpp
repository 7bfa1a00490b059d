#include "adapter/inbound/listen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "component/keepalive/keepalive.h"

namespace lunvo::adapter::inbound {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::text;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

struct PreResolveCase {
  const char* name;
  std::string network;
  std::string address;
  std::string want;  // "" = the error below
};

class PreResolveTest : public ::testing::TestWithParam<PreResolveCase> {};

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

INSTANTIATE_TEST_SUITE_P(Cases, ListenContextTest,
                         ::testing::Values(ListenCase{"LocalhostTcp6IsIPv6Loopback", "tcp6", "localhost:0", "::1"},
                                           ListenCase{"LocalhostTcpIsIPv4Loopback", "tcp", "localhost:0", "127.0.0.1"},
                                           ListenCase{"EmptyHostIsEveryAddress", "tcp", ":0", "::"},
                                           ListenCase{"EmptyHostTcp4", "tcp4", ":0", "0.0.0.0"},
                                           ListenCase{"IPv6OnTcp4Refused", "tcp4", "[::1]:0", ""},
                                           ListenCase{"UdpIsNotAStream", "udp", "127.0.0.1:0", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListenContextErrorTest, NameIsAnInvalidNetworkAddress) {
  auto l = RunSync(ex(), ListenContext(Context::Background(), "tcp", "myhost:7890"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "invalid network address: myhost:7890");
  auto p = RunSync(ex(), ListenPacketContext(Context::Background(), "udp", "myhost:53"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "invalid network address: myhost:53");
}

Task<Result<std::string>> acceptEcho(NetListener& l, uint16_t port) {
  auto client = co_await common::sockopt::SocketDialer{}.DialContext(Context::Background(), "tcp",
                                                                     fmt::format("127.0.0.1:{}", port));
  if (!client) co_return Fail(client.error());
  auto server = co_await l.Accept();
  if (!server) co_return Fail(server.error());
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
  for (int i = 0; i < 200 && seen != "hello keepalive=0 nodelay=1"; ++i) {
    auto l2 = RunSync(ex(), ListenContext(Context::Background(), "tcp", "127.0.0.1:0"));
    ASSERT_TRUE(l2);
    auto g = RunSync(ex(), acceptEcho(**l2, (*l2)->ListenAddr().Port()));
    ASSERT_TRUE(g) << g.error().message();
    seen = *g;
    if (seen != "hello keepalive=0 nodelay=1") std::this_thread::sleep_for(5ms);  // the callback runs on its own task
  }
  component::keepalive::SetDisableKeepAlive(false);
  EXPECT_EQ(seen, "hello keepalive=0 nodelay=1");
}

TEST(ListenContextServeTest, CloseEndsAWaitingAccept) {
  auto l = RunSync(ex(), ListenContext(Context::Background(), "tcp", "127.0.0.1:0"));
  ASSERT_TRUE(l);
  NetListener* listener = l->get();
  std::promise<Result<NetConnPtr>> p;
  auto f = p.get_future();
  asio::co_spawn(ex(), [](NetListener* l, std::promise<Result<NetConnPtr>>* p) -> Task<void> {
    p->set_value(co_await l->Accept());
  }(listener, &p), logOnError);
  ASSERT_EQ(f.wait_for(50ms), std::future_status::timeout) << "nothing to accept yet";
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
  for (size_t i = 0; i < ios.size(); ++i) EXPECT_TRUE(spread[i] == ios[i]) << i;

  // One Accept on each thread; a thread that has taken its connection waits for no other, so
  // each of the connections below goes to a different thread.
  std::vector<std::promise<bool>> servedHere(ios.size());  // on the accepting thread's executor
  for (size_t i = 0; i < ios.size(); ++i) {
    asio::co_spawn(ios[i], [](NetListener* l, asio::any_io_executor io, std::promise<bool>* p) -> Task<void> {
      auto c = co_await l->Accept();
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
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    clients.push_back(fd);
  }
  for (auto& p : servedHere) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "every thread's Accept takes a connection";
    EXPECT_TRUE(f.get());
  }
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
  auto again = Listen(ex(), Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(again) << "the port is free after Close: " << again.error().message();
  for (int fd : clients) ::close(fd);
}

TEST(ListenContextServeTest, TfoListenSocketWhenSwitchedOn) {
  SetTfo(true);
  auto l = RunSync(ex(), ListenContext(Context::Background(), "tcp", "127.0.0.1:0"));
  SetTfo(false);
  ASSERT_TRUE(l) << l.error().message();
  auto got = RunSync(ex(), acceptEcho(**l, (*l)->ListenAddr().Port()));
  ASSERT_TRUE(got) << got.error().message();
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
