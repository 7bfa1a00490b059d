#include "helper/helper_install.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "helper/helper_client.h"
#include "helper/helper_core.h"
#include "platform/app_path.h"
#include "testing/netns.h"
#include "testing/root_folder.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using testing::copyExecutable;
using testing::readFile;
using testing::RootFolder;
using testing::waitFor;
using testing::writeFile;

constexpr unsigned kUid = 65534;  // nobody: a user that exists everywhere

// The same folder is changed step by step, so the order matters: each check relies on the owner
// and mode left by the lines before it.
TEST(PortableFolderTest, OnlyAFolderRootOwnsAloneUpToTheTop) {
  RootFolder dir;
  ASSERT_FALSE(dir.path().isEmpty());
  QDir(dir.path()).mkpath("app");
  EXPECT_FALSE(isPortableFolder(dir / "app"));
  EXPECT_TRUE(isPortableFolder("/tmp")) << "writable by others";
  // A folder that can't be examined counts as portable, which rules out an installation from it.
  EXPECT_TRUE(isPortableFolder(dir / "missing"));
  ASSERT_EQ(::chmod((dir / "app").toLocal8Bit().constData(), 0775), 0);
  EXPECT_TRUE(isPortableFolder(dir / "app")) << "writable by its group";
  // The mode is put back so that the group's write right can't be the cause of the next result.
  ASSERT_EQ(::chmod((dir / "app").toLocal8Bit().constData(), 0755), 0);
  // app/bin is made before app changes hands and stays root's own. The check below can therefore
  // be true only because the parents are examined too.
  QDir(dir.path()).mkpath("app/bin");
  ASSERT_EQ(::chown((dir / "app").toLocal8Bit().constData(), kUid, kUid), 0);
  EXPECT_TRUE(isPortableFolder(dir / "app/bin")) << "a folder above is the user's";
  AppPath path(dir.path(), dir.path(), dir / "app/bin", dir.path());
  EXPECT_TRUE(path.isPortable());
}

#ifdef LUNVO_HELPER_BINARY
// The installation against stand-ins for pkexec (runs the script as this root process) and
// systemctl (records its arguments, answers from files), in a network namespace of the test
// so that the helper's port is the test's own.
class HelperInstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!ns.error().empty()) { GTEST_SKIP() << ns.error(); }
    ASSERT_FALSE(dir.path().isEmpty());
    QDir d(dir.path());
    // Only opt is made here; opt/lunvo-helper is left for the script to create.
    for (const char* sub : {"app", "bin", "units", "state", "opt"}) { ASSERT_TRUE(d.mkpath(sub)); }
    ASSERT_TRUE(copyExecutable(LUNVO_HELPER_BINARY, dir / "app/LunvoHelperService"));
    ASSERT_TRUE(copyExecutable(LUNVO_HELPER_TEST_CORE, dir / "app/LunvoCore"));
    ASSERT_TRUE(copyExecutable(QString(LUNVO_APP_SOURCE_DIR) + "/lib/helper/lunvo-install-helper.sh",
                               dir / "app/lunvo-install-helper.sh"));
    ASSERT_TRUE(QFile::copy(LUNVO_HELPER_UNIT_FILE, dir / "app/LunvoHelperService.service"));
    // An old token lies in place so that the installation test can see it removed.
    ASSERT_TRUE(writeFile(dir / "state/token", "old"));
    // Writes one argument per line before it looks for the refuse file, so pkexec.args exists even
    // after a refusal, and its absence proves that pkexec was never run. Without a refusal it
    // becomes the script and passes on the script's exit code. In these expressions / binds
    // tighter than +, so each path is complete before it is joined to the text.
    stub("pkexec", "printf '%s\\n' \"$@\" > " + dir / "pkexec.args" + "\n[ -f " + dir / "refuse" +
                       " ] && exit 126\nexec \"$@\"");
    // Appends each call to the log. With the active file present, is-active prints its content and
    // exits with 0; without it, it prints "inactive" and exits with 3. show prints the loadstate
    // file or "not-found". Other commands only get logged and succeed, so no unit is really
    // started.
    stub("systemctl", "echo \"$*\" >> " + dir / "systemctl.log" +
                          "\ncase \"$1\" in\n"
                          "  is-active) cat " + dir / "active" + " 2>/dev/null || echo inactive; "
                          "[ -f " + dir / "active" + " ] && exit 0; exit 3 ;;\n"
                          "  show) cat " + dir / "loadstate" + " 2>/dev/null || echo not-found ;;\n"
                          "esac\nexit 0");
    env.insert("PATH", dir / "bin:" + env.value("PATH"));
  }
  void stub(const QString& name, const QString& body) {
    // 0x7755 is Qt's form, one hex digit each for owner, user, group and others: all may read and
    // run the file, and only the owner may write it.
    ASSERT_TRUE(writeFile(dir / "bin/" + name, ("#!/bin/sh\n" + body + "\n").toUtf8(), QFile::Permissions(0x7755)));
  }
  HelperInstallPaths paths() const {
    return HelperInstallPaths{dir / "app", dir / "opt/lunvo-helper", dir / "units", dir / "state/token"};
  }
  // The installer is local but must live until the answer is in, because its callbacks use it. The
  // wait therefore happens here and not in the tests.
  Result<void> registerService() {
    HelperInstaller installer(client, paths(), kUid, systemTimers(), env);
    std::optional<Result<void>> out;
    installer.registerService([&](Result<void> r) { out = std::move(r); });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, std::chrono::seconds(30)));
    return out.value_or(std::unexpected(std::string("no answer")));
  }
  AuthorizeCode authorizeCore() {
    HelperInstaller installer(client, paths(), kUid, systemTimers(), env);
    std::optional<AuthorizeCode> out;
    installer.authorizeCore([&](AuthorizeCode c) { out = c; });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, std::chrono::seconds(30)));
    return out.value_or(AuthorizeCode::none);
  }
  // One entry for each call, in the order they were made, with the arguments joined by spaces.
  QStringList systemctlCalls() { return QString::fromUtf8(readFile(dir / "systemctl.log")).split('\n', Qt::SkipEmptyParts); }
  // Something answering the helper's ping as the helper does.
  void answerPings(QTcpServer& server) {
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, kHelperPort));
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
      QTcpSocket* s = server.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
        s->readAll();
        // The body must be exactly kHelperVersion and its length must match the 7 in the header,
        // or the client will not take this server for the helper.
        s->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n") + kHelperVersion);
        s->disconnectFromHost();
      });
    });
  }

  // Declared first, so the namespace exists before the other members and is left only after they
  // are gone.
  testing::OwnNetworkNamespace ns;
  RootFolder dir;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  HelperClient client{systemTimers(), dir / "state/token"};
};

