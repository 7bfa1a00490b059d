/*
 * Checks the header parser of SubscriptionInfo with a table of texts, and Profile through
 * creation, reading, a round trip and lookup. JSON input is parsed from text first, so the readers
 * see what they would get from a stored file. The round trip relies on Profile's own operator==,
 * which leaves isUpdating out.
 */
#include "models/profile.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

struct HeaderCase {
  std::string name;
  std::optional<std::string> header;
  SubscriptionInfo want;
};
class SubscriptionHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SubscriptionHeader, MatchesTable) {
  EXPECT_EQ(SubscriptionInfo::formHString(GetParam().header), GetParam().want);
}

// The numbers in each row follow the struct's field order: upload, download, total, expire.
INSTANTIATE_TEST_SUITE_P(
    Profile, SubscriptionHeader,
    ::testing::Values(
        HeaderCase{"full", "upload=1024; download=2048; total=10737418240; expire=1700000000",
                   {1024, 2048, 10737418240LL, 1700000000}},
        HeaderCase{"trailing_semicolon", "upload=1; download=2;", {1, 2, 0, 0}},
        HeaderCase{"not_a_number", "total=abc", {0, 0, 0, 0}},
        HeaderCase{"blanks_around_equals", "upload = 5", {0, 0, 0, 0}},
        HeaderCase{"null", std::nullopt, {0, 0, 0, 0}},
        HeaderCase{"empty", "", {0, 0, 0, 0}},
        HeaderCase{"last_wins", "upload=1;upload=9", {9, 0, 0, 0}},
        HeaderCase{"second_equals_cuts_value", "upload=7=8", {7, 0, 0, 0}},
        HeaderCase{"case_sensitive_keys", "Upload=7", {0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(Profile, NormalHasMillisecondIdAndOneDayInterval) {
  auto p = Profile::normal("https://x", DateTime{std::chrono::microseconds{1700000000123456LL}});
  EXPECT_EQ(p.id, "1700000000123");
  EXPECT_EQ(p.id.size(), 13u);
  EXPECT_EQ(p.autoUpdateDurationMicros, 86400000000LL);
  EXPECT_TRUE(p.autoUpdate);
  EXPECT_FALSE(p.label);
}

TEST(Profile, MinimalObjectTakesDefaults) {
  // The value 5.7 shows that a fraction in the duration is cut off, not rounded.
  auto p = Profile::fromJson(*json::parse(R"({"id":"1","autoUpdateDuration":5.7})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->url, "");
  EXPECT_TRUE(p->autoUpdate);
  EXPECT_TRUE(p->selectedMap.empty());
  EXPECT_TRUE(p->unfoldSet.empty());
  EXPECT_EQ(p->autoUpdateDurationMicros, 5);
}

TEST(Profile, RoundTripWithDatesAndInfo) {
  Profile p = Profile::normal("https://x", DateTime{std::chrono::seconds{1700000000}});
  p.label = "Home";
  // Has a part below the second, so the written date must keep all six digits, 123456, to compare
  // equal after reading.
  p.lastUpdateDate = DateTime{std::chrono::microseconds{1700000000123456LL}};
  p.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  p.selectedMap.set("G", "A");
  p.unfoldSet = {"G"};
  Json j = p.toJson();
  // operator== does not look at isUpdating, so its absence from the output needs its own check.
  EXPECT_FALSE(j.contains("isUpdating"));
  auto back = Profile::fromJson(*json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->lastUpdateDate, p.lastUpdateDate);
}

TEST(Profile, ReaderFailures) {
  // In order: no id, no duration, a number as id, an unreadable date and a number as a selectedMap
  // value.
  for (const char* text : {R"({"autoUpdateDuration":1})", R"({"id":"1"})", R"({"id":1,"autoUpdateDuration":1})",
                           R"({"id":"1","autoUpdateDuration":1,"lastUpdateDate":"yesterday"})",
                           R"({"id":"1","autoUpdateDuration":1,"selectedMap":{"G":1}})"}) {
    EXPECT_FALSE(Profile::fromJson(*json::parse(text))) << text;
  }
}

TEST(Profile, GetProfileFindsFirstOrNone) {
  std::vector<Profile> list;
  EXPECT_EQ(getProfile(list, "1"), nullptr);
  list.push_back(Profile{.id = "1", .label = "a"});
  // Same id with another label, so the label shows which of the two was returned.
  list.push_back(Profile{.id = "1", .label = "b"});
  ASSERT_NE(getProfile(list, "1"), nullptr);
  EXPECT_EQ(getProfile(list, "1")->label, "a");
  EXPECT_EQ(getProfile(list, "2"), nullptr);
}

}  // namespace
}  // namespace lunvo::app
