/*
 * Checks the dispatcher from rule matching up to whole TCP connections, with scripted adapters as
 * outbounds where a dial has to fail, stall or be counted. The matching tests hand their
 * configuration and metadata straight to match, while the road tests install a proxy table through
 * ScopedTunnel, run HandleTCPConnAsync on the shared runtime and wait on a future before they look
 * at the outcome. Mode, status, join hook and traffic manager are process-wide, so they are set
 * before a road starts, and hooks that capture a test's locals are cleared once the road has
 * ended.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <future>

#include "adapter/outbound/builtin.h"
#include "common/net/deadline/pipe.h"
#include "common/net/helpers.h"
#include "component/resolver/resolver.h"
#include "rules/common/payload.h"
#include "rules/parser.h"
#include "rules/wrapper/wrapper.h"
#include "common/base/testing/testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "tunnel/fakes_test.h"

namespace lunvo::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testfakes;
using common::base::testing::bytes;
using common::base::testing::text;
using constant::AdapterType;

// The shared runtime's executor. Coroutines run there while the test thread blocks in RunSync or
// on a future.
asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// ---- enumerations ----

TEST(TunnelModeTest, Texts) {
  // For a refused text, want holds the value m had before the call, so one comparison serves both
  // outcomes.
  struct Case {
    const char* text;
    bool ok;
    TunnelMode want;
  } cases[] = {{"GLOBAL", true, TunnelMode::Global}, {"Rule", true, TunnelMode::Rule},
               {"direct", true, TunnelMode::Direct}, {"script", false, TunnelMode::Rule}, {"", false, TunnelMode::Rule}};
  for (const auto& c : cases) {
    TunnelMode m = TunnelMode::Rule;
    auto r = UnmarshalText(m, c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid mode");
    }
    // Checked after failures too: "script" is refused, and m must still be the Rule it started as.
    EXPECT_EQ(m, c.want) << c.text;
  }
  // 7 is outside the named modes. The cast shows that String has an answer for such a value.
  EXPECT_EQ(String(TunnelMode(7)), "Unknown");
  EXPECT_EQ(MarshalText(TunnelMode::Global), "global");
  EXPECT_EQ(String(TunnelStatus::Inner), "inner");
  EXPECT_EQ(String(TunnelStatus(9)), "Unknown");
}

// Asking for sniffing is not enough: it stays off without a dispatcher, and also with one that is
// itself disabled.
TEST(TunnelStateTest, SniffingNeedsAnEnabledDispatcher) {
  UpdateSniffer(nullptr);
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());
  UpdateSniffer(std::make_shared<component::sniffer::Dispatcher>());  // disabled
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());
  // The sniffer is process-wide, so the disabled one is taken out again for the tests that follow.
  UpdateSniffer(nullptr);
}

// ---- rule matching ----

std::shared_ptr<ScriptedAdapter> adapterNamed(std::string name, AdapterType type = AdapterType::Direct) {
  // The dial function fails on purpose: tests that only match or log need an adapter's name and
  // type, and a stray dial shows up as this error.
  return std::make_shared<ScriptedAdapter>(std::move(name), type,
                                           [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> {
                                             co_return Fail("not dialled in this test");
                                           });
}

// The proxies the matching tests choose from. Two of them are groups that differ only in their
// member: one leads to PASS, which the walk has to step over, the other to a usable proxy.
struct World {
  std::shared_ptr<FakeProxy> direct = proxyOf(adapterNamed("DIRECT"));
  std::shared_ptr<FakeProxy> pass = proxyOf(adapterNamed("PASS", AdapterType::Pass));
  std::shared_ptr<FakeProxy> proxyA = proxyOf(adapterNamed("A", AdapterType::Socks5));
  std::shared_ptr<FakeProxy> noUdp = proxyOf(adapterNamed("NoUDP", AdapterType::Http));
  std::shared_ptr<FakeProxy> groupToPass = proxyOf(adapterNamed("ToPass", AdapterType::Selector));
  std::shared_ptr<FakeProxy> groupToA = proxyOf(adapterNamed("ToA", AdapterType::Selector));
  World() {
    // Makes a rule that names NoUDP unusable for a datagram while it stays valid for TCP.
    noUdp->udp = false;
    groupToPass->member = pass;
    groupToA->member = proxyA;
  }
  Proxies table() const {
    // The table shares its proxies with the World, so a counter such as groupToA->touches shows
    // what match did to the very object it was given.
    return {{"DIRECT", direct}, {"PASS", pass}, {"A", proxyA}, {"NoUDP", noUdp}, {"ToPass", groupToPass}, {"ToA", groupToA}};
  }
};

// One walk over a list of rules that all match. What decides the result is therefore whether each
// named proxy is usable, not the rules' conditions.
struct MatchCase {
  const char* name;
  std::vector<std::string> targets;  // rules matching everything, in order
  bool udp;
  std::string specialRules;
  std::string want;     // proxy name
  // With specialRules "sub" the index counts within the sub-rule list, not within targets.
  int wantRule;         // index of the matched rule, -1: none
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

// Builds the configuration by hand and calls match without any lookups, so neither the installed
// tunnel state nor name resolution plays a part.
TEST_P(MatchTest, Walk) {
  const auto& c = GetParam();
  World w;
  Config cfg;
  RuleList rules;
  for (const auto& t : c.targets) rules.push_back(always(t));
  // Present in all cases, so that "nosuch" tests a missing name in a table that is not empty. Its
  // target ToA differs from the A of the main list, which tells the two lists apart.
  SubRules sub{{"sub", RuleList{always("ToA")}}};
  cfg.rules = std::make_shared<const RuleList>(rules);
  cfg.subRules = std::make_shared<const SubRules>(sub);
  cfg.proxies = std::make_shared<const Proxies>(w.table());
  constant::Metadata m;
  m.Host = "example.com";
  m.NetWork = c.udp ? constant::NetWork::UDP : constant::NetWork::TCP;
  m.SpecialRules = c.specialRules;
  auto r = RunSync(ex(), match(cfg, m, {}));
  ASSERT_NE(r.proxy, nullptr);
  EXPECT_EQ(r.proxy->Name(), c.want);
  if (c.wantRule < 0) {
    // Falling off the end of the list gives DIRECT with no rule. That is how it differs from a
    // rule that names DIRECT.
    EXPECT_EQ(r.rule, nullptr);
  } else if (c.specialRules != "sub") {
    // Compares identity, not content: the result must carry the rule object from the list. The
    // "nosuch" case also comes here, as an unknown name falls back to the main rules.
    EXPECT_EQ(r.rule, rules[size_t(c.wantRule)]);
  } else {
    EXPECT_EQ(r.rule, sub["sub"][size_t(c.wantRule)]);
  }
  EXPECT_EQ(w.groupToA->touches, 0) << "matching never touches a group";
}

// Worked through for UDP: with {NoUDP, A}, rule 0 matches but its proxy cannot carry UDP, so rule
// 1 wins and A is expected with index 1. With {NoUDP} alone nothing is left, hence DIRECT with -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTest,
    ::testing::Values(MatchCase{"EmptyGoesDirect", {}, false, "", "DIRECT", -1},
                      MatchCase{"FirstMatchWins", {"A", "ToA"}, false, "", "A", 0},
                      MatchCase{"PassSkipped", {"PASS", "A"}, false, "", "A", 1},
                      MatchCase{"GroupOnPassSkipped", {"ToPass", "A"}, false, "", "A", 1},
                      MatchCase{"GroupNamedNotMember", {"ToA"}, false, "", "ToA", 0},
                      MatchCase{"MissingTargetSkipped", {"Nowhere", "A"}, false, "", "A", 1},
                      MatchCase{"UdpIncapableSkipped", {"NoUDP", "A"}, true, "", "A", 1},
                      MatchCase{"UdpIncapableFineForTcp", {"NoUDP"}, false, "", "NoUDP", 0},
                      MatchCase{"UdpFallsToDirect", {"NoUDP"}, true, "", "DIRECT", -1},
                      MatchCase{"SubRules", {"A"}, false, "sub", "ToA", 0},
                      MatchCase{"UnknownSubRulesUseMain", {"A"}, false, "nosuch", "A", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A rule that needs the IP sees it when it is asked again, rules before it never see it, and
// the lookup runs once.
TEST(MatchLookupTest, ResolveRunsOnceAtTheRuleThatAsks) {
  World w;
  std::vector<bool> sawIp;
  // Notes whether the address was known when this rule was asked, then declines so that the walk
  // goes on.
  auto before = std::make_shared<FakeRule>("A", [&](constant::Metadata& m, const constant::RuleMatchHelper&) {
    sawIp.push_back(m.DstIP.IsValid());
    return false;
  });
  auto ipRule = std::make_shared<FakeRule>("A", [&](constant::Metadata& m, const constant::RuleMatchHelper& h) {
    // The request only signals that the address is wanted. It is not there yet on the first call,
    // so the rule declines, and it matches when asked again after the lookup has filled DstIP.
    if (h.ResolveIP) h.ResolveIP();
    return m.DstIP.IsValid() && m.DstIP.String() == "192.0.2.7";
  });
  auto after = std::make_shared<FakeRule>("DIRECT", [&](constant::Metadata&, const constant::RuleMatchHelper& h) {
    if (h.ResolveIP) h.ResolveIP();
    // Would match if it were reached, so a walk that went past ipRule would end at DIRECT instead
    // of A.
    return true;
  });
  Config cfg;
  cfg.rules = std::make_shared<const RuleList>(RuleList{before, ipRule, after});
  cfg.proxies = std::make_shared<const Proxies>(w.table());
  constant::Metadata m;
  m.Host = "example.com";
  int resolves = 0;
  MatchLookups lookups;
  // The lookup writes into the same m that match is reading, captured by reference. That holds
  // because RunSync keeps this frame alive until match has finished.
  lookups.ResolveIP = [&]() -> Task<void> {
    ++resolves;
    m.DstIP = *IpAddr::Parse("192.0.2.7");
    co_return;
  };
  auto r = RunSync(ex(), match(cfg, m, lookups));
  EXPECT_EQ(r.proxy->Name(), "A");
  EXPECT_EQ(r.rule, ipRule);
  EXPECT_EQ(resolves, 1);
  // A single false means two things: the first rule was asked once, and that was before the
  // address was known. Restarting the walk after the lookup would add a second entry.
  EXPECT_EQ(sawIp, std::vector<bool>{false});
  EXPECT_EQ(ipRule->calls.load(), 2) << "asked once without and once with the IP";
  EXPECT_EQ(after->calls.load(), 0);
}

// Real rule lines, wrapped as the configuration wraps top-level rules: the rule that asks for
// the address is evaluated twice but counted once, rules after the decision count nothing.
TEST(MatchLookupTest, WrappedRulesCountOneEvaluationEach) {
  World w;
  std::vector<std::shared_ptr<rules::wrapper::RuleWrapper>> wrapped;
  RuleList list;
  for (std::string line : {"DOMAIN-SUFFIX,other.example,DIRECT", "NOT,((NETWORK,udp)),Nowhere",
                           "IP-CIDR,192.0.2.0/24,A", "MATCH,DIRECT"}) {
    // The lines go through the real payload and rule parsers, so the test covers how parsed rules
    // ask for an address, not only scripted ones.
    auto p = rules::common::ParseRulePayload(line, true);
    auto r = rules::ParseRule(p.keyword, p.payload, p.target, p.params);
    ASSERT_TRUE(r) << line;
    wrapped.push_back(std::make_shared<rules::wrapper::RuleWrapper>(*r));
    // The same wrapper goes into both lists: the walk uses it as a rule, and wrapped keeps the
    // type that exposes the counters.
    list.push_back(wrapped.back());
  }
  Config cfg;
  cfg.rules = std::make_shared<const RuleList>(list);
  cfg.proxies = std::make_shared<const Proxies>(w.table());
  constant::Metadata m;
  m.Host = "example.com";
  int resolves = 0;
  MatchLookups lookups;
  lookups.ResolveIP = [&]() -> Task<void> {
    ++resolves;
    m.DstIP = *IpAddr::Parse("192.0.2.7");
    co_return;
  };
  auto r = RunSync(ex(), match(cfg, m, lookups));
  ASSERT_NE(r.proxy, nullptr);
  EXPECT_EQ(r.proxy->Name(), "A");
  EXPECT_EQ(r.rule, list[2]);
  EXPECT_EQ(resolves, 1);
  // Expected in order: the suffix rule misses; the NOT rule hits; the IP-CIDR rule declines
  // without an address and then matches, yet shows one hit and no miss; MATCH is not reached and
  // stays at zero.
  std::vector<std::pair<uint64_t, uint64_t>> counts;  // (hits, misses)
  for (const auto& x : wrapped) counts.emplace_back(x->HitCount(), x->MissCount());
  // The NOT rule matched but named no proxy: a hit, and the walk went on.
  EXPECT_EQ(counts, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 0}, {1, 0}, {0, 0}}));
}

// Walks one metadata object through the ways of choosing a proxy: a named special proxy, then each
// mode in turn.
TEST(ResolveMetadataTest, SpecialProxyAndModes) {
  World w;
  auto table = w.table();
  // The table key and the proxy's own name differ here, so global mode is seen to look up the key
  // "GLOBAL" and return whatever stands there, reported as ToA.
  table["GLOBAL"] = w.groupToA;
  ScopedTunnel scoped(table, {always("A")});
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->SpecialProxy = "NoUDP";
  auto r = RunSync(ex(), resolveMetadata(md));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->proxy->Name(), "NoUDP");
  // The special proxy is taken ahead of the installed rule for A, so no rule is reported.
  EXPECT_EQ(r->rule, nullptr);
  md->SpecialProxy = "Gone";
  auto missing = RunSync(ex(), resolveMetadata(md));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "proxy Gone not found");
  // Has to be cleared before the modes are tried: a special proxy is looked up first, and "Gone"
  // would fail again.
  md->SpecialProxy.clear();
  SetMode(TunnelMode::Global);
  EXPECT_EQ(RunSync(ex(), resolveMetadata(md))->proxy->Name(), "ToA");
  SetMode(TunnelMode::Direct);
  EXPECT_EQ(RunSync(ex(), resolveMetadata(md))->proxy->Name(), "DIRECT");
  // Besides checking the rule walk, this puts the process-wide mode back to Rule.
  SetMode(TunnelMode::Rule);
  EXPECT_EQ(RunSync(ex(), resolveMetadata(md))->proxy->Name(), "A");
}

// With find-process mode always the owner is looked up even in global mode: here the owner of
// the connection's source is this test program.
TEST(ResolveMetadataTest, AlwaysFindsTheProcessInGlobalMode) {
  World w;
  auto table = w.table();
  table["GLOBAL"] = w.direct;
  ScopedTunnel scoped(table);
  SetMode(TunnelMode::Global);
  SetFindProcessMode(component::process::FindProcessMode::Always);
  // A real socket pair is needed, because the owner is found from a connection the system knows.
  // Invented addresses would have no owner.
  auto [client, server] = common::base::testing::tcpPair(DefaultRuntime().io());
  auto md = std::make_shared<constant::Metadata>();
  md->DstIP = *IpAddr::Parse("127.0.0.1");
  // The client end's local address is the connection's source, as a listener would see it. Both
  // ends belong to this process, so the expected path, user and name can be read from the process
  // itself.
  md->SrcIP = client->LocalAddr().Ip();
  md->SrcPort = client->LocalAddr().Port();
  auto r = RunSync(ex(), resolveMetadata(md));
  ASSERT_TRUE(r);
  EXPECT_EQ(md->ProcessPath, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(md->Uid, ::getuid());
  EXPECT_EQ(md->Process, std::filesystem::path(md->ProcessPath).filename().string());
}

// ---- log lines ----

struct LogCase {
  // One expected log line. rule says whether a matched rule is passed in, and payload is that
  // rule's text.
  const char* name;
  std::string special;
  bool rule;
  std::string payload;
  TunnelMode mode;
  std::string want;
};

class LogLineTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogLineTest, Exact) {
  const auto& c = GetParam();
  SetMode(c.mode);
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.SrcIP = *IpAddr::Parse("10.0.0.2");
  m.SrcPort = 5000;
  m.Host = "example.com";
  m.DstPort = 443;
  m.SpecialProxy = c.special;
  // The match function is null because the rule is only described in the log line, not evaluated.
  FakeRule rule("A", nullptr, c.payload, constant::RuleType::DomainSuffix);
  struct ChainOnly final : InertConn<constant::Conn> {
    void AppendToChains(const constant::ProxyAdapter&) override {}
    // The chain runs from the node outward to the group. The log turns it round, so {"node-1",
    // "Select"} is printed as Select[node-1].
    constant::Chain Chains() const override { return {"node-1", "Select"}; }
    constant::Chain ProviderChains() const override { return {"", ""}; }
    std::string RemoteDestination() const override { return ""; }
  } conn;
  lunvo::testing::LogCapture logs;
  logMetadata(m, c.rule ? &rule : nullptr, conn);
  // The mode is process-wide and part of the wording, so it is set back as soon as the line has
  // been logged.
  SetMode(TunnelMode::Rule);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info), std::vector<std::string>{c.want});
}

// The cases also fix which reason wins. "Special" passes a rule with payload "x", yet its line has
// no match part, because a special proxy is named without the rule. With no rule, the mode decides
// between GLOBAL, DIRECT and the "doesn't match any rule" text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineTest,
    ::testing::Values(
        LogCase{"Special", "Select", true, "x", TunnelMode::Rule, "[TCP] 10.0.0.2:5000 --> example.com:443 using Select[node-1]"},
        LogCase{"RuleWithPayload", "", true, "example.com", TunnelMode::Rule,
                "[TCP] 10.0.0.2:5000 --> example.com:443 match DomainSuffix(example.com) using Select[node-1]"},
        LogCase{"RuleWithoutPayload", "", true, "", TunnelMode::Rule,
                "[TCP] 10.0.0.2:5000 --> example.com:443 match DomainSuffix using Select[node-1]"},
        LogCase{"Global", "", false, "", TunnelMode::Global, "[TCP] 10.0.0.2:5000 --> example.com:443 using GLOBAL"},
        LogCase{"Direct", "", false, "", TunnelMode::Direct, "[TCP] 10.0.0.2:5000 --> example.com:443 using DIRECT"},
        LogCase{"NoMatch", "", false, "", TunnelMode::Rule,
                "[TCP] 10.0.0.2:5000 --> example.com:443 doesn't match any rule using Select[node-1]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed dial names the adapter, with the rule as type/payload in brackets. Without a rule the
// whole bracket is left out.
TEST(LogLineTest, DialErrors) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.SrcIP = *IpAddr::Parse("10.0.0.2");
  m.SrcPort = 5000;
  m.DstIP = *IpAddr::Parse("1.1.1.1");
  m.DstPort = 53;
  FakeRule rule("A", nullptr, "1.1.1.0/24", constant::RuleType::IPCIDR);
  auto a = adapterNamed("A");
  lunvo::testing::LogCapture logs;
  logMetadataErr(m, &rule, *a, Error::New("refused"));
  logMetadataErr(m, nullptr, *a, Error::New("refused"));
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning),
            (std::vector<std::string>{"[UDP] dial A (match IPCIDR/1.1.1.0/24) 10.0.0.2:5000 --> 1.1.1.1:53 error: refused",
                                      "[UDP] dial A 10.0.0.2:5000 --> 1.1.1.1:53 error: refused"}));
}

// ---- the TCP road ----

// Runs one connection through the road; the client end is returned for the test to use.
struct RoadRun {
  // The test has to hold on to this end: it is the other side of the connection the road is
  // serving.
  std::unique_ptr<common::net::deadline::PipeEnd> client;
  std::future<void> done;
};

RoadRun startRoad(constant::MetadataPtr md) {
  auto [client, inbound] = common::net::deadline::Pipe(ex());
  RoadRun r;
  r.client = std::move(client);
  // Shared with the completion handler, so the promise lives until the road ends even if the test
  // has already dropped its RoadRun.
  auto p = std::make_shared<std::promise<void>>();
  r.done = p->get_future();
  // The handler ignores the exception argument, so done becomes ready however the road ends and a
  // test does not hang on a failure.
  asio::co_spawn(ex(), HandleTCPConnAsync(std::move(inbound), std::move(md)), [p](std::exception_ptr) { p->set_value(); });
  return r;
}

// Metadata that passes validation: a host name and a port, without an address. Source port 1 is
// not a real client, only a fixed text for the expected log lines.
constant::MetadataPtr tcpMetadata(constant::Type type = constant::Type::HTTP) {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = type;
  md->SrcIP = *IpAddr::Parse("127.0.0.1");
  md->SrcPort = 1;
  md->Host = "example.com";
  md->DstPort = 80;
  return md;
}

struct AdmissionCase {
  const char* name;
  TunnelStatus status;
  constant::Type type;
  bool served;
};

class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionTest, TcpAndUdp) {
  const auto& c = GetParam();
  // Dials are passed on to the reject outbound, so an admitted connection ends by itself without a
  // network, while the wrapper counts the dials that show it was admitted.
  auto reject = std::make_shared<ScriptedAdapter>(
      "DIRECT", AdapterType::Direct,
      [](Context ctx, constant::MetadataPtr m, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> {
        co_return co_await adapter::outbound::NewReject()->DialContext(ctx, m);
      },
      [](Context ctx, constant::MetadataPtr m, ScriptedAdapter&) -> Task<Result<constant::PacketConnPtr>> {
        co_return co_await adapter::outbound::NewReject()->ListenPacketContext(ctx, m);
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(reject)}});
  SetStatus(c.status);
  auto run = startRoad(tcpMetadata(c.type));
  ASSERT_EQ(run.done.wait_for(5s), std::future_status::ready);
  std::array<std::byte, 4> b{};
  EXPECT_FALSE(RunSync(ex(), run.client->Read(b))) << "the inbound connection is closed either way";
  // This count tells refused from served, since the client sees a closed connection in both cases.
  EXPECT_EQ(reject->Dials(), c.served ? 1u : 0u);

  // UDP: the datagram is dropped at once when refused, or carried by a new entry.
  auto udp = tcpMetadata(c.type);
  udp->NetWork = constant::NetWork::UDP;
  udp->DstIP = *IpAddr::Parse("192.0.2.1");
  udp->Host.clear();
  // The client port is built from status and type: status 1 with type 2 would give 40012. A port
  // used by an earlier case could be carried by the entry left from that case instead of a new
  // one.
  auto pkt = std::make_shared<FakePacket>("x", Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), uint16_t(40000 + int(c.status) * 10 + int(c.type)))));
  DefaultTunnel()->HandleUDPPacket(pkt, udp);
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] { return pkt->drops.load() > 0; }));
  // Exactly one: the buffer must be given back on the refused path and on the served path, but not
  // twice.
  EXPECT_EQ(pkt->drops.load(), 1);
  // Leaves time for a dial that comes after the drop, so that a refused datagram which was dialled
  // anyway would still be counted below.
  std::this_thread::sleep_for(20ms);
  // The counter runs on from the TCP part: one dial for the connection plus one for the datagram.
  EXPECT_EQ(reject->Dials(), c.served ? 2u : 0u);
}

// Suspend refuses both kinds of traffic, Inner admits only inner connections, and Running admits
// both.
INSTANTIATE_TEST_SUITE_P(Cases, AdmissionTest,
                         ::testing::Values(AdmissionCase{"SuspendInner", TunnelStatus::Suspend, constant::Type::Inner, false},
                                           AdmissionCase{"SuspendOther", TunnelStatus::Suspend, constant::Type::Socks5, false},
                                           AdmissionCase{"InnerInner", TunnelStatus::Inner, constant::Type::Inner, true},
                                           AdmissionCase{"InnerOther", TunnelStatus::Inner, constant::Type::Socks5, false},
                                           AdmissionCase{"RunningInner", TunnelStatus::Running, constant::Type::Inner, true},
                                           AdmissionCase{"RunningOther", TunnelStatus::Running, constant::Type::Socks5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpRoadTest, InvalidMetadataIsRefusedWithAWarning) {
  ScopedTunnel scoped({{"DIRECT", proxyOf(adapterNamed("DIRECT"))}});
  auto md = tcpMetadata();
  // Without the host there is no destination left, as tcpMetadata sets no address.
  md->Host.clear();
  lunvo::testing::LogCapture logs;
  auto run = startRoad(md);
  ASSERT_EQ(run.done.wait_for(5s), std::future_status::ready);
  auto warns = logs.Lines(log::LogLevel::Warning);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("[Metadata] not valid: {")) << warns[0];
}

// Two repairs to the destination: a host that is really an IP literal moves to DstIP and leaves
// Host empty, and an IPv4-mapped IPv6 address becomes plain IPv4.
TEST(TcpRoadTest, FixMetadata) {
  constant::Metadata a;
  a.Host = "10.0.0.1";
  fixMetadata(a);
  EXPECT_EQ(a.Host, "");
  EXPECT_EQ(a.DstIP.String(), "10.0.0.1");
  constant::Metadata b;
  b.DstIP = *IpAddr::Parse("::ffff:1.2.3.4");
  fixMetadata(b);
  EXPECT_EQ(b.DstIP.String(), "1.2.3.4");
  EXPECT_TRUE(b.DstIP.Is4());
}

// Refused at once ten times: ten attempts, growing waits, all inside the deadline.
TEST(RetryTest, RefusedTenTimesWithGrowingWaits) {
  auto refused = std::make_shared<ScriptedAdapter>(
      "DIRECT", AdapterType::Direct, [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> {
        co_return Fail("connect: connection refused");
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(refused)}});
  lunvo::testing::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto run = startRoad(tcpMetadata());
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An ASSERT, because the checks below index the recorded times up to t[9].
  ASSERT_EQ(refused->Dials(), 10u);
  auto& t = refused->dialTimes;
  EXPECT_GE(t[1] - t[0], 10ms) << "the first wait is at least 10 ms";
  // The extra 100 ms allows for scheduling on a busy machine; the limit under test is 1 s.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i] - t[i - 1], 1s + 100ms) << "no wait exceeds 1 s";
  EXPECT_GE(t[9] - t[0], 90ms) << "nine waits of at least 10 ms each";
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning).size(), 10u) << "one warning per attempt";
}

// The resolver's error is wrapped in another message, so the road has to recognise it inside the
// chain rather than by comparing the outermost error.
TEST(RetryTest, StopErrorIsNotRetried) {
  auto noIp = std::make_shared<ScriptedAdapter>(
      "DIRECT", AdapterType::Direct, [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> {
        co_return Fail(Errorf("dns resolve failed: %w", component::resolver::ErrIPNotFound()));
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(noIp)}});
  lunvo::testing::LogCapture logs;
  auto run = startRoad(tcpMetadata());
  ASSERT_EQ(run.done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(noIp->Dials(), 1u);
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning),
            std::vector<std::string>{"[TCP] dial DIRECT 127.0.0.1:1 --> example.com:80 error: dns resolve failed: couldn't find ip"});
}

// Each attempt takes 300 ms of a 1 s budget. With the shortest waits of 10 ms, attempts start at
// about 0, 310, 620 and 930 ms, and the fourth is cut off, hence at most four. Longer waits leave
// room for fewer.
TEST(RetryTest, SlowAttemptsAreCutAtTheDeadline) {
  auto slow = std::make_shared<ScriptedAdapter>(
      "DIRECT", AdapterType::Direct, [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> {
        (void)co_await Sleep(300ms);
        co_return Fail("i/o timeout");
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(slow)}});
  SetDialTimeoutForTest(1s);
  auto start = std::chrono::steady_clock::now();
  auto run = startRoad(tcpMetadata());
  ASSERT_EQ(run.done.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 900ms);
  EXPECT_GE(slow->Dials(), 2u);
  EXPECT_LE(slow->Dials(), 4u) << "only as many attempts as fit into the deadline";
}

// An outbound that sends its handshake with the first write: it records what it is given.
class EarlyConn final : public InertConn<constant::Conn>, public common::net::HandshakeNeeder {
public:
  explicit EarlyConn(std::string chainName, bool failWrite) : name_(std::move(chainName)), failWrite_(failWrite) {}
  bool NeedHandshake() const override { return true; }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Recorded before the failure check, so a refused handshake still shows which bytes it was
    // given.
    writes->push_back(text(b));
    if (failWrite_) co_return Fail("handshake refused");
    co_return b.size();
  }
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {name_}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
  // Shared, because the road owns and destroys the connection. A test puts its own vector here and
  // reads it afterwards.
  std::shared_ptr<std::vector<std::string>> writes = std::make_shared<std::vector<std::string>>();

private:
  std::string name_;
  bool failWrite_;
};

TEST(TcpRoadTest, EarlyDataTakesTheClientsFirstBytes) {
  auto writes = std::make_shared<std::vector<std::string>>();
  auto early = std::make_shared<ScriptedAdapter>(
      "DIRECT", AdapterType::Direct,
      [writes](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> {
        auto c = std::make_unique<EarlyConn>("node-1", false);
        c->writes = writes;
        co_return constant::ConnPtr(std::move(c));
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(early)}});
  // A manager of its own keeps this connection out of the process-wide totals.
  statistic::Manager m;
  SetTrafficManagerForTest(&m);
  std::promise<int64_t> initialUpload;
  // Reads the counter at the moment the tracker joins, before the relay can add to it. The promise
  // can be set only once, so the hook suits a test with a single connection.
  statistic::SetJoinHook([&](const statistic::TrackerPtr& t) { initialUpload.set_value(t->Info()->UploadTotal.load()); });
  auto [client, inbound] = common::net::deadline::Pipe(ex());
  // The in-memory pipe hands a write over only when it is read: the client writes on a task of
  // its own, which the side peek completes.
  std::promise<bool> wrote;
  asio::co_spawn(ex(), client->Write(bytes("hello")), [&](std::exception_ptr, Result<size_t> r) { wrote.set_value(bool(r)); });
  std::promise<void> done;
  asio::co_spawn(ex(), HandleTCPConnAsync(std::move(inbound), tcpMetadata()), [&](std::exception_ptr) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The hook refers to a promise on this stack frame, so it must be gone before the test returns.
  statistic::SetJoinHook(nullptr);
  SetTrafficManagerForTest(nullptr);
  EXPECT_TRUE(wrote.get_future().get());
  ASSERT_FALSE(writes->empty());
  // Only the first write is compared, because it is the one that carries the handshake.
  EXPECT_EQ(writes->front(), "hello");
  EXPECT_EQ(initialUpload.get_future().get(), 5) << "the tracker's upload starts at the handed-over bytes";
}

// For a reject outbound a failed handshake is the normal end, not a dial error: one dial, the
// usual log line, one tracker and no warning.
TEST(TcpRoadTest, RejectWhoseHandshakeFailsIsStillLoggedAndTracked) {
  auto rejecting = std::make_shared<ScriptedAdapter>(
      "REJECT", AdapterType::Reject, [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> {
        // The true makes the first write fail, which is the handshake itself.
        co_return constant::ConnPtr(std::make_unique<EarlyConn>("REJECT", true));
      });
  auto md = tcpMetadata();
  md->SpecialProxy = "REJECT";
  ScopedTunnel scoped({{"DIRECT", proxyOf(adapterNamed("DIRECT"))}, {"REJECT", proxyOf(rejecting)}});
  int joined = 0;
  statistic::SetJoinHook([&](const statistic::TrackerPtr&) { ++joined; });
  lunvo::testing::LogCapture logs;
  auto run = startRoad(md);
  ASSERT_EQ(run.done.wait_for(5s), std::future_status::ready);
  statistic::SetJoinHook(nullptr);
  EXPECT_EQ(rejecting->Dials(), 1u) << "not retried";
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(logs.Count("[TCP] 127.0.0.1:1 --> example.com:80 using REJECT"), 1);
  EXPECT_TRUE(logs.Lines(log::LogLevel::Warning).empty());
}

// 1 MiB each way through the real direct adapter to a socat echo, counted by the tracker.
TEST(TcpRoadTest, RelayThroughDirectToARealEcho) {
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "socat is not available";
  auto direct = adapter::outbound::NewDirect();
  ScopedTunnel scoped({{"DIRECT", proxyOf(direct)}});
  statistic::Manager m;
  SetTrafficManagerForTest(&m);
  statistic::TrackerInfoPtr info;
  // Keeps the tracker's information beyond the connection, so the counters can be read after the
  // road has ended.
  statistic::SetJoinHook([&](const statistic::TrackerPtr& t) { info = t->Info(); });
  auto md = tcpMetadata();
  md->Host.clear();
  md->DstIP = *IpAddr::Parse("127.0.0.1");
  md->DstPort = echo.port;
  auto run = startRoad(md);
  const size_t kSize = 1 << 20;
  std::string data(kSize, 'x');
  for (size_t i = 0; i < kSize; ++i) data[i] = char('a' + i % 26);
  // Must run beside the read loop. The pipe passes a write on only as it is read, and the echo
  // sends data back during the upload, so writing the whole 1 MiB first could leave both
  // directions waiting.
  auto writer = std::async([&] { return RunSync(ex(), run.client->Write(bytes(data))); });
  std::string got;
  std::array<std::byte, 65536> b{};
  while (got.size() < kSize) {
    auto n = RunSync(ex(), run.client->Read(b));
    ASSERT_TRUE(n) << n.error().message();
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  ASSERT_TRUE(writer.get());
  EXPECT_TRUE(got == data);
  (void)run.client->Close();
  // The counters are compared only after the road has finished, when nothing is added to them any
  // more.
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  statistic::SetJoinHook(nullptr);
  SetTrafficManagerForTest(nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->UploadTotal.load(), int64_t(kSize));
  EXPECT_EQ(info->DownloadTotal.load(), int64_t(kSize));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{int64_t(kSize), int64_t(kSize)}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0})) << "DIRECT is not proxied traffic";
  EXPECT_EQ(info->Chain, (constant::Chain{"DIRECT"}));
}

}  // namespace
}  // namespace lunvo::tunnel

namespace lunvo::tunnel {
namespace {

// Bytes the side peek read ahead go out first, and the rest follows over the spliced sockets.
TEST(TcpRoadTest, ReadAheadBytesReachTheServerOverSockets) {
  ScopedTunnel scoped({{"DIRECT", proxyOf(adapter::outbound::NewDirect())}});
  // This context is never run: the accept and the reads on it are blocking calls made by the test
  // thread.
  asio::io_context plain;
  asio::ip::tcp::acceptor sinkAcc(plain, {asio::ip::make_address("127.0.0.1"), 0});
  // Real sockets instead of the in-memory pipe, since splicing needs descriptors at both ends.
  auto [client, inbound] = common::base::testing::tcpPair(DefaultRuntime().io());
  auto md = tcpMetadata();
  md->Host.clear();
  md->DstIP = *IpAddr::Parse("127.0.0.1");
  md->DstPort = sinkAcc.local_endpoint().port();
  const size_t kSize = 8 << 20;
  std::string data(kSize, 'x');
  // A repeating pattern rather than one letter, so that bytes lost, doubled or swapped where the
  // read-ahead part meets the spliced part show up. It begins a, h, o, v, c.
  for (size_t i = 0; i < kSize; ++i) data[i] = char('a' + (i * 7) % 26);
  auto writer = std::async([&] {
    auto w = RunSync(ex(), client->Write(bytes(data)));
    (void)client->CloseWrite();
    return bool(w);
  });
  std::promise<void> done;
  asio::co_spawn(ex(), HandleTCPConnAsync(std::move(inbound), md), [&](std::exception_ptr) { done.set_value(); });
  auto sink = sinkAcc.accept();
  std::string got;
  std::vector<char> b(65536);
  for (;;) {
    error_code ec;
    size_t n = sink.read_some(asio::buffer(b), ec);
    // End of stream arrives as an error too. It follows from the client's CloseWrite being passed
    // on by the road, and without it this loop would not end. A stream cut short is caught by the
    // size check below.
    if (ec) break;
    got.append(b.data(), n);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data) << "first difference at " << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
  // Both outer ends are closed before the wait, so the road has nothing left to relay in either
  // direction and can finish.
  sink.close();
  (void)client->Close();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace lunvo::tunnel
