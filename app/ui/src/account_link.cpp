/*
 * Connects the account views to the account services. A call turns its Qt strings into standard
 * ones, passes them to the service and converts the answer into the view's own type, so the views
 * never handle the services' types. Answers of requests come through the done callback, with a
 * failure carried as a plain error text. Most requests have a service method of their own; the
 * recharge order is built here and its raw reply is read here.
 */
#include "account_link.h"

#include <QObject>
#include <QStringList>
#include <QVersionNumber>

#include "account/api_service.h"
#include "account/config_service.h"

namespace lunvo::app::ui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }
// Keeps an absent value apart from an empty one, which the optional registration codes rely on.
std::optional<std::string> s(const std::optional<QString>& t) {
  return t ? std::optional(t->toStdString()) : std::nullopt;
}

// Carries the error text over into a result of another type. It may only be called once r is known
// to have failed, as every caller checks first.
template <class T>
std::unexpected<std::string> failure(const Result<T>& r) {
  return std::unexpected(r.error());
}

}  // namespace

// Compares number by number, so 1.10.0 is newer than 1.9.0, which a text comparison would get
// wrong. Equal versions are not newer, and neither is a manifest version that cannot be read.
bool isNewerVersion(const QString& manifestVersion, const QString& installed) {
  // QVersionNumber needs a digit first: "v1.2.3" would be read as null, "1.2.3" is not.
  const auto clean = [](QString v) { return v.remove(QLatin1Char('v')).trimmed(); };
  const QVersionNumber a = QVersionNumber::fromString(clean(manifestVersion));
  const QVersionNumber b = QVersionNumber::fromString(clean(installed));
  return !a.isNull() && QVersionNumber::compare(a, b) > 0;
}

ApiAccountOps::ApiAccountOps(account::ApiService& api, account::ConfigService& config, QString installedVersion)
    : m_api(api), m_config(config), m_version(std::move(installedVersion)) {}

bool ApiAccountOps::hasToken() const { return m_api.signedIn(); }
void ApiAccountOps::readStoredToken(std::function<void(std::optional<std::string>)> done) {
  // The token is read inside the callback, once the restore has finished. The callback uses this
  // object, which must therefore still exist by then.
  m_api.restoreAuthToken([this, done = std::move(done)] { done(m_api.token()); });
}
void ApiAccountOps::setAuthToken(const std::string& token) { m_api.setAuthToken(token); }
void ApiAccountOps::clearAuthToken() { m_api.clearAuthToken(); }

void ApiAccountOps::checkAvailability(std::function<void(bool)> done) { m_config.checkAvailability(std::move(done)); }

std::optional<views::ConfigFailure> ApiAccountOps::lastConfigError() const {
  const auto& e = m_config.lastError();
  if (!e) { return std::nullopt; }
  return views::ConfigFailure{q(e->code), q(e->message)};
}

// Empty until the service has a configuration. A missing terms address becomes an empty text.
std::optional<views::AccountConfigView> ApiAccountOps::cachedConfig() const {
  const auto& c = m_config.cachedConfig();
  if (!c) { return std::nullopt; }
  return views::AccountConfigView{c->trafficDetails, c->onlineTicket, q(c->crisp),
                                  q(c->hostSource),  q(c->customer),  q(c->tosUrl.value_or(std::string()))};
}

void ApiAccountOps::checkForUpdate(Done<std::optional<Json>> done) {
  // The installed version is copied in, so this callback does not depend on the object.
  m_api.checkAppUpdate([done = std::move(done), installed = m_version](std::optional<Json> manifest) {
    if (!manifest || !manifest->is_object()) { return done(std::optional<Json>{}); }
    std::string version;
    // "tag_name" is consulted only when "version" is missing or not a string.
    if (auto it = manifest->find("version"); it != manifest->end() && it->is_string()) {
      version = it->get<std::string>();
    } else if (auto t = manifest->find("tag_name"); t != manifest->end() && t->is_string()) {
      version = t->get<std::string>();
    }
    if (version.empty() || !isNewerVersion(q(version), installed)) { return done(std::optional<Json>{}); }
    // Fields the manifest already has are kept; only missing ones are filled in.
    Json result = *manifest;
    if (!result.contains("tag_name")) { result["tag_name"] = "v" + version; }
    if (!result.contains("body")) { result["body"] = result.contains("changelog") ? result["changelog"] : Json("新版本发布"); }
    done(std::optional<Json>(std::move(result)));
  });
}

void ApiAccountOps::login(const QString& email, const QString& password, Done<void> done) {
  m_api.login(s(email), s(password), [done = std::move(done)](Result<Json> r) {
    if (!r) { return done(failure(r)); }
    // The reply's content is dropped; the caller learns only that the login succeeded.
    done({});
  });
}

