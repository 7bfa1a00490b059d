#include "account/user_state.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/testing/fake_account_service.h"
#include "l10n/app_localizations.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"

namespace lunvo::app::account {
namespace {

using lunvo::app::testing::waitFor;

constexpr std::int64_t kGiB = 1073741824;
// The half second lets a row show that an expiry in the current whole second has already passed.
constexpr double kNow = 1'700'000'000.5;

// Splits the use over both counters without losing a byte: 5 would give 2 and 3. Rows state just
// the total, which is what the verdict compares.
SubscribeInfo subscription(std::int64_t planId, OptInt expiredAt, std::int64_t used, std::int64_t quota,
                           OptInt resetPrice = std::nullopt) {
  SubscribeInfo s;
  s.plan = SubscribePlan{.id = planId, .name = "P", .resetPrice = resetPrice};
  s.expiredAt = expiredAt;
  s.u = used / 2;
  s.d = used - used / 2;
  s.transferEnable = quota;
  return s;
}

TEST(SubscriptionStatusTest, VerdictTable) {
  const auto& tr = l10n::appLocalizations();
  struct Row {
    const char* name;
    AsyncState state;
    std::optional<SubscribeInfo> info;
    SubscriptionStatus expected;
  };
  // The row "no plan before expiry" meets two conditions at once, plan id 0 and expiry 1, to pin
  // which message wins. The two used-up rows differ just in the reset price, 0 against none, so
  // its presence and not its amount picks the message.
  const std::vector<Row> rows = {
      {"loading counts as valid", AsyncState::loading, std::nullopt, {true, std::nullopt}},
      {"error", AsyncState::error, std::nullopt, {false, "获取订阅信息失败，请尝试退出账号重新登录"}},
      {"no subscription", AsyncState::data, std::nullopt, {false, tr.noSubscription().toStdString()}},
      {"no expiry, traffic left", AsyncState::data, subscription(5, std::nullopt, 10 * kGiB, 100 * kGiB), {true, std::nullopt}},
      {"expiry 0 never expires", AsyncState::data, subscription(5, 0, 10 * kGiB, 100 * kGiB), {true, std::nullopt}},
      {"one second past", AsyncState::data, subscription(5, 1'699'999'999, 0, 100 * kGiB),
       {false, tr.planExpired().toStdString()}},
      {"fraction of the current second counts", AsyncState::data, subscription(5, 1'700'000'000, 0, 100 * kGiB),
       {false, tr.planExpired().toStdString()}},
      {"no plan before expiry", AsyncState::data, subscription(0, 1, 0, 100 * kGiB), {false, tr.noPlan().toStdString()}},
      {"used up, reset offered (even at 0)", AsyncState::data, subscription(5, std::nullopt, 100 * kGiB, 100 * kGiB, 0),
       {false, tr.trafficExhaustedCanRecharge().toStdString()}},
      {"used up, no reset", AsyncState::data, subscription(5, std::nullopt, 100 * kGiB, 100 * kGiB),
       {false, tr.trafficExhaustedBuyPlan().toStdString()}},
      {"quota 0", AsyncState::data, subscription(5, std::nullopt, 0, 0), {false, tr.trafficExhaustedBuyPlan().toStdString()}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(subscriptionStatusFor(row.state, row.info, kNow), row.expected) << row.name;
  }
  // Value equality and a hash that follows it.
  const SubscriptionStatus a{false, "x"}, b{false, "x"}, c{false, "y"};
  // Different values are not required to hash differently, so c is compared by value alone.
  EXPECT_EQ(std::hash<SubscriptionStatus>{}(a), std::hash<SubscriptionStatus>{}(b));
  EXPECT_NE(a, c);
}

// Members are declared in the order they depend on each other and destroyed in reverse, so the
// state goes before the API client it refers to, and that before the preferences and secrets.
class UserStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake.running());
    api.updateBaseUrl(fake.base());
    std::optional<Result<Json>> r;
    api.login("demo@lunvo.test", "pw", [&](Result<Json> v) { r = std::move(v); });
    ASSERT_TRUE(waitFor([&] { return r.has_value(); }));
    ASSERT_TRUE(*r);
  }
  // done runs on failure too, so this returns once both answers are in, whatever their outcome.
  void refreshBoth() {
    int done = 0;
    state.refreshUserInfo([&] { ++done; });
    state.refreshSubscribeInfo([&] { ++done; });
    ASSERT_TRUE(waitFor([&] { return done == 2; }));
  }
  testing::FakeAccountService fake;
  QTemporaryDir dir;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  PreferenceSecretStore secrets{prefs};
  // The local service speaks plain HTTP, so loopback HTTP has to be allowed.
  ApiService api{ApiSettings{.apiKey = "k", .retryUnit = std::chrono::milliseconds(30), .allowLoopbackHttp = true}, prefs, secrets};
  UserState state{api, [] { return kNow; }};
};

TEST_F(UserStateTest, BeforeAnyRefreshTheStatusIsValidAndTheCombinedValueLoading) {
  // Loading gives a valid verdict before any record is looked at.
  EXPECT_TRUE(state.subscriptionStatusProvider().isValid);
  EXPECT_EQ(state.userSubscriptionStateProvider().state, AsyncState::loading);
  EXPECT_EQ(state.userSubscriptionStateMap().value("state").toString(), "loading");
}

TEST_F(UserStateTest, AFailureKeepsAnEarlierValueAndErrorsOnlyWithoutOne) {
  // The failure is queued twice: once for the refresh below and once for the first refreshBoth,
  // which therefore leaves the subscription in error.
  fake.reply(Json{{"path", "/user/getSubscribe"}, {"status", 500}, {"times", 2}, {"body", {{"message", "first"}}}});
  state.refreshSubscribeInfo();
  ASSERT_TRUE(waitFor([&] { return state.subscribeInfoProvider().state() == AsyncState::error; }));
  EXPECT_EQ(state.subscribeInfoProvider().error(), "first");
  EXPECT_EQ(state.subscriptionStatusProvider(), (SubscriptionStatus{false, "获取订阅信息失败，请尝试退出账号重新登录"}));

  // User loaded, subscription in error: data, with no subscription.
  int userChanged = 0;
  QObject::connect(&state, &UserState::userInfoChanged, [&] { ++userChanged; });
  refreshBoth();
  EXPECT_EQ(userChanged, 1);
  auto combined = state.userSubscriptionStateProvider();
  EXPECT_EQ(combined.state, AsyncState::data);
  ASSERT_TRUE(combined.userInfo);
  EXPECT_EQ(combined.userInfo->balance, 12345);
  EXPECT_FALSE(combined.subscribeInfo);

  refreshBoth();  // the fake's own subscription now
  EXPECT_TRUE(state.subscriptionStatusProvider().isValid);
  EXPECT_EQ(state.subscribeInfoProvider().value()->plan.id, 2);
  // The holder stays in data with plan 2, so the verdict remains valid although the latest request
  // failed; the new message is not kept.
  fake.reply(Json{{"path", "/user/getSubscribe"}, {"status", 500}, {"body", {{"message", "later"}}}});
  refreshBoth();
  EXPECT_EQ(state.subscribeInfoProvider().state(), AsyncState::data);
  EXPECT_EQ(state.subscribeInfoProvider().value()->plan.id, 2);
  EXPECT_TRUE(state.subscriptionStatusProvider().isValid);
}

TEST_F(UserStateTest, BothFailingFirstGiveTheUsersFailure) {
  // The two messages differ so that the last check can tell whose error was taken.
  fake.reply(Json{{"path", "/user/info"}, {"status", 500}, {"body", {{"message", "user down"}}}});
  fake.reply(Json{{"path", "/user/getSubscribe"}, {"status", 500}, {"body", {{"message", "sub down"}}}});
  refreshBoth();
  auto c = state.userSubscriptionStateProvider();
  EXPECT_EQ(c.state, AsyncState::error);
  EXPECT_EQ(c.error, "user down");
}

TEST_F(UserStateTest, SigningOutForgetsTheAccount) {
  refreshBoth();
  ASSERT_EQ(state.userInfoProvider().state(), AsyncState::data);
  // A refresh still in flight when the user signs out must not bring the old account back.
  fake.reply(Json{{"path", "/user/info"}, {"fault", "timeout"}, {"hold_ms", 300}, {"times", 1}});
  bool late = false;
  state.refreshUserInfo([&] { late = true; });
  // Nothing waits between the sign-out and the checks, so the reset has to happen within this
  // call.
  api.signOut();
  EXPECT_EQ(state.userInfoProvider().state(), AsyncState::loading);
  EXPECT_EQ(state.subscribeInfoProvider().state(), AsyncState::loading);
  EXPECT_FALSE(state.userInfoProvider().value());
  EXPECT_TRUE(state.subscriptionStatusProvider().isValid);
  EXPECT_TRUE(state.userInfoMap().isEmpty());
  // The last check means something only after the late answer has come in: had it been applied,
  // the holder would have moved from loading to data or error.
  ASSERT_TRUE(waitFor([&] { return late; }));
  EXPECT_EQ(state.userInfoProvider().state(), AsyncState::loading);
}

}  // namespace
}  // namespace lunvo::app::account
