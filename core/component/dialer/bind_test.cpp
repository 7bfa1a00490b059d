/*
 * Checks when a socket is tied to an interface, how a refusal is worded, how controls chain, and
 * which local address is used when binding by address. The decision tests call controls directly,
 * mostly on a descriptor that is bad or left untouched, so they need no network; the one that
 * binds a real socket is skipped unless run as root. The fallback tests swap the process-wide
 * interface table for one made-up interface and put the former source back afterwards. The last
 * test reads the log stream, and its count carries over when tests repeat in one process.
 */
#include "component/dialer/bind.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "component/iface/iface.h"
#include "log/log.h"

#ifndef SO_BINDTOIFINDEX
// Linux's number for the option, for C library headers that do not define it yet.
#define SO_BINDTOIFINDEX 62
#endif

namespace lunvo::component::dialer {
namespace {

// Dereferences the parse result unchecked, so it must be given valid literals.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

TEST(BindDecision, SkipsNonGlobalDestinationsOnly) {
  struct Row {
    std::string address;
    bool skip;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1:80", true},         {"[::1]:53", true},           {"[::ffff:127.0.0.1]:53", true},
      {"169.254.3.4:80", true},       {"[fe80::1]:80", true},       {"224.0.0.251:5353", true},
      {"[ff02::fb]:5353", true},      {"255.255.255.255:67", true}, {"0.0.0.0:0", true},
      {"[::]:0", true},               {"192.168.1.10:80", false},   {"10.0.0.1:443", false},
      {"203.0.113.7:443", false},     {"[2001:db8::1]:443", false}, {"", false},
      {":0", false},                  {"not-an-address", false},
  };
  for (const auto& r : rows) EXPECT_EQ(skipIfaceBinding(r.address), r.skip) << "'" << r.address << "'";
}

// The family of the network names the failure; a network without a family ignores it. A
// closed descriptor makes the option call fail without any privilege.
TEST(BindDecision, FailureIsNamedByTheNetworksFamily) {
  struct Row {
    std::string network;
    std::string address;
    std::string error;  // empty: success
  };
  const std::string bad = "setsockopt SO_BINDTOIFINDEX: Bad file descriptor";
  // The last row succeeds although the descriptor is bad, because a loopback address is left alone
  // even for a network that has a family. The rows ":0" and "" fail, which shows that an
  // unparsable address does reach the socket option.
  const std::vector<Row> rows = {
      {"tcp4", "192.168.1.10:80", "bind4: " + bad}, {"udp4", "192.168.1.10:80", "bind4: " + bad},
      {"ip4", "192.168.1.10:0", "bind4: " + bad},   {"tcp6", "[2001:db8::1]:80", "bind6: " + bad},
      {"udp6", ":0", "bind6: " + bad},              {"ip6", "", "bind6: " + bad},
      {"tcp", "192.168.1.10:80", ""},               {"unix", "192.168.1.10:80", ""},
      {"tcp4", "127.0.0.1:80", ""},
  };
  auto ctrl = bindControl(1, "lo");
  for (const auto& r : rows) {
    // Descriptor -1 makes the kernel answer EBADF, the "Bad file descriptor" at the end of each
    // expected error.
    auto res = ctrl(Context::Background(), r.network, r.address, -1);
    if (r.error.empty()) {
      EXPECT_TRUE(res) << r.network << " " << r.address << ": " << res.error().message();
    } else {
      ASSERT_FALSE(res) << r.network << " " << r.address;
      EXPECT_EQ(res.error().message(), r.error) << r.network;
    }
  }
}

TEST(BindDecision, ControlsChainInOrderAndStopAtTheFirstError) {
  SocketDialer d;
  std::vector<int> order;
  // The lambdas capture order by reference and record their number before returning, so the vector
  // shows which of them ran and in what order.
  addControlToDialer(d, [&](const Context&, std::string_view, std::string_view, int) -> Result<void> {
    order.push_back(1);
    return Fail("first refused");
  });
  addControlToDialer(d, [&](const Context&, std::string_view, std::string_view, int) -> Result<void> {
    order.push_back(2);
    return {};
  });
  // Descriptor 3 is just a number passed along: neither lambda touches it. An order of {1} proves
  // that the second control was not reached after the first one failed.
  auto r = d.ControlContext(Context::Background(), "tcp4", "192.0.2.1:1", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "first refused");
  EXPECT_EQ(order, std::vector<int>{1});
}

TEST(BindDecision, RealSocketIsBoundToTheDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to a device needs CAP_NET_RAW: not running as root";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int lo = static_cast<int>(::if_nametoindex("lo"));
  auto r = bindControl(lo, "lo")(Context::Background(), "tcp4", "192.168.1.10:80", fd);
  ASSERT_TRUE(r) << r.error().message();
  int got = -1;
  socklen_t len = sizeof got;
  // Reads the index back from the kernel, so the test does not rest on the control's own report of
  // success.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &got, &len), 0);
  EXPECT_EQ(got, lo);
  ::close(fd);
}

class FallbackBindTest : public ::testing::Test {
protected:
  void SetUp() override {
    // SetInterfaceSource returns the source it replaces, which is kept for TearDown. The made-up
    // eth0 needs no real device, since these tests look up addresses and install controls but do
    // not run them on a socket.
    prev_ = iface::SetInterfaceSource([]() -> Result<std::vector<iface::SystemInterface>> {
      iface::SystemInterface s;
      s.Name = "eth0";
      s.Index = 2;
      s.Flags = iface::kFlagUp;
      // The address list has to be created before add can push into it.
      s.Addresses.emplace();
      auto add = [&](std::string_view cidr) {
        auto p = *Prefix::Parse(cidr);
        iface::SystemAddress a;
        a.kind = iface::SystemAddress::Kind::IpNet;
        auto b = p.Addr().Bytes();
        a.ip.assign(b.begin(), b.end());
        a.mask.assign(b.size(), 0);
        // Sets the leading bits of the mask one by one, highest bit of each byte first. For /24, i
        // runs from 0 to 23 and gives ff ff ff 00; i = 9, for example, sets 0x40 in byte 1.
        for (int i = 0; i < p.Bits(); ++i) a.mask[i / 8] |= uint8_t(0x80 >> (i % 8));
        s.Addresses->push_back(a);
      };
      // The link-local address comes first on purpose of order: no test expects it, so a lookup
      // that simply took the first IPv6 address would fail here.
      add("fe80::1/64");
      add("192.168.1.5/24");
      add("2001:db8::5/64");
      return std::vector{s};
    });
  }
  // The source is process-wide; without this, later tests would go on seeing the made-up eth0.
  void TearDown() override { iface::SetInterfaceSource(prev_); }

private:
  iface::InterfaceSource prev_;
};

TEST_F(FallbackBindTest, LocalAddressByNetwork) {
  struct Row {
    std::string network;
    std::string dst;  // empty: none
    std::string expected;
  };
  // With plain "tcp" the destination decides the family, and an IPv4-mapped one counts as IPv4.
  // Without a destination, "udp" yields the IPv4 address. "ip" is neither TCP nor UDP and fails
  // even though eth0 has a matching address.
  const std::vector<Row> rows = {
      {"tcp4", "203.0.113.7", "tcp 192.168.1.5:1000"},
      {"udp6", "2001:db8::9", "udp [2001:db8::5]:1000"},
      {"tcp", "::ffff:203.0.113.7", "tcp 192.168.1.5:1000"},
      {"tcp", "2001:db8::9", "tcp [2001:db8::5]:1000"},
      {"udp", "", "udp 192.168.1.5:1000"},
      {"ip", "203.0.113.7", "addr not found"},
  };
  for (const auto& r : rows) {
    auto a = LookupLocalAddrFromIfaceName("eth0", r.network, r.dst.empty() ? IpAddr() : ip(r.dst), 1000);
    std::string got = a ? a->Network() + " " + a->String() : a.error().message();
    EXPECT_EQ(got, r.expected) << r.network << " " << r.dst;
  }
  auto none = LookupLocalAddrFromIfaceName("wlan9", "tcp4", IpAddr(), 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "interface not found");
}

TEST_F(FallbackBindTest, DialerBindsOnlyTowardsGlobalDestinations) {
  SocketDialer loop;
  ASSERT_TRUE(fallbackBindIfaceToDialer("eth0", loop, "tcp4", ip("127.0.0.1")));
  EXPECT_FALSE(loop.LocalAddr) << "loopback destination: nothing bound";

  SocketDialer priv;
  // Only the port is set beforehand; the binding has to fill in the address and leave 4321 in
  // place.
  priv.LocalAddr = AddrPort(IpAddr(), 4321);
  ASSERT_TRUE(fallbackBindIfaceToDialer("eth0", priv, "tcp4", ip("192.168.1.10")));
  ASSERT_TRUE(priv.LocalAddr);
  EXPECT_EQ(priv.LocalAddr->String(), "192.168.1.5:4321") << "a private destination is bound, port kept";

  SocketDialer missing;
  // The destination is one that would be bound, so the lookup of the unknown name is reached and
  // its error comes back.
  EXPECT_FALSE(fallbackBindIfaceToDialer("wlan9", missing, "tcp4", ip("192.168.1.10")));
}

TEST_F(FallbackBindTest, ListenConfigGetsTheInterfaceAddressWithThePort) {
  ListenConfig lc;
  auto r = fallbackBindIfaceToListenConfig("eth0", lc, "udp4", ":5353", AddrPort());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "192.168.1.5:5353");
  // A text that cannot be split into host and port is not an error: the interface address is used
  // with port 0, which lets the kernel choose.
  auto unsplit = fallbackBindIfaceToListenConfig("eth0", lc, "udp6", "garbage", AddrPort());
  ASSERT_TRUE(unsplit);
  EXPECT_EQ(*unsplit, "[2001:db8::5]:0");

