/*
 * Builds an AppController for each test, lets the test script what the controller calls and keeps
 * a record of what it did. The constructor prepares the assets, global state, holders and default
 * core replies, and SetUp then makes the controller on top of them. Commands to the core pass
 * through ScriptedCore, where pushes() reads them back, while service calls end up in the fakes'
 * counters and lists. Replies may return through the thread pool and the event loop, so a test
 * calls settle() before checking their effects.
 */
#pragma once
// The application controller over real holders, a real profile store in a temporary folder,
// the scripted core and recording fakes of the services it calls, all on FakeTimers.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "bridge/profile_update.h"
#include "bridge/request.h"
#include "bridge/tarvo_core.h"
#include "controller/app_controller.h"
#include "platform/app_path.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/scripted_core.h"
#include "testing/wait.h"

namespace lunvo::app::testing {

using namespace std::chrono_literals;

// The calls are kept in order, so a test can check the sequence. Setting shutdownOk to false plays
// a failed shutdown; destroy() has no such switch.
struct FakeProcess final : CoreProcess {
  std::vector<std::string> calls;
  bool shutdownOk = true;
  void reStart() override { calls.push_back("reStart"); }
  bool shutdown() override {
    calls.push_back("shutdown");
    return shutdownOk;
  }
  bool destroy() override {
    calls.push_back("destroy");
    return true;
  }
};

// done runs before stopProxy returns, so the caller's follow-up happens inside the same call.
struct FakeSystemProxy final : SystemProxyChannel {
  int stops = 0;
  void stopProxy(std::function<void(bool)> done) override {
    ++stops;
    done(true);
  }
};

// The answer is given at once, so code must be set before the action that asks.
struct FakeAuthorizer final : CoreAuthorizer {
  AuthorizeCode code = AuthorizeCode::none;
  int asked = 0;
  void authorizeCore(std::function<void(AuthorizeCode)> done) override {
    ++asked;
    done(code);
  }
};

// A message is answered inside showMessage, so answer has to be chosen beforehand. The display
// time of a notice is not recorded.
struct FakeDialogs final : Dialogs {
  std::vector<DialogRequest> messages;
  std::vector<std::string> notices;
  bool answer = true;
  void showMessage(const DialogRequest& r, std::function<void(bool)> done) override {
    messages.push_back(r);
    done(answer);
  }
  void showNotifier(const std::string& text, std::chrono::milliseconds) override { notices.push_back(text); }
};

struct FakeHomeFrame final : HomeFrame {
  std::vector<bool> loading;
  void setLoading(bool on) override { loading.push_back(on); }
};

// show() and hide() are only recorded and leave visible as it is; a test sets it itself, or to
// null for a window that gives no answer.
struct FakeWindow final : WindowControl {
  std::optional<bool> visible = true;
  std::vector<std::string> calls;
  std::optional<bool> isVisible() override { return visible; }
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
};

struct FakeTray final : TrayControl {
  int updates = 0;
  int destroyed = 0;
  void update(const TrayState&) override { ++updates; }
  void destroy() override { ++destroyed; }
};

// Exits are only recorded, so the test program keeps running and can check the status.
struct FakeSystem final : AppSystem {
  std::vector<int> exits;
  int backs = 0;
  void exit(int status) override { exits.push_back(status); }
  void back() override { ++backs; }
};

// The subscription server of the bridge tests, started once per test program.
class ProfileServer {
public:
  // The server starts on the first call and is shared until the program ends, so that first call
  // can take several seconds.
  static int port() {
    static ProfileServer server;
    return server.m_port;
  }
  static std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }

private:
  ProfileServer() {
    m_process.start("python3", {QString(LUNVO_APP_SOURCE_DIR) + "/lib/bridge/testdata/http_server.py"});
    // The first line of output is read as the port. If none comes within ten seconds the port
    // stays 0, and requests then fail instead of hanging here.
    if (m_process.waitForReadyRead(10000)) { m_port = m_process.readLine().trimmed().toInt(); }
  }
  ~ProfileServer() {
    // The wait after the kill lets the process end before its QProcess is destroyed.
    m_process.kill();
    m_process.waitForFinished(3000);
  }
  QProcess m_process;
  int m_port = 0;
};

