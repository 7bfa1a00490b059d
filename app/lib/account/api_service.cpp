/*
 * Carries the account operations to the HTTP service and turns replies into typed results or error
 * texts for the user. An operation's request passes through send, dispatch, attempt and onOutcome,
 * which wait for a host, add base URL, headers and token, and repeat failed transfers. The reply
 * is then viewed as an envelope of status, message and data, checked, and delivered through the
 * caller's done. Token, base URL and waiting list are shared by the requests, so one reply
 * reporting an expired session signs the whole service out. The last part wraps operations in
 * ApiCall objects for QML.
 */
#include "account/api_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUrl>

#include "account/config_service.h"
#include "account/secret_store.h"
#include "platform/log.h"
#include "platform/preferences.h"

#ifndef LUNVO_ACCOUNT_API_KEY
// The build may supply this value and the next, but each has to be a string literal, because
// QStringLiteral pastes a prefix onto it in defaultApiSettings.
#define LUNVO_ACCOUNT_API_KEY "00000000000000000000000000000000"
#endif
#ifndef LUNVO_ACCOUNT_UPDATE_URL
#define LUNVO_ACCOUNT_UPDATE_URL "https://www.lunvo.app/update/manifest.json"
#endif

namespace lunvo::app::account {

namespace {

const std::string kTokenKey = "auth_token";
const std::string kPasswordKey = "password";

// Wraps the value in an object with the one key "v" and takes it out again, because a
// QJsonDocument holds an object or an array at its top. A bare text or number would not get
// through by itself.
QVariant toVariant(const Json& j) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(Json{{"v", j}}.dump())).object().value("v").toVariant();
}

// A JSON string gives its characters without quotes; anything else gives its JSON text, so the
// number 12 becomes "12" and an object its dump.
std::string textOf(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The parts of an envelope the operations look at; body null when the reply is not a JSON object.
struct View {
  // The pointers below lead into the HttpReply given to the constructor, so a View must not
  // outlive that reply.
  int status = 0;
  const Json* body = nullptr;
  const Json* message = nullptr;  // present and not null
  const Json* data = nullptr;     // present and not null
  explicit View(const HttpReply& r) : status(r.status) {
    if (r.json && r.json->is_object()) {
      body = &*r.json;
      message = json::member(*body, "message");
      data = json::member(*body, "data");
    }
  }
};

// A text an operation raises: wrapped in the fallback unless bare.
struct Raise {
  // For example "x" with the fallback "登录失败" reaches the caller as "登录失败: x", and as plain "x"
  // when bare.
  std::string text;
  bool bare = false;
};
// What reading a reply yields: the value, or a Raise that deliver still has to turn into the final
// text.
template <class T>
using Read = std::expected<T, Raise>;
Raise raise(std::string text) { return Raise{std::move(text), false}; }

// A message without data counts as the server's refusal whatever the status is, and its text is
// raised. A message beside data is let through, as is a reply with neither; callers test those
// cases themselves.
std::optional<Raise> checkM(const View& v) {
  if (v.body && v.message && !v.data) { return raise(textOf(*v.message)); }
  return std::nullopt;
}
// Stricter than checkM: at a status other than 200 the message is raised even when data came with
// it. Status 422 with both passes checkM but fails here.
std::optional<Raise> checkMPlus(const View& v) {
  if (auto r = checkM(v)) { return r; }
  if (v.body && v.message && v.status != 200) { return raise(textOf(*v.message)); }
  return std::nullopt;
}
// Tests for a usable answer. Operations call it after checkM or checkMPlus, so that a message from
// the server wins over their general "abnormal data" text; once it holds, body and data can be
// dereferenced.
bool ruleD(const View& v) { return v.status == 200 && v.body && v.data; }

// Reads the list element by element and gives up at the first one that fails, so the caller gets
// the whole list or an error, not a shortened list. An empty list is a valid result.
template <class T, class F>
Read<std::vector<T>> readEach(const Json& list, F&& read) {
  if (!list.is_array()) { return std::unexpected(raise("\"data\": expected a list")); }
  std::vector<T> out;
  for (const Json& e : list) {
    auto r = read(e);
    if (!r) { return std::unexpected(raise(r.error())); }
    out.push_back(std::move(*r));
  }
  return out;
}

// Dereferences data without a test, so the caller must have passed ruleD first. A false from the
// server is a successful read of false, not an error.
Read<bool> dataBool(const View& v) {
  if (!v.data->is_boolean()) { return std::unexpected(raise("\"data\": expected a boolean")); }
  return v.data->get<bool>();
}

// Builds a form body, also used as a query string. Keys and values are percent-encoded, so a
// separator inside a value cannot split it: code "A&B" and plan_id "7" give
// "code=A%26B&plan_id=7". An empty value still sends its key.
QByteArray formOf(std::initializer_list<std::pair<const char*, std::string>> fields) {
  QByteArray out;
  for (const auto& [k, v] : fields) {
    if (!out.isEmpty()) { out += '&'; }
    out += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(QString::fromStdString(v));
  }
  return out;
}

QString withQuery(const char* path, std::initializer_list<std::pair<const char*, std::string>> fields) {
  return QString::fromLatin1(path) + '?' + QString::fromLatin1(formOf(fields));
}

// Decides whether a reply means that the session has ended. A message is required in each case.
// Status 401 then suffices, even with data present; at other statuses there must be no data and
// the message must contain one of the phrases below. So status 403 with the message "未登录" and no
// data counts, but the same message beside data does not.
bool isAuthFailure(int status, const std::optional<Json>& body) {
  if (!body || !body->is_object()) { return false; }
  const Json* message = json::member(*body, "message");
  if (!message) { return false; }
  if (status == 401) { return true; }
  if (json::member(*body, "data")) { return false; }
  const std::string text = textOf(*message);
  for (const char* needle : {"登录已过期", "未登录", "账号不存在"}) {
    if (text.find(needle) != std::string::npos) { return true; }
  }
  return false;
}

}  // namespace

// Joins the operation's own text and the detail, as in "登录失败: request failed".
std::string errorText(const std::string& fallback, const std::string& detail) { return fallback + ": " + detail; }

// Prefers the server's message when the failure carries a JSON reply, and returns it without the
// fallback in front. Otherwise the fallback is joined with the failure's own message, or with
// "request failed" when that is empty.
std::string errorText(const std::string& fallback, const HttpFailure& failure) {
  if (failure.reply && failure.reply->json && failure.reply->json->is_object()) {
    if (const Json* m = json::member(*failure.reply->json, "message")) { return textOf(*m); }
  }
  return errorText(fallback, failure.message.empty() ? std::string("request failed") : failure.message);
}

ApiSettings defaultApiSettings() {
  ApiSettings s{.apiKey = QStringLiteral(LUNVO_ACCOUNT_API_KEY),
                .builtInUpdateUrl = QUrl(QStringLiteral(LUNVO_ACCOUNT_UPDATE_URL))};
  // The window tests' stand-in service: honoured for a loopback http address only.
  const QUrl test(qEnvironmentVariable("LUNVO_ACCOUNT_TEST_ENDPOINTS"));
  // An unset variable gives an empty URL, and then the built-in settings stay. A matching one both
  // permits plain http on loopback, which tokenGoesTo and checkAppUpdate consult, and moves the
  // manifest to the same service.
  if (isLoopbackHttp(test)) {
    s.allowLoopbackHttp = true;
    s.builtInUpdateUrl = QUrl(test.toString(QUrl::StripTrailingSlash) + "/update.json");
  }
  return s;
}

// Emits from the event loop rather than at once, so a caller that has just received the ApiCall
// can still connect to finished. The timer is bound to this object: if it is destroyed first,
// nothing is emitted. After the signal the call deletes itself, so receivers must not keep the
// pointer.
void ApiCall::finish(bool ok, const QVariant& value, const QString& error) {
  QTimer::singleShot(0, this, [this, ok, value, error] {
    Q_EMIT finished(ok, value, error);
    deleteLater();
  });
}

