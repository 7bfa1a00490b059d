/*
 * Tests the interface table against a scripted source, address picking on hand-made interfaces,
 * and the conversion of reported addresses. The fixture puts its own source and clock in place, so
 * a test decides what a build sees and when the snapshot expires, and the build counter shows
 * whether a lookup was served from the kept result. The table is shared by the whole process, so
 * the fixture restores the previous source after each test. The last test reads the real machine
 * and expects a loopback interface named "lo".
 */
#include "component/iface/iface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base/clock.h"

namespace lunvo::component::iface {
namespace {

using namespace std::chrono_literals;

// For literals that parse: the result is dereferenced without a check.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

SystemAddress net(std::string_view cidr) {
  auto p = *Prefix::Parse(cidr);
  SystemAddress a;
  a.kind = SystemAddress::Kind::IpNet;
  auto b = p.Addr().Bytes();
  a.ip.assign(b.begin(), b.end());
  a.mask.assign(b.size(), 0);
  // Sets the mask from the top bit down. For /20 bytes 0 and 1 become 0xff and byte 2 gets 0x80,
  // 0x40, 0x20 and 0x10, which is 0xf0.
  for (int i = 0; i < p.Bits(); ++i) a.mask[i / 8] |= uint8_t(0x80 >> (i % 8));
  return a;
}

SystemInterface nic(std::string name, int index, bool up, std::vector<std::string_view> cidrs) {
  SystemInterface s;
  s.Name = std::move(name);
  s.Index = index;
  s.MTU = 1500;
  s.Flags = up ? kFlagUp : 0;
  // Makes the list present even when no address is given; without this the table would leave the
  // interface out.
  s.Addresses.emplace();
  for (auto c : cidrs) s.Addresses->push_back(net(c));
  return s;
}

// Installs a scripted interface list and a hand-driven clock for each test.
class IfaceTest : public testing::Test {
protected:
  void SetUp() override {
    // The lambda reads the fixture's members at build time, so a test may change them after SetUp
    // and the next build sees it. Installing it also drops whatever snapshot an earlier test left.
    prev_ = SetInterfaceSource([this]() -> Result<std::vector<SystemInterface>> {
      ++builds;
      if (fail) return Fail("netlink refused");
      return list;
    });
  }
  // The installed lambda holds a pointer to this fixture, so it must be gone from the table before
  // the fixture is destroyed.
  void TearDown() override { SetInterfaceSource(prev_); }

