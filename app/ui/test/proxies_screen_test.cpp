// The proxies screen's link to the application: its node source (the account's node list and
// plan from a file, nobody signed in without one) and its behaviour without a running
// application (no groups, so the view falls back to the locked nodes).
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "proxies_screen.h"
#include "screen_context.h"
#include "testing/wait.h"

namespace lunvo::app::ui {
namespace {

struct NodesFileCase {
  const char* name;
  const char* text;  // nullptr: no file at the path
  bool valid;
  int level;
  std::optional<std::vector<views::Node>> nodes;  // none: the fetch fails
};

class AccountNodesTest : public ::testing::TestWithParam<NodesFileCase> {};

TEST_P(AccountNodesTest, ReadsTheListAndThePlan) {
  const NodesFileCase& c = GetParam();
  QTemporaryDir dir;
  QString path = dir.filePath("nodes.json");
  if (c.text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.text);
  }
  AccountNodes nodes(path);
  EXPECT_TRUE(nodes.hasSessionToken());
  EXPECT_EQ(nodes.subscriptionValid(), c.valid);
  EXPECT_EQ(nodes.level(), c.level);
  std::optional<Result<std::vector<views::Node>>> got;
  nodes.fetchAllNodes([&](Result<std::vector<views::Node>> r) { got = std::move(r); });
  EXPECT_FALSE(got) << "the answer comes on a later turn of the event loop";
  ASSERT_TRUE(testing::waitFor([&] { return got.has_value(); }));
  ASSERT_EQ(got->has_value(), c.nodes.has_value()) << (*got ? "read a list that should fail" : got->error());
  if (*got) { EXPECT_EQ(**got, *c.nodes); }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AccountNodesTest,
    ::testing::Values(
        NodesFileCase{"plan_and_nodes", R"({"valid": true, "level": 2, "nodes": [{"id": 3, "name": "Max US", "class": 3}]})",
                      true, 2, std::vector<views::Node>{{3, "Max US", 3}}},
        NodesFileCase{"expired_plan", R"({"valid": false, "level": 2, "nodes": []})", false, 2, std::vector<views::Node>{}},
        NodesFileCase{"no_list", R"({"valid": true})", true, 0, std::nullopt},
        NodesFileCase{"not_json", "nodes", false, 0, std::nullopt},
        NodesFileCase{"missing_file", nullptr, false, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountNodes, WithoutAFileNobodyIsSignedIn) {
  AccountNodes nodes{QString()};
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