// One request on its way through waiting, attempts and repeats. It is held by shared pointers, in
// m_waiting or in the callback of the running step, and goes away when the last of these lets go.
struct ApiService::Pending {
  HttpRequest request;
  QString path;  // relative to the base URL, or absolute
  bool relative = true;
  // Repeats so far, not counting the first attempt.
  int retryCount = 0;
  // Exists while the request waits for a base URL; destroying it cancels the wait.
  std::unique_ptr<QTimer> wait;
  std::function<void(HttpOutcome)> done;
};

// Preferences and secret store are kept by reference and must outlive the service. The network
// manager is a child object and is deleted with it.
ApiService::ApiService(ApiSettings settings, Preferences& prefs, SecretStore& secrets, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_prefs(prefs), m_secrets(secrets),
      m_manager(new QNetworkAccessManager(this)) {}

ApiService::~ApiService() { *m_alive = false; }

// Announces the new URL, then sends the requests that were held for it. An empty URL leaves them
// waiting, each on its own timer.
void ApiService::updateBaseUrl(const QString& url) {
  m_baseUrl = url;
  Q_EMIT baseUrlChanged();
  if (url.isEmpty()) { return; }
  // The list is emptied before the loop, so a request put on hold meanwhile lands in the fresh
  // list and does not disturb the iteration.
  auto waiting = std::move(m_waiting);
  m_waiting.clear();
  for (auto& p : waiting) {
    // Stops the wait timer, which would otherwise send the same request a second time when it
    // fires.
    p->wait.reset();
    attempt(p);
  }
}

// The token in memory counts at once; the store is written alongside and its result is ignored, so
// a failed write does not undo the sign-in. Clearing the flag lets this new token expire in its
// turn.
void ApiService::setAuthToken(const std::string& token) {
  m_token = token;
  m_expiryHandled = false;
  m_secrets.store(kTokenKey, token, [](bool) {});
  Q_EMIT tokenChanged();
}

// Looks the stored token up and then calls done whether or not one was found. An absent or empty
// entry leaves m_token as it is and emits nothing. When the service is destroyed before the lookup
// answers, done is not called.
void ApiService::restoreAuthToken(std::function<void()> done) {
  std::weak_ptr<bool> alive = m_alive;
  m_secrets.lookup(kTokenKey, [this, alive, done = std::move(done)](std::optional<std::string> token) {
    if (alive.expired()) { return; }
    if (token && !token->empty()) {
      m_token = *token;
      m_expiryHandled = false;
      Q_EMIT tokenChanged();
    }
    if (done) { done(); }
  });
}

// Forgets the token in memory and in the store. It leaves autoLogin alone and emits neither
// signedOut nor sessionExpired; its callers add what their case needs.
void ApiService::clearAuthToken() {
  m_token.reset();
  m_secrets.remove(kTokenKey, [](bool) {});
  Q_EMIT tokenChanged();
}

void ApiService::writeAutoLoginFalse() { m_prefs.setBool("autoLogin", false); }

// Runs from onOutcome, before the failed request's own done, so that callback already finds the
// service without a token.
void ApiService::handleSessionExpired() {
  // Once per token: the replies of requests that were in flight together find the flag.
  if (m_expiryHandled || !m_token) { return; }
  // Set before clearAuthToken, since its tokenChanged signal runs outside code that could lead
  // back here.
  m_expiryHandled = true;
  clearAuthToken();
  writeAutoLoginFalse();
  Q_EMIT sessionExpired();
}

// Decides whether an address may receive the Authorization header. It needs the origin of the base
// URL and also https, with plain http accepted for loopback when the settings allow it. Without a
// base URL no address qualifies.
bool ApiService::tokenGoesTo(const QUrl& url) const {
  if (m_baseUrl.isEmpty()) { return false; }
  const QUrl base(m_baseUrl);
  if (originOf(url) != originOf(base)) { return false; }
  return url.scheme() == "https" || (m_settings.allowLoopbackHttp && isLoopbackHttp(url));
}

void ApiService::send(HttpRequest request, std::function<void(HttpOutcome)> done) {
  auto p = std::make_shared<Pending>();
  p->path = request.url.toString();
  p->relative = !(p->path.startsWith("http://") || p->path.startsWith("https://"));
  p->request = std::move(request);
  p->done = std::move(done);
  dispatch(p);
}

// Packs an operation's arguments into a request. A JSON body wins over a form if both are given,
// and with neither the body stays empty. Only the form names its content type, because attempt
// supplies JSON as the default.
void ApiService::call(QByteArray method, QString pathAndQuery, std::optional<Json> jsonBody,
                      std::optional<QByteArray> form, bool acceptAny, std::function<void(HttpOutcome)> done) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = QUrl(pathAndQuery);
  r.acceptAnyStatus = acceptAny;
  if (jsonBody) {
    r.body = QByteArray::fromStdString(jsonBody->dump());
  } else if (form) {
    r.body = *form;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  send(std::move(r), std::move(done));
}

// Sends at once, or puts a relative request on hold while the base URL is not ready. Absolute ones
// do not wait. Repeats come through here too, so a request whose host has been withdrawn in the
// meantime is held again.
void ApiService::dispatch(std::shared_ptr<Pending> p) {
  if (p->relative && !isBaseUrlReady()) {
    // Held until a host is known; after the wait it goes out all the same and fails.
    p->wait = std::make_unique<QTimer>();
    p->wait->setSingleShot(true);
    // The request owns the timer, so a shared pointer in the timer's lambda would make the two
    // keep each other alive.
    std::weak_ptr<Pending> weak = p;
    connect(p->wait.get(), &QTimer::timeout, this, [this, weak] {
      auto p = weak.lock();
      if (!p) { return; }
      // Taken off the list first, so a later updateBaseUrl cannot send it again.
      std::erase(m_waiting, p);
      attempt(p);
      // The timer is still emitting the signal that runs this lambda, so it must not be destroyed
      // here. Ownership is given up and the event loop deletes it later.
      p->wait.release()->deleteLater();
    });
    p->wait->start(static_cast<int>(m_settings.baseUrlWait.count()));
    // The list keeps the request alive during the wait, since the timer has only a weak pointer to
    // it.
    m_waiting.push_back(std::move(p));
    return;
  }
  attempt(std::move(p));
}

// Makes one try. URL, headers and token are worked out anew each time on a copy of the request, so
// a repeat uses the base URL and token of that moment and does not inherit headers added by the
// try before.
void ApiService::attempt(std::shared_ptr<Pending> p) {
  HttpRequest r = p->request;
  r.url = p->relative ? QUrl(m_baseUrl + p->path) : QUrl(p->path);
  std::vector<std::pair<QByteArray, QByteArray>> headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"User-Agent", "Mozilla/5.0 (Lunvo)"},
      {"X-Api-Key", m_settings.apiKey.toUtf8()}};
  // The request's own headers replace the defaults, compared without regard to case, and others
  // are appended. A form thus goes out with one Content-Type, not with the JSON one beside it.
  for (auto& [name, value] : r.headers) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    if (it != headers.end()) {
      it->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  // The token belongs to the API's own origin; the manifest host and any other never see it.
  if (m_token && tokenGoesTo(r.url)) { headers.emplace_back("Authorization", QByteArray::fromStdString(*m_token)); }
  r.headers = std::move(headers);
  std::weak_ptr<bool> alive = m_alive;
  // A relative path without a base URL ends here, as it has neither scheme nor host. The failure
  // is reported from the event loop, so done does not run inside send, and its kind is not among
  // those repeated.
  if (!r.url.isValid() || r.url.scheme().isEmpty() || r.url.host().isEmpty()) {
    QTimer::singleShot(0, this, [this, p] {
      onOutcome(p, std::unexpected(HttpFailure{.kind = FailureKind::unknown, .message = "API host not ready"}));
    });
    return;
  }
  sendHttp(*m_manager, r, m_settings.timeouts, [this, alive, p](HttpOutcome outcome) {
    // The reply may come after the service is gone; done is then dropped without being called.
    if (alive.expired()) { return; }
    onOutcome(p, std::move(outcome));
  });
}

