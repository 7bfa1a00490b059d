/*
 * Tests the list parser, the subscription header and the three provider kinds from YAML entry to
 * published list. Recording kinds replace the real protocols, so a test can look at the mapping
 * the factory received. The fixture gives each of its tests a new home directory and an empty
 * record. Parser cases are table-driven; the provider tests build through ParseProxyProvider, run
 * Initial or Update to completion, then compare names and version. The version is the main witness
 * of whether a list was swapped or kept.
 */
#include "adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adapter/provider/recording_kinds_test.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path.h"
#include "testing/peers.h"

namespace lunvo::adapter::provider {
namespace {

namespace fs = std::filesystem;
using adapter::testing::Recorded;
using adapter::testing::recordedMu;

// A view, not a copy: the string must outlive it. A temporary passed in the same expression as the
// parser call lives just long enough.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// Blocks the test until the coroutine finishes on the runtime's executor, so the checks after it
// see its effects.
template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

class ProviderTest : public ::testing::Test {
protected:
  void SetUp() override {
    adapter::testing::RegisterRecordingKinds();
    {
      // The record is shared by the whole process; without this clearing, proxies built by an
      // earlier test would be counted in the next.
      std::lock_guard lk(recordedMu());
      Recorded().clear();
    }
    // mkdtemp replaces the X characters in this array, which is why home_ is read from it
    // afterwards. Relative provider paths then resolve inside this directory.
    char tmpl[] = "/tmp/lunvo-provider-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    constant::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed removal cannot break the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string home_;
};

// One run of the parser: the content and settings go in, then either the resulting names in order
// or the exact error text is compared.
struct ParserCase {
  std::string name;
  std::string content;
  std::string filter, excludeFilter, excludeType, dialerProxy;
  std::string override;  // YAML of the override block; empty: none
  std::vector<std::string> want;
  std::string wantError;  // when set, the run fails with this text
};

class ProxiesParserTest : public ProviderTest, public ::testing::WithParamInterface<ParserCase> {};

// The two HK entries stand on either side of the US one, so list order and pattern order give
// different results.
const std::string kList = R"(proxies:
  - {name: "HK a1", type: ss, server: h, port: 1}
  - {name: "US b1", type: vmess, server: h, port: 2}
  - {name: "HK a2", type: trojan, server: h, port: 3}
)";

// Nine levels of nine aliases (9^9 maps once expanded), the last as every proxy's options.
std::string aliasBomb() {
  std::string doc = "l1: &l1 {a: x, b: x, c: x, d: x, e: x, f: x, g: x, h: x, i: x}\n";
  // Level 2 reads "l2: &l2 {a: *l1, b: *l1, ...}" with nine aliases. The text grows by one line
  // per level while the expanded size grows ninefold, so the parser has to count nodes after
  // expansion, not bytes.
  for (int level = 2; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    doc += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {";
    for (int i = 0; i < 9; ++i) doc += (i ? ", " : "") + std::string(1, char('a' + i)) + ": " + prev;
    doc += "}\n";
  }
  return doc + "proxies:\n  - {name: a, type: ss, server: h, port: 1, plugin-opts: *l9, ws-opts: *l9}\n";
}

TEST_P(ProxiesParserTest, Run) {
  const auto& c = GetParam();
  std::optional<OverrideSchema> ov;
  if (!c.override.empty()) {
    OverrideSchema s;
    // The same decoder options as in ParseProxyProvider, so an override block here is read as it
    // would be in a profile.
    common::structure::Decoder d(common::structure::DecoderOption{.Tag = "provider", .WeakTyping = true});
    ASSERT_TRUE(d.Decode(YAML::Load(c.override), &s));
    ov = s;
  }
  auto parser = NewProxiesParser("P", nullptr, c.filter, c.excludeFilter, c.excludeType, c.dialerProxy, ov);
  ASSERT_TRUE(parser) << parser.error().message();
  auto got = (*parser)(bytes(c.content));
  if (!c.wantError.empty()) {
    // The names are printed only when the assertion fails, which is when a list exists to print.
    ASSERT_FALSE(got) << ::testing::PrintToString(names(*got));
    EXPECT_EQ(got.error().message(), c.wantError);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), c.want);
  for (const auto& p : *got) EXPECT_EQ(p->ProxyInfo().ProviderName, "P");
}

// A backquote separates filter patterns, and results follow pattern order: "US`HK" puts "US b1"
// ahead of both HK names. In "US` HK" the second pattern keeps its leading space and matches
// nothing. Unquoted 12 is a number, so that entry is skipped, while '13' is a text and stays. Two
// entries named "a" become one "b" because duplicates are dropped before the rename. In the rename
// case "HK a1" turns into "a1-HK" first and then gets the prefix and suffix. The case name becomes
// the test name, so it must be unique.
INSTANTIATE_TEST_SUITE_P(
    Parser, ProxiesParserTest,
    ::testing::Values(
        ParserCase{"no_filter_list_order", kList, "", "", "", "", "", {"HK a1", "US b1", "HK a2"}, ""},
        ParserCase{"filters_in_pattern_order", kList, "US`HK", "", "", "", "", {"US b1", "HK a1", "HK a2"}, ""},
        ParserCase{"pieces_not_trimmed", kList, "US` HK", "", "", "", "", {"US b1"}, ""},
        ParserCase{"exclude_filter", kList, "", "a2$", "", "", "", {"HK a1", "US b1"}, ""},
        ParserCase{"exclude_type_case_insensitive", kList, "", "", "VMess|SS", "", "", {"HK a2"}, ""},
        ParserCase{"exclude_type_drops_non_text_type",
                   "proxies:\n  - {name: n, type: 1}\n  - {name: m, type: ss}\n", "", "", "vmess", "", "", {"m"}, ""},
        ParserCase{"lookbehind_filter", kList, "(?<=HK )a\\d", "", "", "", "", {"HK a1", "HK a2"}, ""},
        ParserCase{"number_name_skipped", "proxies:\n  - {name: 12, type: ss}\n  - {name: '13', type: ss}\n", "", "", "",
                   "", "", {"13"}, ""},
        ParserCase{"duplicate_by_name_before_override",
                   "proxies:\n  - {name: a, type: ss}\n  - {name: a, type: vmess}\n", "", "", "", "",
                   "proxy-name: [{pattern: a, target: b}]", {"b"}, ""},
        ParserCase{"override_rule_then_prefix_suffix", kList, "", "", "", "",
                   "additional-prefix: '[P] '\nadditional-suffix: ' !'\nproxy-name: [{pattern: '^(\\w+) (\\w+)$', target: '$2-$1'}]",
                   {"[P] a1-HK !", "[P] b1-US !", "[P] a2-HK !"}, ""},
        ParserCase{"filter_miss", kList, "JP", "", "", "", "", {}, "doesn't match any proxy, please check your filter"},
        ParserCase{"empty_list", "proxies: []\n", "", "", "", "", "", {}, "file doesn't have any proxy"},
        ParserCase{"no_proxies_field", "rules: []\n", "", "", "", "", "", {}, "file must have a `proxies` field"},
        ParserCase{"one_bad_proxy_fails_run", "proxies:\n  - {name: a, type: ss}\n  - {name: b, type: nope}\n", "", "",
                   "", "", "", {}, "proxy 1 error: unsupport proxy type: nope"},
        ParserCase{"override_error", kList, "", "", "", "", "proxy-name: [{pattern: a, target: '$9'}]", {},
                   "proxy 0 override error: proxy name replace error: unknown substring"},
        ParserCase{"share_links", "trojan://pw@h:1#T1\ntuic://tok@h:2#T2\n", "", "", "", "", "", {"T1", "T2"}, ""},
        ParserCase{"neither_yaml_nor_links", "just: [text\n", "", "", "", "", "", {},
                   "yaml: yaml-cpp: error at line 2, column 1: end of sequence flow not found, "
                   "convert v2ray subscribe error: format invalid"},
        ParserCase{"alias_bomb", aliasBomb(), "", "", "", "", "", {},
                   "yaml: document exceeds 1000000 nodes after alias expansion, "
                   "convert v2ray subscribe error: format invalid"}),
    [](const auto& info) { return info.param.name; });

// The override is applied after the provider-wide setting: "via-override" replaces "via-provider",
// and the entry's own skip-cert-verify false becomes true.
TEST_F(ProviderTest, DialerProxyAndOverrideKeysReachTheFactory) {
  OverrideSchema ov;
  ov.SkipCertVerify = true;
  ov.DialerProxy = "via-override";
  ov.RoutingMark = 7;
  auto parser = NewProxiesParser("P", nullptr, "", "", "", "via-provider", ov);
  ASSERT_TRUE(parser);
  auto got = (*parser)(bytes("proxies:\n  - {name: a, type: ss, skip-cert-verify: false}\n"));
  ASSERT_TRUE(got) << got.error().message();
  // The lock is held to the end of the test because m refers to an element of the shared record.
  std::lock_guard lk(recordedMu());
  ASSERT_EQ(Recorded().size(), 1u);
  const auto& m = Recorded()[0].mapping;
  EXPECT_EQ(m["dialer-proxy"].Scalar(), "via-override");
  EXPECT_EQ(m["skip-cert-verify"].as<bool>(), true);
  EXPECT_EQ(m["routing-mark"].as<int>(), 7);
  EXPECT_EQ(Recorded()[0].providerName, "P");
}

// Bad patterns fail when the parser is built, before there is content. In "a`[" the first piece is
// valid, so the error shows that later pieces are compiled too.
TEST_F(ProviderTest, BadFilterRegexIsRejected) {
  auto a = NewProxiesParser("P", nullptr, "(", "", "", "", std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("invalid filter regex: ")) << a.error().message();
  auto b = NewProxiesParser("P", nullptr, "", "a`[", "", "", std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("invalid excludeFilter regex: ")) << b.error().message();
}

TEST(SubscriptionInfo, Parse) {
  struct Case {
    std::string header;
    SubscriptionInfo want;
  };
  // Fractions are cut toward zero, 2.9 to 2 and -3.7 to -3. An unreadable value, an unknown key
  // and a piece without '=' leave the fields at 0 and do not stop the pieces after them.
  for (const auto& c : std::vector<Case>{
           {"upload=1; download=2.9 ; total = 10;expire=99", {1, 2, 10, 99}},
           {"Upload=5;DOWNLOAD=6", {5, 6, 0, 0}},
           {"upload=x; download=-3.7; unknown=4; noequals", {0, -3, 0, 0}},
           {"", {}}}) {
    EXPECT_EQ(NewSubscriptionInfo(c.header), c.want) << c.header;
  }
}

// Covers the default check interval of 300 seconds, the zero interval of a disabled check, and the
// file path, which is named after the URL's hash when the entry gives none.
TEST_F(ProviderTest, ParseProviderOptions) {
  struct Case {
    std::string yaml;
    std::string wantError;
    Duration wantHcInterval;
    std::string wantPathSuffix;
  };
  // Initial is not called in this test, so nothing is fetched from this address.
  const std::string url = "http://127.0.0.1:1/sub";
  for (const auto& c : std::vector<Case>{
           {"type: http\nurl: " + url + "\nhealth-check: {enable: true, url: 'http://t/'}\n", "", std::chrono::seconds(300),
            "/proxies/" + common::utils::MakeHash(std::string_view(url)).String()},
           {"type: http\nurl: " + url + "\npath: ./mine.yaml\nhealth-check: {enable: false, url: 'http://t/', interval: 60}\n", "",
            Duration::zero(), "/mine.yaml"},
           {"type: file\npath: /etc/passwd\n", "path is not subpath of home directory or SAFE_PATHS", Duration::zero(), ""},
           {"type: ftp\n", "unsupport vehicle type: ftp", Duration::zero(), ""},
           {"url: x\n", "has unset fields: type", Duration::zero(), ""},
           {"type: http\nhealth-check: {enable: true, expected-status: 'abc'}\n", "", Duration::zero(), ""}}) {
    auto p = ParseProxyProvider("P", YAML::Load(c.yaml), nullptr);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(p) << c.yaml;
      // A substring is enough here, as the message may carry more text around the expected part.
      EXPECT_NE(p.error().message().find(c.wantError), std::string::npos) << c.yaml << " -> " << p.error().message();
      continue;
    }
    // The entry with the bad expected status is recognised by its "abc"; the test demands a
    // failure without fixing its wording.
    if (c.yaml.find("abc") != std::string::npos) {
      EXPECT_FALSE(p) << "a bad expected-status must fail";
      continue;
    }
    ASSERT_TRUE(p) << c.yaml << p.error().message();
    auto* set = dynamic_cast<ProxySetProvider*>(p->get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->GetHealthCheck()->interval(), c.wantHcInterval) << c.yaml;
    EXPECT_EQ(set->Fetcher()->Vehicle()->Path(), home_ + c.wantPathSuffix);
    EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::HTTP);
  }
}

