/*
 * Drives the group kinds end to end against fake proxies and a provider whose member list the test
 * can swap. A typical test sets delays or dead marks on the fakes, builds a group over them, then
 * reads the choice through Now, Unwrap or a dial. Time-dependent rules (delay cache, failure
 * window, sticky expiry) are stepped with a fake clock, while work on other threads is awaited by
 * bounded real-time polling. The proxy table, default test URL and Public Suffix List are
 * process-wide, so fixtures install the table before a test and the suffix-list tests put the
 * usual path back when they finish.
 */
#include "adapter/outboundgroup/groups.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>
#include <fstream>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/provider/fake_proxy_test.h"
#include "adapter/provider/provider.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "constant/path.h"
#include "tunnel/tunnel.h"

namespace lunvo::adapter::outboundgroup {
namespace {

using adapter::testing::Fake;
using adapter::testing::FakeProxy;
using constant::AdapterType;

// Blocks the calling thread until the coroutine ends and hands back its result, so tests can treat
// awaiting calls as plain ones.
template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

// A provider whose list the test replaces; it counts touches and health checks.
class StaticProvider final : public constant::provider::ProxyProvider {
public:
  // The vehicle type matters to the groups under test: a Compatible provider's members are
  // expected to skip the name filter, and such a provider that belongs to another group may not be
  // named in `use`.
  StaticProvider(std::string name, std::vector<ProxyPtr> list,
                 constant::provider::VehicleType vt = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), list_(std::move(list)), vt_(vt) {}
  // The list and its version change under one lock. The version must move with the list, because a
  // group rebuilds its members only when it sees a new version; without the increment it would go
  // on serving the old ones.
  void SetList(std::vector<ProxyPtr> list) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
    ++version_;
  }
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  int64_t Count() const override { return int64_t(Proxies().size()); }
  // Only counts the call. No member is tested, so the alive marks set by a test stay as they were.
  Task<void> HealthCheck() override {
    ++checks;
    co_return;
  }
  std::string HealthCheckURL() const override { return url; }
  // Returns a copy made under the lock, so a later SetList does not disturb a caller still walking
  // the result.
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return list_;
  }
  void RegisterHealthCheckTask(std::string u, Ranges, std::string filter, uint64_t interval) override {
    registered.push_back(u + "|" + filter + "|" + std::to_string(interval));
  }
  void Touch() override { ++touches; }
  uint32_t Version() const override {
    std::lock_guard lk(mu_);
    return version_;
  }

  // Atomic because the health check can be run by a failure-accounting task on another thread
  // while the test reads the count.
  std::atomic<int> checks{0};
  std::atomic<int> touches{0};
  std::string url;
  std::vector<std::string> registered;

private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> list_;
  // Guarded by mu_ together with list_. The first SetList takes it from 1 to 2.
  uint32_t version_ = 1;
  constant::provider::VehicleType vt_;
};

// A null member becomes "<null>" instead of a crash, so a comparison shows where it sits in the
// list.
std::vector<std::string> names(const std::vector<ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p ? p->Name() : "<null>");
  return out;
}

// The URL has to equal the one tests pass to the fakes' Set, since alive marks and delays are kept
// per test URL. Type stays "select" even where another kind is built: those tests call that kind's
// New directly, and the type name matters only to the parser.
GroupCommonOption opts(std::string name, std::string filter = "", std::string excludeType = "") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.Type = "select";
  o.Filter = std::move(filter);
  o.ExcludeType = std::move(excludeType);
  o.URL = "http://test/";
  return o;
}

