#pragma once
// The one client of the account service's HTTP API. The base URL is chosen at run time (the
// host probe installs the first API host that answers; relative requests wait for it, at
// most 20 s each). Every request carries the API key; the session token goes only to the
// API's own origin. A reply that says the session has ended drops the token once per token,
// writes "autoLogin" false and emits sessionExpired, which the shell answers by going back
// to the sign-in route. Every operation fails with exactly one text: the server's "message"
// unchanged when the status was rejected and the reply carries one, else the operation's
// fallback text, ": " and the detail.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "account/http_call.h"
#include "account/records.h"
#include "common/json.h"

class QNetworkAccessManager;

namespace lunvo::app {
class Preferences;
}

namespace lunvo::app::account {

class ConfigService;
class SecretStore;

template <class T>
using Done = std::function<void(Result<T>)>;

// A QML caller's handle on one operation: finished fires once, on a later turn of the event
// loop, then the handle deletes itself. value is the result as QML values (maps, lists).
class ApiCall final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  void finish(bool ok, const QVariant& value, const QString& error);
Q_SIGNALS:
  void finished(bool ok, const QVariant& value, const QString& error);
};

struct ApiSettings {
  QString apiKey;                  // 32 lower-case hex digits, sent as "X-Api-Key"
  QUrl builtInUpdateUrl;           // the manifest when no remote configuration loads
  Timeouts timeouts;               // 15 s, 10 s, 20 s
  std::chrono::milliseconds baseUrlWait{20000};
  std::chrono::milliseconds retryUnit{1000};  // waits of 1, 2 and 3 units before retries
  bool portable = false;           // the manifest's platform key "windows_portable"
  // Test hook: lets plain http to a loopback address count as the API's origin. Nothing
  // else accepts http.
  bool allowLoopbackHttp = false;
};

// The build's settings (CMake cache variables).
ApiSettings defaultApiSettings();

class ApiService final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString baseUrl READ baseUrl NOTIFY baseUrlChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY tokenChanged)