// Ends a request or schedules its repeat. Any outcome that carries a reply is final, successful or
// not, and is checked for an expired session first. What is left are transfers without an answer,
// of which timeouts and connection errors may be tried again.
void ApiService::onOutcome(std::shared_ptr<Pending> p, HttpOutcome outcome) {
  if (outcome) {
    if (isAuthFailure(outcome->status, outcome->json)) { handleSessionExpired(); }
    p->done(std::move(outcome));
    return;
  }
  HttpFailure& f = outcome.error();
  if (f.reply) {
    if (isAuthFailure(f.reply->status, f.reply->json)) { handleSessionExpired(); }
    p->done(std::move(outcome));
    return;
  }
  bool retryable = f.kind == FailureKind::connectionTimeout || f.kind == FailureKind::sendTimeout ||
                   f.kind == FailureKind::receiveTimeout || f.kind == FailureKind::connectionError;
  // A request that changes state is repeated only when the server cannot have seen it.
  if (p->request.method != "GET" && f.reachedServer) { retryable = false; }
  if (!retryable) {
    p->done(std::move(outcome));
    return;
  }
  // The first attempt is not counted, so a request is sent at most kMaxRetries + 1 times by this
  // path. The last failure keeps its kind but gets a common text.
  if (p->retryCount >= kMaxRetries) {
    p->done(std::unexpected(HttpFailure{.kind = f.kind, .message = kRetriesExhausted, .reachedServer = f.reachedServer}));
    return;
  }
  ++p->retryCount;
  // The delay grows in a straight line: one retryUnit before the first repeat, two before the
  // second. The pause belongs to this service, so its destruction cancels the repeat.
  QTimer::singleShot(m_settings.retryUnit * p->retryCount, this, [this, p] { dispatch(p); });
}

// --- operations -----------------------------------------------------------------------------

namespace {

// The error texts of one operation and how they are put together. LUNVO_OP copies it into the
// reply callback, so it outlives the operation's own call.
struct Row {
  std::string fallback;
  // None means that the operation works without a token.
  std::optional<std::string> notSignedIn;
  // Gives notSignedIn to the caller without the fallback in front.
  bool bareNotSignedIn = false;
  bool raisedBare = false;                      // its own texts reach the caller unchanged
  std::optional<std::string> clientFailureText;  // replaces the rule for failures of the client
};

// Passes a read result to done, choosing the final error text: bare when the Raise or the Row says
// so, otherwise joined to the fallback.
template <class T>
void deliver(const Row& row, const Done<T>& done, Read<T> r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      done({});
    } else {
      done(std::move(*r));
    }
  } else if (r.error().bare || row.raisedBare) {
    done(std::unexpected(r.error().text));
  } else {
    done(std::unexpected(errorText(row.fallback, r.error().text)));
  }
}

// For outcomes that hold no usable reply object at this level. A clientFailureText hides even a
// message the server sent with the failure.
template <class T>
void deliverFailure(const Row& row, const Done<T>& done, const HttpFailure& f) {
  done(std::unexpected(row.clientFailureText ? *row.clientFailureText : errorText(row.fallback, f)));
}

// Returns true when the operation may go on. Otherwise it has already arranged the error, and the
// caller must return without touching done. The error comes on a later turn of the loop, like a
// network reply, so callers meet one order of events.
template <class T>
bool signedInOr(const std::optional<std::string>& token, const Row& row, const Done<T>& done) {
  if (!row.notSignedIn || token) { return true; }
  const std::string text = *row.notSignedIn;
  QTimer::singleShot(0, [row, done, text] {
    done(std::unexpected(row.bareNotSignedIn ? text : errorText(row.fallback, text)));
  });
  return false;
}

}  // namespace

// The body shared by most operations: check the sign-in, send, then view the reply and deliver
// what READ returns. READ is a lambda placed where v exists and run on the spot; it can use v,
// row_ and done but not the operation's parameters, which the callback does not capture. Arguments
// with commas outside parentheses, such as a Row of several fields or a JSON body, must be wrapped
// in parentheses, or the preprocessor splits them. The callback does not use the service itself.
#define LUNVO_OP(T, ROW, METHOD, PATH, JSONBODY, FORM, ANY, READ)                                    \
  do {                                                                                               \
    Row row_ = ROW;                                                                                  \
    if (!signedInOr<T>(m_token, row_, done)) { return; }                                             \
    call(METHOD, PATH, JSONBODY, FORM, ANY, [row_, done](HttpOutcome o) {                            \
      if (!o) { return deliverFailure<T>(row_, done, o.error()); }                                    \
      const HttpReply& reply_ = *o;                                                                  \
      const View v(reply_);                                                                          \
      deliver<T>(row_, done, (READ)());                                               \
    });                                                                                              \
  } while (false)

// Written without LUNVO_OP because it needs the service in its callback to keep the token. The
// presence of auth_data decides, not the status: data is handed on in full if auth_data is a text,
// and a missing one raises the server's message or a general text.
void ApiService::login(const std::string& email, const std::string& password, Done<Json> done) {
  std::weak_ptr<bool> alive = m_alive;
  call("POST", "/passport/auth/login", Json{{"email", email}, {"password", password}}, std::nullopt, true,
       [this, alive, done](HttpOutcome o) {
         const Row row{.fallback = "登录失败"};
         if (!o) { return deliverFailure<Json>(row, done, o.error()); }
         const View v(*o);
         const Json* auth = v.data && v.data->is_object() ? json::member(*v.data, "auth_data") : nullptr;
         if (v.body && auth) {
           if (!auth->is_string()) { return done(std::unexpected(errorText(row.fallback, "\"auth_data\": expected a text"))); }
           // Stored before done runs, so done can start signed-in operations straight away.
           if (!alive.expired()) { setAuthToken(auth->get<std::string>()); }
           return done(*v.data);
         }
         done(std::unexpected(errorText(row.fallback, v.message ? textOf(*v.message) : "登录失败，请稍后重试")));
       });
}

// Codes that were not given are sent as empty values, not left out. Success needs non-null data,
// but the result is the whole reply object, unlike login, which yields data alone.
void ApiService::register_(const std::string& email, const std::optional<std::string>& emailCode,
                           const std::optional<std::string>& inviteCode, const std::string& password, Done<Json> done) {
  auto form = formOf({{"email", email}, {"password", password}, {"invite_code", inviteCode.value_or("")},
                      {"email_code", emailCode.value_or("")}, {"channel", "4"}});
  LUNVO_OP(Json, Row{.fallback = "注册失败"}, "POST", "/passport/auth/register", std::nullopt, form, true, [&] {
    if (!v.body) { return Read<Json>(std::unexpected(raise("注册失败，请稍后重试"))); }
    if (v.data) { return Read<Json>(*v.body); }
    return Read<Json>(std::unexpected(raise(v.message ? textOf(*v.message) : "注册失败，请稍后重试")));
  });
}

// Needs both status 200 and data. Without a message the status goes into the text, so 500 gives
// "服务器错误 (500)" behind the fallback. The data itself is not looked at.
void ApiService::sendEmailVerify(const std::string& email, Done<void> done, const std::string& scene) {
  auto form = formOf({{"email", email}, {"scene", scene}, {"recaptcha_data", ""}});
  LUNVO_OP(void, Row{.fallback = "发送验证码失败"}, "POST", "/passport/comm/sendEmailVerify", std::nullopt, form, true, [&] {
    if (v.status != 200) {
      return Read<void>(std::unexpected(
          raise(v.message ? textOf(*v.message) : "服务器错误 (" + std::to_string(v.status) + ")")));
    }
    if (!v.data) { return Read<void>(std::unexpected(raise(v.message ? textOf(*v.message) : "发送验证码失败"))); }
    return Read<void>();
  });
}