class GroupTest : public ::testing::Test {
protected:
  // Publishes a proxy table holding nothing but COMPATIBLE, the member a group shows when its
  // providers and filters leave it empty.
  void SetUp() override {
    tunnel::Proxies table;
    table["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
    tunnel::UpdateProxies(std::move(table), {});
  }
};

// ---- member lists ----

struct MembersCase {
  std::string name;
  std::vector<std::vector<std::string>> providers;  // first entry "compat:" marks a compatible provider
  // Filter patterns are separated by a backtick and excluded types by '|'.
  std::string filter, excludeType;
  // Compared in order and with duplicates, so a case also fixes the sequence of the members.
  std::vector<std::string> want;
};

class GetProxiesTest : public GroupTest, public ::testing::WithParamInterface<MembersCase> {};

TEST_P(GetProxiesTest, Members) {
  const auto& c = GetParam();
  std::vector<ProxyProviderPtr> providers;
  for (const auto& list : c.providers) {
    auto vt = constant::provider::VehicleType::HTTP;
    std::vector<ProxyPtr> proxies;
    for (const auto& n : list) {
      // The marker sets the vehicle type for the whole provider and is not a member itself.
      if (n == "compat:") {
        vt = constant::provider::VehicleType::Compatible;
        continue;
      }
      // The name decides the type, which gives the exclude-type cases two kinds to tell apart:
      // "vm1" is Vmess, "s1" is Shadowsocks.
      proxies.push_back(Fake(n, n.starts_with("vm") ? AdapterType::Vmess : AdapterType::Shadowsocks));
    }
    providers.push_back(std::make_shared<StaticProvider>("p", proxies, vt));
  }
  auto g = Selector::New(opts("G", c.filter, c.excludeType), providers);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(names((*g)->GetProxies(false)), c.want);
}

// Without a filter the lists are simply joined, so b appears twice. With "c`b" the order of the
// patterns beats the order of the providers and b is listed once. Compatible members x and y match
// neither pattern, yet stay and move to the end. In "shadowsocks | VMESS" the pieces keep their
// spaces, match no type and exclude nothing, whereas the version without spaces excludes all three
// members and leaves COMPATIBLE.
INSTANTIATE_TEST_SUITE_P(
    Groups, GetProxiesTest,
    ::testing::Values(MembersCase{"two_providers_no_filter", {{"a", "b"}, {"b", "c"}}, "", "", {"a", "b", "b", "c"}},
                      MembersCase{"two_providers_two_patterns", {{"a", "b"}, {"b", "c"}}, "c`b", "", {"c", "b"}},
                      MembersCase{"compatible_members_move_behind",
                                  {{"compat:", "x", "y"}, {"b", "c"}},
                                  "c`b",
                                  "",
                                  {"c", "b", "x", "y"}},
                      MembersCase{"one_provider_pattern_order", {{"a1", "b1", "a2"}}, "b`a", "", {"b1", "a1", "a2"}},
                      MembersCase{"exclude_type_case_insensitive", {{"s1", "vm1", "s2"}}, "", "shadowsocks|VMESS", {"COMPATIBLE"}},
                      MembersCase{"exclude_type_pieces_not_trimmed",
                                  {{"s1", "vm1"}},
                                  "",
                                  "shadowsocks | VMESS",
                                  {"s1", "vm1"}},
                      MembersCase{"empty_provider_gives_compatible", {{}}, "", "", {"COMPATIBLE"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(GroupTest, MemberCacheFollowsProviderVersion) {
  auto p = std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{});
  auto g = Selector::New(opts("G"), {p});
  ASSERT_TRUE(g);
  EXPECT_EQ(names((*g)->GetProxies(true)), std::vector<std::string>{"COMPATIBLE"});
  EXPECT_EQ(names((*g)->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  // One touch from two calls: GetProxies(true) reached the provider's Touch, GetProxies(false) did
  // not.
  EXPECT_EQ(p->touches.load(), 1);
  p->SetList({Fake("a")});
  auto first = (*g)->GetProxies(false);
  EXPECT_EQ(names(first), std::vector<std::string>{"a"});
  EXPECT_EQ((*g)->GetProxies(false).front(), first.front());  // served from the cache
}

// ---- parsing ----

struct ParseCase {
  std::string name;
  std::string yaml;
  std::string wantError;  // empty: parses
};

class ParseGroupTest : public GroupTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseGroupTest, Errors) {
  const auto& c = GetParam();
  std::map<std::string, ProxyPtr> proxies{{"a", Fake("a")}, {"b", Fake("b")}, {"COMPATIBLE", Fake("COMPATIBLE")}};
  // Built anew for each case, because parsing adds the group's own provider to this map. "Other"
  // is Compatible, the kind a group creates for itself, so naming it in `use` is refused; "Taken"
  // collides with a group of the same name.
  std::map<std::string, ProxyProviderPtr> providers{
      {"P", std::make_shared<StaticProvider>("P", std::vector<ProxyPtr>{Fake("x")})},
      {"Other", std::make_shared<StaticProvider>("Other", std::vector<ProxyPtr>{Fake("y")},
                                                 constant::provider::VehicleType::Compatible)},
      {"Taken", std::make_shared<StaticProvider>("Taken", std::vector<ProxyPtr>{Fake("z")})}};
  // The last two arguments are the names that the include-all options draw from, here proxies a
  // and b and provider P.
  auto g = ParseProxyGroup(YAML::Load(c.yaml), proxies, providers, {"a", "b"}, {"P"});
  if (c.wantError.empty()) {
    EXPECT_TRUE(g) << g.error().message();
  } else {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.wantError);
  }
}

// Errors about members, providers, filters or status ranges start with the group's name, while a
// missing type, an unknown type or an unknown strategy is reported without that prefix. The
// include-all case parses although its filter matches neither a nor b: an empty result is not a
// configuration error.
INSTANTIATE_TEST_SUITE_P(
    Groups, ParseGroupTest,
    ::testing::Values(
        ParseCase{"no_type", "{name: G, proxies: [a]}", "format error"},
        ParseCase{"missing_members", "{name: G, type: select}", "G: `use` or `proxies` missing"},
        ParseCase{"unknown_proxy", "{name: G, type: select, proxies: [a, nope]}", "G: 'nope' not found"},
        ParseCase{"unknown_provider", "{name: G, type: select, use: [nope]}", "G: 'nope' not found"},
        ParseCase{"group_in_use", "{name: G, type: select, use: [Other]}", "G: proxy group Other can't contains in `use`"},
        ParseCase{"duplicate_provider", "{name: Taken, type: select, proxies: [a]}", "Taken: duplicate provider name"},
        ParseCase{"bad_expected_status", "{name: G, type: fallback, proxies: [a], expected-status: 'x'}",
                  "G: invalid range: x"},
        ParseCase{"relay", "{name: G, type: relay, proxies: [a]}",
                  "unsupported type: The group [G] with relay type was removed, please using dialer-proxy instead"},
        ParseCase{"unknown_type", "{name: G, type: magic, proxies: [a]}", "unsupported type: magic"},
        ParseCase{"bad_strategy", "{name: G, type: load-balance, proxies: [a], strategy: random}",
                  "unsupported strategy: random"},
        ParseCase{"bad_filter", "{name: G, type: select, use: [P], filter: '('}",
                  "G: invalid filter `(`: error parsing regexp: missing closing parenthesis at offset 1: `(`"},
        ParseCase{"include_all_nothing_matches", "{name: G, type: select, include-all-proxies: true, filter: zzz}", ""},
        ParseCase{"url_test_with_tolerance", "{name: G, type: url-test, proxies: [a, b], tolerance: 50}", ""}),
    [](const auto& info) { return info.param.name; });

// Every type of the table builds a group of that type, except "relay", which names its
// replacement; a name the table lacks keeps its own error.
TEST_F(GroupTest, EveryGroupTypeResolves) {
  const std::map<std::string, std::string> wantType{{"select", "Selector"},
                                                    {"fallback", "Fallback"},
                                                    {"url-test", "URLTest"},
                                                    {"load-balance", "LoadBalance"}};
  std::vector<std::string> types = GroupTypes();
  // The extra one is "relay". A type added to the parser's table fails here until wantType lists
  // it too.
  ASSERT_EQ(types.size(), wantType.size() + 1);
  for (const auto& type : types) {
    std::map<std::string, ProxyPtr> proxies{{"a", Fake("a")}};
    // A fresh map for each type: the groups are all named G, and a provider left over from the
    // previous round would be refused as a duplicate name.
    std::map<std::string, ProxyProviderPtr> providers;
    auto g = ParseProxyGroup(YAML::Load("{name: G, type: " + type + ", proxies: [a]}"), proxies, providers, {"a"}, {});
    if (type == "relay") {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(),
                "unsupported type: The group [G] with relay type was removed, please using dialer-proxy instead");
      // A refused relay has no group whose type could be compared.
      continue;
    }
    ASSERT_TRUE(g) << type << ": " << g.error().message();
    ASSERT_TRUE(wantType.contains(type)) << type;
    EXPECT_EQ(constant::String((*g)->Type()), wantType.at(type)) << type;
  }
  std::map<std::string, ProxyPtr> proxies{{"a", Fake("a")}};
  // Type names match exactly, so letter case, an underscore for the hyphen and a leading space all
  // fail. The quotes in the YAML below keep that space from being stripped.
  for (const char* unknown : {"Select", "url_test", " select"}) {
    std::map<std::string, ProxyProviderPtr> providers;
    auto g = ParseProxyGroup(YAML::Load(std::string("{name: G, type: '") + unknown + "', proxies: [a]}"), proxies,
                             providers, {"a"}, {});
    ASSERT_FALSE(g) << unknown;
    EXPECT_EQ(g.error().message(), std::string("unsupported type: ") + unknown);
  }
}

TEST_F(GroupTest, ParseWiresHealthChecksAndIntervals) {
  std::map<std::string, ProxyPtr> proxies{{"a", Fake("a")}};
  auto p = std::make_shared<StaticProvider>("P", std::vector<ProxyPtr>{Fake("x")});
  std::map<std::string, ProxyProviderPtr> providers{{"P", p}};
  auto sel = ParseProxyGroup(YAML::Load("{name: S, type: select, proxies: [a]}"), proxies, providers, {"a"}, {"P"});
  ASSERT_TRUE(sel);
  // A group with `proxies` wraps them in a provider of its own, stored in the map under the
  // group's name. This is how the test reaches its health check.
  auto* sp = dynamic_cast<provider::CompatibleProvider*>(providers.at("S").get());
  ASSERT_NE(sp, nullptr);
  // A select group without an interval gets zero, whereas the fallback group below, equally silent
  // about it, gets 300 seconds.
  EXPECT_EQ(sp->GetHealthCheck()->interval(), Duration::zero());
  auto fb = ParseProxyGroup(YAML::Load("{name: F, type: fallback, proxies: [a], use: [P], url: 'http://g/', filter: 'x'}"),
                            proxies, providers, {"a"}, {"P"});
  ASSERT_TRUE(fb) << fb.error().message();
  auto* fp = dynamic_cast<provider::CompatibleProvider*>(providers.at("F").get());
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->GetHealthCheck()->interval(), std::chrono::seconds(300));
  // The used provider is given the group's URL and filter as an extra check task. Its interval is
  // 0, as the configuration names none: the 300-second default goes to the group's own provider
  // and not to this one.
  EXPECT_EQ(p->registered, std::vector<std::string>{"http://g/|x|0"});
  // include-all with nothing to include: the only member is COMPATIBLE.
  std::map<std::string, ProxyPtr> withCompat{{"COMPATIBLE", tunnel::ProxiesTable()->at("COMPATIBLE")}};
  std::map<std::string, ProxyProviderPtr> none;
  auto inc = ParseProxyGroup(YAML::Load("{name: I, type: select, include-all-proxies: true}"), withCompat, none, {}, {});
  ASSERT_TRUE(inc) << inc.error().message();
  EXPECT_EQ(names(std::dynamic_pointer_cast<Selector>(*inc)->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
}

// ---- failure accounting ----

TEST_F(GroupTest, FiveFailuresInWindowWakeHealthCheck) {
  // The failure window is measured on this clock, so the test decides how far apart failures are.
  // It moves only by Advance; the sleeps in settled() use real time.
  auto clock = std::make_shared<FakeClock>();
  ScopedClock sc(clock);
  auto a = Fake("a");
  a->SetDialError("dial tcp: i/o timeout");
  auto p = std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a});
  auto o = opts("F");
  o.Type = "fallback";
  auto g = Fallback::New(o, {p});
  ASSERT_TRUE(g);
  auto md = std::make_shared<constant::Metadata>();
  // Every failure task started so far has ended (its count and window noted, its check done).
  auto settled = [&] {
    // Polls for at most 2500 x 2 ms, about 5 seconds of real time, so a stuck task fails the test
    // instead of hanging it.
    for (int i = 0; i < 2500; ++i) {
      // A failed dial must already have raised the started count when run() returns; otherwise
      // equal numbers could mean that the accounting had not begun.
      auto [started, ended] = (*g)->FailureTasksForTest();
      if (started == ended) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  // The count is updated by a task that may finish after the dial has returned, so reading it
  // without waiting would race.
  auto waitCount = [&] {
    EXPECT_TRUE(settled());
    return (*g)->FailedTimes();
  };
  // Failures fall at 0, 1, 2 and 3 seconds and the clock ends at 4. The next dial is then the
  // fifth within the default 5-second window, and five is the default limit.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(run((*g)->DialContext(Context::Background(), md)));
    EXPECT_EQ(waitCount(), i);
    clock->Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(p->checks.load(), 0);
  EXPECT_FALSE(run((*g)->DialContext(Context::Background(), md)));
  EXPECT_EQ(waitCount(), 0);  // the check ran and reset the count
  EXPECT_EQ(p->checks.load(), 1);

  // A failure after the window resets instead of counting.
  EXPECT_FALSE(run((*g)->DialContext(Context::Background(), md)));
  EXPECT_EQ(waitCount(), 1);
  // Six seconds exceed the 5-second window that the previous failure opened, so the next failure
  // clears the count instead of making it 2.
  clock->Advance(std::chrono::seconds(6));
  EXPECT_FALSE(run((*g)->DialContext(Context::Background(), md)));
  EXPECT_EQ(waitCount(), 0);
  EXPECT_EQ(p->checks.load(), 1);

  // "connection refused" checks at once, every time, counting nothing.
  a->SetDialError("connect: connection refused");
  // Starts at 2 because the five timeouts above already caused one check.
  for (int want = 2; want <= 3; ++want) {
    EXPECT_FALSE(run((*g)->DialContext(Context::Background(), md)));
    EXPECT_TRUE(settled());  // that check has ended
    EXPECT_EQ(p->checks.load(), want);
  }
  EXPECT_EQ((*g)->FailedTimes(), 0);
}

TEST_F(GroupTest, DirectMemberFailuresAreNotCounted) {
  auto d = Fake("d", AdapterType::Direct);
  auto g = Fallback::New(opts("F"), {std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{d})});
  ASSERT_TRUE(g);
  EXPECT_FALSE(run((*g)->DialContext(Context::Background(), std::make_shared<constant::Metadata>())));
  // The started count would have risen with a queued failure, so nothing needs to be awaited
  // before reading it.
  EXPECT_EQ((*g)->FailureTasksForTest(), (std::pair<int64_t, int64_t>{0, 0})) << "no failure was even queued";
  EXPECT_EQ((*g)->FailedTimes(), 0);
}

// ---- select ----

class SelectTest : public GroupTest {
protected:
  // Set writes the choice to the cache file, so a temporary home directory keeps the tests off the
  // real one and storing of choices is switched on. The base SetUp runs first to install the proxy
  // table.
  void SetUp() override {
    GroupTest::SetUp();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lunvo-groups-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    constant::Path().SetHomeDir(home_);
    component::profile::StoreSelected().store(true);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
};

TEST_F(SelectTest, SelectorChoiceAndPersistence) {
  auto a = Fake("a"), b = Fake("b"), c = Fake("c");
  auto p = std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a, b, c});
  auto g = Selector::New(opts("S"), {p});
  ASSERT_TRUE(g);
  // Nothing was picked yet. The initial selection, "COMPATIBLE", is not a member here, so the
  // first member is used.
  EXPECT_EQ((*g)->Now(), "a");
  ASSERT_TRUE(run((*g)->Set("c")));
  EXPECT_EQ((*g)->Now(), "c");
  p->SetList({a, b});
  EXPECT_EQ((*g)->Now(), "a");
  // Losing the member changes what is used, not what was picked: Now answers "a" while the stored
  // selection remains "c".
  EXPECT_EQ((*g)->Selected(), "c");
  auto bad = run((*g)->Set("zzz"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "proxy not exist");
  // The choice survives in the cache file; a new group gets it back by ForceSet.
  auto stored = component::cachefile::Cache()->SelectedMap();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("S"), "c");
  auto again = Selector::New(opts("S"), {std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a, b, c})});
  (*again)->ForceSet(stored->at("S"));
  EXPECT_EQ((*again)->Now(), "c");

