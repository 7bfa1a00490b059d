/*
 * Checks the code shared by the outbound adapters against literal expectations, from dial options
 * and JSON through connection wrappers to the parsers for ECH, REALITY, SOCKS addresses and
 * bandwidth texts. Coroutines run to completion through RunSync on the default runtime's executor,
 * so the test bodies stay synchronous. Inert connections take the place of sockets, and small Base
 * subclasses count closes or hand out connections, which makes ownership visible without network
 * traffic. Table rows carry a name or their input text, which is printed when a row fails.
 */
#include "adapter/outbound/base.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/builtin.h"
#include "common/base/testing/testing.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using common::base::testing::InertConn;
using common::base::testing::InertPacketConn;
using namespace std::chrono_literals;

// ---- dial options ----

struct DialOptionsCase {
  const char* name;
  BaseOption base;
  // The fields each option sets, in order: "iface", "mark", "only4", "only6", "prefer4", "prefer6", "tfo", "mptcp".
  std::vector<std::string> expected;
};

// An option is an opaque callable, so it is applied to a default-built target and compared with an
// untouched one. The first difference decides the label: interfaceName set to "wg0" gives "iface",
// network 4 gives "only4", prefer 4 gives "prefer4". The "?" keeps an unrecognised option in the
// list, so the comparison fails instead of missing it.
std::string whatOptionSets(const dialer::Option& o) {
  dialer::option before, after;
  o(after);
  if (after.interfaceName != before.interfaceName) return "iface";
  if (after.routingMark != before.routingMark) return "mark";
  if (after.network == 4) return "only4";
  if (after.network == 6) return "only6";
  if (after.prefer == 4) return "prefer4";
  if (after.prefer == 6) return "prefer6";
  if (after.tfo) return "tfo";
  if (after.mpTcp) return "mptcp";
  return "?";
}

class DialOptionsTest : public ::testing::TestWithParam<DialOptionsCase> {};

TEST_P(DialOptionsTest, OrderAndContent) {
  Base b(GetParam().base);
  std::vector<std::string> got;
  // Labels are collected in the order DialOptions() returns them, so the vector comparison catches
  // a reordered, missing or extra option alike.
  for (const auto& o : b.DialOptions()) got.push_back(whatOptionSets(o));
  EXPECT_EQ(got, GetParam().expected);
}

// A mark of 0 counts as unset: the InterfacePreferV6Tfo row passes 0 and expects no "mark" between
// "iface" and "prefer6".
BaseOption opts(std::string iface, int64_t mark, constant::DNSPrefer p, bool tfo, bool mptcp) {
  BaseOption o;
  o.Interface = std::move(iface);
  o.RoutingMark = mark;
  o.Prefer = p;
  o.TFO = tfo;
  o.MPTCP = mptcp;
  return o;
}

// The other fields stay at their BaseOption defaults, so the expected list holds the preference's
// own entry alone, or nothing for DualStack.
BaseOption withPrefer(constant::DNSPrefer p) {
  BaseOption o;
  o.Prefer = p;
  return o;
}

