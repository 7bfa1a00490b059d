/*
 * Drives the account page models and the subscription importer with no server and no real waiting.
 * A test sets the answer fields of ScriptedOps, builds a model from deps(), acts on it as a user
 * would, moves FakeTimers forward, then reads the model's properties, the signals caught by Spy,
 * the recorded calls and what was stored. Preferences are a real file in a temporary directory,
 * while passwords go to an in-memory store unless a test swaps it. Scripted answers arrive before
 * the call returns, so they must be set before the action that asks for them. The fixture owns
 * what the models point to, so models live as locals inside the test body.
 */
#include "views/account_pages.h"
#include "views/subscription_import.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <map>

#include "account/secret_store.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"

// gtest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of QString
// itself. The Qt macros open that namespace when Qt was built with one and expand to nothing
// otherwise. With it, a failed comparison prints readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace lunvo::app::views {
namespace {

using namespace std::chrono_literals;

// The account side as the pages see it: answers from the fields below, on the spot unless a
// reply is held; every call is recorded.
// The arguments of each emission of a signal, in order.
class Spy {
public:
  // Base is deduced apart from Obj because a signal may be declared in a base class of the object
  // passed in. The connection's context is the watched object, so it ends with that object and not
  // with the spy. The lambda keeps this, so a Spy must stay at one address and exist for as long
  // as signals are emitted.
  template <class Obj, class Base, class... Args>
  Spy(Obj* obj, void (Base::*signal)(Args...)) {
    QObject::connect(static_cast<Base*>(obj), signal, obj, [this](Args... args) {
      // decay_t strips const and reference, so a const QString& argument is kept as its own
      // QString copy and stays valid after the emission. A signal without arguments still adds an
      // entry, an empty list, so count() is right for it too.
      m_calls.push_back(QVariantList{QVariant::fromValue(std::decay_t<Args>(args))...});
    });
  }
  qsizetype count() const { return qsizetype(m_calls.size()); }
  const QVariantList& at(std::size_t i) const { return m_calls.at(i); }
  // Needs at least one emission, since back() on an empty vector is undefined. at() throws
  // instead, so tests assert the count first where a missing signal should fail cleanly.
  const QVariantList& last() const { return m_calls.back(); }

private:
  std::vector<QVariantList> m_calls;
};

// Callbacks run inside the call that passes them, so a model's reply handler finishes before the
// test's next statement. Plain reads such as fetchUserInfo leave no entry in calls, so an empty
// calls list speaks of the recorded commands and not of those reads.
class ScriptedOps final : public AccountOps {
public:
  bool token = false;
  std::string setToken;
  int cleared = 0;
  bool available = true;
  // While set, checkAvailability parks its callback in heldAvailability and the test decides when
  // the answer comes. This is how the waiting state between question and answer can be looked at.
  bool holdAvailability = false;
  std::function<void(bool)> heldAvailability;
  std::optional<ConfigFailure> configError;
  std::optional<AccountConfigView> config;
  std::optional<Json> update;
  Result<void> loginResult;
  Result<void> registerResult;
  Result<void> sendResult;
  Result<void> resetResult;
  Result<Json> guest = Json::object();
  Result<bool> changeResult = true;
  Result<std::vector<TrafficRecord>> traffic = std::vector<TrafficRecord>{};
  // Money is in cents: 12345 here is shown as ¥123.45 on the profile page, and the commission of
  // 250 below as ¥2.50.
  Result<AccountUser> user = AccountUser{"alice@example.com", 12345};
  Result<AccountSubscription> sub = AccountSubscription{};
  Result<std::int64_t> commission = 250;
  Result<QString> recharge = QString("T1");
  bool holdRecharge = false;
  Done<QString> heldRecharge;
  std::vector<std::string> calls;