  // Made equal to the group's own test URL, the condition under which the JSON is expected to show
  // an empty testUrl.
  SetDefaultTestURL("http://test/");
  auto json = (*g)->MarshalJSON();
  EXPECT_EQ((*json)["testUrl"], "");
  EXPECT_EQ((*json)["all"], nlohmann::ordered_json::parse(R"(["a","b"])"));
}

TEST_F(SelectTest, FallbackWalk) {
  const std::string url = "http://test/";
  auto a = Fake("a"), b = Fake("b"), c = Fake("c");
  // With a dead, the walk passes it and stops at b, the first member alive for this URL.
  a->Set(url, false);
  auto o = opts("F");
  auto g = Fallback::New(o, {std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a, b, c})});
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Now(), "b");
  (*g)->ForceSet("c");
  // b is alive and earlier in the list, but the fixed member wins.
  EXPECT_EQ((*g)->Now(), "c");
  c->Set(url, false);
  // The dead fixed member is dropped; nothing alive follows it, so the first member is used.
  EXPECT_EQ((*g)->Now(), "a");
  EXPECT_EQ((*g)->Selected(), "");
  // The previous call cleared the fixed name, so this one walks from the start again, skips dead a
  // and finds b.
  EXPECT_EQ((*g)->Now(), "b");
  b->Set(url, false);
  EXPECT_EQ((*g)->Now(), "a");  // every member dead
  // Set to a dead member tests it at once.
  ASSERT_TRUE(run((*g)->Set("c")));
  // Exactly one test was run on c, by Set. The earlier Now calls decided from recorded state and
  // tested nothing.
  EXPECT_EQ(c->TestedUrls(), std::vector<std::string>{url});
}