// The lambda turns each row's name into the test's suffix, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialOptionsTest,
    ::testing::Values(
        DialOptionsCase{"InterfacePreferV6Tfo", opts("eth0", 0, constant::DNSPrefer::IPv6Prefer, true, false),
                        {"iface", "prefer6", "tfo"}},
        DialOptionsCase{"Everything", opts("wg0", 7, constant::DNSPrefer::IPv4Only, true, true),
                        {"iface", "mark", "only4", "tfo", "mptcp"}},
        DialOptionsCase{"OnlyIPv6", withPrefer(constant::DNSPrefer::IPv6Only), {"only6"}},
        DialOptionsCase{"PreferIPv4", withPrefer(constant::DNSPrefer::IPv4Prefer), {"prefer4"}},
        DialOptionsCase{"DualAddsNothing", withPrefer(constant::DNSPrefer::DualStack), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One key is written with a dash and the other with an underscore, to show that the normalizer
// lets both reach their fields. A text that names no known version, such as "4", must decode to
// DualStack and not fail.
TEST(BasicOptionTest, IpVersionTextsDecode) {
  common::structure::Decoder d({.Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  struct Case {
    const char* text;
    constant::DNSPrefer want;
  } cases[] = {{"IPv4", constant::DNSPrefer::IPv4Only},
               {"ipv6-prefer", constant::DNSPrefer::IPv6Prefer},
               {"4", constant::DNSPrefer::DualStack},
               {"dual", constant::DNSPrefer::DualStack}};
  for (const auto& c : cases) {
    YAML::Node n;
    n["ip-version"] = common::structure::TextNode(c.text);
    n["interface_name"] = common::structure::TextNode("eth1");
    BasicOption o;
    o.IPVersion = constant::DNSPrefer::IPv4Prefer;  // must be overwritten
    ASSERT_TRUE(d.Decode(n, &o)) << c.text;
    EXPECT_EQ(o.IPVersion, c.want) << c.text;
    EXPECT_EQ(o.Interface, "eth1");
  }
}

// ---- JSON and ids ----

TEST(BaseTest, MarshalJSONHasIdThenType) {
  // Ids differ between instances, so the expected text takes the id from the adapter itself.
  // Comparing the whole dump also pins the key order.
  auto d = NewDirect();
  auto j = d->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"id":")" + d->ID().String() + R"(","type":"Direct"})");
  // NewPass replaces the generated id with a value-initialised UUID, which is why this one can be
  // written out in full.
  EXPECT_EQ(NewPass()->MarshalJSON()->dump(), R"({"id":"00000000-0000-0000-0000-000000000000","type":"Pass"})");
  EXPECT_NE(NewDirect()->ID(), d->ID());
}

// A bare Base must report both unsupported calls as an error in the Result, once the coroutine is
// run, so an adapter overrides just what it can do.
TEST(BaseTest, DefaultsFailWithNoSupport) {
  BaseOption xo;
  xo.Name = "x";
  Base b(xo);
  auto ex = DefaultRuntime().executor();
  auto md = std::make_shared<constant::Metadata>();
  auto c = RunSync(ex, b.DialContext(Context::Background(), md));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no support");
  auto p = RunSync(ex, b.ListenPacketContext(Context::Background(), md));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "no support");
  EXPECT_FALSE(b.SupportUOT());
  EXPECT_EQ(b.Unwrap(*md, true), nullptr);
}

// ---- connection wrappers ----

class RemoteConn final : public InertConn<> {
public:
  // The address given here is what RemoteDestination gets to see; an empty one forces the fallback
  // to the adapter's own address.
  explicit RemoteConn(Addr remote) : remote_(std::move(remote)) {}
  Addr RemoteAddr() const override { return remote_; }
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }
  Addr remote_;
};

class Datagrams final : public InertPacketConn<> {
public:
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }
};

class NamedAdapter final : public Base {
public:
  NamedAdapter(std::string name, std::string addr, std::string provider)
      : Base(named(std::move(name), std::move(addr), std::move(provider))) {}
  // Static because it runs while the Base subobject is still being initialised, before there is an
  // object to call it on. The other test adapters reuse it for the same purpose.
  static BaseOption named(std::string name, std::string addr, std::string provider) {
    BaseOption o;
    o.Name = std::move(name);
    o.Addr = std::move(addr);
    o.ProviderName = std::move(provider);
    return o;
  }
};

