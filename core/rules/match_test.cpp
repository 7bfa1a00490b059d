// Rules built from lines and matched against connection rows: which host, address, port and
// process fields each kind reads, when it asks for resolution or a process lookup, and what
// it writes back into the metadata.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rules/common/fake_geodata_test.h"
#include "rules/common/ip.h"
#include "rules/common/regex.h"
#include "rules/parser.h"

namespace lunvo::rules {
namespace {

using common::ParseRulePayload;
using constant::Metadata;

// Dereferences the parse result without a check, so it is meant for valid literals only.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// The helper as the dispatcher gives it: resolution of "resolve.example" and a process lookup
// that knows one process, each counted.
struct Lookups {
  int resolves = 0;
  int finds = 0;
  // The callbacks refer to this object and to m, so both have to outlive the helper, and m must be
  // the metadata that is passed to Match.
  constant::RuleMatchHelper helper(Metadata& m) {
    return {[this, &m] {
              // Counted before the host is looked at, so a request counts even when the host is
              // unknown or the address is already set. That is why rows with a ready address can
              // still expect one call.
              ++resolves;
              if (m.Host == "resolve.example" && !m.DstIP.IsValid()) m.DstIP = ip("1.0.1.7");
            },
            [this, &m] {
              ++finds;
              m.Process = "chrome.exe";
              m.ProcessPath = "C:/Users/Bob/AppData/Chrome.exe";
            },
            nullptr};
  }
};

// One row of the table: the rule line, a change applied to the base connection, and what is
// expected. The name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct MatchCase {
  std::string name;
  std::string line;
  std::function<void(Metadata&)> row;
  bool match;
  int resolves = 0;  // ResolveIP calls expected
  int finds = 0;     // FindProcess calls expected
};

// The common starting row. It sets no destination address, sniffed host or process, so a rule that
// needs an address or process has to ask the helper for it.
Metadata base() {
  Metadata m;
  m.Host = "a.shop.example";
  m.SrcIP = ip("192.168.1.10");
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InPort = 7890;
  return m;
}

auto host(std::string h) {
  // Captured by value, since the lambda outlives this function's parameter.
  return [h](Metadata& m) { m.Host = h; };
}
auto dst(std::string a) {
  return [a](Metadata& m) {
    // Drops the base host, leaving a connection known by its address alone.
    m.Host.clear();
    m.DstIP = ip(a);
  };
}
auto none = [](Metadata&) {};

class MatchTest : public ::testing::TestWithParam<MatchCase> {
protected:
  void SetUp() override {
    geo_ = std::make_shared<common::testing::FakeGeoData>();
    geo_->countries["cn"] = {*Prefix::Parse("1.0.1.0/24")};
    geo_->countries["us"] = {*Prefix::Parse("8.8.8.0/24")};
    geo_->sites["cn"] = {"baidu.com"};
    geo_->asns = {{*Prefix::Parse("8.8.8.0/24"), {"15169", "Google LLC"}}};
    // ParseRule is given no geodata, so the table's rules reach the fake through this global
    // default. The tests that build rules directly pass geo_ themselves.
    common::SetDefaultGeoData(geo_);
  }
  // Clears the global default, so that later tests don't find this fixture's data in it.
  void TearDown() override { common::SetDefaultGeoData(nullptr); }
  std::shared_ptr<common::testing::FakeGeoData> geo_;
};

TEST_P(MatchTest, MatchesTable) {
  const auto& c = GetParam();
  auto p = ParseRulePayload(c.line, true);
  auto rule = ParseRule(p.keyword, p.payload, p.target, p.params);
  ASSERT_TRUE(rule) << rule.error().message();
  // The row changes the metadata first, and the helper is then bound to this same object, so what
  // a lookup fills in is what the rule goes on to read.
  Metadata m = base();
  c.row(m);
  Lookups l;
  auto [matched, target] = (*rule)->Match(m, l.helper(m));
  EXPECT_EQ(matched, c.match);
  // The target is compared only on a match, because rule kinds differ on a miss: NetworkType still
  // returns its adapter, Logic an empty string.
  if (matched) {
    EXPECT_EQ(target, p.target);
  }
  EXPECT_EQ(l.resolves, c.resolves) << "ResolveIP calls";
  EXPECT_EQ(l.finds, c.finds) << "FindProcess calls";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MatchTest,
    ::testing::Values(
        // host rules
        MatchCase{"suffix_exact", "DOMAIN-SUFFIX,shop.example,P", host("shop.example"), true},
        MatchCase{"suffix_sub", "DOMAIN-SUFFIX,shop.example,P", host("a.shop.example"), true},
        MatchCase{"suffix_not_glued", "DOMAIN-SUFFIX,shop.example,P", host("myshop.example"), false},
        MatchCase{"domain_sniffed_wins",
                  "DOMAIN,sniffed.example,P", [](Metadata& m) { m.SniffHost = "sniffed.example"; }, true},
        MatchCase{"domain_requested_ignored_when_sniffed",
                  "DOMAIN,a.shop.example,P", [](Metadata& m) { m.SniffHost = "sniffed.example"; }, false},
        MatchCase{"domain_tab_never_matches", "DOMAIN,\ta.shop.example,P", none, false},
        MatchCase{"keyword", "DOMAIN-KEYWORD,shop,P", none, true},
        MatchCase{"keyword_miss", "DOMAIN-KEYWORD,store,P", none, false},
        MatchCase{"regex_case_insensitive", "DOMAIN-REGEX,shop,P", host("a.SHOP.example"), true},
        MatchCase{"regex_anchored_miss", "DOMAIN-REGEX,^shop,P", none, false},
        MatchCase{"wildcard_star_no_host", "DOMAIN-WILDCARD,*,P", dst("1.1.1.1"), true},
        MatchCase{"wildcard_sub", "DOMAIN-WILDCARD,*.shop.example,P", none, true},
        MatchCase{"wildcard_bare_miss", "DOMAIN-WILDCARD,*.shop.example,P", host("shop.example"), false},
        MatchCase{"wildcard_ignores_sniffed", "DOMAIN-WILDCARD,*.sniffed.example,P",
                  [](Metadata& m) { m.SniffHost = "x.sniffed.example"; }, false},
        MatchCase{"geosite", "GEOSITE,cn,P", host("baidu.com"), true},
        MatchCase{"geosite_no_host", "GEOSITE,cn,P", dst("1.0.1.1"), false},
        MatchCase{"match_all", "MATCH,P", dst("1.1.1.1"), true},
        // ports, DSCP, network, inbound
        MatchCase{"dst_port_range_top", "DST-PORT,80/443/8000-8080,P", [](Metadata& m) { m.DstPort = 8080; }, true},
        MatchCase{"dst_port_above", "DST-PORT,80/443/8000-8080,P", [](Metadata& m) { m.DstPort = 8081; }, false},
        MatchCase{"src_port", "SRC-PORT,49000-51000,P", none, true},
        MatchCase{"in_port", "IN-PORT,7890,P", none, true},
        MatchCase{"in_port_miss", "IN-PORT,7891,P", none, false},
        MatchCase{"dscp_star_any", "DSCP,*,P", [](Metadata& m) { m.DSCP = 46; }, true},
        MatchCase{"dscp_range", "DSCP,40-50,P", [](Metadata& m) { m.DSCP = 46; }, true},
        MatchCase{"dscp_miss", "DSCP,40-45,P", [](Metadata& m) { m.DSCP = 46; }, false},
        MatchCase{"network_udp", "NETWORK,UDP,P", [](Metadata& m) { m.NetWork = constant::NetWork::UDP; }, true},
        MatchCase{"network_tcp_miss", "NETWORK,udp,P", none, false},
        MatchCase{"in_type_socks4", "IN-TYPE,socks,P", [](Metadata& m) { m.Type = constant::Type::Socks4; }, true},
        MatchCase{"in_type_socks5", "IN-TYPE,socks,P", [](Metadata& m) { m.Type = constant::Type::Socks5; }, true},
        MatchCase{"in_type_miss", "IN-TYPE,socks/tun,P", none, false},
        MatchCase{"in_user", "IN-USER,alice/bob,P", [](Metadata& m) { m.InUser = "bob"; }, true},
        MatchCase{"in_user_exact", "IN-USER,alice/bob,P", [](Metadata& m) { m.InUser = "Bob"; }, false},
        MatchCase{"in_name", "IN-NAME,mixed-in,P", [](Metadata& m) { m.InName = "mixed-in"; }, true},
        // processes: looked up on demand
        MatchCase{"process_name_folded", "PROCESS-NAME,Chrome.exe,P", none, true, 0, 1},
        MatchCase{"process_name_miss", "PROCESS-NAME,firefox.exe,P", none, false, 0, 1},
        MatchCase{"process_path_wildcard_any_case", "PROCESS-PATH-WILDCARD,c:/users/*/appdata/chrome.exe,P", none,
                  true, 0, 1},
        MatchCase{"process_name_regex", "PROCESS-NAME-REGEX,^CHROME\\.exe$,P", none, true, 0, 1},
        MatchCase{"process_path_regex_miss", "PROCESS-PATH-REGEX,^/usr,P", none, false, 0, 1},
        // addresses: destination rules resolve once, "no-resolve" and "src" never
        MatchCase{"cidr_resolves", "IP-CIDR,1.0.1.0/24,P", host("resolve.example"), true, 1},
        MatchCase{"cidr_no_resolve", "IP-CIDR,1.0.1.0/24,P,no-resolve", host("resolve.example"), false},
        MatchCase{"cidr_unresolved_never", "IP-CIDR,0.0.0.0/0,P", host("unknown.example"), false, 1},
        MatchCase{"cidr_host_bits_ignored", "IP-CIDR,10.1.2.3/8,P", dst("10.200.0.1"), true, 1},
        MatchCase{"cidr_v4_not_v6", "IP-CIDR,10.0.0.0/8,P", dst("::ffff:10.0.0.1"), false, 1},
        MatchCase{"cidr_zone_dropped", "IP-CIDR6,fe80::/64,P,no-resolve", dst("fe80::1%eth0"), true},
        MatchCase{"src_cidr", "SRC-IP-CIDR,192.168.0.0/16,P", none, true},
        MatchCase{"cidr_src_param", "IP-CIDR,192.168.0.0/16,P,src", host("resolve.example"), true},
        MatchCase{"suffix_last_byte", "IP-SUFFIX,0.0.0.1/8,P", dst("7.7.7.1"), true, 1},
        MatchCase{"suffix_last_byte_miss", "IP-SUFFIX,0.0.0.1/8,P", dst("7.7.7.2"), false, 1},
        MatchCase{"suffix_full", "IP-SUFFIX,1.2.3.4/32,P", dst("1.2.3.4"), true, 1},
        MatchCase{"suffix_full_miss", "IP-SUFFIX,1.2.3.4/32,P", dst("1.2.3.5"), false, 1},
        MatchCase{"suffix_v6_loopback", "IP-SUFFIX,::1/128,P", dst("::1"), true, 1},
        MatchCase{"suffix_family", "IP-SUFFIX,0.0.0.1/8,P", dst("::1"), false, 1},
        MatchCase{"suffix_partial_bits", "IP-SUFFIX,0.0.1.5/12,P", dst("9.9.50.5"), false, 1},
        MatchCase{"suffix_partial_bits_low_nibble", "IP-SUFFIX,0.0.1.5/12,P", dst("9.9.241.5"), true, 1},
        MatchCase{"suffix_zero_bits", "IP-SUFFIX,9.9.9.9/0,P", dst("1.2.3.4"), true, 1},
        MatchCase{"src_suffix", "SRC-IP-SUFFIX,0.0.0.10/8,P", none, true},
        MatchCase{"geoip_cn_after_resolve", "GEOIP,CN,P", host("resolve.example"), true, 1},
        MatchCase{"geoip_src_lan", "GEOIP,lan,P,src", none, true},
        MatchCase{"src_geoip_no_resolve", "SRC-GEOIP,cn,P", host("resolve.example"), false},
        MatchCase{"geoip_bang_never_in_db_mode", "GEOIP,!cn,P", dst("8.8.8.8"), false, 1},
        MatchCase{"asn_bare_number", "IP-ASN,15169,P", dst("8.8.8.8"), true, 1},
        MatchCase{"asn_prefixed_never", "IP-ASN,AS15169,P", dst("8.8.8.8"), false, 1}),
    [](const auto& info) { return info.param.name; });

// Reuses the fake geodata of MatchTest for plain tests. These run without a parameter, so GetParam
// must not be called in them.
class GeoTest : public MatchTest {};

TEST_F(GeoTest, LanAddresses) {
  auto rule = common::NewGEOIP("lan", "P", false, true, geo_);
  ASSERT_TRUE(rule);
  auto filter = common::DnsFallbackFilter(*rule);
  for (std::string a : {"192.168.1.10", "127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0", "::1", "fe80::1",
                        "10.1.1.1", "172.16.0.1", "fc00::1"}) {
    EXPECT_TRUE((*rule)->MatchIp(ip(a))) << a;
    EXPECT_FALSE(filter.MatchIp(ip(a))) << a;
  }
  EXPECT_FALSE((*rule)->MatchIp(ip("8.8.8.8")));
  EXPECT_TRUE(filter.MatchIp(ip("8.8.8.8")));
  EXPECT_FALSE((*rule)->MatchIp(IpAddr()));
  // An invalid address matches neither, so the filter is more than a plain negation of the rule.
  EXPECT_FALSE(filter.MatchIp(IpAddr()));
}

TEST_F(GeoTest, DatabaseModeLooksUpOncePerConnectionSide) {
  auto cn = *common::NewGEOIP("cn", "P", false, true, geo_);
  auto us = *common::NewGEOIP("us", "P", false, true, geo_);
  Metadata m;
  m.DstIP = ip("8.8.8.8");
  EXPECT_FALSE(cn->Match(m, {}).first);
  EXPECT_TRUE(us->Match(m, {}).first);
  // Two rules were evaluated with one lookup: the first stored the codes in the metadata and the
  // second read them there, although the first did not match.
  EXPECT_EQ(geo_->codeLookups.load(), 1);
  ASSERT_TRUE(m.DstGeoIP.has_value());
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"us"});
  // The rules looked at the destination only, so the source side stays unset and not merely empty.
  EXPECT_FALSE(m.SrcGeoIP.has_value());
  // An address without an entry is remembered as an empty list.
  Metadata n;
  n.DstIP = ip("9.9.9.9");
  EXPECT_FALSE(cn->Match(n, {}).first);
  EXPECT_FALSE(us->Match(n, {}).first);
  // One lookup more than before, not two: the empty list stored by the first rule already counts
  // as an answer for the second.
  EXPECT_EQ(geo_->codeLookups.load(), 2);
  EXPECT_EQ(n.DstGeoIP, std::vector<std::string>{});
}

