/*
 * Tests the dialer from option handling down to the options found on real sockets. One group dials
 * through a scripted dialer and scripted lookups, and checks which names were resolved, which
 * targets were dialled and which strategy won. The other group connects to listeners on loopback
 * and reads socket options back from the kernel. Both change process-wide settings, which the
 * shared fixture resets after each test. Checks that depend on root, IPv6 or kernel support are
 * skipped or adapt where that is missing.
 */
#include "component/dialer/dialer.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "component/dialer/test_util.h"
#include "component/dialer/tfo.h"
#include "component/keepalive/keepalive.h"

#ifndef SO_BINDTOIFINDEX
// Linux's number for the option, for C library headers that do not define it yet.
#define SO_BINDTOIFINDEX 62
#endif
#ifndef IPPROTO_MPTCP
// Linux's protocol number for multipath TCP, for headers without it; whether the running kernel
// supports it is a separate question, probed in the test.
#define IPPROTO_MPTCP 262
#endif

namespace lunvo::component::dialer {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDialer;
using testing::ip;
using tcp = asio::ip::tcp;

using common::base::testing::intOpt;

// Binds a real socket to ::1 with port 0, because a kernel can create IPv6 sockets while the
// loopback device has no IPv6 address.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Being root stands in for the capabilities that device binding and SO_MARK need; a non-root
// process that holds them would still skip those tests.
bool privileged() { return ::geteuid() == 0; }

class DialerTest : public ::testing::Test {
protected:
  // Lookups and dials run on these four threads while the test thread waits, so data shared with
  // them is read under a lock.
  Runtime rt{4};
  std::shared_ptr<ScriptedDialer> scripted = std::make_shared<ScriptedDialer>();
  testing::ScriptedLookups lookups;

