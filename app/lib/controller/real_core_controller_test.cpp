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
#include "platform/app_path.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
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

// Each stage builds on the one before: the core must be connected before it is initialised, the
// group must be listed before a proxy is chosen, and the choice decides which proxy the delay test
// uses. ASSERT is used where going on would make no sense.
TEST(RealCoreController, InitApplyGroupsChangeProxyDelayAndStop) {
  // Declared first and so destroyed last, after the objects that keep files in it.
  QTemporaryDir dir;
  const QString exeDir = dir.filePath("bin");
  QDir().mkpath(exeDir);
  const QString corePath = QDir(exeDir).filePath("LunvoCore");
  // The link gives the core a path inside the temporary folder, next to the other paths the test
  // sets up.
  ASSERT_TRUE(QFile::link(LUNVO_CORE_BINARY, corePath));
  QDir().mkpath(dir.filePath("assets"));
  // Empty files are enough, because the profile's only rule is MATCH, which looks nothing up in
  // them.
  for (const char* name : {"geoip.ulvidb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
    QFile f(QDir(dir.filePath("assets")).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  QProcess http;
  http.start("python3", {"-c", kSlowServer});
  // The server prints its port only after binding it, so once the line arrives it can take
  // connections.
  ASSERT_TRUE(http.waitForReadyRead(10000));
  const int httpPort = http.readLine().trimmed().toInt();
  // toInt gives 0 for text that is not a number, so this also catches unexpected output.
  ASSERT_GT(httpPort, 0);
  const std::string testUrl = "http://127.0.0.1:" + std::to_string(httpPort) + "/generate_204";

  // These timers move only when advanced, so a debounce never runs out by itself, while the core
  // process and the network run in real time. The objects below are declared in the order in which
  // they use each other, so each one outlives those that hold a reference to it.
  FakeTimers timers;
  TarvoMessage messages;
  TarvoService service(dir.filePath("run"), corePath, timers, messages);
  TarvoCore core(service);
  core.setAssetsDir(dir.filePath("assets"));
  GlobalState global(timers);
  global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
  global.setTarvoCore(&core);
  StateHolders holders(global);
  Selectors selectors(holders);
  AppPath paths(dir.filePath("data"), dir.filePath("downloads"), exeDir, dir.filePath("run"));
  Request request([] { return std::string("Lunvo/v1 Platform/linux"); });
  // Validation goes through the real core. The lambda holds it by reference, which is valid
  // because core is declared earlier.
  ProfileFiles files(paths, request, [&core](const std::string& text, auto done) { core.validateConfig(text, done); },
                     timers);
  FileSecretBox box(dir.filePath(".key"));
  Preferences prefs(dir.filePath("prefs.json"), box);
  Debouncer debouncer(timers);
  ServiceCoreProcess process(service);
  ControllerServices services;
  services.coreProcess = &process;
  AppController controller(ControllerDeps{holders, selectors, core, files, prefs, paths, timers, debouncer}, services);

  service.reStart();
  ASSERT_TRUE(waitFor([&] { return service.isConnected(); })) << "LunvoCore never connected";

  // The profile: one select group over a dead SOCKS server and DIRECT.
  const std::string id = "1700000000001";
  // The folder has to exist first, since ofstream does not create folders.
  QDir().mkpath(paths.profilesPath());
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before initCore can read it.
  std::ofstream(paths.getProfilePath(id)->toStdString())
      << "proxies:\n"
         "  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n"
         "  - {name: Choice, type: select, proxies: [s1, DIRECT]}\n"
         "rules:\n"
         "  - MATCH,Choice\n";
  // A port found at run time avoids a clash with a program already listening on a fixed one.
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
  // A select group starts on its first entry, here s1. Beginning there makes the later change to
  // DIRECT visible.
  EXPECT_EQ(choice->now, std::optional<std::string>("s1"));
  ASSERT_EQ(controller.getCurrentGroups().size(), 1u);

  // The user picks DIRECT: recorded in the profile, sent once, groups refreshed.
  controller.updateCurrentSelectedMap("Choice", "DIRECT");
  controller.changeProxyDebounce("Choice", "DIRECT");
  // The debounced request leaves only when the timers advance. The core's answer then comes in
  // real time, so it is polled for.
  timers.advance(600ms);
  ASSERT_TRUE(waitFor([&] {
    const Group* g = getGroup(holders.groupsProvider.value(), "Choice");
    return g && g->now == std::optional<std::string>("DIRECT");
  }, 20s)) << "the core did not take the choice";
  EXPECT_EQ(*holders.profilesProvider.value()[0].selectedMap.get("Choice"), "DIRECT");

  // A delay test as the proxy cards run it.
  ProxyCardState card = controller.getProxyCardState("Choice");
  // The card resolves the group to its chosen proxy, so the delay is requested for DIRECT and not
  // for the dead s1.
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
  // The server sleeps 30 ms before it answers, so a much smaller value would not have come from a
  // full request. The limit of 25 leaves 5 ms of tolerance.
  EXPECT_GE(*(*delay)->value, 25) << "the delay does not include the server's 30 ms";
  // Asked for by group name, the delay is found through the chosen proxy and comes out halved in
  // whole numbers: 37 ms gives 18.
  EXPECT_EQ(selectors.getDelayProvider({"Choice", testUrl}).value(), std::optional<std::int64_t>(*(*delay)->value / 2));
  QProcess count;
  // Requests for /count are not counted themselves, so any hit reported here was made earlier.
  count.start("python3", {"-c", QString("import urllib.request;print(urllib.request.urlopen('http://127.0.0.1:%1/count').read().decode())").arg(httpPort)});
  ASSERT_TRUE(count.waitForFinished(10000));
  EXPECT_GE(count.readAllStandardOutput().trimmed().toInt(), 1) << "the delay test never reached the server";

  // Start opens the mixed port; stop closes it again.
  step.reset();
  controller.updateStatus(true, [&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  ASSERT_TRUE(*step) << step->error();
  // The port may open a little after the callback, so it is polled for; the same goes for its
  // closing below.
  EXPECT_TRUE(waitFor([&] { return canConnect(mixedPort); }, 10s)) << "nothing listens on the mixed port";
  step.reset();
  controller.updateStatus(false, [&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  EXPECT_FALSE(holders.runTimeProvider.isStart());
  EXPECT_TRUE(waitFor([&] { return !canConnect(mixedPort); }, 10s)) << "the mixed port stayed open";

  std::optional<int> exitCode;
  // Connected before handleExit is called, so the signal cannot be missed. The test needs only
  // that the process ends and does not check its code.
  QObject::connect(&service, &TarvoService::coreExited, [&](int code) { exitCode = code; });
  step.reset();
  controller.handleExit([&](Result<void> r) { step = r; });
  ASSERT_TRUE(waitResult(step));
  EXPECT_TRUE(*step) << step->error();
  EXPECT_TRUE(waitFor([&] { return exitCode.has_value(); })) << "LunvoCore did not end";
  // Checked without waiting: the preferences must be on disk by the time the exit has been
  // reported and the core has ended.
  EXPECT_TRUE(QFile::exists(dir.filePath("prefs.json")));
  // The server loops for ever and has to be killed. Waiting afterwards lets the process end before
  // its QProcess is destroyed.
  http.kill();
  http.waitForFinished(3000);
}
#endif

}  // namespace
}  // namespace lunvo::app
