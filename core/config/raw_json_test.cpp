#include <gtest/gtest.h>

#include "config/general.h"
#include "config/raw.h"
#include "config/settings.h"

namespace lunvo::config {
namespace {

using Json = nlohmann::ordered_json;

class RawJsonTest : public ::testing::Test {
protected:
  void SetUp() override {
    DefaultSettings s;
    s.NameServer = {"https://127.0.0.1/dns-query"};
    s.DefaultNameserver = {"127.0.0.1"};
    s.NTPServer = "127.0.0.1";
    SetDefaultSettings(s);
    SetGeneralControl(nullptr);
  }
  void TearDown() override { SetDefaultSettings(DefaultSettings{}); }
  Json of(std::string_view yaml) {
    auto r = UnmarshalRawConfig(yaml);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? RawConfigJSON(*r) : Json();
  }
};

// A JSON pointer into the written record and what must be there; absent: the key is left out.
struct Expect {
  std::string pointer;
  std::optional<Json> value;
};

struct JsonCase {
  std::string_view name;
  std::string yaml;
  std::vector<Expect> expects;
};

class RawJsonTableTest : public RawJsonTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(RawJsonTableTest, MatchesTable) {
  const JsonCase& c = GetParam();
  const Json j = of(c.yaml);
  for (const auto& e : c.expects) {
    const Json::json_pointer ptr(e.pointer);
    if (!e.value) {
      EXPECT_FALSE(j.contains(ptr)) << e.pointer << " is " << (j.contains(ptr) ? j.at(ptr).dump() : "");
      continue;
    }
    ASSERT_TRUE(j.contains(ptr)) << e.pointer << " missing";
    EXPECT_EQ(j.at(ptr), *e.value) << e.pointer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RawConfig, RawJsonTableTest,
    ::testing::Values(
        JsonCase{"defaults",
                 "",
                 {{"/rule", Json::array()},
                  {"/rules", std::nullopt},
                  {"/authentication", Json::array()},
                  {"/proxies", Json::array()},
                  {"/skip-auth-prefixes", nullptr},
                  {"/lan-allowed-ips", Json({"0.0.0.0/0", "::/0"})},
                  {"/lan-disallowed-ips", nullptr},
                  {"/tunnels", nullptr},
                  {"/proxy-providers", nullptr},
                  {"/sub-rules", nullptr},
                  {"/hosts", Json::object()},
                  {"/mode", "rule"},
                  {"/log-level", "info"},
                  {"/find-process-mode", "strict"},
                  {"/dns/enhanced-mode", "redir-host"},
                  {"/dns/fallback", nullptr},
                  {"/dns/nameserver-policy", nullptr},
                  {"/dns/fallback-filter/domain", nullptr},
                  {"/dns/fallback-filter/ipcidr", Json::array()},
                  {"/tun/AutoDetectInterface", true},
                  {"/tun/auto-detect-interface", std::nullopt},
                  {"/tun/dns-hijack", Json({"0.0.0.0:53"})},
                  {"/tun/mtu", std::nullopt},
                  {"/tun/inet6-address", Json({"fdfe:dcba:9876::1/126"})},
                  {"/tun/loopback-address", std::nullopt},
                  {"/tun/file-descriptor", 0},
                  {"/tun/recvmsgx", true},
                  {"/tun/sendmsgx", std::nullopt},
                  {"/tuic-server/token", nullptr},
                  {"/tuic-server/users", std::nullopt},
                  {"/tuic-server/congestion-controller", std::nullopt},
                  {"/tuic-server/max-idle-time", 15000},
                  {"/tuic-server/alpn", Json({"h3"})},
                  {"/tuic-server/cwnd", std::nullopt},
                  {"/experimental/Fingerprints", nullptr},
                  {"/experimental/QUICDisableECN", true},
                  {"/sniffer/sniffing", nullptr},
                  {"/sniffer/force-domain", Json::array()},
                  {"/sniffer/sniff", Json::object()},
                  {"/tls/custom-certifactes", nullptr}}},
        JsonCase{"set_values_are_written",
                 "mode: GLOBAL\nlog-level: WARNING\nlan-disallowed-ips: [10.0.0.0/8]\nrules: [\"MATCH,DIRECT\"]\n"
                 "tun: {mtu: 9000, sendmsgx: true, recvmsgx: false, file-descriptor: 0, gso: false}\n"
                 "tuic-server: {users: {u: p}, cwnd: 10, max-idle-time: 0, alpn: []}\n"
                 "tunnels: [\"tcp/udp,127.0.0.1:1,127.0.0.1:2,P\"]\n",
                 {{"/mode", "global"},
                  {"/log-level", "warning"},
                  {"/lan-disallowed-ips", Json({"10.0.0.0/8"})},
                  {"/rule", Json({"MATCH,DIRECT"})},
                  {"/tun/mtu", 9000},
                  {"/tun/sendmsgx", true},
                  {"/tun/recvmsgx", std::nullopt},
                  {"/tun/gso", std::nullopt},
                  {"/tun/file-descriptor", 0},
                  {"/tuic-server/users", Json({{"u", "p"}})},
                  {"/tuic-server/cwnd", 10},
                  {"/tuic-server/max-idle-time", std::nullopt},
                  {"/tuic-server/alpn", std::nullopt},
                  {"/tunnels/0", Json({{"Network", {"tcp", "udp"}}, {"Address", "127.0.0.1:1"},
                                       {"Target", "127.0.0.1:2"}, {"Proxy", "P"}})}}},
        JsonCase{"emptied_lists_with_defaults_stay_lists",
                 "lan-allowed-ips: []\ndns: {nameserver: [], fallback: [tls://127.0.0.1]}\n"
                 "sniffer: {sniff: {tls: {ports: [443]}, http: {override-destination: false}}}\n",
                 {{"/lan-allowed-ips", Json::array()},
                  {"/dns/nameserver", Json::array()},
                  {"/dns/fallback", Json({"tls://127.0.0.1"})},
                  {"/sniffer/sniff/tls/ports", Json({"443"})},
                  {"/sniffer/sniff/tls/override-destination", nullptr},
                  {"/sniffer/sniff/http/ports", nullptr},
                  {"/sniffer/sniff/http/override-destination", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RawJsonTest, KeysInRecordOrderAndPolicyOrderKept) {
  const Json j = of("dns:\n  nameserver-policy:\n    b.example: 127.0.0.2\n    a.example: [127.0.0.1]\n");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"}));
  EXPECT_EQ(keys.back(), "tarvo-for-android");
  const Json& policy = j["dns"]["nameserver-policy"];
  std::vector<std::string> order;
  for (auto it = policy.begin(); it != policy.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"b.example", "a.example"}));
}

// What the core writes, its JSON reader takes back as the same record.
TEST_F(RawJsonTest, WrittenTextReadsBackTheSameRecord) {
  auto raw = UnmarshalRawConfig(
      "mixed-port: 7890\nsecret: \"a<b>&c\"\nmode: direct\nrules: [\"DOMAIN,a.example,DIRECT\"]\n"
      "tun: {enable: true, auto-detect-interface: false, mtu: 1400}\n"
      "dns: {enhanced-mode: fake-ip, nameserver-policy: {z.example: 127.0.0.1, y.example: 127.0.0.2}}\n"
      "tunnels: [{network: [tcp], address: 127.0.0.1:1, target: 127.0.0.1:2}]\n"
      "experimental: {dialer-ip4p-convert: true}\n");
  ASSERT_TRUE(raw) << raw.error().message();
  const std::string text = MarshalRawConfigJSON(*raw);
  EXPECT_NE(text.find(R"("secret":"a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = UnmarshalRawConfigJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Secret, "a<b>&c");
  EXPECT_FALSE(back->Tun.AutoDetectInterface);
  EXPECT_TRUE(back->Experimental.IP4PEnable);
  EXPECT_EQ(MarshalRawConfigJSON(*back), text);
}

}  // namespace
}  // namespace lunvo::config