TEST_F(HelperInstallTest, InstallsForTheUserAndStartsTheUnit) {
  EXPECT_EQ(authorizeCore(), AuthorizeCode::success);
  // The script's path comes first, followed by its five arguments: source folder, install folder,
  // user id, unit folder and token file.
  EXPECT_EQ(QString::fromUtf8(readFile(dir / "pkexec.args")).split('\n', Qt::SkipEmptyParts),
            (QStringList{dir / "app/lunvo-install-helper.sh", dir / "app", dir / "opt/lunvo-helper", "65534",
                         dir / "units", dir / "state/token"}));
  for (const char* f : {"LunvoHelperService", "LunvoCore"}) {
    QFileInfo info(dir / "opt/lunvo-helper/" + f);
    EXPECT_TRUE(info.exists()) << f;
    EXPECT_EQ(info.ownerId(), 0u) << f;
    EXPECT_EQ(readFile(info.filePath()), readFile(dir / "app/" + f)) << f;
    EXPECT_EQ(info.permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions()) << f;
  }
  QString unit = QString::fromUtf8(readFile(dir / "units/LunvoHelperService.service"));
  EXPECT_TRUE(unit.contains("\nExecStart=" + dir / "opt/lunvo-helper/LunvoHelperService\n")) << unit.toStdString();
  // The path in the unit file has to be replaced, not added as a second line.
  EXPECT_EQ(unit.count("ExecStart="), 1);
  QString dropIn = QString::fromUtf8(readFile(dir / "units/LunvoHelperService.service.d/user.conf"));
  EXPECT_TRUE(dropIn.contains("[Service]\nEnvironment=LUNVO_HELPER_ALLOWED_UID=65534\n")) << dropIn.toStdString();
  EXPECT_TRUE(dropIn.contains("Environment=LUNVO_HELPER_TOKEN_FILE=" + dir / "state/token\n"));
  EXPECT_FALSE(QFile::exists(dir / "state/token")) << "a new installation gets a new token";
  // The first pair comes from authorizeCore's check and the second from registerService's own.
  // With no active file and no loadstate file both end as none, so the script runs and adds the
  // last three calls.
  EXPECT_EQ(systemctlCalls(),
            (QStringList{"is-active LunvoHelperService", "show --property=LoadState --value LunvoHelperService",
                         "is-active LunvoHelperService", "show --property=LoadState --value LunvoHelperService",
                         "stop LunvoHelperService", "daemon-reload", "enable --now LunvoHelperService"}));
}