TEST_F(GeoTest, GeodataModeAppendsMatchedCodes) {
  // In this mode a rule tests the address against the ranges of its own country and does not ask
  // for the address's codes, so a miss tells nothing about other countries.
  geo_->geodataMode = true;
  auto us = *common::NewGEOIP("us", "P", true, true, geo_);
  auto cn = *common::NewGEOIP("cn", "P", true, true, geo_);
  Metadata m;
  m.SrcIP = ip("8.8.8.8");
  EXPECT_FALSE(cn->Match(m, {}).first);
  // A miss leaves the list unset; the code is written only once a rule has matched.
  EXPECT_FALSE(m.SrcGeoIP.has_value());
  EXPECT_TRUE(us->Match(m, {}).first);
  EXPECT_EQ(m.SrcGeoIP, std::vector<std::string>{"us"});
  // Taken after the first match, so that the next evaluation can be shown to load no matcher.
  int loads = geo_->matcherLoads.load();
  EXPECT_TRUE(us->Match(m, {}).first);  // answered from the list
  EXPECT_EQ(geo_->matcherLoads.load(), loads);
  EXPECT_TRUE(us->MatchIp(ip("8.8.8.1")));
  EXPECT_FALSE(common::DnsFallbackFilter(us).MatchIp(ip("8.8.8.1")));
  EXPECT_TRUE(common::DnsFallbackFilter(us).MatchIp(ip("1.0.1.1")));
  auto sized = us->GetIPMatcher();
  ASSERT_TRUE(sized);
  // The mode is read when the matcher is asked for and not when the rule is built, so the same
  // rule now returns an error.
  geo_->geodataMode = false;
  auto notMode = us->GetIPMatcher();
  ASSERT_FALSE(notMode);
  EXPECT_EQ(notMode.error().message(), "not geodata mode");
}