  // What a previous run left behind, kept apart from token, which is the session in force now.
  // Setting or clearing the auth token does not touch it.
  std::optional<std::string> storedToken;
  bool hasToken() const override { return token; }
  void readStoredToken(std::function<void(std::optional<std::string>)> done) override { done(storedToken); }
  void setAuthToken(const std::string& t) override {
    token = true;
    setToken = t;
  }
  void clearAuthToken() override {
    token = false;
    ++cleared;
  }
  // The holders are emptied before notify(), because watchers read heldRecords() from inside the
  // notification. Notifying earlier would make them read the records of the account that just
  // left.
  void signOut() override {
    clearAuthToken();
    // The sign-out resets the shared holders.
    held = HeldRecords{};
    userError.reset();
    subError.reset();
    notify();
  }
  void checkAvailability(std::function<void(bool)> done) override {
    calls.push_back("checkAvailability");
    if (holdAvailability) {
      heldAvailability = std::move(done);
      return;
    }
    done(available);
  }
  std::optional<ConfigFailure> lastConfigError() const override { return configError; }
  std::optional<AccountConfigView> cachedConfig() const override { return config; }
  void checkForUpdate(Done<std::optional<Json>> done) override {
    calls.push_back("checkForUpdate");
    done(update);
  }
  void login(const QString& e, const QString& p, Done<void> done) override {
    calls.push_back("login " + e.toStdString() + " " + p.toStdString());
    // The token is set before done runs, so a handler that asks hasToken() from within the reply
    // already finds the session. A failed result leaves the token as it was.
    if (loginResult) { token = true; }
    done(loginResult);
  }
  void registerAccount(const QString& e, const std::optional<QString>& code, const std::optional<QString>& invite,
                       const QString& p, Done<void> done) override {
    // An absent code or invite is written as "-", so it can be told from one sent empty: "code=-"
    // against "code=".
    calls.push_back("register " + e.toStdString() + " code=" + code.value_or("-").toStdString() +
                    " invite=" + invite.value_or("-").toStdString() + " " + p.toStdString());
    done(registerResult);
  }
  void sendEmailVerify(const QString& e, const QString& scene, Done<void> done) override {
    calls.push_back("send " + e.toStdString() + " " + scene.toStdString());
    done(sendResult);
  }
  void resetPassword(const QString& e, const QString& c, const QString& p, Done<void> done) override {
    calls.push_back("reset " + e.toStdString() + " " + c.toStdString() + " " + p.toStdString());
    done(resetResult);
  }
  void fetchEmailWhitelistConfig(Done<Json> done) override { done(guest); }
  void changePassword(const QString& o, const QString& n, Done<bool> done) override {
    calls.push_back("change " + o.toStdString() + " " + n.toStdString());
    done(changeResult);
  }
  void fetchTrafficLogs(Done<std::vector<TrafficRecord>> done) override { done(traffic); }
  void fetchUserInfo(Done<AccountUser> done) override { done(user); }
  // The shared holders, kept the way the application's are: a failure after a value keeps
  // the value. Any screen's refresh (the dashboard's too) fills them.
  HeldRecords held;
  // Separate errors for the two holders, so a success of one fetch cannot wipe out the failure of
  // the other. heldRecords() reports the user's error first and the subscription's only when the
  // user has none.
  std::optional<std::string> userError, subError;
  // The context is held weakly: once the object is destroyed its QPointer turns null and notify()
  // skips the entry. Entries are not removed, which lets a test create one page after another on
  // the same ops.
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> watchers;
  HeldRecords heldRecords() const override {
    HeldRecords h = held;
    h.error = userError ? userError : subError;
    return h;
  }
  void refreshHeldRecords(std::function<void()> done) override {
    // An error is kept only when the fetch failed and no earlier value is held. With held.user
    // empty, "offline" becomes the error. With a user already held, the same failure leaves both
    // the value and a clear error field.
    fetchUserInfo([this](Result<AccountUser> u) {
      if (u) { held.user = *u; }
      userError = u || held.user ? std::nullopt : std::optional(u.error());
    });
    fetchSubscribeInfo([this](Result<AccountSubscription> r) {
      if (r) { held.subscription = *r; }
      subError = r || held.subscription ? std::nullopt : std::optional(r.error());
    });
    held.loading = false;
    // Both fetches have answered by now because the fakes reply in place, so watchers see the user
    // and the subscription change together. done comes last, after the watchers have caught up.
    notify();
    done();
  }
  void watchHeldRecords(QObject* context, std::function<void()> changed) override {
    watchers.emplace_back(context, std::move(changed));
  }
  void notify() {
    for (auto& [context, changed] : watchers) {
      if (context) { changed(); }
    }
  }
  std::vector<Result<AccountSubscription>> subQueue;  // used up first, in order
  int subFetches = 0;
  void fetchSubscribeInfo(Done<AccountSubscription> done) override {
    ++subFetches;
    if (!subQueue.empty()) {
      // The answer is copied and taken off the queue before done runs. A handler that fetches
      // again from inside its reply therefore gets the next entry, or sub once the queue is empty,
      // and no reference into the erased element is left.
      Result<AccountSubscription> next = subQueue.front();
      subQueue.erase(subQueue.begin());
      return done(next);
    }
    done(sub);
  }
  void fetchInviteCodes(Done<std::int64_t> done) override { done(commission); }
  void createRechargeOrder(std::int64_t cents, Done<QString> done) override {
    calls.push_back("recharge " + std::to_string(cents));
    // A held reply is kept unanswered, so a test can close the dialog first and deliver the answer
    // afterwards. The answer is then whatever the test passes to heldRecharge; the recharge field
    // is not read.
    if (holdRecharge) {
      heldRecharge = std::move(done);
      return;
    }
    done(recharge);
  }
};

// The desktop's secret store as the pages see it: a map, answering on the spot.
class MemorySecrets final : public account::SecretStore {
public:
  std::map<std::string, std::string> values;
  void store(const std::string& key, const std::string& value, std::function<void(bool)> done) override {
    values[key] = value;
    done(true);
  }
  void lookup(const std::string& key, std::function<void(std::optional<std::string>)> done) override {
    auto it = values.find(key);
    // A missing key answers nullopt and a stored empty value answers "", two cases the callers can
    // tell apart.
    done(it == values.end() ? std::nullopt : std::optional(it->second));
  }
  void remove(const std::string& key, std::function<void(bool)> done) override {
    values.erase(key);
    done(true);
  }
};

// Member order matters: box keeps its key file inside dir, and prefs is built from both, so they
// are constructed in this sequence and destroyed in reverse. Each test gets a new fixture and so
// an empty preference file.
class AccountPagesTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  FileSecretBox box{dir.filePath(".key")};
  std::unique_ptr<Preferences> prefs = std::make_unique<Preferences>(dir.filePath("prefs.json"), box);
  FakeTimers timers;
  ScriptedOps ops;
  MemorySecrets memorySecrets;
  // A pointer rather than the store itself, so a test can put another store in its place. deps()
  // reads it when called, so the swap has to come before the model is built.
  account::SecretStore* secrets = &memorySecrets;
  int trays = 0;
  int dashboards = 0;

  // Builds a fresh bundle of raw pointers and of lambdas that capture the fixture. The two
  // counters let a test see how often the tray and dashboard callbacks ran.
  AccountDeps deps() {
    return AccountDeps{&ops, prefs.get(), &box, secrets, &timers, [this] { ++trays; }, [this] { ++dashboards; }};
  }
  // The remembered password as the sign-in page reads it.
  std::optional<QString> remembered() {
    // The outer optional says whether an answer came, the inner one whether a password is stored.
    // Without the two levels, "nothing remembered" would look the same as "still waiting". If the
    // wait runs out, the text "<no answer>" makes later comparisons fail visibly.
    std::optional<std::optional<QString>> out;
    readRememberedPassword(deps(), [&](std::optional<QString> v) { out = std::move(v); });
    EXPECT_TRUE(lunvo::app::testing::waitFor([&] { return out.has_value(); }));
    return out.value_or(QString("<no answer>"));
  }
  // Returns void because gtest's fatal ASSERT macros need that. They leave this helper only, not
  // the calling test. remembered() returns a value and therefore uses EXPECT.
  void remember(const char* password) {
    std::optional<bool> ok;
    storeRememberedPassword(deps(), password, [&](bool v) { ok = v; });
    ASSERT_TRUE(lunvo::app::testing::waitFor([&] { return ok.has_value(); }));
    ASSERT_TRUE(*ok);
  }
  std::string pref(const char* key) { return prefs->getString(key).value_or("<none>"); }
};

