/*
 * Runs TarvoService over a real local socket against a scripted core process, mostly through the
 * TarvoCore facade. Two clocks are in play: request timeouts follow FakeTimers and move only on
 * advance(), while the socket and the child process run in real time and are awaited with waitFor.
 * Pushes are checked through recording listeners, log output through the captured console lines.
 * Each test gets its own temporary directory for the socket, the core link and the marker files
 * beside it.
 */
#include "bridge/tarvo_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "bridge/tarvo_core.h"
#include "platform/log.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using testing::waitFor;
using namespace std::chrono_literals;

// Flattens each callback into one prefixed string, so a single vector comparison checks kind,
// content and order together.
class RecordingListener final : public AppMessageListener {
public:
  std::vector<std::string> calls;
  void onLog(const Log& l) override { calls.push_back("log:" + l.payload.value_or("")); }
  void onDelay(const Delay& d) override { calls.push_back("delay:" + d.name + "=" + std::to_string(*d.value)); }
  void onRequest(const Connection& c) override { calls.push_back("request:" + c.desc()); }
  void onLoaded(const std::string& name) override { calls.push_back("loaded:" + name); }
};

// Answers from within startCore and starts nothing, so the outcome of reStart() can be checked as
// soon as it returns.
class FakeHelper final : public CoreHelper {
public:
  int starts = 0, stops = 0;
  bool accepts = true;
  void startCore(const QString&, std::function<void(bool)> done) override {
    ++starts;
    done(accepts);
  }
  void stopCore() override { ++stops; }
};

