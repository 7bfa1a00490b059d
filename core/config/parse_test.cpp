/*
 * Feeds YAML profiles to Parse and checks either the built configuration or the text of the error.
 * A fixture installs process-wide state before each of its tests (a recording settings control,
 * loopback default nameservers and an environment variable) and resets it afterwards, so a test
 * must not depend on what another left behind. Documents go in through Run, which keeps the whole
 * result, or through ErrorOf, which reduces it to a message. The group sort is also called
 * directly, without the fixture, on hand-made nodes. Two tests move the home directory as well,
 * because relative paths in a profile are resolved against it.
 */
#include "config/parse.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "dns/doq.h"
#include "adapter/outbound/protocols/protocols.h"
#include "constant/path.h"

namespace lunvo::config {
namespace {

// Remembers every apply, so tests can see that a parse switched the settings and put them back.
class RecordingGeneral final : public GeneralControl {
public:
  General Get() const override { return current; }
  void Apply(const General& g) override {
    // Get has to return the last applied value; otherwise code that saves the settings, applies
    // its own and puts the saved ones back could not be observed from outside.
    current = g;
    applied.push_back(g);
  }
  General current;
  std::vector<General> applied;
};

class ParseTest : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, unlike SetUp, which runs before each one. The
  // documents below use proxy types such as socks5 that have to be known by then.
  static void SetUpTestSuite() { adapter::outbound::RegisterProtocols(); }
  void SetUp() override {
    general_ = std::make_shared<RecordingGeneral>();
    // "before" is a marker: tests compare current.Interface with it after a parse to see that the
    // earlier settings came back.
    general_->current.Interface = "before";
    SetGeneralControl(general_);
    // Documents without nameserver lists fall back on these two, because the raw configuration
    // starts out from the default settings. The other members keep their built-in values, which
    // AcceptedForms relies on for the fake-ip filter.
    DefaultSettings s;
    s.NameServer = {"127.0.0.1:5353"};
    s.DefaultNameserver = {"127.0.0.1"};
    SetDefaultSettings(s);
    // Makes the result independent of whether the machine running the tests has IPv6;
    // IPv6CheckClearsAddresses expects its second document to keep its addresses because of this
    // variable.
    setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  }
  void TearDown() override {
    // The control, the defaults and the variable belong to the process, not to the fixture object,
    // so leaving them in place would carry them into tests that do not use the fixture, such as
    // GroupSort.
    SetGeneralControl(nullptr);
    SetDefaultSettings(DefaultSettings{});
    unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  }
  Result<std::unique_ptr<Config>> Run(const std::string& yaml) { return Parse(yaml); }
  // A successful parse gives a fixed text instead of touching an error that does not exist, so a
  // case that unexpectedly parses fails its comparison with a readable message.
  std::string ErrorOf(const std::string& yaml) {
    auto r = Run(yaml);
    return r ? std::string("<no error>") : r.error().message();
  }
  // Shared with the installed control, so a test can read what was applied while the parser is
  // using the same object.
  std::shared_ptr<RecordingGeneral> general_;
};

// The %s is filled in by a plain text replacement in Socks, not by a printf call. The flow form
// keeps a proxy on one line, so it can follow a "  - " without caring about indentation.
const char* kSocks = "{name: %s, type: socks5, server: 127.0.0.1, port: 1080}";
std::string Socks(const std::string& name) {
  std::string s = kSocks;
  return s.replace(s.find("%s"), 2, name);
}

TEST_F(ParseTest, EmptyConfigurationHasBuiltInsAndGlobal) {
  auto r = Run("");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& [n, _] : (*r)->Proxies) names.push_back(n);
  // Four more names than the default provider lists below: COMPATIBLE, GLOBAL, PASS and
  // REJECT-DROP exist as proxies but are not offered as members. The comparison also fixes the
  // iteration order, which is alphabetical here.
  EXPECT_EQ(names, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"}));
  ASSERT_EQ((*r)->Providers.size(), 1u);
  auto def = (*r)->Providers.at("default");
  std::vector<std::string> members;
  for (const auto& p : def->Proxies()) members.push_back(p->Name());
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_NE((*r)->Hosts->Search("localhost"), nullptr);
  ASSERT_EQ((*r)->General.Tun.Inet4Address.size(), 1u);
  // With no dns section this comes from the default fake-ip range, narrowed to /30. AcceptedForms
  // shows the same derivation with a range of its own.
  EXPECT_EQ((*r)->General.Tun.Inet4Address[0].String(), "198.18.0.1/30");
  // The parse put its settings in force and the previous ones back.
  ASSERT_GE(general_->applied.size(), 2u);
  EXPECT_EQ(general_->current.Interface, "before");
}

TEST_F(ParseTest, ProxiesGroupsAndTheirErrors) {
  // Group A names B before B is declared, which is allowed because groups are sorted by dependency
  // before they are built. A proxy may also be called GLOBAL, while DIRECT and PASS are refused in
  // the cases below.
  auto r = Run("proxies:\n  - " + Socks("p1") + "\n  - " + Socks("GLOBAL") +
               "\nproxy-groups:\n  - {name: A, type: select, proxies: [B, p1]}\n  - {name: B, type: select, proxies: [p1]}\n");
  ASSERT_TRUE(r) << r.error().message();
  const auto& proxies = (*r)->Proxies;
  ASSERT_TRUE(proxies.contains("A"));
  ASSERT_TRUE(proxies.contains("B"));
  std::vector<std::string> members;
  for (const auto& p : (*r)->Providers.at("default")->Proxies()) members.push_back(p->Name());
  // The built-ins come first, then proxies and then groups, both in the order of the document. The
  // groups stay A, B here although B has to be built before A.
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "p1", "GLOBAL", "A", "B"}));
  EXPECT_EQ(proxies.at("GLOBAL")->Type(), constant::AdapterType::Selector) << "the built-in group replaces the proxy";

  struct Case {
    std::string yaml, error;
  };
  for (const auto& c : std::vector<Case>{
           {"proxies:\n  - " + Socks("DIRECT"), "proxy DIRECT is the duplicate name"},
           {"proxies:\n  - " + Socks("PASS"), "proxy PASS is the duplicate name"},
           {"proxies:\n  - {name: x, type: nope}", "proxy 0: unsupport proxy type: nope"},
           {"proxies:\n  - " + Socks("p1") + "\nproxy-groups:\n  - {name: p1, type: select, proxies: [DIRECT]}",
            "proxy group p1: the duplicate name"},
           {"proxy-groups:\n  - {type: select, proxies: [DIRECT]}", "proxy group 0: missing name"},
           {"proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT]}\n  - {name: g, type: select, proxies: [DIRECT]}",
            "ProxyGroup g: duplicate group name"},
           {"proxy-providers:\n  default: {type: inline, payload: []}", "can not defined a provider called `default`"},
           {"proxies:\n  - {name: X, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: Y}\n"
            "  - {name: Y, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: X}",
            "has circular dialer-proxy dependency"},
           {"proxies:\n  - {name: X, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: Z}",
            "proxy [X] dialer-proxy [Z] not found"},
       }) {
    // The expected text may stand anywhere in the message, so a case need not spell out a prefix
    // in front of it; the circular dependency case uses this to leave out which proxies are named.
    // SectionErrors is stricter and compares from the first character.
    std::string e = ErrorOf(c.yaml);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.yaml << "\ngave: " << e;
  }
}

