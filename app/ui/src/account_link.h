#pragma once
// The account screens' operations over the application's account client and remote
// configuration. Texts cross as UTF-8; records are reduced to what the screens show.
#include <QString>

#include "views/account_ops.h"

namespace lunvo::app::account {
class ApiService;
class ConfigService;
}  // namespace lunvo::app::account

namespace lunvo::app::ui {

class ApiAccountOps final : public views::AccountOps {
public:
  // installedVersion: compared with the manifest's version for the update check.
  ApiAccountOps(account::ApiService& api, account::ConfigService& config, QString installedVersion);

  bool hasToken() const override;
  void readStoredToken(std::function<void(std::optional<std::string>)> done) override;
  void setAuthToken(const std::string& token) override;
  void clearAuthToken() override;
  void checkAvailability(std::function<void(bool)> done) override;
  std::optional<views::ConfigFailure> lastConfigError() const override;
  std::optional<views::AccountConfigView> cachedConfig() const override;
  void checkForUpdate(Done<std::optional<Json>> done) override;
  void login(const QString& email, const QString& password, Done<void> done) override;
  void registerAccount(const QString& email, const std::optional<QString>& emailCode,
                       const std::optional<QString>& inviteCode, const QString& password, Done<void> done) override;
  void sendEmailVerify(const QString& email, const QString& scene, Done<void> done) override;
  void resetPassword(const QString& email, const QString& emailCode, const QString& password,
                     Done<void> done) override;
  void fetchEmailWhitelistConfig(Done<Json> done) override;
  void changePassword(const QString& oldPassword, const QString& newPassword, Done<bool> done) override;
  void fetchTrafficLogs(Done<std::vector<views::TrafficRecord>> done) override;
  void fetchUserInfo(Done<views::AccountUser> done) override;
  void fetchSubscribeInfo(Done<views::AccountSubscription> done) override;
  void fetchInviteCodes(Done<std::int64_t> done) override;
  void createRechargeOrder(std::int64_t cents, Done<QString> done) override;

private:
  account::ApiService& m_api;
  account::ConfigService& m_config;
  QString m_version;
};

// Whether the manifest's version (every "v" removed, trimmed) is newer than the installed one,
// compared number by number.
bool isNewerVersion(const QString& manifestVersion, const QString& installed);

}  // namespace lunvo::app::ui
