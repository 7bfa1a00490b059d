// Profiles whose aliases expand past the YAML budget are refused as they are read, before any
// field is decoded or cloned, with bounded time and memory; profiles with a few aliases read.
#include <gtest/gtest.h>

#include <string>

#include "adapter/outbound/protocols/protocols.h"
#include "common/yamlbudget/yamlbudget.h"
#include "config/parse.h"
#include "config/raw.h"
#include "testing/peak_memory.h"

namespace lunvo::config {
namespace {

// Nine levels of nine aliases below the keys l1..l9; 9^9 leaves once expanded. Level one is a
// sequence of scalars, or with maps a mapping of nine keys, so the bomb fits a key that wants
// a mapping.
std::string bomb(bool maps) {
  std::string doc = maps ? "l1: &l1 {a: lol, b: lol, c: lol, d: lol, e: lol, f: lol, g: lol, h: lol, i: lol}\n"
                         : "l1: &l1 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 2; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    doc += "l" + std::to_string(level) + ": &l" + std::to_string(level) + (maps ? " {" : " [");
    for (int i = 0; i < 9; ++i) {
      if (i) doc += ", ";
      doc += maps ? std::string(1, char('a' + i)) + ": " + prev : prev;
    }
    doc += maps ? "}\n" : "]\n";
  }
  return doc;
}

struct BombCase {
  std::string name;
  std::string doc;
  // The read to run: the whole parse, as an apply runs it, or the raw record turned into JSON,
  // as the stored profile is handed to the application.
  enum Read { Apply, ProfileJSON } read = Apply;
};

class ProfileBomb : public ::testing::TestWithParam<BombCase> {
protected:
  static void SetUpTestSuite() { adapter::outbound::RegisterProtocols(); }
};

TEST_P(ProfileBomb, FailsWithTheBudgetErrorAndBoundedMemory) {
  const auto& c = GetParam();
  ASSERT_LT(c.doc.size(), 1024u);
  // The raw record keeps entries and option maps as the shared nodes yaml-cpp loaded; the
  // parsers behind it and the JSON form are what follow every alias.
  auto run = lunvo::testing::RunInChild([&] {
    if (c.read == BombCase::ProfileJSON) {
      auto raw = UnmarshalRawConfig(c.doc);
      return raw ? RawConfigJSON(*raw).dump().substr(0, 16) : raw.error().message();
    }
    auto r = Parse(c.doc);
    return r ? std::string("parsed") : r.error().message();
  });
  ASSERT_TRUE(run.finished) << "the decode crashed or did not end";
  EXPECT_EQ(run.outcome, "yaml: document exceeds 1000000 nodes after alias expansion");
  EXPECT_LT(run.BoundedKb(), 256 * 1024) << "peak " << run.peak_kb << " kB";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileBomb,
    ::testing::Values(
        // Under keys nobody reads: the whole document counts, read or not.
        BombCase{"UnreadKeys", bomb(false)},
        // In each place that takes nested values: refused before its parser sees them.
        BombCase{"Hosts", bomb(true) + "hosts: *l9\n"},
        BombCase{"NameserverPolicy", bomb(true) + "dns: {nameserver-policy: *l9}\n"},
        BombCase{"ProxyProviders", bomb(true) + "proxy-providers: *l9\n"},
        BombCase{"Proxies", bomb(false) + "proxies: *l9\n"},
        BombCase{"GroupMembers", bomb(false) + "proxy-groups: [{name: g, type: select, proxies: *l9}]\n"},
        BombCase{"ProxyPluginOptions",
                 bomb(true) + "proxies: [{name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, "
                              "password: p, plugin: obfs, plugin-opts: *l9}]\n"},
        // The JSON form copies each node once per reference: 9^9 leaves without the budget.
        BombCase{"ProxiesAsJSON", bomb(false) + "proxies: *l9\n", BombCase::ProfileJSON},
        BombCase{"HostsAsJSON", bomb(true) + "hosts: *l9\n", BombCase::ProfileJSON}),
    [](const auto& i) { return i.param.name; });

TEST(ProfileAliases, AFewStillDecode) {
  const std::string doc =
      "base: &base {type: socks5, server: 127.0.0.1, port: 1080}\n"
      "names: &names [a, b]\n"
      "proxies:\n"
      "  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "  - {name: b, type: socks5, server: 127.0.0.1, port: 1081}\n"
      "proxy-groups:\n"
      "  - {name: one, type: select, proxies: *names}\n"
      "  - {name: two, type: select, proxies: *names}\n"
      "hosts: {a.example: &addr 10.0.0.1, b.example: *addr}\n"
      "rule-providers: {r: &rp {type: file, behavior: domain, path: r.yaml}, s: *rp}\n";
  auto r = UnmarshalRawConfig(doc);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->ProxyGroup.size(), 2u);
  EXPECT_EQ(r->ProxyGroup[1]["proxies"][1].Scalar(), "b");
  EXPECT_EQ(r->Hosts["b.example"].Scalar(), "10.0.0.1");
  EXPECT_EQ(r->RuleProvider["s"]["path"].Scalar(), "r.yaml");
  // The JSON form writes each reference out in full.
  const auto j = RawConfigJSON(*r);
  EXPECT_EQ(j["proxy-groups"][1]["proxies"], nlohmann::ordered_json::array({"a", "b"}));
  EXPECT_EQ(j["rule-providers"]["s"]["behavior"], "domain");
}

}  // namespace
}  // namespace lunvo::config