// The service against the fake core, started as the real core would be: the executable
// "LunvoCore" beside the application, one argument, dialing the private socket.
class CoreServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    QString exeDir = dir.filePath("bin");
    QDir().mkpath(exeDir);
    corePath = QDir(exeDir).filePath("LunvoCore");
    // A link rather than the script itself gives each test a corePath of its own: it can be
    // removed without harming the script, and the marker files named after it land in the
    // temporary directory.
    ASSERT_TRUE(QFile::link(QString(LUNVO_APP_SOURCE_DIR) + "/lib/bridge/testdata/fake_core.py", corePath));
    service = std::make_unique<TarvoService>(dir.filePath("run"), corePath, timers, messages);
    core = std::make_unique<TarvoCore>(*service);
    QString assets = dir.filePath("assets");
    QDir().mkpath(assets);
    for (const char* name : {"geoip.ulvidb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
      QFile f(QDir(assets).filePath(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(name);
    }
    core->setAssetsDir(assets);
    core->setOnGeoFailure([](const std::string& e) { FAIL() << e; });
    // The sink captures this fixture, so TearDown has to take it off again.
    commonPrint().setConsole([this](const std::string& l) { console.push_back(l); });
  }
  // The facade goes first because it was built on the service. The sink goes last, so lines logged
  // while the service is destroyed still reach a live console vector.
  void TearDown() override {
    core.reset();
    service.reset();
    commonPrint().setConsole({});
  }
  // reStart() returns before the core has dialed back, hence the wait for the connection.
  void startCore() {
    service->reStart();
    ASSERT_TRUE(waitFor([&] { return service->isConnected(); })) << "the fake core never connected";
  }
  // Compares whole lines, prefix included, so it suits only messages whose full text is known
  // beforehand.
  bool logged(const std::string& text) const {
    return std::find(console.begin(), console.end(), "[Movetta] " + text) != console.end();
  }

  // Declared before the service so that it is destroyed after it; timers and messages also come
  // first, as the service keeps references to them.
  QTemporaryDir dir;
  QString corePath;
  FakeTimers timers;
  TarvoMessage messages;
  std::vector<std::string> console;
  std::unique_ptr<TarvoService> service;
  std::unique_ptr<TarvoCore> core;
};

TEST_F(CoreServiceTest, SocketLivesInPrivateDirectory) {
  ASSERT_TRUE(service->preload());
  QFileInfo socketDir(QFileInfo(service->socketPath()).absolutePath());
  EXPECT_TRUE(socketDir.absoluteFilePath().startsWith(dir.filePath("run")));
  // Masks out the six group and other bits; an empty result means that only the owner has access.
  EXPECT_EQ(socketDir.permissions() & (QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                       QFileDevice::ExeOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
            QFileDevice::Permissions{});
  service->destroy();
  // QFileInfo caches what it read, so without a refresh it would still report the removed
  // directory.
  socketDir.refresh();
  EXPECT_FALSE(socketDir.exists());
}

TEST_F(CoreServiceTest, RequestsBeforeConnectWaitAndRepliesMatchById) {
  std::optional<bool> init, isInit;
  // Both requests are issued with no connection, so their lines sit in m_waiting and are written
  // in this order once the core connects.
  core->isInit([&](bool v) { isInit = v; });
  core->init(dir.filePath("home"), [&](bool v) { init = v; });  // geodata: see the facade tests
  startCore();
  ASSERT_TRUE(waitFor([&] { return isInit.has_value() && init.has_value(); }));
  EXPECT_EQ(isInit, false);  // issued first, so the core answered it before init
  EXPECT_EQ(init, true);
  EXPECT_TRUE(QFile::exists(QDir(dir.filePath("home")).filePath("GeoSite.dat")));
}

TEST_F(CoreServiceTest, OutOfOrderRepliesReachTheirCallers) {
  startCore();
  std::vector<std::string> order;
  core->validateConfig("slow", [&](std::string r) { order.push_back("validate:" + r); });
  core->changeProxy({"G", "A"}, [&](std::string r) { order.push_back("change:" + r); });
  core->validateConfig("bad", [&](std::string r) { order.push_back("validate:" + r); });
  ASSERT_TRUE(waitFor([&] { return order.size() == 3; }));
  // Sent as slow, change, bad but answered as change, bad, slow: each reply must find its caller
  // by id, not by position.
  EXPECT_EQ(order, (std::vector<std::string>{"change:", "validate:yaml: bad config", "validate:"}));
}

TEST_F(CoreServiceTest, TimeOutsGiveFallbackTexts) {
  startCore();
  std::optional<std::string> update;
  std::optional<Result<Delay>> delay;
  core->updateConfig(UpdateConfigParams{}, [&](std::string r) { update = r; });
  core->getDelay("https://t.example/204", "HK", [&](Result<Delay> d) { delay = d; });
  QCoreApplication::processEvents();
  // Reaches the 6 s limit of asyncTestDelay while updateConfig, with 120 s, stays open; the next
  // step of 114 s brings the total to exactly 120.
  timers.advance(6s);
  ASSERT_TRUE(delay && *delay);
  EXPECT_EQ(**delay, (Delay{"HK", "https://t.example/204", -1}));
  EXPECT_FALSE(update);
  timers.advance(114s);
  EXPECT_EQ(update, "内核无响应, 配置下发超时");
  // Entries outlive their timeout for a short while, so the map is empty only after this further
  // step.
  timers.advance(300ms);
  EXPECT_EQ(service->pendingCount(), 0u);
}

TEST_F(CoreServiceTest, LateReplyIsIgnored) {
  startCore();
  // A vector rather than an optional, so that a second callback would show up as a second element.
  std::vector<Result<std::int64_t>> got;
  core->getMemory([&](Result<std::int64_t> m) { got.push_back(m); });
  // Jumps past the 30 s default without running the event loop in between, so the timeout comes
  // before the real reply is read.
  timers.advance(30s);  // the fake core answers 0.3 s of real time later
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value(), 0);
  // The entry is still filed, which means the late reply will find it and has to be refused by the
  // completer.
  EXPECT_EQ(service->pendingCount(), 1u);
  EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const std::string& l) {
    return l.starts_with("[Movetta] 内核无响应: getMemory#") && l.ends_with(" 调用超时, 已回退默认值");
  }));
  QElapsedTimer t;
  t.start();
  // Only keeps the event loop running for 0.7 s of real time, longer than the core's 0.3 s delay,
  // so the reply does arrive before the count is checked again.
  waitFor([&] { return t.elapsed() > 700; }, 2s);
  EXPECT_EQ(got.size(), 1u);
  timers.advance(300ms);
  EXPECT_EQ(service->pendingCount(), 0u);
}

TEST_F(CoreServiceTest, PushesReachListenersInOrder) {
  RecordingListener a, b;
  messages.addListener(&a);
  messages.addListener(&b);
  startCore();
  core->startLog();
  // Waiting for the first listener is enough: each push is handed to both within one loop, before
  // the condition is tested again.
  ASSERT_TRUE(waitFor([&] { return a.calls.size() == 4; }));
  EXPECT_EQ(a.calls, (std::vector<std::string>{"log:hello from core", "delay:HK=42", "request:tcp://h.example/1.2.3.4:443",
                                               "loaded:provider-1"}));
  EXPECT_EQ(b.calls, a.calls);
  messages.removeListener(&b);
}

