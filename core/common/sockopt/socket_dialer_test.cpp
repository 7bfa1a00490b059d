/*
 * Exercises keep-alive options, dialing, UDP listening and address reuse on real loopback sockets.
 * Options are read back from the kernel rather than trusted from return values, and control hooks
 * record what they were shown. The fixture's run helper drives a coroutine to its end on a
 * two-thread runtime, so the test bodies read as plain sequential code. Ports are chosen by the
 * kernel wherever a socket is really bound, which keeps parallel runs from colliding.
 */
#include "common/sockopt/socket_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/sockopt/reuse.h"

namespace lunvo::common::sockopt {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

using base::testing::intOpt;

// One call of ApplyKeepAlive and the values the kernel should report afterwards, in whole seconds
// for idle and interval.
struct KeepAliveCase {
  std::string name;
  std::chrono::nanoseconds period;
  KeepAliveConfig cfg;
  int on, idle, interval, count;  // -1: not checked
};

// Carries the parameter only; each case opens its own socket in the test body.
class ApplyKeepAliveTest : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(ApplyKeepAliveTest, ReadsBack) {
  const auto& c = GetParam();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Start from a count the kernel would not choose, to see whether -1 leaves it alone.
  int five = 5;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &five, sizeof five), 0);
  ASSERT_TRUE(ApplyKeepAlive(fd, c.period, c.cfg));
  EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_KEEPALIVE), c.on);
  if (c.idle >= 0) {
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
  }
  if (c.interval >= 0) {
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
  }
  if (c.count >= 0) {
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
  }
  ::close(fd);
}

// The two cases expecting a count of 5 prove that TCP_KEEPCNT was not written, since the test body
// put 5 there first. In the sub-second case 1500ms reads back as 2 and 200ms as 1. With keep-alive
// off the timings are irrelevant and go unchecked. The last argument names each case, so the names
// must be unique and use only characters GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(
    Sockopt, ApplyKeepAliveTest,
    testing::Values(KeepAliveCase{"ZeroValuesMeanDefaults", 0s, {true, 0s, 0s, 0}, 1, 15, 15, 9},
                    KeepAliveCase{"ExplicitValues", 0s, {true, 42s, 3s, 4}, 1, 42, 3, 4},
                    KeepAliveCase{"CountMinusOneLeavesSystemCount", 0s, {true, 10s, 10s, -1}, 1, 10, 10, 5},
                    KeepAliveCase{"SubSecondRoundsUp", 0s, {true, 1500ms, 200ms, 0}, 1, 2, 1, 9},
                    KeepAliveCase{"NegativePeriodTurnsOff", -1ns, {false, 30s, 30s, 0}, 0, -1, -1, -1},
                    KeepAliveCase{"PeriodWithoutConfig", 20s, {}, 1, 20, 20, 5}),
    [](const auto& info) { return info.param.name; });

// Owns the runtime the sockets run on. Connections made in a test body are locals there and so are
// destroyed before it.
class SocketDialerTest : public ::testing::Test {
protected:
  Runtime rt{2};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
};

