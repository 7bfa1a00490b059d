/*
 * Feeds small rule sets to the parsers and checks what the filled strategies then hold and match.
 * Each row of the table goes as raw bytes through RulesParse into a strategy of its own; the test
 * compares the outcome first, then the count, the probes and the warnings logged on the way. The
 * item line test runs QuickPayloadItem and DecodePayloadItem over the same text, because
 * RulesParse switches between these two ways of reading from line to line. The last two tests fill
 * their strategies through RulesParseInline instead and then call Match.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/parser.h"
#include "rules/provider/strategy.h"
#include "testing/log_capture.h"

namespace lunvo::rules::provider {
namespace {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

// Every row hands this to NewStrategy whatever its behavior, so the table needs no separate setup
// for classical rows.
ParseFunc ruleFactory() {
  return [](const std::string& k, const std::string& p, const std::string& t, const std::vector<std::string>& params) {
    return rules::ParseRule(k, p, t, params);
  };
}

// A connection to probe: a host (requested or sniffed) or a destination address.
struct Probe {
  // Goes to SniffHost when sniffed is set and to Host otherwise; empty in the probes that test an
  // address alone.
  std::string host;
  // Empty leaves DstIP unset. Other text must be a valid address, as the test dereferences the
  // parse result directly.
  std::string ip;
  bool sniffed = false;
  bool want = false;
};

// One row of the table. When count has no value only error is compared, and probes and warnings
// are not looked at.
struct ContentCase {
  std::string_view name;
  RuleBehavior behavior;
  RuleFormat format;
  std::string content;
  std::optional<int64_t> count;  // nullopt: the parse fails with error
  // The whole message, compared for equality; not read in rows that expect success.
  std::string error;
  std::vector<Probe> probes = {};
  // Each must equal a whole captured line. Further warnings are allowed, so a row need not list
  // every refused entry.
  std::vector<std::string> warnings = {};
};

class ContentTest : public ::testing::TestWithParam<ContentCase> {};

// Nine levels of nine aliases in one flow sequence: 9^9 scalars once expanded. With inline
// false each level is its own item line, and an alias cannot reach an anchor of another line.
std::string aliasBomb(bool inline_) {
  // Level 0 holds 9 scalars, level 1 expands to 81, and level 8 to 9^9 = 387420489, from a text of
  // only nine short lists.
  std::string levels[9];
  levels[0] = "&a [lol, lol, lol, lol, lol, lol, lol, lol, lol]";
  for (int l = 1; l < 9; ++l) {
    levels[l] = std::string("&") + char('a' + l) + " [";
    // The first item takes no comma. With l = 1 this builds "&b [*a, *a, ...]"; the last level, l
    // = 8, is anchored as i and repeats *h.
    for (int i = 0; i < 9; ++i) levels[l] += std::string(i ? ", *" : "*") + char('a' + l - 1);
    levels[l] += "]";
  }
  std::string doc = "payload:\n";
  // One outer sequence puts all anchors and aliases in one item line, hence in one document for
  // the reader. The line starts with "[" after the dash, so the direct reading refuses it and the
  // expansion check gets to see it.
  if (inline_) {
    doc += "  - [";
    for (int l = 0; l < 9; ++l) doc += (l ? ", " : "") + levels[l];
    return doc + "]\n";
  }
  // Each line is decoded alone below the header. The first gives a nested list, which is not a
  // scalar item, and the later ones name an anchor their document lacks, so all nine are skipped
  // and the count is 0.
  for (const auto& l : levels) doc += "  - " + l + "\n";
  return doc;
}

TEST_P(ContentTest, MatchesTable) {
  const ContentCase& c = GetParam();
  // Must exist before the parse, since refused entries are logged while the lines are inserted.
  lunvo::testing::LogCapture logs;
  auto s = NewStrategy(c.behavior, ruleFactory());
  auto r = RulesParse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.content.data()), c.content.size()),
                      *s, c.format);
  // A mismatch ends the test here, so the lines below may read r.error() or *c.count without
  // checking again.
  ASSERT_EQ(r.has_value(), c.count.has_value()) << (r ? "parsed content that should fail" : r.error().message());
  if (!r) {
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  // Counts accepted entries, not merged ranges: the two adjacent /24 blocks of ipcidr_yaml_merges
  // still count as 2.
  EXPECT_EQ(s->Count(), *c.count);
  for (const auto& p : c.probes) {
    // Match takes the metadata by non-const reference, so a new one for each probe keeps one probe
    // from affecting the next.
    constant::Metadata m;
    // Host gets a name that is in none of the sets, so a match can only come from the sniffed
    // name.
    if (p.sniffed) {
      m.SniffHost = p.host;
      m.Host = "requested.invalid";
    } else {
      m.Host = p.host;
    }
    if (!p.ip.empty()) m.DstIP = *IpAddr::Parse(p.ip);
    // The empty helper offers no way to resolve, so an address rule can match only on a DstIP set
    // above.
    EXPECT_EQ(s->Match(m, {}), p.want) << "host " << p.host << " ip " << p.ip;
  }
  auto warned = logs.Lines(log::LogLevel::Warning);
  for (const auto& w : c.warnings) {
    EXPECT_NE(std::find(warned.begin(), warned.end(), w), warned.end()) << "missing warning: " << w;
  }
}

// Several YAML rows turn on the final line feed. "payload:" without one fails, as an unfinished
// line with no header read yet is an error, while "payload:\n" gives an empty set. "a.example\n  "
// fails the same way, because that check comes before blank lines are skipped. The folded item
// shows the one-line rule: "- >" alone reads as empty text, and its continuation line is no list
// item below the header, so both are passed over and only ok.example counts.
INSTANTIATE_TEST_SUITE_P(
    RuleSets, ContentTest,
    ::testing::Values(
        ContentCase{"text_comments_blanks_and_trim", RuleBehavior::Domain, RuleFormat::TextRule,
                    "# comment\n// another\n\n  \t example.com \r\n", 1, "",
                    {{"example.com", "", false, true}, {"comment", "", false, false}}},
        ContentCase{"text_last_line_without_feed", RuleBehavior::Domain, RuleFormat::TextRule, "a.example\nb.example", 2,
                    "", {{"b.example", "", false, true}}},
        ContentCase{"yaml_payload_two_items", RuleBehavior::Domain, RuleFormat::YamlRule,
                    "payload:\n  - 'one.example'\n  - \"+.two.example\"\n", 2, "",
                    {{"one.example", "", false, true}, {"x.two.example", "", false, true}, {"three.example", "", false, false}}},
        ContentCase{"yaml_rules_header", RuleBehavior::Domain, RuleFormat::YamlRule,
                    "rules:\n  - one.example\n  - two.example\n", 2, "", {{"two.example", "", false, true}}},
        ContentCase{"yaml_lines_before_header_dropped", RuleBehavior::Domain, RuleFormat::YamlRule,
                    "dropped.example\nname: x\n# comment\npayload:\n  - kept.example\n", 1, "",
                    {{"kept.example", "", false, true}, {"dropped.example", "", false, false}}},
        ContentCase{"yaml_header_only_without_feed", RuleBehavior::Domain, RuleFormat::YamlRule, "payload:", std::nullopt,
                    "file must have a `payload` field"},
        ContentCase{"yaml_header_only_with_feed", RuleBehavior::Domain, RuleFormat::YamlRule, "payload:\n", 0, ""},
        ContentCase{"yaml_no_header_last_line_blank", RuleBehavior::Domain, RuleFormat::YamlRule, "a.example\n  ",
                    std::nullopt, "file must have a `payload` field"},
        ContentCase{"yaml_no_header_with_feed", RuleBehavior::Domain, RuleFormat::YamlRule, "a.example\n", 0, ""},
        ContentCase{"yaml_last_item_without_feed", RuleBehavior::Domain, RuleFormat::YamlRule,
                    "payload:\n  - a.example\n  - b.example", 2, "", {{"b.example", "", false, true}}},
        ContentCase{"yaml_multiline_item_skipped", RuleBehavior::Domain, RuleFormat::YamlRule,
                    "payload:\n  - >\n    folded.example\n  - ok.example\n  - ''\n", 1, "",
                    {{"ok.example", "", false, true}, {"folded.example", "", false, false}}},
        ContentCase{"domain_with_slash_and_invalid_refused", RuleBehavior::Domain, RuleFormat::TextRule,
                    "a.example/path\nbad..example\ngood.example\n", 1, "",
                    {{"good.example", "", false, true}},
                    {"invalid domain:[a.example/path]", "invalid domain:[bad..example]"}},
        ContentCase{"domain_sniffed_host_wins", RuleBehavior::Domain, RuleFormat::TextRule, "sniffed.example\n", 1, "",
                    {{"sniffed.example", "", true, true}}},
        ContentCase{"empty_domain_set_matches_nothing", RuleBehavior::Domain, RuleFormat::TextRule, "# none\n", 0, "",
                    {{"", "", false, false}, {"a.example", "", false, false}}},
        ContentCase{"ipcidr_text", RuleBehavior::IPCIDR, RuleFormat::TextRule, "10.0.0.0/8\nnot-an-ip\n2001:db8::/32\n",
                    2, "",
                    {{"", "10.1.2.3", false, true}, {"", "11.0.0.1", false, false}, {"", "2001:db8::1", false, true},
                     {"", "", false, false}},
                    {"invalid Ipcidr:[not-an-ip]"}},
        ContentCase{"ipcidr_yaml_merges", RuleBehavior::IPCIDR, RuleFormat::YamlRule,
                    "payload:\n  - 192.168.0.0/24\n  - 192.168.1.0/24\n", 2, "",
                    {{"", "192.168.1.255", false, true}, {"", "192.168.2.0", false, false}}},
        ContentCase{"classical_refuses_match_and_rule_set", RuleBehavior::Classical, RuleFormat::YamlRule,
                    "payload:\n  - DOMAIN,shop.example\n  - MATCH\n  - RULE-SET,other\n  - SUB-RULE,(DOMAIN,a),x\n"
                    "  - DOMAIN-SUFFIX,cdn.example\n  - NOPE,x\n",
                    2, "",
                    {{"shop.example", "", true, true}, {"img.cdn.example", "", false, true}, {"other", "", false, false}},
                    {"parse classical rule [MATCH] error: unsupported rule type on classical rule-set: MATCH",
                     "parse classical rule [RULE-SET,other] error: unsupported rule type on classical rule-set: RULE-SET",
                     "parse classical rule [NOPE,x] error: unsupported rule type: NOPE"}},
        ContentCase{"classical_text_ip_rule", RuleBehavior::Classical, RuleFormat::TextRule,
                    "IP-CIDR,172.16.0.0/12,no-resolve\n", 1, "",
                    {{"", "172.16.5.5", false, true}, {"", "8.8.8.8", false, false}}},
        ContentCase{"classical_binary_is_invalid_format", RuleBehavior::Classical, RuleFormat::UrsRule, "anything",
                    std::nullopt, "invalid format"},
        ContentCase{"yaml_alias_bomb_in_one_line_fails", RuleBehavior::Domain, RuleFormat::YamlRule, aliasBomb(true),
                    std::nullopt, "yaml: document exceeds 1000000 nodes after alias expansion"},
        ContentCase{"yaml_alias_bomb_over_lines_reads_nothing", RuleBehavior::Domain, RuleFormat::YamlRule,
                    aliasBomb(false), 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The direct reading of simple item lines gives what the YAML reader gives for the same line,
// and takes only lines it is sure of.
TEST(YamlItemLines, DirectReadingAgreesWithTheReader) {
  struct Line {
    std::string text;
    bool direct;  // read without the YAML reader
  };
  // A line marked false is not bad YAML as such: 'it''s' is a good item that is merely left to the
  // reader. 123 and true are taken directly because the reader's list also keeps scalars as their
  // text, whereas null and ~ would become empty text there and must not be returned as words.
  for (const auto& l : std::vector<Line>{
           {"  - example.com\n", true},
           {"- example.com\r\n", true},
           {"      - '+.example.com'\n", true},
           {"  - \"*.cdn.example\"\n", true},
           {"  - DOMAIN-SUFFIX,a.example\n", true},
           {"  - 10.0.0.0/8\n", true},
           {"  - IP-CIDR6,2001:db8::/32,no-resolve\n", true},
           {"  - 123\n", true},
           {"  - true\n", true},
           {"  - a.example   ", true},
           {"  - a.example \r\n", true},
           // A lone carriage return is text to the reader, not a line break.
           {"  - a.example\r\r\n", false},
           {"  - a.example\r \n", false},
           {"  - a.example\r", false},
           {"  - null\n", false},
           {"  - ~\n", false},
           {"  - 'it''s'\n", false},
           {"  - \"a\\tb\"\n", false},
           {"  - a.example # note\n", false},
           {"  - [a, b]\n", false},
           {"  - *anchor\n", false},
           {"  - &x a\n", false},
           {"  - !!str a\n", false},
           // "@" is reserved: the reader refuses a plain text that starts with it.
           {"  - @\n", false},
           {"  - @a.example\n", false},
           {"  - a@b.example\n", true},
           {"  - key: value\n", false},
           {"  - -a\n", false},
           {"  - a:\n", false},
           {"  -\n", false},
           {"  - \n", false},
           {"\t- a\n", false},
           {"plain\n", false},
       }) {
    const auto direct = QuickPayloadItem(l.text);
    EXPECT_EQ(direct.has_value(), l.direct) << l.text;
    if (!direct) continue;
    // DecodePayloadItem looks in both lists, so the entry has to come out the same under either
    // key.
    for (std::string_view header : {"payload:\n", "rules:\n"}) {
      const auto full = DecodePayloadItem(header, l.text);
      // If the reader refused a line that was read directly, RulesParse would insert an entry it
      // should have skipped. The assertion also guards the dereference below.
      ASSERT_TRUE(full.has_value()) << l.text;
      EXPECT_EQ(*direct, *full) << l.text;
    }
  }
}

// Of four lines two count: the empty one is skipped and the one with a leading space is refused.
// Finding c.example afterwards shows that neither ends the fill early.
TEST(InlineFill, InsertsNonEmptyLinesUntrimmed) {
  DomainStrategy s;
  RulesParseInline({"a.example", "", " b.example", "c.example"}, s);
  // " b.example" is refused by the trie as written: inline lines are not trimmed.
  EXPECT_EQ(s.Count(), 2);
  constant::Metadata m;
  m.Host = "c.example";
  EXPECT_TRUE(s.Match(m, {}));
}

TEST(IpStrategy, ResolvesThroughHelperBeforeTesting) {
  IpCidrStrategy s;
  RulesParseInline({"10.0.0.0/8"}, s);
  constant::Metadata m;
  m.Host = "internal.example";
  int resolves = 0;
  constant::RuleMatchHelper helper{[&] {
                                     ++resolves;
                                     m.DstIP = *IpAddr::Parse("10.9.9.9");
                                   },
                                   nullptr, nullptr};
  EXPECT_TRUE(s.Match(m, helper));
  EXPECT_EQ(resolves, 1);
  // m now carries the resolved address, so the case without a resolver needs metadata that has
  // none. With no address to test, the result is no match.
  constant::Metadata bare;
  bare.Host = "internal.example";
  EXPECT_FALSE(s.Match(bare, {}));
  ASSERT_TRUE(s.ToIpCidr());
  EXPECT_EQ(s.ToIpCidr()->Ranges().size(), 1u);
}

}  // namespace
}  // namespace lunvo::rules::provider