// Judges by the presence of data alone, whatever the status, and also writes a refusal to the log.
// The password and code are not part of that line.
void ApiService::resetPassword(const std::string& email, const std::string& emailCode, const std::string& password,
                               Done<void> done) {
  auto form = formOf({{"email", email}, {"password", password}, {"email_code", emailCode}});
  LUNVO_OP(void, Row{.fallback = "重置密码失败"}, "POST", "/passport/auth/forget", std::nullopt, form, true, [&] {
    if (!v.data) {
      std::string text = v.message ? textOf(*v.message) : "重置密码失败，请稍后重试";
      commonPrint().log("重置密码失败: " + text);
      return Read<void>(std::unexpected(raise(text)));
    }
    return Read<void>();
  });
}

// Fetches the guest configuration, which needs no sign-in, and keeps it for later calls. Failures
// are not kept, so the next call asks again. Calls made before the first reply each send their own
// request.
void ApiService::fetchEmailWhitelistConfig(Done<Json> done) {
  if (m_guestConfig) {
    Json cached = *m_guestConfig;
    // A cached answer is delivered from the event loop too, so done does not run before this
    // method returns.
    QTimer::singleShot(0, this, [done, cached] { done(cached); });
    return;
  }
  std::weak_ptr<bool> alive = m_alive;
  call("GET", "/guest/comm/config", std::nullopt, std::nullopt, false, [this, alive, done](HttpOutcome o) {
    const Row row{.fallback = "获取邮箱白名单配置失败"};
    if (!o) { return deliverFailure<Json>(row, done, o.error()); }
    const View v(*o);
    if (!v.data) { return done(std::unexpected(errorText(row.fallback, "获取邮箱白名单配置失败：返回数据为空"))); }
    if (!v.data->is_object()) { return done(std::unexpected(errorText(row.fallback, "\"data\": expected an object"))); }
    Json config = *v.data;
    // Brings the suffixes to one form: "example.com" becomes "@example.com", one that already has
    // the sign stays, and null or empty entries are dropped. A value that is not a list is passed
    // on unchanged.
    if (config.contains("email_whitelist_suffix") && config["email_whitelist_suffix"].is_array()) {
      Json suffixes = Json::array();
      for (const Json& e : config["email_whitelist_suffix"]) {
        std::string s = e.is_null() ? "" : textOf(e);
        if (s.empty()) { continue; }
        suffixes.push_back(s.starts_with("@") ? s : "@" + s);
      }
      config["email_whitelist_suffix"] = suffixes;
    }
    // The cache receives the normalised copy, so first and later calls yield the same data.
    if (!alive.expired()) { m_guestConfig = config; }
    done(config);
  });
}

// The reader gets the whole envelope rather than data, so data missing without a message is left
// for it to judge. Its error is joined to the fallback.
void ApiService::fetchUserInfo(Done<UserInfoResponse> done) {
  LUNVO_OP(UserInfoResponse, (Row{.fallback = "获取用户信息失败", .notSignedIn = "未登录，无法获取用户信息"}), "GET",
           "/user/info", std::nullopt, std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<UserInfoResponse>(std::unexpected(*r)); }
             if (v.status != 200 || !v.body) {
               return Read<UserInfoResponse>(std::unexpected(raise("获取用户信息失败，服务器返回异常数据")));
             }
             auto u = UserInfoResponse::fromJson(*v.body);
             if (!u) { return Read<UserInfoResponse>(std::unexpected(raise(u.error()))); }
             return Read<UserInfoResponse>(std::move(*u));
           });
}

// Follows fetchUserInfo, except that this reader returns a record directly and has no error to
// pass on.
void ApiService::fetchSubscribeInfo(Done<SubscribeResponse> done) {
  LUNVO_OP(SubscribeResponse, (Row{.fallback = "获取订阅信息失败", .notSignedIn = "未登录，无法获取订阅信息"}), "GET",
           "/user/getSubscribe", std::nullopt, std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<SubscribeResponse>(std::unexpected(*r)); }
             if (v.status != 200 || !v.body) {
               return Read<SubscribeResponse>(std::unexpected(raise("获取订阅信息失败，服务器返回异常数据")));
             }
             return Read<SubscribeResponse>(SubscribeResponse::fromJson(*v.body));
           });
}

// Only a boolean true in data counts as success, so done receives true or an error, not false.
// Ending the session afterwards is left to changePasswordCall.
void ApiService::changePassword(const std::string& oldPassword, const std::string& newPassword, Done<bool> done) {
  LUNVO_OP(bool, (Row{.fallback = "修改密码失败", .notSignedIn = "未登录，无法修改密码"}), "POST", "/user/changePassword",
           (Json{{"old_password", oldPassword}, {"new_password", newPassword}}), std::nullopt, true, [&] {
             if (v.data && v.data->is_boolean() && v.data->get<bool>()) { return Read<bool>(true); }
             return Read<bool>(std::unexpected(raise(v.message ? textOf(*v.message) : "修改密码失败")));
           });
}

// Succeeds with a text to show: the msg inside data, or "签到成功" when data has none. Both bare flags
// are set, so the reader's errors and the missing sign-in come without the fallback. A failed
// transfer still follows errorText.
void ApiService::checkIn(Done<std::string> done) {
  LUNVO_OP(std::string,
           (Row{.fallback = "签到失败", .notSignedIn = "未登录，无法签到", .bareNotSignedIn = true, .raisedBare = true}),
           "POST", "/user/dailyCheckin", std::nullopt, std::nullopt, true, [&] {
             // The key is tested before it is indexed, because operator[] on a const object
             // requires that it exists.
             if (v.body && v.body->contains("data") && !(*v.body)["data"].is_null()) {
               const Json& data = (*v.body)["data"];
               const Json* msg = data.is_object() ? json::member(data, "msg") : nullptr;
               return Read<std::string>(msg ? textOf(*msg) : "签到成功");
             }
             return Read<std::string>(std::unexpected(raise(v.message ? textOf(*v.message) : "签到失败")));
           });
}

// Hands the notices on as raw JSON, but makes sure of a list of objects first; one element of
// another type refuses the whole list.
void ApiService::fetchNotices(Done<Json> done) {
  LUNVO_OP(Json, (Row{.fallback = "获取公告信息失败", .notSignedIn = "未登录，无法获取公告信息"}), "GET",
           "/user/notice/fetch", std::nullopt, std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<Json>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<Json>(std::unexpected(raise("获取公告信息失败，服务器返回异常数据"))); }
             if (!v.data->is_array()) { return Read<Json>(std::unexpected(raise("\"data\": expected a list"))); }
             for (const Json& e : *v.data) {
               if (!e.is_object()) { return Read<Json>(std::unexpected(raise("\"data\": expected a list of objects"))); }
             }
             return Read<Json>(*v.data);
           });
}

// Looks at data alone: if it is there the list is read whatever message came along, and if not the
// message is raised.
void ApiService::fetchAllNodes(Done<std::vector<Node>> done) {
  LUNVO_OP(std::vector<Node>,
           (Row{.fallback = "获取节点列表失败", .notSignedIn = "未登录，无法获取节点列表", .bareNotSignedIn = true}),
           "GET", "/user/nodeAllListCheck", std::nullopt, std::nullopt, false, [&] {
             if (!v.data) {
               return Read<std::vector<Node>>(std::unexpected(raise(v.message ? textOf(*v.message) : "获取节点列表失败")));
             }
             return readEach<Node>(*v.data, [](const Json& e) { return Node::fromJson(e); });
           });
}

