#include "dns/config.h"

#include <gtest/gtest.h>

#include "dns/dhcp.h"
#include "dns/doh.h"
#include "dns/fake_client_test.h"
#include "dns/peers_test.h"
#include "testing/log_capture.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;

class ConfigTest : public ::testing::Test {
protected:
  Runtime rt{2};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  static NameServer udp(std::string addr, Params p = {}) { return NameServer{"", std::move(addr), nullptr, "", std::move(p), false}; }
  static std::shared_ptr<FakeClient> echoing() {
    return std::make_shared<FakeClient>("inner", [](const Msg& q, int) -> Result<Msg> {
      return Reply(q, {A(q, "1.2.3.4"), AAAA(q, "::1")});
    });
  }
};

TEST_F(ConfigTest, EqualNameserversShareOneClient) {
  Config c;
  c.Main = {udp("10.0.0.1:53"), udp("10.0.0.2:53")};
  c.Fallback = {udp("10.0.0.2:53"), udp("10.0.0.2:53", {{"disable-ipv6", "true"}})};
  c.DirectServer = {udp("10.0.0.1:53")};
  auto r = NewResolver(c);
  ASSERT_TRUE(r.Main && r.Direct);
  EXPECT_FALSE(r.ProxyServer);
  EXPECT_EQ(r.Main->Main()[1].get(), r.Main->Fallback()[0].get());
  EXPECT_NE(r.Main->Fallback()[0].get(), r.Main->Fallback()[1].get()) << "other params, other client";
  EXPECT_EQ(r.Main->Main()[0].get(), r.Direct->Main()[0].get());
  EXPECT_TRUE(r.Main->Invalid());
  EXPECT_TRUE(r.Main->DefaultResolver());
}

TEST(NameServerEqual, ComparesEveryField) {
  NameServer base{"tls", "a:853", nullptr, "p", {{"k", "v"}}, false};
  struct Case {
    const char* name;
    std::function<void(NameServer&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"same", [](NameServer&) {}, true},
      {"net", [](NameServer& n) { n.Net = "https"; }, false},
      {"addr", [](NameServer& n) { n.Addr = "A:853"; }, false},
      {"proxy_name", [](NameServer& n) { n.ProxyName = "q"; }, false},
      {"param_value", [](NameServer& n) { n.Params["k"] = "w"; }, false},
      {"param_extra", [](NameServer& n) { n.Params["x"] = "v"; }, false},
      {"prefer_h3", [](NameServer& n) { n.PreferH3 = true; }, false},
  };
  for (const auto& c : cases) {
    NameServer other = base;
    c.change(other);
    EXPECT_EQ(base.Equal(other), c.equal) << c.name;
  }
}

class GeoMatcher final : public constant::DomainMatcher {
public:
  bool MatchDomain(std::string_view d) const override { return d == "geo.example"; }
};