TEST_F(CoreServiceTest, ProxyGroupsDecodedFromTheCore) {
  startCore();
  std::optional<Result<std::vector<Group>>> groups;
  core->getProxiesGroups([&](Result<std::vector<Group>> g) { groups = std::move(g); });
  ASSERT_TRUE(waitFor([&] { return groups.has_value(); }));
  // Two layers are unwrapped here: the optional says that the callback ran, the Result inside it
  // that decoding succeeded.
  ASSERT_TRUE(*groups) << groups->error();
  const auto& g = **groups;
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].name, "GLOBAL");
  EXPECT_EQ(g[1].name, "Select");
  EXPECT_EQ(g[2].name, "Auto");
  ASSERT_EQ(g[1].all.size(), 2u);  // "missing" has no entry
  EXPECT_EQ(g[1].all[0].name, "Auto");
  EXPECT_EQ(g[1].all[0].now, "JP");
  EXPECT_EQ(g[2].testUrl, "https://t.example/204");
}

TEST_F(CoreServiceTest, NewConnectionSupersedesAndSplitCharactersDecode) {
  startCore();
  QLocalSocket intruder;  // the same user: the only one who can reach the socket
  intruder.connectToServer(service->socketPath());
  ASSERT_TRUE(intruder.waitForConnected(5000));
  std::optional<std::string> reply;
  // Wait until the service took the new connection (the fake core's is then closed).
  ASSERT_TRUE(waitFor([&] {
    core->validateConfig("x", [&](std::string r) { reply = r; });
    QCoreApplication::processEvents();
    return intruder.waitForReadyRead(50);
  }));
  QByteArray line;
  ASSERT_TRUE(waitFor([&] {
    line += intruder.readAll();
    return line.contains('\n');
  }));
  // Several requests may have piled up from the rounds above; the first line is enough, as its id
  // is still pending.
  auto action = json::parse(line.left(line.indexOf('\n')).toStdString());
  ASSERT_TRUE(action);
  std::string id = (*action)["id"];
  QByteArray answer = QByteArray::fromStdString(R"({"id":")" + id + R"(","method":"validateConfig","data":"配置错误"})" + "\r\n");
  // The first character is the three bytes E9 85 8D. Cutting one byte in leaves E9 in the first
  // write and 85 8D in the second, which would decode wrongly if each read were decoded by itself.
  qsizetype cut = answer.indexOf("\xe9\x85\x8d") + 1;  // inside the first character
  intruder.write(answer.left(cut));
  intruder.flush();
  // Gives the service a chance to read the first half by itself before the rest is written.
  QCoreApplication::processEvents();
  intruder.write(answer.mid(cut));
  intruder.flush();
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, "配置错误");
}