TEST_F(SelectTest, UrlTestToleranceAndCache) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock sc(clock);
  const std::string url = "http://test/";
  auto a = Fake("a"), b = Fake("b");
  a->Set(url, true, 120);
  b->Set(url, true, 100);
  // A tolerance of 50 means the current member is left only when its delay exceeds the fastest
  // one's by more than 50.
  auto g = URLTest::New(opts("U"), {std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a, b})}, 50);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Now(), "b");
  a->Set(url, true, 40);
  // a now has 40 against b's 100, enough to switch, but the choice is not recomputed before 10
  // seconds have passed.
  EXPECT_EQ((*g)->Now(), "b");  // cached for 10 s
  clock->Advance(std::chrono::seconds(11));
  EXPECT_EQ((*g)->Now(), "a");  // 100 > 40 + 50
  b->Set(url, true, 80);
  clock->Advance(std::chrono::seconds(11));
  EXPECT_EQ((*g)->Now(), "a");  // a stays: 40 is not above 80 + 50
  // The current choice at the first position counts as missing: any faster member wins.
  a->Set(url, true, 90);
  clock->Advance(std::chrono::seconds(11));
  // The tolerance alone would have kept a, since 90 is not above 80 + 50 = 130. The switch to b
  // therefore shows the rule for the first position.
  EXPECT_EQ((*g)->Now(), "b");
  // A fixed member is used only while alive; a dead one stays fixed.
  (*g)->ForceSet("a");
  EXPECT_EQ((*g)->Now(), "a");
  a->Set(url, false);
  (*g)->ForceSet("a");
  EXPECT_EQ((*g)->Now(), "b");
  // Unlike Fallback, which clears the name of a dead fixed member, URLTest keeps it.
  EXPECT_EQ((*g)->Selected(), "a");
}