  // These settings belong to the process, not to the fixture. A "nope0" left in the global name,
  // for instance, would make later dials fail with "interface not found".
  void TearDown() override {
    SetTcpConcurrent(false);
    GlobalInterfaceName().Store("");
    GlobalRoutingMark().Store(0);
    keepalive::SetDisableKeepAlive(false);
    keepalive::SetKeepAliveIdle(0s);
    keepalive::SetKeepAliveInterval(0s);
  }
  Result<NetConnPtr> dial(std::string network, std::string address, std::vector<Option> opts = {}) {
    // Blocks the test thread until the dial has finished, so the call lists can be compared right
    // after it returns.
    return RunSync(rt.executor(), DialContext(Context::Background(), std::move(network), std::move(address), std::move(opts)));
  }
  std::vector<std::string> lookupCalls() {
    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    std::lock_guard lk(lookups.mu);
    return lookups.calls;
  }
};

TEST_F(DialerTest, SingleStackPinsTheFamilyAndTheNetwork) {
  {
    // The inner block releases the mutex before anything is dialled; lookupCalls() below takes the
    // same one.
    std::lock_guard lk(lookups.mu);
    lookups.hosts["both.test"] = {ip("192.0.2.1"), ip("2001:db8::1")};
  }
  auto r = dial("tcp", "both.test:80", {WithNetDialer(scripted), WithOnlySingleStack(true)});
  ASSERT_TRUE(r) << r.error().message();
  // The pin has to change the lookup as well as the dial: the host has both families, yet no IPv6
  // query may appear.
  EXPECT_EQ(lookupCalls(), std::vector<std::string>{"ipv4 both.test"});
  EXPECT_EQ(scripted->Calls(), std::vector<std::string>{"tcp4 192.0.2.1:80"});

  // The false argument pins IPv6, so the "4" in "udp4" is replaced before the host is resolved.
  auto six = dial("udp4", "both.test:53", {WithNetDialer(scripted), WithOnlySingleStack(false)});
  ASSERT_TRUE(six) << six.error().message();
  EXPECT_EQ(scripted->Calls().back(), "udp6 [2001:db8::1]:53") << "a pin replaces the network's digit";
}

TEST_F(DialerTest, MappedLiteralIsDialledAsIPv4AndIP4PApplies) {
  // The literal is unmapped after resolution, so the scripted dialer sees the dotted form without
  // brackets.
  ASSERT_TRUE(dial("tcp", "[::ffff:192.0.2.7]:8080", {WithNetDialer(scripted)}));
  EXPECT_EQ(scripted->Calls().back(), "tcp 192.0.2.7:8080");
  {
    std::lock_guard lk(lookups.mu);
    // The entry gives both a new address and a new port. The dial below asks for port 1 and must
    // arrive at port 80.
    lookups.ip4p["2001:0:1:2:3:50:c000:201"] = {ip("192.0.2.1"), "80"};
  }
  ASSERT_TRUE(dial("tcp", "[2001:0:1:2:3:50:c000:201]:1", {WithNetDialer(scripted)}));
  EXPECT_EQ(scripted->Calls().back(), "tcp 192.0.2.1:80") << "the custom dialer receives the converted target";
}

TEST_F(DialerTest, ResolutionAndNetworkErrors) {
  auto bad = dial("tcp", "nohost", {WithNetDialer(scripted)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address nohost: missing port in address") << "splitter's error, unwrapped";

  // This variable hides the ip() helper for the rest of the test.
  auto ip = dial("ip", "192.0.2.1:80", {WithNetDialer(scripted)});
  ASSERT_FALSE(ip);
  EXPECT_TRUE(ip.error().Is(ErrInvalidedNetworkStack()));
  EXPECT_EQ(ip.error().message(), "invalided network stack");
  // The network is refused, yet the lookup is on record, so the order of the two steps is part of
  // what is tested.
  EXPECT_EQ(lookupCalls().back(), "ip 192.0.2.1") << "resolution runs before the network check";

  auto unknown = dial("ip", "nowhere.test:80", {WithNetDialer(scripted)});
  ASSERT_FALSE(unknown);
  // The network "ip" would be refused too, but the failed lookup comes first and its error is the
  // one returned.
  EXPECT_EQ(unknown.error().message(), "dns resolve failed: no such host");
  // Covers the whole test: none of the three failures got as far as the dialer.
  EXPECT_TRUE(scripted->Calls().empty());
}

TEST_F(DialerTest, CustomNetDialerSkipsBindingAndFastOpen) {
  // "nope0" does not exist, so any attempt to bind would fail the dial. Success shows that a
  // custom dialer is used before the interface step is reached.
  auto r = dial("tcp", "192.0.2.1:443", {WithNetDialer(scripted), WithInterface("nope0"), WithTFO(true)});
  ASSERT_TRUE(r) << r.error().message();
  // Fast open was requested, but the connection must be the custom dialer's own and not a delayed
  // one.
  EXPECT_EQ(dynamic_cast<tfoConn*>(r->get()), nullptr);
  EXPECT_EQ(scripted->Calls(), std::vector<std::string>{"tcp 192.0.2.1:443"});
}

// Which strategy runs, seen through timing: the first address is slow, the second fast.
TEST_F(DialerTest, StrategyFollowsTheConcurrentSwitch) {
  struct Row {
    std::string network;
    bool concurrent;
    std::vector<Option> extra;
    std::string winner;
  };
  {
    std::lock_guard lk(lookups.mu);
    lookups.hosts["two.test"] = {ip("192.0.2.1"), ip("192.0.2.2")};
  }
  // The 60 ms delay makes the strategy visible: trying addresses in turn waits for the first one,
  // whereas racing them lets the second win.
  scripted->Script("192.0.2.1:80", {60ms, ""});
  scripted->Script("192.0.2.2:80", {0ms, ""});
  // The plain "tcp" row without concurrency goes through the dual-stack strategy with serial
  // dialing inside the family, hence the slow first address. The last row has a preference, so it
  // also takes the dual-stack path, but with parallel dialing inside the family, and the fast
  // address wins.
  std::vector<Row> rows = {
      {"tcp4", false, {}, "192.0.2.1:80"},
      {"tcp4", true, {}, "192.0.2.2:80"},
      {"tcp", false, {}, "192.0.2.1:80"},
      {"tcp", true, {}, "192.0.2.2:80"},
      {"udp", true, {WithPreferIPv4()}, "192.0.2.2:80"},
  };
  for (auto& row : rows) {
    SetTcpConcurrent(row.concurrent);
    // A copy, so that adding the dialer leaves the row's own options as listed.
    auto opts = row.extra;
    opts.push_back(WithNetDialer(scripted));
    auto r = dial(row.network, "two.test:80", opts);
    ASSERT_TRUE(r) << row.network;
    EXPECT_EQ((*r)->RemoteAddr().String(), row.winner) << row.network << " concurrent=" << row.concurrent;
  }
}

TEST_F(DialerTest, StoredDialerCarriesItsOptions) {
  Dialer d = NewDialer({WithNetDialer(scripted), WithOnlySingleStack(true)});
  {
    std::lock_guard lk(lookups.mu);
    lookups.hosts["both.test"] = {ip("192.0.2.1"), ip("2001:db8::1")};
  }
  auto r = RunSync(rt.executor(), d.DialContext(Context::Background(), "tcp", "both.test:80"));
  ASSERT_TRUE(r);
  EXPECT_EQ(scripted->Calls(), std::vector<std::string>{"tcp4 192.0.2.1:80"});
  // The pin given as an option ends up in the stored record as the plain family number.
  EXPECT_EQ(d.Opt.network, 4);
}

// ---- real sockets on loopback ----

class LoopbackDialTest : public DialerTest {
protected:
  // A listener on host that accepts in the background and keeps what it accepted.
  struct Server {
    // Port 0 lets the kernel pick a free port, which port() then reports. The acceptor listens as
    // soon as it is built, and the kernel completes incoming connections in its backlog, so a dial
    // succeeds without an accept call.
    explicit Server(asio::io_context& io, const char* host) : acc(io, tcp::endpoint(asio::ip::make_address(host), 0)) {}
    tcp::acceptor acc;
    std::string port() const { return std::to_string(acc.local_endpoint().port()); }
  };
};

TEST_F(LoopbackDialTest, DialsIPv4AndIPv6Loopback) {
  Server s4(rt.io(), "127.0.0.1");
  auto c4 = dial("tcp", "127.0.0.1:" + s4.port());
  ASSERT_TRUE(c4) << c4.error().message();
  EXPECT_EQ((*c4)->RemoteAddr().String(), "127.0.0.1:" + s4.port());
  // Without fast open the result is a plain TCP connection, not a wrapper that connects later.
  EXPECT_NE(dynamic_cast<TcpConn*>(c4->get()), nullptr);

  // Placed after the IPv4 half, so that half is still checked on machines without IPv6.
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine: ::1 dial not run";
  Server s6(rt.io(), "::1");
  auto c6 = dial("tcp6", "[::1]:" + s6.port());
  ASSERT_TRUE(c6) << c6.error().message();
  EXPECT_EQ((*c6)->RemoteAddr().String(), "[::1]:" + s6.port());
}

TEST_F(LoopbackDialTest, DualStackFallsBackToTheFamilyThatListens) {
  Server s4(rt.io(), "127.0.0.1");
  {
    std::lock_guard lk(lookups.mu);
    lookups.hosts["local.test"] = {ip("::1"), ip("127.0.0.1")};
  }
  // ::1 refuses (nothing listens there on this port), so 127.0.0.1 wins without a tick.
  auto r = dial("tcp", "local.test:" + s4.port(), {WithPreferIPv6()});
  ASSERT_TRUE(r) << r.error().message();
  // IPv6 was preferred, so the IPv4 address can only have won after ::1 had failed.
  EXPECT_EQ((*r)->RemoteAddr().Ip(), ip("127.0.0.1"));

  // The port is saved first because a closed acceptor can no longer report its local endpoint.
  std::string port = s4.port();
  s4.acc.close();
  auto refused = dial("tcp4", "127.0.0.1:" + port);
  ASSERT_FALSE(refused);
  // Compares the error code and not the text, so the system's cause must survive the layers above
  // the socket.
  EXPECT_TRUE(refused.error().HasCode(std::errc::connection_refused)) << refused.error().message();
}

TEST_F(LoopbackDialTest, KeepAliveSettingsReachTheSocket) {
  Server s(rt.io(), "127.0.0.1");
  // Two different values, so that a mix-up of idle time and interval would be noticed.
  keepalive::SetKeepAliveIdle(30s);
  keepalive::SetKeepAliveInterval(7s);
  auto c = dial("tcp", "127.0.0.1:" + s.port());
  ASSERT_TRUE(c);
  // The descriptor still belongs to the connection, so c has to stay alive while its options are
  // read.
  int fd = (*c)->RawTcpSocket()->native_handle();
  EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);

  keepalive::SetDisableKeepAlive(true);
  auto off = dial("tcp", "127.0.0.1:" + s.port());
  ASSERT_TRUE(off);
  EXPECT_EQ(intOpt((*off)->RawTcpSocket()->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);

  // Zero means "use the default", and the dial below expects 15 seconds for both values.
  // Keep-alive must be switched on again first, or the default values would not be reached.
  keepalive::SetDisableKeepAlive(false);
  keepalive::SetKeepAliveIdle(0s);
  keepalive::SetKeepAliveInterval(0s);
  auto defaults = dial("tcp", "127.0.0.1:" + s.port());
  ASSERT_TRUE(defaults);
  int dfd = (*defaults)->RawTcpSocket()->native_handle();
  EXPECT_EQ(intOpt(dfd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOpt(dfd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOpt(dfd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST_F(LoopbackDialTest, MultipathTcpWhenTheKernelHasIt) {
  Server s(rt.io(), "127.0.0.1");
  auto plain = dial("tcp", "127.0.0.1:" + s.port());
  ASSERT_TRUE(plain);
  // The plain dial is the control case: multipath must not be used unless asked for.
  EXPECT_EQ(intOpt((*plain)->RawTcpSocket()->native_handle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  auto mp = dial("tcp", "127.0.0.1:" + s.port(), {WithMPTCP(true)});
  ASSERT_TRUE(mp) << mp.error().message();
  // Asks the kernel directly, because support varies. Where it refuses, the dial with multipath
  // must still succeed over ordinary TCP, so the expected protocol changes and not the expected
  // success.
  int probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  int expected = probe >= 0 ? IPPROTO_MPTCP : IPPROTO_TCP;
  if (probe >= 0) ::close(probe);
  EXPECT_EQ(intOpt((*mp)->RawTcpSocket()->native_handle(), SOL_SOCKET, SO_PROTOCOL), expected);
}

TEST_F(LoopbackDialTest, InterfaceBindingSkipsLoopbackDestinations) {
  Server s(rt.io(), "127.0.0.1");
  // "lo" exists, and the destination is loopback: the socket is not bound to any device.
  auto c = dial("tcp", "127.0.0.1:" + s.port(), {WithInterface("lo")});
  ASSERT_TRUE(c) << c.error().message();
  // Index 0 means that the socket is bound to no device.
  EXPECT_EQ(intOpt((*c)->RawTcpSocket()->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);

  // The name is resolved before the destination is looked at, so an unknown interface fails even
  // towards loopback. ListenPacket behaves differently and drops the name for a loopback remote.
  auto missing = dial("tcp", "127.0.0.1:" + s.port(), {WithInterface("nope0")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "interface not found");

  GlobalInterfaceName().Store("nope0");
  // No option is given here, so the failure can only come from the global name; the next line
  // passes because the record's "lo" takes its place.
  EXPECT_FALSE(dial("tcp", "127.0.0.1:" + s.port())) << "the global name applies when the record has none";
  EXPECT_TRUE(dial("tcp", "127.0.0.1:" + s.port(), {WithInterface("lo")})) << "the record's name comes first";
}

TEST_F(LoopbackDialTest, RoutingMarkIsPutOnTheSocket) {
  if (!privileged()) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN: not running as root";
  Server s(rt.io(), "127.0.0.1");
  auto c = dial("tcp", "127.0.0.1:" + s.port(), {WithRoutingMark(42)});
  ASSERT_TRUE(c);
  // The mark is applied for a loopback destination too, unlike the interface binding.
  EXPECT_EQ(intOpt((*c)->RawTcpSocket()->native_handle(), SOL_SOCKET, SO_MARK), 42);
  // The second dial sets no mark of its own, so the global 7 has to appear instead.
  GlobalRoutingMark().Store(7);
  auto g = dial("tcp", "127.0.0.1:" + s.port());
  ASSERT_TRUE(g);
  EXPECT_EQ(intOpt((*g)->RawTcpSocket()->native_handle(), SOL_SOCKET, SO_MARK), 7);
}

TEST_F(LoopbackDialTest, FastOpenConnectsOnFirstWrite) {
  if (TFOUnavailable()) GTEST_SKIP() << "kernel refuses TCP_FASTOPEN_CONNECT";
  Server s(rt.io(), "127.0.0.1");
  auto c = dial("tcp", "127.0.0.1:" + s.port(), {WithTFO(true)});
  ASSERT_TRUE(c) << c.error().message();
  auto* t = dynamic_cast<tfoConn*>(c->get());
  ASSERT_NE(t, nullptr);
  // Until the first write there is no socket: no upstream exists, and the remote address is an
  // empty TCP address instead of the dialled one.
  EXPECT_TRUE(t->NeedHandshake());
  EXPECT_EQ(t->Upstream(), nullptr);
  EXPECT_EQ(t->RemoteAddr(), Addr::Tcp(AddrPort()));

  std::string hello = "hello";
  // This write opens the connection and carries the five bytes with it; the count returned must
  // cover just the caller's data.
  auto w = RunSync(rt.executor(), (*c)->Write(std::as_bytes(std::span(hello))));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, 5u);
  // A blocking accept, which has to follow the write: before it, no connection would be under way
  // and the test would hang.
  tcp::socket peer = s.acc.accept();
  std::array<char, 16> got{};
  size_t n = asio::read(peer, asio::buffer(got.data(), 5));
  EXPECT_EQ(std::string(got.data(), n), "hello");
  EXPECT_FALSE(t->NeedHandshake());
  ASSERT_NE(t->Upstream(), nullptr);
  // Shows that the socket really was opened with the fast-open option and not by an ordinary
  // connect.
  EXPECT_EQ(intOpt(t->Upstream()->RawTcpSocket()->native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  EXPECT_EQ(t->RemoteAddr().String(), "127.0.0.1:" + s.port());
}

TEST_F(LoopbackDialTest, ListenPacketBindsAndSkipsLoopbackRemotes) {
  // The mapped form checks that the remote is unmapped before the loopback test; otherwise "nope0"
  // would be looked up and the call would fail.
  AddrPort mapped(ip("::ffff:127.0.0.1"), 53);
  // A name that does not exist is never looked up for a loopback remote.
  auto pc = RunSync(rt.executor(), ListenPacket(Context::Background(), "udp", "", mapped, {WithInterface("nope0")}));
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ(intOpt((*pc)->RawUdpSocket()->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);

  // The same missing name with a remote outside loopback, so the lookup now takes place and its
  // error is returned.
  AddrPort doc(ip("192.0.2.1"), 53);
  auto missing = RunSync(rt.executor(), ListenPacket(Context::Background(), "udp", "", doc, {WithInterface("nope0")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "interface not found");

  // An unset remote and no interface name: the reuse option alone is under test here.
  auto reuse = RunSync(rt.executor(), ListenPacket(Context::Background(), "udp4", "127.0.0.1:0", AddrPort(),
                                                   {WithAddrReuse(true)}));
  ASSERT_TRUE(reuse);
  EXPECT_EQ(intOpt((*reuse)->RawUdpSocket()->native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);

  if (!privileged()) GTEST_SKIP() << "binding to a device needs CAP_NET_RAW: not running as root";
  // Towards a remote outside loopback even "lo" is bound, since the decision rests on the
  // destination and not on the device.
  auto bound = RunSync(rt.executor(), ListenPacket(Context::Background(), "udp", "", doc, {WithInterface("lo")}));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(intOpt((*bound)->RawUdpSocket()->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX),
            static_cast<int>(::if_nametoindex("lo")));
}

TEST_F(LoopbackDialTest, IcmpControlBindsByTheGlobalName) {
  // An ordinary datagram socket is enough, as the control just sets options on the descriptor it
  // is given.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  auto none = ICMPControl(ip("192.0.2.1"))(Context::Background(), "ip4", "192.0.2.1:0", fd);
  EXPECT_TRUE(none) << "nothing to bind without a global name";
  GlobalInterfaceName().Store("nope0");
  // The same call as before, now failing, because the control takes the global name into account.
  auto missing = ICMPControl(ip("192.0.2.1"))(Context::Background(), "ip4", "192.0.2.1:0", fd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "interface not found");
  // Only the real binding needs rights; the two cases above run for every user, so the test is
  // narrowed here instead of skipped.
  if (privileged()) {
    GlobalInterfaceName().Store("lo");
    ASSERT_TRUE(ICMPControl(ip("192.0.2.1"))(Context::Background(), "ip4", "192.0.2.1:0", fd));
    EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(::if_nametoindex("lo")));
  }
  ::close(fd);
}

}  // namespace
}  // namespace lunvo::component::dialer
