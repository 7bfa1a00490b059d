/*
 * Checks the hosts table through small in-memory tries, the value constructors, the boolean texts
 * and the fallback to the system hosts file. Search results are compared as text made by show, so
 * one string covers the flag, the kind of value and its content. The fallback test changes
 * process-wide switches and the file path, and resets them at its end.
 */
#include "component/resolver/hosts.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "component/resolver/hosts/hosts.h"

namespace lunvo::component::resolver {
namespace {

// The result is dereferenced unchecked, so the text must be a valid address; dom likewise needs a
// valid domain.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

HostValue dom(std::string d) { return *NewHostValueByDomain(d); }

Hosts table(std::vector<std::pair<std::string, HostValue>> entries) {
  trie::DomainTrie<HostValue> t;
  for (auto& [k, v] : entries) EXPECT_TRUE(t.Insert(k, v)) << k;
  t.Optimize();
  return Hosts(std::move(t));
}

std::string show(const std::pair<std::optional<HostValue>, bool>& r) {
  std::string s = r.second ? "found " : "not found ";
  if (!r.first) return s + "nothing";
  if (r.first->IsDomain) return s + "domain " + r.first->Domain;
  for (const auto& a : r.first->IPs) s += a.String() + " ";
  return s;
}

TEST(HostsSearch, Chains) {
  const auto a = NewHostValueByIPs({ip("1.2.3.4")});
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, HostValue>> entries;
    std::string query;
    bool wantDomain;
    std::string want;
  };
  // In two_step_cycle the walk goes from a.com to the value b.com, then to the value a.com. That
  // name was visited as the query, so it stops there and reports a.com as not found. In
  // wildcard_self_loop the target b.a.com matches *.a.com again and yields itself, so the second
  // visit ends the walk.
  const std::vector<Row> rows = {
      {"follow_to_addr", {{"a.com", dom("b.com")}, {"b.com", a}}, "a.com", false,
       "found 1.2.3.4 "},
      {"domain_first_hop", {{"a.com", dom("b.com")}, {"b.com", a}}, "a.com", true,
       "found domain b.com"},
      {"dangling_domain_addrs", {{"a.com", dom("c.com")}}, "a.com", false,
       "not found domain c.com"},
      {"dangling_domain_domain", {{"a.com", dom("c.com")}}, "a.com", true, "found domain c.com"},
      {"addr_wanted_domain", {{"a.com", a}}, "a.com", true, "not found 1.2.3.4 "},
      {"absent", {{"a.com", a}}, "x.com", false, "not found nothing"},
      // A wildcard entry that points at a name it covers itself ends instead of looping.
      {"wildcard_self_loop", {{"*.a.com", dom("b.a.com")}}, "x.a.com", false,
       "not found domain b.a.com"},
      {"two_step_cycle", {{"a.com", dom("b.com")}, {"b.com", dom("a.com")}}, "a.com", false,
       "not found domain a.com"},
      {"case_insensitive_target", {{"a.com", dom("B.COM")}, {"b.com", a}}, "A.com", false,
       "found 1.2.3.4 "},
  };
  for (const auto& r : rows) {
    auto h = table(r.entries);
    EXPECT_EQ(show(h.Search(r.query, r.wantDomain)), r.want) << r.name;
  }
}

TEST(HostValue, Constructors) {
  auto empty = NewHostValue({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "value is empty");
  // With two or more texts there is no domain reading: "bad" is an address that fails to parse.
  auto bad = NewHostValue({"1.1.1.1", "bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ParseAddr(\"bad\"): unable to parse IP");
  // A lone text that is no address is tried as a domain, and one label is too few.
  auto single = NewHostValue({"example"});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "invalid domain");
  auto d = NewHostValue({".example.com."});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsDomain);
  EXPECT_EQ(d->Domain, "example.com");
  // The mapped IPv4 address is unmapped, while ::1 is plain IPv6 and stays as written.
  auto mapped = NewHostValue({"::ffff:10.0.0.1", "::1"});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->IPs, (std::vector<IpAddr>{ip("10.0.0.1"), ip("::1")}));
  auto rand = d->RandIP();
  ASSERT_FALSE(rand);
  EXPECT_EQ(rand.error().message(), "value type is error");
  auto picked = mapped->RandIP();
  ASSERT_TRUE(picked);
  // The choice is random, so either address is accepted.
  EXPECT_TRUE(*picked == ip("10.0.0.1") || *picked == ip("::1"));
}

TEST(ParseEnvBool, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvBool(t)) << t;
  // Only the exact listed spellings are true, so mixed case such as "tRUE" is false.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "", "yes", "tRUE"}) {
    EXPECT_FALSE(ParseEnvBool(f)) << f;
  }
}

// Names missing from the table fall back to the system hosts file only when switched on and
// not vetoed.
TEST(HostsSearch, SystemHostsFallback) {
  char dir[] = "/tmp/lunvo-hostsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/hosts";
  std::ofstream(path) << "10.0.0.1 Host.Example\n::ffff:10.0.0.2 x.example\n";
  std::string prevPath = hosts::Path();
  hosts::SetPath(path);
  auto h = table({{"a.com", NewHostValueByIPs({ip("1.2.3.4")})}});

  SetUseSystemHosts(false);
  EXPECT_EQ(show(h.Search("host.example", false)), "not found nothing");
  SetUseSystemHosts(true);
  EXPECT_EQ(show(h.Search("host.example", false)), "found 10.0.0.1 ");
  EXPECT_EQ(show(h.Search("HOST.EXAMPLE", false)), "found 10.0.0.1 ");
  EXPECT_EQ(show(h.Search("x.example", false)), "found 10.0.0.2 ");
  // The file yields only addresses, so a search for a domain value skips it.
  EXPECT_EQ(show(h.Search("host.example", true)), "not found nothing");
  // The veto wins although the switch is still on.
  SetDisableSystemHosts(true);
  EXPECT_EQ(show(h.Search("host.example", false)), "not found nothing");

  SetDisableSystemHosts(false);
  SetUseSystemHosts(false);
  hosts::SetPath(prevPath);
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace lunvo::component::resolver
