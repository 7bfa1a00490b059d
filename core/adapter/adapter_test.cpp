/*
 * Exercises the proxy wrapper and the parser that builds it: URL tests against a local nginx, the
 * health and history they leave behind, the merged JSON, the delay clamp, and YAML nodes turned
 * into adapters. A URL test is a coroutine run to completion by RunSync on the default runtime,
 * after which its effects are read back through the proxy's accessors. The unified-delay switch,
 * the delay hook and the clock are shared by the whole process, so a test that changes one has to
 * undo it before the next test runs.
 */
#include "adapter/adapter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/builtin.h"
#include "adapter/parser.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::adapter {
namespace {

using common::utils::IntRanges;
using common::utils::Range;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Bounds are inclusive: {{200, 299}, {404, 404}} accepts the 2xx statuses and, through a range of
// one value, 404 alone.
IntRanges<uint16_t> ranges(std::initializer_list<std::pair<uint16_t, uint16_t>> rs) {
  IntRanges<uint16_t> out;
  for (auto [a, b] : rs) out.push_back(Range<uint16_t>(a, b));
  return out;
}

// Gives each test its own nginx and its base URL. When the server reports port 0 the skip in SetUp
// keeps the test body from running, so bodies may use base without a check.
class URLTestTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The holder is an optional because the server is only started here, not when the fixture is
    // constructed; nginx() may be dereferenced from this point on.
    nginxHolder.emplace(lunvo::testing::Nginx::Start());
    if (!nginx().port) GTEST_SKIP() << "nginx is not available";
    base = "http://127.0.0.1:" + std::to_string(nginx().port);
  }
  // The switch is process-wide. Resetting it here rather than in the test body also covers a test
  // that leaves early through a failed ASSERT.
  void TearDown() override { UnifiedDelay() = false; }
  lunvo::testing::Nginx& nginx() { return *nginxHolder; }
  std::optional<lunvo::testing::Nginx> nginxHolder;
  std::string base;
};

// Two verdicts are kept apart. Reaching the server makes URLTest return a value and leaves the
// main state alive, while a status outside the expected ranges only marks the state of that URL
// dead.
TEST_F(URLTestTest, StatusRangesAndRedirectsAreNotFollowed) {
  auto proxy = NewProxy(outbound::NewDirect());
  // An empty range list accepts the answer whatever its status. For /missing, 404 falls just
  // outside 400-403 in one case and matches 404-404 in the next. All cases share one proxy, so
  // /redirect and /missing also show a dead URL coming back to life with a later satisfying
  // result.
  struct Case {
    const char* path;
    IntRanges<uint16_t> expected;
    bool satisfied;
  } cases[] = {{"/nocontent", {}, true},
               {"/nocontent", ranges({{200, 204}}), true},
               {"/redirect", ranges({{200, 200}}), false},
               {"/redirect", {}, true},
               {"/missing", ranges({{200, 299}, {400, 403}}), false},
               {"/missing", ranges({{200, 299}, {404, 404}}), true}};
  for (const auto& c : cases) {
    const std::string url = base + c.path;
    // Earlier cases have already raised the counter, so the check below is relative to this
    // reading, which has to be taken before the test is run.
    const int before = nginx().RequestCount();
    auto r = RunSync(ex(), proxy->URLTest(Context::Background(), url, c.expected));
    ASSERT_TRUE(r) << url << ": " << r.error().message();
    EXPECT_EQ(proxy->AliveForTestUrl(url), c.satisfied) << url;
    EXPECT_TRUE(proxy->Alive()) << "a reached server is alive in the main state";
    // A loopback answer may take 0 ms, which reads as unknown too: only the dead case is exact.
    if (!c.satisfied) {
      // A dead URL reports 0xffff, the value for an unknown delay, even though the server did
      // answer.
      EXPECT_EQ(proxy->LastDelayForTestUrl(url), 0xffff) << url;
    }
    EXPECT_EQ(nginx().WaitRequestCount(before + 1), before + 1) << "one HEAD request, the redirect not followed: " << url;
  }
}

