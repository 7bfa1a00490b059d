// The controller against the real LunvoCore of this tree: initialise, apply a profile with a
// select group, read the groups, choose a proxy, test its delay against a local HTTP server and
// stop, as the application does it.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include "bridge/profile_update.h"
#include "bridge/request.h"
#include "bridge/tarvo_core.h"
#include "bridge/tarvo_service.h"
#include "controller/app_controller.h"
#include "controller/core_process.h"
#include "home/start_button.h"
#include "manager/proxy_manager.h"
#include "platform/app_path.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "platform/system_proxy.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

#ifdef LUNVO_CORE_BINARY

// Answers every request after 30 ms (so loopback gives a measurable delay) and counts them.
constexpr const char* kSlowServer = R"(
import sys, time, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
hits = 0
lock = threading.Lock()
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self):
        global hits
        if self.path == "/count":
            with lock: body = str(hits).encode()
        else:
            with lock: hits += 1
            time.sleep(0.03)
            body = b""
        self.send_response(204 if not body else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD": self.wfile.write(body)
    do_GET = answer
    do_HEAD = answer
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// Port 0 lets the system choose a free port. The server closes when the function returns, so the
// caller can have another process listen on that port.
int freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// Waits up to one second and gives false for a refused connection as well as for a timeout.
bool canConnect(int port) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return s.waitForConnected(1000);
}

// Waits up to 20 s for a callback to fill the slot. The slot must be empty beforehand, which is
// why step is reset before each reuse: an old result would end the wait at once.
template <class T>
bool waitResult(std::optional<T>& slot) {
  return waitFor([&] { return slot.has_value(); }, 20s);
}

