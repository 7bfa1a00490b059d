#pragma once
// The shell's side of the account: whether a session is held (the tray and the user-data
// refresh ask; it follows the account client's token), the update check through the account
// client's manifest read, and the user-data refresh.
#include <functional>
#include <optional>
#include <string>

#include <QObject>

#include "controller/controller_services.h"

namespace lunvo::app {
class Request;
}  // namespace lunvo::app

namespace lunvo::app::account {
class ApiService;
class UserState;
}  // namespace lunvo::app::account

namespace lunvo::app::ui {

class AccountSession final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  const std::optional<std::string>& token() const { return m_token; }
  bool signedIn() const { return m_token.has_value(); }
  void setToken(std::optional<std::string> token);

Q_SIGNALS:
  void tokenChanged();

private:
  std::optional<std::string> m_token;
};

// The update check: the account client's manifest, offered when newer than this version.
class AccountUpdates final : public UpdateChecker {
public:
  AccountUpdates(account::ApiService& api, Request& request, std::string installedVersion)
      : m_api(api), m_request(request), m_version(std::move(installedVersion)) {}
  void checkForUpdate(std::function<void(std::optional<Json>)> done) override;

private:
  account::ApiService& m_api;
  Request& m_request;
  std::string m_version;
};

// The user-data refresh: nothing without a token; else the user and subscription holders
// refresh and then refresh runs (the groups and providers).
void refreshUserData(const AccountSession& session, account::UserState& user, const std::function<void()>& refresh);

}  // namespace lunvo::app::ui
