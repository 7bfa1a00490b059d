/*
 * Runs HelperClient against two kinds of peer: a copied helper binary with a small test core, and
 * plain TCP servers that answer on the helper's port without being the helper. The fixture builds
 * the helper's world in a temporary folder, waits until a ping succeeds, and then checks starts
 * and stops through files the test core leaves in the records folder. Its tests are compiled only
 * when LUNVO_HELPER_BINARY is defined, while the impostor tests need no binary. Client calls are
 * asynchronous, so the tests wait for a callback before they judge a result.
 */
#include "helper/helper_client.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <signal.h>

#include "testing/netns.h"
#include "testing/root_folder.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using testing::waitFor;

using testing::copyExecutable;
using testing::RootFolder;

// Turns one callback-style call into a value. An empty optional means that no answer came in time,
// so comparing the result with false also proves that the client did answer.
std::optional<bool> await(const std::function<void(HelperClient::Done)>& call) {
  std::optional<bool> out;
  call([&](bool ok) { out = ok; });
  EXPECT_TRUE(waitFor([&] { return out.has_value(); }));
  return out;
}

#ifdef LUNVO_HELPER_BINARY
class HelperClientTest : public ::testing::Test {
protected:
  // The order matters: the files and the control socket must exist before the helper is started,
  // and the tests may run only once it answers a ping.
  void SetUp() override {
    if (!ns.error().empty()) { GTEST_SKIP() << ns.error(); }
    ASSERT_FALSE(dir.path().isEmpty());
    ASSERT_TRUE(copyExecutable(LUNVO_HELPER_BINARY, dir / "LunvoHelperService"));
    ASSERT_TRUE(copyExecutable(LUNVO_HELPER_TEST_CORE, dir / "LunvoCore"));
    QDir(dir.path()).mkdir("records");
    // Qt gives each class of user one hex digit, so 0x7777 opens the folder to all. The cores run
    // as nobody and could not write their records into root's folder otherwise.
    QFile::setPermissions(dir / "records", QFile::Permissions(0x7777));
    ASSERT_TRUE(control.listen(dir / "control.sock"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LUNVO_HELPER_TOKEN_FILE", dir / "state/token");
    env.insert("LUNVO_HELPER_ALLOWED_UID", "65534");  // the stand-in cores run as nobody
    helper.setProcessEnvironment(env);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(dir / "LunvoHelperService", {});
    ASSERT_TRUE(helper.waitForStarted(5000));
    // A started process is not yet a serving one. The token file is awaited first, then pings are
    // repeated until one is true.
    ASSERT_TRUE(waitFor([&] {
      if (!QFile::exists(dir / "state/token")) { return false; }
      return await([&](auto done) { client.pingHelper(done); }).value_or(false);
    })) << helper.readAll().toStdString();
  }
  void TearDown() override {
    helper.kill();
    helper.waitForFinished(5000);
    // SIGKILL gives the helper no chance to end its core, so the cores are killed here by the
    // process id in their record names. The prefix "started-" has 8 characters, so "started-4321"
    // gives 4321.
    for (const auto& name : QDir(dir / "records").entryList({"started-*"})) {
      ::kill(name.mid(8).toInt(), SIGKILL);
    }
  }
  QStringList records(const QString& prefix) { return QDir(dir / "records").entryList({prefix + "*"}); }

  // Members are built in this order and destroyed in reverse, so the namespace and the folder
  // outlive the socket, the helper and the client.
  testing::OwnNetworkNamespace ns;
  RootFolder dir;
  QLocalServer control;
  QProcess helper;
  HelperClient client{systemTimers(), dir / "state/token"};
};

TEST_F(HelperClientTest, StartsByTheSocketPathAndStops) {
  auto started = await([&](auto done) { client.startCoreByHelper(dir / "LunvoCore", control.fullServerName(), done); });
  EXPECT_EQ(started, true);
  // The record is written by the core, not by the helper that answers the start, so it can appear
  // after the answer.
  ASSERT_TRUE(waitFor([&] { return records("started-").size() == 1; }));
  QFile record(dir / "records/" + records("started-").at(0));
  ASSERT_TRUE(record.open(QIODevice::ReadOnly));
  EXPECT_TRUE(record.readAll().contains(("arg=" + control.fullServerName() + "\n").toUtf8()));
  EXPECT_EQ(await([&](auto done) { client.stopCoreByHelper(done); }), true);
  EXPECT_TRUE(waitFor([&] { return records("ended-").size() == 1; }));
  // With nothing running a stop still succeeds.
  EXPECT_EQ(await([&](auto done) { client.stopCoreByHelper(done); }), true);
}

TEST_F(HelperClientTest, RefusedStartsAreFalse) {
  // Another program than the core beside the helper, and an argument that is no socket of ours.
  EXPECT_EQ(await([&](auto done) { client.startCoreByHelper("/bin/true", control.fullServerName(), done); }), false);
  EXPECT_EQ(await([&](auto done) { client.startCoreByHelper(dir / "LunvoCore", "7890", done); }), false);
  EXPECT_TRUE(records("started-").isEmpty());
}

// SetUp has already had a true ping from this helper, so a false here is due to the token file and
// not to a helper that is down.
TEST_F(HelperClientTest, WithoutTheTokenNothingIsServed) {
  QFile wrong(dir / "wrong-token");
  ASSERT_TRUE(wrong.open(QIODevice::WriteOnly));
  wrong.write(QByteArray(64, 'a'));
  wrong.close();
  HelperClient stranger(systemTimers(), dir / "wrong-token");
  EXPECT_EQ(await([&](auto done) { stranger.pingHelper(done); }), false);
  HelperClient noToken(systemTimers(), dir / "missing");
  EXPECT_EQ(await([&](auto done) { noToken.startCoreByHelper(dir / "LunvoCore", control.fullServerName(), done); }),
            false);
  EXPECT_TRUE(records("started-").isEmpty());
}
#endif

// Answers on the helper's port that are not the helper's: each ping must be false.
struct ImpostorCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::optional<QByteArray> reply;  // none: accepts and never answers
};

class HelperImpostorTest : public ::testing::TestWithParam<ImpostorCase> {};

TEST_P(HelperImpostorTest, PingIsFalse) {
  testing::OwnNetworkNamespace ns;
  if (!ns.error().empty()) { GTEST_SKIP() << ns.error(); }
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, kHelperPort));
  std::optional<QByteArray> reply = GetParam().reply;
  bool asked = false;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = server.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, reply, &asked] {
      asked = true;
      s->readAll();
      if (reply) {
        s->write(*reply);
        // The socket closes only after the pending reply has been written.
        s->disconnectFromHost();
      }
    });
  });
  FakeTimers timers;
  HelperClient client(timers, "/nonexistent");
  std::optional<bool> out;
  client.pingHelper([&](bool ok) { out = ok; });
  if (!reply) {
    // Nothing but the time-out ends it, at 2 s.
    ASSERT_TRUE(waitFor([&] { return asked; }));
    // The request has reached the server by now, so the client is waiting for a reply. The fake
    // clock then moves 1999 ms without an answer, and 1 ms more must bring it.
    EXPECT_FALSE(out.has_value());
    timers.advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(out.has_value());
    timers.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
  EXPECT_EQ(out, false);
}

// Each case breaks one thing: a body of the right length but another text, the right version with
// one byte more (8 instead of 7), the right version under status 403, or no reply.
INSTANTIATE_TEST_SUITE_P(
    Helper, HelperImpostorTest,
    ::testing::Values(
        ImpostorCase{"other_version", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n1234567"},
        ImpostorCase{"version_with_line_end",
                     QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n") + kHelperVersion +
                         "\n"},
        ImpostorCase{"version_with_other_status",
                     QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\nConnection: close\r\n\r\n") +
                         kHelperVersion},
        ImpostorCase{"silent", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(HelperClientNoHelper, PingWithNothingListeningIsFalse) {
  testing::OwnNetworkNamespace ns;
  if (!ns.error().empty()) { GTEST_SKIP() << ns.error(); }
  HelperClient client(systemTimers(), "/nonexistent");
  EXPECT_EQ(await([&](auto done) { client.pingHelper(done); }), false);
}

}  // namespace
}  // namespace lunvo::app
