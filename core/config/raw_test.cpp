#include "config/raw.h"

#include <gtest/gtest.h>

#include "config/general.h"
#include "config/settings.h"

namespace lunvo::config {
namespace {

RawConfig MustYAML(std::string_view text) {
  auto r = UnmarshalRawConfig(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : RawConfig{};
}

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

class RawConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    DefaultSettings s;
    s.NameServer = {"https://127.0.0.1/dns-query", "tls://127.0.0.1:853"};
    s.DefaultNameserver = {"127.0.0.1"};
    s.NTPServer = "127.0.0.1";
    SetDefaultSettings(s);
    SetGeneralControl(nullptr);
  }
  void TearDown() override {
    SetDefaultSettings(DefaultSettings{});
    SetGeneralControl(nullptr);
  }
};

TEST_F(RawConfigTest, EmptyDocumentIsTheDefaultRecord) {
  for (std::string_view doc : {"", "# only a comment\n"}) {
    RawConfig c = MustYAML(doc);
    EXPECT_EQ(c.Port, 0);
    EXPECT_EQ(c.BindAddress, "*");
    EXPECT_EQ(c.Mode, tunnel::TunnelMode::Rule);
    EXPECT_EQ(c.LogLevel, log::LogLevel::Info);
    EXPECT_TRUE(c.IPv6);
    EXPECT_EQ(Texts(c.LanAllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(c.GeodataLoader, "memconservative");
    EXPECT_EQ(c.GlobalUA, "tarvo.ulvi/1.10.0");
    EXPECT_TRUE(c.ETagSupport);
    EXPECT_EQ(c.GeoUpdateInterval, 24);
    EXPECT_EQ(c.FindProcessMode, component::process::FindProcessMode::Strict);
    EXPECT_TRUE(c.Hosts.IsMap());
    EXPECT_EQ(c.ExternalControllerCors.AllowOrigins, (std::vector<std::string>{"*"}));
    EXPECT_TRUE(c.ExternalControllerCors.AllowPrivateNetwork);
    EXPECT_EQ(c.DNS.NameServer, (std::vector<std::string>{"https://127.0.0.1/dns-query", "tls://127.0.0.1:853"}));
    EXPECT_EQ(c.DNS.DefaultNameserver, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::Mapping);
    EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
    EXPECT_EQ(c.DNS.IPv6Timeout, 100u);
    EXPECT_TRUE(c.DNS.UseHosts);
    EXPECT_EQ(c.DNS.FakeIPTTL, 1);
    EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
    EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "CN");
    EXPECT_EQ(c.NTP.Server, "127.0.0.1");
    EXPECT_EQ(c.NTP.Port, 123);
    EXPECT_EQ(c.NTP.Interval, 30);
    EXPECT_EQ(c.Tun.Stack, constant::TUNStack::GVisor);
    EXPECT_EQ(c.Tun.DNSHijack, (std::vector<std::string>{"0.0.0.0:53"}));
    EXPECT_TRUE(c.Tun.AutoRoute);
    EXPECT_TRUE(c.Tun.AutoDetectInterface);
    EXPECT_EQ(Texts(c.Tun.Inet6Address), (std::vector<std::string>{"fdfe:dcba:9876::1/126"}));
    EXPECT_TRUE(c.Tun.RecvMsgX);
    EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
    EXPECT_EQ(c.TuicServer.AuthenticationTimeout, 1000);
    EXPECT_EQ(c.TuicServer.ALPN, (std::vector<std::string>{"h3"}));
    EXPECT_EQ(c.TuicServer.MaxUdpRelayPacketSize, 1500);
    EXPECT_EQ(c.IPTables.InboundInterface, "lo");
    EXPECT_TRUE(c.IPTables.DnsRedirect);
    EXPECT_TRUE(c.Experimental.QUICDisableECN);
    EXPECT_FALSE(c.Experimental.QUICDisableGSO);
    EXPECT_TRUE(c.Profile.StoreSelected);
    EXPECT_FALSE(c.Profile.StoreFakeIP);
    EXPECT_TRUE(c.Sniffer.OverrideDest);
    EXPECT_TRUE(c.Sniffer.ForceDnsMapping);
    EXPECT_TRUE(c.Sniffer.ParsePureIp);
    EXPECT_EQ(c.GeoXUrl.GeoIp, DefaultSettings{}.GeoIpURL);
  }
}

TEST_F(RawConfigTest, NestedBlocksKeepDefaultsOfKeysTheyOmit) {
  RawConfig c = MustYAML("dns:\n  enable: true\ntun:\n  enable: true\n  mtu: 9000\nsniffer:\n  enable: true\n");
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(c.DNS.FakeIPFilter, DefaultSettings{}.FakeIPFilter);
  EXPECT_TRUE(c.Tun.Enable);
  EXPECT_EQ(c.Tun.MTU, 9000u);
  EXPECT_TRUE(c.Tun.AutoRoute);
  EXPECT_TRUE(c.Sniffer.OverrideDest);
}

TEST_F(RawConfigTest, ValuesAndEnumerations) {
  RawConfig c = MustYAML(R"(
port: 7890
routing-mark: 0xff
mode: GLOBAL
log-level: WARNING
find-process-mode: Off
unknown-key: {deep: [1, 2]}
dns:
  enhanced-mode: Fake-IP
  fake-ip-filter-mode: WhiteList
  not-a-dns-key: 1
tun:
  stack: System
  include-uid: [1000, 1001]
  exclude-src-port: [53]
  loopback-address: [10.7.0.1]
tls:
  custom-certifactes: [a.pem, b.pem]
sub-rules:
  s1: [DOMAIN,a.com,DIRECT]
authentication: ["u:p"]
)");
  EXPECT_EQ(c.Port, 7890);
  EXPECT_EQ(c.RoutingMark, 255);
  EXPECT_EQ(c.Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(c.LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(c.FindProcessMode, component::process::FindProcessMode::Off);
  EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::FakeIP);
  EXPECT_EQ(c.DNS.FakeIPFilterMode, constant::FilterMode::WhiteList);
  EXPECT_EQ(c.Tun.Stack, constant::TUNStack::System);
  EXPECT_EQ(c.Tun.IncludeUID, (std::vector<uint32_t>{1000, 1001}));
  EXPECT_EQ(c.Tun.ExcludeSrcPort, (std::vector<uint16_t>{53}));
  ASSERT_EQ(c.Tun.LoopbackAddress.size(), 1u);
  EXPECT_EQ(c.Tun.LoopbackAddress[0].String(), "10.7.0.1");
  EXPECT_EQ(c.TLS.CustomTrustCert, (std::vector<std::string>{"a.pem", "b.pem"}));
  ASSERT_EQ(c.SubRules.count("s1"), 1u);
  EXPECT_EQ(c.Authentication, (std::vector<std::string>{"u:p"}));
}

TEST_F(RawConfigTest, DocumentErrors) {
  struct Case {
    std::string doc;
    std::string error;  // a part of the expected text
  };
  for (const auto& c : std::vector<Case>{
           {"mode: sideways\n", "invalid mode"},
           {"log-level: warn\n", "invalid log-level"},
           {"find-process-mode: never\n", "invalid find process mode"},
           {"tun:\n  stack: lwip\n", "invalid tun stack"},
           {"dns:\n  enhanced-mode: hosts\n", "invalid mode"},
           {"dns:\n  fake-ip-filter-mode: grey\n", "invalid mode"},
           {"lan-allowed-ips: [10.0.0.0/33]\n", "10.0.0.0/33"},
           {"tun:\n  loopback-address: [not-an-ip]\n", "not-an-ip"},
           {"port: [1, 2]\n", "line 1: cannot unmarshal !!seq into int64"},
           {"bind-address: {a: b}\n", "cannot unmarshal !!map into string"},
           {"tun:\n  mtu: -1\n", "uint32"},
           {"tun:\n  exclude-src-port: [70000]\n", "uint16"},
           {"ipv6: maybe\n", "bool"},
           {"port: 0x\n", "int64"},
           {"port: \"80\"\n", "int64"},
           {"proxies: {a: 1}\n", "cannot unmarshal !!map"},
           {"a: [1, 2\nb: 3\n", "line 2, column"},
       }) {
    auto r = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.doc << " gave " << r.error().message();
  }
  // The enumeration errors are the exact texts.
  EXPECT_EQ(UnmarshalRawConfig("mode: x").error().message(), "invalid mode");
  EXPECT_EQ(UnmarshalRawConfig("tun: {stack: x}").error().message(), "invalid tun stack");
}

// A private key where a profile (or one of its fields) should be: the error quotes its first
// 32 characters only.
TEST_F(RawConfigTest, DecodeErrorsQuoteOnlyTheStartOfALongScalar) {
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----";
  while (key.size() < 10 * 1024) key += " b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  const std::string clipped = key.substr(0, 32) + "\u2026";
  for (const auto& doc : {"port: " + key + "\n", "lan-allowed-ips: ['" + key + "']\n", key + "\n"}) {
    auto r = UnmarshalRawConfig(doc);
    ASSERT_FALSE(r) << doc.substr(0, 40);
    const std::string m = r.error().message();
    EXPECT_NE(m.find(clipped), std::string::npos) << m.substr(0, 200);
    EXPECT_EQ(m.find(key.substr(0, 40)), std::string::npos) << m.substr(0, 200);
    EXPECT_LT(m.size(), 200u) << m.substr(0, 200);
  }
}

// A share link pasted where a profile should be: the quote keeps its scheme and host, never
// its password.
TEST_F(RawConfigTest, DecodeErrorsMaskTheCredentialsOfALink) {
  const std::string link = "trojan://S3cretPassw0rd@example.com:443?security=tls#node";
  for (const auto& doc : {link + "\n", "port: " + link + "\n", "lan-allowed-ips: ['" + link + "']\n"}) {
    auto r = UnmarshalRawConfig(doc);
    ASSERT_FALSE(r) << doc;
    const std::string m = r.error().message();
    EXPECT_EQ(m.find("S3cret"), std::string::npos) << m;
    EXPECT_NE(m.find("trojan://***@example.com:443"), std::string::npos) << m;
  }
}

TEST_F(RawConfigTest, EmptyListReplacesDefaultWhileAbsentKeyKeepsIt) {
  EXPECT_TRUE(MustYAML("lan-allowed-ips: []\n").LanAllowedIPs.empty());
  EXPECT_EQ(MustYAML("allow-lan: true\n").LanAllowedIPs.size(), 2u);
  EXPECT_EQ(Texts(MustYAML("lan-allowed-ips: [192.168.0.0/16]\n").LanAllowedIPs),
            (std::vector<std::string>{"192.168.0.0/16"}));
}

TEST_F(RawConfigTest, RuleKeyDiffersBetweenYamlAndJson) {
  EXPECT_TRUE(MustYAML("rule: [\"MATCH,DIRECT\"]\n").Rule.empty());
  EXPECT_EQ(MustYAML("rules: [\"MATCH,DIRECT\"]\n").Rule, (std::vector<std::string>{"MATCH,DIRECT"}));
  auto j1 = UnmarshalRawConfigJSON(R"({"rules": ["MATCH,DIRECT"]})");
  ASSERT_TRUE(j1);
  EXPECT_TRUE(j1->Rule.empty());
  auto j2 = UnmarshalRawConfigJSON(R"({"rule": ["MATCH,DIRECT"]})");
  ASSERT_TRUE(j2);
  EXPECT_EQ(j2->Rule, (std::vector<std::string>{"MATCH,DIRECT"}));
}

TEST_F(RawConfigTest, JsonForm) {
  auto r = UnmarshalRawConfigJSON(R"({
    "Mixed-Port": 7890,
    "mode": "Direct",
    "tunnels": [{"network": ["tcp"], "ADDRESS": "127.0.0.1:1", "Target": "127.0.0.2:2", "proxy": "P"}],
    "tun": {"enable": true, "auto-detect-interface": false},
    "experimental": {"dialer-ip4p-convert": true, "quicdisableecn": false},
    "dns": {"nameserver-policy": {"b.com": "1.1.1.1", "a.com": ["2.2.2.2"]}},
    "tls": {"custom-certifactes": ["x"]}
  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MixedPort, 7890);
  EXPECT_EQ(r->Mode, tunnel::TunnelMode::Direct);
  ASSERT_EQ(r->Tunnels.size(), 1u);
  EXPECT_EQ(r->Tunnels[0].Network, (std::vector<std::string>{"tcp"}));
  EXPECT_EQ(r->Tunnels[0].Address, "127.0.0.1:1");
  EXPECT_EQ(r->Tunnels[0].Target, "127.0.0.2:2");
  EXPECT_EQ(r->Tunnels[0].Proxy, "P");
  EXPECT_TRUE(r->Tun.Enable);
  EXPECT_TRUE(r->Tun.AutoDetectInterface) << "the YAML key is not a JSON key";
  EXPECT_FALSE(r->Experimental.IP4PEnable) << "the YAML key is not a JSON key";
  EXPECT_FALSE(r->Experimental.QUICDisableECN) << "field names match in any case";
  std::vector<std::string> keys;
  for (const auto& p : r->DNS.NameServerPolicy) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b.com", "a.com"}));
  EXPECT_EQ(r->TLS.CustomTrustCert, (std::vector<std::string>{"x"}));
  EXPECT_FALSE(UnmarshalRawConfigJSON(R"({"port": "80"})")) << "a JSON text is no number";
  EXPECT_FALSE(UnmarshalRawConfigJSON("[1]"));
  EXPECT_FALSE(UnmarshalRawConfigJSON("{\"port\": 1"));
}

TEST_F(RawConfigTest, SniffEntriesAndPolicyOrder) {
  RawConfig c = MustYAML(R"(
sniffer:
  override-destination: true
  sniff:
    TLS: {ports: [443]}
    HTTP: {ports: ["80", "8080-8880"], override-destination: false}
dns:
  nameserver-policy:
    "z.com": 1.1.1.1
    "geosite:cn": [2.2.2.2]
    "a.com": 3.3.3.3
)");
  ASSERT_EQ(c.Sniffer.Sniff.size(), 2u);
  EXPECT_FALSE(c.Sniffer.Sniff["TLS"].OverrideDest.has_value());
  ASSERT_TRUE(c.Sniffer.Sniff["HTTP"].OverrideDest.has_value());
  EXPECT_FALSE(*c.Sniffer.Sniff["HTTP"].OverrideDest);
  EXPECT_EQ(c.Sniffer.Sniff["HTTP"].Ports, (std::vector<std::string>{"80", "8080-8880"}));
  std::vector<std::string> keys;
  for (const auto& p : c.DNS.NameServerPolicy) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z.com", "geosite:cn", "a.com"}));
}

TEST_F(RawConfigTest, GeodataModeDefaultFollowsTheAppliedSettings) {
  EXPECT_FALSE(MustYAML("").GeodataMode);
  General g;
  g.GeodataMode = true;
  auto restore = temporaryUpdateGeneral(g);
  EXPECT_TRUE(MustYAML("port: 1\n").GeodataMode);
  EXPECT_FALSE(MustYAML("geodata-mode: false\n").GeodataMode);
  restore();
  EXPECT_FALSE(MustYAML("").GeodataMode);
}

TEST(Tunnel, OneLineAndMapForms) {
  struct Case {
    std::string yaml;
    std::string error;
    std::vector<std::string> network;
    std::string address, target, proxy;
  };
  for (const auto& c : std::vector<Case>{
           {"tcp/udp,127.0.0.1:6553,192.0.2.1:53,PROXY", "", {"tcp", "udp"}, "127.0.0.1:6553", "192.0.2.1:53", "PROXY"},
           {"tcp, 127.0.0.1:6553 , [2001:db8::1]:53", "", {"tcp"}, "127.0.0.1:6553", "[2001:db8::1]:53", ""},
           {"tcp,127.0.0.1:6553", "invalid tunnel config tcp,127.0.0.1:6553", {}, "", "", ""},
           {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d", {}, "", "", ""},
           {"icmp,127.0.0.1:6553,192.0.2.1:53", "invalid tunnel network icmp", {}, "", "", ""},
           {"tcp/,127.0.0.1:6553,192.0.2.1:53", "invalid tunnel network ", {}, "", "", ""},
           {"tcp,127.0.0.1,192.0.2.1:53", "invalid tunnel target or address 127.0.0.1", {}, "", "", ""},
           {"tcp,127.0.0.1:1,192.0.2.1", "invalid tunnel target or address 192.0.2.1", {}, "", "", ""},
           {"{network: [sctp], address: x, target: y}", "", {"sctp"}, "x", "y", ""},
       }) {
    auto r = UnmarshalTunnel(YAML::Load(c.yaml));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().message();
    EXPECT_EQ(r->Network, c.network) << c.yaml;
    EXPECT_EQ(r->Address, c.address);
    EXPECT_EQ(r->Target, c.target);
    EXPECT_EQ(r->Proxy, c.proxy);
  }
  // A bad entry fails the whole document.
  auto doc = UnmarshalRawConfig("tunnels:\n  - tcp,127.0.0.1:1,127.0.0.1:2\n  - udp,x\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "invalid tunnel config udp,x");
}

}  // namespace
}  // namespace lunvo::config