// Same pattern as fetchAllNodes; a single unreadable record fails the whole request through
// readEach.
void ApiService::fetchTrafficLogs(Done<std::vector<TrafficLog>> done) {
  LUNVO_OP(std::vector<TrafficLog>,
           (Row{.fallback = "获取流量明细失败", .notSignedIn = "未登录,无法获取流量明细", .bareNotSignedIn = true}),
           "GET", "/user/stat/getTrafficLog", std::nullopt, std::nullopt, false, [&] {
             if (!v.data) {
               return Read<std::vector<TrafficLog>>(
                   std::unexpected(raise(v.message ? textOf(*v.message) : "获取流量明细失败")));
             }
             return readEach<TrafficLog>(*v.data, [](const Json& e) { return TrafficLog::fromJson(e); });
           });
}

// Passes the envelope to the reader without testing status or message first, so what counts as a
// valid plan list is decided there.
void ApiService::fetchPlans(Done<PlanResponse> done) {
  LUNVO_OP(PlanResponse, (Row{.fallback = "获取套餐数据失败", .notSignedIn = "未登录，无法获取套餐数据"}), "GET",
           "/user/plan/fetch", std::nullopt, std::nullopt, false, [&] {
             if (!v.body) { return Read<PlanResponse>(std::unexpected(raise("expected an object"))); }
             auto plans = PlanResponse::fromJson(*v.body);
             // Raised bare: the reader's own text reaches the caller without the fallback, unlike
             // the missing object above.
             if (!plans) { return Read<PlanResponse>(std::unexpected(Raise{plans.error(), true})); }
             return Read<PlanResponse>(std::move(*plans));
           });
}

// Uses the path of fetchPlans with an id in the query, and expects a single object in data instead
// of a list. The status is tested first, so its number appears in the text even when the server
// sent a message.
void ApiService::fetchPlanDetail(std::int64_t planId, Done<PlanDetail> done) {
  LUNVO_OP(PlanDetail, (Row{.fallback = "获取套餐详情失败", .notSignedIn = "未登录，无法获取套餐详情"}), "GET",
           withQuery("/user/plan/fetch", {{"id", std::to_string(planId)}}), std::nullopt, std::nullopt, false, [&] {
             if (v.status != 200) {
               return Read<PlanDetail>(std::unexpected(raise("获取套餐详情失败: " + std::to_string(v.status))));
             }
             if (!v.data) { return Read<PlanDetail>(std::unexpected(raise("获取套餐详情失败: 数据格式错误"))); }
             if (!v.data->is_object()) {
               return Read<PlanDetail>(std::unexpected(raise("解析套餐详情数据失败，请联系客服")));
             }
             return Read<PlanDetail>(PlanDetail::fromJson(*v.data));
           });
}

// Yields the coupon's data as raw JSON of any type, once it is present and the status is 200.
void ApiService::checkCoupon(const std::string& code, std::int64_t planId, Done<Json> done) {
  LUNVO_OP(Json, (Row{.fallback = "检查优惠券失败", .notSignedIn = "未登录，无法检查优惠券"}), "POST",
           "/user/coupon/check", (Json{{"code", code}, {"plan_id", planId}}), std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<Json>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<Json>(std::unexpected(raise("检查优惠券失败，服务器返回异常数据"))); }
             return Read<Json>(*v.data);
           });
}

// Yields the data as text, whether the server sends a string or a number. A missing coupon goes
// out as an empty value. When no reply is accepted, the fixed clientFailureText is shown in place
// of the transfer's own reason.
void ApiService::createOrder(std::int64_t planId, const std::string& period,
                             const std::optional<std::string>& couponCode, Done<std::string> done) {
  auto form = formOf({{"period", period}, {"plan_id", std::to_string(planId)}, {"coupon_code", couponCode.value_or("")}});
  LUNVO_OP(std::string,
           (Row{.fallback = "创建订单失败", .notSignedIn = "未登录，无法创建订单",
                .clientFailureText = "创建订单失败，请检查网络连接或稍后重试"}),
           "POST", "/user/order/save", std::nullopt, form, true, [&] {
             if (auto r = checkMPlus(v)) { return Read<std::string>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<std::string>(std::unexpected(raise("创建订单失败，服务器返回异常数据"))); }
             return Read<std::string>(textOf(*v.data));
           });
}

// The reader takes the whole envelope; ruleD has made sure by then that data is present in it.
void ApiService::fetchOrders(Done<OrderResponse> done) {
  LUNVO_OP(OrderResponse, (Row{.fallback = "获取订单数据失败", .notSignedIn = "未登录，无法获取订单数据"}), "GET",
           "/user/order/fetch", std::nullopt, std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<OrderResponse>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<OrderResponse>(std::unexpected(raise("获取订单数据失败，服务器返回异常数据"))); }
             auto orders = OrderResponse::fromJson(*v.body);
             if (!orders) { return Read<OrderResponse>(std::unexpected(raise(orders.error()))); }
             return Read<OrderResponse>(std::move(*orders));
           });
}

// The trade number is percent-encoded into the query by withQuery. Here the reader gets only data,
// not the envelope as in fetchOrders.
void ApiService::fetchOrderDetail(const std::string& tradeNo, Done<OrderDetail> done) {
  LUNVO_OP(OrderDetail, (Row{.fallback = "获取订单详情失败", .notSignedIn = "未登录，无法获取订单详情"}), "GET",
           withQuery("/user/order/detail", {{"trade_no", tradeNo}}), std::nullopt, std::nullopt, true, [&] {
             if (auto r = checkMPlus(v)) { return Read<OrderDetail>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<OrderDetail>(std::unexpected(raise("获取订单详情失败，服务器返回异常数据"))); }
             auto d = OrderDetail::fromJson(*v.data);
             if (!d) { return Read<OrderDetail>(std::unexpected(raise(d.error()))); }
             return Read<OrderDetail>(std::move(*d));
           });
}

// A false in data reaches done as a successful result, so callers have to look at the value and
// not just at the absence of an error.
void ApiService::cancelOrder(const std::string& tradeNo, Done<bool> done) {
  LUNVO_OP(bool, (Row{.fallback = "取消订单失败", .notSignedIn = "未登录，无法取消订单"}), "POST", "/user/order/cancel",
           std::nullopt, formOf({{"trade_no", tradeNo}}), false, [&] {
             if (auto r = checkM(v)) { return Read<bool>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<bool>(std::unexpected(raise("取消订单失败，服务器返回异常数据"))); }
             return dataBool(v);
           });
}

// The stricter checkMPlus comes first, so a message at an error status is shown even if a list
// came with it; ruleD alone would replace it by the general text.
void ApiService::fetchPaymentMethods(Done<std::vector<PaymentMethod>> done) {
  LUNVO_OP(std::vector<PaymentMethod>, (Row{.fallback = "获取支付方式失败", .notSignedIn = "未登录，无法获取支付方式"}),
           "GET", "/user/order/getPaymentMethod", std::nullopt, std::nullopt, true, [&] {
             using R = Read<std::vector<PaymentMethod>>;
             if (auto r = checkMPlus(v)) { return R(std::unexpected(*r)); }
             if (!ruleD(v)) { return R(std::unexpected(raise("获取支付方式失败，服务器返回异常数据"))); }
             return readEach<PaymentMethod>(*v.data, [](const Json& e) { return PaymentMethod::fromJson(e); });
           });
}