// The controller over the real core of this tree, in a temporary folder, on FakeTimers.
struct RealCoreRig {
  RealCoreRig() {
    QDir().mkpath(exeDir);
    EXPECT_TRUE(QFile::link(LUNVO_CORE_BINARY, corePath));
    QDir().mkpath(dir.filePath("assets"));
    for (const char* name : {"geoip.ulvidb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
      QFile f(QDir(dir.filePath("assets")).filePath(name));
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    }
    core.setAssetsDir(dir.filePath("assets"));
    global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
    global.setTarvoCore(&core);
    services.coreProcess = &process;
  }

  QTemporaryDir dir;
  const QString exeDir = dir.filePath("bin");
  const QString corePath = QDir(exeDir).filePath("LunvoCore");
  FakeTimers timers;
  TarvoMessage messages;
  TarvoService service{dir.filePath("run"), corePath, timers, messages};
  TarvoCore core{service};
  GlobalState global{timers};
  StateHolders holders{global};
  Selectors selectors{holders};
  AppPath paths{dir.filePath("data"), dir.filePath("downloads"), exeDir, dir.filePath("run")};
  Request request{[] { return std::string("Lunvo/v1 Platform/linux"); }};
  ProfileFiles files{paths, request,
                     [this](const std::string& text, auto done) { core.validateConfig(text, done); }, timers};
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  Debouncer debouncer{timers};
  ServiceCoreProcess process{service};
  ControllerServices services;
  // Built by start(), once the caller has filled in the services it needs.
  std::unique_ptr<AppController> controller;

  void start() {
    controller = std::make_unique<AppController>(
        ControllerDeps{holders, selectors, core, files, prefs, paths, timers, debouncer}, services);
    service.reStart();
  }
};

TEST(RealCoreController, InitApplyGroupsChangeProxyDelayAndStop) {
  RealCoreRig rig;
  QTemporaryDir& dir = rig.dir;
  FakeTimers& timers = rig.timers;
  TarvoService& service = rig.service;
  TarvoCore& core = rig.core;
  StateHolders& holders = rig.holders;
  Selectors& selectors = rig.selectors;
  AppPath& paths = rig.paths;

  QProcess http;
  http.start("python3", {"-c", kSlowServer});
  ASSERT_TRUE(http.waitForReadyRead(10000));
  const int httpPort = http.readLine().trimmed().toInt();
  ASSERT_GT(httpPort, 0);
  const std::string testUrl = "http://127.0.0.1:" + std::to_string(httpPort) + "/generate_204";

  rig.start();
  AppController& controller = *rig.controller;
  ASSERT_TRUE(waitFor([&] { return service.isConnected(); })) << "LunvoCore never connected";

  // The profile: one select group over a dead SOCKS server and DIRECT.
  const std::string id = "1700000000001";
  QDir().mkpath(paths.profilesPath());
  std::ofstream(paths.getProfilePath(id)->toStdString())
      << "proxies:\n"
         "  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n"
         "  - {name: Choice, type: select, proxies: [s1, DIRECT]}\n"
         "rules:\n"
         "  - MATCH,Choice\n";
  const int mixedPort = freePort();
  holders.patchTarvoConfigProvider.updateState([mixedPort](TarvoConfig c) -> std::optional<TarvoConfig> {
    c.mixedPort = mixedPort;
    return c;
  });
  holders.profilesProvider.setProfile(Profile{.id = id, .label = "local"});
  holders.currentProfileIdProvider.set(std::optional<std::string>(id));

  std::optional<Result<void>> step;
  controller.initCore([&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  ASSERT_TRUE(*step) << step->error();
  EXPECT_TRUE(controller.pushedProfileModified());
  const Group* choice = getGroup(holders.groupsProvider.value(), "Choice");
  ASSERT_NE(choice, nullptr) << "the profile's group is not listed";
  EXPECT_EQ(choice->now, std::optional<std::string>("s1"));
  ASSERT_EQ(controller.getCurrentGroups().size(), 1u);

  // The user picks DIRECT: recorded in the profile, sent once, groups refreshed.
  controller.updateCurrentSelectedMap("Choice", "DIRECT");
  controller.changeProxyDebounce("Choice", "DIRECT");
  timers.advance(600ms);
  ASSERT_TRUE(waitFor([&] {
    const Group* g = getGroup(holders.groupsProvider.value(), "Choice");
    return g && g->now == std::optional<std::string>("DIRECT");
  }, 20s)) << "the core did not take the choice";
  EXPECT_EQ(*holders.profilesProvider.value()[0].selectedMap.get("Choice"), "DIRECT");

  // A delay test as the proxy cards run it.
  ProxyCardState card = controller.getProxyCardState("Choice");
  EXPECT_EQ(card.proxyName, "DIRECT");
  std::string url = controller.getRealTestUrl(testUrl);
  controller.setDelay({card.proxyName, url, 0});
  std::optional<Result<Delay>> delay;
  core.getDelay(url, card.proxyName, [&](Result<Delay> d) { delay = d; });
  ASSERT_TRUE(waitResult(delay));
  ASSERT_TRUE(*delay) << delay->error();
  controller.setDelay(**delay);
  controller.addSortNum();
  ASSERT_TRUE((*delay)->value);
  EXPECT_GE(*(*delay)->value, 25) << "the delay does not include the server's 30 ms";
  EXPECT_EQ(selectors.getDelayProvider({"Choice", testUrl}).value(), std::optional<std::int64_t>(*(*delay)->value / 2));
  QProcess count;
  count.start("python3", {"-c", QString("import urllib.request;print(urllib.request.urlopen('http://127.0.0.1:%1/count').read().decode())").arg(httpPort)});
  ASSERT_TRUE(count.waitForFinished(10000));
  EXPECT_GE(count.readAllStandardOutput().trimmed().toInt(), 1) << "the delay test never reached the server";

  // Start opens the mixed port; stop closes it again.
  step.reset();
  controller.updateStatus(true, [&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  ASSERT_TRUE(*step) << step->error();
  EXPECT_TRUE(waitFor([&] { return canConnect(mixedPort); }, 10s)) << "nothing listens on the mixed port";
  step.reset();
  controller.updateStatus(false, [&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  EXPECT_FALSE(holders.runTimeProvider.isStart());
  EXPECT_TRUE(waitFor([&] { return !canConnect(mixedPort); }, 10s)) << "the mixed port stayed open";

  std::optional<int> exitCode;
  QObject::connect(&service, &TarvoService::coreExited, [&](int code) { exitCode = code; });
  step.reset();
  controller.handleExit([&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  EXPECT_TRUE(*step) << step->error();
  EXPECT_TRUE(waitFor([&] { return exitCode.has_value(); })) << "LunvoCore did not end";
  EXPECT_TRUE(QFile::exists(dir.filePath("prefs.json")));
  http.kill();
  http.waitForFinished(3000);
}
struct RecordingProxy final : ProxyPlatform {
  std::vector<std::int64_t> starts;
  int stops = 0;
  void startProxy(std::int64_t port, const std::vector<std::string>&, Done done) override {
    starts.push_back(port);
    if (done) { done(true); }
  }
  void stopProxy(Done done) override {
    ++stops;
    if (done) { done(true); }
  }
};

struct RecordingDialogs final : Dialogs {
  std::vector<DialogRequest> messages;
  void showMessage(const DialogRequest& r, std::function<void(bool)> done) override {
    messages.push_back(r);
    done(true);
  }
  void showNotifier(const std::string&, std::chrono::milliseconds) override {}
};

// Another program holds the mixed port: the start button must not say "Connected" nor point
// the system proxy at a port the core does not serve; once the port is free the same start works.
TEST(RealCoreController, StartFailsWhileAnotherProgramHoldsTheMixedPort) {
  RealCoreRig rig;
  RecordingDialogs dialogs;
  rig.services.dialogs = &dialogs;
  RecordingProxy platform;
  ProxyManager proxyManager(rig.selectors, &platform);
  rig.start();
  ASSERT_TRUE(waitFor([&] { return rig.service.isConnected(); })) << "LunvoCore never connected";

  const std::string id = "1700000000002";
  QDir().mkpath(rig.paths.profilesPath());
  std::ofstream(rig.paths.getProfilePath(id)->toStdString()) << "rules:\n  - MATCH,DIRECT\n";
  auto holder = std::make_unique<QTcpServer>();
  ASSERT_TRUE(holder->listen(QHostAddress::LocalHost, 0));
  const int mixedPort = holder->serverPort();
  rig.holders.patchTarvoConfigProvider.updateState([mixedPort](TarvoConfig c) -> std::optional<TarvoConfig> {
    c.mixedPort = mixedPort;
    return c;
  });
  rig.holders.profilesProvider.setProfile(Profile{.id = id, .label = "local"});
  rig.holders.currentProfileIdProvider.set(std::optional<std::string>(id));
  std::optional<Result<void>> step;
  rig.controller->initCore([&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  ASSERT_TRUE(*step) << step->error();
  rig.holders.initProvider.set(true);
  StartButtonModel button(rig.holders, rig.selectors, *rig.controller, rig.timers, {});
  ASSERT_EQ(button.phase().toStdString(), "stopped");

  button.tap();
  rig.timers.advance(0ms);
  ASSERT_TRUE(waitFor([&] { return button.phase() == "stopped"; }, 20s)) << button.phase().toStdString();
  EXPECT_EQ(button.labelKey().toStdString(), "disconnected");
  EXPECT_FALSE(rig.holders.runTimeProvider.isStart());
  EXPECT_TRUE(platform.starts.empty()) << "the system proxy was pointed at port " << platform.starts.front();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].message, "the core did not open its listeners");
  EXPECT_TRUE(holder->isListening());

  holder.reset();
  EXPECT_TRUE(waitFor([&] { return !canConnect(mixedPort); }, 10s)) << "the port is still held";
  button.tap();
  rig.timers.advance(0ms);
  ASSERT_TRUE(waitFor([&] { return button.phase() == "running"; }, 20s)) << button.phase().toStdString();
  EXPECT_EQ(button.labelKey().toStdString(), "connected");
  EXPECT_EQ(platform.starts, std::vector<std::int64_t>{mixedPort});
  EXPECT_TRUE(canConnect(mixedPort)) << "nothing listens on the mixed port";
  EXPECT_EQ(dialogs.messages.size(), 1u);

  const int stopsBefore = platform.stops;
  button.tap();
  rig.timers.advance(0ms);
  ASSERT_TRUE(waitFor([&] { return button.phase() == "stopped"; }, 20s)) << button.phase().toStdString();
  EXPECT_EQ(platform.stops, stopsBefore + 1) << "the system proxy was not cleared";
  EXPECT_TRUE(waitFor([&] { return !canConnect(mixedPort); }, 10s)) << "the mixed port stayed open";

  step.reset();
  rig.controller->handleExit([&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  EXPECT_TRUE(*step) << step->error();
}
#endif

}  // namespace
}  // namespace lunvo::app
