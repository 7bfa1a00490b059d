/*
 * Checks the purchase model against a fake account service. A test prepares the reply for a path,
 * triggers the request, waits for a signal or for the checking flag to drop, and compares the
 * preview or the recorded request body. PaymentCalculation values are written as base price,
 * coupon discount, balance used and amount to pay, in hundredths. The cases go from the plain
 * price through coupons to a created order, a refused one and a plan with nothing to sell.
 */
#include "views/plan_detail_model.h"

#include "testing/signal_log.h"
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/testing/signed_in_test.h"
#include "l10n/catalogue_hooks.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/wait.h"

namespace lunvo::app::views {
namespace {

using account::testing::FakeAccountService;
using lunvo::app::testing::SignalLog;
using lunvo::app::testing::waitFor;

QString t(std::string_view key) { return QString::fromStdString(l10n::catalogueText(key)); }

class PlanDetailModelTest : public account::testing::SignedInTest {
protected:
  // A model once its balance read has ended.
  std::unique_ptr<PlanDetailModel> open(account::PlanDetail plan, Cents balance) {
    serve("GET", "/user/info", {{"data", {{"email", "demo@lunvo.test"}, {"balance", balance}, {"commission_balance", 0}}}});
    auto m = std::make_unique<PlanDetailModel>(api, std::move(plan));
    SignalLog changed(m.get(), &PlanDetailModel::changed);
    EXPECT_TRUE(changed.wait(10000));
    return m;
  }

