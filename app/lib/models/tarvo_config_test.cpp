/*
 * Checks how the core settings are read from JSON and written back. Two tests cover the defaults
 * and a full round trip through text; the rest is a table of small inputs, each with the expected
 * outcome and, for most that succeed, a check on the result. Together the rows draw the line
 * between damage that resets one section to its defaults and damage that makes the whole read
 * fail.
 */
#include "models/tarvo_config.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

// Dereferences the parse result unchecked, so the text has to be valid JSON even in the rows whose
// read must fail.
Json parsed(std::string_view text) { return *json::parse(text); }

TEST(TarvoConfig, EmptyObjectGivesDefaultsAndWritesEighteenKeys) {
  auto c = TarvoConfig::fromJson(parsed("{}"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, TarvoConfig{});
  Json j = c->toJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) { keys.push_back(k); }
  // Pins both the set of keys and their order. "secret" is missing because it is written only when
  // set, and a default configuration has none.
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed-port", "mode", "allow-lan", "log-level", "ipv6",
                                            "find-process-mode", "keep-alive-interval", "unified-delay",
                                            "tcp-concurrent", "tun", "dns", "geox-url", "geodata-loader",
                                            "proxy-groups", "rules", "global-ua", "external-controller",
                                            "hosts"}));
  // An unset user agent is written as null, while the empty collections below are written as []
  // and {}.
  EXPECT_TRUE(j["global-ua"].is_null());
  EXPECT_EQ(j["proxy-groups"], Json::array());
  EXPECT_EQ(j["rules"], Json::array());
  EXPECT_EQ(j["hosts"], Json::object());
  EXPECT_EQ(j["external-controller"], "");
  EXPECT_EQ(j["dns"]["listen"], "127.0.0.1:1053");
  EXPECT_EQ(j["dns"]["enhanced-mode"], "fake-ip");
  // Nameserver policy keeps its listed order.
  auto policy = j["dns"]["nameserver-policy"];
  // The first key stays first only if both the map and the JSON object keep insertion order;
  // sorting would put "+.internal.crop.com" ahead of it.
  EXPECT_EQ(policy.begin().key(), "www.baidu.com");
  EXPECT_EQ(policy["geosite:cn"], j["dns"]["nameserver"][0]);
}