// Adds the configuration's host source and the base URL in use, each only when known, so the
// server sees a missing key instead of an empty one. The result is the data as text; an object
// would arrive as its JSON dump.
void ApiService::submitPayment(const std::string& tradeNo, std::int64_t methodId, Done<std::string> done) {
  Json body{{"trade_no", tradeNo}, {"method", methodId}};
  if (m_config && m_config->cachedConfig()) { body["origin_domain"] = m_config->cachedConfig()->hostSource; }
  if (!m_baseUrl.isEmpty()) { body["api_host"] = m_baseUrl.toStdString(); }
  LUNVO_OP(std::string, (Row{.fallback = "提交支付失败", .notSignedIn = "未登录，无法提交支付"}), "POST",
           "/user/order/checkout", body, std::nullopt, true, [&] {
             if (auto r = checkMPlus(v)) { return Read<std::string>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<std::string>(std::unexpected(raise("提交支付失败，服务器返回异常数据"))); }
             return Read<std::string>(textOf(*v.data));
           });
}

// Only a JSON integer is accepted: 3 passes, while 3.0 or the text "3" is refused and not
// converted.
void ApiService::checkOrderStatus(const std::string& tradeNo, Done<std::int64_t> done) {
  LUNVO_OP(std::int64_t, (Row{.fallback = "检查订单状态失败", .notSignedIn = "未登录，无法检查订单状态"}), "GET",
           withQuery("/user/order/check", {{"trade_no", tradeNo}}), std::nullopt, std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<std::int64_t>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<std::int64_t>(std::unexpected(raise("检查订单状态失败，服务器返回异常数据"))); }
             if (!v.data->is_number_integer()) {
               return Read<std::int64_t>(std::unexpected(raise("\"data\": expected an integer")));
             }
             return Read<std::int64_t>(v.data->get<std::int64_t>());
           });
}

// Tests from the outside in: status, object, refusal, data, type. The order picks the text, so a
// reply with a status other than 200 reports that number even if it carries a message.
void ApiService::fetchInviteCodes(Done<InviteStats> done) {
  LUNVO_OP(InviteStats, (Row{.fallback = "获取邀请码失败", .notSignedIn = "未登录，无法获取邀请码信息"}), "GET",
           "/user/invite/fetch", std::nullopt, std::nullopt, true, [&] {
             using R = Read<InviteStats>;
             if (v.status != 200) { return R(std::unexpected(raise("获取邀请码失败: HTTP " + std::to_string(v.status)))); }
             if (!v.body) { return R(std::unexpected(raise("获取邀请码失败: 响应数据为空"))); }
             if (auto r = checkM(v)) { return R(std::unexpected(*r)); }
             if (!v.data) { return R(std::unexpected(raise("获取邀请码失败: 数据为空"))); }
             if (!v.data->is_object()) { return R(std::unexpected(raise("获取邀请码失败: 数据格式错误"))); }
             auto s = InviteStats::fromJson(*v.data);
             if (!s) { return R(std::unexpected(raise(s.error()))); }
             return R(std::move(*s));
           });
}

// Any data other than the boolean true is a failure, though the key is present. The server's
// message is preferred at each step except for a reply that is no object, which cannot have one.
void ApiService::createInviteCode(Done<void> done) {
  LUNVO_OP(void,
           (Row{.fallback = "创建邀请码失败", .notSignedIn = "未登录，无法创建邀请码", .bareNotSignedIn = true}), "GET",
           "/user/invite/save", std::nullopt, std::nullopt, true, [&] {
             using R = Read<void>;
             auto msgOr = [&](std::string def) { return v.message ? textOf(*v.message) : def; };
             if (v.status != 200) { return R(std::unexpected(raise(msgOr("服务器错误 (" + std::to_string(v.status) + ")")))); }
             if (!v.body) { return R(std::unexpected(raise("创建邀请码失败：服务器返回数据为空"))); }
             if (!v.data) { return R(std::unexpected(raise(msgOr("创建邀请码失败：响应数据无效")))); }
             if (v.data->is_boolean() && v.data->get<bool>()) { return R(); }
             return R(std::unexpected(raise(msgOr("创建邀请码失败"))));
           });
}

// Asks for one page of ten entries. The reader takes the envelope and not data alone, and missing
// data without a message is left to it.
void ApiService::fetchCommissionDetails(std::int64_t page, Done<CommissionDetailResponse> done) {
  LUNVO_OP(CommissionDetailResponse, (Row{.fallback = "获取佣金明细失败", .notSignedIn = "未登录，无法获取佣金明细"}),
           "GET", withQuery("/user/invite/details", {{"current", std::to_string(page)}, {"page_size", "10"}}),
           std::nullopt, std::nullopt, false, [&] {
             using R = Read<CommissionDetailResponse>;
             if (auto r = checkM(v)) { return R(std::unexpected(*r)); }
             if (v.status != 200 || !v.body) { return R(std::unexpected(raise("获取佣金明细失败，服务器返回异常数据"))); }
             auto c = CommissionDetailResponse::fromJson(*v.body);
             if (!c) { return R(std::unexpected(raise(c.error()))); }
             return R(std::move(*c));
           });
}

// Requires an object in data and passes it on unread, so callers must expect absent keys.
void ApiService::fetchWithdrawConfig(Done<Json> done) {
  LUNVO_OP(Json, (Row{.fallback = "获取提现配置失败", .notSignedIn = "未登录，无法获取提现配置"}), "GET",
           "/user/comm/config", std::nullopt, std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<Json>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<Json>(std::unexpected(raise("获取提现配置失败，服务器返回异常数据"))); }
             if (!v.data->is_object()) { return Read<Json>(std::unexpected(raise("\"data\": expected an object"))); }
             return Read<Json>(*v.data);
           });
}

// A failure outcome shows the fixed text about the balance instead of its own reason; a reply that
// is accepted but refuses the request still shows the server's message.
void ApiService::submitWithdraw(const std::string& account, const std::string& method, Done<bool> done) {
  LUNVO_OP(bool,
           (Row{.fallback = "提交提现申请失败", .notSignedIn = "未登录，无法提交提现申请",
                .clientFailureText = "获取API请求失败,请检查余额信息!"}),
           "POST", "/user/ticket/withdraw", (Json{{"withdraw_account", account}, {"withdraw_method", method}}),
           std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<bool>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<bool>(std::unexpected(raise("提交提现申请失败，服务器返回异常数据"))); }
             return dataBool(v);
           });
}

// The amount is sent as it is given, with no conversion. Only a true answer is logged; false goes
// to done as a value like any other.
void ApiService::transferCommission(Cents amount, Done<bool> done) {
  LUNVO_OP(bool, (Row{.fallback = "划转佣金失败", .notSignedIn = "未登录，无法划转佣金"}), "POST", "/user/transfer",
           (Json{{"transfer_amount", amount}}), std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<bool>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<bool>(std::unexpected(raise("划转佣金失败，服务器返回异常数据"))); }
             auto b = dataBool(v);
             if (b && *b) { commonPrint().log("划转佣金成功"); }
             return b;
           });
}

// An empty list is a valid answer and gives an empty vector, while missing data is an error.
void ApiService::fetchTickets(Done<std::vector<Ticket>> done) {
  LUNVO_OP(std::vector<Ticket>, (Row{.fallback = "获取工单列表失败", .notSignedIn = "未登录，无法获取工单列表"}), "GET",
           "/user/ticket/fetch", std::nullopt, std::nullopt, false, [&] {
             using R = Read<std::vector<Ticket>>;
             if (auto r = checkM(v)) { return R(std::unexpected(*r)); }
             if (!ruleD(v)) { return R(std::unexpected(raise("获取工单列表失败，服务器返回异常数据"))); }
             return readEach<Ticket>(*v.data, [](const Json& e) { return Ticket::fromJson(e); });
           });
}

