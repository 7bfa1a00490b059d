/*
 * Checks the navigation rows and the colour helpers. The row tests build a Navigation from small
 * lambdas standing for the page factory and the welfare address, then compare order, modes and
 * page identity. One test passes the rows through Selectors to see them arrive there. The colour
 * cases run as a table, each pairing an input and a function with the expected bytes.
 */
#include "platform/navigation.h"

#include <gtest/gtest.h>

#include "state/selectors.h"

namespace lunvo::app {
namespace {

using M = NavigationItemMode;

// One call of getItems(): the flag and welfare address going in, the labels in order and the modes
// of the logs row coming out.
struct NavCase {
  std::string name;
  bool openLogs;
  std::optional<std::string> welfare;
  std::vector<PageLabel> labels;
  std::vector<M> logsModes;
};

class NavigationItemsTest : public ::testing::TestWithParam<NavCase> {};

TEST_P(NavigationItemsTest, RowsInOrder) {
  const NavCase& c = GetParam();
  // No page factory is given, so the fragments are null; this test looks at labels and modes
  // alone. The lambda refers to c, which outlives nav.
  Navigation nav({}, [&] { return c.welfare; });
  auto items = nav.getItems(c.openLogs);
  std::vector<PageLabel> labels;
  for (const auto& i : items) { labels.push_back(i.label); }
  EXPECT_EQ(labels, c.labels);
  // Index 4 is the logs row, present whether or not openLogs is set.
  EXPECT_EQ(items.at(4).modes, c.logsModes);
}

// The rows present without a welfare address. Their order must follow getItems(), since the labels
// are compared as a whole vector.
const std::vector<PageLabel> kSeven{PageLabel::dashboard, PageLabel::requests, PageLabel::connections, PageLabel::tools,
                                    PageLabel::logs,      PageLabel::plans,    PageLabel::profile};
std::vector<PageLabel> withWelfare() {
  auto l = kSeven;
  l.push_back(PageLabel::welfare);
  return l;
}

// An absent address and an empty one must both leave the welfare row out. The name field becomes
// part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Navigation, NavigationItemsTest,
    ::testing::Values(NavCase{"logs_hidden", false, std::nullopt, kSeven, {}},
                      NavCase{"logs_open", true, std::nullopt, kSeven, {M::desktop, M::more}},
                      NavCase{"welfare_empty_address", false, "", kSeven, {}},
                      NavCase{"welfare", false, "https://example.com/hao", withWelfare(), {}}),
    [](const auto& info) { return info.param.name; });

TEST(Navigation, RowDetailsAndOnePagePerLabel) {
  int made = 0;
  Navigation nav(
      [&](PageLabel l) {
        ++made;
        return std::make_shared<const int>(static_cast<int>(l));
      },
      [] { return std::optional<std::string>("https://example.com"); });
  auto first = nav.getItems();
  auto second = nav.getItems(true);
  // Seven fixed pages plus welfare are made by the first call. The second call adds none, even
  // though openLogs changed, because the logs page was already made while its row had no modes.
  EXPECT_EQ(made, 8);
  // Compares the pointers, not the integers behind them, so a page made twice would fail here.
  for (std::size_t i = 0; i < first.size(); ++i) { EXPECT_EQ(first[i].fragment, second[i].fragment) << i; }
  EXPECT_EQ(first[0].description, std::nullopt);
  EXPECT_EQ(first[0].modes, (std::vector<M>{M::mobile, M::desktop}));
  EXPECT_EQ(first[1].description, "requestsDesc");
  EXPECT_EQ(first[3].description, "resourcesDesc");
  EXPECT_FALSE(first[3].keep) << "resources is not kept alive";
  EXPECT_EQ(first[6].description, "我的");
  EXPECT_EQ(first[7].description, "福利导航");
  EXPECT_EQ(first[7].modes, (std::vector<M>{M::desktop, M::mobile}));
}

// The selectors see the same rows through their navigation input.
TEST(Navigation, FeedsTheNavigationSelectors) {
  FakeTimers timers;
  GlobalState global(timers);
  global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
  StateHolders holders(global);
  Navigation nav;
  // The lambda holds nav by reference, so nav is declared before selectors and destroyed after it.
  Selectors selectors(holders, SelectorInputs{.navigationItems = [&](bool openLogs) { return nav.getItems(openLogs); }});
  EXPECT_EQ(selectors.navigationsStateProvider.value().value.size(), 7u);
  // Empty modes show that the selector passed openLogs as false for the initial state.
  EXPECT_TRUE(selectors.navigationsStateProvider.value().value.at(4).modes.empty());
}

struct ColorCase {
  std::string name;
  Rgba in;
  std::function<Rgba(Rgba)> fn;
  Rgba out;
};
class ColorTest : public ::testing::TestWithParam<ColorCase> {};
TEST_P(ColorTest, Matches) {
  Rgba got = GetParam().fn(GetParam().in);
  Rgba want = GetParam().out;
  // Tuples make a failed comparison print the four channels separately.
  EXPECT_EQ(std::tuple(got.r, got.g, got.b, got.a), std::tuple(want.r, want.g, want.b, want.a));
}
// The alphas 9 and 100 show that blendDarken() and darken() leave opacity alone. Halfway to white,
// 0 becomes 127.5 and is rounded up to 128. Black checks the lower clamp, as its lightness would
// otherwise fall to -0.05.
INSTANTIATE_TEST_SUITE_P(
    Colors, ColorTest,
    ::testing::Values(ColorCase{"light", {10, 20, 30, 255}, colors::toLight, {10, 20, 30, 204}},
                      ColorCase{"lighter", {10, 20, 30, 255}, colors::toLighter, {10, 20, 30, 153}},
                      ColorCase{"soft", {10, 20, 30, 255}, colors::toSoft, {10, 20, 30, 38}},
                      ColorCase{"blend_dark_theme", {0, 100, 200, 255},
                                [](Rgba c) { return colors::blendDarken(c, true, 0.5); }, {128, 178, 228, 255}},
                      ColorCase{"blend_light_theme", {0, 100, 200, 9},
                                [](Rgba c) { return colors::blendDarken(c, false, 0.5); }, {0, 50, 100, 9}},
                      // pure red: lightness 0.5 to 0.45
                      ColorCase{"darken_red", {255, 0, 0, 255}, colors::darken, {230, 0, 0, 255}},
                      ColorCase{"darken_grey", {128, 128, 128, 100}, colors::darken, {115, 115, 115, 100}},
                      ColorCase{"darken_black_stays", {0, 0, 0, 255}, colors::darken, {0, 0, 0, 255}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::app