TEST_F(SelectTest, UrlTestGroupTestUsesOwnUrl) {
  auto a = Fake("a");
  auto g = URLTest::New(opts("U"), {std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a})}, std::nullopt);
  ASSERT_TRUE(g);
  auto r = run((*g)->GroupURLTest(Context::Background(), "http://other/", {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a"), 100);
  // The URL passed in is ignored, so the results belong to the address by which this group judges
  // its members.
  EXPECT_EQ(a->TestedUrls(), std::vector<std::string>{"http://test/"});
  // Makes later tests of a fail. With no member answering, the group test returns an error and not
  // an empty map.
  a->SetTestResult(false);
  auto none = run((*g)->GroupURLTest(Context::Background(), "", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "get delay: all proxies timeout");
}

// ---- load balance ----

TEST(JumpHash, ReferenceValues) {
  // From an independent implementation of the published algorithm.
  struct Case {
    uint64_t key;
    int32_t buckets, want;
  };
  // The last two cases pin the guard for a bucket count of zero or less, which gives 0.
  for (const auto& c : std::vector<Case>{{1, 2, 0}, {1, 10, 6}, {42, 7, 2}, {0xdeadbeef, 100, 87},
                                         {12345678901234567890ULL, 1000, 294}, {UINT64_MAX, 3, 2}, {5, 0, 0}, {5, -1, 0}}) {
    EXPECT_EQ(jumpHash(c.key, c.buckets), c.want) << c.key << " " << c.buckets;
  }
  // Growing the bucket count only ever moves a key to the new bucket.
  for (uint64_t key = 1; key < 2000; key += 7) {
    for (int32_t n = 1; n < 40; ++n) {
      // Buckets are numbered from 0, so going from n to n + 1 adds bucket n, the only new place a
      // key may go. This is what keeps most sites on their member when a group grows.
      const int32_t before = jumpHash(key, n), after = jumpHash(key, n + 1);
      EXPECT_TRUE(after == before || after == n) << key << " " << n;
    }
  }
}

TEST(PublicSuffix, RegistrableDomain) {
  char tmpl[] = "/tmp/lunvo-psl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/list.dat";
  // One rule of each form: plain suffixes, a wildcard and an exception. The temporary stream is
  // closed at the end of the statement, so the file is complete before it is read.
  std::ofstream(path) << "// comment\ncom\nuk\nco.uk\n*.ck\n!www.ck\n";
  // Reads the file before returning, so the lookups below need no waiting.
  SetPublicSuffixListPath(path);
  const std::pair<std::string, std::string> cases[] = {
      {"www.example.com", "example.com"}, {"a.b.example.co.uk", "example.co.uk"}, {"co.uk", ""},
      {"x.y.ck", "x.y.ck"},               {"www.ck", "www.ck"},                   {"Example.COM.", "example.com"},
      {"localhost", ""},                  {"a.local", "a.local"}};
  for (const auto& [host, want] : cases) EXPECT_EQ(RegistrableDomain(host), want) << host;
  // The list is shared by the whole process, so the usual path is restored for the tests that
  // follow.
  SetPublicSuffixListPath("/usr/share/publicsuffix/public_suffix_list.dat");
  std::filesystem::remove_all(tmpl);
}

class LoadBalanceTest : public GroupTest {
protected:
  std::shared_ptr<LoadBalance> make(const std::string& strategy, std::vector<ProxyPtr> members) {
    auto g = LoadBalance::New(opts("L"), {std::make_shared<StaticProvider>("p", std::move(members))}, strategy);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can be used only in functions
    // returning void.
    EXPECT_TRUE(g);
    return *g;
  }
  // The source address stays the same unless given, so sticky keys built from this metadata differ
  // by host alone.
  static constant::Metadata host(std::string h, std::string src = "10.0.0.1") {
    constant::Metadata m;
    m.Host = std::move(h);
    m.SrcIP = *IpAddr::Parse(src);
    return m;
  }
  const std::string url = "http://test/";
};

TEST_F(LoadBalanceTest, ConsistentHashingBySite) {
  std::vector<ProxyPtr> members;
  std::vector<std::shared_ptr<FakeProxy>> fakes;
  // The same objects are kept twice: as FakeProxy to change their state and as ProxyPtr to build
  // the group.
  for (int i = 0; i < 8; ++i) {
    fakes.push_back(Fake("m" + std::to_string(i)));
    members.push_back(fakes.back());
  }
  auto g = make("consistent-hashing", members);
  for (const std::string site : {"example.com", "example.co.uk", "github.io.example.net"}) {
    auto m1 = g->Unwrap(host("a." + site), true), m2 = g->Unwrap(host("b.c." + site), true);
    // Both hosts reduce to the same registrable domain and so to the same hash key. This holds
    // with or without the list: the implicit rule also gives both co.uk hosts one key.
    EXPECT_EQ(m1, m2) << site;
  }
  // With the hashed member dead another alive member carries the site.
  auto chosen = g->Unwrap(host("www.example.com"), true);
  std::dynamic_pointer_cast<FakeProxy>(chosen)->Set(url, false);
  auto next = g->Unwrap(host("www.example.com"), true);
  EXPECT_NE(next, chosen);
  EXPECT_TRUE(next->AliveForTestUrl(url));
  for (auto& f : fakes) f->Set(url, false);
  // With no alive member to find, the group still returns one, the first in the list.
  EXPECT_EQ(g->Unwrap(host("www.example.com"), true), members.front());
  // An IP literal host and a destination IP are hashed as written.
  constant::Metadata ip;
  ip.DstIP = *IpAddr::Parse("192.0.2.1");
  EXPECT_EQ(getKey(&ip), "192.0.2.1");
  EXPECT_EQ(getKey(nullptr), "");
  EXPECT_EQ(getKeyWithSrcAndDst(nullptr), "");
}

TEST_F(LoadBalanceTest, RoundRobinTurns) {
  auto a = Fake("a"), b = Fake("b"), c = Fake("c");
  auto g = make("round-robin", {a, b, c});
  auto m = host("x");
  std::vector<std::string> seq;
  for (int i = 0; i < 4; ++i) seq.push_back(g->Unwrap(m, true)->Name());
  EXPECT_EQ(seq, (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(g->Unwrap(m, false)->Name(), "b");  // a look without touching does not take a turn
  // The peek above already answered b, and this call takes that same turn.
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "b");
  b->Set(url, false);
  seq.clear();
  for (int i = 0; i < 4; ++i) seq.push_back(g->Unwrap(m, true)->Name());
  // The turn after b belongs to c. From there dead b is passed over, leaving c and a to alternate.
  EXPECT_EQ(seq, (std::vector<std::string>{"c", "a", "c", "a"}));
  a->Set(url, false);
  c->Set(url, false);
  // With all members dead the turns no longer matter and the first member is returned each time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g->Unwrap(m, true)->Name(), "a");
}

TEST_F(LoadBalanceTest, StickySessionsExpireAfterTenMinutes) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock sc(clock);
  std::vector<ProxyPtr> members;
  // With sixteen members a renewed choice seldom lands on the old one by chance.
  for (int i = 0; i < 16; ++i) members.push_back(Fake("m" + std::to_string(i)));
  auto g = make("sticky-sessions", members);
  auto m = host("www.example.com");
  auto first = g->Unwrap(m, true);
  // The five steps reach 500 seconds, still inside the 600-second life of the entry.
  for (int i = 0; i < 5; ++i) {
    clock->Advance(std::chrono::seconds(100));
    EXPECT_EQ(g->Unwrap(m, true), first);  // reads do not extend the entry
  }
  // 600 s after the write the entry is gone; over many pairs some land elsewhere.
  int moved = 0;
  for (int i = 0; i < 20; ++i) {
    auto mi = host("site" + std::to_string(i) + ".com");
    auto before = g->Unwrap(mi, true);
    clock->Advance(std::chrono::seconds(601));
    // Gives each round a different offset below a second, 0 ns, 7919 ns, 15838 ns and so on, on
    // top of the 601 seconds that expire the entry.
    clock->Advance(std::chrono::nanoseconds(i * 7919));
    if (g->Unwrap(mi, true) != before) ++moved;
  }
  // An expired pair may return to its old member, so only one move in twenty is required.
  EXPECT_GT(moved, 0);
  // Every member dead: M[0].
  for (auto& p : members) std::dynamic_pointer_cast<FakeProxy>(p)->Set(url, false);
  // Confirms the premise before the last check: the fakes really count as dead for the URL the
  // group uses.
  for (auto& p : members) EXPECT_FALSE(p->AliveForTestUrl(url));
  EXPECT_EQ(g->Unwrap(host("dead.example"), true), members.front());
}

TEST_F(LoadBalanceTest, StickyEntryBeyondShrunkListIsReplaced) {
  auto a = Fake("a"), b = Fake("b");
  auto provider = std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a, b});
  auto g = LoadBalance::New(opts("L"), {provider}, "sticky-sessions");
  ASSERT_TRUE(g);
  // Find a pair that landed on the second member.
  constant::Metadata m;
  // Which host lands on which member depends on the hash, so hosts are tried until one goes to b.
  for (int i = 0; i < 200; ++i) {
    m = host("s" + std::to_string(i) + ".example");
    if ((*g)->Unwrap(m, true) == b) break;
  }
  // Fails if the search found nothing, and also shows that the entry repeats its member on a
  // second look.
  ASSERT_EQ((*g)->Unwrap(m, true), b);
  // The stored entry points at index 1, beyond a list that now has one member. It must be
  // replaced, not used as an index.
  provider->SetList({a});
  EXPECT_EQ((*g)->Unwrap(m, true), a);
  provider->SetList({a, b});
  // b is back, but the pair stays with a because index 0 was written over the old entry.
  EXPECT_EQ((*g)->Unwrap(m, true), a);  // the table now holds the new index
}

TEST_F(LoadBalanceTest, SupportUdpUnlessDisabled) {
  auto a = Fake("a");
  a->SetUDP(false);
  auto g = make("round-robin", {a});
  // The member refuses UDP and the group still reports support: only its own DisableUDP option
  // decides.
  EXPECT_TRUE(g->SupportUDP());
  auto o = opts("L");
  o.DisableUDP = true;
  auto d = LoadBalance::New(o, {std::make_shared<StaticProvider>("p", std::vector<ProxyPtr>{a})}, "round-robin");
  EXPECT_FALSE((*d)->SupportUDP());
  auto json = g->MarshalJSON();
  // The kind has no single current member to report, so the key is left out altogether.
  EXPECT_FALSE(json->contains("now"));
  EXPECT_EQ((*json)["type"], "LoadBalance");
}

// The list is read on the blocking pool: a lookup made while the file cannot be read yet (a
// FIFO nobody writes) answers at once with the implicit rule, and the list applies once read.
TEST(PublicSuffix, LookupsNeverWaitForTheList) {
  char tmpl[] = "/tmp/lunvo-psl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/list.dat";
  // Opening a FIFO for reading blocks until a writer opens it, which holds the read open for as
  // long as the test wants.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Returns without reading. SetPublicSuffixListPath reads at once and would block here for good,
  // as no writer exists yet.
  ResetPublicSuffixList(path);
  // Runs on its own thread so that a lookup that did wait could be noticed after 5 seconds instead
  // of hanging the test.
  auto early = std::async(std::launch::async, [] { return RegistrableDomain("a.b.example.co.uk"); });
  const bool answered = early.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Let the read go on (and end) whatever happened.
  std::thread writer([&] { std::ofstream(path) << "uk\nco.uk\n"; });
  writer.join();
  // Checked only after the writer has run. The destructor of a future from std::async waits for
  // its thread, so leaving earlier with a blocked lookup would hang.
  ASSERT_TRUE(answered) << "the lookup waited for the list";
  // The implicit rule treats only "uk" as the suffix, so the answer is one label too short for a
  // site under co.uk.
  EXPECT_EQ(early.get(), "co.uk") << "before the list: the implicit rule";
  std::string later;
  // The list takes effect some time after the writer closes, so the lookup is repeated for up to
  // 500 x 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && later != "example.co.uk"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = RegistrableDomain("a.b.example.co.uk");
  }
  EXPECT_EQ(later, "example.co.uk");
  SetPublicSuffixListPath("/usr/share/publicsuffix/public_suffix_list.dat");
  std::filesystem::remove_all(tmpl);
}