std::vector<std::string> GroupNames(const std::vector<YAML::Node>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g["name"].Scalar());
  return out;
}

TEST(GroupSort, DependencyOrderAndLoopReport) {
  std::vector<YAML::Node> groups{YAML::Load("{name: A, proxies: [B, p]}"), YAML::Load("{name: B, proxies: [C]}"),
                                 YAML::Load("{name: C, proxies: [DIRECT]}")};
  // A needs B and B needs C, so the order comes out as C, B, A. The names p and DIRECT are not
  // groups in the list and put no constraint on it. The vector is reordered in place.
  ASSERT_TRUE(proxyGroupsDagSort(groups));
  EXPECT_EQ(GroupNames(groups), (std::vector<std::string>{"C", "B", "A"}));

  // A and B name each other. C only leads into that loop and D is only reached from it, so neither
  // can be part of the cause and the report has to name just A and B.
  std::vector<YAML::Node> loop{YAML::Load("{name: A, proxies: [B]}"), YAML::Load("{name: B, proxies: [A, D]}"),
                               YAML::Load("{name: C, proxies: [A]}"), YAML::Load("{name: D, proxies: [DIRECT]}")};
  auto r = proxyGroupsDagSort(loop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]");

  // The index in a group's build error counts in dependency order.
  std::vector<YAML::Node> bad{YAML::Load("{name: A, proxies: [B]}"), YAML::Load("{name: B, proxies: {x: y}}")};
  // The sort reads the member lists itself, so a mapping where a list belongs is already refused
  // here, before a group is built.
  EXPECT_FALSE(proxyGroupsDagSort(bad));
}

