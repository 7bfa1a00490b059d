#include "views/commerce.h"

#include <gtest/gtest.h>

namespace lunvo::app::views {
namespace {

using account::OrderDetail;
using account::PaymentMethod;
using account::PlanDetail;

// The -150 row fixes that callers must write a minus sign themselves, and 0 and 1050 that trailing
// zeros are kept.
TEST(CommercePrice, TextDropsTheSignAndKeepsTwoDecimals) {
  EXPECT_EQ(priceText(1999), "¥19.99");
  EXPECT_EQ(priceText(0), "¥0.00");
  EXPECT_EQ(priceText(-150), "¥1.50");
  EXPECT_EQ(priceText(1050), "¥10.50");
}

// 999 and 1000 sit on either side of the change of unit. 2048 is 20.48 tenths and rounds down to
// "2.0G"; 1050 is exactly 10.5 tenths and rounds up to "1.1G".
TEST(CommerceSpeed, Table) {
  struct Case {
    std::optional<std::int64_t> in;
    bool unlimited;
    std::string text;
  } cases[] = {{std::nullopt, true, ""}, {0, true, ""}, {999, false, "999M"}, {1000, false, "1.0G"},
               {1500, false, "1.5G"}, {2048, false, "2.0G"}, {1050, false, "1.1G"}};
  for (const Case& c : cases) {
    const LimitText t = speedText(c.in);
    EXPECT_EQ(t.unlimited, c.unlimited) << c.text;
    EXPECT_EQ(t.text, c.text);
  }
}

TEST(CommercePeriods, OnlyThePricesThePlanHasInTheTableOrder) {
  PlanDetail p;
  // The year is set before the month, yet the month is expected first: the order comes from the
  // table, not from the assignments.
  p.yearPrice = 10000;
  p.monthPrice = 1000;
  p.onetimePrice = 5000;
  p.resetPrice = 300;  // never a period
  const auto options = priceOptions(p);
  // Asserted rather than expected, because the indexing below would read past the end of a shorter
  // list.
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0], (PeriodOption{"month", 1000, 1, "month_price"}));
  EXPECT_EQ(options[1], (PeriodOption{"year", 10000, 12, "year_price"}));
  EXPECT_EQ(options[2], (PeriodOption{"oneTime", 5000, 0, "onetime_price"}));
  EXPECT_EQ(perMonth(options[0]), 1000);
  EXPECT_EQ(perMonth(options[1]), 833);  // 833.33
  EXPECT_EQ(perMonth(options[2]), std::nullopt);
  EXPECT_EQ(perMonth({"quarter", 3000, 3, "quarter_price"}), 1000);
  EXPECT_EQ(perMonth({"halfYear", 1001, 6, "half_year_price"}), 167);  // 166.83
  EXPECT_TRUE(priceOptions(PlanDetail{}).empty());
}

// Scalars of the wrong type are converted: the text "2" reads as 2, 15.9 is cut to 15, true
// becomes 1, and "x1", an array or an object becomes 0. The refusals are for a plan list that is a
// string and for a reply that is not an object.
TEST(CommerceCoupon, ReadsLooseTypesAndRefusesABadPlanList) {
  struct Case {
    const char* json;
    bool ok;
    Coupon want;
  } cases[] = {
      {R"({"code":"SAVE","name":"Spring","type":1,"value":500})", true, {"SAVE", "Spring", 1, 500}},
      {R"({"code":12,"name":true,"type":"2","value":15.9})", true, {"12", "true", 2, 15}},
      {R"({"type":true,"value":"x1"})", true, {"", "", 1, 0}},
      {R"({"type":[1],"value":{"a":1},"limit_plan_ids":[1,2]})", true, {"", "", 0, 0}},
      {R"({"type":1,"value":5,"limit_plan_ids":"1,2"})", false, {}},
      {R"([1])", false, {}},
  };
  for (const Case& c : cases) {
    // Each text is well-formed JSON, so the parse result can be dereferenced and a failure comes
    // from fromJson itself.
    const auto r = Coupon::fromJson(*json::parse(c.json));
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    // The coupon is compared only on success, since a failed result holds no value to dereference.
    if (c.ok) { EXPECT_EQ(*r, c.want) << c.json; }
  }
}