TEST_F(URLTestTest, UnifiedDelaySendsASecondRequest) {
  auto proxy = NewProxy(outbound::NewDirect());
  // Has to be set before URLTest is run; TearDown clears it.
  UnifiedDelay() = true;
  const int before = nginx().RequestCount();
  auto r = RunSync(ex(), proxy->URLTest(Context::Background(), base + "/ok", {}));
  ASSERT_TRUE(r) << r.error().message();
  // One URLTest costs the server two requests with the switch on, where the previous test counted
  // one.
  EXPECT_EQ(nginx().WaitRequestCount(before + 2), before + 2);
}

// The scheme is refused, so no server is needed and the plain TEST form is enough. The failure is
// still recorded in full: the hook hears a delay of 0, the main state goes dead, and the history
// gains an entry with delay 0.
TEST(URLTestFailureTest, UnknownSchemeRecordsAFailureAndCallsTheHook) {
  auto proxy = NewProxy(outbound::NewDirect());
  std::vector<uint16_t> hooked;
  // The hook is global and holds a reference to the local vector, so it must be removed before
  // this test returns.
  SetDelayHook([&](const std::string&, const std::string& name, uint16_t d) {
    EXPECT_EQ(name, "DIRECT");
    hooked.push_back(d);
  });
  auto r = RunSync(ex(), proxy->URLTest(Context::Background(), "ftp://example.com/x", {}));
  // Done before the first ASSERT, because a failed ASSERT returns at once and would leave the hook
  // pointing at a dead vector.
  SetDelayHook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ftp://example.com/x scheme not Support");
  EXPECT_EQ(hooked, std::vector<uint16_t>{0});
  EXPECT_FALSE(proxy->Alive());
  // ASSERT, not EXPECT: the next line indexes entry 0 and needs it to exist.
  ASSERT_EQ(proxy->DelayHistory().size(), 1u);
  EXPECT_EQ(proxy->DelayHistory()[0].Delay, 0);
}

// A URL without results counts as alive with an unknown delay, so a proxy is usable before its
// first test. An empty history is written as an empty array, not as null.
TEST(ProxyTest, FreshProxyStateAndHistoryBound) {
  auto proxy = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(proxy->AliveForTestUrl("http://never"));
  EXPECT_EQ(proxy->LastDelayForTestUrl("http://never"), 0xffff);
  auto j = proxy->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["history"].dump(), "[]");
  // Eleven runs are one more than the bound of ten. Each fails on its scheme, and a failure takes
  // a history slot just as a success does; the result itself is not needed, hence the void cast.
  for (int i = 0; i < 11; ++i) (void)RunSync(ex(), proxy->URLTest(Context::Background(), "gopher://x", {}));
  EXPECT_EQ(proxy->DelayHistory().size(), kDelayHistorySize);
  EXPECT_EQ(proxy->ExtraDelayHistories()["gopher://x"].History.size(), kDelayHistorySize);
}

// The history keeps the newest ten results, oldest first, overall and per URL.
TEST(ProxyTest, HistoryKeepsTheNewestTenInOrder) {
  // The fake clock moves one second after each run, so an entry's time tells which run made it.
  // Runs 0 to 12 are stamped start+0 to start+12; the ten newest are runs 3 to 12, so entry 0 must
  // read start+3 and entry 9 start+12.
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  auto proxy = NewProxy(outbound::NewDirect());
  const WallTime start = clock->Wall();
  for (int i = 0; i < 13; ++i) {
    (void)RunSync(ex(), proxy->URLTest(Context::Background(), "gopher://x", {}));
    clock->Advance(std::chrono::seconds(1));
  }
  // Both histories are fetched as copies and must agree entry by entry, since one run writes to
  // the overall and the per-URL list alike.
  for (const auto& h : {proxy->DelayHistory(), proxy->ExtraDelayHistories()["gopher://x"].History}) {
    ASSERT_EQ(h.size(), kDelayHistorySize);
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].Time, start + std::chrono::seconds(3 + i)) << i;
  }
}

// An ordered_json iterates in insertion order, so comparing the key list checks the order as well
// as the set. A key added to the output has to be added here at its sorted place.
TEST(ProxyTest, MergedJSONKeysInByteOrder) {
  outbound::DirectOption o;
  o.Name = "d1";
  o.Interface = "eth0";
  o.RoutingMark = 9;
  o.ProviderName = "prov";
  auto proxy = NewProxy(outbound::NewDirectWithOption(o));
  auto j = proxy->MarshalJSON();
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp",
                                            "name", "provider-name", "routing-mark", "smux", "tfo", "type", "udp",
                                            "uot", "xudp"}));
  EXPECT_EQ((*j)["type"], "Direct");
  EXPECT_EQ((*j)["interface"], "eth0");
  EXPECT_EQ((*j)["routing-mark"], 9);
  EXPECT_EQ((*j)["provider-name"], "prov");
  EXPECT_EQ((*j)["udp"], true);
}

