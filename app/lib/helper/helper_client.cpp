/*
 * Sends short HTTP requests to the helper on loopback and turns each answer into a bool. The
 * public calls all go through send, which lets the reply race a timer; a shared flag ensures that
 * whichever comes first, and only that one, calls done. done runs later, from the reply's signal
 * or from the timer.
 */
#include "helper/helper_client.h"

#include <memory>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "common/json.h"
#include "platform/log.h"

#ifndef LUNVO_HELPER_VERSION
// Used when the build defines no version; the helper must answer a ping with the same text.
#define LUNVO_HELPER_VERSION "1000001"
#endif

namespace lunvo::app {

const char* const kHelperVersion = LUNVO_HELPER_VERSION;

namespace {
constexpr std::chrono::milliseconds kHelperTimeout{2000};
}  // namespace

HelperClient::HelperClient(Timers& timers, QString tokenFile, QObject* parent)
    : QObject(parent), m_timers(timers), m_tokenFile(std::move(tokenFile)),
      m_manager(new QNetworkAccessManager(this)) {
  // The helper is on loopback; a proxy in between would also be refused by it.
  m_manager->setProxy(QNetworkProxy::NoProxy);
}

void HelperClient::send(const QByteArray& verb, const QString& path, const QByteArray& body,
                        std::function<void(int, const QByteArray&)> done) {
  QNetworkRequest req(QUrl(QString("http://127.0.0.1:%1%2").arg(kHelperPort).arg(path)));
  req.setHeader(QNetworkRequest::UserAgentHeader, "Mozilla/5.0 (Lunvo)");
  // Read afresh: a new installation writes a new token.
  QFile token(m_tokenFile);
  // If the token cannot be read, the request still goes out, without the header.
  if (token.open(QIODevice::ReadOnly)) {
    req.setRawHeader(kHelperTokenHeader, token.readAll().trimmed());
  }
  if (!body.isEmpty()) { req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json"); }
  QNetworkReply* reply = m_manager->sendCustomRequest(req, verb, body);
  // The timer and the reply handler both hold this flag and the callback below, since either may
  // be the one to finish.
  auto finished = std::make_shared<bool>(false);
  auto shared = std::make_shared<std::function<void(int, const QByteArray&)>>(std::move(done));
  // Becomes null if the reply is destroyed before the timer fires, for example together with its
  // manager.
  QPointer<QNetworkReply> guard(reply);
  Timers::Id timer = m_timers.start(kHelperTimeout, [guard, finished, shared, path]() {
    if (*finished) { return; }
    *finished = true;
    commonPrint().log("helper " + path.toStdString() + ": no answer within 2 s");
    if (guard) {
      // abort emits finished, so the handler is disconnected first.
      guard->disconnect();
      guard->abort();
      guard->deleteLater();
    }
    (*shared)(0, {});
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, finished, shared, timer]() {
    reply->deleteLater();
    if (*finished) { return; }
    *finished = true;
    m_timers.cancel(timer);
    // Without an HTTP response the attribute is invalid and toInt gives 0, so a transport error
    // looks like a time-out to the callers.
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    (*shared)(status, reply->readAll());
  });
}

void HelperClient::pingHelper(Done done) {
  send("GET", "/ping", {}, [done = std::move(done)](int status, const QByteArray& body) {
    // The comparison is exact: even a trailing newline in the answer makes this false.
    done(status == 200 && body == kHelperVersion);
  });
}

void HelperClient::startCoreByHelper(const QString& corePath, const QString& socketPath, Done done) {
  Json body = Json::object();
  body["path"] = corePath.toStdString();
  body["arg"] = socketPath.toStdString();
  send("POST", "/start", QByteArray::fromStdString(body.dump()),
       [done = std::move(done)](int status, const QByteArray& reply) {
         // A non-empty body is the helper's reason; the caller falls back to its own child.
         if (status == 200 && !reply.isEmpty()) { commonPrint().log("helper start refused: " + reply.toStdString()); }
         done(status == 200 && reply.isEmpty());
       });
}

void HelperClient::stopCoreByHelper(Done done) {
  send("POST", "/stop", {}, [done = std::move(done)](int status, const QByteArray& reply) {
    // A time-out also has an empty body, so the status has to be checked as well.
    done(status == 200 && reply.isEmpty());
  });
}

}  // namespace lunvo::app