TEST(TarvoConfig, WrittenDefaultReadsBackIdentical) {
  TarvoConfig c;
  c.hosts.set("a.example", "1.1.1.1,2.2.2.2");
  // Designated initialisers have to follow the order of declaration. The members not named stay
  // nullopt, so this also tests that unset options, written as null, read back as unset.
  c.proxyGroups.push_back(ProxyGroup{.name = "G", .type = GroupType::URLTest, .interval = 300});
  c.globalUa = "ua";
  // Goes through dumped text and a new parse, so the comparison covers the serialised form and not
  // just the JSON object in memory.
  auto back = TarvoConfig::fromJson(*json::parse(c.toJson().dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

// One row: with ok false the read has to fail, and check is left empty as there is no value to
// look at. name becomes the test's suffix, so it must be unique and free of spaces and dashes.
struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
  std::function<void(const TarvoConfig&)> check;
};

class TarvoConfigRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TarvoConfigRead, MatchesTable) {
  const auto& c = GetParam();
  auto r = TarvoConfig::fromJson(parsed(c.text));
  // ASSERT stops the test on a mismatch. The message picks its text by outcome because error() may
  // be called only on a failed result.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "read a config that should fail" : r.error());
  // An empty std::function throws when called, so check is tested before use.
  if (r && c.check) { c.check(*r); }
}

// Unknown text is forgiven for find-process-mode, and bad values inside tun, dns or geox-url reset
// that section. Elsewhere an unknown enum text, a wrong type or a group without a valid type fails
// the read. Null members count as absent, and unknown keys are ignored.
INSTANTIATE_TEST_SUITE_P(
    Patch, TarvoConfigRead,
    ::testing::Values(
        ReadCase{"strict_find_process_reads_off", R"({"find-process-mode":"strict"})", true,
                 [](const TarvoConfig& c) {
                   EXPECT_EQ(c.findProcessMode, FindProcessMode::off);
                   // The original word is not kept: after a read, "strict" is written back as
                   // "off".
                   EXPECT_EQ(c.toJson()["find-process-mode"], "off");
                 }},
        ReadCase{"bad_tun_stack_gives_default_tun", R"({"tun":{"enable":true,"stack":"lwip"}})", true,
                 [](const TarvoConfig& c) {
                   EXPECT_EQ(c.tun, Tun{});
                   // The input had enable set to true, so this shows that the section was replaced
                   // as a whole, not repaired key by key.
                   EXPECT_FALSE(c.tun.enable);
                 }},
        ReadCase{"bad_dns_mode_gives_default_dns", R"({"dns":{"enable":false,"enhanced-mode":"x"}})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c.dns, Dns{}); }},
        ReadCase{"bad_fallback_filter_gives_default_dns",
                 R"({"dns":{"enable":false,"fallback-filter":{"geoip":"yes"}}})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c.dns, Dns{}); }},
        ReadCase{"dns_enable_only", R"({"dns":{"enable":false}})", true,
                 [](const TarvoConfig& c) {
                   // Starts from the defaults and changes one member, which proves that a partial
                   // section keeps the defaults for its other keys.
                   Dns d;
                   d.enable = false;
                   EXPECT_EQ(c.dns, d);
                 }},
        ReadCase{"real_port_truncates", R"({"mixed-port":7890.9})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c.mixedPort, 7890); }},
        ReadCase{"controller_open", R"({"external-controller":"127.0.0.1:9090"})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c.externalController, ExternalControllerStatus::open); }},
        ReadCase{"controller_close", R"({"external-controller":""})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c.externalController, ExternalControllerStatus::close); }},
        ReadCase{"controller_other_address_fails", R"({"external-controller":"0.0.0.0:9090"})", false, {}},
        ReadCase{"empty_dns_hijack_stays_empty", R"({"tun":{"dns-hijack":[]}})", true,
                 [](const TarvoConfig& c) {
                   // The default list holds "any:53", so an empty result shows that a given empty
                   // list is respected.
                   EXPECT_TRUE(c.tun.dnsHijack.empty());
                   EXPECT_EQ(c.toJson()["tun"]["dns-hijack"], Json::array());
                 }},
        ReadCase{"policy_replaces_defaults", R"({"dns":{"nameserver-policy":{"a":"1.1.1.1"}}})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c.dns.nameserverPolicy, (StringMap{{"a", "1.1.1.1"}})); }},
        ReadCase{"bad_geox_gives_default", R"({"geox-url":{"mmdb":5}})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c.geoXUrl, GeoXUrl{}); }},
        ReadCase{"null_members_read_as_defaults", R"({"mode":null,"tun":null,"hosts":null})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c, TarvoConfig{}); }},
        ReadCase{"unknown_mode_fails", R"({"mode":"Rule"})", false, {}},
        ReadCase{"unknown_log_level_fails", R"({"log-level":"trace"})", false, {}},
        ReadCase{"wrong_type_fails", R"({"allow-lan":"true"})", false, {}},
        ReadCase{"group_without_type_fails", R"({"proxy-groups":[{"name":"a"}]})", false, {}},
        ReadCase{"group_with_name_type_fails", R"({"proxy-groups":[{"name":"a","type":"Selector"}]})", false, {}},
        ReadCase{"group_exclude_filter_key", R"({"proxy-groups":[{"name":"a","type":"select","expected-filter":"x"}]})",
                 true,
                 [](const TarvoConfig& c) {
                   // Stops here if the size is wrong, since the next lines index the first
                   // element.
                   ASSERT_EQ(c.proxyGroups.size(), 1u);
                   EXPECT_EQ(c.proxyGroups[0].excludeFilter, "x");
                   EXPECT_EQ(c.toJson()["proxy-groups"][0]["expected-filter"], "x");
                 }},
        ReadCase{"host_value_must_be_text", R"({"hosts":{"a":1}})", false, {}},
        ReadCase{"unknown_keys_ignored", R"({"something":1})", true,
                 [](const TarvoConfig& c) { EXPECT_EQ(c, TarvoConfig{}); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::app
