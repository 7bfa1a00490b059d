#include "hub/executor.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hub/fake_engine_test.h"
#include "hub/fake_providers_test.h"
#include "hub/hub.h"
#include "constant/path.h"
#include "testing/log_capture.h"

namespace lunvo::hub {
namespace {

using testing::RecordingEngine;

config::Config baseConfig() {
  config::Config c;
  c.General.LogLevel = log::LogLevel::Warning;
  c.General.Mode = tunnel::TunnelMode::Rule;
  c.General.IPv6 = true;
  c.NTP = {true, "time.example", 123, 30, "", false};
  c.DNS = std::make_shared<config::DNS>();
  c.DNS->Enable = true;
  c.TLS.CustomTrustCert = {"CERT-A", "BAD-B", "CERT-C"};
  c.Experimental.QUICDisableGSO = true;
  c.Experimental.QUICDisableECN = false;
  c.Users = {{"alice", "1"}};
  c.Profile.StoreSelected = false;
  c.Controller.ExternalUI = "ui";
  c.Controller.ExternalUIURL = "http://127.0.0.1/ui.zip";
  c.Controller.ExternalUIName = "dash";
  c.General.GeoAutoUpdate = true;
  c.General.GeoUpdateInterval = 12;
  c.Providers["p1"] = std::make_shared<testing::FakeProxyProvider>("p1", true);
  c.RuleProviders["r1"] = std::make_shared<testing::FakeRuleProvider>("r1", true);
  return c;
}

TEST(ExecutorApply, RunsTheStepsInOrderMovingTheStatus) {
  RecordingEngine engine;
  executor::ApplyConfig(engine, baseConfig());
  const std::vector<std::string> want{
      "SetLogLevel(warning)",
      "SetStatus(suspend)",
      "ResetCertificate",
      "AddCertificate(CERT-A)",
      "AddCertificate(BAD-B)",
      "AddCertificate(CERT-C)",
      "SetEnvSwitch(LUNVO_QUIC_DISABLE_GSO)",
      "SetIP4PConvert(false)",
      "SetUsers(alice)",
      "UpdateProxies(0,1)",
      "UpdateRules(0,1)",
      "UpdateSniffer(false)",
      "SetHosts",
      "SetMode(rule)",
      "SetFindProcessMode",
      "SetDisableIPv6(false)",
      "SetTCPConcurrent(false)",
      "SetInboundTfo",
      "SetInboundMPTCP",
      "SetKeepAlive(0ns,0ns)",
      "SetDisableKeepAlive(false)",
      "SetUnifiedDelay",
      "SetInterface()",
      "SetRoutingMark(0)",
      "FlushInterfaces",
      "SetGeodata(,succinct)",
      "SetUA()",
      "SetETagSupport",
      "SetGlobalClientFingerprint()",
      "ReCreateNTP(time.example:123,30,,false)",
      "UpdateDNS(true,true)",
      "PatchTunnel(0)",
      "SetStatus(inner)",
      "HandleInner",
      "Spawn",
      "SetStoreSelected(false)",
      "Spawn",
      "FreeMemory",
      "SetStatus(running)",
      "SetGeoAutoUpdate(true,12)",
      "StartUiUpdater(ui,http://127.0.0.1/ui.zip,dash)",
      "ResetConnections",
  };
  EXPECT_EQ(engine.Calls(), want);
}

TEST(ExecutorApply, HubReCreatesTheControllerFirst) {
  RecordingEngine engine;
  auto cfg = baseConfig();
  cfg.General.LogLevel = log::LogLevel::Debug;
  cfg.Controller.ExternalController = "127.0.0.1:9090";
  cfg.Controller.Secret = "s";
  cfg.TLS.ClientAuthType = "verify";
  ApplyConfig(engine, cfg);
  auto calls = engine.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "SetExternalUI(ui)");
  EXPECT_EQ(calls[1], "ReCreateController(127.0.0.1:9090,true)");
  EXPECT_EQ(calls[2], "SetLogLevel(debug)");
  EXPECT_EQ(engine.controller_.Secret, "s");
  EXPECT_EQ(engine.controller_.ClientAuthType, "verify");

  RecordingEngine quiet;
  cfg.Controller.ExternalUI.clear();
  cfg.General.LogLevel = log::LogLevel::Info;
  ApplyConfig(quiet, cfg);
  EXPECT_EQ(quiet.Calls().front(), "ReCreateController(127.0.0.1:9090,false)");
}

TEST(ExecutorApply, BadCertificateWarnsAndTheOthersAreAdded) {
  lunvo::testing::LogCapture logs;
  RecordingEngine engine;
  executor::ApplyConfig(engine, baseConfig());
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning), std::vector<std::string>{"BAD-B\nadd error: not a certificate"});
  EXPECT_EQ(engine.CallsStarting("AddCertificate").size(), 3u);
}

