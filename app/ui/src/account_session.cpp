/*
 * Keeps the session token and tells listeners when it changes, and runs the update check and
 * user-data refresh on the account services.
 */
#include "account_session.h"

#include "account/api_service.h"
#include "account/user_state.h"
#include "bridge/request.h"

namespace lunvo::app::ui {

void AccountSession::setToken(std::optional<std::string> token) {
  // An equal token emits nothing; otherwise it is stored first, so slots reading token() see the
  // new one.
  if (token == m_token) { return; }
  m_token = std::move(token);
  Q_EMIT tokenChanged();
}

void AccountUpdates::checkForUpdate(std::function<void(std::optional<Json>)> done) {
  account::ApiService* api = &m_api;
  m_request.checkForUpdate([api](std::function<void(std::optional<Json>)> got) { api->checkAppUpdate(std::move(got)); },
                           m_version, std::move(done));
}

void refreshUserData(const AccountSession& session, account::UserState& user, const std::function<void()>& refresh) {
  if (!session.signedIn()) { return; }
  user.refresh();
  if (refresh) { refresh(); }
}

}  // namespace lunvo::app::ui