// Shares its path with fetchTickets; the id in the query asks for one ticket, which is read from
// data as a single record.
void ApiService::fetchTicketDetail(std::int64_t ticketId, Done<Ticket> done) {
  LUNVO_OP(Ticket, (Row{.fallback = "获取工单详情失败", .notSignedIn = "未登录，无法获取工单详情"}), "GET",
           withQuery("/user/ticket/fetch", {{"id", std::to_string(ticketId)}}), std::nullopt, std::nullopt, false, [&] {
             using R = Read<Ticket>;
             if (auto r = checkM(v)) { return R(std::unexpected(*r)); }
             if (!ruleD(v)) { return R(std::unexpected(raise("获取工单详情失败，服务器返回异常数据"))); }
             auto t = Ticket::fromJson(*v.data);
             if (!t) { return R(std::unexpected(raise(t.error()))); }
             return R(std::move(*t));
           });
}

// Sent as a form, so the level travels as text. A line break or "&" in the message survives
// through the encoding in formOf.
void ApiService::createTicket(const std::string& subject, std::int64_t level, const std::string& message,
                              Done<bool> done) {
  auto form = formOf({{"subject", subject}, {"level", std::to_string(level)}, {"message", message}});
  LUNVO_OP(bool, (Row{.fallback = "创建工单失败", .notSignedIn = "未登录，无法创建工单"}), "POST", "/user/ticket/save",
           std::nullopt, form, true, [&] {
             if (auto r = checkMPlus(v)) { return Read<bool>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<bool>(std::unexpected(raise("创建工单失败，服务器返回异常数据"))); }
             return dataBool(v);
           });
}

// Unlike createTicket this sends JSON, so the id stays a number.
void ApiService::replyTicket(std::int64_t ticketId, const std::string& message, Done<bool> done) {
  LUNVO_OP(bool, (Row{.fallback = "回复工单失败", .notSignedIn = "未登录，无法回复工单"}), "POST", "/user/ticket/reply",
           (Json{{"id", ticketId}, {"message", message}}), std::nullopt, true, [&] {
             if (auto r = checkMPlus(v)) { return Read<bool>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<bool>(std::unexpected(raise("回复工单失败，服务器返回异常数据"))); }
             return dataBool(v);
           });
}

// Answers with the server's boolean, so false means that the request was understood but not
// carried out.
void ApiService::closeTicket(std::int64_t ticketId, Done<bool> done) {
  LUNVO_OP(bool, (Row{.fallback = "关闭工单失败", .notSignedIn = "未登录，无法关闭工单"}), "POST", "/user/ticket/close",
           (Json{{"id", ticketId}}), std::nullopt, false, [&] {
             if (auto r = checkM(v)) { return Read<bool>(std::unexpected(*r)); }
             if (!ruleD(v)) { return Read<bool>(std::unexpected(raise("关闭工单失败，服务器返回异常数据"))); }
             return dataBool(v);
           });
}

#undef LUNVO_OP

// --- update manifest ------------------------------------------------------------------------

namespace {

// A key holding null counts as absent, so the defaults below apply to it as well. Numbers are
// accepted and turned into text.
std::optional<std::string> readKey(const Json& obj, const char* key) {
  const Json* v = json::member(obj, key);
  return v ? std::optional(textOf(*v)) : std::nullopt;
}

// Flattens the manifest to version, tag_name, body and download_url. General values and defaults
// are set first, then the platform's entry overrides what it names. With version "2.0.0" and no
// tag the result is "v2.0.0"; an entry that has version "2.1.0" changes both to "2.1.0" and
// "v2.1.0". A missing address stays as null, so the key is present in each result.
Json extractPlatformSpecificUpdateInfo(const Json& manifest, const std::string& platform) {
  Json out = Json::object();
  const std::string version = readKey(manifest, "version").value_or("1.0.0");
  out["version"] = version;
  out["tag_name"] = readKey(manifest, "tag_name").value_or("v" + version);
  // The general body wins over the general changelog; the platform's entry is searched in the same
  // order further down.
  out["body"] = readKey(manifest, "body").value_or(readKey(manifest, "changelog").value_or("新版本发布"));
  auto url = readKey(manifest, "download_url");
  out["download_url"] = url ? Json(*url) : Json(nullptr);
  const Json* platforms = json::member(manifest, "platforms");
  const Json* entry = platforms && platforms->is_object() ? json::member(*platforms, platform) : nullptr;
  if (entry && entry->is_object()) {
    if (auto u = readKey(*entry, "download_url")) { out["download_url"] = *u; }
    if (auto b = readKey(*entry, "body")) {
      out["body"] = *b;
    } else if (auto c = readKey(*entry, "changelog")) {
      out["body"] = *c;
    }
    if (auto v = readKey(*entry, "version")) {
      out["version"] = *v;
      // Without a tag of its own, the entry's version also replaces a general tag_name, so that
      // version and tag do not name different releases.
      if (!readKey(*entry, "tag_name")) { out["tag_name"] = "v" + *v; }
    }
    if (auto t = readKey(*entry, "tag_name")) { out["tag_name"] = *t; }
  }
  return out;
}

}  // namespace

// Finds the manifest's address, loads it and gives done the flattened result. None stands for an
// address refused, a failed or empty reply, or a portable build without an entry. If the service
// is destroyed on the way, done may not be called at all.
void ApiService::checkAppUpdate(std::function<void(std::optional<Json>)> done) {
  const std::string platform = m_settings.portable ? "windows_portable" : "windows";
  std::weak_ptr<bool> alive = m_alive;
  auto read = [this, alive, platform, done](QUrl url) {
    if (alive.expired()) { return; }
    // The same rule as for the token: https, or http on loopback if the settings allow it. It
    // covers the configured address and the built-in one alike.
    if (url.scheme() != "https" && !(m_settings.allowLoopbackHttp && isLoopbackHttp(url))) {
      commonPrint().log("update manifest address refused: " + url.toString().toStdString());
      return done(std::nullopt);
    }
    HttpRequest r;
    r.url = url;
    r.headers.emplace_back("Accept", "application/json");
    // An absolute address, so send does not hold it for the base URL.
    send(std::move(r), [platform, done](HttpOutcome o) {
      if (!o || o->body.isEmpty()) { return done(std::nullopt); }
      std::optional<Json> manifest;
      if (o->json && o->json->is_object()) {
        manifest = *o->json;
      } else if (o->json && o->json->is_string()) {
        // A manifest may also arrive as a JSON string that contains the document, which then takes
        // a second parse.
        auto inner = json::parse(o->json->get<std::string>());
        if (inner && inner->is_object()) { manifest = *inner; }
      }
      if (!manifest) {
        // Not reported as none: the caller gets an ordinary result with version "1.0.0" and an
        // explanation in body.
        return done(Json{{"version", "1.0.0"}, {"tag_name", "v1.0.0"}, {"body", "无法解析更新信息，请检查网络连接或稍后重试"}});
      }
      // The portable build insists on its own entry. Without this test it would be given the
      // general download_url, whereas the other platform is content with the general values.
      if (platform.ends_with("_portable")) {
        const Json* platforms = json::member(*manifest, "platforms");
        const Json* entry = platforms && platforms->is_object() ? json::member(*platforms, platform) : nullptr;
        if (!entry || !entry->is_object()) { return done(std::nullopt); }
      }
      done(extractPlatformSpecificUpdateInfo(*manifest, platform));
    });
  };
  // Chooses the address at the moment it runs, which is why it is called after fetchConfig has
  // finished and not before.
  auto pick = [this, read] {
    // A document whose address was refused (not https) carries none: the built-in one stands in.
    if (m_config && m_config->cachedConfig() && !m_config->cachedConfig()->updateUrl.empty()) {
      return read(QUrl(QString::fromStdString(m_config->cachedConfig()->updateUrl)));
    }
    read(m_settings.builtInUpdateUrl);
  };
  if (m_config && !m_config->cachedConfig()) {
    // The result is ignored on purpose of the flow: after a failed fetch there is still no cached
    // configuration, and pick falls through to the built-in address.
    m_config->fetchConfig([pick, alive](auto) {
      if (!alive.expired()) { pick(); }
    });
    return;
  }
  pick();
}

