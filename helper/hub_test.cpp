/*
 * Checks what the endpoint decides without a network: which route a request target maps to, which
 * uids the access policy admits, and the format of the version string. The route cases form a
 * table that one parameterized test runs through; the other tests stand alone.
 */
#include "hub.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lunvo::helper {
namespace {

struct RouteCase {
  std::string name;
  std::string target;
  // Empty when the target must match no route.
  std::optional<Route> route;
};

class MatchRouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(MatchRouteTest, FirstSegmentDecides) {
  EXPECT_EQ(MatchRoute(GetParam().target), GetParam().route) << GetParam().target;
}

// The query is cut off before the path is split, so "/logs?p=/x" becomes "/logs" and the later
// slash plays no part. "//ping" fails because its first segment is empty. Each name ends up in a
// test name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Helper, MatchRouteTest,
    ::testing::Values(RouteCase{"ping", "/ping", Route::Ping}, RouteCase{"start", "/start", Route::Start},
                      RouteCase{"stop", "/stop", Route::Stop}, RouteCase{"logs", "/logs", Route::Logs},
                      RouteCase{"trailing_slash", "/ping/", Route::Ping},
                      RouteCase{"more_segments", "/ping/anything", Route::Ping},
                      RouteCase{"query", "/ping?x=1", Route::Ping},
                      RouteCase{"segments_and_query", "/ping/anything?x=1", Route::Ping},
                      RouteCase{"start_extra", "/start/extra", Route::Start},
                      RouteCase{"query_with_slash", "/logs?p=/x", Route::Logs},
                      RouteCase{"longer_word", "/pingx", std::nullopt},
                      RouteCase{"capital", "/Ping", std::nullopt},
                      RouteCase{"double_slash", "//ping", std::nullopt},
                      RouteCase{"percent_encoded", "/p%69ng", std::nullopt},
                      RouteCase{"root", "/", std::nullopt}, RouteCase{"empty", "", std::nullopt},
                      RouteCase{"no_leading_slash", "ping", std::nullopt},
                      RouteCase{"absolute_form", "http://127.0.0.1:53725/ping", std::nullopt},
                      RouteCase{"asterisk", "*", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(AccessPolicyTest, RootAndTheInstallingUserOnly) {
  // With no allowed uid only root passes. Allows judges the uid alone and does not look at the
  // token.
  const AccessPolicy nobody_else{};
  EXPECT_TRUE(nobody_else.Allows(0));
  EXPECT_FALSE(nobody_else.Allows(1000));
  const AccessPolicy with_user{1000, "t"};
  EXPECT_TRUE(with_user.Allows(0));
  EXPECT_TRUE(with_user.Allows(1000));
  EXPECT_FALSE(with_user.Allows(1001));
  EXPECT_FALSE(with_user.Allows(65534));
}

TEST(HelperVersionTest, SevenDecimalDigits) {
  ASSERT_EQ(kHelperVersion.size(), 7U);
  for (const char c : kHelperVersion) {
    EXPECT_TRUE(c >= '0' && c <= '9') << kHelperVersion;
  }
}

}  // namespace
}  // namespace lunvo::helper