  // Declared before scoped, which takes it as its argument: members are initialised in this order.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
  std::vector<SystemInterface> list;
  // This flag and the counter are atomic because the source runs on whichever thread triggers the
  // build.
  std::atomic<bool> fail{false};
  std::atomic<int> builds{0};

private:
  InterfaceSource prev_;
};

TEST_F(IfaceTest, DownInterfaceIsFoundByNameButOwnsNoAddress) {
  list = {nic("eth0", 2, false, {"192.168.1.5/24"})};
  auto r = ResolveInterface("eth0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Index, 2);
  EXPECT_EQ((*r)->Addresses, std::vector<Prefix>{*Prefix::Parse("192.168.1.5/24")});
  auto local = IsLocalIp(ip("192.168.1.5"));
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
  auto byAddr = ResolveInterfaceByAddr(ip("192.168.1.5"));
  ASSERT_FALSE(byAddr);
  EXPECT_TRUE(byAddr.error().Is(ErrIfaceNotFound()));
  EXPECT_EQ(byAddr.error().message(), "interface not found");
}

TEST_F(IfaceTest, InterfaceWithUnreadableAddressesIsLeftOut) {
  auto broken = nic("wg0", 3, true, {});
  // An absent list, unlike the empty one nic made, stands for addresses the system could not give.
  broken.Addresses.reset();
  list = {nic("eth0", 2, true, {"10.0.0.1/24"}), broken};
  auto r = ResolveInterface("wg0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "interface not found");
  EXPECT_TRUE(ResolveInterface("eth0"));
  auto all = Interfaces();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)->size(), 1u);
}

TEST_F(IfaceTest, SameNetworkOnTwoInterfacesLaterWinsExactAddressKeepsOwner) {
  list = {nic("eth0", 2, true, {"10.0.0.1/24"}), nic("eth1", 3, true, {"10.0.0.2/24"})};
  auto any = ResolveInterfaceByAddr(ip("10.0.0.99"));
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->Name, "eth1");
  auto first = ResolveInterfaceByAddr(ip("10.0.0.1"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Name, "eth0");
  EXPECT_TRUE(*IsLocalIp(ip("10.0.0.2")));
  EXPECT_FALSE(*IsLocalIp(ip("10.0.0.99")));
}

TEST_F(IfaceTest, LongestPrefixWinsWhicheverOrder) {
  for (bool narrowFirst : {false, true}) {
    auto wide = nic("wide", 2, true, {"10.1.0.1/16"});
    auto narrow = nic("narrow", 3, true, {"10.1.2.1/24"});
    list = narrowFirst ? std::vector{narrow, wide} : std::vector{wide, narrow};
    // The clock does not move between the rounds, so without the flush the second one would still
    // be served the first order's snapshot.
    FlushCache();
    EXPECT_EQ((*ResolveInterfaceByAddr(ip("10.1.2.50")))->Name, "narrow") << narrowFirst;
    EXPECT_EQ((*ResolveInterfaceByAddr(ip("10.1.3.4")))->Name, "wide") << narrowFirst;
    EXPECT_FALSE(ResolveInterfaceByAddr(ip("10.2.0.1")));
    // IPv6 prefixes have a table of their own, which is empty here, so no IPv4 entry can match.
    EXPECT_FALSE(ResolveInterfaceByAddr(ip("2001:db8::1")));
  }
}

TEST_F(IfaceTest, SnapshotKeptTwentySecondsUnlessFlushed) {
  list = {nic("eth0", 2, true, {"10.0.0.1/24"})};
  ASSERT_TRUE(ResolveInterface("eth0"));
  list = {nic("eth9", 9, true, {"10.0.9.1/24"})};
  // Still within the lifetime. The second advance below brings the age to exactly 20 seconds,
  // which is enough for a rebuild.
  clock->Advance(19s);
  EXPECT_TRUE(ResolveInterface("eth0")) << "old snapshot still served";
  EXPECT_FALSE(ResolveInterface("eth9"));
  EXPECT_EQ(builds.load(), 1);
  clock->Advance(1s);
  EXPECT_TRUE(ResolveInterface("eth9"));
  EXPECT_EQ(builds.load(), 2);

  list = {nic("eth7", 7, true, {})};
  FlushCache();
  EXPECT_TRUE(ResolveInterface("eth7"));
  EXPECT_EQ(builds.load(), 3);
}

TEST_F(IfaceTest, BuildErrorIsHeldLikeASnapshot) {
  fail = true;
  auto r = ResolveInterface("eth0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "netlink refused");
  fail = false;
  list = {nic("eth0", 2, true, {})};
  // The failed build set the time too, so the error is served at 10 seconds and replaced at 20.
  // The final count of 2 is the failed build and the good one.
  clock->Advance(10s);
  EXPECT_FALSE(IsLocalIp(ip("10.0.0.1"))) << "error kept for the lifetime";
  EXPECT_FALSE(Interfaces());
  clock->Advance(10s);
  EXPECT_TRUE(ResolveInterface("eth0"));
  EXPECT_EQ(builds.load(), 2);
}

TEST_F(IfaceTest, ConcurrentLookupsShareOneBuild) {
  list = {nic("eth0", 2, true, {"10.0.0.1/24"})};
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  // 16 threads with 100 lookups each give the 1600 hits expected below. The address is owned by no
  // interface, so each hit comes through the prefix table, and the hand-driven clock stands still,
  // so one build must serve them all.
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (ResolveInterfaceByAddr(ip("10.0.0.7"))) ++found;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(found.load(), 1600);
  EXPECT_EQ(builds.load(), 1);
}

struct PickCase {
  std::string name;
  std::vector<std::string_view> addrs;
  bool v6;
  std::string dst;       // empty: no destination
  std::string expected;  // empty: "addr not found"
};

class PickTest : public testing::TestWithParam<PickCase> {};

TEST_P(PickTest, Picks) {
  const auto& c = GetParam();
  // Filled by hand, so these cases touch neither the table nor its source.
  Interface i;
  for (auto a : c.addrs) i.Addresses.push_back(*Prefix::Parse(a));
  // A default IpAddr is the unset destination.
  IpAddr dst = c.dst.empty() ? IpAddr() : ip(c.dst);
  auto r = c.v6 ? i.PickIPv6Addr(dst) : i.PickIPv4Addr(dst);
  if (c.expected.empty()) {
    // The message is evaluated just when the assertion fails, which is when r holds a prefix to
    // print.
    ASSERT_FALSE(r) << r->String();
    EXPECT_EQ(r.error().message(), "addr not found");
    EXPECT_TRUE(r.error().Is(ErrAddrNotFound()));
  } else {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->String(), c.expected);
  }
}

// The cases cover both ways a destination matters: a containing prefix wins even if it is
// link-local or comes late, and otherwise the first address that is not link-local is used. The
// last argument makes test names from the name field, so names must be unique and hold letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Iface, PickTest,
    testing::Values(
        PickCase{"LinkLocalContainingDst", {"169.254.1.1/16", "192.168.1.5/24"}, false, "169.254.7.7", "169.254.1.1/16"},
        PickCase{"FallbackForForeignDst", {"169.254.1.1/16", "192.168.1.5/24"}, false, "203.0.113.7", "192.168.1.5/24"},
        PickCase{"NoDstTakesFirstNonLinkLocal", {"169.254.1.1/16", "192.168.1.5/24"}, false, "", "192.168.1.5/24"},
        PickCase{"ContainingBeatsEarlierFallback", {"10.0.0.1/8", "192.168.1.5/24"}, false, "192.168.1.9", "192.168.1.5/24"},
        PickCase{"OnlyLinkLocalV6", {"fe80::1/64"}, true, "2001:db8::1", ""},
        PickCase{"V6SkipsV4", {"10.0.0.1/8", "2001:db8::5/64"}, true, "", "2001:db8::5/64"},
        PickCase{"V4SkipsV6", {"2001:db8::5/64"}, false, "", ""},
        PickCase{"OnlyLinkLocalV4NoDst", {"169.254.1.1/16"}, false, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(IfaceToPrefix, ConvertsWhatTheSystemReports) {
  auto mapped = net("::ffff:10.0.0.1/128");
  // Replaces the 16-byte mask net made, since the mask's size decides whether the address is
  // unmapped.
  mapped.mask = {255, 255, 255, 0};
  EXPECT_EQ(ToPrefix(mapped)->String(), "10.0.0.1/24") << "4-byte mask unmaps";

  auto holes = net("10.0.0.1/24");
  holes.mask = {255, 0, 255, 0};
  EXPECT_EQ(ToPrefix(holes)->String(), "10.0.0.1/0") << "non-contiguous mask counts as 0";

  auto tooLong = net("10.0.0.1/32");
  // 128 ones against the 32 bits of an IPv4 address.
  tooLong.mask.assign(16, 0xff);
  EXPECT_FALSE(ToPrefix(tooLong)) << "length above the address's bits";

  SystemAddress plain{SystemAddress::Kind::Ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, {}};
  EXPECT_EQ(ToPrefix(plain)->String(), "1.2.3.4/32");
  EXPECT_FALSE(ToPrefix(SystemAddress{SystemAddress::Kind::Other, {1, 2, 3, 4}, {}}));
  // Three bytes are neither an IPv4 nor an IPv6 address.
  EXPECT_FALSE(ToPrefix(SystemAddress{SystemAddress::Kind::IpNet, {1, 2, 3}, {255, 255, 255}}));
}

TEST(IfaceSystem, LoopbackIsListedUpAndLocal) {
  auto sys = SystemInterfaces();
  ASSERT_TRUE(sys) << sys.error().message();
  auto lo = std::find_if(sys->begin(), sys->end(), [](const auto& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, sys->end());
  EXPECT_GT(lo->Index, 0);
  EXPECT_GT(lo->MTU, 0);
  EXPECT_TRUE(lo->Flags & kFlagUp);
  // Makes the lookups below build from the system instead of using a result kept from before.
  FlushCache();
  auto r = ResolveInterfaceByAddr(ip("127.0.0.1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Name, "lo");
  EXPECT_TRUE(*IsLocalIp(ip("127.0.0.1")));
  // No interface has this exact address, so the answer comes from the loopback prefix.
  EXPECT_EQ((*ResolveInterfaceByAddr(ip("127.1.2.3")))->Name, "lo") << "inside 127.0.0.0/8";
}

}  // namespace
}  // namespace lunvo::component::iface
