#pragma once
// One HTTP exchange on the application's event loop, as the account and configuration
// clients need it: connect, send and receive time-outs of their own, failures reported by
// kind, and whether the request had reached the server when it failed (a request that
// changes state is repeated only when it had not).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QUrl>

#include "common/json.h"

class QNetworkAccessManager;

namespace lunvo::app::account {

struct Timeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds receive{20000};
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  bool acceptAnyStatus = false;  // else only 200-299 are a reply
};

struct HttpReply {
  int status = 0;
  QByteArray reason;
  QByteArray body;
  std::optional<Json> json;  // the body as JSON, when it parses
};

enum class FailureKind { connectionTimeout, sendTimeout, receiveTimeout, badCertificate, badResponse, cancelled,
                         connectionError, unknown };

struct HttpFailure {
  FailureKind kind = FailureKind::unknown;
  std::string message;                 // the client's own description
  std::optional<HttpReply> reply;      // for badResponse
  bool reachedServer = false;          // the request was written to a connection
  // For connectionError: the connection was refused or the name did not resolve, so the
  // server never saw the request.
  bool neverSent() const { return !reachedServer; }
};

using HttpOutcome = std::expected<HttpReply, HttpFailure>;

// Sends one request; done runs once, on the event loop, also when the manager goes first
// (then as cancelled).
void sendHttp(QNetworkAccessManager& manager, const HttpRequest& request, const Timeouts& timeouts,
              std::function<void(HttpOutcome)> done);

// True for an http URL whose host is a loopback address literal or "localhost".
bool isLoopbackHttp(const QUrl& url);

// "scheme://host:port" with the scheme's default port filled in, for origin comparison.
QString originOf(const QUrl& url);

}  // namespace lunvo::app::account