TEST_F(ProviderTest, InlineAndCompatible) {
  auto inl = ParseProxyProvider("I", YAML::Load("type: inline\npayload:\n  - {name: a, type: ss}\n  - {name: b, type: vmess}\n"),
                                nullptr);
  ASSERT_TRUE(inl) << inl.error().message();
  EXPECT_EQ((*inl)->Count(), 2);
  // The list came in through the constructor rather than setProxies, so no version step has
  // happened.
  EXPECT_EQ((*inl)->Version(), 0u);
  auto json = ProviderJSON(**inl);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : json->items()) keys.push_back(k);
  // The JSON type keeps insertion order, so this pins the order of the REST keys as well as their
  // names. An inline provider has no "subscriptionInfo".
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
                                            "updatedAt"}));
  EXPECT_EQ((*json)["vehicleType"], "Inline");
  EXPECT_EQ((*json)["expectedStatus"], "*");

  auto empty = CompatibleProvider::New("C", {}, HealthCheck::New({}, "", 0, 0, true, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "provider need one proxy at least");
}

// Follows the version through a first load, a failed load and a changed list: 1, still 1, then 2.
TEST_F(ProviderTest, FileProviderBumpsVersionOnChange) {
  const std::string path = home_ + "/list.yaml";
  std::ofstream(path) << "proxies:\n  - {name: a, type: ss}\n";
  auto p = ParseProxyProvider("F", YAML::Load("type: file\npath: list.yaml\n"), nullptr);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(run((*p)->Initial()));
  EXPECT_EQ((*p)->Version(), 1u);
  EXPECT_EQ(names((*p)->Proxies()), std::vector<std::string>{"a"});
  auto* set = dynamic_cast<ProxySetProvider*>(p->get());
  // These bytes spell "x: [", which is neither complete YAML nor a share link, so the parser fails
  // before the update callback is reached.
  auto bad = run(set->Fetcher()->SideUpdate({'x', ':', ' ', '['}));
  EXPECT_FALSE(bad);
  EXPECT_EQ((*p)->Version(), 1u);  // a failed load keeps list and version
  const std::string next = "proxies:\n  - {name: b, type: ss}\n  - {name: c, type: ss}\n";
  auto ok = run(set->Fetcher()->SideUpdate(std::vector<uint8_t>(next.begin(), next.end())));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*p)->Version(), 2u);
  EXPECT_EQ(names((*p)->Proxies()), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ProviderTest, HttpProviderReadsSubscriptionInfo) {
  auto nginx = lunvo::testing::Nginx::StartWith(
      "    location = /sub { add_header subscription-userinfo \"upload=10; download=20; total=30; expire=40\" always; "
      "default_type text/plain; alias " +
      std::string("/dev/null") + "; }\n    location = /list { add_header subscription-userinfo \"upload=1\"; }\n");
  // Without a local nginx the test is skipped rather than failed.
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  std::ofstream(nginx.prefix + "/www/list") << "trojan://pw@h:1#A\n";
  // nginx listens on a port known only at run time, so the entry is formatted here.
  const std::string yaml = fmt::format("type: http\nurl: http://127.0.0.1:{}/list\n", nginx.port);
  auto p = ParseProxyProvider("H", YAML::Load(yaml), nullptr);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(run((*p)->Initial()));
  auto* set = dynamic_cast<ProxySetProvider*>(p->get());
  auto info = set->GetSubscriptionInfo();
  ASSERT_NE(info, nullptr);
  // The list's header holds just "upload=1", so the other three figures stay 0.
  EXPECT_EQ(*info, (SubscriptionInfo{1, 0, 0, 0}));
  // The cache keeps the header's raw text under the provider's name, which is what a later Initial
  // parses again.
  EXPECT_EQ(component::cachefile::Cache()->GetSubscriptionInfo("H"), "upload=1");
  auto json = set->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["subscriptionInfo"]["Upload"], 1);
  EXPECT_EQ((*json)["vehicleType"], "HTTP");
  EXPECT_EQ((*p)->Version(), 1u);
  // A changed subscription is a new list and a new version; an unchanged one is neither.
  ASSERT_TRUE(run((*p)->Update()));
  EXPECT_EQ((*p)->Version(), 1u);
  // Rewriting the served file with a second link changes the content, so the next update has to
  // publish a new list.
  std::ofstream(nginx.prefix + "/www/list") << "trojan://pw@h:1#A\ntrojan://pw@h:2#B\n";
  ASSERT_TRUE(run((*p)->Update()));
  EXPECT_EQ((*p)->Version(), 2u);
  EXPECT_EQ(names((*p)->Proxies()), (std::vector<std::string>{"A", "B"}));
}

// The payload is installed when the provider is built and survives the failed download. The
// version stays 0 because setProxies has not run.
TEST_F(ProviderTest, FailedFirstDownloadKeepsPayload) {
  const std::string yaml =
      "type: http\nurl: http://127.0.0.1:1/none\npayload:\n  - {name: fallback, type: ss}\n";
  auto p = ParseProxyProvider("H", YAML::Load(yaml), nullptr);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(run((*p)->Initial()));
  EXPECT_EQ(names((*p)->Proxies()), std::vector<std::string>{"fallback"});
  EXPECT_EQ((*p)->Version(), 0u);
}

}  // namespace
}  // namespace lunvo::adapter::provider
