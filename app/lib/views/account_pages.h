#pragma once
// The state and actions of the account pages: sign-in, registration, password reset, password
// change, traffic detail and the profile tab. Each page object lives as long as its page; a
// reply that arrives after the page has gone changes nothing. Navigation, notices and dialogs
// leave as signals that the views carry out.
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "common/timers.h"
#include "views/account_ops.h"

namespace lunvo::app {
class Preferences;
class SecretBox;
}  // namespace lunvo::app

namespace lunvo::app::account {
class SecretStore;
}  // namespace lunvo::app::account

namespace lunvo::app::views {

inline constexpr const char* kEmailKey = "email";
inline constexpr const char* kPasswordKey = "password";
inline constexpr const char* kAutoLoginKey = "autoLogin";
inline constexpr const char* kRememberAccountKey = "rememberAccount";
// The e-mail code's resend wait, in seconds.
inline constexpr int kCodeCountdownSeconds = 60;

// What every account page reaches of the application.
struct AccountDeps {
  AccountOps* ops = nullptr;
  Preferences* preferences = nullptr;
  // Reads what an earlier version kept protected in the preference file.
  const SecretBox* box = nullptr;
  // Keeps the remembered password, beside the session token (the desktop's secret store, or
  // the owner-only preference file when there is none). Without it the preference file alone.
  account::SecretStore* secrets = nullptr;
  Timers* timers = nullptr;
  std::function<void()> updateTray;
  // Makes the dashboard the first page of the home page (when the navigation has it).
  std::function<void()> selectDashboard;
};

// The remembered password: in deps.secrets when there is one. A value an earlier version left
// in the preference file (plain, or protected by the box) is read once and moved into the
// secret store. done runs once, on the event loop.
void readRememberedPassword(const AccountDeps& deps, std::function<void(std::optional<QString>)> done);
void storeRememberedPassword(const AccountDeps& deps, const QString& password, std::function<void(bool)> done);

class AccountPage : public QObject {
  Q_OBJECT
public:
  explicit AccountPage(AccountDeps deps, QObject* parent = nullptr) : QObject(parent), m_deps(std::move(deps)) {}

Q_SIGNALS:
  // Replace the whole route stack by the route.
  void replaceRequested(const QString& route);
  void pushRequested(const QString& route);
  void popRequested();
  // A short notice at the bottom of the window; kind "error" on the error colour.
  void noticeRequested(const QString& text, const QString& kind);

protected:
  AccountDeps m_deps;
};

class LoginModel : public AccountPage {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  Q_PROPERTY(bool isConfigLoading READ isConfigLoading NOTIFY changed)
  Q_PROPERTY(bool configFailed READ configFailed NOTIFY changed)
  Q_PROPERTY(bool configReady READ configReady NOTIFY changed)
  Q_PROPERTY(bool isAutoLoggingIn READ isAutoLoggingIn NOTIFY changed)
  Q_PROPERTY(bool autoLoginHandled READ autoLoginHandled NOTIFY changed)
  Q_PROPERTY(bool autoLoginSelected READ autoLoginSelected WRITE setAutoLoginSelected NOTIFY changed)
  Q_PROPERTY(bool rememberSelected READ rememberSelected WRITE setRememberSelected NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
  Q_PROPERTY(QString errorIcon READ errorIcon NOTIFY changed)
  // "button" (signs in), "loading" (spinner) or "config" (loading the configuration).
  Q_PROPERTY(QString buttonState READ buttonState NOTIFY changed)
public:
  explicit LoginModel(AccountDeps deps, QObject* parent = nullptr);
  ~LoginModel() override;

  QString email() const { return m_email; }
  void setEmail(const QString& v);
  QString password() const { return m_password; }
  void setPassword(const QString& v);
  bool isLoading() const { return m_isLoading; }
  bool isConfigLoading() const { return m_isConfigLoading; }
  bool configFailed() const { return m_configFailed; }
  bool configReady() const { return m_configReady; }
  bool isAutoLoggingIn() const { return m_isAutoLoggingIn; }
  bool autoLoginHandled() const { return m_autoLoginHandled; }
  bool autoLoginSelected() const { return m_autoLoginSelected; }
  void setAutoLoginSelected(bool v);
  bool rememberSelected() const { return m_rememberSelected; }
  void setRememberSelected(bool v);
  QString errorMessage() const { return m_errorMessage.value_or(QString()); }
  QString emailError() const { return m_emailError; }
  QString passwordError() const { return m_passwordError; }
  QString errorIcon() const;
  QString buttonState() const;

  // The page's opening: the configuration load, then (on the next turn of the event loop, as
  // after the first frame) the remembered account.
  Q_INVOKABLE void start();
  // The retry control.
  Q_INVOKABLE void checkApiAvailability() { loadOssConfig(); }
  // The button and the password field's submit.
  Q_INVOKABLE void login() { signIn(false, {}); }
  Q_INVOKABLE void navigateToRegister() { Q_EMIT pushRequested(QStringLiteral("/register")); }
  Q_INVOKABLE void navigateToResetPassword() { Q_EMIT pushRequested(QStringLiteral("/reset_password")); }
  // The language menu's name of a locale text.
  Q_INVOKABLE QString localeName(const QString& locale) const { return localeDisplayName(locale); }

Q_SIGNALS:
  void changed();
  // A newer version was found (the update dialog opens with the manifest's fields).
  void updateFound(const QVariantMap& manifest);

private:
  void loadOssConfig();
  // done(true) when a stored session token was found (the page leaves, or will leave, for
  // the home page).
  void maybeRestoreTokenSession(std::function<void(bool)> done);
  void loadSavedCredentials();
  void fillRememberedAccount();
  void fillRememberedAccount(const QString& password);
  void attemptAutoLoginIfNeeded();
  void signIn(bool isAutoLogin, std::function<void(bool ok)> done);
  void saveCredentials();
  void goHome();

  QString m_email;
  QString m_password;
  bool m_isLoading = false;
  bool m_isConfigLoading = false;
  bool m_configFailed = true;
  bool m_autoLoginSelected = false;
  bool m_rememberSelected = false;
  std::optional<QString> m_errorMessage;
  bool m_isAutoLoggingIn = false;
  bool m_autoLoginHandled = false;
  bool m_configReady = false;
  bool m_sessionRestored = false;
  bool m_credentialsRead = false;
  QString m_emailError;
  QString m_passwordError;
  std::vector<Timers::Id> m_timers;
};

// The code-sending button and its countdown, shared by the registration and reset pages.
class CodeSender {
public:
  bool countingDown = false;
  int seconds = kCodeCountdownSeconds;
  Timers::Id tick = 0;
};

class RegisterModel : public AccountPage {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY changed)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString banner READ banner NOTIFY changed)
  Q_PROPERTY(bool countingDown READ countingDown NOTIFY changed)
  Q_PROPERTY(int countdownSeconds READ countdownSeconds NOTIFY changed)
  Q_PROPERTY(bool codeRequired READ codeRequired NOTIFY changed)
  Q_PROPERTY(QStringList suffixes READ suffixes NOTIFY changed)
  Q_PROPERTY(QString selectedSuffix READ selectedSuffix WRITE setSelectedSuffix NOTIFY changed)
  Q_PROPERTY(QString composedEmail READ composedEmail NOTIFY changed)
  Q_PROPERTY(bool termsAccepted READ termsAccepted WRITE setTermsAccepted NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
  Q_PROPERTY(QString codeError READ codeError NOTIFY changed)
  Q_PROPERTY(QString sendText READ sendText NOTIFY changed)
public:
  explicit RegisterModel(AccountDeps deps, QObject* parent = nullptr);
  ~RegisterModel() override;

  QString email() const { return m_typed; }
  void setEmail(const QString& v);
  QString password() const { return m_password; }
  void setPassword(const QString& v) { m_password = v; Q_EMIT changed(); }
  QString inviteCode() const { return m_invite; }
  void setInviteCode(const QString& v) { m_invite = v; Q_EMIT changed(); }
  QString emailCode() const { return m_code; }
  void setEmailCode(const QString& v) { m_code = v; Q_EMIT changed(); }
  bool busy() const { return m_busy; }
  bool loading() const { return m_loading; }
  QString banner() const { return m_banner.value_or(QString()); }
  bool countingDown() const { return m_sender.countingDown; }
  int countdownSeconds() const { return m_sender.seconds; }
  bool codeRequired() const { return m_guest.codeRequired; }
  QStringList suffixes() const { return m_guest.suffixes; }
  QString selectedSuffix() const { return m_selected.value_or(QString()); }
  void setSelectedSuffix(const QString& v);
  QString composedEmail() const { return m_address; }
  bool termsAccepted() const { return m_terms; }
  void setTermsAccepted(bool v) { m_terms = v; Q_EMIT changed(); }
  QString emailError() const { return m_emailError; }
  QString passwordError() const { return m_passwordError; }
  QString codeError() const { return m_codeError; }
  QString sendText() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void sendEmailVerificationCode();
  Q_INVOKABLE void submit();
  Q_INVOKABLE void openTos();
  Q_INVOKABLE void navigateToLogin() { Q_EMIT popRequested(); }

Q_SIGNALS:
  void changed();
  // The terms address to open; the view answers false when opening failed.
  void openUrlRequested(const QString& url);

public:
  // The view's answer to openUrlRequested when the platform failed to open it.
  Q_INVOKABLE void openUrlFailed();

private:
  void setBanner(std::optional<QString> text);

  QString m_typed;
  QString m_address;
  QString m_password;
  QString m_invite;
  QString m_code;
  bool m_busy = false;
  std::optional<QString> m_banner;
  bool m_loading = true;
  CodeSender m_sender;
  GuestSettings m_guest;
  std::optional<QString> m_selected;
  bool m_terms = false;
  QString m_emailError;
  QString m_passwordError;
  QString m_codeError;
};

class ResetPasswordModel : public AccountPage {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString banner READ banner NOTIFY changed)
  Q_PROPERTY(bool countingDown READ countingDown NOTIFY changed)
  Q_PROPERTY(int countdownSeconds READ countdownSeconds NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString codeError READ codeError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
  Q_PROPERTY(QString sendText READ sendText NOTIFY changed)
public:
  explicit ResetPasswordModel(AccountDeps deps, QObject* parent = nullptr);
  ~ResetPasswordModel() override;

  QString email() const { return m_email; }
  void setEmail(const QString& v) { m_email = v; Q_EMIT changed(); }
  QString emailCode() const { return m_code; }
  void setEmailCode(const QString& v) { m_code = v; Q_EMIT changed(); }
  QString password() const { return m_password; }
  void setPassword(const QString& v) { m_password = v; Q_EMIT changed(); }
  bool busy() const { return m_busy; }
  QString banner() const { return m_banner.value_or(QString()); }
  bool countingDown() const { return m_sender.countingDown; }
  int countdownSeconds() const { return m_sender.seconds; }
  QString emailError() const { return m_emailError; }
  QString codeError() const { return m_codeError; }
  QString passwordError() const { return m_passwordError; }
  QString sendText() const;

  Q_INVOKABLE void sendEmailVerificationCode();
  Q_INVOKABLE void submit();
  Q_INVOKABLE void navigateToLogin() { Q_EMIT popRequested(); }

Q_SIGNALS:
  void changed();

private:

  QString m_email;
  QString m_code;
  QString m_password;
  bool m_busy = false;
  std::optional<QString> m_banner;
  CodeSender m_sender;
  QString m_emailError;
  QString m_codeError;
  QString m_passwordError;
};

class ChangePasswordModel : public AccountPage {
  Q_OBJECT
  Q_PROPERTY(QString current READ current WRITE setCurrent NOTIFY changed)
  Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY changed)
  Q_PROPERTY(QString confirm READ confirm WRITE setConfirm NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString currentError READ currentError NOTIFY changed)
  Q_PROPERTY(QString newError READ newError NOTIFY changed)
  Q_PROPERTY(QString confirmError READ confirmError NOTIFY changed)
public:
  using AccountPage::AccountPage;

