#pragma once
// Trust roots and proxy choice for every HTTP connection the application opens itself. The
// application's own root certificates (a PEM asset) are added to the application's TLS
// configuration on top of the system roots: Qt's process default configuration, which every
// QNetworkAccessManager of this process starts from. The system store is never touched.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QByteArray>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

namespace lunvo::app::desktop {

class HttpOverrides {
public:
  // runningMixedPort: the mixed port while the proxy runs, none while it is stopped.
  explicit HttpOverrides(std::function<std::optional<std::int64_t>()> runningMixedPort = {});

  // Loads the PEM file of the application's own roots (logged; on failure none are kept and
  // the system roots alone are trusted). Call before sslConfiguration or install.
  void loadTrustedRoots(const QString& pemPath);
  const std::optional<QByteArray>& trustedRoots() const { return m_roots; }

  // The system roots and, when loaded, the application's own; made on first use and kept.
  QSslConfiguration sslConfiguration();
  // Makes sslConfiguration the process default, so every request of the application trusts
  // the own roots too, and makes handleFindProxy the proxy chooser of requests whose manager
  // has no chooser of its own.
  void install();

  // "DIRECT", or "PROXY localhost:<mixed port>" for the IP-check hosts while the proxy runs.
  std::string handleFindProxy(const QUrl& url) const;
  // The same as a Qt proxy.
  QNetworkProxy proxyFor(const QUrl& url) const;

private:
  std::function<std::optional<std::int64_t>()> m_runningMixedPort;
  std::optional<QByteArray> m_roots;
  std::optional<QSslConfiguration> m_config;
};

}  // namespace lunvo::app::desktop
