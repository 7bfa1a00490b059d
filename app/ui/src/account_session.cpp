#include "account_session.h"

#include "common/timers.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace lunvo::app::ui {

void AccountSession::setToken(std::optional<std::string> token) {
  if (token == m_token) { return; }
  m_token = std::move(token);
  Q_EMIT tokenChanged();
}

void AccountSession::restoreAuthToken(const Preferences& preferences) {
  std::optional<std::string> stored = preferences.getString(kAuthTokenKey);
  if (stored && !stored->empty()) { setToken(std::move(stored)); }
}

void initRemoteConfiguration(Timers& timers, std::function<void()> done) {
  timers.start(std::chrono::seconds(1), [done = std::move(done)] {
    commonPrint().log("remote configuration: no remote-configuration service in this build, host check skipped");
    if (done) { done(); }
  });
}

void refreshUserData(const AccountSession& session, const std::function<void()>& refresh) {
  if (!session.signedIn()) { return; }
  commonPrint().log("user data: no account service in this build, user and subscription refresh skipped");
  if (refresh) { refresh(); }
}

}  // namespace lunvo::app::ui