// A keyed group's dials wait until the list is read (here a FIFO the test writes late), so the
// first connections to a site go where the later ones go; one that gives up first ends with its
// context and dials nothing.
TEST_F(LoadBalanceTest, DialsWaitForTheSuffixList) {
  char tmpl[] = "/tmp/lunvo-psl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/list.dat";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ResetPublicSuffixList(path);
  std::vector<std::shared_ptr<FakeProxy>> fakes;
  std::vector<ProxyPtr> members;
  // Many members make it unlikely that a wrong key picks the right one by chance.
  for (int i = 0; i < 32; ++i) {
    fakes.push_back(Fake("m" + std::to_string(i)));
    members.push_back(fakes.back());
  }
  auto g = make("consistent-hashing", members);
  // Under the implicit rule all four hosts share the key "co.uk" and would go to one member. With
  // the list they have four different keys, so a dial sent too early shows up as a wrong member.
  const std::vector<std::string> hosts = {"www.alpha.co.uk", "www.beta.co.uk", "www.gamma.co.uk", "www.delta.co.uk"};
  // Given up before the list arrives: the context's error, no member dialed.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto md = std::make_shared<constant::Metadata>(host(hosts[0]));
  auto gaveUp = std::async(std::launch::async, [&] { return run(g->DialContext(ctx, md)); });
  // The dial should still be waiting after 300 ms, as nothing has opened the FIFO for writing.
  const bool gaveUpEarly = gaveUp.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  cancel();
  ASSERT_EQ(gaveUp.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = gaveUp.get();
  ASSERT_FALSE(r);
  int dials = 0;
  // Summed before the next dials start, so any dial counted here came from the cancelled attempt.
  for (auto& f : fakes) dials += f->Dials();
  auto dials4 = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    for (const auto& h : hosts) {
      std::vector<int> before;
      // The hosts are dialed one after another, so the fake whose count rises between this
      // snapshot and the check below is the one that host was sent to.
      for (auto& f : fakes) before.push_back(f->Dials());
      (void)run(g->DialContext(Context::Background(), std::make_shared<constant::Metadata>(host(h))));
      // Stays empty when no member was dialed, which then fails the comparison with Unwrap at the
      // end.
      std::string name;
      for (size_t i = 0; i < fakes.size(); ++i) {
        if (fakes[i]->Dials() != before[i]) name = fakes[i]->Name();
      }
      got.push_back(name);
    }
    return got;
  });
  // Taken before the writer starts; afterwards a finished dial would prove nothing.
  const bool dialedEarly = dials4.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  std::thread writer([&] { std::ofstream(path) << "uk\nco.uk\n"; });
  writer.join();
  ASSERT_EQ(dials4.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto first = dials4.get();
  EXPECT_FALSE(gaveUpEarly) << "the dial went out before the list was read";
  EXPECT_EQ(dials, 0) << "a dial that gave up while waiting dialed a member";
  EXPECT_TRUE(r.error().Is(errors::Canceled())) << r.error().message();
  EXPECT_FALSE(dialedEarly) << "the dials went out before the list was read";
  // Makes sure the list is in force. Otherwise the loop below could compare two choices both made
  // by the implicit rule and pass.
  ASSERT_EQ(RegistrableDomain(hosts[0]), "alpha.co.uk");
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Unwrap without touching gives the member the site hashes to now, with the list read. The
    // first dial must have gone to the same one.
    EXPECT_EQ(first[i], g->Unwrap(host(hosts[i]), false)->Name()) << hosts[i] << ": the first dial hashed otherwise";
  }
  // Switches back before the directory is removed, so the process-wide list no longer refers to
  // the deleted FIFO.
  SetPublicSuffixListPath("/usr/share/publicsuffix/public_suffix_list.dat");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace lunvo::adapter::outboundgroup
