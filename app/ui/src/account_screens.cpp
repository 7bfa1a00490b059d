#include "account_screens.h"

#include "account/user_state.h"
#include "controller/app_controller.h"
#include "platform/log.h"
#include "screen_context.h"
#include "state/selectors.h"

namespace lunvo::app::ui {
namespace {

// The account side of a view test: every request fails at once, nothing is signed in.
class UnavailableAccountOps final : public views::AccountOps {
public:
  // Answers before the operation returns, so a caller's callback runs inside its own call. In
  // importConfig(0), for example, the 1 second retry is set and loading is false again before the
  // call comes back. The unexpected value converts to a Result of whatever type the operation
  // promises, void included.
  template <class T>
  static void fail(const Done<T>& done) {
    done(std::unexpected(std::string("账户服务未就绪")));
  }
  bool hasToken() const override { return false; }
  void readStoredToken(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  void setAuthToken(const std::string&) override {}
  void clearAuthToken() override {}
  void signOut() override {}
  void checkAvailability(std::function<void(bool)> done) override { done(false); }
  std::optional<views::ConfigFailure> lastConfigError() const override { return std::nullopt; }
  std::optional<views::AccountConfigView> cachedConfig() const override { return std::nullopt; }
  // A success holding no manifest, not a failure: the empty optional is the value of the result.
  void checkForUpdate(Done<std::optional<Json>> done) override { done(std::optional<Json>{}); }
  void login(const QString&, const QString&, Done<void> done) override { fail(done); }
  void registerAccount(const QString&, const std::optional<QString>&, const std::optional<QString>&, const QString&,
                       Done<void> done) override {
    fail(done);
  }
  void sendEmailVerify(const QString&, const QString&, Done<void> done) override { fail(done); }
  void resetPassword(const QString&, const QString&, const QString&, Done<void> done) override { fail(done); }
  void fetchEmailWhitelistConfig(Done<Json> done) override { fail(done); }
  void changePassword(const QString&, const QString&, Done<bool> done) override { fail(done); }
  void fetchTrafficLogs(Done<std::vector<views::TrafficRecord>> done) override { fail(done); }
  void fetchUserInfo(Done<views::AccountUser> done) override { fail(done); }
  void fetchSubscribeInfo(Done<views::AccountSubscription> done) override { fail(done); }
  // Not loading, so a screen that waits for the records to settle is not held up.
  views::HeldRecords heldRecords() const override { return {.loading = false}; }
  void refreshHeldRecords(std::function<void()> done) override { done(); }
  // The callback is dropped because the records here never change.
  void watchHeldRecords(QObject*, std::function<void()>) override {}
  void fetchInviteCodes(Done<std::int64_t> done) override { fail(done); }
  void createRechargeOrder(std::int64_t, Done<QString> done) override { fail(done); }
};

}  // namespace

views::AccountDeps accountDeps() {
  if (ScreenContext& c = screenContext(); c.account) { return *c.account; }
  static UnavailableAccountOps unavailable;
  return views::AccountDeps{&unavailable, screenContext().preferences, nullptr, nullptr, &systemTimers(), {}, {}};
}

// The pointers are read from the context now and captured by value, so a later change of the
// context does not reach an import already built, and the objects must outlive it. With no user
// state the subscription counts as valid. The empty entry is dashboardShown, which lets
// autoImportConfig go on to the group refresh whatever page is shown.
views::SubscriptionImport::Deps subscriptionImportDeps() {
  views::AccountDeps a = accountDeps();
  ScreenContext& c = screenContext();
  AppController* controller = c.controller;
  account::UserState* user = c.userState;
  return views::SubscriptionImport::Deps{
      a.ops, a.timers, [user] { return !user || user->subscriptionValid(); },
      [controller](const std::string& url, std::function<void(Result<void>)> done) {
        // The missing controller is reported through done, so the import takes its usual failure
        // path and retries instead of waiting for an answer.
        if (!controller) { return done(std::unexpected(std::string("no controller"))); }
        controller->upsertSubscriptionProfile(url, std::move(done));
      },
      [controller](std::function<void(Result<void>)> done) {
        if (!controller) { return done(std::unexpected(std::string("no controller"))); }
        controller->updateGroups(std::move(done));
      },
      [controller] {
        if (controller) { controller->toPage(0); }
      },
      [selectors = c.selectors] { return selectors && !selectors->groupNamesStateProvider.value().groupNames.empty(); },
      {},
      [](const std::string& line) { commonPrint().log(line); }};
}

SubscriptionImportScreen::SubscriptionImportScreen(QObject* parent) : views::SubscriptionImport(subscriptionImportDeps(), parent) {}

}  // namespace lunvo::app::ui
