/*
 * Tests how HttpOverrides loads roots, installs itself for the process and chooses a proxy. The
 * TLS tests talk to an openssl server on loopback whose certificate the system roots do not cover,
 * so a handshake error or a status 200 shows which roots were in force. The proxy choice is
 * checked on URLs alone, with a port the test switches on and off. The install test changes
 * process-wide state and puts it back before it ends.
 */
#include "desktop/http_overrides.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "testing/wait.h"

namespace lunvo::app::desktop {
namespace {
using lunvo::app::testing::waitFor;

const QString kTestData = QStringLiteral(LUNVO_DESKTOP_SOURCE_DIR "/testdata");

// openssl s_server on loopback with a certificate that only the test root vouches for.
class TlsServer {
public:
  TlsServer() {
    // Both streams go into one buffer, so the ACCEPT line is found whichever of them carries it.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // -HTTP serves a whole response from a file: one with a length, so the client knows where
    // it ends (s_server never closes the TCP side after its close_notify).
    m_process.setWorkingDirectory(kTestData);
    m_process.start("openssl", {"s_server", "-accept", "127.0.0.1:0", "-HTTP", "-cert", kTestData + "/server.pem",
                                "-key", kTestData + "/server.key"});
    QRegularExpression accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
    waitFor([&] {
      // Output is gathered across reads because the line can arrive in pieces.
      m_output += m_process.readAll();
      auto m = accept.match(QString::fromUtf8(m_output));
      if (m.hasMatch()) { m_port = m.captured(1).toInt(); }
      // An openssl that has exited ends the wait early with the port still 0, which the tests
      // check first.
      return m_port != 0 || m_process.state() == QProcess::NotRunning;
    });
  }
  ~TlsServer() {
    m_process.kill();
    // Waits for the end of the process, as a QProcess should not be destroyed while its program
    // runs.
    m_process.waitForFinished(3000);
  }
  QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/ok.http").arg(m_port)); }
  int port() const { return m_port; }

private:
  QProcess m_process;
  QByteArray m_output;
  int m_port = 0;
};

struct Outcome {
  // Tells a finished request from a wait that ran out; an unfinished reply can report NoError as
  // well.
  bool finished = false;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  int status = 0;
  std::string text;
};

Outcome get(const QUrl& url, const std::optional<QSslConfiguration>& config) {
  QNetworkAccessManager manager;
  // A proxy set on the manager takes precedence over the application's factory, so the request
  // goes direct even after install and the result depends on TLS alone.
  manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  QNetworkRequest request(url);
  // Shorter than the 15 second wait below, so a stalled transfer ends as a reply with an error.
  request.setTransferTimeout(10000);
  // Without a configuration the request uses the process default, which is what install changes.
  if (config) { request.setSslConfiguration(*config); }
  // Declared after the manager, its parent, so it is deleted first and not a second time by the
  // manager.
  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  Outcome out;
  QObject::connect(reply.get(), &QNetworkReply::finished, [&] { out.finished = true; });
  waitFor([&] { return out.finished; }, std::chrono::seconds(15));
  out.error = reply->error();
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.text = reply->errorString().toStdString();
  return out;
}

TEST(HttpOverrides, OwnRootsAreTrustedOnlyThroughTheOverride) {
  TlsServer server;
  ASSERT_NE(server.port(), 0) << "openssl s_server did not start";

  // The baseline: if this succeeded, the success below would prove nothing about the own roots.
  Outcome plain = get(server.url(), std::nullopt);
  ASSERT_TRUE(plain.finished);
  EXPECT_EQ(plain.error, QNetworkReply::SslHandshakeFailedError);

  HttpOverrides overrides;
  overrides.loadTrustedRoots(kTestData + "/test_roots.pem");
  ASSERT_TRUE(overrides.trustedRoots());
  // The configuration travels with this one request; install is not called, so the process default
  // stays as it was.
  Outcome trusted = get(server.url(), overrides.sslConfiguration());
  ASSERT_TRUE(trusted.finished);
  EXPECT_EQ(trusted.error, QNetworkReply::NoError) << trusted.text;
  EXPECT_EQ(trusted.status, 200);
  // The system roots stay trusted beside the own ones.
  EXPECT_GT(overrides.sslConfiguration().caCertificates().size(), 1);

  // The own roots reach the system store nowhere: the platform's list is unchanged.
  for (const auto& c : QSslConfiguration::systemCaCertificates()) {
    EXPECT_NE(c.subjectInfo(QSslCertificate::CommonName), QStringList{"Lunvo Test Root"});
  }
}

TEST(HttpOverrides, InstallMakesEveryNewManagerTrustTheOwnRoots) {
  TlsServer server;
  ASSERT_NE(server.port(), 0);
  QSslConfiguration before = QSslConfiguration::defaultConfiguration();
  {
    HttpOverrides overrides;
    overrides.loadTrustedRoots(kTestData + "/test_roots.pem");
    overrides.install();
    // A plain socket (the core's control socket...) is direct and not logged as a request.
    std::vector<std::string> lines;
    commonPrint().setConsole([&](const std::string& line) { lines.push_back(line); });
    // A query by host and port is a socket query, not a URL request, so the factory answers before
    // handleFindProxy can log.
    QNetworkProxyQuery socketQuery("example.com", 443);
    QList<QNetworkProxy> socketProxy = QNetworkProxyFactory::proxyForQuery(socketQuery);
    commonPrint().setConsole({});
    EXPECT_EQ(socketProxy.value(0).type(), QNetworkProxy::NoProxy);
    EXPECT_TRUE(lines.empty()) << lines.front();
    // No configuration is passed, so trust can come only from the installed default.
    Outcome out = get(server.url(), std::nullopt);
    EXPECT_EQ(out.error, QNetworkReply::NoError) << out.text;
    EXPECT_EQ(out.status, 200);
    // The factory points at overrides, so it is removed before the block ends and destroys them.
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
  }
  QSslConfiguration::setDefaultConfiguration(before);
  // Shows that the default was really restored for the tests that follow.
  EXPECT_EQ(get(server.url(), std::nullopt).error, QNetworkReply::SslHandshakeFailedError);
}

TEST(HttpOverrides, MissingOrBrokenRootsFallBackToTheSystemRoots) {
  TlsServer server;
  ASSERT_NE(server.port(), 0);
  HttpOverrides missing;
  missing.loadTrustedRoots(kTestData + "/no_such_roots.pem");
  EXPECT_FALSE(missing.trustedRoots());
  EXPECT_EQ(get(server.url(), missing.sslConfiguration()).error, QNetworkReply::SslHandshakeFailedError);

  QTemporaryDir dir;
  QFile junk(dir.path() + "/roots.pem");
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  // The markers are right but the body is not a certificate. Reading the file therefore succeeds
  // and trustedRoots is set; the failure comes later, when sslConfiguration parses the text.
  junk.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  junk.close();
  HttpOverrides broken;
  broken.loadTrustedRoots(junk.fileName());
  EXPECT_TRUE(broken.trustedRoots());
  QSslConfiguration config = broken.sslConfiguration();
  // An equal count means that nothing was added to the system list.
  EXPECT_EQ(config.caCertificates().size(), QSslConfiguration::systemCaCertificates().size());
  EXPECT_EQ(get(server.url(), config).error, QNetworkReply::SslHandshakeFailedError);
}

TEST(HttpOverrides, FindProxySendsOnlyTheIpCheckThroughTheRunningProxy) {
  std::optional<std::int64_t> port;
  // The lambda refers to port, so assigning it below acts as starting the proxy and resetting it
  // as stopping it.
  HttpOverrides overrides([&] { return port; });
  const QUrl ipCheck("https://ipwho.is/");
  const QUrl other("https://example.com/sub");
  const QUrl loopback("http://127.0.0.1:9090/version");
  EXPECT_EQ(overrides.handleFindProxy(ipCheck), "DIRECT");
  EXPECT_EQ(overrides.handleFindProxy(other), "DIRECT");
  port = 7890;
  EXPECT_EQ(overrides.handleFindProxy(ipCheck), "PROXY localhost:7890");
  // Host case and path play no part in the match.
  EXPECT_EQ(overrides.handleFindProxy(QUrl("https://API.IP.SB/geoip")), "PROXY localhost:7890");
  EXPECT_EQ(overrides.handleFindProxy(QUrl("https://ipapi.co/json/")), "PROXY localhost:7890");
  EXPECT_EQ(overrides.handleFindProxy(QUrl("https://ipinfo.io/json")), "PROXY localhost:7890");
  EXPECT_EQ(overrides.handleFindProxy(other), "DIRECT");
  // Stays direct with the proxy running, so calls to the local controller do not loop through it.
  EXPECT_EQ(overrides.handleFindProxy(loopback), "DIRECT");
  QNetworkProxy p = overrides.proxyFor(ipCheck);
  EXPECT_EQ(p.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(p.hostName(), "localhost");
  EXPECT_EQ(p.port(), 7890);
  EXPECT_EQ(overrides.proxyFor(other).type(), QNetworkProxy::NoProxy);
  port.reset();
  // The same URL goes direct again once the port is gone, as the decision is not cached.
  EXPECT_EQ(overrides.proxyFor(ipCheck).type(), QNetworkProxy::NoProxy);
}

}  // namespace
}  // namespace lunvo::app::desktop
