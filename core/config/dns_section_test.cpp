/*
 * Checks how nameserver texts, policy keys and static hosts entries turn into resolver settings.
 * The cases feed small texts or YAML snippets to parseNameServer, parseNameServerPolicy and
 * parseHosts, then look at the fields or the error that comes back. Where an error message is
 * checked it is compared in full, so rewording one in the parser breaks a test here. One test
 * installs the process-wide nameserver parser and takes it out again.
 */
#include "config/dns_section.h"

#include <gtest/gtest.h>

#include "dns/nameserver_parser.h"

namespace lunvo::config {
namespace {

// The rows pin the default ports: 53 for plain and tcp servers, 853 for tls and quic, 443 for
// https and 80 for http, which is still stored with Net "https". Plain UDP is stored as an empty
// Net. The query "?x=1" is dropped from the stored address, while user info and path stay.
TEST(NameServerGrammar, Forms) {
  struct Case {
    std::string text;
    std::string net, addr, proxy;
    // Compared as a whole map, so an extra parameter fails the row too. In "#a&b&k=1&k=2" the last
    // bare word becomes the proxy and the last k wins, giving "b" and k = 2.
    std::map<std::string, std::string> params;
  };
  for (const auto& c : std::vector<Case>{
           {"192.0.2.1", "", "192.0.2.1:53", "", {}},
           {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
           {"192.0.2.1:5353", "", "192.0.2.1:5353", "", {}},
           {"dns.example", "", "dns.example:53", "", {}},
           {"udp://192.0.2.1", "", "192.0.2.1:53", "", {}},
           {"tcp://192.0.2.1", "tcp", "192.0.2.1:53", "", {}},
           {"tls://dns.example", "tls", "dns.example:853", "", {}},
           {"tls://[2001:db8::1]", "tls", "[2001:db8::1]:853", "", {}},
           {"quic://dns.example:784", "quic", "dns.example:784", "", {}},
           {"quic://dns.example", "quic", "dns.example:853", "", {}},
           {"quic://[2001:db8::1]#skip-cert-verify=true", "quic", "[2001:db8::1]:853", "", {{"skip-cert-verify", "true"}}},
           {"quic://192.0.2.1:8853#PROXY&skip-cert-verify=false", "quic", "192.0.2.1:8853", "PROXY",
            {{"skip-cert-verify", "false"}}},
           {"https://dns.example/dns-query?x=1#PROXY&ecs=1.2.3.0/24", "https", "https://dns.example:443/dns-query",
            "PROXY", {{"ecs", "1.2.3.0/24"}}},
           {"http://u:p@dns.example/q", "https", "http://u:p@dns.example:80/q", "", {}},
           {"https://dns.example:8443/q#a&b&k=1&k=2", "https", "https://dns.example:8443/q", "b", {{"k", "2"}}},
           {"dhcp://eth0", "dhcp", "eth0", "", {}},
           {"dhcp://system", "system", "", "", {}},
           {"system", "system", "", "", {}},
           {"system://", "system", "", "", {}},
           {"rcode://refused", "rcode", "refused", "", {}},
           {"rcode://name_error", "rcode", "name_error", "", {}},
           {"tailscale://ts-node", "tailscale", "ts-node", "", {}},
           {"ts://ts-node", "tailscale", "ts-node", "", {}},
       }) {
    auto r = parseNameServer({c.text}, false, false);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u) << c.text;
    const auto& ns = (*r)[0];
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
  }
}

TEST(NameServerGrammar, Errors) {
  struct Case {
    std::vector<std::string> texts;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"192.0.2.1", "ftp://192.0.2.1"}, "DNS NameServer[1] unsupport scheme: ftp"},
           {{"rcode://teapot"}, "DNS NameServer[0] format error: unsupported RCode type: teapot"},
           {{"tailscale://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
           {{"tls://a:b:c"}, "DNS NameServer[0] format error: address a:b:c: too many colons in address"},
       }) {
    auto r = parseNameServer(c.texts, false, false);
    ASSERT_FALSE(r) << c.texts.back();
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(NameServerGrammar, DuplicatesRespectRulesAndPreferH3) {
  auto r = parseNameServer({"192.0.2.1", "udp://192.0.2.1:53", "tcp://192.0.2.1", "192.0.2.2#DIRECT"}, true, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u) << "the same server twice is kept once; another transport is another server";
  EXPECT_EQ((*r)[0].Net, "");
  EXPECT_EQ((*r)[1].Net, "tcp");
  EXPECT_EQ((*r)[0].ProxyName, "RULES");
  EXPECT_EQ((*r)[2].ProxyName, "DIRECT") << "a named proxy is kept under respect-rules";
  EXPECT_TRUE((*r)[0].PreferH3);
  auto plain = parseNameServer({"192.0.2.1"}, false, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].ProxyName, "");
}

TEST(NameServerGrammar, InstalledForOutbounds) {
  RegisterNameServerParser();
  auto r = dns::ParseNameServers({"tls://192.0.2.1"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Addr, "192.0.2.1:853");
  EXPECT_EQ((*r)[0].ProxyName, "") << "installed with respect-rules off";
  // The parser slot is process-wide. Clearing it undoes the installation above and sets up the
  // check that a call without a parser fails instead of returning an empty list.
  dns::SetNameServerParser(nullptr);
  auto none = dns::ParseNameServers({"192.0.2.1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nameserver parser is not installed");
}

// Two keys give three policies, because the comma key is split into one policy per name, both with
// the same two servers. The order follows the YAML text, so b.example comes before a.example; a
// sorted map would swap them.
TEST(NameServerPolicy, KeyExpansionKeepsOrder) {
  PolicyMap m;
  ASSERT_TRUE(common::orderedmap::UnmarshalYAML(YAML::Load(R"(
"b.example,+.c.example": [192.0.2.1, tls://192.0.2.2]
"a.example": 192.0.2.3
)"),
                                               m));
  auto r = parseNameServerPolicy(m, {}, false, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Domain, "b.example");
  EXPECT_EQ((*r)[1].Domain, "+.c.example");
  EXPECT_EQ((*r)[2].Domain, "a.example");
  EXPECT_EQ((*r)[0].NameServers.size(), 2u);
  EXPECT_EQ((*r)[1].NameServers.size(), 2u) << "parts of one key share its servers";
  EXPECT_EQ((*r)[2].NameServers[0].Addr, "192.0.2.3:53");

  PolicyMap bad;
  // Set puts the entry in directly, without reading a YAML map. The empty label between the two
  // dots makes the name invalid.
  bad.Set("bad..example", YAML::Load("192.0.2.1"));
  auto e = parseNameServerPolicy(bad, {}, false, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "DNS ResoverRule invalid domain: bad..example");
  PolicyMap missing;
  missing.Set("rule-set:nope", YAML::Load("192.0.2.1"));
  e = parseNameServerPolicy(missing, {}, false, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "not found rule-set: nope");
  PolicyMap badValue;
  // A value must be one server text or a list of them; a map is refused.
  badValue.Set("x.example", YAML::Load("{a: b}"));
  EXPECT_FALSE(parseNameServerPolicy(badValue, {}, false, false));
}

// Fills only the hosts node; the other settings keep the defaults of RawConfig.
RawConfig WithHosts(const std::string& yaml) {
  RawConfig c;
  c.Hosts = YAML::Load(yaml);
  return c;
}

// An alias keeps its direct target: chain.example stores alias.example, not the address at the end
// of the chain. A cycle is reported on the entry that closes it, so for a.example to b.example and
// back the error names b.example.
TEST(Hosts, EntriesAliasesAndCycles) {
  auto r = parseHosts(WithHosts(R"(
a.example: 192.0.2.1
b.example: [192.0.2.2, 2001:db8::2]
alias.example: a.example
chain.example: alias.example
)"));
  ASSERT_TRUE(r) << r.error().message();
  const auto* local = r->Search("localhost");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Data().IPs.at(0).String(), "127.0.0.1");
  ASSERT_NE(r->Search("b.example"), nullptr);
  EXPECT_EQ(r->Search("b.example")->Data().IPs.size(), 2u);
  ASSERT_NE(r->Search("chain.example"), nullptr);
  EXPECT_TRUE(r->Search("chain.example")->Data().IsDomain);
  EXPECT_EQ(r->Search("chain.example")->Data().Domain, "alias.example");

  auto own = parseHosts(WithHosts("localhost: 192.0.2.9\n"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Search("localhost")->Data().IPs.at(0).String(), "192.0.2.9");

  struct Case {
    std::string yaml, error;
  };
  for (const auto& c : std::vector<Case>{
           {"a.example: b.example\nb.example: a.example\n", "b.example, there is a cycle in domain name mapping"},
           {"a.example: b.example\nb.example: c.example\nc.example: a.example\n",
            "c.example, there is a cycle in domain name mapping"},
           // A wildcard entry aliasing a name it covers: a walk into it would never end.
           {"\"*.w.example\": x.w.example\nother.example: x.w.example\n",
            "other.example, there is a cycle in domain name mapping"},
           {"mixed.example: [192.0.2.1, d.example]\n", "[192.0.2.1, d.example] is not a valid value"},
           {"single.example: nolabel\n", "nolabel is not a valid value"},
           {"n.example: 5\n", "value format error, must be string or array"},
       }) {
    auto e = parseHosts(WithHosts(c.yaml));
    ASSERT_FALSE(e) << c.yaml;
    EXPECT_EQ(e.error().message(), c.error);
  }
}

TEST(Hosts, LanExpandsToMachineAddresses) {
  // The machine's non-loopback addresses or, on a host with only loopback ones, an empty list
  // that is refused as a value.
  auto r = parseHosts(WithHosts("router.example: lan\n"));
  // The result depends on the machine's interfaces, so either outcome passes and only what must
  // hold in each is checked.
  if (r) {
    const auto* n = r->Search("router.example");
    ASSERT_NE(n, nullptr);
    for (const auto& ip : n->Data().IPs) {
      EXPECT_FALSE(ip.IsLoopback());
      EXPECT_FALSE(ip.IsLinkLocalUnicast());
    }
  } else {
    EXPECT_EQ(r.error().message(), "lan is not a valid value");
  }
}

}  // namespace
}  // namespace lunvo::config