  // Binding by index leaves the address text alone and puts its work into the control, the
  // opposite of the fallback above.
  auto same = bindIfaceToListenConfig("eth0", lc, "udp", ":53", AddrPort());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, ":53");
  EXPECT_TRUE(lc.ControlContext) << "index binding installs a control";
}

TEST(RoutingMark, WarningIsPrintedOncePerProcess) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  printMarkWarn();
  printMarkWarn();
  std::vector<log::Event> events;
  // The handler collects the events, so the loop body stays empty; it ends when nothing more is
  // waiting.
  while ((*sub)->try_receive([&](error_code, log::Event e) { events.push_back(std::move(e)); })) {
  }
  log::UnSubscribe(*sub);
  const std::string text = "Routing mark on socket is not supported on current platform";
  auto seen = std::count_if(events.begin(), events.end(), [&](const log::Event& e) { return e.Payload == text; });
  // Counted across repeats of this test in one process: printed once, never again.
  static long total = 0;
  // In a first run seen is 1 and total becomes 1; in a repeat seen is 0 and total stays 1. This
  // relies on nothing earlier in the process having triggered the warning before the subscription.
  total += seen;
  EXPECT_EQ(total, 1);
  for (const auto& e : events) {
    if (e.Payload == text) {
      EXPECT_EQ(e.LogLevel, log::LogLevel::Warning);
    }
  }
}

}  // namespace
}  // namespace lunvo::component::dialer
