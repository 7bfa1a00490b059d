/*
 * Tests the lookup front with scripted resolvers that record each lookup they receive, so a test
 * can check both the answer and who was asked. The fixture swaps in its own hosts table, system
 * resolver and IPv6 switch and puts the process back afterwards. That cleanup matters because the
 * state is process-wide and a later test checks the start-up defaults. The remaining tests cover
 * address conversion, the blacklist and the built-in system resolver.
 */
#include "component/resolver/resolver.h"

#include <mutex>

#include <gtest/gtest.h>

#include "component/resolver/hosts.h"

namespace lunvo::component::resolver {
namespace {

// For valid literals only, since the parse result is dereferenced unchecked.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// A scripted resolver that records which lookup was asked.
class FakeResolver final : public Resolver {
public:
  // The usable flag is what Invalid() returns, so true makes the front ask this resolver and false
  // sends it to the system one.
  explicit FakeResolver(bool usable, IpList answer = {}) : usable_(usable), answer_(answer) {}
  void ClearCache() override {}
  Task<Result<MsgPtr>> ExchangeContext(Context, MsgPtr) override { co_return Fail("unused"); }
  bool Invalid() const override { return usable_; }
  Task<Result<IpList>> LookupIP(Context, std::string h) override { co_return record("ip", h); }
  Task<Result<IpList>> LookupIPv4(Context, std::string h) override { co_return record("v4", h); }
  Task<Result<IpList>> LookupIPv6(Context, std::string h) override { co_return record("v6", h); }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string h) override {
    record("ech", h);
    co_return std::vector<uint8_t>{1, 2};
  }
  // Returns a copy taken under the lock, because lookups record on the runtime's executor while
  // the test reads from its own thread.
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

private:
  // Gives the same scripted list for each kind of lookup. An IPv4 lookup can therefore return an
  // IPv6 address, which shows that the front passes resolver answers on unfiltered.
  IpList record(const std::string& kind, const std::string& host) {
    std::lock_guard l(mu_);
    calls_.push_back(kind + " " + host);
    return answer_;
  }
  bool usable_;
  IpList answer_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Blocks the test thread until the task has finished on the default runtime.
template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

// Installs a hosts table, a system resolver and the IPv6 switch for one test, and restores them.
class ResolverFront : public testing::Test {
protected:
  // The previous values are saved before anything is replaced. IPv6 has to be switched on because
  // the process starts with it disabled, and the IPv6 lookups would then fail before reaching
  // hosts or a resolver.
  void SetUp() override {
    prevSystem_ = SystemResolver();
    prevV6_ = DisableIPv6();
    system_ = std::make_shared<FakeResolver>(true, IpList{ip("9.9.9.9"), ip("2001:db8::9")});
    SetSystemResolver(system_);
    SetDisableIPv6(false);
    trie::DomainTrie<HostValue> t;
    EXPECT_TRUE(t.Insert("v4.hosts", NewHostValueByIPs({ip("1.1.1.1")})));
    EXPECT_TRUE(t.Insert("v6.hosts", NewHostValueByIPs({ip("2001:db8::1")})));
    EXPECT_TRUE(t.Insert("both.hosts", NewHostValueByIPs({ip("2001:db8::2"), ip("1.1.1.2")})));
    SetDefaultHosts(std::make_shared<const Hosts>(std::move(t)));
  }
  // The system resolver and the IPv6 switch get their saved values back; the hosts table and the
  // IP4P switch are simply reset.
  void TearDown() override {
    SetSystemResolver(prevSystem_);
    SetDisableIPv6(prevV6_);
    SetDefaultHosts(nullptr);
    SetIP4PEnable(false);
  }
  std::shared_ptr<FakeResolver> system_;
  ResolverPtr prevSystem_;
  bool prevV6_ = true;
};

// Flattens a result to one string, so a table row can state addresses or an error in the same
// field. Addresses are joined by commas in order, and an empty list gives an empty string.
std::string show(const Result<IpList>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const auto& a : *r) s += (s.empty() ? "" : ",") + a.String();
  return s;
}

TEST_F(ResolverFront, LookupOrder) {
  enum Fn { V4, V6, Both };
  struct Row {
    const char* name;
    Fn fn;
    std::string host;
    int resolver;  // 0 none, 1 usable fake, 2 unusable fake
    bool disable6;
    std::string want;
    std::string wantCall;  // "" none; "sys ..." or "r ..."
  };
  const std::vector<Row> rows = {
      {"v4_hosts", V4, "v4.hosts", 1, false, "1.1.1.1", ""},
      {"v4_hosts_only_v6_goes_on", V4, "v6.hosts", 1, false, "5.5.5.5", "r v4 v6.hosts"},
      {"v4_literal", V4, "1.2.3.4", 1, false, "1.2.3.4", ""},
      {"v4_mapped_literal", V4, "::ffff:1.2.3.4", 1, false, "1.2.3.4", ""},
      {"v4_v6_literal", V4, "::1", 1, false, "error: ip version error", ""},
      {"v4_usable_resolver", V4, "example.com", 1, false, "5.5.5.5", "r v4 example.com"},
      {"v4_unusable_resolver", V4, "example.com", 2, false, "9.9.9.9,2001:db8::9",
       "sys v4 example.com"},
      {"v4_no_resolver", V4, "example.com", 0, false, "9.9.9.9,2001:db8::9", "sys v4 example.com"},
      {"v6_disabled", V6, "v6.hosts", 1, true, "error: ipv6 disabled", ""},
      {"v6_hosts", V6, "both.hosts", 1, false, "2001:db8::2", ""},
      {"v6_hosts_only_v4_goes_on", V6, "v4.hosts", 1, false, "5.5.5.5", "r v6 v4.hosts"},
      {"v6_literal", V6, "::1", 1, false, "::1", ""},
      {"v6_v4_literal", V6, "1.2.3.4", 1, false, "error: ip version error", ""},
      {"v6_mapped_literal", V6, "::ffff:1.2.3.4", 1, false, "error: ip version error", ""},
      {"v6_system", V6, "example.com", 0, false, "9.9.9.9,2001:db8::9", "sys v6 example.com"},
      {"ip_hosts_as_stored", Both, "both.hosts", 1, false, "2001:db8::2,1.1.1.2", ""},
      {"ip_usable_resolver", Both, "example.com", 1, false, "5.5.5.5", "r ip example.com"},
      {"ip_literal_goes_to_resolver", Both, "1.2.3.4", 1, false, "5.5.5.5", "r ip 1.2.3.4"},
      {"ip_v6_disabled_asks_only_a", Both, "example.com", 1, true, "5.5.5.5", "r v4 example.com"},
      {"ip_v6_disabled_no_resolver", Both, "example.com", 0, true, "9.9.9.9,2001:db8::9",
       "sys v4 example.com"},
      {"ip_v6_disabled_literal", Both, "::1", 0, true, "error: ip version error", ""},
      {"ip_literal_unmapped", Both, "::ffff:1.2.3.4", 0, false, "1.2.3.4", ""},
      {"ip_system", Both, "example.com", 2, false, "9.9.9.9,2001:db8::9", "sys ip example.com"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetDisableIPv6(r.disable6);
    // A new system resolver for each row starts with an empty call list, so calls from earlier
    // rows cannot leak into this comparison.
    system_ = std::make_shared<FakeResolver>(true, IpList{ip("9.9.9.9"), ip("2001:db8::9")});
    SetSystemResolver(system_);
    std::shared_ptr<FakeResolver> fake;
    // Kind 0 leaves the pointer null, which tests the lookup without a resolver; kind 2 passes one
    // that reports itself as not usable.
    if (r.resolver) fake = std::make_shared<FakeResolver>(r.resolver == 1, IpList{ip("5.5.5.5")});
    Context ctx;
    Result<IpList> got;
    switch (r.fn) {
      case V4: got = run(LookupIPv4WithResolver(ctx, r.host, fake)); break;
      case V6: got = run(LookupIPv6WithResolver(ctx, r.host, fake)); break;
      case Both: got = run(LookupIPWithResolver(ctx, r.host, fake)); break;
    }
    EXPECT_EQ(show(got), r.want);
    std::vector<std::string> calls;
    // Calls to both resolvers go into one list, each with its origin as prefix. Comparing the
    // whole list also catches an extra call to the resolver that should have stayed idle.
    for (auto& c : system_->calls()) calls.push_back("sys " + c);
    if (fake) {
      for (auto& c : fake->calls()) calls.push_back("r " + c);
    }
    EXPECT_EQ(calls, r.wantCall.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{r.wantCall});
  }
}

TEST_F(ResolverFront, ResolvePicksByFamily) {
  // The IPv6 address comes first in the list, so getting the IPv4 one back shows a choice by
  // family and not by position.
  auto fake = std::make_shared<FakeResolver>(true, IpList{ip("::1"), ip("1.2.3.4")});
  // Picks are random, so one round could pass by luck. If the family were chosen by a coin toss,
  // 20 correct picks in a row would happen about once in a million runs.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(*run(ResolveIPWithResolver(Context{}, "example.com", fake)), ip("1.2.3.4"));
    EXPECT_EQ(*run(ResolveIPPrefer6WithResolver(Context{}, "example.com", fake)), ip("::1"));
  }
  // The lookup itself succeeds with no addresses; the error comes from the picking step, which
  // adds the host name.
  auto empty = std::make_shared<FakeResolver>(true, IpList{});
  auto r = run(ResolveIPv4WithResolver(Context{}, "nothing.example", empty));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't find ip: nothing.example");
  // The added host name must not hide the fixed error from callers that test for it.
  EXPECT_TRUE(r.error().Is(ErrIPNotFound()));
}

TEST_F(ResolverFront, ResolveECHSkipsHostsAndLiterals) {
  auto fake = std::make_shared<FakeResolver>(true);
  // The host is in the hosts table, yet the resolver is still asked, because a table of addresses
  // has no ECH data to offer.
  auto r = run(ResolveECHWithResolver(Context{}, "v4.hosts", fake));
  ASSERT_TRUE(r);
  EXPECT_EQ(fake->calls(), std::vector<std::string>{"ech v4.hosts"});
  auto unusable = std::make_shared<FakeResolver>(false);
  ASSERT_TRUE(run(ResolveECHWithResolver(Context{}, "1.2.3.4", unusable)));
  // The system resolver has exactly one call, which also proves that the first lookup did not
  // reach it.
  EXPECT_EQ(system_->calls(), std::vector<std::string>{"ech 1.2.3.4"});
}

TEST(LookupIP4P, Table) {
  struct Row {
    bool on;
    std::string in;
    std::string wantIp, wantPort;
  };
  // The port passed in is "443", so seeing it again means no conversion took place. In the second
  // row the group ffff gives 65535, and c0a8:101 gives 192.168.1.1. The third row stays as it is
  // because its second group is db8 and not zero.
  const std::vector<Row> rows = {
      {true, "2001::1f90:a00:1", "10.0.0.1", "8080"},
      {true, "2001:0:0:0:0:ffff:c0a8:101", "192.168.1.1", "65535"},
      {true, "2001:db8::1", "2001:db8::1", "443"},
      {true, "1.2.3.4", "1.2.3.4", "443"},
      {false, "2001::1f90:a00:1", "2001::1f90:a00:1", "443"},
  };
  for (const auto& r : rows) {
    SetIP4PEnable(r.on);
    auto [a, p] = LookupIP4P(ip(r.in), "443");
    EXPECT_EQ(a, ip(r.wantIp)) << r.in;
    EXPECT_EQ(p, r.wantPort) << r.in;
  }
  // There is no fixture here to reset the switch, and the defaults test below expects it to be
  // off.
  SetIP4PEnable(false);
}

TEST(SystemDnsBlacklist, AddRemoveQuery) {
  AddSystemDnsBlacklist({"198.18.0.2", "fdfe::2"});
  // One listed address among several is enough for a match.
  EXPECT_TRUE(IsSystemDnsBlacklisted({"8.8.8.8", "fdfe::2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"8.8.8.8"}));
  // Besides being tested, the removal leaves the process-wide set without these entries for later
  // tests.
  RemoveSystemDnsBlacklist({"198.18.0.2", "fdfe::2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2", "fdfe::2"}));
}

// Checks the state before anything is installed, so it relies on the tests that ran earlier in the
// process having restored what they changed.
TEST(ProcessWideDefaults, AtStart) {
  EXPECT_TRUE(DisableIPv6());
  EXPECT_FALSE(IP4PEnabled());
  EXPECT_EQ(DefaultResolver(), nullptr);
  EXPECT_EQ(ProxyServerResolver(), nullptr);
  ASSERT_NE(SystemResolver(), nullptr);
  EXPECT_TRUE(SystemResolver()->Invalid());
  // With no enhancer installed, the forwarding calls answer with nothing, false and success
  // instead of failing.
  EXPECT_FALSE(FindHostByIP(ip("198.18.0.1")));
  EXPECT_FALSE(MappingEnabled());
  EXPECT_TRUE(FlushFakeIP());
  // The null message is never looked at, since the missing service is reported first.
  auto served = run(ServeMsg(Context{}, nullptr));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "couldn't find ip");
}

// The built-in system resolver really asks the operating system (the hosts file answers
// localhost without any network traffic).
TEST(GetaddrinfoResolver, ResolvesLocalhost) {
  auto r = run(SystemResolver()->LookupIPv4(Context{}, "localhost"));
  ASSERT_TRUE(r) << r.error().message();
  // Stops the test on an empty list, because calling front() on it would be undefined behavior.
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(r->front().IsLoopback());
}

}  // namespace
}  // namespace lunvo::component::resolver