TEST_F(AccountPagesTest, SignInSuccessStoresChosenOptionAndGoesHome) {
  struct Case {
    bool autoLogin, remember;
    const char* email;
    bool storedAuto, storedRemember;
  } cases[] = {
      {true, false, "alice@example.com", true, false},
      {false, true, "alice@example.com", false, true},
      {false, false, "", false, false},
  };
  for (const Case& c : cases) {
    ops.calls.clear();
    LoginModel page(deps());
    Spy replaced(&page, &LoginModel::replaceRequested);
    page.start();
    // Lets whatever start() queued with no delay run before the form is typed into, so filling in
    // from stored values cannot come after the typing.
    timers.advance(0ms);
    page.setEmail("alice@example.com");
    page.setPassword(" secret ");
    page.setAutoLoginSelected(c.autoLogin);
    page.setRememberSelected(c.remember);
    page.login();
    ASSERT_EQ(replaced.count(), 1);
    EXPECT_EQ(replaced.at(0).at(0).toString(), "/home");
    // The password goes out exactly as typed.
    EXPECT_EQ(ops.calls.back(), "login alice@example.com  secret ");
    EXPECT_EQ(pref(kEmailKey), c.email);
    EXPECT_EQ(prefs->getBool(kAutoLoginKey), c.storedAuto);
    EXPECT_EQ(prefs->getBool(kRememberAccountKey), c.storedRemember);
    // The password is never stored in the clear.
    const std::string stored = pref(kPasswordKey);
    EXPECT_EQ(stored.find("secret") != std::string::npos, false);
    // value_or treats "nothing stored" and "empty stored" alike here; for the case with neither
    // option both count as not remembered.
    EXPECT_EQ(remembered().value_or(QString()), QString(c.email[0] ? " secret " : ""));
    // In the secret store, not in the preference file.
    EXPECT_EQ(memorySecrets.values[kPasswordKey], c.email[0] ? " secret " : "");
    EXPECT_EQ(prefs->getString(kPasswordKey).value_or(""), "");
    // Preferences, secrets and token are shared by the loop's cases, so they are put back by hand.
    // trays and dashboards are left to add up: three sign-ins give 3 at the end.
    memorySecrets.values.clear();
    ops.token = false;
    for (const char* key : {kEmailKey, kPasswordKey, kAutoLoginKey, kRememberAccountKey}) { prefs->remove(key); }
  }
  EXPECT_EQ(trays, 3);
  EXPECT_EQ(dashboards, 3);
}

TEST_F(AccountPagesTest, SignInFailureShowsTextWithoutPrefixAndStoresNothing) {
  // The marker "Exception: " stands in the middle of the text, so it must be cut out there and not
  // merely from the front: the page has to show "登录失败: 密码错误". The remember option is on, yet the
  // email key must stay absent after a failed sign-in.
  ops.loginResult = std::unexpected("登录失败: Exception: 密码错误");
  LoginModel page(deps());
  Spy replaced(&page, &LoginModel::replaceRequested);
  page.start();
  timers.advance(0ms);
  page.setEmail("alice@example.com");
  page.setPassword("wrong");
  page.setRememberSelected(true);
  page.login();
  EXPECT_EQ(replaced.count(), 0);
  EXPECT_EQ(page.errorMessage(), QStringLiteral("登录失败: 密码错误"));
  EXPECT_FALSE(page.isLoading());
  EXPECT_EQ(page.email(), "alice@example.com");
  EXPECT_EQ(pref(kEmailKey), "<none>");
  EXPECT_EQ(page.errorIcon(), "error");
}

TEST_F(AccountPagesTest, EmptyFieldsShowTheirTextsAndSendNothing) {
  LoginModel page(deps());
  page.start();
  timers.advance(0ms);
  page.login();
  EXPECT_EQ(page.emailError(), "Please enter a valid email address");
  EXPECT_EQ(page.passwordError(), "Please input password");
  // start() itself may record availability and update checks, so an empty calls list would be too
  // strict. rfind with position 0 matches only at the start of the string and so picks out the
  // sign-in entries.
  EXPECT_EQ(std::count_if(ops.calls.begin(), ops.calls.end(), [](auto& c) { return c.rfind("login", 0) == 0; }), 0);
}

TEST_F(AccountPagesTest, RememberedAccountFillsTheForm) {
  // Automatic sign-in needs both the option and a non-empty password, so the second case fills in
  // the email and waits for the user. In the last case a password is stored but neither option is
  // on, so it must not reach the form.
  struct Case {
    bool autoLogin, remember;
    const char* password;
    const char* wantPassword;
    bool wantAuto, wantRemember, signsIn;
  } cases[] = {
      {true, false, "pw", "pw", true, false, true},
      {true, false, "", "", true, false, false},
      {false, true, "pw", "pw", false, true, false},
      {false, false, "pw", "", false, false, false},
  };
  for (const Case& c : cases) {
    ops.calls.clear();
    ops.token = false;
    prefs->setString(kEmailKey, "bob@example.com");
    remember(c.password);
    prefs->setBool(kAutoLoginKey, c.autoLogin);
    prefs->setBool(kRememberAccountKey, c.remember);
    LoginModel page(deps());
    Spy replaced(&page, &LoginModel::replaceRequested);
    page.start();
    timers.advance(0ms);
    EXPECT_EQ(page.email(), "bob@example.com");
    EXPECT_EQ(page.password(), c.wantPassword);
    EXPECT_EQ(page.autoLoginSelected(), c.wantAuto);
    EXPECT_EQ(page.rememberSelected(), c.wantRemember);
    if (c.signsIn) {
      // The update check first, then a pause with the fields locked, then the sign-in.
      EXPECT_TRUE(page.isAutoLoggingIn());
      EXPECT_EQ(page.buttonState(), "loading");
      // 299 ms plus 1 ms pins the pause at exactly 300 ms: nothing may happen on the last
      // millisecond before it.
      timers.advance(299ms);
      EXPECT_EQ(replaced.count(), 0);
      timers.advance(1ms);
      EXPECT_EQ(replaced.count(), 1);
      EXPECT_EQ(ops.calls.back(), "login bob@example.com pw");
    } else {
      // Well past the 300 ms pause, so a sign-in started by mistake would have shown itself.
      // autoLoginHandled must be true even though no sign-in took place.
      timers.advance(1s);
      EXPECT_EQ(replaced.count(), 0);
      EXPECT_TRUE(page.autoLoginHandled());
    }
  }
}

