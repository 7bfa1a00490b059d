/*
 * Builds the TLS configuration from system and application roots, and chooses per URL between a
 * direct connection and the local mixed port. loadTrustedRoots keeps the raw PEM, sslConfiguration
 * parses it and caches the result, and install applies both configuration and proxy choice to the
 * process. Because of that cache, roots loaded after the first sslConfiguration call have no
 * effect on it.
 */
#include "desktop/http_overrides.h"

#include <algorithm>

#include <QFile>
#include <QNetworkProxyFactory>
#include <QSslCertificate>

#include "bridge/request.h"
#include "platform/log.h"

namespace lunvo::app::desktop {
namespace {
class OverrideProxyFactory final : public QNetworkProxyFactory {
public:
  explicit OverrideProxyFactory(const HttpOverrides* overrides) : m_overrides(overrides) {}
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    // Plain sockets (the core's control socket, the helper's port) are always direct and
    // carry no URL to decide on.
    if (query.queryType() != QNetworkProxyQuery::UrlRequest) { return {QNetworkProxy(QNetworkProxy::NoProxy)}; }
    return {m_overrides->proxyFor(query.url())};
  }

private:
  // Borrowed: the overrides must outlive this factory, or the factory must be replaced first,
  // since Qt can query it for later requests.
  const HttpOverrides* m_overrides;
};
}  // namespace

HttpOverrides::HttpOverrides(std::function<std::optional<std::int64_t>()> runningMixedPort)
    : m_runningMixedPort(std::move(runningMixedPort)) {}

void HttpOverrides::loadTrustedRoots(const QString& pemPath) {
  QFile f(pemPath);
  if (!f.open(QIODevice::ReadOnly)) {
    m_roots.reset();
    commonPrint().error("内置根证书加载失败, 回落到仅系统根证书: " + f.errorString().toStdString());
    return;
  }
  m_roots = f.readAll();
  commonPrint().log("内置根证书已加载: " + std::to_string(m_roots->size()) + " 字节");
}

QSslConfiguration HttpOverrides::sslConfiguration() {
  if (m_config) { return *m_config; }
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> cas = QSslConfiguration::systemCaCertificates();
  if (m_roots) {
    QList<QSslCertificate> own = QSslCertificate::fromData(*m_roots, QSsl::Pem);
    // One null certificate rejects the whole set, leaving the system roots alone.
    if (own.isEmpty() || std::any_of(own.begin(), own.end(), [](const QSslCertificate& c) { return c.isNull(); })) {
      commonPrint().error("追加内置根证书失败: no PEM certificate in the built-in roots");
    } else {
      cas += own;
    }
  }
  config.setCaCertificates(cas);
  m_config = config;
  return config;
}

void HttpOverrides::install() {
  QSslConfiguration::setDefaultConfiguration(sslConfiguration());
  // Qt takes ownership of the factory and deletes it when another is set.
  QNetworkProxyFactory::setApplicationProxyFactory(new OverrideProxyFactory(this));
}

std::string HttpOverrides::handleFindProxy(const QUrl& url) const {
  QString host = url.host();
  // Returns before the log line, so these requests are not logged.
  if (host == "127.0.0.1") { return "DIRECT"; }
  std::vector<IpService> services = defaultIpServices();
  bool ipCheck = std::any_of(services.begin(), services.end(), [&](const IpService& s) {
    return s.url.host().compare(host, Qt::CaseInsensitive) == 0;
  });
  // Asked anew on each call, so a start or stop of the proxy shows in the next request. An empty
  // function would throw if called, hence the check.
  std::optional<std::int64_t> port = m_runningMixedPort ? m_runningMixedPort() : std::nullopt;
  bool proxied = ipCheck && port.has_value();
  commonPrint().log("find " + url.toString().toStdString() + " proxy:" + (proxied ? "true" : "false"));
  return proxied ? "PROXY localhost:" + std::to_string(*port) : "DIRECT";
}

QNetworkProxy HttpOverrides::proxyFor(const QUrl& url) const {
  std::string directive = handleFindProxy(url);
  const std::string prefix = "PROXY localhost:";
  if (!directive.starts_with(prefix)) { return QNetworkProxy(QNetworkProxy::NoProxy); }
  int port = std::stoi(directive.substr(prefix.size()));
  // The range check precedes the cast to 16 bits, which would turn 70000 into port 4464.
  if (port <= 0 || port > 65535) { return QNetworkProxy(QNetworkProxy::NoProxy); }
  return QNetworkProxy(QNetworkProxy::HttpProxy, "localhost", static_cast<quint16>(port));
}

}  // namespace lunvo::app::desktop
