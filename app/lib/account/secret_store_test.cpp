/*
 * Exercises the desktop secret store in two settings: against a real keyring daemon, and with no
 * session bus to reach. For the first, a parent test starts this same program again under a
 * private session bus and home folder, where the disabled child test does the work and reports
 * through its exit code and output. The second runs in this process and expects the preference
 * file to take over. Helpers turn the callback calls into blocking ones.
 */
#include "account/secret_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"

namespace lunvo::app::account {
namespace {

using lunvo::app::testing::waitFor;

// The secret store's client runs in a child of this program under its own session bus, where
// a throw-away gnome-keyring answers; the child's folder comes in this variable.
constexpr const char* kChildDir = "LUNVO_SECRET_STORE_TEST_DIR";
// Exit code by which both the shell script and the child test tell the parent to skip rather than
// fail.
constexpr int kNoSecretService = 77;

// False means either a refused store or no answer within 30 seconds; the second also records a
// test failure.
bool storeAndWait(SecretStore& s, const std::string& key, const std::string& value) {
  std::optional<bool> ok;
  s.store(key, value, [&](bool v) { ok = v; });
  EXPECT_TRUE(waitFor([&] { return ok.has_value(); }, std::chrono::seconds(30)));
  return ok.value_or(false);
}

std::optional<std::string> lookupAndWait(SecretStore& s, const std::string& key) {
  // The outer optional tells whether the callback ran, the inner one is its answer, so a missing
  // key still ends the wait.
  std::optional<std::optional<std::string>> v;
  s.lookup(key, [&](std::optional<std::string> r) { v = std::move(r); });
  EXPECT_TRUE(waitFor([&] { return v.has_value(); }, std::chrono::seconds(30)));
  return v ? *v : std::nullopt;
}

bool removeAndWait(SecretStore& s, const std::string& key) {
  std::optional<bool> ok;
  s.remove(key, [&](bool v) { ok = v; });
  EXPECT_TRUE(waitFor([&] { return ok.has_value(); }, std::chrono::seconds(30)));
  return ok.value_or(false);
}

// Mode 0600 passes and 0640 fails; execute bits are not looked at.
bool ownerOnly(const QString& path) {
  const auto p = QFile::permissions(path);
  return p.testFlag(QFileDevice::ReadOwner) &&
         !(p & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
}

// Run only as the child of KeepsSecretsInTheDesktopSecretStore.
TEST(SecretStoreChild, DISABLED_RoundTrip) {
  const QString dir = qEnvironmentVariable(kChildDir);
  ASSERT_FALSE(dir.isEmpty());
  FileSecretBox box(dir + "/.key");
  Preferences prefs(dir + "/prefs.json", box);
  // An older run kept the token in the file; once the secret store holds it the file copy goes.
  prefs.setString("auth_token", "tok-old");
  {
    DesktopSecretStore store(prefs);
    ASSERT_TRUE(storeAndWait(store, "auth_token", "tok-secret"));
    // With the file in use the rest would prove nothing about the keyring, so the process leaves
    // at once with the skip code.
    if (store.usingFallback()) {
      std::fprintf(stderr, "no Secret Service answered\n");
      std::exit(kNoSecretService);
    }
    EXPECT_EQ(prefs.getString("auth_token").value_or(""), "");
    QFile f(prefs.filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains("tok-secret"));
    ASSERT_TRUE(storeAndWait(store, "password", "pw-secret"));
  }
  DesktopSecretStore again(prefs);  // another instance reads the keyring, not memory
  EXPECT_EQ(lookupAndWait(again, "auth_token"), "tok-secret");
  EXPECT_EQ(lookupAndWait(again, "password"), "pw-secret");
  // Removing one key must leave the other; the removed one may read as absent or as empty.
  EXPECT_TRUE(removeAndWait(again, "auth_token"));
  EXPECT_EQ(lookupAndWait(again, "auth_token").value_or(""), "");
  EXPECT_EQ(lookupAndWait(again, "password"), "pw-secret");
  // Had the file taken over, the lookups above could have been answered without the keyring.
  EXPECT_FALSE(again.usingFallback());
}

TEST(SecretStoreTest, KeepsSecretsInTheDesktopSecretStore) {
  const QString bus = QStandardPaths::findExecutable("dbus-run-session");
  const QString keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (bus.isEmpty() || keyring.isEmpty()) { GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed"; }
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QDir(home.path()).mkpath("run");
  QFile::setPermissions(home.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QDir(home.path()).mkpath("data");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
  env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
  env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
  env.insert(kChildDir, home.filePath("data"));
  // Dropping the inherited address keeps the child off the user's own session bus;
  // dbus-run-session sets a new one.
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // A login keyring created and unlocked with a throw-away password (an empty one makes the
  // daemon ask a prompter, which a headless test has not), serving only secrets.
  const QString script = QStringLiteral(
                             "printf 'lunvo-test' | %1 --unlock --components=secrets >/dev/null 2>&1 || exit %2; "
                             "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=SecretStoreChild.DISABLED_RoundTrip")
                             .arg(keyring)
                             .arg(kNoSecretService);
  // The program path after the script becomes $0 there, so exec replaces the shell with this test
  // program and its exit code comes back through dbus-run-session.
  child.start(bus, {"--", "sh", "-c", script, QCoreApplication::applicationFilePath()});
  ASSERT_TRUE(child.waitForStarted(5000));
  const bool finished = waitFor([&] { return child.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
  if (!finished) {
    child.kill();
    child.waitForFinished(5000);
    FAIL() << "the secret-store child did not finish: " << child.readAll().toStdString();
  }
  const QByteArray out = child.readAll();
  if (child.exitCode() == kNoSecretService) { GTEST_SKIP() << "the keyring daemon could not start: " << out.toStdString(); }
  // A crashed child has no meaningful exit code, so the way it ended is checked as well.
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  // googletest also exits with 0 when the filter matches nothing, so the summary must show that
  // one test ran.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

TEST(SecretStoreTest, WithoutASecretServiceTheOwnerOnlyFileKeepsThem) {
  // A session bus address that leads nowhere (restored after the test).
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // qgetenv gives an empty array both for an unset and for an empty variable, so this flag decides
  // between restoring and unsetting.
  const bool had = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
  QTemporaryDir dir;
  qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.filePath("no-bus")).toUtf8());
  {
    // The checks in this block are all EXPECTs, so a failed one still lets the environment be
    // restored below.
    FileSecretBox box(dir.filePath(".key"));
    Preferences prefs(dir.filePath("prefs.json"), box);
    DesktopSecretStore store(prefs);
    EXPECT_TRUE(storeAndWait(store, "auth_token", "tok-file"));
    EXPECT_TRUE(store.usingFallback());
    EXPECT_EQ(prefs.getString("auth_token"), "tok-file");
    EXPECT_TRUE(ownerOnly(prefs.filePath()));
    EXPECT_EQ(lookupAndWait(store, "auth_token"), "tok-file");
    EXPECT_TRUE(removeAndWait(store, "auth_token"));
    EXPECT_EQ(prefs.getString("auth_token"), "");  // the key stays, empty
  }
  if (had) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
  } else {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace lunvo::app::account
