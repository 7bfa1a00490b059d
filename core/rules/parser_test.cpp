/*
 * Checks rule lines in two stages: first how a line is split into keyword, payload, target and
 * parameters, then what rule or error the factory makes of those parts. Both stages are driven by
 * tables, and separate tests cover geographic data, provider names and malformed or very deep
 * logic rules. The building tests share a fixture that installs fake geographic data as the
 * process-wide default before each test and removes it afterwards. A test may change the fake
 * between two parses, and the rules built later see the change.
 */
#include "rules/parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rules/common/fake_geodata_test.h"
#include "rules/common/payload.h"
#include "testing/log_capture.h"

namespace lunvo::rules {
namespace {

using common::ParseRulePayload;
using common::RulePayload;
using constant::Metadata;

// ---- splitting ----

struct SplitCase {
  // Becomes part of the generated test name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string line;
  bool needTarget;
  RulePayload want;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, MatchesTable) {
  const auto& c = GetParam();
  // Compares the whole struct, so a part that lands in the wrong field fails the case even if no
  // text was lost.
  EXPECT_EQ(ParseRulePayload(c.line, c.needTarget), c.want);
}

// The regex keywords take the first part as keyword and the last as target, and join everything
// between with commas again. So "^(a|b){1,2}$" survives its comma, but a trailing "no-resolve" is
// taken for the target and "Proxy" slides into the payload. Blanks are trimmed before the join,
// which makes " a , b " into "a,b". MATCH has no payload, so its second part is the target with
// either flag. An empty line is no error here; it yields four empty fields.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitTest,
    ::testing::Values(
        SplitCase{"blanks_trimmed_keyword_upper", " domain-suffix , Shop.EXAMPLE , Proxy ", true,
                  {"DOMAIN-SUFFIX", "Shop.EXAMPLE", "Proxy", {}}},
        SplitCase{"tab_kept", "DOMAIN,\ta.example,Proxy", true, {"DOMAIN", "\ta.example", "Proxy", {}}},
        SplitCase{"regex_keeps_comma", "DOMAIN-REGEX,^(a|b){1,2}$,Proxy", true,
                  {"DOMAIN-REGEX", "^(a|b){1,2}$", "Proxy", {}}},
        SplitCase{"regex_last_part_is_target", "DOMAIN-REGEX,^a$,Proxy,no-resolve", true,
                  {"DOMAIN-REGEX", "^a$,Proxy", "no-resolve", {}}},
        SplitCase{"regex_blanks_next_to_commas_lost", "PROCESS-NAME-REGEX, a , b ,T", true,
                  {"PROCESS-NAME-REGEX", "a,b", "T", {}}},
        SplitCase{"logic_without_target", "AND,((DOMAIN,a),(NETWORK,tcp))", false,
                  {"AND", "((DOMAIN,a),(NETWORK,tcp))", "", {}}},
        SplitCase{"sub_rule", "SUB-RULE,(NETWORK,tcp),inner", true, {"SUB-RULE", "(NETWORK,tcp)", "inner", {}}},
        SplitCase{"match_extra_ignored", "MATCH,DIRECT,extra", true, {"MATCH", "", "DIRECT", {}}},
        SplitCase{"match_without_flag", "MATCH,DIRECT", false, {"MATCH", "", "DIRECT", {}}},
        SplitCase{"match_alone", "MATCH", true, {"MATCH", "", "", {}}},
        SplitCase{"params_after_target", "GEOIP,CN,Proxy,src,no-resolve", true,
                  {"GEOIP", "CN", "Proxy", {"src", "no-resolve"}}},
        SplitCase{"params_without_target", "IP-CIDR,10.0.0.0/8,no-resolve", false,
                  {"IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}}},
        SplitCase{"two_parts_payload_only", "DOMAIN,a.example", true, {"DOMAIN", "a.example", "", {}}},
        SplitCase{"empty_line", "", true, {"", "", "", {}}},
        SplitCase{"empty_keyword", ",a,b", true, {"", "a", "b", {}}}),
    [](const auto& info) { return info.param.name; });

// ---- building ----

class RulesTest : public ::testing::Test {
protected:
  // Runs before each test, so flags set on the fake by one test do not reach the next.
  void SetUp() override {
    geo_ = std::make_shared<common::testing::FakeGeoData>();
    geo_->countries["cn"] = {*Prefix::Parse("1.0.1.0/24")};
    // Two prefixes on purpose: the record counts of 2 expected for "us" further down come from
    // here.
    geo_->countries["us"] = {*Prefix::Parse("8.8.8.0/24"), *Prefix::Parse("2001:4860::/32")};
    geo_->sites["cn"] = {"baidu.com", "qq.com"};
    geo_->asns = {{*Prefix::Parse("8.8.8.0/24"), {"15169", "Google LLC"}}};
    // The fixture keeps its own pointer to the same object, which is how tests switch initFail or
    // geodataMode after the fake is installed.
    common::SetDefaultGeoData(geo_);
  }
  // The default outlives the fixture, so it is cleared to keep the fake out of tests that run
  // later in the process.
  void TearDown() override { common::SetDefaultGeoData(nullptr); }

  // Takes the path of a full profile line: split with a target expected, then build. Splitting
  // reports no errors itself, so a malformed line shows up as a failed ParseRule or as a rule with
  // odd parts.
  static Result<constant::RulePtr> parse(const std::string& line, const logic::SubRuleMapPtr& subs = nullptr) {
    auto p = ParseRulePayload(line, true);
    return ParseRule(p.keyword, p.payload, p.target, p.params, subs);
  }

  std::shared_ptr<common::testing::FakeGeoData> geo_;
};

// One line and its outcome. Either type and payload describe the rule built, or type is empty and
// error holds the exact message.
struct BuildCase {
  std::string name;
  std::string line;
  std::string type;  // RuleType text; empty: the line must fail with error
  // The text the finished rule prints, which may differ from the line: "IN-TYPE,socks/http,P"
  // prints SOCKS/HTTP.
  std::string payload;
  std::string error = {};
};

// Joins the fixture with the parameter interface, so the fake data is installed anew for each row
// and the geographic rows can build.
class BuildTest : public RulesTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildTest, MatchesTable) {
  const auto& c = GetParam();
  auto r = parse(c.line);
  if (c.type.empty()) {
    // The streamed text is evaluated only when the assertion fails, that is when r does hold a
    // rule, so the dereference is valid there.
    ASSERT_FALSE(r) << "built " << constant::String((*r)->RuleType());
    EXPECT_EQ(r.error().message(), c.error);
    // A refused line has no rule to look at, and the checks below would dereference an empty
    // result.
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(constant::String((*r)->RuleType()), c.type);
  EXPECT_EQ((*r)->Payload(), c.payload);
  // The expected target comes from splitting the line again, which spares the table a column. For
  // a bare "MATCH" both sides are empty.
  EXPECT_EQ((*r)->Adapter(), ParseRulePayload(c.line, true).target);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BuildTest,
    ::testing::Values(
        BuildCase{"domain_lowered", "DOMAIN,Shop.EXAMPLE,Proxy", "Domain", "shop.example"},
        BuildCase{"suffix_blanks", " domain-suffix , Shop.EXAMPLE , Proxy ", "DomainSuffix", "shop.example"},
        BuildCase{"keyword", "DOMAIN-KEYWORD,GooG,P", "DomainKeyword", "goog"},
        BuildCase{"wildcard", "DOMAIN-WILDCARD,*.Shop.example,P", "DomainWildcard", "*.shop.example"},
        BuildCase{"regex_as_written", "DOMAIN-REGEX,^(A|b){1,2}$,P", "DomainRegex", "^(A|b){1,2}$"},
        BuildCase{"regex_bad", "DOMAIN-REGEX,(a,P", "", "",
                  "error parsing regexp: missing closing parenthesis at offset 2: `(a`"},
        BuildCase{"geosite", "GEOSITE,cn,P", "GeoSite", "cn"},
        BuildCase{"geosite_unknown", "GEOSITE,zz,P", "", "", "load GeoSite data error, country code zz not found"},
        BuildCase{"geoip_lowered", "GEOIP,CN,P", "GeoIP", "cn"},
        BuildCase{"geoip_src", "GEOIP,CN,P,src", "SrcGeoIP", "cn"},
        BuildCase{"geoip_param_case_sensitive", "GEOIP,CN,P,SRC", "GeoIP", "cn"},
        BuildCase{"src_geoip", "SRC-GEOIP,cn,P", "SrcGeoIP", "cn"},
        BuildCase{"geoip_lan", "GEOIP,LAN,P", "GeoIP", "lan"},
        BuildCase{"ip_asn", "IP-ASN,15169,P", "IPASN", "15169"},
        BuildCase{"ip_asn_src", "IP-ASN,15169,P,src", "SrcIPASN", "15169"},
        BuildCase{"src_ip_asn", "SRC-IP-ASN,AS1,P", "SrcIPASN", "AS1"},
        BuildCase{"ip_cidr_printed_again", "IP-CIDR,10.1.2.3/8,P", "IPCIDR", "10.1.2.3/8"},
        BuildCase{"ip_cidr6_canonical", "IP-CIDR6,2001:DB8:0::1/32,P", "IPCIDR", "2001:db8::1/32"},
        BuildCase{"ip_cidr6_takes_v4", "IP-CIDR6,10.0.0.0/8,P", "IPCIDR", "10.0.0.0/8"},
        BuildCase{"ip_cidr_src", "IP-CIDR,10.0.0.0/8,P,src", "SrcIPCIDR", "10.0.0.0/8"},
        BuildCase{"src_ip_cidr", "SRC-IP-CIDR,10.0.0.0/8,P", "SrcIPCIDR", "10.0.0.0/8"},
        BuildCase{"ip_cidr_no_length", "IP-CIDR,10.0.0.0,P", "", "", "payloadRule error"},
        BuildCase{"ip_cidr_zone", "IP-CIDR,fe80::%eth0/64,P", "", "", "payloadRule error"},
        BuildCase{"ip_suffix_as_written", "IP-SUFFIX,0.0.0.1/8,P", "IPSuffix", "0.0.0.1/8"},
        BuildCase{"src_ip_suffix", "SRC-IP-SUFFIX,::1/128,P", "SrcIPSuffix", "::1/128"},
        BuildCase{"ip_suffix_bad", "IP-SUFFIX,x/8,P", "", "", "payloadRule error"},
        BuildCase{"dst_port", "DST-PORT,80/443/8000-8080,P", "DstPort", "80/443/8000-8080"},
        BuildCase{"src_port", "SRC-PORT,1000,P", "SrcPort", "1000"},
        BuildCase{"in_port", "IN-PORT,7890,P", "InPort", "7890"},
        BuildCase{"port_star", "DST-PORT,*,P", "", "", "payloadRule error"},
        BuildCase{"port_separators_only", "DST-PORT,//,P", "", "", "payloadRule error"},
        BuildCase{"port_too_big", "DST-PORT,70000,P", "", "", "payloadRule error, invalid range: 70000"},
        BuildCase{"dscp", "DSCP,4/10-12,P", "DSCP", "4/10-12"},
        BuildCase{"dscp_star", "DSCP,*,P", "DSCP", "*"},
        BuildCase{"dscp_63", "DSCP,63,P", "DSCP", "63"},
        BuildCase{"dscp_64", "DSCP,64,P", "", "", "DSCP couldn't be negative or exceed 63"},
        BuildCase{"dscp_300", "DSCP,300,P", "", "", "parse DSCP rule fail: invalid range: 300"},
        BuildCase{"in_user", "IN-USER,alice/bob,P", "InUser", "alice/bob"},
        BuildCase{"in_user_empty_part", "IN-USER,alice/,P", "", "", "in user couldn't be empty"},
        BuildCase{"in_name", "IN-NAME, a / b ,P", "InName", "a / b"},
        BuildCase{"in_name_empty_part", "IN-NAME,/a,P", "", "", "in name couldn't be empty"},
        BuildCase{"in_type_upper", "IN-TYPE,socks/http,P", "InType", "SOCKS/HTTP"},
        BuildCase{"in_type_unknown", "IN-TYPE,foo,P", "", "", "unknown type: FOO"},
        BuildCase{"in_type_empty_part", "IN-TYPE,http//tun,P", "", "", "in type couldn't be empty"},
        BuildCase{"process_name", "PROCESS-NAME,Chrome.exe,P", "ProcessName", "Chrome.exe"},
        BuildCase{"process_path", "PROCESS-PATH,/usr/bin/curl,P", "ProcessPath", "/usr/bin/curl"},
        BuildCase{"process_name_regex", "PROCESS-NAME-REGEX,^ch(rome|romium)$,P", "ProcessNameRegex",
                  "^ch(rome|romium)$"},
        BuildCase{"process_path_regex_bad", "PROCESS-PATH-REGEX,[,P", "", "",
                  "error parsing regexp: missing terminating ] for character class at offset 1: `[`"},
        BuildCase{"process_name_wildcard", "PROCESS-NAME-WILDCARD,ch*,P", "ProcessNameWildcard", "ch*"},
        BuildCase{"process_path_wildcard", "PROCESS-PATH-WILDCARD,*/bin/*,P", "ProcessPathWildcard", "*/bin/*"},
        BuildCase{"network_udp", "NETWORK,Udp,P", "Network", "udp"},
        BuildCase{"network_bad", "NETWORK,icmp,P", "", "", "unsupported network type, only TCP/UDP"},
        BuildCase{"rule_set", "RULE-SET,ads,REJECT", "RuleSet", "ads"},
        BuildCase{"match", "MATCH,DIRECT", "Match", ""},
        BuildCase{"match_no_target", "MATCH", "Match", ""},
        BuildCase{"and_display", "AND,((DOMAIN,shop.example),(NETWORK,tcp)),P", "AND",
                  "((Domain,shop.example) && (Network,tcp))"},
        BuildCase{"or_display", "OR,((DST-PORT,53),(NETWORK,udp)),P", "OR", "((DstPort,53) || (Network,udp))"},
        BuildCase{"not_display", "NOT,((GEOIP,cn)),P", "NOT", "(!(GeoIP,cn))"},
        BuildCase{"nested_display", "OR,((AND,((DOMAIN,a),(NETWORK,tcp))),(NOT,((DST-PORT,1)))),P", "OR",
                  "((AND,((Domain,a) && (Network,tcp))) || (NOT,(!(DstPort,1))))"},
        BuildCase{"sub_rule_payload", "SUB-RULE,(NETWORK,tcp),inner", "SubRules", "(NETWORK,tcp)"},
        BuildCase{"empty_payload", "DOMAIN,,Proxy", "", "", "missing subsequent parameters: DOMAIN"},
        BuildCase{"unsupported", "FOO,bar,Proxy", "", "", "unsupported rule type: FOO"},
        BuildCase{"uid", "UID,1000,Proxy", "", "", "uid rule not support this platform"},
        BuildCase{"not_two_rules", "NOT,((DOMAIN,a),(DOMAIN,b)),P", "", "", "not rule must contain one rule"},
        BuildCase{"not_single_group", "NOT,(GEOIP,cn),P", "", "", "not rule must contain one rule"},
        BuildCase{"and_match_inside", "AND,((MATCH,x)),P", "", "", "unsupported rule type [MATCH] on logic rule"},
        BuildCase{"and_sub_rule_inside", "AND,((SUB-RULE,(NETWORK,tcp))),P", "", "",
                  "unsupported rule type [SUB-RULE] on logic rule"},
        BuildCase{"and_missing_close", "AND,((DOMAIN,a),(DOMAIN,b),P", "", "", "format error is missing )"},
        BuildCase{"and_missing_open", "AND,(DOMAIN,a)),(x),P", "", "", "missing '('"},
        BuildCase{"and_not_enclosed", "AND,DOMAIN,a,P", "", "", "payload format error"},
        BuildCase{"and_empty_keyword", "AND,((,a),(DOMAIN,b)),P", "", "", "[,a] format is error"},
        BuildCase{"and_inner_error", "AND,((DOMAIN,a),(DST-PORT,*)),P", "", "", "payloadRule error"},
        BuildCase{"and_inner_unknown", "AND,((FOO,a),(DOMAIN,b)),P", "", "", "unsupported rule type: FOO"},
        BuildCase{"sub_rule_two", "SUB-RULE,(DOMAIN,a),(DOMAIN,b),inner", "", "", "Sub-Rule rule must contain one rule"}),
    [](const auto& info) { return info.param.name; });

// A failed load must reach both the caller and the log, in different words: the returned error is
// the bare cause, while the log line adds which data could not be had.
TEST_F(RulesTest, GeographicRulesFailWhenTheDataCannotBeHad) {
  struct Case {
    std::string line, log;
  };
  // Set after SetUp has installed the fake, and before any rule is built, since building is what
  // triggers the load.
  geo_->initFail = "download failed";
  for (const auto& c : std::vector<Case>{{"GEOIP,cn,P", "can't initial GeoIP: download failed"},
                                        {"GEOSITE,cn,P", "can't initial GeoSite: download failed"},
                                        {"IP-ASN,1,P", "can't initial ASN: download failed"}}) {
    // Created inside the loop so that each line starts with an empty capture and a count of 1
    // means logged exactly once for that line.
    lunvo::testing::LogCapture logs;
    auto r = parse(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message(), "download failed");
    EXPECT_EQ(logs.Count(c.log), 1) << c.line;
  }
  // "lan" needs no data.
  EXPECT_TRUE(parse("GEOIP,lan,P"));
}

// Undoes the installation done by SetUp. Having no data source at all gives its own message,
// distinct from a source whose load fails.
TEST_F(RulesTest, GeographicRulesWithoutInstalledDataAreRefused) {
  common::SetDefaultGeoData(nullptr);
  auto r = parse("GEOIP,cn,P");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "geodata is not available");
}

TEST_F(RulesTest, GeodataModeLoadsTheMatcherAtBuild) {
  // Must come before the parse, because the mode decides whether the matcher is loaded while the
  // rule is being built.
  geo_->geodataMode = true;
  lunvo::testing::LogCapture logs;
  ASSERT_TRUE(parse("GEOIP,US,Proxy"));
  // The count is the two "us" prefixes of the fixture, and the code is logged in lower case
  // although the line says US.
  EXPECT_EQ(logs.Count("Finished initial GeoIP rule us => Proxy, records: 2"), 1);
  // Loading at build time also means an unknown country is refused here, not found out at the
  // first match.
  auto bad = parse("GEOIP,zz,Proxy");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "[GeoIP] country code zz not found");
  ASSERT_TRUE(parse("GEOSITE,cn,Proxy"));
  // Two records again, this time the two "cn" domains of the fixture.
  EXPECT_EQ(logs.Count("Finished initial GeoSite rule cn => Proxy, records: 2"), 1);
}

TEST_F(RulesTest, RecodeSizes) {
  // Accepts only lines that build a rule which is also a RuleGroup; for others the cast yields
  // null. EXPECT is used because ASSERT returns without a value and so cannot stand in a lambda
  // that returns one.
  auto size = [&](const std::string& line) {
    auto r = parse(line);
    EXPECT_TRUE(r) << line;
    return std::dynamic_pointer_cast<constant::RuleGroup>(*r)->GetRecodeSize();
  };
  EXPECT_EQ(size("GEOIP,us,P"), 0);  // country-database mode
  EXPECT_EQ(size("GEOSITE,cn,P"), 2);
  // Affects only the calls that follow, as each call builds a new rule. The same "us" line now
  // reports 2 where it reported 0 before.
  geo_->geodataMode = true;
  EXPECT_EQ(size("GEOIP,us,P"), 2);
  // "lan" is served without the country data, so its size stays 0 in this mode too.
  EXPECT_EQ(size("GEOIP,lan,P"), 0);
}

// Names are gathered depth first in the order written: a from the first group, b from inside the
// AND, c from inside the NOT. Inner rules without a set, such as the DOMAIN, add nothing.
TEST_F(RulesTest, ProviderNamesOfLogicRulesCollectInnerRuleSets) {
  auto r = parse("OR,((RULE-SET,a),(AND,((RULE-SET,b),(DOMAIN,x))),(NOT,((RULE-SET,c)))),P");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->ProviderNames(), (std::vector<std::string>{"a", "b", "c"}));
  // A plain RULE-SET names its own set, and that is what the logic rules pass upward.
  EXPECT_EQ((*parse("RULE-SET,ads,P"))->ProviderNames(), std::vector<std::string>{"ads"});
  EXPECT_TRUE((*parse("DOMAIN,a,P"))->ProviderNames().empty());
}

