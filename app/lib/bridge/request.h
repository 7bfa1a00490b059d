#pragma once
// The application's own HTTP requests outside the account service: profile downloads (with
// the application's user agent, direct), the public-IP check and the update check.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "common/json.h"
#include "models/common.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace lunvo::app {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  QByteArray body;
  QUrl finalUrl;
  // Every value of a header (names compare case-insensitively).
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Cancels a request in flight; the operation then fails with "cancelled".
class CancelToken {
public:
  void cancel();
  bool isCancelled() const { return m_cancelled; }
  void attach(QNetworkReply* reply);

private:
  bool m_cancelled = false;
  QPointer<QNetworkReply> m_reply;
};

struct IpService {
  QUrl url;
  std::function<Result<IpInfo>(const Json&)> read;
};
std::vector<IpService> defaultIpServices();

// The update offered for a manifest against the installed version, or none.
std::optional<Json> updateFromManifest(const std::optional<Json>& manifest, const std::string& installedVersion);

class Request final : public QObject {
  Q_OBJECT
public:
  using Progress = std::function<void(std::int64_t received, std::int64_t total)>;
  // userAgent: read afresh for every profile download.
  explicit Request(std::function<std::string()> userAgent, QObject* parent = nullptr);

  // GET with the profile client: the application's user agent, direct, 30 s without data
  // ends it, at most 5 redirects and never from https to http, a body over maxBodyBytes is
  // refused. A status other than 2xx is an error that names it.
  void getFileResponseForUrl(const QUrl& url, std::function<void(Result<HttpResponse>)> done, Progress progress = {});
  void checkIp(std::shared_ptr<CancelToken> token, std::function<void(Result<std::optional<IpInfo>>)> done);
  void checkForUpdate(std::function<void(std::function<void(std::optional<Json>)>)> checkAppUpdate,
                      std::string installedVersion, std::function<void(std::optional<Json>)> done);

  // The mixed port while the proxy runs, none while stopped. The IP check then goes through
  // "localhost" at that port, so it reports the address the proxied traffic leaves from;
  // every other request, and every request to 127.0.0.1, goes direct.
  void setLocalProxyPort(std::function<std::optional<std::int64_t>()> port) { m_localProxyPort = std::move(port); }
  // The proxy a request to url takes under that rule.
  QNetworkProxy proxyFor(const QUrl& url) const;

  void setMaxBodyBytes(std::int64_t n) { m_maxBodyBytes = n; }
  void setIpServices(std::vector<IpService> services) { m_ipServices = std::move(services); }

private:
  void checkIpFrom(std::size_t index, std::shared_ptr<CancelToken> token,
                   std::function<void(Result<std::optional<IpInfo>>)> done);

  std::function<std::string()> m_userAgent;
  QNetworkAccessManager* m_manager;
  std::int64_t m_maxBodyBytes = 32 * 1024 * 1024;
  std::vector<IpService> m_ipServices = defaultIpServices();
  std::function<std::optional<std::int64_t>()> m_localProxyPort;
};

}  // namespace lunvo::app
