/*
 * Runs sign-in, the profile page and sign-out against a fake account service, to check that one
 * account's data does not survive into the next session. The fixture points the API at the fake's
 * base address, and both profile models are built over the same ops and user state. The test logs
 * out from the first page, scripts new replies, signs in again and expects both pages to show the
 * second account.
 */
#include "account_link.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/config_service.h"
#include "account/secret_store.h"
#include "account/testing/fake_account_service.h"
#include "account/user_state.h"
#include "common/timers.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"
#include "views/account_pages.h"

namespace lunvo::app::ui {
namespace {

class AccountLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake.running());
    api.updateBaseUrl(fake.base());
  }
  // Login answers through a callback, so this waits until the optional is filled, then checks the
  // result itself. A failed ASSERT leaves only this helper, not the calling test.
  void signIn(const char* email) {
    std::optional<Result<Json>> login;
    api.login(email, "pw", [&](Result<Json> r) { login = std::move(r); });
    ASSERT_TRUE(testing::waitFor([&] { return login.has_value(); }));
    ASSERT_TRUE(*login);
  }
  views::AccountDeps deps() { return views::AccountDeps{&ops, &prefs, &box, &secrets, &timers, {}, {}}; }

  // Declaration order matters: later members are built from earlier ones, as api is from prefs and
  // secrets, and destruction runs in reverse.
  account::testing::FakeAccountService fake;
  QTemporaryDir dir;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  account::PreferenceSecretStore secrets{prefs};
  account::ApiService api{account::ApiSettings{.apiKey = "k", .allowLoopbackHttp = true}, prefs, secrets};
  account::ConfigService config{account::defaultConfigSettings()};
  account::UserState user{api, {}};
  ApiAccountOps ops{api, config, QStringLiteral("1.0.0"), &user};
  FakeTimers timers;
};

TEST_F(AccountLinkTest, AfterSignOutTheProfileShowsOnlyTheSecondAccount) {
  signIn("demo@lunvo.test");
  views::ProfileModel first(deps());
  first.start();
  ASSERT_TRUE(testing::waitFor([&] { return first.state() == "data"; }));
  EXPECT_EQ(first.email(), "demo@lunvo.test");
  EXPECT_EQ(first.planName(), "Standard");

  first.confirmLogout();
  EXPECT_EQ(first.email(), "");
  EXPECT_EQ(first.planName(), "");
  // The shared state is back to loading too, so the blank fields are more than the page clearing
  // its own copy.
  EXPECT_EQ(user.userInfoProvider().state(), account::AsyncState::loading);

  // Both replies are scripted before the second sign-in, so that fetches following it get the new
  // account's data.
  fake.reply(Json{{"method", "GET"}, {"path", "/user/info"},
                  {"body", {{"message", ""}, {"data", {{"email", "second@lunvo.test"}, {"balance", 0}, {"commission_balance", 0}}}}}});
  fake.reply(Json{{"method", "GET"},
                  {"path", "/user/getSubscribe"},
                  {"body",
                   {{"message", ""},
                    {"data",
                     {{"expired_at", nullptr}, {"u", 0}, {"d", 0}, {"transfer_enable", 1073741824},
                      {"plan", {{"id", 5}, {"name", "Pro"}}}}}}}});
  signIn("second@lunvo.test");
  views::ProfileModel second(deps());
  second.start();
  ASSERT_TRUE(testing::waitFor([&] { return second.state() == "data"; }))
      << second.state().toStdString() << " " << second.errorText().toStdString();
  EXPECT_EQ(second.email(), "second@lunvo.test");
  EXPECT_EQ(second.planName(), "Pro");
  // The shared holders feed every page: the first page, still open, shows the same.
  EXPECT_EQ(first.email(), "second@lunvo.test");
  EXPECT_EQ(first.planName(), "Pro");
}

}  // namespace
}  // namespace lunvo::app::ui