// Covers input that could exhaust the stack, confuse the bracket matching or take too long, next
// to near neighbours that must still build.
TEST_F(RulesTest, HostileLogicPayloadsFailWithoutCrashing) {
  std::string deep = "AND,";
  // Each round opens two brackets and the later loop closes two, so the text is balanced and only
  // the depth of over 5000 levels can be the reason for refusal.
  for (int i = 0; i < 5000; ++i) deep += "((AND,";
  deep += "((DOMAIN,a))";
  for (int i = 0; i < 5000; ++i) deep += "))";
  deep += ",P";
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "logic rules nested too deeply");

  // Nesting below the bound still builds.
  std::string ok = "AND,((DOMAIN,a))";
  // Starts from one AND and wraps it kMaxNesting - 2 times, which makes kMaxNesting - 1 levels.
  // With a bound of 10 that would be 8 wraps and 9 levels.
  for (int i = 0; i < logic::kMaxNesting - 2; ++i) ok = "AND,((" + ok + "))";
  EXPECT_TRUE(parse(ok + ",P"));

  // Stray, reversed and empty brackets. Only the failure is checked, not the message, as the lines
  // fail at different stages: "SUB-RULE,,x" has an empty payload and is refused before any bracket
  // is read.
  for (std::string line : {"AND,(,P", "AND,),P", "AND,)(,P", "AND,(((((,P", "NOT,()(),P", "OR,((),()),P",
                           "SUB-RULE,,x", "SUB-RULE,),x", "AND,((AND,)),P"}) {
    auto x = parse(line);
    EXPECT_FALSE(x) << line;
  }
  // The outer pair alone holds no inner rule: an AND of nothing.
  auto empty = parse("AND,(),P");
  ASSERT_TRUE(empty);
  // With nothing to join, the printed form is just the outer pair.
  EXPECT_EQ((*empty)->Payload(), "()");
  // Many sibling groups: linear, and every one an inner rule.
  std::string wide = "OR,(";
  // Yields ports 1 to 20000, one group each. The remainder keeps the numbers within the valid port
  // range even if the loop count is raised beyond 65535.
  for (int i = 0; i < 20000; ++i) wide += "(DST-PORT," + std::to_string(i % 60000 + 1) + "),";
  // The last group ends the list without a comma, as each group from the loop brought its own, and
  // the second bracket closes the outer pair. That makes 20001 inner rules at one level, so the
  // nesting bound does not apply.
  wide += "(NETWORK,udp)),P";
  auto w = parse(wide);
  ASSERT_TRUE(w) << w.error().message();
}

}  // namespace
}  // namespace lunvo::rules
