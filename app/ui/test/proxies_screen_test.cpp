// The proxies screen's link to the application: its node source (the account's node list and
// the subscription's plan, nobody signed in without the account services) and its behaviour without a running
// application (no groups, so the view falls back to the locked nodes).
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/testing/fake_account_service.h"
#include "account/user_state.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "proxies_screen.h"
#include "screen_context.h"
#include "testing/wait.h"

namespace lunvo::app::ui {
namespace {

class AccountNodesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake.running());
    api.updateBaseUrl(fake.base());
  }
  account::testing::FakeAccountService fake;
  QTemporaryDir dir;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  account::PreferenceSecretStore secrets{prefs};
  account::ApiService api{account::ApiSettings{.apiKey = "k", .allowLoopbackHttp = true}, prefs, secrets};
  account::UserState user{api, {}};
};

TEST_F(AccountNodesTest, TheAccountsNodesAndPlanFeedTheLockedNodes) {
  AccountNodes nodes(&api, &user);
  EXPECT_FALSE(nodes.hasSessionToken());
  EXPECT_FALSE(nodes.subscriptionValid());
  std::optional<Result<Json>> login;
  api.login("demo@lunvo.test", "pw", [&](Result<Json> r) { login = std::move(r); });
  ASSERT_TRUE(testing::waitFor([&] { return login.has_value(); }));
  ASSERT_TRUE(*login);
  EXPECT_TRUE(nodes.hasSessionToken());
  fake.reply(Json{{"path", "/user/nodeAllListCheck"},
                  {"status", 200},
                  {"times", 1},
                  {"body", {{"data", {{{"id", 3}, {"name", "Max US"}, {"class", 3}, {"rate", "2"}}, {{"id", 4}}}}}}});
  std::optional<Result<std::vector<views::Node>>> got;
  nodes.fetchAllNodes([&](Result<std::vector<views::Node>> r) { got = std::move(r); });
  ASSERT_TRUE(testing::waitFor([&] { return got.has_value(); }));
  ASSERT_TRUE(*got) << got->error();
  EXPECT_EQ(**got, (std::vector<views::Node>{{3, "Max US", 3}, {4, "", 0}}));
  // The plan level is the subscription's plan id (the stand-in's demo plan is 2).
  EXPECT_EQ(nodes.level(), 0);
  bool refreshed = false;
  user.refreshSubscribeInfo([&] { refreshed = true; });
  ASSERT_TRUE(testing::waitFor([&] { return refreshed; }));
  EXPECT_EQ(nodes.level(), 2);
  EXPECT_TRUE(nodes.subscriptionValid());
  // A failing list is reported, not replaced by an empty one.
  fake.reply(Json{{"path", "/user/nodeAllListCheck"}, {"status", 200}, {"body", {{"message", "无节点"}, {"data", nullptr}}}});
  got.reset();
  nodes.fetchAllNodes([&](Result<std::vector<views::Node>> r) { got = std::move(r); });
  ASSERT_TRUE(testing::waitFor([&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "获取节点列表失败: 无节点");
}

TEST(AccountNodes, WithoutTheServicesNobodyIsSignedIn) {
  AccountNodes nodes(nullptr, nullptr);
  EXPECT_FALSE(nodes.hasSessionToken());
  EXPECT_FALSE(nodes.subscriptionValid());
  EXPECT_EQ(nodes.level(), 0);
}

TEST(ProxiesScreen, WithoutTheApplicationThereAreNoGroups) {
  screenContext() = ScreenContext{};
  ProxiesScreen screen;
  EXPECT_EQ(screen.groups(), nullptr);
  EXPECT_EQ(screen.proxies("Proxy"), nullptr);
  EXPECT_FALSE(screen.testCurrentGroup());
  EXPECT_FALSE(screen.testing());
  QObject owner;
  auto* grid = qobject_cast<views::LockedNodesModel*>(screen.lockedNodes(true, &owner));
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->parent(), &owner) << "the view showing the nodes owns them";
  EXPECT_TRUE(grid->purchase());
  auto* section = qobject_cast<views::LockedNodesModel*>(screen.lockedNodes(false, &owner));
  ASSERT_NE(section, nullptr);
  EXPECT_FALSE(section->purchase());
}

}  // namespace
}  // namespace lunvo::app::ui