TEST(ExecutorApply, SnifferAndUsersLogLines) {
  lunvo::testing::LogCapture logs;
  RecordingEngine engine;
  engine.FailSniffer = true;
  auto cfg = baseConfig();
  cfg.Sniffer.Enable = true;
  executor::ApplyConfig(engine, cfg);
  EXPECT_EQ(logs.Count("initial sniffer failed, err:bad sniffer"), 1);
  EXPECT_EQ(logs.Count("Sniffer is loaded and working"), 1);
  EXPECT_EQ(logs.Count("Authentication of local server updated"), 1);

  lunvo::testing::LogCapture logs2;
  cfg.Sniffer.Enable = false;
  cfg.Users.clear();
  RecordingEngine engine2;
  executor::ApplyConfig(engine2, cfg);
  EXPECT_EQ(logs2.Count("Sniffer is closed"), 1);
  EXPECT_EQ(logs2.Count("Authentication of local server updated"), 0);
  EXPECT_EQ(engine2.CallsStarting("SetUsers"), std::vector<std::string>{"SetUsers()"});
}

TEST(ExecutorApply, ProviderLoadsAreNotAwaitedAndEachSuccessFiresLoaded) {
  lunvo::testing::LogCapture logs;
  std::vector<std::string> loaded;
  std::mutex mu;
  executor::SetLoadedHook([&](const std::string& name) {
    std::lock_guard lk(mu);
    loaded.push_back(name);
  });
  RecordingEngine engine;
  auto cfg = baseConfig();
  auto p1 = std::make_shared<testing::FakeProxyProvider>("p1", true);
  auto bad = std::make_shared<testing::FakeProxyProvider>("bad", false, constant::provider::VehicleType::Compatible);
  cfg.Providers = {{"p1", p1}, {"bad", bad}};
  cfg.RuleProviders = {{"r1", std::make_shared<testing::FakeRuleProvider>("r1", true)},
                       {"r2", std::make_shared<testing::FakeRuleProvider>("r2", true)},
                       {"rbad", std::make_shared<testing::FakeRuleProvider>("rbad", false)}};
  executor::ApplyConfig(engine, cfg);
  // The apply returned with the status running and no load has run yet.
  EXPECT_EQ(engine.CallsStarting("SetStatus").back(), "SetStatus(running)");
  EXPECT_EQ(p1->initials, 0);
  EXPECT_EQ(engine.SpawnedCount(), 5u);
  engine.RunSpawned();
  executor::SetLoadedHook(nullptr);
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"p1", "r1", "r2"}));
  EXPECT_EQ(logs.Count("Start initial compatible provider bad"), 1);
  EXPECT_EQ(logs.Count("Start initial provider p1"), 1);
  EXPECT_EQ(logs.Count("initial proxy provider bad error: download failed"), 1);
  EXPECT_EQ(logs.Count("initial rule provider rbad error: bad rule set"), 1);
}

TEST(ExecutorApply, StoreSelectedRestoresCachedSelectionsOnly) {
  RecordingEngine engine;
  engine.Cached = std::map<std::string, std::string>{{"G", "x"}};
  auto cfg = baseConfig();
  cfg.Profile.StoreSelected = true;
  executor::ApplyConfig(engine, cfg);
  auto calls = engine.Calls();
  auto at = std::find(calls.begin(), calls.end(), "SetStoreSelected(true)");
  ASSERT_NE(at, calls.end());
  EXPECT_EQ(*(at + 1), "CachedSelections");

  RecordingEngine off;
  cfg.Profile.StoreSelected = false;
  executor::ApplyConfig(off, cfg);
  EXPECT_TRUE(off.CallsStarting("CachedSelections").empty());
}

TEST(ExecutorApply, DisabledNtpStopsTheServiceAndIPv6ServerGetsBrackets) {
  struct Case {
    config::NTP ntp;
    std::string want;
  };
  const std::vector<Case> cases{
      {{false, "time.example", 123, 30, "", false}, "ReCreateNTP(,0,,false)"},
      {{true, "2001:db8::1", 123, 5, "proxy", true}, "ReCreateNTP([2001:db8::1]:123,5,proxy,true)"},
      {{true, "10.0.0.1", 1234, 60, "", false}, "ReCreateNTP(10.0.0.1:1234,60,,false)"},
  };
  for (const auto& c : cases) {
    RecordingEngine engine;
    auto cfg = baseConfig();
    cfg.NTP = c.ntp;
    executor::ApplyConfig(engine, cfg);
    EXPECT_EQ(engine.CallsStarting("ReCreateNTP"), std::vector<std::string>{c.want});
  }
}

