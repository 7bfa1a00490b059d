/*
 * Tests the proxy code at two levels. Parameterised cases check the pure functions that pick a
 * desktop and translate bypass patterns. The session tests then run LinuxSystemProxy with real
 * child processes in an environment of their own, using the real gsettings where it is installed
 * and shell scripts in place of the KDE tools. They read back what was stored or logged and check
 * the answer given to the callback.
 */
#include "platform/system_proxy.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace lunvo::app {
namespace {

using testing::waitFor;

struct DesktopCase {
  std::string name;
  std::string xdg;
  ProxyDesktop desktop;
};
class ProxyDesktopTest : public ::testing::TestWithParam<DesktopCase> {};
TEST_P(ProxyDesktopTest, ChosenByXdgCurrentDesktop) {
  EXPECT_EQ(proxyDesktopFor(GetParam().xdg), GetParam().desktop);
}
// The cases cover mixed and lower case, a list whose first entry is unknown, and texts that name
// no supported desktop. The name field becomes the test name suffix, so it must be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(
    SystemProxy, ProxyDesktopTest,
    ::testing::Values(DesktopCase{"gnome", "GNOME", ProxyDesktop::gnome},
                      DesktopCase{"ubuntu_gnome", "ubuntu:GNOME", ProxyDesktop::gnome},
                      DesktopCase{"unity", "Unity", ProxyDesktop::gnome},
                      DesktopCase{"budgie", "Budgie:GNOME", ProxyDesktop::gnome},
                      DesktopCase{"cinnamon", "X-Cinnamon", ProxyDesktop::gnome},
                      DesktopCase{"kde", "KDE", ProxyDesktop::kde},
                      DesktopCase{"lower_case", "kde", ProxyDesktop::kde},
                      DesktopCase{"xfce", "XFCE", ProxyDesktop::unsupported},
                      DesktopCase{"empty", "", ProxyDesktop::unsupported}),
    [](const auto& info) { return info.param.name; });

// The order of out matters, as the two lists are compared element by element.
struct BypassCase {
  std::string name;
  std::vector<std::string> in;
  std::vector<std::string> out;
};
class BypassHostsTest : public ::testing::TestWithParam<BypassCase> {};
TEST_P(BypassHostsTest, TranslatedToDesktopForms) { EXPECT_EQ(systemBypassHosts(GetParam().in), GetParam().out); }
// In partial_octet, 200 to 255 splits into 200-207 (/13), 208-223 (/12) and 224-255 (/11), since
// each block must start at a multiple of its size. In no_form, "1*" lacks a whole octet before the
// star, "300.*" has one above 255, and the blank entry is empty after trimming. In
// duplicates_once, the spaces are trimmed before the comparison.
INSTANTIATE_TEST_SUITE_P(
    SystemProxy, BypassHostsTest,
    ::testing::Values(
        BypassCase{"names_pass", {"localhost", "*.local", ".lan", "example.com", "1.2.3.4", "fe80::/10"},
                   {"localhost", "*.local", ".lan", "example.com", "1.2.3.4", "fe80::/10"}},
        BypassCase{"leading_star_name", {"*zhihu.com", "*.jd.com"}, {"zhihu.com", "*.jd.com"}},
        BypassCase{"whole_octets", {"127.*", "10.*", "192.168.*", "172.16.*"},
                   {"127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/16"}},
        // 2, 20-29 and 200-255 in the second octet, in the fewest aligned blocks.
        BypassCase{"partial_octet",
                   {"172.2*"},
                   {"172.2.0.0/16", "172.20.0.0/14", "172.24.0.0/14", "172.28.0.0/15", "172.200.0.0/13",
                    "172.208.0.0/12", "172.224.0.0/11"}},
        BypassCase{"no_form", {"<local>", "api.*.com", "*", "1*", "300.*", " "}, {}},
        BypassCase{"duplicates_once", {"localhost", " localhost "}, {"localhost"}}),
    [](const auto& info) { return info.param.name; });