// Half a cent rounds up, so 50 percent off 1 cent still costs 1. Discounts larger than the price,
// 5000 off 3000 or 150 percent, stop at 0, though the description still shows the raw figure, as
// in "-50折". A value of -10 raises 1000 to 1100, and type 3 changes nothing and has no
// description.
TEST(CommerceCoupon, DiscountTable) {
  struct Case {
    std::int64_t type, value;
    Cents price, want;
    std::string description;
  } cases[] = {
      {1, 500, 3000, 2500, "-¥5.00"},     {1, 5000, 3000, 0, "-¥50.00"}, {2, 15, 999, 849, "85折"},
      {2, 50, 1, 1, "50折"},              {2, 100, 3000, 0, "0折"},       {2, 150, 3000, 0, "-50折"},
      {2, 0, 3000, 3000, "100折"},        {3, 99, 3000, 3000, ""},        {2, -10, 1000, 1100, "110折"},
  };
  for (const Case& c : cases) {
    const Coupon coupon{.type = c.type, .value = c.value};
    EXPECT_EQ(coupon.calculateDiscountedPrice(c.price), c.want) << c.type << "/" << c.value;
    EXPECT_EQ(coupon.getDiscountDescription(), c.description);
  }
}

// The 9000 coupon on a price of 3000 reports a discount of 3000, what was really taken off. In the
// 15 percent row 999 falls to 849, and after 100 of balance 749 remains.
TEST(CommercePreview, CouponThenBalance) {
  struct Case {
    std::optional<Coupon> coupon;
    Cents price, balance;
    PaymentCalculation want;
  } cases[] = {
      {std::nullopt, 3000, 5000, {3000, 0, 3000, 0}},
      {std::nullopt, 8000, 5000, {8000, 0, 5000, 3000}},
      {Coupon{.type = 1, .value = 9000}, 3000, 0, {3000, 3000, 0, 0}},
      {Coupon{.type = 2, .value = 15}, 999, 100, {999, 150, 100, 749}},
      {Coupon{.type = 3, .value = 15}, 999, 0, {999, 0, 0, 999}},
  };
  for (const Case& c : cases) EXPECT_EQ(PaymentCalculation::calculate(c.coupon, c.price, c.balance), c.want);
}

// 1 percent of 150 is 1.5 and rounds to 2, and 0.5 percent of 100 is 0.5 and rounds to 1. The
// "abc" row keeps its fixed 7, showing that one unreadable text does not cancel the other part. An
// exponent or a leading blank makes the percentage unreadable.
TEST(CommerceCheckout, HandlingFeeTable) {
  struct Case {
    Cents total;
    std::optional<std::string> percent, fixed;
    Cents fee;
  } cases[] = {
      {10000, "2.5", "50", 300},  {150, "1", std::nullopt, 2},      {10000, std::nullopt, "1.5", 0},
      {10000, std::nullopt, "100.0", 0}, {10000, "abc", "7", 7},   {10000, "1e2", std::nullopt, 0},
      {100, "0.5", std::nullopt, 1},    {333, "0.15", std::nullopt, 0},  // 0.4995 rounds down exactly
      {10000, "-2.5", std::nullopt, -250}, {10000, " 2", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handlingFee(c.total, c.percent, c.fixed), c.fee) << c.total << " " << c.percent.value_or("-");
  }
}

TEST(CommerceCheckout, FinalAmountIsMemoisedPerTotalAndMethod) {
  FinalAmount amounts;
  EXPECT_EQ(amounts.get(std::nullopt, nullptr), 0);
  OrderDetail order;
  order.totalAmount = 10000;
  PaymentMethod m{.id = 3, .name = "Card", .handlingFeeFixed = "50", .handlingFeePercent = "2.5"};
  EXPECT_EQ(amounts.get(order, nullptr), 10000);
  EXPECT_EQ(FinalAmount::cacheKey(10000, 0), "10000_0");
  // 10000 plus the fixed 50 plus 2.5 percent, which is 250.
  EXPECT_EQ(amounts.get(order, &m), 10300);
  // The memo answers for the key even when the method's fee changed under it.
  m.handlingFeeFixed = "0";
  EXPECT_EQ(amounts.get(order, &m), 10300);
  // A new id makes a new key, so the fee is worked out afresh with the fixed part now 0: 10000 +
  // 250.
  m.id = 4;
  EXPECT_EQ(amounts.get(order, &m), 10250);
}