// NewConn records the dialing adapter first and AppendToChains adds the group after it. Both
// chains grow together, so a group without a provider still adds an empty entry and the indexes
// stay aligned. The text form reads from the outside in: {"A", "G"} prints as "G[A]".
TEST(ConnTest, ChainsRecordAdapterThenGroup) {
  NamedAdapter a("A", "", "P"), g("G", "", "");
  auto c = NewConn(std::make_unique<RemoteConn>(Addr()), a);
  c->AppendToChains(g);
  EXPECT_EQ(c->Chains(), (constant::Chain{"A", "G"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{"P", ""}));
  EXPECT_EQ(c->Chains().String(), "G[A]");
}

TEST(ConnTest, RemoteDestination) {
  NamedAdapter a("A", "server.example:443", "");
  auto byRemote = NewConn(std::make_unique<RemoteConn>(Addr::Tcp(AddrPort(*IpAddr::Parse("1.2.3.4"), 443))), a);
  EXPECT_EQ(byRemote->RemoteDestination(), "1.2.3.4");
  auto byAdapter = NewConn(std::make_unique<RemoteConn>(Addr()), a);
  EXPECT_EQ(byAdapter->RemoteDestination(), "server.example");

  NamedAdapter v6("B", "[2001:db8::1]:8443", "");
  auto pc = NewPacketConn(std::make_unique<Datagrams>(), v6);
  EXPECT_EQ(pc->RemoteDestination(), "2001:db8::1");
  NamedAdapter none("C", "", "");
  EXPECT_EQ(NewPacketConn(std::make_unique<Datagrams>(), none)->RemoteDestination(), "");
}

// Two sockets from one adapter share the network name "A" but need different address texts, so
// that they can be told apart.
TEST(ConnTest, PacketConnsHaveTheirOwnLocalAddressText) {
  NamedAdapter a("A", "", "");
  auto p1 = NewPacketConn(std::make_unique<Datagrams>(), a);
  auto p2 = NewPacketConn(std::make_unique<Datagrams>(), a);
  EXPECT_EQ(p1->LocalAddr().Network(), "A");
  EXPECT_NE(p1->LocalAddr().String(), p2->LocalAddr().String());
}

// ---- auto-closing wrapper ----

class CountingClose final : public Base {
public:
  CountingClose() : Base(NamedAdapter::named("counted", "", "")) {}
  // Fails on purpose: a second call that returned success, or another error, would show that the
  // wrapper had not kept the first result.
  Result<void> Close() override {
    ++closes;
    return Fail("first close error");
  }
  int closes = 0;
};

TEST(AutoCloseTest, ClosesOnceLogsOnceAndKeepsTheError) {
  auto inner = std::make_shared<CountingClose>();
  lunvo::testing::LogCapture logs;
  {
    // The wrapper gets three chances to close: two calls and its destruction at the end of the
    // scope. The first alone may reach the inner adapter and write the log line; the second must
    // return the stored error.
    auto w = NewAutoCloseProxyAdapter(inner);
    auto r1 = w->Close();
    auto r2 = w->Close();
    ASSERT_FALSE(r1);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "first close error");
  }  // dropping the last holder does not close again
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(logs.Count("Closing outdated proxy [counted]"), 1);
}

TEST(AutoCloseTest, ConnectionsKeepTheAdapterOpen) {
  auto inner = std::make_shared<CountingClose>();
  struct Dialing final : Base {
    Dialing() : Base(NamedAdapter::named("d", "", "")) {}
    // Passes the bare adapter to NewConn, so the connection made here does not hold the wrapper.
    // That hold has to be added by the wrapper's own DialContext.
    Task<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
      co_return NewConn(std::make_unique<RemoteConn>(lunvo::Addr()), *this);
    }
    Result<void> Close() override {
      ++closes;
      return {};
    }
    int closes = 0;
  };
  auto d = std::make_shared<Dialing>();
  auto w = NewAutoCloseProxyAdapter(d);
  auto c = RunSync(DefaultRuntime().executor(), w->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c);
  // The test gives up its reference while the connection still lives, so the count must stay 0.
  w.reset();
  EXPECT_EQ(d->closes, 0) << "a live connection holds the wrapper";
  // Resets the connection pointer inside the Result. With it goes the last hold on the wrapper,
  // whose destruction closes the adapter and brings the count to 1.
  c->reset();
  EXPECT_EQ(d->closes, 1);
}

// ---- ECH and REALITY ----

TEST(ECHOptionsTest, Parse) {
  // While ECH is disabled the config text is not examined: the same invalid base64 that fails
  // below gives a successful result holding null.
  ECHOptions off;
  off.Config = "not base64!";
  EXPECT_EQ(*off.Parse(), nullptr);
  auto bad = ECHOptions{.Enable = true, .Config = "not base64!", .QueryServerName = ""}.Parse();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("base64 decode ech config string failed: ")) << bad.error().message();
  // "AQID" holds the 6-bit values 0, 16, 8 and 3, which regroup into the bytes 1, 2, 3. The lookup
  // must return exactly these.
  auto good = ECHOptions{.Enable = true, .Config = "AQID", .QueryServerName = ""}.Parse();
  ASSERT_TRUE(good && *good);
  auto list = RunSync(DefaultRuntime().executor(), (*good)->GetEncryptedClientHelloConfigList(Context::Background(), "any"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<uint8_t>{1, 2, 3}));
}