TEST(ExecutorGeneral, GetGeneralReportsWhatTheStepWrote) {
  struct Case {
    std::string loader, matcher;
    std::string wantLoader, wantMatcher;
  };
  const std::vector<Case> cases{
      {"memc", "hybrid", "memconservative", "mph"},
      {"standard", "mph", "standard", "mph"},
      {"memconservative", "succinct", "memconservative", "succinct"},
      {"memory", "other", "memory", "succinct"},
      {"memc", "", "memconservative", "succinct"},
  };
  for (const auto& c : cases) {
    RecordingEngine engine;
    config::General g;
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    g.KeepAliveInterval = 30;
    g.KeepAliveIdle = 600;
    g.RoutingMark = 255;
    g.IPv6 = false;
    g.Mode = tunnel::TunnelMode::Direct;
    executor::updateGeneral(engine, g, false);
    auto got = executor::GetGeneral(engine);
    EXPECT_EQ(got.GeodataLoader, c.wantLoader);
    EXPECT_EQ(got.GeositeMatcher, c.wantMatcher);
    EXPECT_EQ(got.KeepAliveInterval, 30);
    EXPECT_EQ(got.KeepAliveIdle, 600);
    EXPECT_EQ(engine.Running().KeepAliveInterval, std::chrono::seconds(30));
    EXPECT_EQ(got.RoutingMark, 255);
    EXPECT_FALSE(got.IPv6);
    EXPECT_EQ(got.Mode, tunnel::TunnelMode::Direct);
  }
}

TEST(ExecutorGeneral, LogLinesOnlyWhenLogging) {
  struct Case {
    int64_t mark;
    bool concurrent;
    bool log;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {255, true, true, {"Use tcp concurrent", "Use routing mark: 0xff"}},
      {0, false, true, {}},
      {255, true, false, {}},
  };
  for (const auto& c : cases) {
    lunvo::testing::LogCapture logs;
    RecordingEngine engine;
    config::General g;
    g.RoutingMark = c.mark;
    g.TCPConcurrent = c.concurrent;
    executor::updateGeneral(engine, g, c.log);
    EXPECT_EQ(logs.Lines(log::LogLevel::Info), c.want) << c.mark;
  }
}

TEST(ExecutorGeneral, FingerprintIsDeprecatedButSet) {
  lunvo::testing::LogCapture logs;
  RecordingEngine engine;
  config::General g;
  g.GlobalClientFingerprint = "chrome";
  executor::updateGeneral(engine, g, true);
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning).size(), 1u);
  EXPECT_EQ(engine.Running().GlobalClientFingerprint, "chrome");
}

TEST(ExecutorGeneral, TemporaryGeneralRestoresTheRunningSettings) {
  auto engine = std::make_shared<RecordingEngine>();
  config::SetGeneralControl(executor::NewGeneralControl(engine));
  config::General before;
  before.Mode = tunnel::TunnelMode::Rule;
  before.Interface = "eth0";
  executor::updateGeneral(*engine, before, false);
  config::General temp;
  temp.Mode = tunnel::TunnelMode::Global;
  temp.Interface = "wg0";
  auto restore = config::temporaryUpdateGeneral(temp);
  EXPECT_EQ(engine->Running().Interface, "wg0");
  EXPECT_EQ(engine->Running().Mode, tunnel::TunnelMode::Global);
  restore();
  EXPECT_EQ(engine->Running().Interface, "eth0");
  EXPECT_EQ(engine->Running().Mode, tunnel::TunnelMode::Rule);
  config::SetGeneralControl(nullptr);
}

TEST(ExecutorShutdown, ClosesTunAndStoresThePool) {
  lunvo::testing::LogCapture logs;
  RecordingEngine engine;
  executor::Shutdown(engine);
  EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"CloseTun", "StoreFakePoolState"}));
  EXPECT_EQ(logs.Count("Orvane shutting down"), 1);
}

TEST(ExecutorParseWithPath, ReportsMissingAndEmptyFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("hub-parse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  constant::Path().SetHomeDir(dir.string());
  const std::string missing = (dir / "none.yaml").string();
  auto r = executor::ParseWithPath(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasCode(std::errc::no_such_file_or_directory));

  const std::string empty = (dir / "empty.yaml").string();
  std::ofstream(empty).close();
  auto e = executor::ParseWithPath(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "configuration file " + empty + " is empty");

  const std::string good = (dir / "good.yaml").string();
  std::ofstream(good) << "mode: direct\nrules:\n  - MATCH,DIRECT\n";
  auto g = executor::ParseWithPath(good);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->General.Mode, tunnel::TunnelMode::Direct);
  std::filesystem::remove_all(dir);
}

// The controller's replace by path: a profile that links out of the home is refused before its
// target is read, so none of that text reaches the error (and the reply made from it).
TEST(ExecutorParseWithPath, RefusesALinkOutOfTheHome) {
  if (constant::Path().AllowUnsafePath()) GTEST_SKIP() << "SKIP_SAFE_PATH_CHECK is set";
  auto dir = std::filesystem::temp_directory_path() / ("hub-parse-link-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "outside");
  constant::Path().SetHomeDir((dir / "home").string());
  std::ofstream(dir / "outside" / "key") << "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  std::filesystem::create_symlink(dir / "outside" / "key", dir / "home" / "config.yaml");
  auto r = executor::ParseWithPath((dir / "home" / "config.yaml").string());
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(constant::ErrNotSafePath())) << r.error().message();
  EXPECT_EQ(r.error().message().find("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace lunvo::hub