// One row per status drives the three mappings together, so they cannot drift apart unnoticed. 5
// and -1 both reach the default branches; -1 is what a failed check passes in.
TEST(CommerceCheckout, RepliesAndStatuses) {
  EXPECT_TRUE(isDirectPayment("true"));
  EXPECT_TRUE(isDirectPayment("1"));
  EXPECT_TRUE(isDirectPayment("success"));
  EXPECT_FALSE(isDirectPayment("ok"));
  EXPECT_FALSE(isDirectPayment("https://pay.example/1"));

  struct Case {
    std::int64_t status;
    StatusOutcome outcome;
    ConfirmReaction reaction;
    std::string listKey;
  } cases[] = {
      {0, {"orderPaidWaiting", false}, {ConfirmStep::notice, "orderPaidWaiting"}, "waitingPayment"},
      {1, {"orderPaidSuccess", true}, {ConfirmStep::goHome, ""}, "openingService"},
      {2, {"orderCanceled", false}, {ConfirmStep::noticeAndClose, "orderCanceled"}, "canceled"},
      {3, {"orderCompleted", true}, {ConfirmStep::goHome, ""}, "completed"},
      {4, {"orderDeduction", false}, {ConfirmStep::notice, "orderDeduction"}, "deduction"},
      {5, {"orderStatusUpdated", false}, {ConfirmStep::notice, "orderStatusUpdated"}, "unknownStatus"},
      {-1, {"orderStatusUpdated", false}, {ConfirmStep::notice, "orderStatusUpdated"}, "unknownStatus"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOutcome(c.status), c.outcome) << c.status;
    EXPECT_EQ(confirmReaction(c.status), c.reaction) << c.status;
    EXPECT_EQ(orderStatusKey(c.status), c.listKey) << c.status;
  }
}

TEST(CommerceInvite, TransferAmountIsCheckedInCents) {
  struct Case {
    const char* text;
    Cents available;
    std::optional<Cents> cents;
    std::string error;
  } cases[] = {
      {"", 1000, std::nullopt, "pleaseInputTransferAmount"},
      {"abc", 1000, std::nullopt, std::string(kInvalidAmount)},
      {"inf", 1000, std::nullopt, std::string(kInvalidAmount)},
      {"NaN", 1000, std::nullopt, std::string(kInvalidAmount)},
      {"1e2", 1000, std::nullopt, std::string(kInvalidAmount)},
      {"1.2.3", 1000, std::nullopt, std::string(kInvalidAmount)},
      {".", 1000, std::nullopt, std::string(kInvalidAmount)},
      {"0", 1000, std::nullopt, "transferAmountMustGreaterThanZero"},
      {"-1", 1000, std::nullopt, "transferAmountMustGreaterThanZero"},
      {"0.004", 1000, std::nullopt, "transferAmountMustGreaterThanZero"},  // no whole cent
      {"0.001", 1000, std::nullopt, "transferAmountMustGreaterThanZero"},
      {"-0.5", 1000, std::nullopt, "transferAmountMustGreaterThanZero"},
      {"-inf", 1000, std::nullopt, std::string(kInvalidAmount)},
      {" 1", 1000, std::nullopt, std::string(kInvalidAmount)},
      {"0.005", 1000, 1, ""},
      {"0.125", 1000, 13, ""},
      {"1.005", 1000, 101, ""},  // exact: 100.5 cents round away from zero
      {"10", 1000, 1000, ""},    // all of it
      {"10.01", 1000, std::nullopt, "transferAmountCannotExceedAvailable"},
      {"999999999999999999", 1000, std::nullopt, "transferAmountCannotExceedAvailable"},
      {"9999999999999999999", 1000, std::nullopt, std::string(kInvalidAmount)},  // too many digits
      {".5", 1000, 50, ""},
  };
  for (const Case& c : cases) {
    const AmountCheck r = checkTransferAmount(c.text, c.available);
    EXPECT_EQ(r.cents, c.cents) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

// " ab " has four bytes but two characters once trimmed, so it is too short. The Chinese name is
// nine bytes and exactly three characters, which is the minimum. Blanks alone give the length
// error, not the empty one.
TEST(CommerceInvite, WithdrawChecks) {
  EXPECT_EQ(checkWithdraw(std::nullopt, "alice@pay"), "pleaseSelectWithdrawMethod");
  EXPECT_EQ(checkWithdraw("Alipay", ""), "pleaseInputWithdrawAccount");
  EXPECT_EQ(checkWithdraw("Alipay", " ab "), "withdrawAccountInfoIncorrect");
  EXPECT_EQ(checkWithdraw("Alipay", "    "), "withdrawAccountInfoIncorrect");
  EXPECT_EQ(checkWithdraw("Alipay", "张三丰"), "");
  EXPECT_EQ(checkWithdraw("Alipay", "abc"), "");
}

}  // namespace
}  // namespace lunvo::app::views