TEST_F(ParseTest, GroupIndexInErrorsFollowsDependencyOrder) {
  // B is written second but has to be built before A, so its unknown type is reported at index 0
  // and not at 1. Anyone reading the message should not count entries in the profile.
  std::string e = ErrorOf("proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: nope, proxies: [DIRECT]}\n");
  EXPECT_TRUE(e.starts_with("proxy group[0]: ")) << e;
}

TEST_F(ParseTest, FailingParseRestoresGeneralSettings) {
  // The three documents fail in different sections (a rule, the UI name, the UI path), each after
  // the new settings have been applied, so each failing path has to restore them.
  for (const std::string& doc : {std::string("interface-name: eth9\nrules: [MATCH]\n"),
                                 std::string("interface-name: eth9\nexternal-ui-name: ../up\n"),
                                 std::string("interface-name: eth9\nexternal-ui: /nowhere/ui\n")}) {
    // The recorder is shared by all three documents. Without clearing it the counts would add up,
    // and the first entry would belong to an earlier document.
    general_->applied.clear();
    auto r = Run(doc);
    ASSERT_FALSE(r) << doc;
    // Exactly two applies are expected: the document's own settings with eth9, then the saved
    // ones.
    ASSERT_EQ(general_->applied.size(), 2u) << doc;
    EXPECT_EQ(general_->applied[0].Interface, "eth9");
    EXPECT_EQ(general_->current.Interface, "before");
  }
}