  QString current() const { return m_current; }
  void setCurrent(const QString& v) { m_current = v; Q_EMIT changed(); }
  QString newPassword() const { return m_new; }
  void setNewPassword(const QString& v) { m_new = v; Q_EMIT changed(); }
  QString confirm() const { return m_confirm; }
  void setConfirm(const QString& v) { m_confirm = v; Q_EMIT changed(); }
  bool submitting() const { return m_submitting; }
  QString currentError() const { return m_currentError; }
  QString newError() const { return m_newError; }
  QString confirmError() const { return m_confirmError; }

  Q_INVOKABLE void submit();

Q_SIGNALS:
  void changed();

private:
  QString m_current;
  QString m_new;
  QString m_confirm;
  bool m_submitting = false;
  QString m_currentError;
  QString m_newError;
  QString m_confirmError;
};

class TrafficDetailModel : public AccountPage {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  // {time, rate, upload, download, total} per record, in the order received.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(QString heading READ heading NOTIFY changed)
  Q_PROPERTY(QString totalUpload READ totalUpload NOTIFY changed)
  Q_PROPERTY(QString totalDownload READ totalDownload NOTIFY changed)
  Q_PROPERTY(QString totalUsage READ totalUsage NOTIFY changed)
public:
  using AccountPage::AccountPage;