TEST_F(HelperInstallTest, AnotherProgramOnThePortIsReportedNeverEnded) {
  QProcess other;
  // The port is written out here and must stay equal to kHelperPort. "ready" is printed only after
  // listen, so once it has been read the port is surely taken.
  other.start("python3", {"-c", "import socket, time\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', 53725))\n"
                                "s.listen()\n"
                                "print('ready', flush=True)\n"
                                "time.sleep(60)\n"});
  ASSERT_TRUE(other.waitForReadyRead(10000));
  auto r = registerService();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("port busy: 127.0.0.1:53725 is held by")) << r.error();
  EXPECT_EQ(other.state(), QProcess::Running);
  // Together with the missing core below, this shows that the script gives up before it copies
  // anything or touches systemd.
  EXPECT_FALSE(systemctlCalls().contains("daemon-reload"));
  EXPECT_FALSE(QFile::exists(dir / "opt/lunvo-helper/LunvoCore"));
  other.kill();
  other.waitForFinished(2000);
}

TEST_F(HelperInstallTest, OurOwnHelperOnThePortIsEnded) {
  // The old helper must run from the very folder that is installed to, as an earlier installation
  // would have left it.
  ASSERT_TRUE(QDir(dir.path()).mkpath("opt/lunvo-helper"));
  ASSERT_TRUE(copyExecutable(LUNVO_HELPER_BINARY, dir / "opt/lunvo-helper/LunvoHelperService"));
  ASSERT_TRUE(copyExecutable(LUNVO_HELPER_TEST_CORE, dir / "opt/lunvo-helper/LunvoCore"));
  QProcess old;
  QProcessEnvironment oldEnv = env;
  oldEnv.insert("LUNVO_HELPER_TOKEN_FILE", dir / "state/token");
  oldEnv.insert("LUNVO_HELPER_ALLOWED_UID", "65534");
  ASSERT_TRUE(writeFile(dir / "state/token", ""));  // replaced by the old helper's own
  old.setProcessEnvironment(oldEnv);
  old.start(dir / "opt/lunvo-helper/LunvoHelperService", {});
  ASSERT_TRUE(old.waitForStarted(5000));
  ASSERT_TRUE(waitFor([&] {
    std::optional<bool> ok;
    client.pingHelper([&](bool b) { ok = b; });
    waitFor([&] { return ok.has_value(); });
    return ok.value_or(false);
  })) << "the old helper never answered";
  // The active file is missing, so checkService never pings and the installation goes ahead,
  // although the old helper does answer. With that file, registerService would return at once and
  // replace nothing.
  auto r = registerService();
  EXPECT_TRUE(r) << (r ? "" : r.error());
  EXPECT_TRUE(waitFor([&] { return old.state() == QProcess::NotRunning; })) << "our own helper is ended to free its port";
  EXPECT_TRUE(systemctlCalls().contains("enable --now LunvoHelperService"));
}

TEST_F(HelperInstallTest, PortableSetUpIsUnsupportedWithoutAPrompt) {
  // Giving the application folder to the user is enough to make it portable.
  ASSERT_EQ(::chown((dir / "app").toLocal8Bit().constData(), kUid, kUid), 0);
  EXPECT_EQ(authorizeCore(), AuthorizeCode::unsupported);
  EXPECT_FALSE(QFile::exists(dir / "pkexec.args"));
}

TEST_F(HelperInstallTest, RefusedAuthorisationIsAnError) {
  ASSERT_TRUE(writeFile(dir / "refuse", ""));
  EXPECT_EQ(authorizeCore(), AuthorizeCode::error);
  // AuthorizeCode carries no text, so the reason can be checked only through registerService.
  auto r = registerService();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the administrator authorisation was refused");
  EXPECT_FALSE(QFile::exists(dir / "opt/lunvo-helper/LunvoCore"));
}

struct StatusCase {
  std::string name;
  std::optional<QByteArray> active;  // what "is-active" prints with status 0; none: "inactive", 3
  QByteArray loadState;
  // Whether a fake helper listens on the port. If not, the ping finds nobody there.
  bool helperAnswers;
  WindowsHelperServiceStatus status;
};