TEST_F(SocketDialerTest, ControlSeesTheFamilyNetworkAndTheRemote) {
  // Nothing ever accepts: the kernel completes the handshake from the listen backlog, which is
  // enough for a dial to succeed.
  tcp::acceptor acc(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  SocketDialer d;
  std::string seenNet, seenAddr;
  d.ControlContext = [&](const Context&, std::string_view n, std::string_view a, int fd) -> Result<void> {
    // Copied into strings, as the views need not outlive the hook call.
    seenNet = n;
    seenAddr = a;
    EXPECT_GE(fd, 0);
    return {};
  };
  // Fixes the source address but leaves the port to the kernel, so only the IP is compared below.
  d.LocalAddr = AddrPort(*IpAddr::Parse("127.0.0.1"), 0);
  auto c = run(d.DialContext(Context::Background(), "tcp", addr));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(seenNet, "tcp4");
  EXPECT_EQ(seenAddr, addr);
  EXPECT_EQ((*c)->LocalAddr().Ip(), *IpAddr::Parse("127.0.0.1"));

  d.ControlContext = [](const Context&, std::string_view, std::string_view, int) -> Result<void> {
    return Fail("vetoed");
  };
  auto vetoed = run(d.DialContext(Context::Background(), "tcp", addr));
  ASSERT_FALSE(vetoed);
  // The hook's own text follows the prefix that the dialer adds, with the network as the caller
  // gave it, "tcp", and not the resolved "tcp4".
  EXPECT_EQ(vetoed.error().message(), "dial tcp " + addr + ": vetoed");
}

// Dialled and listening sockets are made on a strand of their own, straight on one of the
// runtime's connection shards, whatever executor the dial ran on: the connection neither moves
// onto its strand afterwards nor queues behind the dialler's.
// Dialled from the control thread (here through a strand of it), connections go to the
// runtime's io threads in turn, each on its io thread's own executor (no strand).
TEST_F(SocketDialerTest, ConnectionsRunOnTheRuntimesIoThreads) {
  using ConnStrand = asio::strand<asio::any_io_executor>;
  tcp::acceptor acc(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  const asio::any_io_executor caller = asio::make_strand(rt.executor());
  auto c = RunSync(caller, SocketDialer{}.DialContext(Context::Background(), "tcp", addr));
  ASSERT_TRUE(c) << c.error().message();
  auto u = RunSync(caller, ListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0"));
  ASSERT_TRUE(u) << u.error().message();
  const auto& ios = rt.IoExecutors();
  for (const auto& ex : {(*c)->GetExecutor(), (*u)->GetExecutor()}) {
    // target returns null unless the executor wraps exactly this type, so a non-null pointer would
    // mean the connection sits on such a strand.
    EXPECT_EQ(ex.target<ConnStrand>(), nullptr);
    EXPECT_NE(std::find(ios.begin(), ios.end(), ex), ios.end());
  }
  EXPECT_FALSE((*c)->GetExecutor() == (*u)->GetExecutor());
}

TEST_F(SocketDialerTest, RefusesWhatItCannotDial) {
  SocketDialer d;
  struct Row {
    std::string network, address, error;
  };
  // These rows fail while network and address are being parsed, before a socket exists, so nothing
  // is contacted. The address appears twice in a message when the inner error names it too.
  const std::vector<Row> rows = {
      {"tcp6", "127.0.0.1:1", "dial tcp6 127.0.0.1:1: address 127.0.0.1:1: no suitable address found"},
      {"sctp", "127.0.0.1:1", "dial sctp 127.0.0.1:1: unknown network sctp"},
      {"tcp", "example.com:80", "dial tcp example.com:80: address example.com:80: not an IP address"},
  };
  for (const auto& r : rows) {
    auto c = run(d.DialContext(Context::Background(), r.network, r.address));
    ASSERT_FALSE(c) << r.network;
    EXPECT_EQ(c.error().message(), r.error);
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context has ended before the dial starts, so the result does not depend on whether
  // something listens on port 1.
  auto done = run(d.DialContext(ctx, "tcp", "127.0.0.1:1"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(errors::Canceled()));
}

TEST_F(SocketDialerTest, UdpDialIsAConnectedDatagramStream) {
  // Stands in as the remote end; its kernel-chosen port is read back to form the dial address.
  auto server = run(ListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0"));
  ASSERT_TRUE(server) << server.error().message();
  std::string addr = (*server)->LocalAddr().String();
  auto c = run(SocketDialer{}.DialContext(Context::Background(), "udp", addr));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr().String(), addr);
  std::string ping = "ping";
  ASSERT_TRUE(run((*c)->Write(std::as_bytes(std::span(ping)))));
  std::array<std::byte, 16> buf{};
  auto got = run((*server)->ReadFrom(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 4u);
  // Connecting already gave the client a concrete local address, so it can be compared with the
  // sender the server saw. WithNetwork puts the same network name on both sides.
  EXPECT_EQ(got->second, (*c)->LocalAddr().WithNetwork("udp"));
  std::string pong = "pong";
  // The reply must come from the address the client dialed, because a connected datagram socket
  // drops packets from other sources.
  ASSERT_TRUE(run((*server)->WriteTo(std::as_bytes(std::span(pong)), got->second)));
  auto back = run((*c)->Read(buf));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *back), "pong");
}

TEST_F(SocketDialerTest, ListenPacketWildcardsAndControlAddress) {
  std::vector<std::string> seen;
  ListenConfig lc;
  lc.ControlContext = [&](const Context&, std::string_view n, std::string_view a, int) -> Result<void> {
    // Records calls in order, so the three listens below can be checked by index.
    seen.push_back(std::string(n) + " " + std::string(a));
    return {};
  };
  auto any = run(lc.ListenPacket(Context::Background(), "udp", ""));
  ASSERT_TRUE(any) << any.error().message();
  auto v4 = run(lc.ListenPacket(Context::Background(), "udp4", ":0"));
  ASSERT_TRUE(v4);
  EXPECT_TRUE((*v4)->LocalAddr().Ip().Is4());
  auto lo = run(lc.ListenPacket(Context::Background(), "udp", "127.0.0.1:0"));
  ASSERT_TRUE(lo);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0] == "udp6 :0" || seen[0] == "udp4 :0") << seen[0];
  EXPECT_EQ(seen[1], "udp4 :0");
  EXPECT_EQ(seen[2], "udp4 127.0.0.1:0");

  // A dual-stack wildcard socket answers IPv4 peers.
  if ((*any)->LocalAddr().Ip().Is6()) {
    EXPECT_EQ(intOpt((*any)->RawUdpSocket()->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
  // A valid address with a stream network: refused before a socket is opened or the hook is
  // called.
  auto bad = run(lc.ListenPacket(Context::Background(), "tcp", ":0"));
  EXPECT_FALSE(bad);
}

TEST_F(SocketDialerTest, ReuseOnSocketsWithRawAccess) {
  auto pc = run(ListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0"));
  ASSERT_TRUE(pc);
  int fd = (*pc)->RawUdpSocket()->native_handle();
  // Shows the option starts out off, so the 1 read later must come from UDPReuseaddr. The socket
  // is already bound here, so this checks the flag and not the sharing of a port.
  EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  ASSERT_TRUE(UDPReuseaddr(**pc));
  EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // A negative descriptor is turned away before setsockopt is called.
  auto bad = RawConnReuseaddr(-1);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace lunvo::common::sockopt
