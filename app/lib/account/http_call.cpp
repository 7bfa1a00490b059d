/*
 * Runs one HTTP exchange over Qt's network manager and turns its end into one callback holding
 * either a reply or a classified failure. sendHttp starts the request and ties the reply's signals
 * and one timer to a shared Exchange. The timer is restarted as the exchange moves from connecting
 * to uploading to receiving; when it fires, abortAs records the cause and aborts the reply. An
 * abort and a normal end both arrive in finish, which picks the outcome. The two URL helpers at
 * the end stand apart from this.
 */
#include "account/http_call.h"

#include <memory>

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace lunvo::app::account {

namespace {

// A reply larger than this is cut off and reported as a failure: no document or record of
// the service comes near it.
constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024;

// Held by shared_ptr in the handlers tied to the reply, so it lives until the reply is destroyed
// and those connections go. sent, uploading and finished only change from false to true.
struct Exchange {
  QNetworkReply* reply = nullptr;
  QTimer timer;
  std::function<void(HttpOutcome)> done;
  Timeouts timeouts;
  bool acceptAny = false;
  bool sent = false;
  bool uploading = false;
  bool finished = false;
  std::optional<FailureKind> abortedAs;  // our own time-out or size bound
  std::string abortMessage;
};

void finish(const std::shared_ptr<Exchange>& x) {
  if (x->finished) { return; }
  x->finished = true;
  x->timer.stop();
  QNetworkReply* r = x->reply;
  HttpFailure failure;
  failure.reachedServer = x->sent;
  const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  auto replyOf = [&] {
    HttpReply out;
    out.status = statusAttr.toInt();
    out.reason = r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    out.body = r->readAll();
    if (auto j = json::parse(std::string_view(out.body.constData(), static_cast<std::size_t>(out.body.size())))) {
      out.json = std::move(*j);
    }
    return out;
  };
  std::function<void(HttpOutcome)> done = std::move(x->done);
  // Deferred because this runs inside the reply's own finished signal; r stays readable below
  // until control is back in the event loop.
  r->deleteLater();
  // Our own abort is tested first: an oversized reply may already carry status 200 and would
  // otherwise pass as a success.
  if (x->abortedAs) {
    failure.kind = *x->abortedAs;
    failure.message = x->abortMessage;
    done(std::unexpected(std::move(failure)));
    return;
  }
  // Qt also sets an error for statuses such as 404, so a received status decides before error() is
  // looked at.
  if (statusAttr.isValid()) {
    failure.reachedServer = true;
    HttpReply reply = replyOf();
    if (x->acceptAny || (reply.status >= 200 && reply.status <= 299)) {
      done(std::move(reply));
      return;
    }
    failure.kind = FailureKind::badResponse;
    failure.message = "HTTP " + std::to_string(reply.status);
    failure.reply = std::move(reply);
    done(std::unexpected(std::move(failure)));
    return;
  }
  failure.message = r->errorString().toStdString();
  switch (r->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
      failure.kind = FailureKind::connectionError;
      failure.reachedServer = false;  // nothing was written anywhere
      break;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
      failure.kind = FailureKind::connectionError;
      break;
    case QNetworkReply::TimeoutError:
      failure.kind = x->sent ? FailureKind::receiveTimeout : FailureKind::connectionTimeout;
      break;
    case QNetworkReply::SslHandshakeFailedError:
      failure.kind = FailureKind::badCertificate;
      break;
    case QNetworkReply::OperationCanceledError:
      failure.kind = FailureKind::cancelled;
      break;
    default:
      failure.kind = FailureKind::unknown;
      break;
  }
  done(std::unexpected(std::move(failure)));
}

void abortAs(const std::shared_ptr<Exchange>& x, FailureKind kind, std::string message) {
  // The first cause wins. It has to be stored before abort(), since finish reads it during that
  // call.
  if (x->finished || x->abortedAs) { return; }
  x->abortedAs = kind;
  x->abortMessage = std::move(message);
  x->reply->abort();  // finished follows at once
}

void arm(const std::shared_ptr<Exchange>& x, std::chrono::milliseconds after) {
  x->timer.start(static_cast<int>(after.count()));
}

}  // namespace

void sendHttp(QNetworkAccessManager& manager, const HttpRequest& request, const Timeouts& timeouts,
              std::function<void(HttpOutcome)> done) {
  QNetworkRequest req(request.url);
  // A redirect could carry the headers elsewhere; the service's paths never redirect.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : request.headers) { req.setRawHeader(name, value); }
  auto x = std::make_shared<Exchange>();
  x->done = std::move(done);
  x->timeouts = timeouts;
  x->acceptAny = request.acceptAnyStatus;
  x->timer.setSingleShot(true);
  QNetworkReply* reply = request.body.isEmpty() && request.method == "GET"
                             ? manager.get(req)
                             : manager.sendCustomRequest(req, request.method, request.body);
  x->reply = reply;
  QObject::connect(&x->timer, &QTimer::timeout, reply, [x] {
    // sent is tested before uploading because uploading stays true once the body has gone out.
    if (x->sent) {
      abortAs(x, FailureKind::receiveTimeout, "Receive timeout");
    } else if (x->uploading) {
      abortAs(x, FailureKind::sendTimeout, "Send timeout");
    } else {
      abortAs(x, FailureKind::connectionTimeout, "Connection timeout");
    }
  });
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [x](qint64 sent, qint64) {
    // Only the first progress restarts the timer, so the send time-out bounds the whole upload.
    // With the defaults of 15, 10 and 20 seconds, a request with a body can wait up to 45 seconds
    // for its first reply byte.
    if (sent > 0 && !x->uploading && !x->sent) {
      x->uploading = true;
      arm(x, x->timeouts.send);
    }
  });
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [x] {
    x->sent = true;
    arm(x, x->timeouts.receive);
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [x](qint64 received, qint64) {
    // The bound itself still passes: 8388608 bytes are accepted, 8388609 abort.
    if (received > kMaxReplyBytes) {
      abortAs(x, FailureKind::unknown, "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
      return;
    }
    if (x->sent) { arm(x, x->timeouts.receive); }  // the receive time-out is the wait between bytes
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [x] { finish(x); });
  arm(x, timeouts.connect);
}

bool isLoopbackHttp(const QUrl& url) {
  if (url.scheme() != "http") { return false; }
  const QString host = url.host();
  if (host == "localhost") { return true; }
  QHostAddress a;
  // setAddress takes only address literals, so other host names give false without a lookup.
  return a.setAddress(host) && a.isLoopback();
}

QString originOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // An https URL without a port and one with 443 give the same text; a scheme other than http and
  // https without a port ends in -1.
  const int port = url.port(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
  return scheme + "://" + url.host().toLower() + ":" + QString::number(port);
}

}  // namespace lunvo::app::account