// The ceiling is 65534 and not 65535 because the latter already means unknown. Thus 65534 passes
// unchanged, while 65535 and 70000 both become 65534; plain truncation would give 70000 - 65536 =
// 4464, which looks fast.
TEST(DelayTest, LargeDelaysNeverWrap) {
  EXPECT_EQ(DelayFromMillis(120), 120);
  EXPECT_EQ(DelayFromMillis(65534), 65534);
  EXPECT_EQ(DelayFromMillis(65535), 65534);
  EXPECT_EQ(DelayFromMillis(70000), 65534) << "70000 would wrap to 4464";
}

// ---- the factory ----

YAML::Node node(const std::string& yaml) { return YAML::Load(yaml); }

// A type that is a list is reported like an absent one, and an unsupported name is echoed with its
// case as written.
TEST(ParseProxyTest, Errors) {
  struct Case {
    const char* yaml;
    const char* err;
  } cases[] = {{"{name: a}", "missing type"},
               {"{type: [1], name: a}", "missing type"},
               {"{type: SS, name: a}", "unsupport proxy type: SS"},
               {"{type: ss, name: a, server: x, port: 1}", "unsupport proxy type: ss"},
               {"{type: nonsense, name: a}", "unsupport proxy type: nonsense"}};
  for (const auto& c : cases) {
    auto r = ParseProxy(node(c.yaml));
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message(), c.err) << c.yaml;
  }
  // Pins the size of the type table: a change to the known types must be matched here.
  EXPECT_EQ(KnownProxyTypes().size(), 24u);
}

