/*
 * Checks the delay tests against a fake that records what is asked and stored and lets the test
 * give each answer by hand. That makes the order visible: which requests are out, when the next
 * batch starts and when the lists sort again. Two tables at the end cover the label shown for a
 * delay and the choice left after a tap on a node.
 */
#include "views/delay_tests.h"

#include <gtest/gtest.h>

#include "testing/fake_proxy_actions.h"
#include "views/proxy_card.h"

namespace lunvo::app::views {
namespace {

using testing::FakeProxyActions;

// Names run from n0 upwards, so a request's index in the fake equals the number in its node's
// name.
std::vector<Proxy> proxies(int n, const std::string& prefix = "n") {
  std::vector<Proxy> out;
  for (int i = 0; i < n; ++i) { out.push_back({prefix + std::to_string(i), "Shadowsocks", std::nullopt}); }
  return out;
}

// 250 nodes: batches of 100, 100 and 50; each starts only once the slowest test of the one
// before has ended; every test first shows as running; the lists sort again once, at the end.
TEST(DelayTestsTest, GroupRunsInBatchesAndSortsOnceAtTheEnd) {
  FakeProxyActions a;
  bool finished = false;
  delayTest(a, proxies(250), std::string("http://group.test"), [&] { finished = true; });
  ASSERT_EQ(a.asked.size(), 100u);
  ASSERT_EQ(a.stored.size(), 100u);
  for (const auto& d : a.stored) { EXPECT_EQ(d.value, 0) << "running marker first"; }
  // Answers 99 of the 100 requests and leaves one outstanding, which must hold back the second
  // batch.
  for (std::size_t i = 0; i < 99; ++i) { a.answer(i, 100); }
  EXPECT_EQ(a.asked.size(), 100u) << "the second batch waits for the slowest of the first";
  // A failed test ends like any other: the -1 is the hundredth answer and releases the next batch.
  a.answer(99, -1);
  ASSERT_EQ(a.asked.size(), 200u);
  EXPECT_EQ(a.asked[100].node, "n100");
  for (std::size_t i = 100; i < 200; ++i) { a.answer(i, 50); }
  ASSERT_EQ(a.asked.size(), 250u);
  // All 250 requests are out by now, but the last 50 are unanswered, so no sort may have happened
  // yet.
  EXPECT_EQ(a.sortNums, 0);
  for (std::size_t i = 200; i < 250; ++i) { a.answer(i, 50); }
  EXPECT_EQ(a.sortNums, 1);
  EXPECT_TRUE(finished);
  EXPECT_EQ(a.asked[0].url, "http://group.test");
  // 250 markers of 0 plus 250 results.
  EXPECT_EQ(a.stored.size(), 500u) << "a marker and a result per node";
}

TEST(DelayTestsTest, DuplicatesNestedGroupsAndGroupsWithoutNode) {
  FakeProxyActions a;
  // A card entry gives the node behind a name and its own test URL; an empty node stands for a
  // group that has none.
  a.cards["Inner"] = {"deep", std::string("http://inner.test")};
  a.cards["Empty"] = {"", std::nullopt};
  std::vector<Proxy> list{{"a", "Vmess", {}}, {"Inner", "URLTest", {}}, {"a", "Vmess", {}}, {"Empty", "Selector", {}}};
  delayTest(a, list, std::nullopt);
  ASSERT_EQ(a.asked.size(), 2u) << "a listed twice is tested once; a group without node is skipped";
  EXPECT_EQ(a.asked[0].node, "a");
  EXPECT_EQ(a.asked[0].url, "http://app.test/generate_204") << "no group URL: the application's";
  EXPECT_EQ(a.asked[1].node, "deep");
  EXPECT_EQ(a.asked[1].url, "http://inner.test") << "the inner group's URL";
  a.answer(0, 10);
  a.answer(1, 20);
  EXPECT_EQ(a.sortNums, 1);
}

TEST(DelayTestsTest, SingleNodeStoresOnlyItsResult) {
  FakeProxyActions a;
  proxyDelayTest(a, {"a", "Vmess", {}}, std::string("http://g.test"));
  ASSERT_EQ(a.asked.size(), 1u);
  EXPECT_TRUE(a.stored.empty()) << "no running marker for a single test";
  // An unreadable answer counts as a failed test.
  auto done = std::move(a.asked[0].done);
  // Calls the recorded callback directly, because this case needs an error in place of a delay
  // value.
  done(std::unexpected(std::string("bad reply")));
  ASSERT_EQ(a.stored.size(), 1u);
  EXPECT_EQ(a.stored[0], (Delay{"a", "http://g.test", -1}));
  EXPECT_EQ(a.sortNums, 0) << "a single test does not re-sort";
}

// Pins the edges: 0 is still running, -1 is a timeout, 599 is the last fast value and 600 the
// first slow one.
TEST(DelayLabelTest, Table) {
  struct Case {
    std::optional<std::int64_t> shown;
    DelayLabel label;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {DelayState::untested, "", ""}},
           {0, {DelayState::testing, "", ""}},
           {-1, {DelayState::timeout, "Timeout", "#f44336"}},
           {1, {DelayState::fast, "1 ms", "#4caf50"}},
           {599, {DelayState::fast, "599 ms", "#4caf50"}},
           {600, {DelayState::slow, "600 ms", "#c57f0a"}},
           {4000, {DelayState::slow, "4000 ms", "#c57f0a"}},
       }) {
    // The -99 appears only in the failure message, for the row without a value.
    EXPECT_EQ(delayLabel(c.shown), c.label) << (c.shown ? *c.shown : -99);
  }
}

// An empty string means the fixed choice is lifted, while no value means the tap makes no choice
// at all. Only URLTest and Fallback lift on a second tap; Selector keeps the node.
TEST(ChoiceAfterTapTest, Table) {
  struct Case {
    GroupType type;
    std::optional<std::string> stored;
    std::string tapped;
    std::optional<std::string> choice;
  };
  for (const Case& c : std::vector<Case>{
           {GroupType::Selector, "a", "a", "a"},
           {GroupType::Selector, std::nullopt, "b", "b"},
           {GroupType::URLTest, "a", "a", ""},  // tapping the fixed node lifts the fixed choice
           {GroupType::URLTest, "a", "b", "b"},
           {GroupType::Fallback, std::nullopt, "b", "b"},
           {GroupType::Fallback, "b", "b", ""},
           {GroupType::LoadBalance, std::nullopt, "a", std::nullopt},
           {GroupType::Relay, "a", "a", std::nullopt},
       }) {
    EXPECT_EQ(choiceAfterTap(c.type, c.stored, c.tapped), c.choice) << enumName(c.type) << " " << c.tapped;
  }
}

}  // namespace
}  // namespace lunvo::app::views
