/*
 * Tests the locked node list in both forms and the reading of the service's JSON. A fake catalogue
 * collects the callbacks of the fetches, and each test answers them by hand, which lets it look at
 * the model before and after the answer. The section tests vary level, validity and fetch result;
 * the grid test runs through the ways a fetch can end or be left out. The JSON cases are a
 * parameter table checked by a single test body.
 */
#include "views/locked_nodes_model.h"

#include <gtest/gtest.h>

namespace lunvo::app::views {
namespace {

struct FakeCatalogue final : NodeCatalogue {
  bool token = true;
  // One entry for each fetch, so its size also tells how many were made.
  std::vector<std::function<void(Result<std::vector<Node>>)>> waiting;
  bool hasSessionToken() const override { return token; }
  void fetchAllNodes(std::function<void(Result<std::vector<Node>>)> done) override { waiting.push_back(std::move(done)); }
};

// Levels 1 to 4, one node each, so a user level of 2 must leave exactly the last two.
std::vector<Node> nodes() { return {{1, "Basic HK", 1}, {2, "Pro JP", 2}, {3, "Max US", 3}, {4, "Max SG", 4}}; }

std::vector<std::string> names(const LockedNodesModel& m) {
  std::vector<std::string> out;
  for (const auto& r : m.rows()) { out.push_back(r.node.name); }
  return out;
}

TEST(LockedNodesTest, SectionListsNodesAboveTheLevelWhileValid) {
  FakeCatalogue c;
  LockedNodesModel section{LockedNodesModel::Form::section, c};
  // Level and validity are set before the answer on purpose: they must still apply to the nodes
  // that arrive later.
  section.setUserLevel(2);
  section.setSubscriptionValid(true);
  EXPECT_FALSE(section.visible()) << "hidden until loaded";
  ASSERT_EQ(c.waiting.size(), 1u);
  c.waiting[0](nodes());
  // Also checks that the service's order survives the filtering.
  EXPECT_EQ(names(section), (std::vector<std::string>{"Max US", "Max SG"}));
  EXPECT_TRUE(section.visible());
  EXPECT_EQ(section.headerText(), QString::fromUtf8("未解锁节点 (2)"));
  EXPECT_FALSE(section.expanded());
  section.toggleExpanded();
  EXPECT_TRUE(section.expanded());
  EXPECT_EQ(section.upgradeSheet(0)["title"].toString(), QString::fromUtf8("升级套餐解锁该节点"));
  EXPECT_EQ(section.upgradeSheet(0)["message"].toString(),
            QString::fromUtf8("「Max US」需要更高等级会员，升级套餐即可解锁。"));
  section.setSubscriptionValid(false);
  EXPECT_FALSE(section.visible()) << "an expired subscription hides the section";
  section.setSubscriptionValid(true);
  // The highest node has level 4, which is not above 4, so the list empties and the section hides
  // although the subscription is valid again.
  section.setUserLevel(4);
  EXPECT_FALSE(section.visible()) << "no node above the level";
}

TEST(LockedNodesTest, GridListsEveryNodeOrShowsEmpty) {
  struct Case {
    bool token;
    std::optional<bool> fetchOk;  // none: no fetch is made
    std::size_t rows;
  };
  // Fetch succeeds, fetch fails, and no token; all three must end loaded, the last two with no
  // rows.
  for (const Case& k : std::vector<Case>{{true, true, 4}, {true, false, 0}, {false, std::nullopt, 0}}) {
    FakeCatalogue c;
    c.token = k.token;
    LockedNodesModel grid{LockedNodesModel::Form::grid, c};
    // The optional is tested for presence, not for its value: the failing case holds false and
    // still expects one fetch.
    ASSERT_EQ(c.waiting.size(), k.fetchOk ? 1u : 0u);
    if (k.fetchOk) {
      EXPECT_FALSE(grid.loaded()) << "a spinner until the answer";
      c.waiting[0](*k.fetchOk ? Result<std::vector<Node>>(nodes()) : std::unexpected(std::string("down")));
    }
    EXPECT_TRUE(grid.loaded());
    EXPECT_EQ(static_cast<std::size_t>(grid.rowCount()), k.rows);
    EXPECT_EQ(grid.empty(), k.rows == 0);
  }
  FakeCatalogue c;
  LockedNodesModel grid{LockedNodesModel::Form::grid, c};
  c.waiting[0](nodes());
  // The grid has no level set, yet node 1 comes first, since this form does not filter.
  EXPECT_EQ(grid.data(grid.index(0), LockedNodesModel::KeyRole).toString(), "locked.1");
  EXPECT_EQ(grid.upgradeSheet(1)["title"].toString(), QString::fromUtf8("请先购买套餐再使用"));
  EXPECT_EQ(grid.upgradeSheet(1)["message"].toString(), QString::fromUtf8("「Pro JP」为付费节点，购买套餐后即可连接使用。"));
  EXPECT_EQ(grid.upgradeSheet(1)["buttonText"].toString(), QString::fromUtf8("去购买套餐"));
}

TEST(LockedNodesTest, SectionWithoutTokenOrAfterFailureStaysHidden) {
  FakeCatalogue c;
  c.token = false;
  LockedNodesModel s{LockedNodesModel::Form::section, c};
  // With a valid subscription, only the missing load can be what keeps the section hidden.
  s.setSubscriptionValid(true);
  EXPECT_TRUE(c.waiting.empty());
  EXPECT_FALSE(s.visible());
  FakeCatalogue d;
  LockedNodesModel t{LockedNodesModel::Form::section, d};
  t.setSubscriptionValid(true);
  d.waiting[0](std::unexpected(std::string("down")));
  // Unlike the grid, a section whose fetch failed never counts as loaded.
  EXPECT_FALSE(t.loaded());
  EXPECT_FALSE(t.visible());
}

struct NodesCase {
  const char* name;
  const char* json;
  std::optional<std::vector<Node>> nodes;  // none: reading fails
};

class NodesFromJsonTest : public ::testing::TestWithParam<NodesCase> {};

TEST_P(NodesFromJsonTest, ReadsTheServiceList) {
  const NodesCase& c = GetParam();
  auto j = json::parse(c.json);
  // Stops here on malformed test JSON, because the next line dereferences the result.
  ASSERT_TRUE(j) << j.error();
  auto got = nodesFromJson(*j);
  // Success must match the expectation before the values are compared; for a case that should fail
  // there is no list to compare.
  ASSERT_EQ(got.has_value(), c.nodes.has_value()) << (got ? "read a list that should fail" : got.error());
  if (got) { EXPECT_EQ(*got, *c.nodes); }
}

// A null name reads like an absent one, and two nodes with id 0 are both kept, since duplicates
// are dropped only when the model builds its rows. The case names become test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, NodesFromJsonTest,
    ::testing::Values(
        NodesCase{"class_is_the_level", R"([{"id": 7, "name": "Max US", "class": 3, "rate": "1", "group": [1], "sort": 2}])",
                  std::vector<Node>{{7, "Max US", 3}}},
        NodesCase{"absent_keys_read_as_zero_and_empty", R"([{}, {"name": null, "class": 2}])",
                  std::vector<Node>{{0, "", 0}, {0, "", 2}}},
        NodesCase{"service_order_kept", R"([{"id": 2, "name": "b", "class": 1}, {"id": 1, "name": "a", "class": 1}])",
                  std::vector<Node>{{2, "b", 1}, {1, "a", 1}}},
        NodesCase{"empty_list", "[]", std::vector<Node>{}},
        NodesCase{"not_a_list", R"({"data": []})", std::nullopt},
        NodesCase{"element_not_an_object", R"([1])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::app::views