// --- QML face -------------------------------------------------------------------------------

namespace {

// Adapts an operation's done to an ApiCall. The guarded pointer becomes null when the call object
// is deleted, and a late result is then dropped. conv runs only on success and makes the value QML
// receives.
template <class T, class ToVariant>
Done<T> toCall(ApiCall* call, ToVariant conv) {
  QPointer<ApiCall> c = call;
  return [c, conv](Result<T> r) {
    if (!c) { return; }
    if (r) {
      c->finish(true, conv(*r), {});
    } else {
      c->finish(false, {}, QString::fromStdString(r.error()));
    }
  };
}

// Separate from toCall because a void result has no value to convert; success arrives with an
// invalid QVariant.
Done<void> toVoidCall(ApiCall* call) {
  QPointer<ApiCall> c = call;
  return [c](Result<void> r) {
    if (!c) { return; }
    if (r) {
      c->finish(true, {}, {});
    } else {
      c->finish(false, {}, QString::fromStdString(r.error()));
    }
  };
}

std::string s(const QString& q) { return q.toStdString(); }
// Makes an empty field from QML count as not given.
std::optional<std::string> optS(const QString& q) { return q.isEmpty() ? std::nullopt : std::optional(q.toStdString()); }

}  // namespace

// The pattern of the methods below: the ApiCall is a child of the service, the operation reports
// into it, and it is returned before finished can be emitted. It deletes itself after that signal.
ApiCall* ApiService::loginCall(const QString& email, const QString& password) {
  auto* c = new ApiCall(this);
  login(s(email), s(password), toCall<Json>(c, toVariant));
  return c;
}

ApiCall* ApiService::registerCall(const QString& email, const QString& emailCode, const QString& inviteCode,
                                  const QString& password) {
  auto* c = new ApiCall(this);
  register_(s(email), optS(emailCode), optS(inviteCode), s(password), toCall<Json>(c, toVariant));
  return c;
}

// An empty scene stands for "register".
ApiCall* ApiService::sendEmailVerifyCall(const QString& email, const QString& scene) {
  auto* c = new ApiCall(this);
  sendEmailVerify(s(email), toVoidCall(c), scene.isEmpty() ? "register" : s(scene));
  return c;
}

ApiCall* ApiService::resetPasswordCall(const QString& email, const QString& emailCode, const QString& password) {
  auto* c = new ApiCall(this);
  resetPassword(s(email), s(emailCode), s(password), toVoidCall(c));
  return c;
}

ApiCall* ApiService::emailWhitelistConfigCall() {
  auto* c = new ApiCall(this);
  fetchEmailWhitelistConfig(toCall<Json>(c, toVariant));
  return c;
}

ApiCall* ApiService::changePasswordCall(const QString& oldPassword, const QString& newPassword) {
  auto* c = new ApiCall(this);
  QPointer<ApiService> self = this;
  QPointer<ApiCall> cp = c;
  changePassword(s(oldPassword), s(newPassword), [self, cp](Result<bool> r) {
    // A changed password ends the session here too.
    if (r && self) {
      self->clearAuthToken();
      self->writeAutoLoginFalse();
      Q_EMIT self->signedOut();
    }
    if (!cp) { return; }
    if (r) {
      cp->finish(true, true, {});
    } else {
      cp->finish(false, {}, QString::fromStdString(r.error()));
    }
  });
  return c;
}

ApiCall* ApiService::trafficLogsCall() {
  auto* c = new ApiCall(this);
  fetchTrafficLogs(toCall<std::vector<TrafficLog>>(c, [](const std::vector<TrafficLog>& logs) {
    QVariantList out;
    for (const TrafficLog& l : logs) {
      // The counters are cast to qint64, a type QVariant can hold directly.
      out.push_back(QVariantMap{{"u", qint64(l.u)}, {"d", qint64(l.d)}, {"recordAt", qint64(l.recordAt)},
                                {"serverRate", QString::fromStdString(l.serverRate)}});
    }
    return QVariant(out);
  }));
  return c;
}

ApiCall* ApiService::checkInCall() {
  auto* c = new ApiCall(this);
  checkIn(toCall<std::string>(c, [](const std::string& m) { return QVariant(QString::fromStdString(m)); }));
  return c;
}

ApiCall* ApiService::inviteCodesCall() {
  auto* c = new ApiCall(this);
  fetchInviteCodes(toCall<InviteStats>(c, [](const InviteStats& st) {
    // Starts from the record's own JSON and adds the derived values, which toJson need not
    // contain, so QML gets raw and formatted figures in one map.
    QVariantMap m = toVariant(st.toJson()).toMap();
    m["registeredUsers"] = qint64(st.registeredUsers());
    m["totalCommissionText"] = QString::fromStdString(st.totalCommissionText());
    m["pendingCommissionText"] = QString::fromStdString(st.pendingCommissionText());
    m["availableCommissionText"] = QString::fromStdString(st.availableCommissionText());
    return QVariant(m);
  }));
  return c;
}

// Places a deposit through the order path with plan_id "0" and the amount in cents. It calls send
// directly, so no sign-in text is produced here, and a refusal shows the server's message without
// the fallback. Success needs status 200 and data, which is returned as text.
ApiCall* ApiService::topUpCall(qint64 amountCents) {
  auto* c = new ApiCall(this);
  QPointer<ApiCall> cp = c;
  HttpRequest r;
  r.method = "POST";
  r.url = QUrl("/user/order/save");
  r.acceptAnyStatus = true;
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = formOf({{"plan_id", "0"}, {"period", "deposit"}, {"deposit_amount", std::to_string(amountCents)}});
  send(std::move(r), [cp](HttpOutcome o) {
    if (!cp) { return; }
    if (!o) { return cp->finish(false, {}, QString::fromStdString(errorText("充值失败", o.error()))); }
    const View v(*o);
    if (v.status == 200 && v.data) { return cp->finish(true, QString::fromStdString(textOf(*v.data)), {}); }
    cp->finish(false, {}, QString::fromStdString(v.message ? textOf(*v.message) : "充值失败"));
  });
  return c;
}

// Writes to the secret store only; nothing is sent to the server. The success flag serves as the
// value too.
ApiCall* ApiService::rememberPassword(const QString& password) {
  auto* c = new ApiCall(this);
  QPointer<ApiCall> cp = c;
  m_secrets.store(kPasswordKey, s(password), [cp](bool ok) {
    if (cp) { cp->finish(ok, ok, ok ? QString() : QStringLiteral("cannot keep the password")); }
  });
  return c;
}

// Finishes successfully even if nothing is stored: an absent or empty password gives an invalid
// QVariant, so callers must test the value and not the ok flag.
ApiCall* ApiService::rememberedPassword() {
  auto* c = new ApiCall(this);
  QPointer<ApiCall> cp = c;
  m_secrets.lookup(kPasswordKey, [cp](std::optional<std::string> v) {
    if (cp) { cp->finish(true, v && !v->empty() ? QVariant(QString::fromStdString(*v)) : QVariant(), {}); }
  });
  return c;
}

// Removes the password but not the token, so the current session goes on. A failure is reported
// with an empty error text.
ApiCall* ApiService::forgetPassword() {
  auto* c = new ApiCall(this);
  QPointer<ApiCall> cp = c;
  m_secrets.remove(kPasswordKey, [cp](bool ok) {
    if (cp) { cp->finish(ok, ok, {}); }
  });
  return c;
}

// Ends the session locally without a request to the server. The token is cleared before signedOut
// is emitted, so its receivers already find the service signed out; a remembered password stays in
// the store.
void ApiService::signOut() {
  clearAuthToken();
  writeAutoLoginFalse();
  Q_EMIT signedOut();
}

}  // namespace lunvo::app::account