TEST_F(GeoTest, AsnTextIsStoredOnEveryEvaluation) {
  auto asn = *common::NewIPASN("13335", "P", false, true, geo_);
  Metadata m;
  m.DstIP = ip("8.8.8.8");
  // The rule wants another number and misses, yet the text of the network it found is stored all
  // the same.
  EXPECT_FALSE(asn->Match(m, {}).first);
  EXPECT_EQ(m.DstIPASN, "15169 Google LLC");
  // The third argument selects the source side, so this rule reads SrcIP and fills SrcIPASN.
  auto srcAsn = *common::NewIPASN("15169", "P", true, true, geo_);
  m.SrcIP = ip("8.8.8.9");
  EXPECT_TRUE(srcAsn->Match(m, {}).first);
  EXPECT_EQ(m.SrcIPASN, "15169 Google LLC");
}

TEST_F(GeoTest, WithProcessLookupOffProcessTextsStayEmpty) {
  struct Case {
    std::string line;
    bool match;
  };
  // The empty helper has no FindProcess, so each pattern meets an empty text. "*" accepts it, "?*"
  // needs at least one character, and "^$" matches exactly the empty text.
  for (const auto& c : std::vector<Case>{{"PROCESS-NAME,chrome.exe,P", false},
                                        {"PROCESS-NAME-WILDCARD,*,P", true},
                                        {"PROCESS-PATH-WILDCARD,?*,P", false},
                                        {"PROCESS-NAME-REGEX,^$,P", true}}) {
    auto p = ParseRulePayload(c.line, true);
    auto rule = ParseRule(p.keyword, p.payload, p.target, p.params);
    ASSERT_TRUE(rule) << c.line;
    Metadata m = base();
    EXPECT_EQ((*rule)->Match(m, {}).first, c.match) << c.line;
  }
}