TEST_F(AccountPagesTest, EarlierVersionsPasswordMovesIntoTheSecretStoreOnce) {
  struct Case {
    const char* name;
    bool protectedByBox;
  } cases[] = {{"plain", false}, {"protected", true}};
  for (const Case& c : cases) {
    // The store is emptied for each case; otherwise the password moved in the first would satisfy
    // the second without any move. Both forms left in the preferences, plain and box-protected,
    // must end as the same plain text in the store.
    memorySecrets.values.clear();
    prefs->setString(kEmailKey, "bob@example.com");
    prefs->setString(kPasswordKey, c.protectedByBox ? box.protect("old pw") : std::string("old pw"));
    prefs->setBool(kRememberAccountKey, true);
    LoginModel page(deps());
    page.start();
    timers.advance(0ms);
    EXPECT_EQ(page.password(), "old pw") << c.name;
    EXPECT_EQ(memorySecrets.values[kPasswordKey], "old pw") << c.name;
  }
}

TEST_F(AccountPagesTest, WithoutSecretStoreThePasswordStaysInTheOwnerOnlyFile) {
  // This store keeps secrets in the preference file itself, so the old location and the new one
  // are the same. Reading must therefore replace the protected value with its plain text, which
  // the pref() check below confirms.
  account::PreferenceSecretStore fileStore(*prefs);
  secrets = &fileStore;
  // A value an earlier version protected is read back plain once it is moved.
  prefs->setString(kPasswordKey, box.protect("old pw"));
  EXPECT_EQ(remembered(), "old pw");
  EXPECT_EQ(pref(kPasswordKey), "old pw");

  LoginModel page(deps());
  page.start();
  timers.advance(0ms);
  page.setEmail("alice@example.com");
  page.setPassword("new pw");
  page.setRememberSelected(true);
  page.login();
  // The flag is awaited rather than read at once, so the checks on the file run after the sign-in
  // has finished storing.
  ASSERT_TRUE(lunvo::app::testing::waitFor([&] { return prefs->getBool(kRememberAccountKey) == true; }));
  EXPECT_EQ(pref(kPasswordKey), "new pw");
  namespace fs = std::filesystem;
  // Masking with perms::all drops the set-id and sticky bits and leaves the nine access bits,
  // which must equal 0600.
  EXPECT_EQ(fs::status(dir.filePath("prefs.json").toStdString()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(remembered(), "new pw");
}

TEST_F(AccountPagesTest, AutomaticSignInFailureLeavesNoMessageAndUnlocks) {
  prefs->setString(kEmailKey, "bob@example.com");
  remember("pw");
  prefs->setBool(kAutoLoginKey, true);
  // The user pressed nothing, so the refusal must not appear on the page. The form has to come
  // back unlocked, ready for a sign-in by hand.
  ops.loginResult = std::unexpected("登录失败: 密码错误");
  LoginModel page(deps());
  page.start();
  timers.advance(0ms);
  timers.advance(300ms);
  EXPECT_EQ(page.errorMessage(), "");
  EXPECT_FALSE(page.isAutoLoggingIn());
  EXPECT_EQ(page.buttonState(), "button");
}

TEST_F(AccountPagesTest, UpdateFoundSkipsAutomaticSignIn) {
  prefs->setString(kEmailKey, "bob@example.com");
  remember("pw");
  prefs->setBool(kAutoLoginKey, true);
  ops.update = Json{{"tag_name", "v2.0.0"}};
  LoginModel page(deps());
  Spy updates(&page, &LoginModel::updateFound);
  page.start();
  timers.advance(0ms);
  // The update is announced 800 ms after the check, later than the 300 ms at which an automatic
  // sign-in would have gone out. The last recorded call still being checkForUpdate shows that the
  // sign-in was dropped, while the form stays filled in.
  timers.advance(799ms);
  EXPECT_EQ(updates.count(), 0);
  timers.advance(1ms);
  ASSERT_EQ(updates.count(), 1);
  EXPECT_EQ(updates.at(0).at(0).toMap().value("tag_name").toString(), "v2.0.0");
  timers.advance(1s);
  EXPECT_EQ(ops.calls.back(), "checkForUpdate");
  EXPECT_EQ(page.password(), "pw");
}

TEST_F(AccountPagesTest, StoredTokenGoesHomeOnceTheConfigurationIsReady) {
  ops.storedToken = "tok";
  prefs->setString(kEmailKey, "bob@example.com");
  ops.holdAvailability = true;
  LoginModel page(deps());
  Spy replaced(&page, &LoginModel::replaceRequested);
  page.start();
  timers.advance(0ms);
  EXPECT_EQ(page.email(), "");  // nothing filled in
  EXPECT_EQ(page.buttonState(), "config");
  EXPECT_EQ(replaced.count(), 0);
  // Only this answer lets the page move on. Having the token is not enough, since the page must
  // not leave while the configuration is still being checked. The token is then handed to ops and
  // no password sign-in is sent.
  ops.heldAvailability(true);
  ASSERT_EQ(replaced.count(), 1);
  EXPECT_EQ(ops.setToken, "tok");
  EXPECT_EQ(dashboards, 1);
  EXPECT_EQ(trays, 1);
  EXPECT_EQ(std::count_if(ops.calls.begin(), ops.calls.end(), [](auto& c) { return c.rfind("login", 0) == 0; }), 0);
}

TEST_F(AccountPagesTest, ConfigurationFailureShowsCodeAndRetryLoadsAgain) {
  ops.available = false;
  ops.configError = ConfigFailure{"NO_AVAILABLE_HOSTS", "all hosts down"};
  LoginModel page(deps());
  page.start();
  EXPECT_TRUE(page.configFailed());
  EXPECT_EQ(page.buttonState(), "config");
  // Two lines: a general text chosen for the code, then the code in brackets with its detail. The
  // retry must clear both the failed flag and this message.
  EXPECT_EQ(page.errorMessage(), "Cannot connect to API, all hosts are unavailable\n[NO_AVAILABLE_HOSTS] all hosts down");
  EXPECT_EQ(page.errorIcon(), "cloud_off");
  ops.available = true;
  ops.configError.reset();
  page.checkApiAvailability();
  EXPECT_FALSE(page.configFailed());
  EXPECT_EQ(page.errorMessage(), "");
  EXPECT_EQ(page.buttonState(), "button");
}

TEST_F(AccountPagesTest, RegistrationWithAndWithoutEmailCode) {
  struct Case {
    const char* guest;
    const char* typed;
    const char* code;
    const char* wantCall;
  } cases[] = {
      {R"({"is_email_verify":1,"email_whitelist_suffix":["qq.com"]})", "carol@gmail.com", "4711",
       "register carol@qq.com code=4711 invite=- password1"},
      {R"({})", "carol@example.com", "", "register carol@example.com code=- invite=- password1"},
  };
  for (const Case& c : cases) {
    ops.calls.clear();
    ops.guest = Json::parse(c.guest);
    // The registration page reads the guest settings with their suffixes already prefixed.
    if (ops.guest->contains("email_whitelist_suffix")) { (*ops.guest)["email_whitelist_suffix"] = {"@qq.com"}; }
    RegisterModel page(deps());
    Spy replaced(&page, &RegisterModel::replaceRequested);
    page.start();
    EXPECT_FALSE(page.loading());
    page.setEmail(c.typed);
    page.setPassword("password1");
    page.setEmailCode(c.code);
    // Submitted once before the terms are accepted. That try must send nothing, which the later
    // check relies on when it expects the registration as calls[0].
    page.submit();
    EXPECT_EQ(page.banner(), QStringLiteral("请先阅读并勾选同意《服务协议》和《隐私政策》"));
    page.setTermsAccepted(true);
    page.submit();
    // Fatal, because the next lines index the first two calls. The field errors are printed since
    // a rejected field is the likely reason for a missing call.
    ASSERT_GE(ops.calls.size(), 2u) << c.guest << page.emailError().toStdString() << page.passwordError().toStdString()
                                    << page.codeError().toStdString();
    EXPECT_EQ(ops.calls[0], c.wantCall);
    EXPECT_EQ(ops.calls[1].rfind("login ", 0), 0u);
    ASSERT_EQ(replaced.count(), 1);
    EXPECT_EQ(replaced.at(0).at(0).toString(), "/home");
    EXPECT_EQ(prefs->getBool(kRememberAccountKey), true);
    EXPECT_EQ(prefs->getBool(kAutoLoginKey), false);
    EXPECT_EQ(remembered(), "password1");
    EXPECT_EQ(memorySecrets.values[kPasswordKey], "password1");
    EXPECT_EQ(prefs->getString(kPasswordKey).value_or(""), "");
  }
}

TEST_F(AccountPagesTest, RegistrationCodeRequiredAndCountdown) {
  ops.guest = Json::parse(R"({"is_email_verify":1})");
  RegisterModel page(deps());
  page.start();
  EXPECT_TRUE(page.codeRequired());
  page.sendEmailVerificationCode();
  EXPECT_EQ(page.banner(), "Please input email");
  EXPECT_TRUE(ops.calls.empty());
  page.setEmail("dave@example.com");
  page.setPassword("password1");
  page.setTermsAccepted(true);
  page.submit();
  EXPECT_EQ(page.codeError(), "Please input the email code");
  EXPECT_TRUE(ops.calls.empty());
  page.sendEmailVerificationCode();
  EXPECT_EQ(ops.calls.back(), "send dave@example.com register");
  EXPECT_EQ(page.sendText(), "60Seconds");
  page.sendEmailVerificationCode();  // during the countdown: nothing
  EXPECT_EQ(ops.calls.size(), 1u);
  // The countdown runs from 60 down to 0 and shows the 0 for a full second, so the button returns
  // after 61 seconds. No pending timer at the end means the ticking has stopped.
  timers.advance(60s);
  EXPECT_EQ(page.sendText(), "0Seconds");
  timers.advance(1s);
  EXPECT_EQ(page.sendText(), "Send");
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(AccountPagesTest, RegistrationSignInFailureKeepsTheRememberedAccount) {
  ops.loginResult = std::unexpected("Exception: 登录失败");
  RegisterModel page(deps());
  page.start();
  page.setEmail("erin@example.com");
  page.setPassword("password1");
  page.setTermsAccepted(true);
  page.submit();
  EXPECT_EQ(page.banner(), "登录失败");
  EXPECT_FALSE(page.busy());
  // Registration went through and only the following sign-in failed, so the new email is already
  // stored for the next try. Automatic sign-in stays off.
  EXPECT_EQ(pref(kEmailKey), "erin@example.com");
  EXPECT_EQ(prefs->getBool(kAutoLoginKey), false);

  ops.registerResult = std::unexpected("注册失败: 邮箱已被使用");
  // Emptied first so that a write by the refused registration would show: storing may happen only
  // after the account exists.
  prefs->setString(kEmailKey, "");
  page.submit();
  EXPECT_EQ(page.banner(), "注册失败: 邮箱已被使用");
  EXPECT_EQ(pref(kEmailKey), "");
}

TEST_F(AccountPagesTest, GuestConfigurationFailureShowsBannerAndFreeForm) {
  ops.guest = std::unexpected("获取邮箱白名单配置失败: timeout");
  RegisterModel page(deps());
  page.start();
  EXPECT_EQ(page.banner(), QStringLiteral("获取配置失败，请稍后重试"));
  EXPECT_FALSE(page.codeRequired());
  EXPECT_TRUE(page.suffixes().isEmpty());
  page.openTos();  // no configuration read
  EXPECT_EQ(page.banner(), QStringLiteral("暂时无法打开服务协议，请稍后重试"));
}

TEST_F(AccountPagesTest, PasswordResetSendsForgetSceneAndPops) {
  ResetPasswordModel page(deps());
  Spy popped(&page, &ResetPasswordModel::popRequested);
  Spy notices(&page, &ResetPasswordModel::noticeRequested);
  page.sendEmailVerificationCode();
  EXPECT_EQ(page.banner(), "Please enter a valid email address");
  // The address goes out as typed, without a domain, and a one-character password is accepted
  // below: this page asks only that the fields are filled. The scene "forget" sets this mail apart
  // from the "register" one.
  page.setEmail("frank");
  page.sendEmailVerificationCode();
  EXPECT_EQ(ops.calls.back(), "send frank forget");
  page.submit();
  EXPECT_EQ(page.codeError(), "Please input the email code");
  EXPECT_EQ(page.passwordError(), "New password");
  page.setEmailCode("123");
  page.setPassword("x");
  ops.resetResult = std::unexpected("Exception: 验证码错误");
  page.submit();
  EXPECT_EQ(page.banner(), "验证码错误");
  EXPECT_EQ(popped.count(), 0);
  // Assigning {} to a Result<void> makes it a success. The same form is then sent again, which
  // shows that the earlier refusal left its contents in place.
  ops.resetResult = {};
  page.submit();
  EXPECT_EQ(ops.calls.back(), "reset frank 123 x");
  EXPECT_EQ(popped.count(), 1);
  EXPECT_EQ(notices.last().at(0).toString(), "Password reset successfully, please login again");
}

TEST_F(AccountPagesTest, PasswordChangeClearsTheSessionAndReturnsToSignIn) {
  prefs->setString(kEmailKey, "bob@example.com");
  remember("old-password");
  prefs->setBool(kAutoLoginKey, true);
  prefs->setBool(kRememberAccountKey, true);
  ops.token = true;
  ChangePasswordModel page(deps());
  Spy replaced(&page, &ChangePasswordModel::replaceRequested);
  Spy notices(&page, &ChangePasswordModel::noticeRequested);

  ops.changeResult = std::unexpected("修改密码失败: 旧密码错误");
  page.setCurrent("old-password");
  page.setNewPassword("new-pass");
  page.setConfirm("new-pass");
  page.submit();
  // A refused change must leave the token, the stored email and the current page untouched; the
  // wipe checked further down belongs to success alone.
  EXPECT_EQ(notices.last().at(0).toString(), "修改密码失败: 旧密码错误");
  EXPECT_TRUE(ops.token);
  EXPECT_EQ(pref(kEmailKey), "bob@example.com");
  EXPECT_EQ(replaced.count(), 0);

  ops.changeResult = true;
  page.submit();
  EXPECT_EQ(ops.calls.back(), "change old-password new-pass");
  EXPECT_EQ(notices.last().at(0).toString(), "Password changed successfully, please log in again");
  EXPECT_FALSE(ops.token);
  EXPECT_EQ(pref(kEmailKey), "");
  EXPECT_EQ(pref(kPasswordKey), "");
  EXPECT_EQ(prefs->getBool(kAutoLoginKey), false);
  EXPECT_EQ(prefs->getBool(kRememberAccountKey), true);  // left as it was
  EXPECT_EQ(trays, 1);
  ASSERT_EQ(replaced.count(), 1);
  EXPECT_EQ(replaced.at(0).at(0).toString(), "/");
}

TEST_F(AccountPagesTest, TrafficDetailListsInOrderAndShowsFailure) {
  // The totals add raw bytes before formatting: 1024 + 1 = 1025 bytes still prints as 1.00 KB. The
  // first row is 1024 bytes up and 1048576 down, giving 1.00 KB and 1.00 MB.
  ops.traffic = std::vector<TrafficRecord>{{1024, 1048576, 1000 + 36 * 3600, "1.5"}, {1, 2, 1000, "1"}};
  TrafficDetailModel page(deps());
  page.fetchTrafficLogs();
  EXPECT_FALSE(page.loading());
  EXPECT_EQ(page.heading(), "Statistics Overview (2 Days)");
  ASSERT_EQ(page.rows().size(), 2);
  const QVariantMap first = page.rows().at(0).toMap();
  EXPECT_EQ(first.value("rate").toString(), "Magnification: 1.5x");
  EXPECT_EQ(first.value("upload").toString(), "1.00 KB");
  EXPECT_EQ(first.value("download").toString(), "1.00 MB");
  EXPECT_EQ(page.totalUpload(), "1.00 KB");

  ops.traffic = std::unexpected("获取流量明细失败: 500");
  page.fetchTrafficLogs();
  EXPECT_TRUE(page.failed());
  EXPECT_EQ(page.errorText(), "获取流量明细失败: 500");
  // An empty list is a valid answer: it must clear the failure left by the previous fetch and
  // bring the totals to zero.
  ops.traffic = std::vector<TrafficRecord>{};
  page.fetchTrafficLogs();
  EXPECT_FALSE(page.failed());
  EXPECT_EQ(page.heading(), "Statistics Overview (0 Days)");
  EXPECT_EQ(page.totalUsage(), "0 B");
}

TEST_F(AccountPagesTest, ProfileShowsAccountAndSignsOut) {
  ops.token = true;
  // Taken from the fake clock, so an expiry of now - 10 lies ten seconds in the past for the page
  // as well, whatever the real time is. The used share is (800 + 50) / 1000 = 0.85.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(timers.now().time_since_epoch()).count();
  ops.sub = AccountSubscription{7, "Pro", now - 10, 800, 50, 1000, "https://sub"};
  ProfileModel page(deps());
  Spy plans(&page, &ProfileModel::planDetailRequested);
  Spy replaced(&page, &ProfileModel::replaceRequested);
  page.start();
  EXPECT_EQ(page.state(), "data");
  EXPECT_EQ(page.initial(), "A");
  EXPECT_EQ(page.balanceText(), "¥123.45");
  EXPECT_EQ(page.commissionText(), "¥2.50");
  EXPECT_EQ(page.expiryText(), "Expired!");
  EXPECT_EQ(page.expiryRole(), "error");
  EXPECT_EQ(page.usedShareRoleValue(), "warning");  // 0.85
  EXPECT_TRUE(page.showTrafficDetail());
  EXPECT_FALSE(page.showLiveChat());
  // Two taps within two seconds make one plan request.
  page.tapExpiry();
  timers.advance(1s);
  page.tapExpiry();
  EXPECT_EQ(plans.count(), 1);
  // Two seconds after the accepted tap, but one after the ignored one. This tap must count, so the
  // window runs from the last accepted tap and an ignored tap does not extend it.
  timers.advance(1s);
  page.tapExpiry();
  EXPECT_EQ(plans.count(), 2);

  page.confirmLogout();
  EXPECT_FALSE(ops.token);
  EXPECT_EQ(prefs->getBool(kAutoLoginKey), false);
  ASSERT_EQ(replaced.count(), 1);
  EXPECT_EQ(replaced.at(0).at(0).toString(), "/");
}

TEST_F(AccountPagesTest, ProfileShowsOnlyTheHeldRecordsOfTheAccountSignedIn) {
  ops.token = true;
  ops.user = AccountUser{"first@example.com", 100};
  ops.sub = AccountSubscription{1, "Basic", std::nullopt, 0, 0, 1000, "https://first"};
  {
    ProfileModel page(deps());
    page.start();
    EXPECT_EQ(page.email(), "first@example.com");
    EXPECT_EQ(page.planName(), "Basic");
    page.confirmLogout();
    // The sign-out empties what the page shows at once.
    EXPECT_EQ(page.email(), "");
    EXPECT_EQ(page.planName(), "");
  }
  // A second account signs in; its records are not fetched yet.
  ops.token = true;
  ops.user = AccountUser{"second@example.com", 0};
  ops.sub = AccountSubscription{2, "Pro", std::nullopt, 0, 0, 5000, "https://second"};
  // Sign-out emptied the holders, so this failure finds no earlier user to fall back on. The email
  // must be blank rather than the first account's, while the plan, which was fetched, is shown.
  ops.user = std::unexpected(std::string("offline"));
  ProfileModel page(deps());
  page.start();
  EXPECT_EQ(page.email(), "");
  EXPECT_EQ(page.planName(), "Pro");
  // The dashboard's later refresh fills the same holders, and the page follows.
  ops.user = AccountUser{"second@example.com", 0};
  // Called on ops and not on the page, so the page can learn of the new user only through its
  // watcher.
  ops.refreshHeldRecords([] {});
  EXPECT_EQ(page.email(), "second@example.com");
  EXPECT_EQ(page.planName(), "Pro");
  EXPECT_EQ(page.state(), "data");
}

TEST_F(AccountPagesTest, ProfileLoadingOffersSignOutAfterEightSeconds) {
  ops.token = true;
  ops.user = std::unexpected("获取用户信息失败: Exception: 502");
  ProfileModel failing(deps());
  failing.start();
  EXPECT_EQ(failing.state(), "error");
  EXPECT_EQ(failing.errorText(), "获取用户信息失败: 502");

  ops.token = false;
  ProfileModel page(deps());
  page.start();
  EXPECT_FALSE(page.showLogoutEscape());
  // Stops one millisecond short of the limit and then steps onto it: the way out must be hidden
  // before kLogoutEscapeMs and shown exactly at it.
  timers.advance(std::chrono::milliseconds(ProfileModel::kLogoutEscapeMs - 1));
  EXPECT_FALSE(page.showLogoutEscape());
  timers.advance(1ms);
  EXPECT_TRUE(page.showLogoutEscape());
}

TEST_F(AccountPagesTest, TopUpValidatesSendsCentsAndIgnoresLateReplies) {
  ops.token = true;
  ProfileModel page(deps());
  Spy payments(&page, &ProfileModel::paymentRequested);
  // The spaces must be trimmed before parsing, since the expected message is about the minimum.
  // 9.99 is just under the 10 allowed.
  page.createRechargeOrder(" 9.99 ");
  EXPECT_EQ(page.rechargeError(), "Minimum top-up amount is ¥10");
  // "NaN" can parse as a number, and every ordering comparison with it is false, so a bare "less
  // than 10" test would let it through. It must be refused before an order is made.
  page.createRechargeOrder("NaN");
  EXPECT_FALSE(page.rechargeError().isEmpty());
  EXPECT_TRUE(ops.calls.empty());
  page.createRechargeOrder("10.5");
  EXPECT_EQ(ops.calls.back(), "recharge 1050");
  ASSERT_EQ(payments.count(), 1);
  EXPECT_EQ(payments.at(0).at(0).toString(), "T1");

  ops.recharge = std::unexpected("创建充值订单失败");
  page.createRechargeOrder("10");
  EXPECT_EQ(page.rechargeError(), "创建充值订单失败");
  EXPECT_FALSE(page.rechargeLoading());

  ops.holdRecharge = true;
  ops.recharge = QString("T2");
  page.clearRechargeError();
  page.createRechargeOrder("20");
  EXPECT_TRUE(page.rechargeLoading());
  // The user closes the dialog while the order is under way. The reply that follows must not open
  // a payment, so the count stays at the 1 from the earlier order.
  page.rechargeClosed();
  ops.heldRecharge(QString("T2"));
  EXPECT_EQ(payments.count(), 1);
}

// The callbacks capture the fixture and read its fields when called, so valid, hasGroups and
// dashboardShown can be changed after SetUp, even between two timer steps. import is declared last
// and is destroyed first, before the fields its callbacks use.
class SubscriptionImportTest : public AccountPagesTest {
protected:
  std::vector<std::string> upserts;
  int groupRefreshes = 0;
  bool valid = true;
  std::vector<std::pair<QString, QString>> notices;
  bool hasGroups = false;
  bool dashboardShown = true;
  std::vector<std::string> logs;
  std::unique_ptr<SubscriptionImport> import;

  void SetUp() override {
    import = std::make_unique<SubscriptionImport>(SubscriptionImport::Deps{
        &ops, &timers, [this] { return valid; },
        [this](const std::string& url, std::function<void(Result<void>)> done) {
          // The profile write and the group refresh succeed at once, which leaves the subscription
          // fetch as the step a test can make fail.
          upserts.push_back(url);
          done({});
        },
        [this](std::function<void(Result<void>)> done) {
          ++groupRefreshes;
          done({});
        },
        [this] { ++dashboards; }, [this] { return hasGroups; }, [this] { return dashboardShown; },
        [this](const std::string& line) { logs.push_back(line); }});
    QObject::connect(import.get(), &SubscriptionImport::noticeRequested, import.get(),
                     [this](const QString& t, const QString& k) { notices.emplace_back(t, k); });
  }
};

TEST_F(SubscriptionImportTest, ImportsTheAddressAndRefreshesGroups) {
  ops.sub = AccountSubscription{7, "Pro", std::nullopt, 0, 0, 1, "http://127.0.0.1:1/sub/profile.yaml"};
  import->importConfig();
  EXPECT_EQ(upserts, std::vector<std::string>{"http://127.0.0.1:1/sub/profile.yaml"});
  EXPECT_EQ(groupRefreshes, 1);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(import->loading());
}

TEST_F(SubscriptionImportTest, FailedFetchesRetryThreeTimesWithCountingNotices) {
  // Waits double from 1 s: 1, 2 and 4 seconds put the retries at 1, 3 and 7 s after the start,
  // four fetches in all. Each of the first three failures announces the retry to come; the fourth
  // has none to announce and adds no notice.
  ops.sub = std::unexpected("获取订阅信息失败: timeout");
  import->importConfig();
  EXPECT_EQ(ops.subFetches, 1);
  timers.advance(999ms);
  EXPECT_EQ(ops.subFetches, 1);
  timers.advance(1ms);  // 1 s after the first failure
  EXPECT_EQ(ops.subFetches, 2);
  timers.advance(2s);  // 3 s
  EXPECT_EQ(ops.subFetches, 3);
  timers.advance(4s);  // 7 s: the last attempt, which ends silently
  EXPECT_EQ(ops.subFetches, 4);
  timers.advance(60s);
  EXPECT_EQ(ops.subFetches, 4);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].first, QStringLiteral("获取订阅信息失败，正在重试(1/3)..."));
  EXPECT_EQ(notices[2].first, QStringLiteral("获取订阅信息失败，正在重试(3/3)..."));
  EXPECT_FALSE(import->loading());
  EXPECT_TRUE(upserts.empty());
}

TEST_F(SubscriptionImportTest, EmptyAddressThenSuccessShowsTheRetryCount) {
  // The queue gives an empty address once, then sub takes over. An empty address is retried like a
  // failure but posts no counting notice, so the success notice is the only one.
  ops.subQueue.push_back(AccountSubscription{7, "Pro", std::nullopt, 0, 0, 1, ""});
  ops.sub = AccountSubscription{7, "Pro", std::nullopt, 0, 0, 1, "http://x/sub"};
  import->importConfig();
  EXPECT_TRUE(upserts.empty());
  timers.advance(1s);
  EXPECT_EQ(upserts.size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::make_pair(QStringLiteral("在第1次重试后成功更新订阅配置"), QStringLiteral("success")));
}

TEST_F(SubscriptionImportTest, InvalidSubscriptionGoesToTheDashboardWithoutRetry) {
  valid = false;
  ops.sub = AccountSubscription{0, "", std::nullopt, 0, 0, 0, "http://x/sub"};
  import->importConfig();
  // Long enough to cover the retries at 1, 3 and 7 s that a failure would bring. The address is
  // filled in, so the missing upsert comes from the subscription being invalid.
  timers.advance(10s);
  EXPECT_EQ(dashboards, 1);
  EXPECT_EQ(ops.subFetches, 1);
  EXPECT_TRUE(upserts.empty());
}

// The dashboard's silent attempt: once, 200 ms after the page is shown, only for a valid
// subscription and a core without groups; nothing on screen, failures only logged.
struct AutoImportCase {
  const char* name;
  bool valid;
  bool hasGroups;
  // False means the user leaves before the profile is written, which must stop the group refresh
  // but not the write itself.
  bool shownAfterUpsert;
  Result<AccountSubscription> sub;
  std::vector<std::string> upserts;
  int groupRefreshes;
  std::vector<std::string> logs;
};

class DashboardAutoImportTable : public SubscriptionImportTest,
                                 public ::testing::WithParamInterface<AutoImportCase> {};

TEST_P(DashboardAutoImportTable, OneSilentAttempt) {
  const AutoImportCase& c = GetParam();
  valid = c.valid;
  hasGroups = c.hasGroups;
  ops.sub = c.sub;
  import->autoImportConfig();
  timers.advance(199ms);
  EXPECT_EQ(ops.subFetches, 0) << "the attempt waits 200 ms";
  // The user leaves the dashboard before the profile is written (the stand-in writes at once).
  if (!c.shownAfterUpsert) { dashboardShown = false; }
  timers.advance(1ms);
  // A minute more, so any retry on the importer's 1, 2 and 4 second waits would have been fetched
  // by the checks below.
  timers.advance(60s);
  EXPECT_EQ(upserts, c.upserts);
  EXPECT_EQ(groupRefreshes, c.groupRefreshes);
  EXPECT_EQ(logs, c.logs);
  EXPECT_TRUE(notices.empty());
  // At most one rather than exactly one, so the same check also fits the cases that end before any
  // fetch.
  EXPECT_LE(ops.subFetches, 1) << "no retry";
}

// Expected whenever an attempt really begins, even if its fetch then fails. The cases stopped by
// existing groups or an invalid subscription expect no log line at all.
const char kStart[] = "订阅状态恢复有效，开始自动导入配置...";
const AccountSubscription kWithUrl{7, "Pro", std::nullopt, 0, 0, 1, "http://x/sub"};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores, as gtest demands. An empty address or a dashboard left early ends after the opening
// line, with neither a completion nor a failure logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, DashboardAutoImportTable,
    ::testing::Values(
        AutoImportCase{"ValidWithoutGroups", true, false, true, kWithUrl, {"http://x/sub"}, 1, {kStart, "自动配置导入完成"}},
        AutoImportCase{"GroupsAlreadyThere", true, true, true, kWithUrl, {}, 0, {}},
        AutoImportCase{"NotValid", false, false, true, kWithUrl, {}, 0, {}},
        AutoImportCase{"FetchFails", true, false, true, std::unexpected(std::string("timeout")), {}, 0,
                       {kStart, "自动配置导入失败: timeout"}},
        AutoImportCase{"NoAddress", true, false, true, AccountSubscription{7, "Pro", std::nullopt, 0, 0, 1, ""}, {}, 0,
                       {kStart}},
        AutoImportCase{"LeftBeforeTheGroupRefresh", true, false, false, kWithUrl, {"http://x/sub"}, 0, {kStart}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::app::views