TEST_F(ConfigTest, PolicyRunsKeepTheirOrder) {
  Config c;
  c.Main = {udp("10.0.0.9:53")};
  c.NameServerPolicy = {Policy{"a.example", nullptr, {udp("10.0.0.1:53")}},
                        Policy{"+.b.example", nullptr, {udp("10.0.0.2:53")}},
                        Policy{"", std::make_shared<GeoMatcher>(), {udp("10.0.0.3:53")}},
                        Policy{"c.example", nullptr, {udp("10.0.0.4:53")}},
                        Policy{"bad..pattern", nullptr, {udp("10.0.0.5:53")}}};
  auto r = NewResolver(c);
  const auto& p = r.Main->Policy();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NE(dynamic_cast<const DomainTriePolicy*>(p[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const DomainMatcherPolicy*>(p[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<const DomainTriePolicy*>(p[2].get()), nullptr);
  auto addr = [](const DnsClients& cs) { return cs.empty() ? std::string() : cs[0]->Address(); };
  EXPECT_EQ(addr(p[0]->Match("a.example")), "udp://10.0.0.1:53");
  EXPECT_EQ(addr(p[0]->Match("x.b.example")), "udp://10.0.0.2:53");
  EXPECT_EQ(addr(p[1]->Match("geo.example")), "udp://10.0.0.3:53");
  EXPECT_EQ(addr(p[2]->Match("c.example")), "udp://10.0.0.4:53");
  EXPECT_TRUE(p[0]->Match("c.example").empty());
}

TEST_F(ConfigTest, DirectResolverAndPolicies) {
  Config c;
  c.Main = {udp("10.0.0.9:53")};
  c.NameServerPolicy = {Policy{"a.example", nullptr, {udp("10.0.0.1:53")}}};
  c.DirectFollowPolicy = true;
  EXPECT_FALSE(NewResolver(c).Direct) << "no direct nameservers, no direct resolver";
  c.DirectServer = {udp("10.0.0.3:53")};
  auto r = NewResolver(c);
  ASSERT_TRUE(r.Direct);
  EXPECT_EQ(r.Direct->PolicyList(), r.Main->PolicyList());
  c.DirectFollowPolicy = false;
  EXPECT_TRUE(NewResolver(c).Direct->Policy().empty());
  c.Main.clear();
  EXPECT_FALSE(NewResolver(c).Main->Invalid()) << "only policy nameservers: not usable";
}

TEST_F(ConfigTest, FallbackFiltersNeedFallbackServers) {
  Config c;
  c.Main = {udp("10.0.0.9:53")};
  c.FallbackDomainFilter = {std::make_shared<GeoMatcher>()};
  auto r = NewResolver(c);
  EXPECT_TRUE(r.Main->Fallback().empty());
}

TEST_F(ConfigTest, TransformKinds) {
  struct Case {
    NameServer ns;
    std::string address;
    bool rcode;
  };
  const Case cases[] = {
      {NameServer{"tcp", "10.0.0.1:53", nullptr, "", {}, false}, "tcp://10.0.0.1:53", false},
      {NameServer{"", "[::1]:53", nullptr, "", {}, false}, "udp://[::1]:53", false},
      {NameServer{"rcode", "refused", nullptr, "", {}, false}, "rcode://refused", true},
      {NameServer{"rcode", "refused", nullptr, "", {{"disable-ipv6", "true"}}, false}, "rcode://refused", false},
      {NameServer{"tailscale", "ts", nullptr, "", {}, false}, "tailscale://ts", false},
      {NameServer{"tls", "dns.example:853", nullptr, "", {}, false}, "tls://dns.example:853", false},
      {NameServer{"https", "https://u:secret@dns.example/dns-query", nullptr, "", {}, false},
       "https://u:xxxxx@dns.example/dns-query", false},
  };
  for (const auto& c : cases) {
    auto got = transform({c.ns}, nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->Address(), c.address);
    EXPECT_EQ(got[0]->IsRcodeClient(), c.rcode) << c.address;
  }
  auto sys = transform({NameServer{"system", "", nullptr, "", {}, false}}, nullptr);
  EXPECT_TRUE(sys[0]->Address().starts_with("system")) << sys[0]->Address();
  // A DHCP-learned upstream knows no server before its first question.
  auto dhcp = transform({NameServer{"dhcp", "eth9", nullptr, "", {}, false}}, nullptr);
  EXPECT_NE(dynamic_cast<DhcpClient*>(dhcp[0].get()), nullptr);
  EXPECT_EQ(dhcp[0]->Address(), "");
}

TEST_F(ConfigTest, DohVersionsFromOptions) {
  auto plain = NewDoHClient("https://dns.example/dns-query", nullptr, false, {}, nullptr, "");
  EXPECT_EQ((*plain)->HTTPVersions(), (std::vector<std::string>{"http/1.1", "h2"}));
  auto prefer = NewDoHClient("https://dns.example/dns-query", nullptr, true, {}, nullptr, "");
  EXPECT_EQ((*prefer)->HTTPVersions(), (std::vector<std::string>{"http/1.1", "h2", "h3"}));
  auto only = NewDoHClient("https://dns.example/dns-query", nullptr, true, {{"h3", "true"}}, nullptr, "");
  EXPECT_EQ((*only)->HTTPVersions(), (std::vector<std::string>{"h3"}));
}

struct EcsCase {
  const char* name;
  Params params;
  bool existing;               // the query already carries a client-subnet option
  std::vector<uint8_t> want;   // the option sent; empty: no option
};
class EcsWrapper : public ConfigTest, public ::testing::WithParamInterface<EcsCase> {};
TEST_P(EcsWrapper, SendsTheOption) {
  const auto& c = GetParam();
  auto inner = echoing();
  auto w = warpClientWithEdns0Subnet(inner, c.params);
  auto q = Query("a.example", type::A);
  if (c.existing) {
    q->extra.push_back({".", type::OPT, 1232, 0, OPTData{{{EdnsClientSubnet, {0, 1, 24, 7, 9, 9, 9}}}}});
  }
  const Msg before = *q;
  ASSERT_TRUE(run(w->ExchangeContext(Context{}, q)));
  EXPECT_EQ(*q, before) << "the caller's query is never changed";
  std::lock_guard lk(inner->mu);
  const RR* opt = inner->seen.at(0).Edns0();
  if (c.want.empty()) {
    EXPECT_EQ(opt, nullptr);
    return;
  }
  ASSERT_NE(opt, nullptr);
  const auto& options = std::get<OPTData>(opt->data).options;
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].code, EdnsClientSubnet);
  EXPECT_EQ(options[0].data, c.want);
}
INSTANTIATE_TEST_SUITE_P(Config, EcsWrapper, ::testing::Values(
    EcsCase{"address_is_full_length", {{"ecs", "1.2.3.4"}}, false, {0, 1, 32, 0, 1, 2, 3, 4}},
    EcsCase{"v6_prefix_truncated", {{"ecs", "2001:db8:1:ff::/56"}}, false,
            {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 1, 0}},
    EcsCase{"existing_kept_without_override", {{"ecs", "1.2.3.4"}}, true, {0, 1, 24, 7, 9, 9, 9}},
    EcsCase{"override_rewrites_keeping_scope", {{"ecs", "1.2.3.4/24"}, {"ecs-override", "true"}}, true,
            {0, 1, 24, 7, 1, 2, 3}},
    EcsCase{"override_needs_exact_true", {{"ecs", "1.2.3.4"}, {"ecs-override", "TRUE"}}, true, {0, 1, 24, 7, 9, 9, 9}},
    EcsCase{"invalid_text_no_wrapper", {{"ecs", "not-an-ip"}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, InvalidEcsIsLoggedAndIgnored) {
  lunvo::testing::LogCapture logs;
  auto inner = echoing();
  EXPECT_EQ(warpClientWithEdns0Subnet(inner, {{"ecs", "nope"}}).get(), inner.get());
  EXPECT_EQ(logs.Count("DNS [inner] config with invalid ecs: nope"), 1);
  EXPECT_EQ(warpClientWithEdns0Subnet(inner, {}).get(), inner.get());
}

TEST_F(ConfigTest, DisabledTypes) {
  auto inner = echoing();
  auto w = warpClientWithDisableTypes(inner, {{"disable-ipv6", "true"}});
  ASSERT_NE(w.get(), inner.get());
  auto six = run(w->ExchangeContext(Context{}, Query("a.example", type::AAAA)));
  ASSERT_TRUE(six);
  EXPECT_TRUE((*six)->answer.empty());
  EXPECT_EQ((*six)->hdr.rcode, rcode::Success);
  EXPECT_EQ(inner->calls.load(), 0) << "no upstream traffic for a disabled type";
  auto four = run(w->ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_TRUE(four);
  EXPECT_EQ(MsgToIP(**four), (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")})) << "AAAA records removed";

  auto https = warpClientWithDisableTypes(inner, {{"disable-qtype-65", "true"}});
  auto h = run(https->ExchangeContext(Context{}, Query("a.example", type::HTTPS)));
  ASSERT_TRUE(h);
  EXPECT_TRUE((*h)->answer.empty());
  EXPECT_EQ(inner->calls.load(), 1);
  for (const Params& ignored : {Params{{"disable-qtype-65", "yes"}}, Params{{"disable-qtype-70000", "true"}},
                                Params{{"disable-qtype-abc", "true"}}, Params{{"disable-qtype-65280", "true"}},
                                Params{{"disable-qtype-", "true"}}, Params{{"disable-ipv4", "True"}}}) {
    EXPECT_EQ(warpClientWithDisableTypes(inner, ignored).get(), inner.get()) << ignored.begin()->first;
  }
}

TEST(DnsCache, SizeAndAlgorithm) {
  // Size 0 means 4096 entries.
  auto lru = NewCache("", 0);
  auto m = std::make_shared<Msg>();
  const WallTime t = WallTime(std::chrono::seconds(2'000'000'000));
  for (int i = 0; i <= 4096; ++i) lru->SetWithExpire("k" + std::to_string(i), m, t);
  EXPECT_FALSE(std::get<2>(lru->GetWithExpire("k0")));
  EXPECT_TRUE(std::get<2>(lru->GetWithExpire("k1")));
  // A negative size (a profile's cache-max-size: -1) and one past int's range (2^32, which would
  // wrap to 0) are the default too, never an unbounded cache.
  for (const int64_t size : {int64_t{-1}, int64_t{-5000}, int64_t{1} << 32}) {
    for (const char* algo : {"", "arc"}) {
      SCOPED_TRACE(fmt::format("{} {}", size, algo));
      auto c = NewCache(algo, size);
      for (int i = 0; i < 5000; ++i) c->SetWithExpire("k" + std::to_string(i), m, t);
      int held = 0;
      for (int i = 0; i < 5000; ++i) held += c->Contains("k" + std::to_string(i)) ? 1 : 0;
      if (size < 0) {
        EXPECT_LE(held, 4096);
      } else {
        EXPECT_EQ(held, 5000);
      }
    }
  }
  // A frequently read entry survives a scan in the adaptive cache only.
  auto survives = [&](std::string_view algo) {
    auto c = NewCache(algo, 2);
    c->SetWithExpire("a", m, t);
    (void)c->GetWithExpire("a");
    (void)c->GetWithExpire("a");
    c->SetWithExpire("b", m, t);
    c->SetWithExpire("c", m, t);
    return std::get<2>(c->GetWithExpire("a"));
  };
  EXPECT_TRUE(survives("arc"));
  EXPECT_FALSE(survives("ARC")) << "only the exact text selects the adaptive cache";
  EXPECT_FALSE(survives("lru"));
}

TEST(DnsCache, LruUseAndContains) {
  auto m = std::make_shared<Msg>();
  const WallTime t = WallTime(std::chrono::seconds(2'000'000'000));
  for (const int size : {3, 1024, 4096}) {
    SCOPED_TRACE(size);
    auto c = NewCache("", size);
    for (int i = 0; i < size; ++i) c->SetWithExpire("k" + std::to_string(i), m, t);
    // k0 is the least recent: a hit keeps it, so k1 goes when the cache overflows.
    auto [got, expire, found] = c->GetWithExpire("k0");
    EXPECT_TRUE(found);
    EXPECT_EQ(expire, t);
    c->SetWithExpire("new1", m, t);
    EXPECT_TRUE(c->Contains("k0"));
    EXPECT_FALSE(c->Contains("k1"));
    // Asking whether an entry is held does not count as a use: k2 is the next to go.
    EXPECT_TRUE(c->Contains("k2"));
    c->SetWithExpire("new2", m, t);
    EXPECT_FALSE(c->Contains("k2"));
    EXPECT_TRUE(c->Contains("new1"));
    EXPECT_TRUE(c->Contains("new2"));
    // Storing again refreshes the entry and its expiry without growing the cache.
    c->SetWithExpire("new1", m, t + std::chrono::seconds(5));
    EXPECT_EQ(std::get<1>(c->GetWithExpire("new1")), t + std::chrono::seconds(5));
    c->Clear();
    EXPECT_FALSE(c->Contains("new1"));
  }
}

TEST_F(ConfigTest, SystemResolverFallsBackToItsDefaults) {
  auto peer = StartDnsmasq();
  ASSERT_NE(peer.port, 0);
  auto r = NewSystemResolvers([] { return Result<std::vector<std::string>>(Fail("no adapters")); }, {peer.Addr()});
  ASSERT_TRUE(r->Invalid());
  auto ips = run(r->LookupIPv4(Context{}, "b.example"));
  ASSERT_TRUE(ips) << ips.error().message();
  EXPECT_EQ(*ips, (IpList{*IpAddr::Parse("5.6.7.8")}));
  EXPECT_EQ(r->Main()->Main()[0]->Address(), "system[defaultNS](udp://" + peer.Addr() + ")");
}

}  // namespace
}  // namespace lunvo::dns
