/*
 * Pins the strings and positions that the enum tables expose, since a list out of step with its
 * enum still compiles. The cases cover printed form against JSON text, exact matching on reading,
 * the positions of selected enumerators, and the group-type and dashboard helpers.
 */
#include "common/enums.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

TEST(Enums, TextFormAndJsonTextDiffer) {
  EXPECT_EQ(enumToString(DnsMode::fakeIp), "DnsMode.fakeIp");
  EXPECT_EQ(enumText(DnsMode::fakeIp), "fake-ip");
  EXPECT_EQ(enumToString(LogLevel::error), "LogLevel.error");
  EXPECT_EQ(enumToString(Mode::rule), "Mode.rule");
}

TEST(Enums, ExternalControllerTexts) {
  EXPECT_EQ(enumText(ExternalControllerStatus::close), "");
  EXPECT_EQ(enumText(ExternalControllerStatus::open), "127.0.0.1:9090");
  EXPECT_EQ(enumFromText<ExternalControllerStatus>(""), ExternalControllerStatus::close);
  // One differing digit is enough to fail: the whole text is compared, not its form.
  EXPECT_EQ(enumFromText<ExternalControllerStatus>("127.0.0.1:9091"), std::nullopt);
}

TEST(Enums, ReadingIsExactAndCaseSensitive) {
  EXPECT_EQ(enumFromText<Mode>("global"), Mode::global);
  EXPECT_EQ(enumFromText<Mode>("Global"), std::nullopt);
  // "fakeIp" is the member name; reading JSON takes only "fake-ip".
  EXPECT_EQ(enumFromText<DnsMode>("fakeIp"), std::nullopt);
  EXPECT_EQ(enumFromText<DnsMode>("redir-host"), DnsMode::redirHost);
}

TEST(Enums, ActionMethodHasThirtySevenWireNamesInOrder) {
  // An ASSERT stops the test here, so the position checks below run only on a table of the
  // expected length.
  ASSERT_EQ(enumCount<ActionMethod>(), 37u);
  EXPECT_EQ(enumName(ActionMethod::message), "message");
  // Positions from the middle of the list reveal an insertion or removal before them, which a
  // check of the first name alone would miss.
  EXPECT_EQ(enumIndex(ActionMethod::getProfile), 27u);
  EXPECT_EQ(enumIndex(ActionMethod::setState), 30u);
  EXPECT_EQ(enumName(ActionMethod::getCurrentProfileName), "getCurrentProfileName");
}

TEST(Enums, AuthorizeCodePositions) {
  EXPECT_EQ(enumIndex(AuthorizeCode::none), 0u);
  EXPECT_EQ(enumIndex(AuthorizeCode::unsupported), 3u);
}

TEST(GroupTypeOps, ValueListAndComputedSelection) {
  EXPECT_EQ(groupTypeValueList(),
            (std::vector<std::string>{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
  EXPECT_TRUE(isComputedSelected(GroupType::URLTest));
  EXPECT_TRUE(isComputedSelected(GroupType::Fallback));
  EXPECT_FALSE(isComputedSelected(GroupType::LoadBalance));
  EXPECT_FALSE(isComputedSelected(GroupType::Selector));
}

TEST(GroupTypeOps, ParseProfileTypeTakesFileTextsOnly) {
  EXPECT_EQ(parseProfileType("url-test"), GroupType::URLTest);
  EXPECT_EQ(parseProfileType("select"), GroupType::Selector);
  EXPECT_EQ(parseProfileType("fallback"), GroupType::Fallback);
  EXPECT_EQ(parseProfileType("load-balance"), GroupType::LoadBalance);
  EXPECT_EQ(parseProfileType("relay"), GroupType::Relay);
  // "Selector" is the member name of the type that a file calls "select", so it must not parse.
  EXPECT_EQ(parseProfileType("Selector"), std::nullopt);
}

TEST(DashboardWidgets, Platforms) {
  // The tun card leaves out Android, hence three platforms against four for the memory card.
  EXPECT_EQ(dashboardWidgetPlatforms(DashboardWidget::tunButton).size(), 3u);
  EXPECT_EQ(dashboardWidgetPlatforms(DashboardWidget::memoryInfo).size(), 4u);
}

}  // namespace
}  // namespace lunvo::app