namespace lunvo::app::views {
namespace {

TEST(CommercePlans, RecurringOnlyAndTheFirstPresentPrice) {
  account::Plan monthly{.id = 1, .monthPrice = 1000, .onetimePrice = std::nullopt};
  account::Plan both{.id = 2, .monthPrice = 1000, .onetimePrice = 5000};
  account::Plan reset{.id = 3, .resetPrice = 300};
  account::Plan none{.id = 4};
  std::vector<std::int64_t> ids;
  // Plan 2 drops out because of its one-time price despite the monthly one. Plan 4 has no price
  // and stays, so displayPrice must cope with it.
  for (const account::Plan& p : recurringPlans({monthly, both, reset, none})) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(displayPrice(monthly), (DisplayPrice{1000, "month"}));
  EXPECT_EQ(displayPrice(reset), (DisplayPrice{300, "resetPrice"}));
  EXPECT_EQ(displayPrice(none), std::nullopt);
  account::Plan yearly{.yearPrice = 9000, .resetPrice = 100};
  // The yearly price wins over the reset price because the reset price comes last in the lookup
  // order.
  EXPECT_EQ(displayPrice(yearly), (DisplayPrice{9000, "year"}));
  EXPECT_TRUE(trafficText(0).unlimited);
  EXPECT_TRUE(trafficText(std::nullopt).unlimited);
  EXPECT_EQ(trafficText(100).text, "100 GB");
  // Position 30 wraps round to the first colour; 20 and 29 are the ends of the last group of ten.
  EXPECT_EQ(planColour(0), planColour(30));
  EXPECT_EQ(planColour(20), "#2C3E50");
  EXPECT_EQ(planColour(29), "#8E44AD");
}

// The string "true" is not a JSON true, so that row gets the cancel icon, with its text taken from
// "text". A null icon counts as absent, the number 12 becomes the text "12", and an empty object
// still yields a row.
TEST(CommercePlans, ContentRowsOrHtml) {
  EXPECT_EQ(featureIcon(" 4K "), "four_k");
  EXPECT_EQ(featureIcon("Rocket_Launch"), "rocket_launch");
  EXPECT_EQ(featureIcon("unicorn"), "check_circle_outline");
  const auto rows = featureRows(
      R"([{"icon":" 4K ","feature":"Ultra HD"},{"support":true,"feature":"Netflix"},{"support":"true","text":"Disney"},
          {"icon":null,"feature":12},{}])");
  // Asserted because the next line dereferences the optional.
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<FeatureRow>{{"four_k", false, "Ultra HD"},
                                            {"check_circle", false, "Netflix"},
                                            {"cancel_outlined", true, "Disney"},
                                            {"cancel_outlined", true, "12"},
                                            {"cancel_outlined", true, ""}}));
  // These three are refused for different reasons: not JSON, an array with one element that is not
  // an object, and an object where an array is needed.
  EXPECT_FALSE(featureRows("<p>Fast <strong>and</strong> safe</p>").has_value());
  EXPECT_FALSE(featureRows(R"([{"feature":"a"}, 3])").has_value());
  EXPECT_FALSE(featureRows(R"({"feature":"a"})").has_value());
}

}  // namespace
}  // namespace lunvo::app::views