TEST(Regex, LimitsTurnCatastrophicBacktrackingIntoNoMatch) {
  auto re = common::Regex::Compile("^(a+)+$");
  ASSERT_TRUE(re);
  // The nested plus can split 40 letters into runs in 2^39 ways, and the "!" added below makes
  // each of them fail at the end.
  std::string subject(40, 'a');
  subject += "!";
  EXPECT_FALSE((*re)->Search(subject));  // hits the match limit instead of running for ages
  // Without the "!" the first attempt succeeds, so the limits don't get in the way of an ordinary
  // match on the same pattern.
  EXPECT_TRUE((*re)->Search(std::string(40, 'a')));
  // Deep recursion is bounded too.
  auto deep = common::Regex::Compile("(a|b|c)*x");
  ASSERT_TRUE(deep);
  // The subject holds no x, so false is right whether or not a limit is reached; what counts is
  // that the call returns.
  EXPECT_FALSE((*deep)->Search(std::string(200000, 'a')));
  // Invalid UTF-8 in a subject is searched, not refused.
  auto any = common::Regex::Compile("exe$");
  ASSERT_TRUE(any);
  // The first two bytes are not valid UTF-8. The text after them is still searched, and EXE fits
  // exe because case is ignored.
  EXPECT_TRUE((*any)->Search("\xff\xfe.EXE"));
}

// All threads use one compiled pattern without a lock, which works because Search keeps its
// working data to the call.
TEST(Regex, SharedAcrossThreads) {
  auto re = *common::Regex::Compile("^[a-z]+\\.example$");
  std::vector<std::thread> ts;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // Odd values of i give the host that matches; "1.example" fails because a digit is outside
      // a-z. That makes 500 hits in each of 4 threads, 2000 in all.
      for (int i = 0; i < 1000; ++i) hits += re->Search(i % 2 ? "abc.example" : "1.example");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(hits.load(), 2000);
}

}  // namespace
}  // namespace lunvo::rules