// Shows which keys of a node reach the adapter. The node's own provider-name loses to the option,
// a reject proxy keeps neither its interface nor udp: false, and a disabled smux block leaves a
// dns proxy buildable.
TEST(ParseProxyTest, BuiltInKinds) {
  auto d = ParseProxy(node("{type: direct, name: d, interface_name: eth3, provider-name: sneaky, smux: true}"),
                      {WithProviderName("prov")});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Type(), constant::AdapterType::Direct);
  EXPECT_EQ((*d)->ProxyInfo().Interface, "eth3") << "underscores read as dashes";
  EXPECT_EQ((*d)->ProxyInfo().ProviderName, "prov") << "only the caller sets the provider name";

  auto r = ParseProxy(node("{type: reject, name: block, interface-name: eth1, udp: false}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)->SupportUDP());
  EXPECT_EQ((*r)->ProxyInfo().Interface, "");

  auto off = ParseProxy(node("{type: dns, name: dns-out, smux: {enabled: false, protocol: smux}}"));
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ((*off)->Type(), constant::AdapterType::Dns);
}

// The "smux" block: what the multiplexing client is built with, and the answers it changes.
TEST(ParseProxyTest, SmuxBlocks) {
  struct Case {
    const char* name;
    std::string smux;  // the value of the "smux" key of a reject proxy (UDP yes, UoT no)
    std::string error;  // empty: built
    bool wrapped = false;
    bool uot = false;
    int64_t minStreams = 0, maxStreams = 0, maxConnections = 0;
    std::string protocol;
    bool padding = false;
    // Rates in bytes per second: "10 Mbps" is 10,000,000 / 8 = 1,250,000, and a bare 20 is read as
    // Mbps too, giving 2,500,000.
    uint64_t sendBPS = 0, receiveBPS = 0;
  };
  // The minimum of 8 streams appears only where no limit is given. Setting max_streams to 4 leaves
  // the minimum at 0, and max-connections 2 with min-streams 3 keeps both as written.
  const Case cases[] = {
      {"off", "{enabled: false, protocol: smux}", "", false, false, 0, 0, 0, "", false, 0, 0},
      {"a boolean is ignored", "true", "", false, false, 0, 0, 0, "", false, 0, 0},
      {"defaults", "{enabled: true}", "", true, true, 8, 0, 0, "", false, 0, 0},
      {"only tcp keeps the adapter's udp answers", "{enabled: true, only-tcp: true}", "", true, false, 8, 0, 0, "", false,
       0, 0},
      {"max streams", "{enabled: true, protocol: yamux, max_streams: 4, padding: true}", "", true, true, 0, 4, 0, "yamux",
       true, 0, 0},
      {"max connections with min streams", "{enabled: true, protocol: smux, max-connections: 2, min-streams: 3}", "", true,
       true, 3, 0, 2, "smux", false, 0, 0},
      {"brutal", "{enabled: true, protocol: h2mux, brutal-opts: {enabled: true, up: 10 Mbps, down: 20}}", "", true, true,
       8, 0, 0, "h2mux", false, 1250000, 2500000},
      {"unknown protocol", "{enabled: true, protocol: mux}", "unknown protocol: mux", false, false, 0, 0, 0, "", false, 0,
       0},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(node("{type: reject, name: block, smux: " + c.smux + "}"));
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ((*p)->Name(), "block") << c.name;
    EXPECT_EQ((*p)->ProxyInfo().SMUX, c.wrapped) << c.name;
    EXPECT_TRUE((*p)->SupportUDP()) << c.name;
    EXPECT_EQ((*p)->SupportUOT(), c.uot) << c.name;
    // The layers are peeled from the outside: the proxy holds an auto-closing adapter, and inside
    // that sits the multiplexer if the block enabled one. The second cast gives null for an
    // unwrapped adapter, which is what the comparison with c.wrapped relies on.
    auto ac = std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>((*p)->Adapter());
    ASSERT_TRUE(ac) << c.name;
    auto sm = std::dynamic_pointer_cast<outbound::SingMux>(ac->Inner());
    ASSERT_EQ(sm != nullptr, c.wrapped) << c.name;
    // Without a multiplexer there is no client whose options could be compared.
    if (!sm) continue;
    const auto& o = sm->Client()->Options();
    EXPECT_EQ(o.Protocol, c.protocol) << c.name;
    EXPECT_EQ(o.MinStreams, c.minStreams) << c.name;
    EXPECT_EQ(o.MaxStreams, c.maxStreams) << c.name;
    EXPECT_EQ(o.MaxConnections, c.maxConnections) << c.name;
    EXPECT_EQ(o.Padding, c.padding) << c.name;
    EXPECT_EQ(o.StreamTimeout, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(o.Brutal.Enabled, c.sendBPS != 0) << c.name;
    EXPECT_EQ(o.Brutal.SendBPS, c.sendBPS) << c.name;
    EXPECT_EQ(o.Brutal.ReceiveBPS, c.receiveBPS) << c.name;
  }
  auto bad = ParseProxy(node("{type: reject, name: block, smux: {enabled: true, max-streams: many}}"));
  EXPECT_FALSE(bad) << "a block that does not decode fails the proxy";
}

TEST(ParseProxyTest, RegisteredKindsGetTheirRecord) {
  struct RecordingOption : outbound::BasicOption {
    std::string Name;
    int64_t Port = 0;
  };
  // Static so that the captureless lambda can reach it; it also outlives the test, as the
  // registered function may.
  static std::vector<RecordingOption> seen;
  seen.clear();
  ASSERT_FALSE(RegisterProxyKind("made-up", nullptr));
  ASSERT_TRUE(RegisterProxyKind("socks5", [](const YAML::Node& m, const ProxyOption& o,
                                             const common::structure::Decoder&) -> Result<outbound::ProxyAdapterPtr> {
    RecordingOption rec;
    rec.ProviderName = o.ProviderName;
    rec.Name = m["name"].as<std::string>();
    rec.Port = m["port"].as<int64_t>();
    seen.push_back(rec);
    // The factory answers with a reject adapter carrying the node's name, so finding "s5" on the
    // result proves that this adapter was the one wrapped.
    outbound::RejectOption ro;
    ro.Name = rec.Name;
    return outbound::ProxyAdapterPtr(outbound::NewRejectWithOption(ro));
  }));
  auto p = ParseProxy(node("{type: socks5, name: s5, port: 1080}"), {WithProviderName("pv")});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Port, 1080);
  EXPECT_EQ(seen[0].ProviderName, "pv");
  EXPECT_EQ((*p)->Name(), "s5");
}

}  // namespace
}  // namespace lunvo::adapter