TEST_F(CoreServiceTest, CoreExitIsLogged) {
  std::optional<int> exitCode;
  // The lambda stays connected after the local is gone. That holds because the service's
  // destructor disconnects the process before ending it, so coreExited is not emitted during
  // TearDown.
  QObject::connect(service.get(), &TarvoService::coreExited, [&](int c) { exitCode = c; });
  startCore();
  core->requestGc();
  ASSERT_TRUE(waitFor([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 3);
  EXPECT_TRUE(logged("内核进程已退出, exitCode: 3"));
  EXPECT_TRUE(logged("内核输出: going away"));
  // The finished handler clears m_process before it emits coreExited, so this already holds once
  // the exit code is seen.
  EXPECT_FALSE(service->hasOwnProcess());
}

TEST_F(CoreServiceTest, MissingCoreBinaryLogsStartFailure) {
  QFile::remove(corePath);
  service->reStart();
  // A process that fails to start reports through errorOccurred and emits no coreExited, so the
  // log line is what there is to wait for.
  ASSERT_TRUE(waitFor([&] {
    return std::any_of(console.begin(), console.end(),
                       [](const std::string& l) { return l.starts_with("[Movetta] 内核启动失败: "); });
  }));
}

TEST_F(CoreServiceTest, HelperStartsCoreWithoutChildProcess) {
  FakeHelper helper;
  service->setHelper(&helper);
  service->reStart();
  EXPECT_EQ(helper.starts, 1);
  EXPECT_FALSE(service->hasOwnProcess());
  service->shutdown();
  // One stop, not two: reStart() calls shutdown() only when there is a child process to end, and
  // here there was none.
  EXPECT_EQ(helper.stops, 1);
}

TEST_F(CoreServiceTest, RefusedHelperStartFallsBackToOwnProcess) {
  FakeHelper helper;
  helper.accepts = false;
  service->setHelper(&helper);
  std::optional<bool> isInit;
  core->isInit([&](bool v) { isInit = v; });
  service->reStart();
  EXPECT_EQ(helper.starts, 1);
  // The refusal arrives inside reStart(), so the child process object exists at once, though the
  // core has yet to connect.
  EXPECT_TRUE(service->hasOwnProcess());
  ASSERT_TRUE(waitFor([&] { return isInit.has_value(); })) << "the own core answers";
  service->shutdown();
  EXPECT_EQ(helper.stops, 1) << "the helper is asked to stop whoever started the core";
}

TEST_F(CoreServiceTest, ShutdownEndsOwnCoreAndRequestsWaitForNextCore) {
  startCore();
  std::optional<int> exitCode;
  QObject::connect(service.get(), &TarvoService::coreExited, [&](int c) { exitCode = c; });
  EXPECT_TRUE(service->shutdown());
  EXPECT_FALSE(service->isConnected());
  // waitForFinished() delivers the finished signal while it blocks, so the exit code is set
  // without a turn of the event loop.
  EXPECT_TRUE(exitCode.has_value()) << "the ended core is reaped before shutdown returns";
  ASSERT_TRUE(waitFor([&] { return exitCode.has_value(); }));
  std::optional<bool> isInit;
  core->isInit([&](bool v) { isInit = v; });
  // shutdown() leaves the server listening, so the next core dials the same socket path and
  // receives the isInit line queued meanwhile.
  startCore();
  ASSERT_TRUE(waitFor([&] { return isInit.has_value(); }));
  EXPECT_EQ(isInit, false);
}

// Stopping gives our own core the time it needs to tidy up (its TUN routes), and reaps it
// before returning.
TEST_F(CoreServiceTest, ShutdownLetsOwnCoreEndByItself) {
  startCore();
  std::optional<int> exitCode;
  QObject::connect(service.get(), &TarvoService::coreExited, [&](int c) { exitCode = c; });
  EXPECT_TRUE(service->shutdown());
  // The scripted core leaves this file when it ends by itself and writes into it what made it
  // stop.
  QFile ended(corePath + ".ended");
  ASSERT_TRUE(ended.open(QIODevice::ReadOnly)) << "the core was killed before it could tidy up";
  const QByteArray reason = ended.readAll();
  // Either reason is right: shutdown closes the channel and then sends SIGTERM, and which one the
  // core notices first is a matter of timing.
  EXPECT_TRUE(reason == "closed" || reason == "SIGTERM") << reason.toStdString();
  ASSERT_TRUE(waitFor([&] { return exitCode.has_value(); }));
  EXPECT_EQ(exitCode, 0);
}

// A core that does not end within the bound is killed, and shutdown still returns with it
// gone.
TEST_F(CoreServiceTest, ShutdownKillsOwnCoreThatDoesNotEndWithinTheBound) {
  // The empty marker makes the scripted core ignore both requests to end; it is put in place
  // before the core starts.
  QFile stubborn(corePath + ".stubborn");
  ASSERT_TRUE(stubborn.open(QIODevice::WriteOnly));
  stubborn.close();
  startCore();
  std::optional<int> exitCode;
  QObject::connect(service.get(), &TarvoService::coreExited, [&](int c) { exitCode = c; });
  // Blocks for the full 4000 ms of real time, since waitForFinished() does not follow the fake
  // timers.
  EXPECT_TRUE(service->shutdown());
  // A killed process gets no chance to write the file, so its absence shows that the core did not
  // end by itself.
  EXPECT_FALSE(QFile::exists(corePath + ".ended"));
  ASSERT_TRUE(waitFor([&] { return exitCode.has_value(); })) << "the stubborn core is still running";
  EXPECT_TRUE(logged("the core did not end within " + std::to_string(kCoreStopBoundMs) + " ms; killing it"));
}

}  // namespace
}  // namespace lunvo::app
