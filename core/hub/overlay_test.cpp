#include "hub/overlay.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "constant/path.h"
#include "testing/log_capture.h"

namespace lunvo::hub {
namespace {

std::vector<std::string> withChecks(const std::string& target, std::vector<std::string> rest) {
  std::vector<std::string> out;
  for (const auto& h : IPCheckHosts()) out.push_back("DOMAIN," + h + "," + target);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(OverlayRules, IPCheckRulesGoInFrontOfAMatchTarget) {
  ASSERT_EQ(IPCheckHosts().size(), 4u);
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"first rule is MATCH", {"MATCH,PROXY"}, withChecks("PROXY", {"MATCH,PROXY"})},
      {"lower case with blanks", {" match , Proxy A "}, withChecks("Proxy A", {" match , Proxy A "})},
      {"two-field rules before MATCH", {"GEOIP,CN", "MATCH,DIRECT"}, withChecks("DIRECT", {"GEOIP,CN", "MATCH,DIRECT"})},
      {"three fields first stops the walk", {"DOMAIN,a.com,DIRECT", "MATCH,PROXY"}, {"DOMAIN,a.com,DIRECT", "MATCH,PROXY"}},
      {"no MATCH", {"GEOIP,CN", "FOO,BAR"}, {"GEOIP,CN", "FOO,BAR"}},
      {"empty target", {"MATCH, "}, {"MATCH, "}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(overrideRules(c.rules), c.want) << c.name;
}

TEST(OverlayHosts, CommaValuesBecomeListsOthersStayOrAreIgnored) {
  config::RawConfig target = config::DefaultRawConfig();
  target.Hosts = YAML::Load("keep.example: 10.0.0.9");
  config::RawConfig source = config::ZeroRawConfig();
  source.Hosts = YAML::Load("two.example: '1.1.1.1,2.2.2.2'\none.example: 3.3.3.3\nlist.example: [4.4.4.4]\n");
  overwriteConfig(target, source, {});
  ASSERT_TRUE(target.Hosts["two.example"].IsSequence());
  EXPECT_EQ(target.Hosts["two.example"].as<std::vector<std::string>>(), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  ASSERT_TRUE(target.Hosts["one.example"].IsScalar());
  EXPECT_EQ(target.Hosts["one.example"].Scalar(), "3.3.3.3");
  EXPECT_FALSE(target.Hosts["list.example"].IsDefined());
  EXPECT_EQ(target.Hosts["keep.example"].Scalar(), "10.0.0.9");

  // A profile without a hosts table gets one.
  config::RawConfig bare = config::DefaultRawConfig();
  bare.Hosts = YAML::Node();
  overwriteConfig(bare, source, {});
  EXPECT_EQ(bare.Hosts["one.example"].Scalar(), "3.3.3.3");
}

TEST(OverlayDns, OverrideTakesTheApplicationsBlockWithPolicySplits) {
  config::RawConfig target = config::DefaultRawConfig();
  target.DNS.Enable = false;
  target.DNS.NameServer = {"profile-ns"};
  config::RawConfig source = config::ZeroRawConfig();
  source.DNS.NameServer = {"127.0.0.1:5353"};
  source.DNS.NameServerPolicy.Set("a.example", YAML::Node("1.1.1.1, 8.8.8.8"));
  source.DNS.NameServerPolicy.Set("b.example", YAML::Node("9.9.9.9"));

  config::RawConfig overridden = target;
  ConfigExtendedParams overrideParams;
  overrideParams.OverrideDns = true;
  overwriteConfig(overridden, source, overrideParams);
  EXPECT_EQ(overridden.DNS.NameServer, std::vector<std::string>{"127.0.0.1:5353"});
  EXPECT_FALSE(overridden.DNS.Enable);
  const YAML::Node* a = overridden.DNS.NameServerPolicy.Get("a.example");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->IsSequence());
  EXPECT_EQ(a->as<std::vector<std::string>>(), (std::vector<std::string>{"1.1.1.1", " 8.8.8.8"}));
  EXPECT_TRUE(overridden.DNS.NameServerPolicy.Get("b.example")->IsScalar());

  config::RawConfig kept = target;
  overwriteConfig(kept, source, ConfigExtendedParams{});
  EXPECT_TRUE(kept.DNS.Enable);
  EXPECT_EQ(kept.DNS.NameServer, std::vector<std::string>{"profile-ns"});
}

TEST(OverlayKeys, ApplicationKeysWinAndProfileKeysStay) {
  config::RawConfig target = config::DefaultRawConfig();
  target.Port = 7891;
  target.SocksPort = 7892;
  target.MixedPort = 1;
  target.Secret = "profile-secret";
  target.ExternalControllerTLS = "0.0.0.0:9443";
  target.ExternalControllerUnix = "/tmp/c.sock";
  target.ExternalControllerPipe = "pipe";
  target.ExternalUI = "ui";
  target.ExternalUIURL = "http://x";
  target.Interface = "eth0";
  target.Profile.StoreSelected = true;
  target.Profile.StoreFakeIP = true;
  target.Tun.MTU = 1400;
  target.ProxyGroup = {YAML::Load("{name: G, type: url-test, url: 'http://t'}"), YAML::Load("{name: S, type: select}")};
  target.Rule = {"MATCH,DIRECT"};

  config::RawConfig source = config::ZeroRawConfig();
  source.MixedPort = 7890;
  source.Mode = tunnel::TunnelMode::Global;
  source.LogLevel = log::LogLevel::Debug;
  source.KeepAliveInterval = 15;
  source.ExternalController = "127.0.0.1:9090";
  source.GeodataLoader = "memc";
  source.GlobalUA = "ua";
  source.GeoXUrl.Mmdb = "http://mmdb";
  source.Tun.Enable = true;
  source.Tun.Device = "utun";
  source.Secret = "app-secret";
  source.SocksPort = 5;

  overwriteConfig(target, source, {});
  EXPECT_EQ(target.MixedPort, 7890);
  EXPECT_EQ(target.Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(target.LogLevel, log::LogLevel::Debug);
  EXPECT_EQ(target.KeepAliveInterval, 15);
  EXPECT_EQ(target.ExternalController, "127.0.0.1:9090");
  EXPECT_EQ(target.GeodataLoader, "memc");
  EXPECT_EQ(target.GlobalUA, "ua");
  EXPECT_EQ(target.GeoXUrl.Mmdb, "http://mmdb");
  EXPECT_EQ(target.GeoXUrl.GeoIp, "");
  EXPECT_TRUE(target.Tun.Enable);
  EXPECT_EQ(target.Tun.Device, "utun");
  EXPECT_EQ(target.Tun.MTU, 1400u);
  EXPECT_EQ(target.Port, 0);
  EXPECT_EQ(target.SocksPort, 0);
  EXPECT_EQ(target.Secret, "app-secret");
  EXPECT_EQ(target.ExternalControllerTLS, "");
  EXPECT_EQ(target.ExternalControllerUnix, "");
  EXPECT_EQ(target.ExternalControllerPipe, "");
  EXPECT_EQ(target.ExternalUI, "");
  EXPECT_EQ(target.ExternalUIURL, "");
  EXPECT_EQ(target.Interface, "");
  EXPECT_FALSE(target.Profile.StoreSelected);
  EXPECT_TRUE(target.Profile.StoreFakeIP);
  EXPECT_EQ(target.ProxyGroup[0]["url"].Scalar(), "");
  EXPECT_FALSE(target.ProxyGroup[1]["url"].IsDefined());
  EXPECT_EQ(target.Rule.size(), 5u);
}

// The application's secret, when it sends one, is the one its settings page shows; a patch
// without one leaves the profile's in force.
TEST(OverlayKeys, ControllerSecretFromTheApplicationOnlyWhenItSendsOne) {
  struct Case {
    const char* name;
    std::string profile, app, expected;
  };
  for (const Case& c : {Case{"app_wins", "profile-secret", "app-secret", "app-secret"},
                        Case{"app_none_keeps_profile", "profile-secret", "", "profile-secret"},
                        Case{"profile_none", "", "app-secret", "app-secret"}}) {
    config::RawConfig target = config::DefaultRawConfig();
    target.Secret = c.profile;
    config::RawConfig source = config::ZeroRawConfig();
    source.Secret = c.app;
    overwriteConfig(target, source, {});
    EXPECT_EQ(target.Secret, c.expected) << c.name;
  }
  auto p = DecodeGenerateConfigParams(R"({"config":{"external-controller":"127.0.0.1:9090","secret":"s"}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Config.Secret, "s");
}

TEST(OverlayParams, DecodesFromZeroValues) {
  auto p = DecodeGenerateConfigParams(R"({"profile-id":"p1","config":{"mixed-port":7890},"params":{"is-patch":true,"test-url":null}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ProfileId, "p1");
  EXPECT_EQ(p->Config.MixedPort, 7890);
  EXPECT_EQ(p->Config.Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(p->Config.LogLevel, log::LogLevel::Debug);
  EXPECT_TRUE(p->Params.IsPatch);
  EXPECT_FALSE(p->Params.TestURL.has_value());
  EXPECT_FALSE(p->Params.SelectedMap.has_value());

  auto q = DecodeGenerateConfigParams(R"({"params":{"test-url":"","selected-map":{"G":"a"}}})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Params.TestURL, std::optional<std::string>(""));
  EXPECT_EQ(q->Params.SelectedMap->at("G"), "a");

  for (const char* bad : {"{", "[]", R"({"profile-id":5})", R"({"params":{"is-patch":"yes"}})"}) {
    EXPECT_FALSE(DecodeGenerateConfigParams(bad)) << bad;
  }
}

class ProfileFiles : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = (std::filesystem::temp_directory_path() / ("hub-profile-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home_ + "/profiles");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  void write(const std::string& id, const std::string& text) { std::ofstream(home_ + "/profiles/" + id + ".yaml") << text; }
  std::string home_;
};

TEST_F(ProfileFiles, ProviderPathsArePlacedUnderTheProfilesFolder) {
  write("p1",
        "proxy-providers:\n  a: {type: file, path: ./rules/a.yaml}\n  b: {type: http, url: 'http://x'}\n"
        "  c: {type: file, path: ../../../etc/passwd}\n"
        "rule-providers:\n  r: {type: file, behavior: domain, path: r.yaml}\n");
  auto got = getRawConfigWithId(home_, "p1");
  ASSERT_FALSE(got.Err) << got.Err.message();
  EXPECT_EQ(got.Raw.ProxyProvider["a"]["path"].Scalar(), home_ + "/providers/p1/rules/a.yaml");
  EXPECT_FALSE(got.Raw.ProxyProvider["b"]["path"].IsDefined());
  // Cleaned here; the provider loader's safe-path check refuses what still leaves home.
  EXPECT_EQ(got.Raw.ProxyProvider["c"]["path"].Scalar(), constant::CleanPath(home_ + "/providers/p1/../../../etc/passwd"));
  EXPECT_EQ(got.Raw.RuleProvider["r"]["path"].Scalar(), home_ + "/providers/p1/r.yaml");
}

TEST_F(ProfileFiles, MissingBadOrEscapingProfilesGiveDefaultsAndTheReason) {
  lunvo::testing::LogCapture logs;
  write("bad", "mode: [unclosed\n");
  struct Case {
    std::string id;
    std::string wantErrorStart;
  };
  const std::vector<Case> cases{
      {"none", "profile is not exist"},
      {"bad", "yaml"},
      {"../../outside", "profile id is not valid"},
  };
  for (const auto& c : cases) {
    auto got = getRawConfigWithId(home_, c.id);
    ASSERT_TRUE(got.Err) << c.id;
    if (c.wantErrorStart != "yaml") {
      EXPECT_EQ(got.Err.message(), c.wantErrorStart);
    }
    EXPECT_EQ(got.Raw.Mode, config::DefaultRawConfig().Mode);
    EXPECT_TRUE(got.Raw.Proxy.empty());
  }
  EXPECT_EQ(logs.Count("profile is not exist"), 1);
  bool sawDecode = false;
  for (auto& l : logs.Lines(log::LogLevel::Error)) sawDecode |= l.starts_with("unmarshalRawConfig error ");
  EXPECT_TRUE(sawDecode);
  EXPECT_FALSE(ProfilePath(home_, "../x"));
  EXPECT_FALSE(ProfilePath(home_, "a/../../x"));
  EXPECT_EQ(ProfilePath(home_, "p1"), home_ + "/profiles/p1.yaml");
}

// A profile that is a link: followed while it stays in the home, refused when it leads out,
// with nothing of what lies behind it in the error or the log.
TEST_F(ProfileFiles, ALinkedProfileMustStayInTheHome) {
  if (constant::Path().AllowUnsafePath()) GTEST_SKIP() << "SKIP_SAFE_PATH_CHECK is set";
  lunvo::testing::LogCapture logs;
  const std::string outside = home_ + "-outside";
  std::filesystem::create_directories(outside);
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";
  std::ofstream(outside + "/id_ed25519") << key;
  std::filesystem::create_symlink(outside + "/id_ed25519", home_ + "/profiles/stolen.yaml");
  write("real", "mixed-port: 7891\n");
  std::filesystem::create_symlink("real.yaml", home_ + "/profiles/alias.yaml");

  auto alias = getRawConfigWithId(home_, "alias");
  ASSERT_FALSE(alias.Err) << alias.Err.message();
  EXPECT_EQ(alias.Raw.MixedPort, 7891);

  auto stolen = getRawConfigWithId(home_, "stolen");
  std::filesystem::remove_all(outside);
  ASSERT_TRUE(stolen.Err);
  EXPECT_TRUE(stolen.Err.Is(constant::ErrNotSafePath())) << stolen.Err.message();
  EXPECT_EQ(stolen.Err.message().find("b3BlbnNzaC1rZXkt"), std::string::npos) << stolen.Err.message();
  for (auto& l : logs.Lines(log::LogLevel::Error)) EXPECT_EQ(l.find("b3BlbnNzaC1rZXkt"), std::string::npos) << l;
}

}  // namespace
}  // namespace lunvo::hub
