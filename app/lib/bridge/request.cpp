/*
 * Makes the application's HTTP requests on one QNetworkAccessManager: profile downloads, the
 * public IP check and the comparison behind the update check. The manager asks RuleProxyFactory
 * for a proxy, which hands the decision to proxyFor(), so routing is decided in one place. A
 * download collects its outcome in the reply's finished signal, with a flag shared with the
 * progress handler to enforce the size limit. The IP check walks the service list one entry at a
 * time through checkIpFrom() until one answer can be read, the token is cancelled or the list
 * ends.
 */
#include "bridge/request.h"

#include <algorithm>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "common/other.h"
#include "platform/log.h"

namespace lunvo::app {
namespace {
// Used for downloads and for each IP service, so a check against four silent services can take
// about 4 x 30 = 120 s before it ends with no result.
constexpr int kTransferTimeoutMs = 30000;
constexpr int kMaxRedirects = 5;

// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
// for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
  return s;
}
}  // namespace

// Asks the request helper afresh for every request, so a start or stop of the proxy applies
// to the next request at once.
class RuleProxyFactory final : public QNetworkProxyFactory {
public:
  // Holds a plain pointer back to the Request, whose network manager owns this factory.
  explicit RuleProxyFactory(const Request* request) : m_request(request) {}
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    return {m_request->proxyFor(query.url())};
  }

private:
  const Request* m_request;
};

// Lowers just the requested name, because the stored names were lowered when the response was
// built: "Subscription-Userinfo" finds "subscription-userinfo".
std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers) {
    if (k == want) { out.push_back(v); }
  }
  return out;
}

void CancelToken::cancel() {
  // Set before the abort, since abort() emits finished and the handler connected in checkIpFrom()
  // reads this flag to tell a cancel from a failed service.
  m_cancelled = true;
  if (m_reply) { m_reply->abort(); }
}

// Remembers the latest reply, so a cancel hits the service being asked now, not an earlier one.
// The QPointer turns null once a reply is deleted.
void CancelToken::attach(QNetworkReply* reply) {
  m_reply = reply;
  if (m_cancelled) { reply->abort(); }
}

// Tried in this order. Each service has its own JSON shape and therefore its own reader. The hosts
// listed here are also the ones proxyFor() may send through the local proxy.
std::vector<IpService> defaultIpServices() {
  return {{QUrl("https://ipwho.is/"), IpInfo::fromIpwhoIsJson},
          {QUrl("https://api.ip.sb/geoip"), IpInfo::fromIpSbJson},
          {QUrl("https://ipapi.co/json/"), IpInfo::fromIpApiCoJson},
          {QUrl("https://ipinfo.io/json"), IpInfo::fromIpInfoIoJson}};
}

// Works on "version", falling back to "tag_name", and returns a copy of the manifest with missing
// "tag_name" and "body" filled in. The same or an older version gives none.
std::optional<Json> updateFromManifest(const std::optional<Json>& manifest, const std::string& installedVersion) {
  if (!manifest || !manifest->is_object()) { return std::nullopt; }
  const Json& m = *manifest;
  // A null value counts as absent, and a value that is not a string is taken as its JSON text, so
  // the number 5 reads as "5".
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) { return std::nullopt; }
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  auto latest = text("version");
  if (!latest) { latest = text("tag_name"); }
  if (!latest) { return std::nullopt; }
  // Both sides lose the letter v and outer spaces, so "v1.4.2" and "1.4.2" compare as equal.
  auto clean = [](std::string s) {
    std::erase(s, 'v');
    return QString::fromStdString(s).trimmed().toStdString();
  };
  auto cmp = other::compareVersions(clean(*latest), clean(installedVersion));
  if (!cmp) {
    // A version we cannot read is never offered: "next" or "1.x" would otherwise show up as
    // an update on every check.
    commonPrint().log("update manifest version cannot be compared: " + *latest + " (" + cmp.error() + ")");
    return std::nullopt;
  }
  // The result is positive when the manifest is newer: 1.4.0 against 1.3.9 goes on, 1.4.2 against
  // 1.4.2 stops here.
  if (*cmp <= 0) { return std::nullopt; }
  Json out = m;
  // Version "1.4.0" without a tag gets "v1.4.0"; an existing tag is left as it is.
  if (!text("tag_name") && text("version")) { out["tag_name"] = "v" + *text("version"); }
  // The changelog stands in for a missing body, and a fixed text is used when there is neither.
  if (!text("body")) { out["body"] = text("changelog") ? Json(*text("changelog")) : Json("新版本发布"); }
  return out;
}

// The manager is a child of this object and takes ownership of the proxy factory.
Request::Request(std::function<std::string()> userAgent, QObject* parent)
    : QObject(parent), m_userAgent(std::move(userAgent)), m_manager(new QNetworkAccessManager(this)) {
  // Profile downloads and the application's own requests go direct, never through the
  // local proxy this application runs; only the IP check may (proxyFor).
  m_manager->setProxyFactory(new RuleProxyFactory(this));
}

QNetworkProxy Request::proxyFor(const QUrl& url) const {
  QNetworkProxy direct(QNetworkProxy::NoProxy);
  // No port source has been set, or the target is this machine.
  if (!m_localProxyPort || url.host() == "127.0.0.1") { return direct; }
  // Matches on the host alone, so any path or port on an IP service's host counts as an IP check.
  bool ipCheck = std::any_of(m_ipServices.begin(), m_ipServices.end(), [&](const IpService& s) {
    return s.url.host().compare(url.host(), Qt::CaseInsensitive) == 0;
  });
  if (!ipCheck) { return direct; }
  auto port = m_localProxyPort();
  // The range check must come before the cast: 70000 would wrap to port 4464 in 16 bits.
  if (!port || *port <= 0 || *port > 65535) { return direct; }
  return QNetworkProxy(QNetworkProxy::HttpProxy, "localhost", static_cast<quint16>(*port));
}