class ControllerFixture : public ::testing::Test {
protected:
  ControllerFixture() {
    QDir().mkpath(dir.filePath("assets"));
    // The files are created empty, so only their presence counts, not their content.
    for (const char* name : {"geoip.ulvidb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
      QFile f(QDir(dir.filePath("assets")).filePath(name));
      (void)f.open(QIODevice::WriteOnly);
    }
    core.setAssetsDir(dir.filePath("assets"));
    // The state and the core are placed in global before the holders and selectors are built on
    // it.
    global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
    global.setTarvoCore(&core);
    holders = std::make_unique<StateHolders>(global);
    selectors = std::make_unique<Selectors>(*holders);
    handler.answer(ActionMethod::initTarvo, true);
    handler.answer(ActionMethod::setState, true);
    handler.answer(ActionMethod::startListener, true);
    handler.answer(ActionMethod::stopListener, true);
    handler.answer(ActionMethod::updateConfig, "");
    handler.answer(ActionMethod::getProxies, proxiesReply());
    commonPrint().setConsole([this](const std::string& line) { console.push_back(line); });
  }
  // The console hook captures this, so it must be removed before the fixture goes; a later log
  // line would otherwise write into a destroyed vector.
  ~ControllerFixture() override { commonPrint().setConsole({}); }

  // The service pointers are filled in before the controller is built from them. On a repeated
  // call the new controller is constructed before the old one is destroyed, so both exist for a
  // moment over the same holders. homeFrame is not passed on here.
  void makeController() {
    services.coreProcess = &process;
    services.systemProxy = &systemProxy;
    services.authorizer = &authorizer;
    services.dialogs = &dialogs;
    services.window = &window;
    services.tray = &tray;
    services.system = &system;
    controller = std::make_unique<AppController>(
        ControllerDeps{*holders, *selectors, core, files, prefs, paths, timers, debouncer}, services);
  }
  void SetUp() override { makeController(); }

  // One select group "Choice" over two proxies, listed by GLOBAL.
  static std::string proxiesReply() {
    // Choice sets hidden to false outright, because the selectors leave out a group without the
    // flag. GLOBAL has no flag and is the group of global mode.
    Json all = {
        {"GLOBAL", {{"name", "GLOBAL"}, {"type", "Selector"}, {"now", "Choice"}, {"all", {"Choice", "A", "B"}}}},
        {"Choice", {{"name", "Choice"}, {"type", "Selector"}, {"now", "A"}, {"all", {"A", "B"}}, {"hidden", false}}},
        {"A", {{"name", "A"}, {"type", "Shadowsocks"}}},
        {"B", {{"name", "B"}, {"type", "Vmess"}}},
    };
    return all.dump();
  }

  // A stored profile with a file; its modification time is set to the given second.
  Profile addStoredProfile(const std::string& id, const std::string& url = "", std::int64_t mtimeSec = 1700000000) {
    Profile p{.id = id, .label = "p" + id, .url = url};
    writeProfileFile(id, mtimeSec);
    holders->profilesProvider.setProfile(p);
    return p;
  }
  void writeProfileFile(const std::string& id, std::int64_t mtimeSec) {
    QString path = *paths.getProfilePath(id);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("proxies: []\n");
    ASSERT_TRUE(f.flush());  // a write at close would move the time again
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(mtimeSec), QFileDevice::FileModificationTime));
  }
  void setCurrent(const std::optional<std::string>& id) { holders->currentProfileIdProvider.set(id); }

  // Lets replies decoded off the event loop come back: the pool's work ends first (on a busy
  // machine it can take longer than any fixed wait), then its results are delivered.
  void settle() {
    // One round is not enough when a delivered reply starts more pool work, so the wait and the
    // delivery alternate a fixed number of times.
    for (int i = 0; i < 20; ++i) {
      QThreadPool::globalInstance()->waitForDone(5000);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }
  bool logged(const std::string& text) const {
    return std::any_of(console.begin(), console.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<UpdateConfigParams> pushes() const {
    std::vector<UpdateConfigParams> out;
    for (const auto& r : handler.of(ActionMethod::updateConfig)) {
      // The request's data is a string that itself holds JSON, so it is parsed once more here.
      Json j = *json::parse(r.data.get<std::string>());
      UpdateConfigParams p;
      // A missing id reads as "?", which keeps it apart from an empty one.
      p.profileId = j.value("profile-id", std::string("?"));
      p.params.isPatch = j["params"]["is-patch"].get<bool>();
      for (const auto& [k, v] : j["params"]["selected-map"].items()) { p.params.selectedMap.set(k, v.get<std::string>()); }
      // A missing or unknown mode reads as rule, so a test cannot tell these cases from a rule
      // that was really sent.
      p.config.mode = enumFromText<Mode>(j["config"].value("mode", std::string("rule"))).value_or(Mode::rule);
      p.config.tun.enable = j["config"].contains("tun") && j["config"]["tun"].value("enable", false);
      if (j["config"].contains("secret")) { p.config.secret = j["config"]["secret"].get<std::string>(); }
      out.push_back(p);
    }
    return out;
  }

  // Declared first, so the folder exists before the paths, key and preferences that use it and is
  // removed after them.
  QTemporaryDir dir;
  FakeTimers timers;
  TarvoMessage messages;
  ScriptedCore handler{timers, messages};
  TarvoCore core{handler};
  GlobalState global{timers};
  std::unique_ptr<StateHolders> holders;
  std::unique_ptr<Selectors> selectors;
  AppPath paths{dir.filePath("data"), dir.filePath("downloads"), dir.filePath("bin"), dir.filePath("run")};
  Request request{[] { return std::string("Lunvo/v1 Platform/linux"); }};
  // Validation answers at once unless the test holds it.
  bool holdValidation = false;
  std::vector<std::function<void(std::string)>> heldValidations;
  int validations = 0;
  // Each validation is counted, held or not. A held one finishes when the test calls its entry in
  // heldValidations; an empty string is the answer given otherwise.
  ProfileFiles files{paths, request,
                     [this](const std::string&, std::function<void(std::string)> done) {
                       ++validations;
                       if (holdValidation) {
                         heldValidations.push_back(std::move(done));
                       } else {
                         done("");
                       }
                     },
                     timers};
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  Debouncer debouncer{timers};
  FakeProcess process;
  FakeSystemProxy systemProxy;
  FakeAuthorizer authorizer;
  FakeDialogs dialogs;
  FakeHomeFrame homeFrame;
  FakeWindow window;
  FakeTray tray;
  FakeSystem system;
  ControllerServices services;
  std::vector<std::string> console;
  // Declared last so that it is destroyed first, while everything it refers to is still alive.
  std::unique_ptr<AppController> controller;
};

}  // namespace lunvo::app::testing
