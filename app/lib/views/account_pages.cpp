/*
 * Drives the account screens: each page model checks its fields, sends one request through
 * m_deps.ops and turns the answer into fields, banners and navigation signals. The views redraw on
 * `changed`, so state is set before that signal goes out. Answers and timers arrive later on the
 * event loop, and the callbacks hold a QPointer to the page so that an answer for a closed page is
 * dropped. Sign-in is the most order-dependent part: a configuration check and a read of the
 * remembered account run side by side, and both must be finished before an automatic sign-in
 * starts.
 */
#include "views/account_pages.h"

#include <QDateTime>

#include "l10n/app_localizations.h"
#include "models/config.h"
#include "account/secret_store.h"
#include "platform/preferences.h"

using namespace std::chrono_literals;

namespace lunvo::app::views {
namespace {

// The current language's text, else the English one.
QString catalogueText(const char* key) {
  // A key that neither catalogue knows comes back as its own text, so a missing entry shows up on
  // the screen instead of leaving a blank.
  const QString k = QString::fromLatin1(key);
  return l10n::AppLocalizations::find(k).value_or(l10n::AppLocalizations::englishText(k).value_or(k));
}
// The bytes are read as UTF-8, which the Chinese failure texts passed through std::string rely on.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The pause before the automatic sign-in, and the wait before the update dialog.
constexpr auto kAutoLoginPause = 300ms;
constexpr auto kUpdateDialogDelay = 800ms;

// The code sender of the registration and reset pages: one tick a second until the countdown
// ends, each tick announced by the page's `changed`. `self` guards the page's fields.
template <class Page>
void runCountDown(QPointer<Page> self, Timers* timers, CodeSender& sender) {
  // Each timer fires once and the callback arms the next one. With 2 seconds left, the first tick
  // leaves 1, the second leaves 0, and the third finds 0 and ends the countdown, so the button
  // stays locked for one tick after the count reaches 0.
  sender.tick = timers->start(1s, [self, timers, &sender] {
    if (!self) { return; }
    // The timer has fired, so its id is cleared first; the page's destructor cancels a nonzero id
    // only.
    sender.tick = 0;
    if (sender.seconds > 0) {
      --sender.seconds;
      runCountDown(self, timers, sender);
    } else {
      sender.countingDown = false;
    }
    Q_EMIT self->changed();
  });
}

// Asks the service for an e-mail code for `scene`; success starts the countdown and the notice,
// a failure becomes the page's banner.
template <class Page>
void sendCode(Page* page, const AccountDeps& deps, const QString& address, const QString& scene, CodeSender& sender,
              bool& busy, std::optional<QString>& banner) {
  // `sender`, `busy` and `banner` must be members of `page`: the callback keeps references to
  // them, and the check on `self` is what shows that they still exist.
  QPointer<Page> self(page);
  deps.ops->sendEmailVerify(address, scene, [self, timers = deps.timers, &sender, &busy, &banner](Result<void> r) {
    if (!self) { return; }
    if (r) {
      // The countdown is on before `busy` is released below, so there is no moment, even inside
      // the notice's handlers, when a second code could be requested.
      sender.countingDown = true;
      sender.seconds = kCodeCountdownSeconds;
      runCountDown(self, timers, sender);
      Q_EMIT self->noticeRequested(catalogueText("emailCodeSendSuccess"), QString());
    } else {
      banner = withoutExceptionPrefix(q(r.error()));
    }
    busy = false;
    Q_EMIT self->changed();
  });
}

}  // namespace

// Finds the remembered password wherever it was kept and calls `done` with it, or with none. With
// a secret store, the store is asked first and the preference file second, and an earlier copy is
// moved into the store; without one, only the preference file is read.
void readRememberedPassword(const AccountDeps& deps, std::function<void(std::optional<QString>)> done) {
  Preferences* prefs = deps.preferences;
  const SecretBox* box = deps.box;
  // What an earlier version kept in the preference file: protected by the box, or plain.
  const auto legacy = [box](const std::string& stored) -> std::string {
    // An empty text or a missing box leaves nothing to unprotect, so the stored text is returned
    // as it is.
    if (stored.empty() || !box) { return stored; }
    // A text the box cannot open is taken to be a plain one from before protection was used.
    return box->unprotect(stored).value_or(stored);
  };
  if (!deps.secrets) {
    if (!prefs) { return done(std::nullopt); }
    const std::optional<std::string> stored = prefs->getString(kPasswordKey);
    return done(stored ? std::optional(q(legacy(*stored))) : std::nullopt);
  }
  account::SecretStore* secrets = deps.secrets;
  // The callback copies the pointers and `legacy` rather than referring to `deps`, which may be
  // gone when the store answers. The preferences, the store and the box must outlive the lookup.
  secrets->lookup(kPasswordKey, [prefs, secrets, legacy, done](std::optional<std::string> held) {
    // The store's preference-file fall-back shares the key with the earlier version's copy.
    std::optional<std::string> earlier;
    if (held && !held->empty()) {
      const std::string plain = legacy(*held);
      // If unprotecting changes nothing, the held value is already the plain password and needs no
      // move. If it does change, the store handed back a protected earlier copy, which is then
      // written again in plain form.
      if (plain == *held) { return done(q(*held)); }
      earlier = plain;
    } else if (prefs) {
      // Reached when the store has no entry or an empty one; an empty text in the file counts as
      // no earlier copy.
      if (auto stored = prefs->getString(kPasswordKey); stored && !stored->empty()) { earlier = legacy(*stored); }
    }
    // An empty held entry is passed on as an empty password, which differs from none; the sign-in
    // page treats both alike through value_or.
    if (!earlier) { return done(held ? std::optional(q(*held)) : std::nullopt); }
    // Moved into the secret store once; the store clears the file's copy when it holds it.
    const std::string value = *earlier;
    // The outcome of the move is ignored because the password is already known, and the caller
    // gets it without waiting for the store.
    secrets->store(kPasswordKey, value, [](bool) {});
    done(q(value));
  });
}

// Writes the password to the same place readRememberedPassword looks first: the secret store if
// there is one, else the preference file. With neither, `done` gets false, which callers treat as
// a failed save.
void storeRememberedPassword(const AccountDeps& deps, const QString& password, std::function<void(bool)> done) {
  if (deps.secrets) { return deps.secrets->store(kPasswordKey, password.toStdString(), std::move(done)); }
  if (!deps.preferences) { return done(false); }
  // An empty password is written as an empty text, not as a protected one, so that the file still
  // reads as holding nothing.
  const std::string value = password.isEmpty() || !deps.box ? password.toStdString()
                                                             : deps.box->protect(password.toStdString());
  done(deps.preferences->setString(kPasswordKey, value));
}

// ---- Sign-in ------------------------------------------------------------------------------

LoginModel::LoginModel(AccountDeps deps, QObject* parent) : AccountPage(std::move(deps), parent) {}

// Ids stay in the list after their timers have run, so this also goes over timers that have
// already fired.
LoginModel::~LoginModel() {
  for (Timers::Id id : m_timers) { m_deps.timers->cancel(id); }
}

// An unchanged value sends no signal, so a field bound to this property in both directions does
// not keep triggering itself.
void LoginModel::setEmail(const QString& v) {
  if (m_email == v) { return; }
  m_email = v;
  Q_EMIT changed();
}

void LoginModel::setPassword(const QString& v) {
  if (m_password == v) { return; }
  m_password = v;
  Q_EMIT changed();
}

void LoginModel::setAutoLoginSelected(bool v) {
  // The two options exclude each other: the other one's box is disabled while one is on.
  if (m_rememberSelected) { return; }
  m_autoLoginSelected = v;
  Q_EMIT changed();
}

void LoginModel::setRememberSelected(bool v) {
  if (m_autoLoginSelected) { return; }
  m_rememberSelected = v;
  Q_EMIT changed();
}

QString LoginModel::errorIcon() const {
  const std::optional<ConfigFailure> e = m_deps.ops->lastConfigError();
  if (e && e->code == QLatin1String("CONFIG_ERROR")) { return QStringLiteral("settings"); }
  if (e && e->code == QLatin1String("NO_AVAILABLE_HOSTS")) { return QStringLiteral("cloud_off"); }
  return QStringLiteral("error");
}

// Work in progress comes before readiness, so the button shows "loading" during an automatic
// sign-in too. "config" stands for both a check still running and one that failed.
QString LoginModel::buttonState() const {
  if (m_isLoading || m_isAutoLoggingIn) { return QStringLiteral("loading"); }
  if (m_configReady) { return QStringLiteral("button"); }
  return QStringLiteral("config");
}

// The configuration check and the credential read can finish in either order. Whichever comes
// second starts the automatic sign-in: the check through its callback in loadOssConfig, the read
// at the end of fillRememberedAccount.
void LoginModel::start() {
  loadOssConfig();
  QPointer<LoginModel> self(this);
  m_timers.push_back(m_deps.timers->start(0ms, [self] {
    if (self) { self->loadSavedCredentials(); }
  }));
}

// Checks the configuration and the host, then tries the stored token, then the remembered
// password. It can be called again after a failure; a call while a load is running is ignored.
void LoginModel::loadOssConfig() {
  if (m_isConfigLoading) { return; }
  m_isConfigLoading = true;
  m_configReady = false;
  m_errorMessage.reset();
  Q_EMIT changed();
  QPointer<LoginModel> self(this);
  m_deps.ops->checkAvailability([self](bool ok) {
    if (!self) { return; }
    if (ok) {
      self->m_configFailed = false;
      // Must be set before the token is tried, because maybeRestoreTokenSession goes home only
      // when the configuration is ready.
      self->m_configReady = true;
      Q_EMIT self->changed();
      self->maybeRestoreTokenSession([self](bool restored) {
        if (!self) { return; }
        if (!restored && !self->m_autoLoginHandled) { self->attemptAutoLoginIfNeeded(); }
        // The loading flag is held until the stored token has been answered for, so a repeated
        // load cannot start a second restore in between.
        self->m_isConfigLoading = false;
        Q_EMIT self->changed();
      });
      return;
    } else {
      // The check itself reports only true or false; the code and message for the banner are
      // fetched separately, and either may be missing.
      const std::optional<ConfigFailure> e = self->m_deps.ops->lastConfigError();
      self->m_errorMessage = configFailureText(e ? std::optional(e->code) : std::nullopt,
                                               e ? std::optional(e->message) : std::nullopt);
      self->m_configFailed = true;
      self->m_configReady = false;
    }
    self->m_isConfigLoading = false;
    Q_EMIT self->changed();
  });
}

// Answers true when a stored token takes the place of a password sign-in, even if going home has
// to wait for the configuration. Both the configuration load and the credential read call it, so
// two token reads may be under way at once.
void LoginModel::maybeRestoreTokenSession(std::function<void(bool)> done) {
  if (m_sessionRestored) { return done(true); }
  QPointer<LoginModel> self(this);
  m_deps.ops->readStoredToken([self, done = std::move(done)](std::optional<std::string> token) {
    if (!self) { return; }
    // An empty token counts as none, since clearAuthToken stores the empty text instead of
    // removing the entry.
    if (!token || token->empty()) { return done(false); }
    self->m_deps.ops->setAuthToken(*token);
    if (!self->m_configReady) {
      // The next successful configuration load completes the session.
      self->m_autoLoginHandled = true;
      return done(true);
    }
    // When two reads overlap, the first answer goes home and the second only reports true, so the
    // page is replaced once.
    if (!self->m_sessionRestored) {
      self->m_sessionRestored = true;
      self->m_autoLoginHandled = true;
      self->goHome();
    }
    done(true);
  });
}

// Shared by the token restore and the password sign-in. The dashboard is selected before the route
// changes, so home opens on it; both hooks are optional.
void LoginModel::goHome() {
  if (m_deps.selectDashboard) { m_deps.selectDashboard(); }
  if (m_deps.updateTray) { m_deps.updateTray(); }
  Q_EMIT replaceRequested(QStringLiteral("/home"));
}

// Does nothing once an automatic sign-in is running or settled. Otherwise the token has
// precedence, and the remembered fields are filled in only when there is none.
void LoginModel::loadSavedCredentials() {
  if (m_isAutoLoggingIn || m_autoLoginHandled) { return; }
  QPointer<LoginModel> self(this);
  maybeRestoreTokenSession([self](bool restored) {
    if (self && !restored) { self->fillRememberedAccount(); }
  });
}

void LoginModel::fillRememberedAccount() {
  // Without preferences nothing can be remembered, so the automatic sign-in is settled here and
  // the page waits for typed input.
  if (!m_deps.preferences) {
    m_autoLoginHandled = true;
    Q_EMIT changed();
    return;
  }
  QPointer<LoginModel> self(this);
  readRememberedPassword(m_deps, [self](std::optional<QString> stored) {
    if (!self) { return; }
    self->fillRememberedAccount(stored.value_or(QString()));
  });
}

void LoginModel::fillRememberedAccount(const QString& password) {
  Preferences& p = *m_deps.preferences;
  const bool autoLogin = p.getBool(kAutoLoginKey).value_or(false);
  const bool remember = p.getBool(kRememberAccountKey).value_or(false);
  const QString email = q(p.getString(kEmailKey).value_or(std::string()));
  // The stored flags select a box only together with an address. If both are on, automatic sign-in
  // wins, which keeps the two options exclusive.
  if (!email.isEmpty()) {
    m_email = email;
    if (autoLogin) {
      m_autoLoginSelected = true;
      m_rememberSelected = false;
    } else if (remember) {
      m_rememberSelected = true;
      m_autoLoginSelected = false;
    }
  }
  if (!password.isEmpty() && (autoLogin || remember)) { m_password = password; }
  // Opens the gate in attemptAutoLoginIfNeeded, so it must follow the assignments to m_email and
  // m_password that the sign-in will use.
  m_credentialsRead = true;
  Q_EMIT changed();
  // Automatic sign-in needs the flag, an address and a password. With the flag on and the address
  // present but no password, the box is ticked and the address filled in, yet the attempt is
  // settled and the user signs in by hand.
  if (!autoLogin || email.isEmpty() || password.isEmpty()) {
    m_autoLoginHandled = true;
    Q_EMIT changed();
  } else if (m_configReady) {
    // If the configuration is not ready yet, nothing happens here and the load's callback makes
    // this call later.
    attemptAutoLoginIfNeeded();
  }
}

void LoginModel::attemptAutoLoginIfNeeded() {
  // Only once the remembered account has been read and asks for it: a configuration that is
  // ready before the first frame must not start a sign-in with empty fields.
  if (m_isAutoLoggingIn || m_autoLoginHandled || !m_configReady || !m_credentialsRead) { return; }
  // Set before the update check, so the button shows "loading" and signIn refuses a manual attempt
  // for the whole sequence, not just during the login request.
  m_isAutoLoggingIn = true;
  Q_EMIT changed();
  QPointer<LoginModel> self(this);
  auto finish = [self] {
    if (!self) { return; }
    self->m_isAutoLoggingIn = false;
    self->m_autoLoginHandled = true;
    Q_EMIT self->changed();
  };
  m_deps.ops->checkForUpdate([self, finish](Result<std::optional<Json>> r) {
    if (!self) { return; }
    // Only a manifest that was found holds back the sign-in. A failed check is treated like no
    // update and goes on to the password.
    if (r && *r) {
      Json manifest = **r;
      self->m_timers.push_back(self->m_deps.timers->start(kUpdateDialogDelay, [self, manifest, finish] {
        if (!self) { return; }
        self->m_autoLoginHandled = true;
        // The page is released before the update is announced, so the sign-in button works again
        // once the dialog is dealt with. No automatic sign-in follows in this case.
        finish();
        QVariantMap m;
        // Strings are copied without quotes and other values become their JSON text: true gives
        // "true" and [1,2] gives "[1,2]".
        for (auto it = manifest.begin(); it != manifest.end(); ++it) {
          m.insert(q(it.key()), it->is_string() ? q(it->get<std::string>()) : q(it->dump()));
        }
        Q_EMIT self->updateFound(m);
      }));
      return;
    }
    self->m_timers.push_back(self->m_deps.timers->start(kAutoLoginPause, [self, finish] {
      if (!self) { return; }
      self->signIn(true, [self, finish](bool ok) {
        if (!self) { return; }
        // An automatic sign-in never leaves a message.
        if (!ok) { self->m_errorMessage.reset(); }
        finish();
      });
    }));
  });
}

// Serves the button and the automatic attempt. A manual call is refused while the automatic one
// runs, so the two never log in at the same time.
void LoginModel::signIn(bool isAutoLogin, std::function<void(bool)> done) {
  if (!m_configReady || (m_isAutoLoggingIn && !isAutoLogin)) { return; }
  // Both checks run before either result is acted on, so both fields show their errors at once.
  const std::optional<QString> emailError = checkLoginEmail(m_email);
  const std::optional<QString> passwordError = checkLoginPassword(m_password);
  m_emailError = emailError.value_or(QString());
  m_passwordError = passwordError.value_or(QString());
  if (emailError || passwordError) {
    Q_EMIT changed();
    return;
  }
  // The automatic attempt already shows as loading through m_isAutoLoggingIn, and it leaves the
  // banner alone.
  if (!isAutoLogin) {
    m_isLoading = true;
    m_errorMessage.reset();
  }
  Q_EMIT changed();
  QPointer<LoginModel> self(this);
  m_deps.ops->login(m_email, m_password, [self, isAutoLogin, done = std::move(done)](Result<void> r) {
    if (!self) { return; }
    if (r) {
      // An automatic sign-in used values that were just read from storage, so only typed ones are
      // saved, and only after the service has accepted them.
      if (!isAutoLogin) { self->saveCredentials(); }
      self->goHome();
    } else if (!isAutoLogin) {
      self->m_errorMessage = withoutExceptionPrefix(q(r.error()));
    }
    if (!isAutoLogin) { self->m_isLoading = false; }
    Q_EMIT self->changed();
    if (done) { done(r.has_value()); }
  });
}

void LoginModel::saveCredentials() {
  if (!m_deps.preferences) { return; }
  Preferences& p = *m_deps.preferences;
  // Each write in order; a failed write ends the storing, not the sign-in.
  if (m_autoLoginSelected || m_rememberSelected) {
    const bool autoLogin = m_autoLoginSelected;
    // The flags are written last, after the address and the password. If either write fails, the
    // flags keep their earlier values and do not announce credentials that were not saved.
    if (!p.setString(kEmailKey, m_email.toStdString())) { return; }
    Preferences* prefs = &p;
    storeRememberedPassword(m_deps, m_password, [prefs, autoLogin](bool ok) {
      // The two flags are written as opposites: with "remember" ticked, autoLogin is false, so the
      // first becomes false and the second true. The && skips the second write if the first fails.
      if (ok) { prefs->setBool(kAutoLoginKey, autoLogin) && prefs->setBool(kRememberAccountKey, !autoLogin); }
    });
  } else {
    // With neither option ticked, a successful sign-in also forgets what was remembered earlier,
    // in the secret store as well as in the preference file.
    if (m_deps.secrets) { m_deps.secrets->remove(kPasswordKey, [](bool) {}); }
    p.setString(kEmailKey, "") && p.setString(kPasswordKey, "") && p.setBool(kAutoLoginKey, false) &&
        p.setBool(kRememberAccountKey, false);
  }
}

// ---- Registration -------------------------------------------------------------------------

RegisterModel::RegisterModel(AccountDeps deps, QObject* parent) : AccountPage(std::move(deps), parent) {}

// A zero id means that no tick is pending.
RegisterModel::~RegisterModel() {
  if (m_sender.tick) { m_deps.timers->cancel(m_sender.tick); }
}

// The number and the unit are joined without a space, so any gap has to be part of the catalogue
// text.
QString RegisterModel::sendText() const {
  return m_sender.countingDown ? QString::number(m_sender.seconds) + catalogueText("seconds") : catalogueText("send");
}

void RegisterModel::setBanner(std::optional<QString> text) {
  m_banner = std::move(text);
  Q_EMIT changed();
}

void RegisterModel::start() {
  m_loading = true;
  Q_EMIT changed();
  QPointer<RegisterModel> self(this);
  m_deps.ops->fetchEmailWhitelistConfig([self](Result<Json> r) {
    if (!self) { return; }
    if (r) {
      self->m_guest = guestSettingsFromJson(*r);
      // The first allowed suffix is preselected; with an empty list there is no selection.
      self->m_selected = self->m_guest.suffixes.isEmpty() ? std::nullopt : std::optional(self->m_guest.suffixes.first());
      // The user may have typed before the answer came, so the address is composed again from the
      // typed text with the new suffixes.
      self->m_address = composeEmail(self->m_typed, self->m_guest.suffixes, self->m_selected);
    } else {
      self->m_banner = QStringLiteral("获取配置失败，请稍后重试");
    }
    self->m_loading = false;
    Q_EMIT self->changed();
  });
}

void RegisterModel::setEmail(const QString& v) {
  // The typed text and the composed address are kept apart: submit checks the former, while the
  // service is sent the latter.
  m_typed = v;
  m_address = composeEmail(v, m_guest.suffixes, m_selected);
  Q_EMIT changed();
}

void RegisterModel::setSelectedSuffix(const QString& v) {
  if (v.isEmpty()) {
    m_selected.reset();
  } else {
    m_selected = v;
    // The suffix is appended as it stands, with no separator added here. m_selected already holds
    // the new suffix when localPart is called.
    m_address = localPart(m_typed, m_guest.suffixes, m_selected) + v;
  }
  Q_EMIT changed();
}

void RegisterModel::sendEmailVerificationCode() {
  if (m_sender.countingDown || m_busy) { return; }
  if (m_address.isEmpty()) {
    setBanner(catalogueText("emailInput"));
    return;
  }
  // Set before setBanner, whose signal makes the view read the busy state. sendCode clears it when
  // the answer arrives.
  m_busy = true;
  setBanner(std::nullopt);
  sendCode(this, m_deps, m_address, QStringLiteral("register"), m_sender, m_busy, m_banner);
}

// Field errors come first, then the terms, then the request. After a successful registration the
// account is remembered locally and signed in with the same values.
void RegisterModel::submit() {
  const std::optional<QString> e = checkRegisterEmail(m_typed, m_guest.suffixes);
  const std::optional<QString> p = checkRegisterPassword(m_password);
  // The code is checked only when the service requires one; otherwise its field cannot block the
  // form.
  const std::optional<QString> c = m_guest.codeRequired ? checkEmailCode(m_code) : std::nullopt;
  m_emailError = e.value_or(QString());
  m_passwordError = p.value_or(QString());
  m_codeError = c.value_or(QString());
  Q_EMIT changed();
  if (e || p || c) { return; }
  if (!m_terms) {
    setBanner(QStringLiteral("请先阅读并勾选同意《服务协议》和《隐私政策》"));
    return;
  }
  if (m_guest.codeRequired && m_code.isEmpty()) {
    setBanner(catalogueText("pleaseInputEmailCode"));
    return;
  }
  m_busy = true;
  setBanner(std::nullopt);
  // The fields can still be edited while the request runs. These copies make sure that the account
  // registered, saved and signed in is the same one.
  const QString address = m_address;
  const QString password = m_password;
  const std::optional<QString> code = m_guest.codeRequired ? std::optional(m_code) : std::nullopt;
  // An empty invite field is sent as no invite code, not as an empty one.
  const std::optional<QString> invite = m_invite.isEmpty() ? std::nullopt : std::optional(m_invite);
  QPointer<RegisterModel> self(this);
  m_deps.ops->registerAccount(address, code, invite, password, [self, address, password](Result<void> r) {
    if (!self) { return; }
    // The shared way out for a failed registration, save or sign-in: it shows the text and
    // releases the page.
    auto fail = [self](const std::string& error) {
      self->m_banner = withoutExceptionPrefix(q(error));
      self->m_busy = false;
      Q_EMIT self->changed();
    };
    if (!r) { return fail(r.error()); }
    auto signIn = [self, fail, address, password] {
      if (!self) { return; }
      self->m_deps.ops->login(address, password, [self, fail](Result<void> signedIn) {
        if (!self) { return; }
        if (!signedIn) { return fail(signedIn.error()); }
        self->m_busy = false;
        Q_EMIT self->changed();
        Q_EMIT self->replaceRequested(QStringLiteral("/home"));
      });
    };
    Preferences* prefs = self->m_deps.preferences;
    if (!prefs) { return signIn(); }
    // The account already exists on the service at this point. A failed save stops here with the
    // banner, and the sign-in is not attempted.
    if (!prefs->setString(kEmailKey, address.toStdString())) { return fail("保存账号失败"); }
    storeRememberedPassword(self->m_deps, password, [self, prefs, fail, signIn](bool ok) {
      if (!self) { return; }
      // The flags are set for "remember" without automatic sign-in, and only after the password is
      // stored. The first failure skips the remaining writes.
      if (!ok || !prefs->setBool(kAutoLoginKey, false) || !prefs->setBool(kRememberAccountKey, true)) {
        return fail("保存账号失败");
      }
      signIn();
    });
  });
}

void RegisterModel::openTos() {
  const std::optional<AccountConfigView> config = m_deps.ops->cachedConfig();
  // Strict mode rejects a malformed address instead of repairing it. A missing configuration, an
  // empty address and an invalid one all lead to the same banner.
  const QUrl url(config ? config->tosUrl : QString(), QUrl::StrictMode);
  if (!config || config->tosUrl.isEmpty() || !url.isValid()) {
    openUrlFailed();
    return;
  }
  Q_EMIT openUrlRequested(config->tosUrl);
}

void RegisterModel::openUrlFailed() { setBanner(QStringLiteral("暂时无法打开服务协议，请稍后重试")); }

// ---- Password reset -----------------------------------------------------------------------

ResetPasswordModel::ResetPasswordModel(AccountDeps deps, QObject* parent) : AccountPage(std::move(deps), parent) {}

ResetPasswordModel::~ResetPasswordModel() {
  if (m_sender.tick) { m_deps.timers->cancel(m_sender.tick); }
}

QString ResetPasswordModel::sendText() const {
  return m_sender.countingDown ? QString::number(m_sender.seconds) + catalogueText("seconds") : catalogueText("send");
}

// A running countdown or a pending request ignores the press, so a further code can be asked for
// only after the countdown ends or the request fails.
void ResetPasswordModel::sendEmailVerificationCode() {
  if (m_sender.countingDown || m_busy) { return; }
  if (m_email.isEmpty()) {
    m_banner = catalogueText("pleaseInputEmail");
    Q_EMIT changed();
    return;
  }
  m_busy = true;
  m_banner.reset();
  Q_EMIT changed();
  sendCode(this, m_deps, m_email, QStringLiteral("forget"), m_sender, m_busy, m_banner);
}

void ResetPasswordModel::submit() {
  const std::optional<QString> e = checkResetEmail(m_email);
  const std::optional<QString> c = checkEmailCode(m_code);
  const std::optional<QString> p = checkResetPassword(m_password);
  m_emailError = e.value_or(QString());
  m_codeError = c.value_or(QString());
  m_passwordError = p.value_or(QString());
  Q_EMIT changed();
  if (e || c || p) { return; }
  m_busy = true;
  m_banner.reset();
  Q_EMIT changed();
  QPointer<ResetPasswordModel> self(this);
  m_deps.ops->resetPassword(m_email, m_code, m_password, [self](Result<void> r) {
    if (!self) { return; }
    // Released for both outcomes. On success the pop comes last, after the state and the notice,
    // because it closes the page.
    self->m_busy = false;
    if (r) {
      Q_EMIT self->changed();
      Q_EMIT self->noticeRequested(catalogueText("resetPasswordSuccess"), QString());
      Q_EMIT self->popRequested();
      return;
    }
    self->m_banner = withoutExceptionPrefix(q(r.error()));
    Q_EMIT self->changed();
  });
}

// ---- Password change ----------------------------------------------------------------------

void ChangePasswordModel::submit() {
  const std::optional<QString> c = checkCurrentPassword(m_current);
  const std::optional<QString> n = checkNewPassword(m_new);
  const std::optional<QString> k = checkConfirmPassword(m_confirm, m_new);
  m_currentError = c.value_or(QString());
  m_newError = n.value_or(QString());
  m_confirmError = k.value_or(QString());
  Q_EMIT changed();
  // A press during a running change still refreshes the field errors but sends no second request.
  if (c || n || k || m_submitting) { return; }
  m_submitting = true;
  Q_EMIT changed();
  QPointer<ChangePasswordModel> self(this);
  m_deps.ops->changePassword(m_current, m_new, [self](Result<bool> r) {
    if (!self) { return; }
    self->m_submitting = false;
    Q_EMIT self->changed();
    if (!r) {
      Q_EMIT self->noticeRequested(q(r.error()), QStringLiteral("error"));
      return;
    }
    // An answer of false is not an error: no notice is shown, and the session and the page stay as
    // they are.
    if (!*r) { return; }
    Q_EMIT self->noticeRequested(catalogueText("changePasswordSuccess"), QString());
    // The session ends here: the new password signs in again, the old one is forgotten.
    self->m_deps.ops->clearAuthToken();
    if (Preferences* p = self->m_deps.preferences) {
      p->setBool(kAutoLoginKey, false) && p->setString(kEmailKey, "") && p->setString(kPasswordKey, "");
    }
    // Runs after the token and the stored flags have changed, so whatever the tray shows is worked
    // out from the signed-out state.
    if (self->m_deps.updateTray) { self->m_deps.updateTray(); }
    Q_EMIT self->replaceRequested(QStringLiteral("/"));
  });
}

// ---- Traffic detail -----------------------------------------------------------------------

QVariantList TrafficDetailModel::rows() const {
  QVariantList out;
  for (const TrafficRecord& r : m_entries) {
    out.push_back(QVariantMap{
        {QStringLiteral("time"), formatDateTimeMinutes(r.recordAt)},
        {QStringLiteral("rate"), catalogueText("magnification") + QStringLiteral(": ") + r.serverRate + QStringLiteral("x")},
        {QStringLiteral("upload"), formatBytes(r.u)},
        {QStringLiteral("download"), formatBytes(r.d)},
        {QStringLiteral("total"), formatBytes(r.u + r.d)},
    });
  }
  return out;
}

// For three days the text reads as the title followed by "(3 days)", with both words taken from
// the catalogue.
QString TrafficDetailModel::heading() const {
  return catalogueText("statisticsOverview") + QStringLiteral(" (") + QString::number(trafficStatistics(m_entries).dayCount) +
         QStringLiteral(" ") + catalogueText("days") + QStringLiteral(")");
}

void TrafficDetailModel::fetchTrafficLogs() {
  m_loading = true;
  m_error.reset();
  Q_EMIT changed();
  QPointer<TrafficDetailModel> self(this);
  m_deps.ops->fetchTrafficLogs([self](Result<std::vector<TrafficRecord>> r) {
    if (!self) { return; }
    if (r) {
      self->m_entries = std::move(*r);
    } else {
      // The entries of an earlier load stay in place, so the error is shown beside old data and
      // does not erase it.
      self->m_error = q(r.error());
    }
    self->m_loading = false;
    Q_EMIT self->changed();
  });
}

// ---- Profile ------------------------------------------------------------------------------

ProfileModel::ProfileModel(AccountDeps deps, QObject* parent) : AccountPage(std::move(deps), parent) {
  // The records already held are taken at once, so the page can open with data; the watch then
  // reports later changes.
  takeHeldRecords();
  QPointer<ProfileModel> self(this);
  m_deps.ops->watchHeldRecords(this, [self] {
    if (self) { self->takeHeldRecords(); }
  });
}

// Replaces user, subscription, loading and error together from one snapshot, so they always belong
// to the same moment and an old error disappears when the snapshot has none.
void ProfileModel::takeHeldRecords() {
  HeldRecords held = m_deps.ops->heldRecords();
  m_user = std::move(held.user);
  m_sub = std::move(held.subscription);
  m_loading = held.loading;
  m_error = held.error ? std::optional(withoutExceptionPrefix(q(*held.error))) : std::nullopt;
  Q_EMIT changed();
}

ProfileModel::~ProfileModel() {
  if (m_escape) { m_deps.timers->cancel(m_escape); }
}

// An error outranks data, and data outranks loading, so a refresh does not blank a filled page.
// With a user but no subscription, the state is "loading" while the load runs and "empty"
// afterwards.
QString ProfileModel::state() const {
  if (m_error) { return QStringLiteral("error"); }
  if (m_user && m_sub) { return QStringLiteral("data"); }
  if (m_loading) { return QStringLiteral("loading"); }
  return QStringLiteral("empty");
}

QString ProfileModel::initial() const {
  const QString e = email();
  return e.isEmpty() ? QStringLiteral("?") : e.left(1).toUpper();
}

QString ProfileModel::expiryText() const {
  if (!m_sub) { return QString(); }
  return expiryLine(m_sub->planId, m_sub->expiredAt, nowPoint()).text;
}

// A subscription without an expiry is "primary". One with an expiry turns to "error" only when the
// time is past: with expiredAt 1000, second 1000 is still "muted" and 1001 is "error".
QString ProfileModel::expiryRole() const {
  if (!m_sub) { return QStringLiteral("muted"); }
  if (!m_sub->expiredAt) { return QStringLiteral("primary"); }
  if (m_deps.timers->now() > DateTime{std::chrono::seconds{*m_sub->expiredAt}}) { return QStringLiteral("error"); }
  return QStringLiteral("muted");
}

bool ProfileModel::expiryUnderlined() const {
  if (!m_sub) { return false; }
  return expiryLine(m_sub->planId, m_sub->expiredAt, nowPoint())
      .underlined;
}

// Both directions count towards the quota, here and in usedShareValue.
QString ProfileModel::trafficText() const {
  if (!m_sub) { return QString(); }
  return formatTrafficGb(m_sub->u + m_sub->d) + QStringLiteral(" / ") + formatTrafficGb(m_sub->transferEnable);
}

double ProfileModel::usedShareValue() const { return m_sub ? usedShare(m_sub->u + m_sub->d, m_sub->transferEnable) : 0.0; }

bool ProfileModel::showTrafficDetail() const {
  const auto c = m_deps.ops->cachedConfig();
  // Only an explicit 0 hides the entry. An unset optional does not compare equal to 0, so a
  // missing switch or a missing configuration leaves it visible; showTickets follows the same
  // rule.
  return !(c && c->trafficDetails == 0);
}
bool ProfileModel::showTickets() const {
  const auto c = m_deps.ops->cachedConfig();
  return !(c && c->onlineTicket == 0);
}
bool ProfileModel::showLiveChat() const {
  const auto c = m_deps.ops->cachedConfig();
  // The reverse default of the two switches above: without a configuration or a value there is
  // nothing to open, so the entry stays hidden. The website and group entries work the same way.
  return c && !c->crisp.isEmpty();
}
bool ProfileModel::showWebsite() const {
  const auto c = m_deps.ops->cachedConfig();
  return c && !c->hostSource.isEmpty();
}
bool ProfileModel::showGroup() const {
  const auto c = m_deps.ops->cachedConfig();
  return c && !c->customer.isEmpty();
}

void ProfileModel::start() {
  QPointer<ProfileModel> self(this);
  // Shows the logout entry after a fixed wait, whatever the loads are doing, so that a user whose
  // records never arrive can still sign out.
  m_escape = m_deps.timers->start(std::chrono::milliseconds(kLogoutEscapeMs), [self] {
    if (!self) { return; }
    self->m_escape = 0;
    self->m_showLogout = true;
    Q_EMIT self->changed();
  });
  refresh();
}

// Without a token nothing is requested and the page keeps what it holds. The records and the
// commission load independently, so a failure of one does not stop the other.
void ProfileModel::refresh() {
  if (!m_deps.ops->hasToken()) { return; }
  QPointer<ProfileModel> self(this);
  m_deps.ops->refreshHeldRecords([self] {
    if (self) { self->takeHeldRecords(); }
  });
  loadInviteStats();
}

void ProfileModel::loadInviteStats() {
  if (!m_deps.ops->hasToken()) { return; }
  QPointer<ProfileModel> self(this);
  m_deps.ops->fetchInviteCodes([self](Result<std::int64_t> r) {
    if (!self || !r) { return; }  // a failed read leaves the entry without an amount
    self->m_commission = *r;
    Q_EMIT self->changed();
  });
}

void ProfileModel::tapExpiry() {
  if (!m_sub) { return; }
  // Plan id 0 means there is no plan to show, so the tap leads to the list of plans.
  if (m_sub->planId == 0) {
    Q_EMIT plansRequested();
    return;
  }
  const DateTime now = m_deps.timers->now();
  // A tap on a plan that is still running does nothing. One without an expiry passes this test and
  // opens its detail.
  if (m_sub->expiredAt && now < DateTime{std::chrono::seconds{*m_sub->expiredAt}}) { return; }
  // The guard counts from the last accepted tap, and ignored taps do not extend it. With a guard
  // of 1000 ms, taps at 0, 600 and 1100 ms open the detail at 0 and 1100.
  if (m_lastExpiryTap && now - *m_lastExpiryTap < std::chrono::milliseconds(kExpiryTapGuardMs)) { return; }
  m_lastExpiryTap = now;
  Q_EMIT planDetailRequested(m_sub->planId);
}

void ProfileModel::launchUrl(const QString& kind) {
  const std::optional<AccountConfigView> c = m_deps.ops->cachedConfig();
  QString failure;
  QString url;
  // Each branch fills either `failure` or `url`, and the test after them relies on that: an empty
  // failure means there is an address to open.
  if (!c) {
    failure = QStringLiteral("无法获取配置信息");
  } else if (kind == QLatin1String("website")) {
    if (c->hostSource.isEmpty()) { failure = QStringLiteral("无法获取官方网站地址"); } else { url = c->hostSource; }
  } else if (kind == QLatin1String("group")) {
    if (c->customer.isEmpty()) { failure = QStringLiteral("无法获取群组地址"); } else { url = c->customer; }
  } else {
    failure = QStringLiteral("未知的链接类型");
  }
  if (!failure.isEmpty()) {
    Q_EMIT noticeRequested(failure, QString());
    return;
  }
  Q_EMIT openUrlRequested(url);
}

void ProfileModel::confirmLogout() {
  m_deps.ops->signOut();
  // Turned off before the sign-in page opens, otherwise that page would sign the user straight
  // back in. The address stays stored and is filled in again; the password is filled in only if
  // "remember" is on.
  if (m_deps.preferences) { m_deps.preferences->setBool(kAutoLoginKey, false); }
  if (m_deps.updateTray) { m_deps.updateTray(); }
  Q_EMIT replaceRequested(QStringLiteral("/"));
}

void ProfileModel::clearRechargeError() {
  // Without an error there is nothing to redraw, so calling this on each keystroke costs no
  // signal.
  if (!m_rechargeError) { return; }
  m_rechargeError.reset();
  Q_EMIT changed();
}

void ProfileModel::createRechargeOrder(const QString& text) {
  const QString trimmed = text.trimmed();
  // The amount is checked without its surrounding spaces, and the same trimmed text is converted
  // below. A rejected amount never enters the loading state.
  if (std::optional<QString> e = checkRechargeAmount(trimmed)) {
    m_rechargeError = *e;
    Q_EMIT changed();
    return;
  }
  m_rechargeLoading = true;
  m_rechargeError.reset();
  Q_EMIT changed();
  const Result<std::int64_t> cents = rechargeCents(trimmed);
  // The conversion can still fail after the check has passed, so loading is undone here before any
  // order is made.
  if (!cents) {
    m_rechargeError = withoutExceptionPrefix(q(cents.error()));
    m_rechargeLoading = false;
    Q_EMIT changed();
    return;
  }
  QPointer<ProfileModel> self(this);
  // Ties the answer to the attempt that asked for it. If the counter has moved on by then, the
  // answer is dropped whole and touches neither the loading flag nor the error.
  const int generation = m_rechargeGeneration;
  m_deps.ops->createRechargeOrder(*cents, [self, generation](Result<QString> r) {
    if (!self || generation != self->m_rechargeGeneration) { return; }
    if (r) {
      // Loading ends before the payment is requested, so the page is usable again when the user
      // returns from it.
      self->m_rechargeLoading = false;
      Q_EMIT self->changed();
      Q_EMIT self->paymentRequested(*r);
      return;
    }
    self->m_rechargeError = withoutExceptionPrefix(q(r.error()));
    self->m_rechargeLoading = false;
    Q_EMIT self->changed();
  });
}

}  // namespace lunvo::app::views
