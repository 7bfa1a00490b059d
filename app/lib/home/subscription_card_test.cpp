/*
 * Checks the subscription card's pure functions against fixed input: formatTraffic by its text,
 * and subscriptionCardView by the view it returns for a record and an instant. plan() builds the
 * records and kNow stands in for the clock, so the results don't depend on when the tests run. One
 * table of cases feeds each record to the card and to account::subscriptionStatusFor, so that a
 * change to either which breaks their agreement shows up here. The remaining tests pin the usage
 * tone limits, the ratio's ends and the reset day.
 */
#include "home/subscription_card.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include "account/user_state.h"

namespace lunvo::app::home {
namespace {

constexpr std::int64_t kGiB = 1073741824;
// Lies between the two expiries used below: 1700000000 is already past at this instant, and
// kFuture is 30 days ahead.
constexpr double kNow = 1800000000;

// Fields not set here keep the record's own defaults. An id of 0 also clears the name, and the
// reset price stays unset unless resettable is true, which is what separates the two exhausted
// cases in the table.
account::SubscribeInfo plan(std::optional<std::int64_t> expiredAt, std::int64_t used, std::int64_t total,
                            bool resettable = false, std::int64_t renew = 1, std::int64_t id = 7) {
  account::SubscribeInfo s;
  s.expiredAt = expiredAt;
  s.d = used;
  s.transferEnable = total;
  s.plan.id = id;
  s.plan.name = id == 0 ? "" : "Pro";
  s.plan.renew = renew;
  if (resettable) { s.plan.resetPrice = 500; }
  return s;
}

TEST(FormatTraffic, TwoDecimalsOfGigabytes) {
  EXPECT_EQ(formatTraffic(0), "0.00 GB");
  EXPECT_EQ(formatTraffic(kGiB + kGiB / 2), "1.50 GB");
  EXPECT_EQ(formatTraffic(100 * kGiB), "100.00 GB");
}

// The card and the start button's validity agree on every kind of subscription.
struct CardCase {
  const char* name;
  account::SubscribeInfo info;
  const char* expiryText;  // a key, or the date
  bool expiryAlert;
  CardAction action;
  bool actionAlert;
  bool valid;  // what the start button is allowed to do
};

class SubscriptionCardTable : public ::testing::TestWithParam<CardCase> {};

TEST_P(SubscriptionCardTable, ShowsStatusActionAndValidity) {
  const CardCase& c = GetParam();
  SubscriptionCardView v = subscriptionCardView(c.info, kNow);
  EXPECT_EQ(v.expiryText, c.expiryText);
  EXPECT_EQ(v.expiryAlert, c.expiryAlert);
  EXPECT_EQ(v.action, c.action);
  EXPECT_EQ(v.actionAlert, c.actionAlert);
  // The same record and instant go to both functions; with different instants the two could
  // disagree close to an expiry.
  EXPECT_EQ(account::subscriptionStatusFor(account::AsyncState::data, c.info, kNow).isValid, c.valid);
  if (c.info.expiredAt.value_or(0) == 0) { EXPECT_FALSE(v.expired) << "a plan without deadline never expires"; }
}

const std::int64_t kFuture = 1800000000 + 86400 * 30;
// Written in the local zone, as the card writes it, so the expected date holds in any time zone.
// The cases keep only the c_str() pointer, so this string must live as long as they do.
const std::string kFutureDate =
    QDateTime::fromSecsSinceEpoch(kFuture).toLocalTime().toString("yyyy-MM-dd").toStdString();

// Expiry outranks exhaustion: a plan that is expired and also at 10 of 10 GiB with a reset price
// gets renew, not resetTraffic. Being invalid doesn't imply an action: 11 of 10 GiB without a
// reset price gives none. The names become test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionCardTable,
    ::testing::Values(
        CardCase{"Valid", plan(kFuture, kGiB, 10 * kGiB), kFutureDate.c_str(), false, CardAction::none, false, true},
        CardCase{"ExpiredRenewable", plan(1700000000, kGiB, 10 * kGiB), "expired", true, CardAction::renew, true,
                 false},
        CardCase{"ExpiredNotRenewable", plan(1700000000, kGiB, 10 * kGiB, false, 0), "expired", true,
                 CardAction::buyPlan, true, false},
        CardCase{"ExpiredAndExhaustedRenewsNeverResets", plan(1700000000, 10 * kGiB, 10 * kGiB, true), "expired",
                 true, CardAction::renew, true, false},
        CardCase{"NeverExpiringZero", plan(0, kGiB, 10 * kGiB), "noExpired", true, CardAction::none, false, true},
        CardCase{"NeverExpiringAbsent", plan(std::nullopt, kGiB, 10 * kGiB), "noExpired", true, CardAction::none,
                 false, true},
        CardCase{"ExhaustedResettable", plan(kFuture, 10 * kGiB, 10 * kGiB, true), kFutureDate.c_str(), false,
                 CardAction::resetTraffic, true, false},
        CardCase{"ExhaustedNoResetPrice", plan(kFuture, 11 * kGiB, 10 * kGiB), kFutureDate.c_str(), false,
                 CardAction::none, false, false},
        CardCase{"NoPlan", account::SubscribeInfo::empty(), "noExpired", true, CardAction::buyPlan, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubscriptionCard, UsageToneBoundaries) {
  struct Case {
    std::int64_t used;
    Tone tone;
  } cases[] = {{70, Tone::primary}, {71, Tone::orange}, {90, Tone::orange}, {91, Tone::error}, {200, Tone::error}};
  // With a total of 100, the used bytes read as per cent. The upper limits are inclusive: 70 is
  // still primary and 90 still orange, while 71 and 91 take the next tone.
  for (const auto& c : cases) {
    SubscriptionCardView v = subscriptionCardView(plan(kFuture, c.used, 100), kNow);
    EXPECT_EQ(v.usageTone, c.tone) << c.used;
  }
  SubscriptionCardView over = subscriptionCardView(plan(kFuture, 200, 100), kNow);
  // 200 of 100 would be 2.0; the ratio stops at 1.0, while the tone above still reports error.
  EXPECT_DOUBLE_EQ(over.ratio, 1.0);
  SubscriptionCardView empty = subscriptionCardView(account::SubscribeInfo::empty(), kNow);
  EXPECT_DOUBLE_EQ(empty.ratio, 0.0);
  EXPECT_EQ(empty.usageTone, Tone::primary);
  EXPECT_EQ(empty.usedText + " / " + empty.totalText, "0.00 GB / 0.00 GB");
}

TEST(SubscriptionCard, ResetDayOnlyWhenPositive) {
  for (std::optional<std::int64_t> day : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
    auto info = plan(kFuture, 0, 10);
    info.resetDay = day;
    // This asks whether the optional holds a value, so a day of 0 handed through unchanged would
    // fail just as 5 would.
    EXPECT_FALSE(subscriptionCardView(info, kNow).resetDay);
  }
  auto info = plan(kFuture, 0, 10);
  info.resetDay = 12;
  EXPECT_EQ(subscriptionCardView(info, kNow).resetDay, 12);
}

}  // namespace
}  // namespace lunvo::app::home