void ApiAccountOps::registerAccount(const QString& email, const std::optional<QString>& emailCode,
                                    const std::optional<QString>& inviteCode, const QString& password,
                                    Done<void> done) {
  m_api.register_(s(email), s(emailCode), s(inviteCode), s(password), [done = std::move(done)](Result<Json> r) {
    if (!r) { return done(failure(r)); }
    done({});
  });
}

void ApiAccountOps::sendEmailVerify(const QString& email, const QString& scene, Done<void> done) {
  // The service takes the scene after the callback, unlike this method.
  m_api.sendEmailVerify(s(email), std::move(done), s(scene));
}

void ApiAccountOps::resetPassword(const QString& email, const QString& emailCode, const QString& password,
                                  Done<void> done) {
  m_api.resetPassword(s(email), s(emailCode), s(password), std::move(done));
}

void ApiAccountOps::fetchEmailWhitelistConfig(Done<Json> done) { m_api.fetchEmailWhitelistConfig(std::move(done)); }

void ApiAccountOps::changePassword(const QString& oldPassword, const QString& newPassword, Done<bool> done) {
  m_api.changePassword(s(oldPassword), s(newPassword), std::move(done));
}

void ApiAccountOps::fetchTrafficLogs(Done<std::vector<views::TrafficRecord>> done) {
  m_api.fetchTrafficLogs([done = std::move(done)](Result<std::vector<account::TrafficLog>> r) {
    if (!r) { return done(failure(r)); }
    // Keeps the order of the reply; an empty log is a success with an empty list.
    std::vector<views::TrafficRecord> out;
    for (const account::TrafficLog& l : *r) { out.push_back({l.u, l.d, l.recordAt, q(l.serverRate)}); }
    done(std::move(out));
  });
}

void ApiAccountOps::fetchUserInfo(Done<views::AccountUser> done) {
  m_api.fetchUserInfo([done = std::move(done)](Result<account::UserInfoResponse> r) {
    if (!r) { return done(failure(r)); }
    done(views::AccountUser{q(r->data.email), r->data.balance});
  });
}

void ApiAccountOps::fetchSubscribeInfo(Done<views::AccountSubscription> done) {
  m_api.fetchSubscribeInfo([done = std::move(done)](Result<account::SubscribeResponse> r) {
    if (!r) { return done(failure(r)); }
    const account::SubscribeInfo& i = r->data;
    done(views::AccountSubscription{i.plan.id, q(i.plan.name), i.expiredAt, i.u, i.d, i.transferEnable,
                                    q(i.subscribeUrl.value_or(std::string()))});
  });
}

// A reply with fewer than five figures gives 0 instead of an error; {3, 0, 0, 10, 250} gives 250.
void ApiAccountOps::fetchInviteCodes(Done<std::int64_t> done) {
  m_api.fetchInviteCodes([done = std::move(done)](Result<account::InviteStats> r) {
    if (!r) { return done(failure(r)); }
    // The fifth statistic is the commission that can be withdrawn.
    done(r->stat.size() >= 5 ? r->stat[4] : 0);
  });
}

// Answers with the reply's data as text. An amount of 1050 cents is sent as deposit_amount=1050,
// without conversion.
void ApiAccountOps::createRechargeOrder(std::int64_t cents, Done<QString> done) {
  account::HttpRequest r;
  r.method = "POST";
  r.url = QUrl(QStringLiteral("/user/order/save"));
  // Replies with an error status must reach the callback too, since their body holds the message
  // shown to the user.
  r.acceptAnyStatus = true;
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = "plan_id=0&period=deposit&deposit_amount=" + QByteArray::number(static_cast<qlonglong>(cents));
  m_api.send(std::move(r), [done = std::move(done)](account::HttpOutcome o) {
    if (!o) { return done(std::unexpected(o.error().message)); }
    const std::optional<Json>& body = o->json;
    // A null "data" counts as missing. The pointer leads into the outcome's body, so it is valid
    // only within this callback.
    const Json* data = body && body->is_object() && body->contains("data") && !(*body)["data"].is_null()
                           ? &(*body)["data"] : nullptr;
    // A string is taken as it is, because dump() would put quotes around it; a number such as 17
    // becomes "17".
    if (o->status == 200 && data) { return done(q(data->is_string() ? data->get<std::string>() : data->dump())); }
    // Also reached by a 200 reply without data, whose message then becomes the error.
    const Json* message = body && body->is_object() && body->contains("message") && !(*body)["message"].is_null()
                              ? &(*body)["message"] : nullptr;
    if (message) { return done(std::unexpected(message->is_string() ? message->get<std::string>() : message->dump())); }
    done(std::unexpected(std::string("创建充值订单失败")));
  });
}

}  // namespace lunvo::app::ui