void Request::getFileResponseForUrl(const QUrl& url, std::function<void(Result<HttpResponse>)> done,
                                    Progress progress) {
  QNetworkRequest req(url);
  req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(m_userAgent()));
  req.setTransferTimeout(kTransferTimeoutMs);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  req.setMaximumRedirectsAllowed(kMaxRedirects);
  QNetworkReply* reply = m_manager->get(req);
  // Shared by the two handlers below, which both outlive this call.
  auto tooLarge = std::make_shared<bool>(false);
  // Copied at the start, so a later setMaxBodyBytes affects the next download and not this one.
  std::int64_t limit = m_maxBodyBytes;
  // Stops early when the announced or the received size passes the limit. An unknown total is
  // reported as -1 and does not trip the test. The flag is set before abort(), which emits
  // finished, so that handler reports the size and not a cancelled operation.
  connect(reply, &QNetworkReply::downloadProgress, this, [reply, progress, tooLarge, limit](qint64 got, qint64 total) {
    if (got > limit || total > limit) {
      *tooLarge = true;
      reply->abort();
      return;
    }
    if (progress) { progress(got, total); }
  });
  connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done), tooLarge, limit]() {
    reply->deleteLater();
    if (*tooLarge) {
      done(std::unexpected("response body over the limit of " + std::to_string(limit) + " bytes"));
      return;
    }
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt flags HTTP errors such as 404 as reply errors too. Status 0 means no HTTP response came,
    // so Qt's text is used; a 404 goes on to the next test and is named by its number.
    if (reply->error() != QNetworkReply::NoError && status == 0) {
      done(std::unexpected(reply->errorString().toStdString()));
      return;
    }
    if (status < 200 || status > 299) {
      done(std::unexpected("HTTP status " + std::to_string(status)));
      return;
    }
    HttpResponse r;
    r.status = status;
    r.finalUrl = reply->url();
    for (const auto& [k, v] : reply->rawHeaderPairs()) {
      // Qt joins repeated headers with ", " (or "\n" for some); split them back apart so a
      // header that occurs twice can be told.
      std::string name = lower(k.toStdString());
      for (const auto& part : v.split('\n')) { r.headers.emplace_back(name, part.toStdString()); }
    }
    r.body = reply->readAll();
    // Tests the bytes actually read, without relying on the progress signals. A body of exactly
    // the limit is accepted.
    if (r.body.size() > limit) {
      done(std::unexpected("response body over the limit of " + std::to_string(limit) + " bytes"));
      return;
    }
    done(std::move(r));
  });
}

void Request::checkIp(std::shared_ptr<CancelToken> token, std::function<void(Result<std::optional<IpInfo>>)> done) {
  checkIpFrom(0, std::move(token), std::move(done));
}

// Asks one service and, on failure, calls itself with the next index. Running past the end is a
// success holding no value, whereas a cancel is an error. The index is applied to the list again
// when the reply arrives, so the list must stay unchanged during a check.
void Request::checkIpFrom(std::size_t index, std::shared_ptr<CancelToken> token,
                          std::function<void(Result<std::optional<IpInfo>>)> done) {
  if (index >= m_ipServices.size()) {
    done(std::optional<IpInfo>{});
    return;
  }
  QNetworkRequest req(m_ipServices[index].url);
  req.setHeader(QNetworkRequest::UserAgentHeader, "Mozilla/5.0 (Lunvo)");
  req.setTransferTimeout(kTransferTimeoutMs);
  QNetworkReply* reply = m_manager->get(req);
  token->attach(reply);
  // Mutable so that done can be moved on to the next attempt.
  connect(reply, &QNetworkReply::finished, this, [this, reply, index, token, done = std::move(done)]() mutable {
    reply->deleteLater();
    std::string error;
    // Tested first: an aborted reply also carries an error and would otherwise lead on to the next
    // service.
    if (token->isCancelled()) {
      commonPrint().log("checkIp error ===> cancelled");
      done(std::unexpected(std::string("cancelled")));
      return;
    }
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray body = reply->readAll();
    if (reply->error() == QNetworkReply::NoError && status == 200 && !body.isEmpty()) {
      auto j = json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
      if (j) {
        auto info = m_ipServices[index].read(*j);
        if (info) {
          done(std::optional<IpInfo>(*info));
          return;
        }
        error = info.error();
      } else {
        error = j.error();
      }
    } else {
      error = reply->error() != QNetworkReply::NoError ? reply->errorString().toStdString()
                                                       : "HTTP status " + std::to_string(status);
    }
    commonPrint().log("checkIp error ===> " + error);
    checkIpFrom(index + 1, token, std::move(done));
  });
}

// The fetch itself is supplied by the caller; a fetch that yields no manifest ends as no update.
void Request::checkForUpdate(std::function<void(std::function<void(std::optional<Json>)>)> checkAppUpdate,
                             std::string installedVersion, std::function<void(std::optional<Json>)> done) {
  checkAppUpdate([installedVersion, done = std::move(done)](std::optional<Json> manifest) {
    done(updateFromManifest(manifest, installedVersion));
  });
}

}  // namespace lunvo::app