public:
  static constexpr int kMaxRetries = 3;  // four attempts in all
  inline static const std::string kRetriesExhausted = "请求失败，已重试3次";
  inline static const std::string kSessionExpiredNotice = "登录已过期，请重新登录";

  ApiService(ApiSettings settings, Preferences& prefs, SecretStore& secrets, QObject* parent = nullptr);
  ~ApiService() override;

  // The remote configuration read by the update check and checkout; may stay unset.
  void setConfigService(ConfigService* config) { m_config = config; }

  QString baseUrl() const { return m_baseUrl; }
  bool isBaseUrlReady() const { return !m_baseUrl.isEmpty(); }
  void updateBaseUrl(const QString& url);

  bool signedIn() const { return m_token.has_value(); }
  std::optional<std::string> token() const { return m_token; }
  void setAuthToken(const std::string& token);
  // Reads the stored token; an absent or empty one leaves the client as it was.
  void restoreAuthToken(std::function<void()> done);
  void clearAuthToken();

  // The client itself, for the one request a screen sends on its own (the balance top-up):
  // relative paths wait for the base URL, the token and expiry watch apply.
  void send(HttpRequest request, std::function<void(HttpOutcome)> done);

  // Sign-in and registration.
  void login(const std::string& email, const std::string& password, Done<Json> done);
  void register_(const std::string& email, const std::optional<std::string>& emailCode,
                 const std::optional<std::string>& inviteCode, const std::string& password, Done<Json> done);
  void sendEmailVerify(const std::string& email, Done<void> done, const std::string& scene = "register");
  void resetPassword(const std::string& email, const std::string& emailCode, const std::string& password,
                     Done<void> done);
  void fetchEmailWhitelistConfig(Done<Json> done);
  // Account, notices, nodes and traffic.
  void fetchUserInfo(Done<UserInfoResponse> done);
  void fetchSubscribeInfo(Done<SubscribeResponse> done);
  void changePassword(const std::string& oldPassword, const std::string& newPassword, Done<bool> done);
  void checkIn(Done<std::string> done);
  void fetchNotices(Done<Json> done);
  void fetchAllNodes(Done<std::vector<Node>> done);
  void fetchTrafficLogs(Done<std::vector<TrafficLog>> done);
  // Plans, orders and payment.
  void fetchPlans(Done<PlanResponse> done);
  void fetchPlanDetail(std::int64_t planId, Done<PlanDetail> done);
  void checkCoupon(const std::string& code, std::int64_t planId, Done<Json> done);
  void createOrder(std::int64_t planId, const std::string& period, const std::optional<std::string>& couponCode,
                   Done<std::string> done);
  void fetchOrders(Done<OrderResponse> done);
  void fetchOrderDetail(const std::string& tradeNo, Done<OrderDetail> done);
  void cancelOrder(const std::string& tradeNo, Done<bool> done);
  void fetchPaymentMethods(Done<std::vector<PaymentMethod>> done);
  void submitPayment(const std::string& tradeNo, std::int64_t methodId, Done<std::string> done);
  void checkOrderStatus(const std::string& tradeNo, Done<std::int64_t> done);
  // Invites and commission.
  void fetchInviteCodes(Done<InviteStats> done);
  void createInviteCode(Done<void> done);
  void fetchCommissionDetails(std::int64_t page, Done<CommissionDetailResponse> done);
  void fetchWithdrawConfig(Done<Json> done);
  void submitWithdraw(const std::string& account, const std::string& method, Done<bool> done);
  void transferCommission(Cents amount, Done<bool> done);
  // Support tickets.
  void fetchTickets(Done<std::vector<Ticket>> done);
  void fetchTicketDetail(std::int64_t ticketId, Done<Ticket> done);
  void createTicket(const std::string& subject, std::int64_t level, const std::string& message, Done<bool> done);
  void replyTicket(std::int64_t ticketId, const std::string& message, Done<bool> done);
  void closeTicket(std::int64_t ticketId, Done<bool> done);
  // The update manifest reduced to "version", "tag_name", "body", "download_url"; none when
  // it cannot be read. Never fails.
  void checkAppUpdate(std::function<void(std::optional<Json>)> done);

  // The QML face of the operations the account pages call.
  Q_INVOKABLE lunvo::app::account::ApiCall* loginCall(const QString& email, const QString& password);
  Q_INVOKABLE lunvo::app::account::ApiCall* registerCall(const QString& email, const QString& emailCode,
                                                         const QString& inviteCode, const QString& password);
  Q_INVOKABLE lunvo::app::account::ApiCall* sendEmailVerifyCall(const QString& email, const QString& scene);
  Q_INVOKABLE lunvo::app::account::ApiCall* resetPasswordCall(const QString& email, const QString& emailCode,
                                                              const QString& password);
  Q_INVOKABLE lunvo::app::account::ApiCall* emailWhitelistConfigCall();
  Q_INVOKABLE lunvo::app::account::ApiCall* changePasswordCall(const QString& oldPassword, const QString& newPassword);
  Q_INVOKABLE lunvo::app::account::ApiCall* trafficLogsCall();
  Q_INVOKABLE lunvo::app::account::ApiCall* checkInCall();
  Q_INVOKABLE lunvo::app::account::ApiCall* inviteCodesCall();
  // The balance top-up: value is the new order's trade number.
  Q_INVOKABLE lunvo::app::account::ApiCall* topUpCall(qint64 amountCents);
  // The remembered password of the sign-in page, kept with the token in the secret store.
  Q_INVOKABLE lunvo::app::account::ApiCall* rememberPassword(const QString& password);
  Q_INVOKABLE lunvo::app::account::ApiCall* rememberedPassword();
  Q_INVOKABLE lunvo::app::account::ApiCall* forgetPassword();
  // Sign-out: the token goes, "autoLogin" becomes false, signedOut fires.
  Q_INVOKABLE void signOut();

Q_SIGNALS:
  void baseUrlChanged();
  void tokenChanged();
  // The session ended on the server: the token is already cleared. The shell replaces the
  // route stack by "/" and shows kSessionExpiredNotice.
  void sessionExpired();
  // After a sign-out or a password change: the account's holders reset.
  void signedOut();

private:
  struct Pending;
  void dispatch(std::shared_ptr<Pending> p);
  void attempt(std::shared_ptr<Pending> p);
  void onOutcome(std::shared_ptr<Pending> p, HttpOutcome outcome);
  void handleSessionExpired();
  bool tokenGoesTo(const QUrl& url) const;
  // One request of an operation; the outcome with the reply whatever its status when
  // acceptAnyStatus.
  void call(QByteArray method, QString pathAndQuery, std::optional<Json> jsonBody, std::optional<QByteArray> form,
            bool acceptAny, std::function<void(HttpOutcome)> done);
  void writeAutoLoginFalse();

  ApiSettings m_settings;
  Preferences& m_prefs;
  SecretStore& m_secrets;
  ConfigService* m_config = nullptr;
  QNetworkAccessManager* m_manager;
  QString m_baseUrl;
  std::optional<std::string> m_token;
  bool m_expiryHandled = false;
  std::vector<std::shared_ptr<Pending>> m_waiting;  // relative requests held for a base URL
  std::optional<Json> m_guestConfig;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The error-text rule: a client failure whose reply carries a non-null "message" gives it
// unchanged; anything else the fallback, ": " and the detail.
std::string errorText(const std::string& fallback, const HttpFailure& failure);
std::string errorText(const std::string& fallback, const std::string& detail);

}  // namespace lunvo::app::account