// A 32-byte key needs 43 unpadded characters; 42 carry 252 bits, so just 31 whole bytes. The two
// short ID messages differ in case and mark separate checks: an odd digit count or a non-hex digit
// gives "short ID", while valid hex longer than 8 bytes gives "short id". Seventeen digits
// therefore fail as hex before their length matters.
TEST(RealityOptionsTest, Parse) {
  const std::string key(43, 'A');  // 32 zero bytes, URL-safe, unpadded
  struct Case {
    const char* name;
    std::string publicKey, shortID;
    std::string err;  // empty: success
    // Short texts fill the front and leave zeros behind: "0a" becomes 0x0a followed by seven zero
    // bytes.
    std::array<uint8_t, 8> sid;
  } cases[] = {
      {"EmptyShortID", key, "", "", {}},
      {"OneByte", key, "0a", "", {0x0a}},
      {"Full", key, "0102030405060708", "", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"SeventeenDigits", key, "01020304050607080", "invalid REALITY short ID", {}},
      {"EighteenDigits", key, "010203040506070809", "invalid REALITY short id", {}},
      {"NotHex", key, "0g", "invalid REALITY short ID", {}},
      {"PaddedKey", key + "=", "", "invalid REALITY public key", {}},
      {"ShortKey", std::string(42, 'A'), "", "invalid REALITY public key", {}},
  };
  for (const auto& c : cases) {
    auto r = RealityOptions{.PublicKey = c.publicKey, .ShortID = c.shortID, .SupportX25519MLKEM768 = false}.Parse();
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ((*r)->ShortID, c.sid) << c.name;
  }
  // Default options are no error: the parse succeeds with an empty optional, which callers can
  // tell apart from a bad key.
  auto off = RealityOptions{}.Parse();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
}

// ---- SOCKS address and bandwidth ----

TEST(SocksAddrTest, Bytes) {
  // A null ip leaves DstIP unset, which selects the host form.
  auto md = [](std::string host, const char* ip, uint16_t port) {
    constant::Metadata m;
    m.Host = std::move(host);
    if (ip) m.DstIP = *IpAddr::Parse(ip);
    m.DstPort = port;
    return m;
  };
  // Expected layout is a type byte (1 IPv4, 3 host, 4 IPv6), the address, then the port with its
  // high byte first: 443 is 0x01, 0xbb. The host form puts a length byte before the name, so with
  // neither host nor IP it becomes 3, 0 and the port.
  struct Case {
    const char* name;
    constant::Metadata m;
    std::vector<uint8_t> want;
  } cases[] = {
      {"Host", md("example.com", nullptr, 443),
       {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb}},
      {"IPv4", md("", "10.0.0.1", 53), {1, 10, 0, 0, 1, 0, 0x35}},
      {"IPv6", md("", "2001:db8::1", 80), {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {"Nothing", md("", nullptr, 80), {3, 0, 0, 0x50}},
  };
  for (const auto& c : cases) {
    auto b = SerializesSocksAddr(c.m);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(*b, c.want) << c.name;
  }
  // 255 is the largest length one byte can hold. The total is 2 bytes for type and length, 255 for
  // the name and 2 for the port, 259 in all.
  auto longest = SerializesSocksAddr(md(std::string(255, 'a'), nullptr, 1));
  ASSERT_TRUE(longest);
  EXPECT_EQ((*longest)[1], 255);
  EXPECT_EQ(longest->size(), 2u + 255 + 2);
  auto tooLong = SerializesSocksAddr(md(std::string(256, 'a'), nullptr, 1));
  EXPECT_FALSE(tooLong) << "the length byte must not wrap to 0";
}

// Results are bytes per second. A bare number counts as megabits, so "100" gives 100 * 1,000,000 /
// 8 = 12,500,000, while a capital B means bytes and skips the division by 8. Prefixes are
// case-sensitive: "7 KBps" gives 7000 but "10 kbps" gives 0, as do negative numbers and unknown
// units.
TEST(StringToBpsTest, Texts) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {{"", 0},           {"100", 12500000},   {"100 Mbps", 12500000}, {"100 MBps", 100000000},
               {"1Gbps", 125000000}, {"10 kbps", 0},     {"-5", 0},              {"5 Mbit", 0},
               {"8bps", 1},       {"3 Tbps", 375000000000}, {"7 KBps", 7000}};
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lunvo::adapter::outbound