  bool loading() const { return m_loading; }
  bool failed() const { return m_error.has_value(); }
  QString errorText() const { return m_error.value_or(QString()); }
  QVariantList rows() const;
  QString heading() const;
  QString totalUpload() const { return formatBytes(trafficStatistics(m_entries).totalUpload); }
  QString totalDownload() const { return formatBytes(trafficStatistics(m_entries).totalDownload); }
  QString totalUsage() const { return formatBytes(trafficStatistics(m_entries).totalUsage); }

  // Also the retry button's and the pull-down's action.
  Q_INVOKABLE void fetchTrafficLogs();

Q_SIGNALS:
  void changed();

private:
  std::vector<TrafficRecord> m_entries;
  bool m_loading = true;
  std::optional<QString> m_error;
};

class ProfileModel : public AccountPage {
  Q_OBJECT
  // "loading", "error", "empty" (a record missing) or "data".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool showLogoutEscape READ showLogoutEscape NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString initial READ initial NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
  // "primary", "error" or "muted".
  Q_PROPERTY(QString expiryRole READ expiryRole NOTIFY changed)
  Q_PROPERTY(bool expiryUnderlined READ expiryUnderlined NOTIFY changed)
  Q_PROPERTY(QString trafficText READ trafficText NOTIFY changed)
  Q_PROPERTY(double usedShare READ usedShareValue NOTIFY changed)
  Q_PROPERTY(QString usedShareRole READ usedShareRoleValue NOTIFY changed)
  Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
  Q_PROPERTY(QString commissionText READ commissionText NOTIFY changed)
  Q_PROPERTY(bool showTrafficDetail READ showTrafficDetail NOTIFY changed)
  Q_PROPERTY(bool showTickets READ showTickets NOTIFY changed)
  Q_PROPERTY(bool showLiveChat READ showLiveChat NOTIFY changed)
  Q_PROPERTY(bool showWebsite READ showWebsite NOTIFY changed)
  Q_PROPERTY(bool showGroup READ showGroup NOTIFY changed)
  // The top-up dialog.
  Q_PROPERTY(bool rechargeLoading READ rechargeLoading NOTIFY changed)
  Q_PROPERTY(QString rechargeError READ rechargeError NOTIFY changed)
public:
  // The sign-out's escape from a loading view that never ends, in milliseconds.
  static constexpr int kLogoutEscapeMs = 8000;
  // Taps on the expiry line closer than this make one plan request.
  static constexpr int kExpiryTapGuardMs = 2000;

