/*
 * Takes the services through start, fill and link delivery inside a temporary directory, with a
 * separate process playing the later launch. It checks the files start leaves, the process-wide
 * TLS defaults, the pointers handed out by fill and the order in which links arrive.
 */
#include "desktop/desktop_services.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace lunvo::app::desktop {
namespace {
using lunvo::app::testing::waitFor;

// The start-up of a first instance, then a second launch's link through the hand-off.
TEST(DesktopServices, StartRegistersTheSchemeListensAndDeliversLinks) {
  QTemporaryDir dir;
  DesktopOptions options{.executable = "/opt/lunvo/Lunvo",
                         .downloadDir = dir.path() + "/Downloads",
                         .trustedRootsPath = QStringLiteral(LUNVO_DESKTOP_SOURCE_DIR "/testdata/test_roots.pem"),
                         .handoffSocket = dir.path() + "/Lunvo.links",
                         .schemePaths = {dir.path() + "/data", dir.path() + "/config"},
                         .autostartConfigHome = dir.path() + "/config"};
  // The default TLS configuration is shared by the whole process, so it is saved here and put back
  // once the services are gone.
  QSslConfiguration before = QSslConfiguration::defaultConfiguration();
  {
    DesktopServices services(options);
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    ASSERT_TRUE(app);
    // This link comes before anyone listens; the test expects it to be kept and delivered first
    // once listen is called below.
    ASSERT_TRUE(services.start(*app, {"/opt/lunvo/Lunvo", "lunvo://install-config?url=https%3A%2F%2Fa.example%2F"}));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/data/applications/lunvo.desktop"));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/config/mimeapps.list"));
    // More certificates than the system has means that the test roots were added to them, not put
    // in their place.
    EXPECT_GT(QSslConfiguration::defaultConfiguration().caCertificates().size(),
              QSslConfiguration::systemCaCertificates().size());

    ControllerServices wired;
    services.fill(wired);
    EXPECT_EQ(wired.autoLaunch, &services.autoLaunch());
    EXPECT_EQ(wired.picker, &services.picker());
    EXPECT_EQ(wired.links, &services.links());
    wired.autoLaunch->updateStatus(true);
    EXPECT_TRUE(services.autoLaunch().isEnable());

    std::vector<std::string> urls;
    wired.links->listen([&](const std::string& url) { urls.push_back(url); });
    QProcess second;
    // The second process is this same test program, started with the socket path and a link as
    // arguments.
    second.start(QCoreApplication::applicationFilePath(),
                 {"--send-link", options.handoffSocket, "lunvo://install-config?url=https%3A%2F%2Fb.example%2F"});
    // The exit and the second link may come in either order, so both are awaited.
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning && urls.size() == 2; }));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
    // The proxy factory is process-wide too; null removes it so that it does not stay in force for
    // later tests.
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
  }
  QSslConfiguration::setDefaultConfiguration(before);
}

}  // namespace
}  // namespace lunvo::app::desktop