// A desktop session of its own: a throw-away XDG_CONFIG_HOME, GLib's keyfile settings backend,
// and a bin folder in front of PATH for stand-ins.
class SystemProxySessionTest : public ::testing::Test {
protected:
  // Each test adds XDG_CURRENT_DESKTOP to env after this and must do so before building
  // LinuxSystemProxy, which takes the environment in its constructor.
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    QDir(home.path()).mkpath("bin");
    env.insert("XDG_CONFIG_HOME", home.path());
    // With this backend gsettings keeps its values in a file under XDG_CONFIG_HOME, so the
    // settings of the user running the tests stay untouched.
    env.insert("GSETTINGS_BACKEND", "keyfile");
    env.insert("PATH", home.path() + "/bin:" + env.value("PATH"));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
  }
  // Reads through a process of its own, so it sees what was really stored. gsettings prints values
  // in GVariant text form, which is why expected strings carry single quotes and numbers do not.
  QString get(const QString& schema, const QString& key) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start("gsettings", {"get", schema, key});
    EXPECT_TRUE(p.waitForFinished(10000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  bool run(const std::function<void(ProxyPlatform::Done)>& call) {
    // Empty until done is called, which keeps a call that never answered apart from one that
    // answered false.
    std::optional<bool> result;
    call([&](bool ok) { result = ok; });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
    return result.value_or(false);
  }
  void stub(const QString& name, const QString& body) {
    QFile f(home.path() + "/bin/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    // Closed before use because Linux refuses to execute a file that is still open for writing.
    // The execute permission below is needed too, since findExecutable passes over files without
    // it.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

TEST_F(SystemProxySessionTest, GnomeWrittenAndClearedThroughGsettings) {
  if (QStandardPaths::findExecutable("gsettings").isEmpty()) { GTEST_SKIP() << "gsettings is missing (libglib2.0-bin)"; }
  env.insert("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  LinuxSystemProxy proxy(env);
  ASSERT_TRUE(proxy.isSupported());
  ASSERT_TRUE(run([&](auto done) { proxy.startProxy(7890, {"localhost", "*zhihu.com", "192.168.*"}, done); }));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* kind : {"http", "https", "socks"}) {
    QString schema = QString("org.gnome.system.proxy.") + kind;
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << kind;
    EXPECT_EQ(get(schema, "port"), "7890") << kind;
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', 'zhihu.com', '192.168.0.0/16']");
  // A new port replaces the setting; a stop right behind it still ends cleared.
  proxy.startProxy(7891, {"localhost"});
  // Only the stop is waited for. The queue finishes the start first, so port 7891 shows that the
  // start ran and 'none' shows that the stop came after it.
  ASSERT_TRUE(run([&](auto done) { proxy.stopProxy(done); }));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "7891");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  // Shows that the values went into the temporary folder and not into another settings store.
  EXPECT_TRUE(QFile::exists(home.path() + "/glib-2.0/settings/keyfile"));
}

TEST_F(SystemProxySessionTest, KdeWrittenThroughKwriteconfig) {
  env.insert("XDG_CURRENT_DESKTOP", "KDE");
  QString log = home.path() + "/kwrite.log";
  stub("kwriteconfig5", "printf '%s|' \"$@\" >> " + log + "; echo >> " + log);
  stub("dbus-send", "exit 1");  // no session bus: the change notice fails, the call does not
  LinuxSystemProxy proxy(env);
  ASSERT_TRUE(run([&](auto done) { proxy.startProxy(7890, {"localhost", "10.*"}, done); }));
  ASSERT_TRUE(run([&](auto done) { proxy.stopProxy(done); }));
  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  const QString head = "--file|kioslaverc|--group|Proxy Settings|--key|";
  EXPECT_EQ(lines, (QStringList{head + "httpProxy|http://127.0.0.1 7890|", head + "httpsProxy|http://127.0.0.1 7890|",
                                head + "socksProxy|socks://127.0.0.1 7890|", head + "NoProxyFor|localhost,10.0.0.0/8|",
                                head + "ReversedException|false|", head + "ProxyType|1|", head + "ProxyType|0|"}));
}

TEST_F(SystemProxySessionTest, FailingToolFailsTheCall) {
  env.insert("XDG_CURRENT_DESKTOP", "KDE");
  // The first command already fails, and as it is a required one the call ends there with false.
  stub("kwriteconfig5", "exit 2");
  LinuxSystemProxy proxy(env);
  EXPECT_FALSE(run([&](auto done) { proxy.startProxy(7890, {}, done); }));
}

TEST_F(SystemProxySessionTest, OtherDesktopIsReportedUnsupported) {
  env.insert("XDG_CURRENT_DESKTOP", "XFCE");
  LinuxSystemProxy proxy(env);
  EXPECT_FALSE(proxy.isSupported());
  // The reason must quote the desktop's name as it was given, not in the lower case used for
  // matching.
  EXPECT_NE(proxy.unsupportedReason().find("\"XFCE\""), std::string::npos);
  EXPECT_FALSE(run([&](auto done) { proxy.startProxy(7890, {}, done); }));
  EXPECT_FALSE(run([&](auto done) { proxy.stopProxy(done); }));
}

}  // namespace
}  // namespace lunvo::app
