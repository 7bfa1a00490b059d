// The protocol client against the real LunvoCore, started as the application starts it: the
// executable beside the application, dialing the private Unix socket.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include "bridge/tarvo_core.h"
#include "bridge/tarvo_service.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using testing::waitFor;

#ifdef LUNVO_CORE_BINARY
TEST(RealCore, InitUpdateConfigProxiesAndShutdown) {
  QTemporaryDir dir;
  const QString exeDir = dir.filePath("bin");
  QDir().mkpath(exeDir);
  const QString corePath = QDir(exeDir).filePath("LunvoCore");
  ASSERT_TRUE(QFile::link(LUNVO_CORE_BINARY, corePath));
  FakeTimers timers;
  TarvoMessage messages;
  TarvoService service(dir.filePath("run"), corePath, timers, messages);
  TarvoCore core(service);
  std::optional<int> exitCode;
  QObject::connect(&service, &TarvoService::coreExited, [&](int code) { exitCode = code; });

  service.reStart();
  ASSERT_TRUE(waitFor([&] { return service.isConnected(); })) << "LunvoCore never connected";

  const QString home = dir.filePath("home");
  QDir().mkpath(home + "/profiles");
  std::optional<bool> isInit, init;
  core.isInit([&](bool v) { isInit = v; });
  ASSERT_TRUE(waitFor([&] { return isInit.has_value(); }));
  EXPECT_EQ(isInit, false);
  // Geodata files are the facade's business (see its own tests); none are needed here.
  QDir().mkpath(dir.filePath("assets"));
  for (const char* name : {"geoip.ulvidb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
    QFile f(QDir(dir.filePath("assets")).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  core.setAssetsDir(dir.filePath("assets"));
  core.init(home, [&](bool v) { init = v; });
  ASSERT_TRUE(waitFor([&] { return init.has_value(); }));
  EXPECT_EQ(init, true);

  std::ofstream(home.toStdString() + "/profiles/p1.yaml")
      << "proxies:\n"
         "  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n"
         "  - {name: Choice, type: select, proxies: [s1, DIRECT]}\n"
         "rules:\n"
         "  - MATCH,Choice\n";
  UpdateConfigParams params;
  params.profileId = "p1";
  params.config.mixedPort = 0;  // nothing listens: the listeners are not started here
  std::optional<std::string> updated;
  core.updateConfig(params, [&](std::string r) { updated = std::move(r); });
  ASSERT_TRUE(waitFor([&] { return updated.has_value(); }));
  EXPECT_EQ(*updated, "");

  std::optional<Result<std::vector<Group>>> groups;
  core.getProxiesGroups([&](Result<std::vector<Group>> g) { groups = std::move(g); });
  ASSERT_TRUE(waitFor([&] { return groups.has_value(); }));
  ASSERT_TRUE(*groups) << groups->error();
  const Group* choice = nullptr;
  for (const auto& g : **groups) {
    if (g.name == "Choice") choice = &g;
  }
  ASSERT_NE(choice, nullptr) << "the profile's group is not listed";
  ASSERT_EQ(choice->all.size(), 2u);
  EXPECT_EQ(choice->all[0].name, "s1");
  EXPECT_EQ(choice->all[1].name, "DIRECT");
  EXPECT_EQ(choice->now, "s1");

  isInit.reset();
  core.isInit([&](bool v) { isInit = v; });
  ASSERT_TRUE(waitFor([&] { return isInit.has_value(); }));
  EXPECT_EQ(isInit, true);

  // The service stops its own core (the core's clean exit on a closed channel is the core's own
  // process test).
  EXPECT_TRUE(service.shutdown());
  ASSERT_TRUE(waitFor([&] { return exitCode.has_value(); })) << "LunvoCore did not end";
  EXPECT_FALSE(service.isConnected());
  service.destroy();
}
#endif

}  // namespace
}  // namespace lunvo::app
