#pragma once
// The account service's sign-in session as this build has it: the token saved at sign-in is
// taken back from the preference store at start, and the tray and the user-data refresh ask
// whether one is held. The account screens and their API client arrive later; until then
// nothing signs in or out here, and the remote-configuration check is reported as skipped.
#include <functional>
#include <optional>
#include <string>

#include <QObject>

namespace lunvo::app {
class Preferences;
class Timers;
}  // namespace lunvo::app

namespace lunvo::app::ui {

inline constexpr const char* kAuthTokenKey = "auth_token";

class AccountSession final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  const std::optional<std::string>& token() const { return m_token; }
  bool signedIn() const { return m_token.has_value(); }
  void setToken(std::optional<std::string> token);

  // A non-empty stored "auth_token" becomes the token; otherwise the token is left as it is.
  void restoreAuthToken(const Preferences& preferences);

Q_SIGNALS:
  void tokenChanged();

private:
  std::optional<std::string> m_token;
};

// The start-up's remote-configuration step: one second after the first frame it checks the
// service hosts. This build has no remote-configuration service, so the check is logged as
// skipped; done runs after the wait either way.
void initRemoteConfiguration(Timers& timers, std::function<void()> done);

// The user-data refresh: nothing without a token; else the account holders would refresh (not
// in this build: logged) and then refresh runs (the groups and providers).
void refreshUserData(const AccountSession& session, const std::function<void()>& refresh);

}  // namespace lunvo::app::ui
