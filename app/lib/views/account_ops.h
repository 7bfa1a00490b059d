#pragma once
// What the account screens ask of the account side: one call per service operation they use,
// answered on the event loop with the operation's value or its one failure text. The
// application gives them its account client; tests give a scripted one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "common/json.h"
#include "views/account_forms.h"

namespace lunvo::app::views {

struct AccountUser {
  QString email;
  std::int64_t balance = 0;  // cents
};

struct AccountSubscription {
  std::int64_t planId = 0;
  QString planName;
  std::optional<std::int64_t> expiredAt;  // seconds since the epoch
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::int64_t transferEnable = 0;
  QString subscribeUrl;
};

// The remote configuration's switches that the account screens follow.
struct AccountConfigView {
  std::optional<std::int64_t> trafficDetails;
  std::optional<std::int64_t> onlineTicket;
  QString crisp;
  QString hostSource;
  QString customer;
  QString tosUrl;
};

struct ConfigFailure {
  QString code;
  QString message;
};

class AccountOps {
public:
  template <class T>
  using Done = std::function<void(Result<T>)>;
  virtual ~AccountOps() = default;

  // Session.
  virtual bool hasToken() const = 0;
  // The session token kept from an earlier run, none when there is none.
  virtual void readStoredToken(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void setAuthToken(const std::string& token) = 0;
  // Drops the token and stores the empty text under "auth_token".
  virtual void clearAuthToken() = 0;

  // The remote configuration and the API host: true when both are usable; on false the
  // failure is lastConfigError().
  virtual void checkAvailability(std::function<void(bool)> done) = 0;
  virtual std::optional<ConfigFailure> lastConfigError() const = 0;
  virtual std::optional<AccountConfigView> cachedConfig() const = 0;
  // A newer version's manifest, or none.
  virtual void checkForUpdate(Done<std::optional<Json>> done) = 0;

  virtual void login(const QString& email, const QString& password, Done<void> done) = 0;
  virtual void registerAccount(const QString& email, const std::optional<QString>& emailCode,
                               const std::optional<QString>& inviteCode, const QString& password,
                               Done<void> done) = 0;
  virtual void sendEmailVerify(const QString& email, const QString& scene, Done<void> done) = 0;
  virtual void resetPassword(const QString& email, const QString& emailCode, const QString& password,
                             Done<void> done) = 0;
  virtual void fetchEmailWhitelistConfig(Done<Json> done) = 0;
  virtual void changePassword(const QString& oldPassword, const QString& newPassword, Done<bool> done) = 0;
  virtual void fetchTrafficLogs(Done<std::vector<TrafficRecord>> done) = 0;
  virtual void fetchUserInfo(Done<AccountUser> done) = 0;
  virtual void fetchSubscribeInfo(Done<AccountSubscription> done) = 0;
  // The available commission in cents.
  virtual void fetchInviteCodes(Done<std::int64_t> done) = 0;
  // The balance top-up: the new order's trade number, or the failure text to show.
  virtual void createRechargeOrder(std::int64_t cents, Done<QString> done) = 0;
};

}  // namespace lunvo::app::views