TEST_F(ParseTest, SectionErrors) {
  struct Case {
    std::string yaml, error;
  };
  for (const auto& c : std::vector<Case>{
           {"external-ui-name: ../up", "external UI name is not local: ../up"},
           {"external-ui-name: /abs", "external UI name is not local: /abs"},
           {"external-ui: /nowhere/ui", "path is not subpath of home directory or SAFE_PATHS: /nowhere/ui"},
           {"rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
           {"rules: [\"DOMAIN,a.com,NOPE\"]", "rules[0] [DOMAIN,a.com,NOPE] error: proxy [NOPE] not found"},
           {"rules: [\"SUB-RULE,(DOMAIN,a.com),nope\"]", "rules[0] [SUB-RULE,(DOMAIN,a.com),nope] error: sub-rule [nope] not found"},
           {"rules: [\"RULE-SET,rs,DIRECT\"]", "rules[0] [RULE-SET,rs,DIRECT] error: rule set [rs] not found"},
           {"rule-providers: {rs: {type: file, behavior: bogus, path: rs.txt}}", "unsupported behavior type: bogus"},
           {"rule-providers: {rs: {type: ftp, behavior: domain}}", "unsupported vehicle type: ftp"},
           {"rule-providers: {rs: {type: file, behavior: domain, path: /etc/hosts}}",
            "path is not subpath of home directory or SAFE_PATHS: /etc/hosts"},
           {"sub-rules:\n  a: [\"SUB-RULE,(DOMAIN,x.com),b\"]\n  b: [\"SUB-RULE,(DOMAIN,y.com),a\"]",
            "sub-rule error: circular references [a->b->a]"},
           {"sub-rules:\n  s: [MATCH]", "sub-rules[s][0] [MATCH] error: format invalid"},
           {"tunnels: [\"tcp,127.0.0.1:1,127.0.0.1:2,NOPE\"]", "tunnel proxy NOPE not found"},
           {"sniffer:\n  sniff:\n    SSH: {ports: [22]}", "not find the sniffer[SSH]"},
           {"sniffer:\n  sniff:\n    tls: {ports: [\"x\"]}", "invalid range: x"},
           {"sniffer:\n  force-domain: [\"bad..domain\"]", "error in force-domain, error:invalid domain"},
           {"sniffer:\n  skip-dst-address: [\"300.0.0.0/8\"]", "error in skip-dst-address, error:"},
           {"listeners:\n  - {name: a, type: mixed, port: 0, listen: 127.0.0.1}\n  - {name: a, type: mixed, port: 0, listen: 127.0.0.1}",
            "listener a is the duplicate name"},
           {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
           {"dns: {respect-rules: true}",
            "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
           {"dns: {default-nameserver: [\"tls://dns.example\"]}", "default nameserver should be pure IP"},
           {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
           {"dns: {fake-ip-range: \"fd00::/64\"}", "dns.fake-ip-range must be a IPv4 prefix"},
           {"dns: {enhanced-mode: fake-ip, fake-ip-range: \"\"}",
            "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
           {"dns: {proxy-server-nameserver-policy: {a.com: 1.1.1.1}}",
            "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
           {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: [\"DOMAIN,a.com,maybe\"]}",
            "dns.fake-ip-filter[0] [DOMAIN,a.com,maybe] error: invalid action 'maybe', must be 'fake-ip' or 'real-ip'"},
           {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: [\"DST-PORT,53,real-ip\"]}",
            "dns.fake-ip-filter[0] [DST-PORT,53,real-ip] error: rule type 'DST-PORT' not supported, only domain-based rules allowed"},
       }) {
    // Only as many leading characters as the case gives are compared, so an expected text may stop
    // before a detail that comes from a lower layer, as "error in skip-dst-address, error:" does.
    // The start of the message must match exactly.
    EXPECT_EQ(ErrorOf(c.yaml).substr(0, c.error.size()), c.error) << c.yaml;
  }
}

// Rule providers of every source and behaviour are built for real, and RULE-SET rules (and
// the lists that name a set) consult them once the dispatcher holds them.
TEST_F(ParseTest, RuleProvidersAreBuiltAndConsulted) {
  // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/lunvo-config-sets-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const std::string oldHome = constant::Path().HomeDir();
  // The file provider names its path as sets/ads.txt, which is resolved against the home
  // directory. Paths outside it are refused, as the /etc/hosts case in SectionErrors shows.
  constant::Path().SetHomeDir(home);
  std::filesystem::create_directories(home + "/sets");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the parse can look at it. The comment line in the text must not count as an entry.
  std::ofstream(home + "/sets/ads.txt") << "# blocked\nads.example\n+.tracker.example\n";
  auto r = Run(R"(
rule-providers:
  ads: {type: file, behavior: domain, format: text, path: sets/ads.txt}
  lan: {type: inline, behavior: ipcidr, payload: [192.168.0.0/16]}
  mixed: {type: inline, behavior: classical, payload: ["DOMAIN-SUFFIX,corp.example", "MATCH"]}
rules:
  - RULE-SET,ads,REJECT
  - RULE-SET,lan,DIRECT,no-resolve
  - RULE-SET,mixed,DIRECT
  - MATCH,DIRECT
sniffer:
  enable: true
  skip-domain: ["rule-set:ads"]
)");
  ASSERT_TRUE(r) << r.error().message();
  auto& providers = (*r)->RuleProviders;
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers.at("ads")->Behavior(), constant::provider::RuleBehavior::Domain);
  EXPECT_EQ(providers.at("ads")->VehicleType(), constant::provider::VehicleType::File);
  // The inline sets hold their entries as soon as the parse returns, so they can be counted here.
  // The file set is counted only after Initial has run.
  EXPECT_EQ(providers.at("lan")->Count(), 1);
  EXPECT_EQ(providers.at("mixed")->Count(), 1);  // MATCH is not a set entry
  auto init = RunSync(DefaultRuntime().executor(), providers.at("ads")->Initial());
  ASSERT_TRUE(init) << init.error().message();
  // Three lines were written, but the one starting with # is skipped.
  EXPECT_EQ(providers.at("ads")->Count(), 2);

  // This has to come before the probes below, since rules look their sets up by name at match
  // time. The tables it fills are process-wide, and the empty call near the end clears them again.
  tunnel::UpdateRules((*r)->Rules, {}, providers);
  const auto& rules = (*r)->Rules;
  ASSERT_EQ(rules.size(), 4u);
  struct Probe {
    std::string host, ip;
    size_t rule;
    bool want;
  };
  for (const auto& p : std::vector<Probe>{{"ads.example", "", 0, true},
                                          {"x.tracker.example", "", 0, true},
                                          {"news.example", "", 0, false},
                                          {"", "192.168.3.4", 1, true},
                                          {"", "10.0.0.1", 1, false},
                                          {"mail.corp.example", "", 2, true},
                                          {"corp.example.net", "", 2, false}}) {
    constant::Metadata m;
    m.Host = p.host;
    if (!p.ip.empty()) m.DstIP = *IpAddr::Parse(p.ip);
    auto [hit, target] = rules[p.rule]->Match(m, {});
    EXPECT_EQ(hit, p.want) << p.host << p.ip;
    // Checked for misses too, so Match has to hand back the rule's target even when its first
    // value is false.
    EXPECT_EQ(target, p.rule == 0 ? "REJECT" : "DIRECT");
  }
  ASSERT_EQ((*r)->Sniffer.SkipDomain.size(), 1u);
  // The sniffer entry refers to the same set by name, so this has to be asked before the sets are
  // taken out of the dispatcher.
  EXPECT_TRUE((*r)->Sniffer.SkipDomain[0]->MatchDomain("ads.example"));
  tunnel::UpdateRules({}, {}, {});
  constant::Path().SetHomeDir(oldHome);
  std::filesystem::remove_all(home);
}

TEST_F(ParseTest, AcceptedForms) {
  auto r = Run(R"(
proxy-groups:
  - {name: G, type: select, proxies: [DIRECT]}
sub-rules:
  s: ["DOMAIN,a.com,DIRECT"]
rules:
  - "DOMAIN,b.com,G"
  - "DOMAIN,c.com,REJECT-DROP"
  - "DOMAIN,d.com,PASS"
  - "DOMAIN,e.com,GLOBAL"
  - "SUB-RULE,(DOMAIN,f.com),s"
  - "MATCH,COMPATIBLE"
tunnels:
  - tcp,127.0.0.1:1,127.0.0.1:2,DIRECT
  - {network: [udp], address: "127.0.0.1:3", target: "127.0.0.1:4", proxy: G}
authentication: ["u1:p:w", "nocolon", "u2:"]
dns:
  enhanced-mode: fake-ip
  fake-ip-range: 10.0.0.5/8
sniffer:
  enable: true
  sniffing: [tls, http]
  port-whitelist: ["443-80"]
)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Rules.size(), 6u);
  // Entries are split at the first colon: "u1:p:w" gives user u1 with password p:w, "u2:" gives an
  // empty password, and "nocolon" is dropped without failing the parse.
  ASSERT_EQ((*r)->Users.size(), 2u);
  EXPECT_EQ((*r)->Users[0].User, "u1");
  EXPECT_EQ((*r)->Users[0].Pass, "p:w");
  EXPECT_EQ((*r)->Users[1].Pass, "");
  EXPECT_EQ((*r)->General.Tun.Inet4Address.at(0).String(), "10.0.0.5/30");
  ASSERT_NE((*r)->DNS->FakeIPPool, nullptr);
  EXPECT_EQ((*r)->DNS->FakeIPPool->IPNet().String(), "10.0.0.0/8");
  ASSERT_NE((*r)->DNS->FakeIPSkipper, nullptr);
  // The document gives no filter of its own, so the first built-in pattern must still be in force,
  // skipped as if it were a host name.
  EXPECT_TRUE((*r)->DNS->FakeIPSkipper->ShouldSkipped(DefaultSettings{}.FakeIPFilter[0]));
  ASSERT_EQ((*r)->Sniffer.Sniffers.size(), 2u);
  const auto& tls = (*r)->Sniffer.Sniffers.at(component::sniffer::SnifferType::TLS);
  ASSERT_EQ(tls.Ports.size(), 1u);
  // The range was written backwards as "443-80" and comes out ordered, so code using Start and End
  // can rely on Start being the smaller one.
  EXPECT_EQ(tls.Ports[0].Start(), 80);
  EXPECT_EQ(tls.Ports[0].End(), 443);
}

TEST_F(ParseTest, RespectRulesAndDefaultNameservers) {
  auto r = Run(R"(
dns:
  respect-rules: true
  nameserver: [192.0.2.1, "192.0.2.2#DIRECT"]
  proxy-server-nameserver: [192.0.2.3]
  direct-nameserver: [192.0.2.4]
  default-nameserver: [system, 192.0.2.5, "https://192.0.2.6/dns-query", "tls://192.0.2.7"]
)");
  ASSERT_TRUE(r) << r.error().message();
  const auto& d = *(*r)->DNS;
  ASSERT_EQ(d.NameServer.size(), 2u);
  // With respect-rules on, a server without a proxy of its own is marked RULES, while one that
  // names a proxy after # keeps it. The proxy-server, direct and default lists stay unmarked.
  EXPECT_EQ(d.NameServer[0].ProxyName, "RULES");
  EXPECT_EQ(d.NameServer[1].ProxyName, "DIRECT");
  EXPECT_EQ(d.ProxyServerNameserver.at(0).ProxyName, "");
  EXPECT_EQ(d.DirectNameServer.at(0).ProxyName, "");
  // `system` and encrypted servers given by IP address are accepted in this list. SectionErrors
  // shows that a host name such as dns.example is not.
  EXPECT_EQ(d.DefaultNameserver.size(), 4u);
  for (const auto& ns : d.DefaultNameserver) EXPECT_EQ(ns.ProxyName, "") << ns.Addr;
}

TEST_F(ParseTest, QuicNameserverBuildsAClient) {
  auto r = Run("dns:\n  enable: true\n  nameserver: [\"quic://127.0.0.1#skip-cert-verify=true\"]\n");
  ASSERT_TRUE(r) << r.error().message();
  const auto& d = *(*r)->DNS;
  ASSERT_EQ(d.NameServer.size(), 1u);
  EXPECT_EQ(d.NameServer[0].Net, "quic");
  // The document gives no port, so 853 is filled in while parsing, and the client below has to
  // report the same address.
  EXPECT_EQ(d.NameServer[0].Addr, "127.0.0.1:853");
  auto clients = dns::transform(d.NameServer, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  // The refusal stand-in named its server with the scheme; the client names it as configured.
  EXPECT_EQ(clients[0]->Address(), "127.0.0.1:853");
  // The address alone would not tell one kind of client from another, so the concrete type is
  // checked as well.
  EXPECT_NE(std::dynamic_pointer_cast<dns::DnsOverQUIC>(clients[0]), nullptr);
}

TEST_F(ParseTest, SniffEntriesInheritOrOverrideTheBlockSwitch) {
  auto r = Run("sniffer:\n  override-destination: true\n  sniff:\n    tls: {ports: [443]}\n"
               "    HTTP: {ports: [80], override-destination: false}\n");
  ASSERT_TRUE(r) << r.error().message();
  const auto& s = (*r)->Sniffer.Sniffers;
  ASSERT_EQ(s.size(), 2u);
  // The tls entry has no switch and takes the block's true, while the HTTP entry's own false wins
  // over it. The keys are written in different letter case on purpose; both must be found.
  EXPECT_TRUE(s.at(component::sniffer::SnifferType::TLS).OverrideDest);
  EXPECT_FALSE(s.at(component::sniffer::SnifferType::HTTP).OverrideDest);
  EXPECT_FALSE(s.contains(component::sniffer::SnifferType::QUIC));
}

TEST_F(ParseTest, IPv6CheckClearsAddresses) {
  // Both documents carry the same IPv6 range and differ only in `ipv6: false`, so the switch alone
  // must account for the range and the tun address disappearing.
  const std::string doc = "ipv6: false\ndns: {fake-ip-range6: \"fd00::/64\"}\n";
  auto r = Run(doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE((*r)->DNS->FakeIPRange6.has_value());
  EXPECT_TRUE((*r)->General.Tun.Inet6Address.empty());
  auto kept = Run("dns: {fake-ip-range6: \"fd00::/64\"}\n");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE((*kept)->DNS->FakeIPRange6.has_value()) << "SKIP_SYSTEM_IPV6_CHECK keeps them";
  EXPECT_EQ((*kept)->General.Tun.Inet6Address.size(), 1u);
}

TEST_F(ParseTest, SubscriptionProfileFixture) {
  // The macro is a string set by the build. Making that directory the home lets relative paths in
  // the profile resolve next to it.
  constant::Path().SetHomeDir(LUNVO_CONFIG_TESTDATA);
  std::ifstream in(std::string(LUNVO_CONFIG_TESTDATA) + "/profile.yaml");
  // An empty text parses without error, so a missing fixture has to stop the test here; otherwise
  // it would show up as puzzling differences further down.
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = Run(ss.str());
  ASSERT_TRUE(r) << r.error().message();
  const Config& c = **r;
  EXPECT_EQ(c.General.MixedPort, 0);
  EXPECT_EQ(c.General.Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(c.General.LogLevel, log::LogLevel::Warning);
  for (const char* name : {"DIRECT", "REJECT", "hk-1", "jp-1", "Proxy", "Auto", "GLOBAL"}) {
    EXPECT_TRUE(c.Proxies.contains(name)) << name;
  }
  EXPECT_TRUE(c.Providers.contains("subscription"));
  EXPECT_TRUE(c.Providers.contains("default"));
  EXPECT_EQ(c.Rules.size(), 4u);
  EXPECT_TRUE(c.DNS->Enable);
  EXPECT_EQ(c.DNS->EnhancedMode, constant::DNSMode::FakeIP);
  ASSERT_EQ(c.DNS->NameServer.size(), 2u);
  EXPECT_EQ(c.DNS->NameServer[1].Net, "tls");
  ASSERT_EQ(c.DNS->NameServerPolicy.size(), 2u);
  // The policy is read by position, so this also fixes that entries keep the order of the profile.
  EXPECT_EQ(c.DNS->NameServerPolicy[0].Domain, "+.lan.example");
  EXPECT_TRUE(c.General.Tun.Enable);
  EXPECT_EQ(c.General.Tun.Stack, constant::TUNStack::Mixed);
  ASSERT_EQ(c.Listeners.size(), 1u);
  EXPECT_TRUE(c.Listeners.contains("local-mixed"));
  ASSERT_EQ(c.Tunnels.size(), 1u);
  EXPECT_EQ(c.Tunnels[0].Proxy, "Proxy");
  EXPECT_NE(c.Hosts->Search("router.lan.example"), nullptr);
}

}  // namespace
}  // namespace lunvo::config