  // Two priced periods, monthly at 3000 and quarterly at 8000, so tests can switch between index 0
  // and 1. The device limit is left unset and has to read as unlimited.
  static account::PlanDetail plan() {
    account::PlanDetail p;
    p.id = 7;
    p.name = "Pro";
    p.transferEnable = 0;
    p.speedLimit = 1500;
    p.monthPrice = 3000;
    p.quarterPrice = 8000;
    p.resetPrice = 500;
    return p;
  }
};

TEST_F(PlanDetailModelTest, FirstPeriodIsChosenAndTheBalanceIsTakenOff) {
  auto m = open(plan(), 5000);
  EXPECT_EQ(m->balance(), 5000);
  EXPECT_EQ(m->selectedIndex(), 0);
  // A balance of 5000 covers the 3000 in full, and no more than the price is used.
  EXPECT_EQ(m->preview(), (PaymentCalculation{3000, 0, 3000, 0}));
  m->select(1);
  // The quarter costs more than the balance: 8000 less 5000 leaves 3000 to pay.
  EXPECT_EQ(m->preview(), (PaymentCalculation{8000, 0, 5000, 3000}));
  EXPECT_EQ(m->headerLine(), t("traffic") + ": 0 GB  |  " + t("device") + ": " + t("unlimited") + "  |  " + t("speed") +
                                 ": 1.5G");
  EXPECT_EQ(m->resetLine(), t("resetPrice") + ": ¥5.00");
  // 8000 over three months is 2666.67, rounded to 2667 and shown as 26.67.
  EXPECT_EQ(m->options()[1].toMap()["perMonth"].toString(), "¥26.67/" + t("month"));
}

TEST_F(PlanDetailModelTest, UnreadableBalanceCountsAsZero) {
  serve("GET", "/user/info", {{"message", "no"}}, 500);
  PlanDetailModel m(api, plan());
  SignalLog changed(&m, &PlanDetailModel::changed);
  ASSERT_TRUE(changed.wait(10000));
  // With the balance unread nothing is deducted, and the full 3000 remains to pay.
  EXPECT_EQ(m.preview(), (PaymentCalculation{3000, 0, 0, 3000}));
}

TEST_F(PlanDetailModelTest, CouponChecksKeepOrDropTheDiscount) {
  auto m = open(plan(), 0);
  // Blank: nothing is sent.
  m->checkCoupon("   ");
  EXPECT_EQ(m->couponError(), t("couponCodeInput"));
  EXPECT_TRUE(fake.requestsTo("/user/coupon/check").empty());

  serve("POST", "/user/coupon/check", {{"data", {{"code", "HALF"}, {"name", "Half"}, {"type", 2}, {"value", 50}}}});
  m->checkCoupon(" HALF ");
  // The flag is set inside the call, before the reply can be handled.
  EXPECT_TRUE(m->checking());
  ASSERT_TRUE(waitFor([&] { return !m->checking(); }, std::chrono::seconds(10)));
  // The coupon takes 50 percent off 3000, which leaves 1500.
  EXPECT_EQ(m->preview(), (PaymentCalculation{3000, 1500, 0, 1500}));
  EXPECT_EQ(m->couponMap()["line"].toString(), t("sale") + ": 50折");
  const Json sent = *json::parse(fake.requestsTo("/user/coupon/check")[0].value("body", ""));
  // The spaces around the typed code were trimmed before sending.
  EXPECT_EQ(sent["code"], "HALF");
  EXPECT_EQ(sent["plan_id"], 7);

  // A blank field keeps the applied coupon; a new period keeps it too.
  m->checkCoupon("");
  EXPECT_TRUE(m->coupon().has_value());
  m->select(1);
  // The discount is worked out again from the new price, giving 4000 and not the earlier 1500.
  EXPECT_EQ(m->preview(), (PaymentCalculation{8000, 4000, 0, 4000}));

  // A failed check drops it, whatever the service said.
  serve("POST", "/user/coupon/check", {{"message", "过期"}}, 400);
  m->checkCoupon("OLD");
  ASSERT_TRUE(waitFor([&] { return !m->checking(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(m->coupon().has_value());
  EXPECT_EQ(m->couponError(), t("checkCouponFailed"));
  // The chosen quarter survives the failed check, so the preview goes back to its full price.
  EXPECT_EQ(m->preview(), (PaymentCalculation{8000, 0, 0, 8000}));

  // A reply whose plan list is not a list reads as a failed check.
  serve("POST", "/user/coupon/check", {{"data", {{"code", "X"}, {"type", 1}, {"value", 100}, {"limit_plan_ids", "7"}}}});
  m->checkCoupon("X");
  ASSERT_TRUE(waitFor([&] { return !m->checking(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(m->coupon().has_value());
  EXPECT_EQ(m->couponError(), t("checkCouponFailed"));
}

TEST_F(PlanDetailModelTest, TheOrderCarriesTheCheckedCodeAndOpensTheCheckoutAtZeroToPay) {
  auto m = open(plan(), 100000);
  serve("POST", "/user/coupon/check", {{"data", {{"code", "C&D"}, {"type", 1}, {"value", 100}}}});
  // The typed text differs from the code in the reply on purpose: the order must carry the code of
  // the checked coupon.
  m->checkCoupon("typed");
  ASSERT_TRUE(waitFor([&] { return !m->checking(); }, std::chrono::seconds(10)));
  // The coupon takes 100 off 3000, and the balance of 100000 covers the remaining 2900.
  ASSERT_EQ(m->preview().payable, 0);
  serve("POST", "/user/order/save", {{"data", "2026122800001"}});
  SignalLog pay(m.get(), &PlanDetailModel::paymentRequested);
  m->buy();
  // Buying is blocked from the moment the order is sent, before its reply.
  EXPECT_FALSE(m->buyEnabled());
  ASSERT_TRUE(pay.wait(10000));
  // An amount of zero does not skip the checkout; the trade number is still passed on.
  EXPECT_EQ(pay[0][0].toString(), "2026122800001");
  const QUrlQuery form(QString::fromStdString(fake.requestsTo("/user/order/save")[0].value("body", "")));
  // The ampersand would split the form field if it were sent unescaped, so reading the code back
  // whole shows that it was encoded.
  EXPECT_EQ(form.queryItemValue("coupon_code", QUrl::FullyDecoded), "C&D");
  EXPECT_EQ(form.queryItemValue("period"), "month_price");
  EXPECT_EQ(form.queryItemValue("plan_id"), "7");

  serve("POST", "/user/order/save", {{"message", "库存不足"}}, 400);
  SignalLog notices(m.get(), &PlanDetailModel::notice);
  m->buy();
  ASSERT_TRUE(notices.wait(10000));
  // The client's text as it reports it.
  EXPECT_EQ(notices[0][0].toString().toStdString(), "创建订单失败: 库存不足");
  // A refused order leaves the model ready for another try.
  EXPECT_TRUE(m->buyEnabled());
}

TEST_F(PlanDetailModelTest, APlanWithoutPricesOffersNothingToBuy) {
  account::PlanDetail p;
  p.id = 1;
  // A reset price is not a billing period, so this plan has no options, although its reset line is
  // still shown.
  p.resetPrice = 100;
  auto m = open(p, 0);
  // The index keeps its initial -1, and the empty summary and the disabled purchase both follow
  // from that.
  EXPECT_EQ(m->selectedIndex(), -1);
  EXPECT_TRUE(m->summary().isEmpty());
  EXPECT_FALSE(m->buyEnabled());
  EXPECT_EQ(m->resetLine(), t("resetPrice") + ": ¥1.00");
}

}  // namespace
}  // namespace lunvo::app::views