class HelperStatusTest : public HelperInstallTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HelperStatusTest, FromSystemctlAndThePing) {
  const StatusCase& c = GetParam();
  if (c.active) { ASSERT_TRUE(writeFile(dir / "active", *c.active)); }
  ASSERT_TRUE(writeFile(dir / "loadstate", c.loadState));
  QTcpServer fake;
  if (c.helperAnswers) { answerPings(fake); }
  HelperInstaller installer(client, paths(), kUid, systemTimers(), env);
  std::optional<WindowsHelperServiceStatus> out;
  installer.checkService([&](WindowsHelperServiceStatus s) { out = s; });
  ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
  EXPECT_EQ(*out, c.status);
  // The fake server is still listening, so the second check inside authorizeCore also gives
  // running and pkexec is not needed.
  if (c.status == WindowsHelperServiceStatus::running) {
    EXPECT_EQ(authorizeCore(), AuthorizeCode::none);
    EXPECT_FALSE(QFile::exists(dir / "pkexec.args"));
  }
}

// The core service's start through the helper: asked only while the helper runs, with the
// installed core; the helper's refusal is reported, so the service starts its own core.
TEST_F(HelperInstallTest, CoreStarterAsksTheRunningHelperForTheInstalledCore) {
  struct Case {
    bool active;
    QByteArray startStatus;  // what the fake helper answers a start with
    bool started;
  };
  for (const Case& c : {Case{false, "200 OK", false}, Case{true, "200 OK", true}, Case{true, "403 Forbidden", false}}) {
    SCOPED_TRACE(c.active ? "active " + c.startStatus.toStdString() : "inactive");
    // The three cases share one fixture, so the state of the one before has to be cleared.
    QFile::remove(dir / "active");
    if (c.active) { ASSERT_TRUE(writeFile(dir / "active", "active")); }
    // Made anew for each case and closed at its end, which frees the port for the next listen.
    QTcpServer fake;
    QList<QByteArray> requests;
    ASSERT_TRUE(fake.listen(QHostAddress::LocalHost, kHelperPort));
    QObject::connect(&fake, &QTcpServer::newConnection, [&] {
      QTcpSocket* s = fake.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] {
        const QByteArray request = s->readAll();
        requests.push_back(request);
        // Pings get a good answer in each case, so only the active file decides whether the helper
        // counts as running. startStatus affects just the other requests.
        const bool ping = request.startsWith("GET /ping");
        const QByteArray body = ping ? QByteArray(kHelperVersion) : QByteArray();
        s->write("HTTP/1.1 " + (ping ? QByteArray("200 OK") : c.startStatus) + "\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
      });
    });
    HelperInstaller installer(client, paths(), kUid, systemTimers(), env);
    HelperCoreStarter starter(installer, client);
    std::optional<bool> out;
    starter.startCore("/run/user/1000/lunvo/core.sock", [&](bool ok) { out = ok; });
    ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
    EXPECT_EQ(*out, c.started);
    // In the inactive case the fake would have answered, so the absence of a start request is the
    // starter's own decision.
    const bool asked = std::any_of(requests.begin(), requests.end(), [](const QByteArray& r) { return r.startsWith("POST /start"); });
    EXPECT_EQ(asked, c.active) << "a helper that does not run is not asked";
    if (asked) {
      const QByteArray start = *std::find_if(requests.begin(), requests.end(),
                                             [](const QByteArray& r) { return r.startsWith("POST /start"); });
      // The path must be that of the installed copy, not of the core in the application folder.
      EXPECT_TRUE(start.contains((installer.installedCorePath()).toUtf8())) << start.toStdString();
      EXPECT_TRUE(start.contains("/run/user/1000/lunvo/core.sock")) << start.toStdString();
    }
  }
}

// installed_stopped lets the fake helper answer although the unit is inactive: the result must
// still be presence, since a ping counts only for an active unit. active_not_answering is the
// reverse, an active unit without an answer.
INSTANTIATE_TEST_SUITE_P(
    Helper, HelperStatusTest,
    ::testing::Values(StatusCase{"running", "active", "loaded", true, WindowsHelperServiceStatus::running},
                      StatusCase{"active_not_answering", "active", "loaded", false,
                                 WindowsHelperServiceStatus::presence},
                      StatusCase{"installed_stopped", std::nullopt, "loaded", true,
                                 WindowsHelperServiceStatus::presence},
                      StatusCase{"not_installed", std::nullopt, "not-found", false, WindowsHelperServiceStatus::none}),
    [](const auto& info) { return info.param.name; });
#endif

}  // namespace
}  // namespace lunvo::app
