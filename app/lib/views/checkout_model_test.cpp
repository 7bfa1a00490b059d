/*
 * Drives the checkout model against a fake account service and a hand-moved clock, and judges it
 * by its signals, its properties and the requests the fake received. A typical test loads an order
 * through ready(), selects a channel, registers the next reply, attaches signal logs and only then
 * acts, since a log attached later would miss signals. Replies are awaited in real time with a
 * ten-second limit, while the model's own delays pass only through timers.advance().
 */
#include "views/checkout_model.h"

#include "testing/signal_log.h"
#include <QTemporaryDir>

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

// Expected texts come from the same catalogue the model reads, so rewording an entry does not
// break the tests. Texts the model holds as literals are repeated as literals.
QString t(std::string_view key) { return QString::fromStdString(l10n::catalogueText(key)); }

// The base order is a plain one: type 1, status 0, 10000 cents and none of the optional amounts.
// Keys in extra replace or add to it, so each test names only what it depends on.
Json order(Json extra = Json::object()) {
  Json o{{"id", 1},           {"user_id", 2},      {"plan_id", 7},           {"type", 1},
         {"period", "month_price"}, {"trade_no", "T 1&2"}, {"total_amount", 10000}, {"status", 0},
         {"commission_status", 0}, {"commission_balance", 0}, {"created_at", 1700000000}, {"updated_at", 1700000000}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

class CheckoutModelTest : public account::testing::SignedInTest {
protected:
  void serve(const char* method, const char* path, Json body, int times = 1, int status = 200) {
    fake.reply({{"method", method}, {"path", path}, {"status", status}, {"body", std::move(body)}, {"times", times}});
  }

  // A model whose order and channels have arrived.
  std::unique_ptr<CheckoutModel> ready(Json orderJson, Json methods) {
    // Replies are registered before the model exists because its constructor sends both requests.
    // The order needs more than one: the status test fetches it once on load and again after each
    // of its four successful checks.
    serve("GET", "/user/order/detail", {{"data", std::move(orderJson)}}, 10);
    serve("GET", "/user/order/getPaymentMethod", {{"data", std::move(methods)}}, 10);
    auto m = std::make_unique<CheckoutModel>(api, timers, "T 1&2");
    // Both conditions are needed, as loading ends with the channel reply alone and the order may
    // come later.
    EXPECT_TRUE(waitFor([&] { return !m->loading() && m->order().has_value(); }, std::chrono::seconds(10)))
        << m->errorText().toStdString();
    return m;
  }

  static Json card() {
    // On an order of 10000 cents this channel adds 2.5 percent, which is 250, and a fixed 50,
    // giving 10300.
    return Json::array({{{"id", 3}, {"name", "Card"}, {"payment", "CardPay"}, {"handling_fee_percent", "2.5"}, {"handling_fee_fixed", "50"}}});
  }

  // Belongs to the fixture so that it outlives the models local to a test, whose destructors
  // cancel their timers through it.
  FakeTimers timers;
};

TEST(CheckoutLinks, OnlyHttpAndHttpsWithAHostOpen) {
  struct Case {
    const char* in;
    bool opens;
    // Compared only for addresses that open. The second case also shows that an upper-case scheme
    // is accepted and the host comes back in lower case.
    const char* host;
  } cases[] = {{"https://pay.example.com/x?a=1", true, "pay.example.com"}, {"HTTP://Pay.Example/", true, "pay.example"},
               {"file:///etc/passwd", false, ""}, {"javascript:alert(1)", false, ""}, {"ok", false, ""},
               {"https://", false, ""}, {"alipays://platformapi/start", false, ""}};
  for (const Case& c : cases) {
    const auto link = externalLink(c.in);
    EXPECT_EQ(link.has_value(), c.opens) << c.in;
    if (link) { EXPECT_EQ(link->host, c.host); }
  }
  EXPECT_EQ(shownError("Exception: a Exception: b"), "a b");
}

TEST_F(CheckoutModelTest, FeeIsAddedAndTheRowsFollowTheOrder) {
  auto m = ready(order({{"discount_amount", 0}}), card());
  // No channel is selected yet, so this is the bare total without a fee.
  EXPECT_EQ(m->finalAmountText(), "¥100.00");
  EXPECT_FALSE(m->payEnabled());
  m->select(0);
  EXPECT_TRUE(m->payEnabled());
  EXPECT_EQ(m->finalAmount(), 10300);
  EXPECT_EQ(m->methods()[0].toMap()["feeLine"].toString(), t("handlingAmount") + ": 2.5%");
  QStringList labels;
  for (const QVariant& r : m->orderRows()) labels << r.toMap()["label"].toString();
  // discount_amount present at 0: no coupon row, but the amount to pay shows.
  EXPECT_EQ(labels, (QStringList{t("originalPrice") + ":", t("amountToPay") + ":", "订单状态:"}));
  // The query value is sent encoded, not spliced.
  const Json detail = fake.requestsTo("/user/order/detail");
  ASSERT_FALSE(detail.empty());
  // Sent raw, the ampersand would end the value after "T 1" and start another parameter.
  EXPECT_EQ(detail[0].value("query", ""), "trade_no=T%201%262");
}

TEST_F(CheckoutModelTest, AnOrderWithoutExtrasShowsNoAmountToPay) {
  auto m = ready(order(), card());
  QStringList labels;
  for (const QVariant& r : m->orderRows()) labels << r.toMap()["label"].toString();
  // The original price equals the total and no optional amount is present, so nothing calls for a
  // separate amount to pay.
  EXPECT_EQ(labels, (QStringList{t("originalPrice") + ":", "订单状态:"}));
}

TEST_F(CheckoutModelTest, DirectSettlementGoesHomeAfterASecondOnTheClock) {
  auto m = ready(order(), card());
  m->select(0);
  serve("POST", "/user/order/checkout", {{"data", "success"}});
  SignalLog home(m.get(), &CheckoutModel::homeRequested);
  SignalLog links(m.get(), &CheckoutModel::linkConfirmRequested);
  m->submit();
  // submit() sets loading before it returns, so this wait cannot end until the checkout reply has
  // been handled.
  ASSERT_TRUE(waitFor([&] { return !m->loading(); }, std::chrono::seconds(10)));
  EXPECT_EQ(home.count(), 0);
  // 999 ms and then 1 ms more pin the delay to exactly 1000 ms: an earlier or later signal would
  // fail one of the two checks.
  timers.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(home.count(), 0);
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(home.count(), 1);
  EXPECT_EQ(home[0][0].toString(), t("buySuccess"));
  // A direct settlement must not also ask the user to confirm a link.
  EXPECT_EQ(links.count(), 0);
}

TEST_F(CheckoutModelTest, PaymentAddressIsConfirmedThenTheStatusIsCheckedOnRequest) {
  auto m = ready(order(), card());
  m->select(0);
  serve("POST", "/user/order/checkout", {{"data", "https://pay.example.com/p?id=1"}});
  SignalLog links(m.get(), &CheckoutModel::linkConfirmRequested);
  SignalLog opened(m.get(), &CheckoutModel::openUrlRequested);
  SignalLog dialog(m.get(), &CheckoutModel::paymentConfirmRequested);
  SignalLog notices(m.get(), &CheckoutModel::notice);
  SignalLog home(m.get(), &CheckoutModel::homeRequested);
  SignalLog closed(m.get(), &CheckoutModel::paymentConfirmClosed);
  m->submit();
  // The signal is awaited rather than the end of loading, because its arguments are used next.
  ASSERT_TRUE(links.wait(10000));
  EXPECT_EQ(links[0][1].toString(), "pay.example.com");
  EXPECT_EQ(opened.count(), 0);  // nothing opens before the user confirms the host
  m->openConfirmed(links[0][0].toString());
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened[0][0].toString(), "https://pay.example.com/p?id=1");
  EXPECT_EQ(dialog.count(), 1);
  // Nothing polls: no status request until "I have paid".
  timers.advance(std::chrono::minutes(5));
  EXPECT_TRUE(fake.requestsTo("/user/order/check").empty());

  struct Step {
    Json reply;
    int status;
    QString notice;  // empty: none
    bool home, closes;
  } steps[] = {
      {{{"data", 0}}, 200, t("orderPaidWaiting"), false, false},
      {{{"data", 4}}, 200, t("orderDeduction"), false, false},
      {{{"data", 9}}, 200, t("orderStatusUpdated"), false, false},
      {{{"message", "boom"}}, 500, t("checkOrderStatusFailed") + ": boom", false, false},
      {{{"data", 3}}, 200, QString(), true, false},
  };
  // The order of the steps matters. The first four leave the dialog open for the next check, while
  // status 3 closes it, after which iHavePaid() would return without asking.
  for (const Step& s : steps) {
    // Cleared on each round so that the counts below cover one check only.
    notices.clear();
    serve("GET", "/user/order/check", s.reply, 1, s.status);
    m->iHavePaid();
    EXPECT_TRUE(m->checking());
    ASSERT_TRUE(waitFor([&] { return !m->checking(); }, std::chrono::seconds(10)));
    if (s.status == 500) {
      // A failed check shows its reason and then, as -1, the generic status line.
      ASSERT_EQ(notices.count(), 2);
      EXPECT_EQ(notices[0][0].toString(), s.notice);
      EXPECT_EQ(notices[1][0].toString(), t("orderStatusUpdated"));
    } else if (!s.notice.isEmpty()) {
      ASSERT_EQ(notices.count(), 1);
      EXPECT_EQ(notices[0][0].toString(), s.notice);
    }
    // This log is not cleared between rounds, which works because only the last step goes home.
    EXPECT_EQ(home.count(), s.home ? 1 : 0);
    EXPECT_EQ(closed.count(), 0);
  }
}

TEST_F(CheckoutModelTest, AnAddressThatIsNotHttpIsRefusedAndNoDialogOpens) {
  auto m = ready(order(), card());
  m->select(0);
  serve("POST", "/user/order/checkout", {{"data", "ok"}});
  SignalLog links(m.get(), &CheckoutModel::linkConfirmRequested);
  SignalLog notices(m.get(), &CheckoutModel::notice);
  m->submit();
  // The first notice announces the redirect and the second reports the refusal, so the test waits
  // for two.
  ASSERT_TRUE(waitFor([&] { return notices.count() >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(notices[1][0].toString(), t("openPaymentPageFailed") + " ok");
  EXPECT_EQ(links.count(), 0);
  // The refused address returns before the dialog is marked open, which is why the next call sends
  // no status request.
  m->openConfirmed("file:///etc/passwd");
  m->iHavePaid();  // no dialog: nothing is asked
  EXPECT_TRUE(fake.requestsTo("/user/order/check").empty());
}

TEST_F(CheckoutModelTest, CancelledOrderClosesTheDialogAndThePageAfterHalfASecond) {
  auto m = ready(order(), card());
  m->select(0);
  serve("POST", "/user/order/checkout", {{"data", "https://pay.example.com/"}});
  SignalLog links(m.get(), &CheckoutModel::linkConfirmRequested);
  SignalLog close(m.get(), &CheckoutModel::closeRequested);
  SignalLog dialogClosed(m.get(), &CheckoutModel::paymentConfirmClosed);
  m->submit();
  ASSERT_TRUE(links.wait(10000));
  m->openConfirmed(links[0][0].toString());
  serve("POST", "/user/order/cancel", {{"data", true}});
  m->thinkAgain();
  // Checked without waiting: the dialog closes inside thinkAgain(), before the cancel reply
  // arrives.
  EXPECT_EQ(dialogClosed.count(), 1);
  ASSERT_TRUE(waitFor([&] { return !m->loading(); }, std::chrono::seconds(10)));
  // The reply has been handled by now, but the page stays until the clock has moved 500 ms.
  EXPECT_EQ(close.count(), 0);
  timers.advance(std::chrono::milliseconds(500));
  ASSERT_EQ(close.count(), 1);
  EXPECT_FALSE(close[0][0].toBool());
}

TEST_F(CheckoutModelTest, PlanChangeAsksFirstAndADismissSendsNothing) {
  // A surplus of 0 counts as no deduction, so the question below is the "changePlanConfirmDesc"
  // one; from 1 upward it would be the other.
  auto m = ready(order({{"type", 3}, {"surplus_amount", 0}}), card());
  m->select(0);
  SignalLog ask(m.get(), &CheckoutModel::planChangeConfirmRequested);
  m->submit();
  ASSERT_EQ(ask.count(), 1);
  EXPECT_EQ(ask[0][0].toString(), t("changePlanConfirmDesc"));
  // Payment goes on only from a confirmed answer, so a dismissal must leave the checkout path
  // without a request.
  m->answerPlanChange(false);
  EXPECT_TRUE(fake.requestsTo("/user/order/checkout").empty());
}

TEST_F(CheckoutModelTest, NoChannelsAndFailuresLeaveTheReadyOrErrorView) {
  // Two models load in this test, so the order reply must serve both, while each gets its own
  // channel reply.
  serve("GET", "/user/order/detail", {{"data", order()}}, 10);
  serve("GET", "/user/order/getPaymentMethod", {{"data", Json::array()}});
  CheckoutModel empty(api, timers, "T2");
  SignalLog notices(&empty, &CheckoutModel::notice);
  // The empty list is not an error: it ends loading and is told through this notice, which lasts
  // 2000 ms.
  ASSERT_TRUE(notices.wait(10000));
  EXPECT_EQ(notices[0][0].toString(), t("noPaymentMethod"));
  EXPECT_EQ(notices[0][2].toInt(), 2000);
  EXPECT_FALSE(empty.payEnabled());

  serve("GET", "/user/order/getPaymentMethod", {{"message", "down"}}, 1, 500);
  CheckoutModel failed(api, timers, "T3");
  ASSERT_TRUE(waitFor([&] { return !failed.loading(); }, std::chrono::seconds(10)));
  // The model adds only the catalogue text and the colon. The rest is the error as the API service
  // returned it, with the server's message at its end. The order reply succeeds but does not clear
  // this text.
  EXPECT_EQ(failed.errorText().toStdString(), (t("failedGetPaymentMethod") + ": ").toStdString() + "获取支付方式失败: down");
}

}  // namespace
}  // namespace lunvo::app::views