  explicit ProfileModel(AccountDeps deps, QObject* parent = nullptr);
  ~ProfileModel() override;

  QString state() const;
  QString errorText() const { return m_error.value_or(QString()); }
  bool showLogoutEscape() const { return m_showLogout; }
  QString email() const { return m_user ? m_user->email : QString(); }  // as the holders keep it
  QString initial() const;
  QString planName() const { return m_sub ? m_sub->planName : QString(); }
  QString expiryText() const;
  QString expiryRole() const;
  bool expiryUnderlined() const;
  QString trafficText() const;
  double usedShareValue() const;
  QString usedShareRoleValue() const { return usedShareRole(usedShareValue()); }
  QString balanceText() const { return formatPrice(m_user ? m_user->balance : 0); }
  QString commissionText() const { return m_commission ? formatPrice(*m_commission) : QString(); }
  bool showTrafficDetail() const;
  bool showTickets() const;
  bool showLiveChat() const;
  bool showWebsite() const;
  bool showGroup() const;
  bool rechargeLoading() const { return m_rechargeLoading; }
  QString rechargeError() const { return m_rechargeError.value_or(QString()); }

  Q_INVOKABLE void start();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void tapExpiry();
  // "website" or "group".
  Q_INVOKABLE void launchUrl(const QString& kind);
  Q_INVOKABLE void openRoute(const QString& route) { Q_EMIT pushRequested(route); }
  Q_INVOKABLE void confirmLogout();
  Q_INVOKABLE void clearRechargeError();
  Q_INVOKABLE void createRechargeOrder(const QString& text);
  // The top-up dialog was closed: a reply after that changes nothing.
  Q_INVOKABLE void rechargeClosed() { ++m_rechargeGeneration; m_rechargeLoading = false; Q_EMIT changed(); }

Q_SIGNALS:
  void changed();
  void openUrlRequested(const QString& url);
  // The home page's plans tab.
  void plansRequested();
  // The expired or unlimited plan's detail (the plan page follows with it).
  void planDetailRequested(qint64 planId);
  // A top-up order was created: the payment page for it, then the dialog closes.
  void paymentRequested(const QString& tradeNo);

private:
  void loadInviteStats();
  // Takes the records the shared holders keep (a sign-out empties them).
  void takeHeldRecords();
  std::chrono::system_clock::time_point nowPoint() const { return m_deps.timers->now(); }

  // Copies of the holders' values, taken whenever they change.
  std::optional<AccountUser> m_user;
  std::optional<AccountSubscription> m_sub;
  std::optional<std::int64_t> m_commission;
  std::optional<QString> m_error;
  bool m_loading = true;
  bool m_showLogout = false;
  Timers::Id m_escape = 0;
  std::optional<DateTime> m_lastExpiryTap;
  bool m_rechargeLoading = false;
  std::optional<QString> m_rechargeError;
  int m_rechargeGeneration = 0;
};

}  // namespace lunvo::app::views
