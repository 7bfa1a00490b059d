// The engine the process runs on: what the general step writes is what GetGeneral reads back,
// through the engine's own packages.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/base/async.h"
#include "component/resource/http_request.h"
#include "constant/path.h"
#include "rules/provider/provider.h"
#include "testing/peers.h"
#include "statistic/statistic.h"
#include "hub/engine.h"
#include "hub/executor.h"

namespace lunvo::hub {
namespace {

using namespace std::chrono_literals;

// Each round writes a General through updateGeneral and compares it with what GetGeneral rebuilds
// from the engine, so a setter and a reader that disagree about a field fail here. Listener fields
// are not compared, since updateGeneral does not write them.
TEST(RealEngine, GeneralSettingsRoundTrip) {
  auto engine = NewRealEngine();
  struct Case {
    config::General in;
  };
  config::General a;
  a.Mode = tunnel::TunnelMode::Global;
  a.FindProcessMode = component::process::FindProcessMode::Off;
  a.IPv6 = true;
  a.TCPConcurrent = true;
  // Keep-alive values are plain counts of seconds here. updateGeneral wraps 600 and 30 in chrono
  // seconds and GetGeneral casts them back, so whole seconds must return unchanged.
  a.KeepAliveIdle = 600;
  a.KeepAliveInterval = 30;
  a.DisableKeepAlive = true;
  a.UnifiedDelay = true;
  a.Interface = "lo";
  a.RoutingMark = 255;
  a.GeodataMode = true;
  a.GeodataLoader = "memc";
  a.GeositeMatcher = "hybrid";
  a.GeoXUrl = {"http://127.0.0.1/a", "http://127.0.0.1/b", "http://127.0.0.1/c", "http://127.0.0.1/d"};
  a.GlobalUA = "ua/1";
  a.ETagSupport = false;
  a.GlobalClientFingerprint = "chrome";
  // b runs second on the same engine and leaves many fields at their defaults, so a value left
  // over from a, such as the routing mark 255, shows up as a mismatch.
  config::General b;
  b.Mode = tunnel::TunnelMode::Direct;
  b.IPv6 = false;
  b.GeodataLoader = "standard";
  b.GeositeMatcher = "other";
  b.ETagSupport = true;
  for (const auto& in : {a, b}) {
    executor::updateGeneral(*engine, in, false);
    auto got = executor::GetGeneral(*engine);
    EXPECT_EQ(got.Mode, in.Mode);
    EXPECT_EQ(got.FindProcessMode, in.FindProcessMode);
    EXPECT_EQ(got.IPv6, in.IPv6);
    EXPECT_EQ(got.TCPConcurrent, in.TCPConcurrent);
    EXPECT_EQ(got.KeepAliveIdle, in.KeepAliveIdle);
    EXPECT_EQ(got.KeepAliveInterval, in.KeepAliveInterval);
    EXPECT_EQ(got.DisableKeepAlive, in.DisableKeepAlive);
    EXPECT_EQ(got.UnifiedDelay, in.UnifiedDelay);
    EXPECT_EQ(got.Interface, in.Interface);
    EXPECT_EQ(got.RoutingMark, in.RoutingMark);
    EXPECT_EQ(got.GeodataMode, in.GeodataMode);
    // The loader and matcher come back normalised: "memc" returns as "memconservative" while
    // "standard" passes through, and "hybrid" returns as "mph" while "other" falls to "succinct".
    EXPECT_EQ(got.GeodataLoader, in.GeodataLoader == "memc" ? "memconservative" : in.GeodataLoader);
    EXPECT_EQ(got.GeositeMatcher, in.GeositeMatcher == "hybrid" ? "mph" : "succinct");
    EXPECT_EQ(got.GeoXUrl, in.GeoXUrl);
    EXPECT_EQ(got.GlobalUA, in.GlobalUA);
    EXPECT_EQ(got.ETagSupport, in.ETagSupport);
    EXPECT_EQ(got.GlobalClientFingerprint, in.GlobalClientFingerprint);
  }
}

TEST(RealEngine, SafeResolveKeepsPathsInsideHome) {
  auto engine = NewRealEngine();
  const std::string before = engine->HomeDir();
  engine->SetHomeDir("/tmp/lunvo-home-test");
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // A relative name is joined to the home directory, and an absolute path already inside it comes
  // back as given. nullopt marks an expected refusal: one absolute path elsewhere, and one that
  // climbs out, since "../outside.dat" would land in /tmp.
  const std::vector<Case> cases{
      {"geoip.metadb", "/tmp/lunvo-home-test/geoip.metadb"},
      {"/tmp/lunvo-home-test/sub/x.dat", "/tmp/lunvo-home-test/sub/x.dat"},
      {"/etc/passwd", std::nullopt},
      {"../outside.dat", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = engine->SafeResolve(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else if (!constant::Path().AllowUnsafePath()) {
      // Refusal is only required while AllowUnsafePath() is off; with it on, the outside paths are
      // not judged at all.
      ASSERT_FALSE(r) << c.in;
      // The error's identity matters as well as the failure, because ParseWithPath branches on
      // this same error.
      EXPECT_TRUE(r.error().Is(constant::ErrNotSafePath())) << r.error().message();
    }
  }
  engine->SetHomeDir(before);
}

TEST(RealEngine, CountryCodeIsEmptyWhenNoDatabaseOpens) {
  auto engine = NewRealEngine();
  const std::string before = engine->HomeDir();
  // The process id keeps two simultaneous runs of the test binary out of each other's directory.
  const std::string home = "/tmp/lunvo-country-" + std::to_string(::getpid());
  std::filesystem::create_directories(home);
  engine->SetHomeDir(home);
  // No database file, then a file that is not a database: the process keeps running.
  EXPECT_EQ(engine->CountryCode("1.2.3.4"), "");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the next lookup.
  std::ofstream(constant::Path().MMDB()) << "not a database";
  EXPECT_EQ(engine->CountryCode("1.2.3.4"), "");
  EXPECT_EQ(engine->CountryCode("not an address"), "");
  engine->SetHomeDir(before);
  std::filesystem::remove_all(home);
}

// Once the dispatcher is handed over, the engine's own downloads are dispatcher connections
// (counted in the traffic totals); while it is suspended they go straight out.
TEST(RealEngine, InnerDownloadsEnterTheDispatcherOnceItIsHandedOver) {
  auto nginx = testing::Nginx::Start();
  // Port 0 signals that the server did not start; the test is then skipped, not failed.
  if (nginx.port == 0) GTEST_SKIP() << "nginx could not be started";
  auto engine = NewRealEngine();
  engine->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  engine->HandleInner();
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/ok";
  // Blocks until the download coroutine finishes. A request that fails outright yields -1, which
  // cannot be mistaken for an HTTP status.
  auto fetch = [&] {
    auto r = RunSync(DefaultRuntime().executor(),
                     component::resource::HttpRequest(Context::Background(), url, "GET", {}, std::nullopt));
    return r ? r->StatusCode : -1;
  };
  struct Case {
    tunnel::TunnelStatus status;
    bool throughDispatcher;
  };
  // Both rounds fetch the same URL through the same engine, so the status alone explains a
  // difference in the totals.
  for (auto c : {Case{tunnel::TunnelStatus::Suspend, false}, Case{tunnel::TunnelStatus::Running, true}}) {
    engine->SetStatus(c.status);
    // The totals belong to the shared default manager, so the check looks for growth over this
    // snapshot and not for an absolute figure.
    const auto before = statistic::DefaultManager().Total().second;
    EXPECT_EQ(fetch(), 200);
    // The relay counts a chunk once its write has ended, which can be after the reader took it.
    auto counted = [&] { return statistic::DefaultManager().Total().second > before; };
    // The Running round stops as soon as the total moves and allows up to 5 s for it. The Suspend
    // round waits out its 200 ms, because only elapsed time can show that nothing was counted.
    const auto until = std::chrono::steady_clock::now() + (c.throughDispatcher ? 5s : 200ms);
    while (!counted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(counted(), c.throughDispatcher) << "status " << int(c.status);
  }
  engine->SetStatus(tunnel::TunnelStatus::Suspend);
}

// A file rule set is listed and side-loaded as an external provider: "Rule", its rule count and
// file; side-loaded content replaces the rules and is stored in that file.
TEST(RealEngine, RuleSetProviderIsAnExternalProvider) {
  auto engine = NewRealEngine();
  const std::string before = engine->HomeDir();
  const std::string home = "/tmp/lunvo-rule-ext-" + std::to_string(::getpid());
  std::filesystem::create_directories(home + "/rules");
  engine->SetHomeDir(home);
  std::ofstream(home + "/rules/set.txt") << "a.example\nb.example\n";
  // The callback is for classical rules. This set has domain behavior, so the callback just
  // returns an error that would expose an unexpected call.
  auto made = rules::provider::ParseRuleProvider(
      "set", YAML::Load("{type: file, behavior: domain, format: text, path: ./rules/set.txt}"),
      [](const std::string&, const std::string&, const std::string&, const std::vector<std::string>&)
          -> Result<constant::RulePtr> { return Fail("no classical rules here"); });
  ASSERT_TRUE(made) << made.error().message();
  // p and *made share one object, so the load run through *made is what DescribeProvider(p)
  // reports.
  std::shared_ptr<constant::provider::Provider> p = *made;
  // Waiting for the load matters: the count of 2 below comes from the two lines written to the
  // file.
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), (*made)->Initial()));

  auto info = engine->DescribeProvider(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Type, "Rule");
  EXPECT_EQ(info->Count, 2);
  EXPECT_EQ(info->Path, home + "/rules/set.txt");
  EXPECT_FALSE(info->SubscriptionInfo);

  auto [handled, r] = RunSync(DefaultRuntime().executor(), engine->SideLoad(p, "c.example\nd.example\ne.example\n"));
  EXPECT_TRUE(handled);
  ASSERT_TRUE(r) << r.error().message();
  // Three and not five: the two rules read from the file are gone.
  EXPECT_EQ(engine->DescribeProvider(p)->Count, 3);
  std::ifstream stored(home + "/rules/set.txt");
  std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "c.example\nd.example\ne.example\n");

  engine->SetHomeDir(before);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace lunvo::hub
