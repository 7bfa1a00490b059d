/*
 * Runs the order list against a fake account service that returns prepared replies and records the
 * requests it gets. The tests wait for the model's loading flag or its notices, then look at the
 * rows and at how many requests reached each path. Together they cover the row texts, the three
 * outcomes of a cancellation and a list that cannot be read.
 */
#include "views/orders_model.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/testing/signed_in_test.h"
#include "l10n/catalogue_hooks.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/signal_log.h"
#include "testing/wait.h"

namespace lunvo::app::views {
namespace {

using account::testing::FakeAccountService;
using lunvo::app::testing::SignalLog;
using lunvo::app::testing::waitFor;

std::string t(std::string_view key) { return l10n::catalogueText(key); }
std::string s(const QVariant& v) { return v.toString().toStdString(); }

class OrdersModelTest : public account::testing::SignedInTest {
protected:
  // Builds one order as the service would send it. Fields in extra are written last and replace
  // the defaults, so {"period", "deposit"} turns the monthly order into a recharge. No plan is
  // included, which is what the fallback name test relies on.
  static Json order(const char* tradeNo, int status, Json extra = Json::object()) {
    Json o{{"trade_no", tradeNo}, {"period", "month_price"}, {"total_amount", 1050}, {"status", status},
           {"created_at", 0}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
};

TEST(OrderRows, StatusTonesAndTimes) {
  // The statuses 5 and -1 lie outside the named cases on both sides and must fall through to
  // "error".
  const std::pair<int, const char*> tones[] = {{0, "amber"}, {1, "primary"}, {2, "muted"}, {3, "green"},
                                               {4, "muted"}, {5, "error"}, {-1, "error"}};
  for (auto [status, tone] : tones) EXPECT_EQ(orderStatusTone(status).toStdString(), tone) << status;
  // The expected text is worked out in local time as well, so the test holds in whatever time zone
  // it runs.
  EXPECT_EQ(orderTimeText(0), QDateTime::fromSecsSinceEpoch(0).toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
  EXPECT_EQ(orderTimeText(0).size(), 19);
}

TEST_F(OrdersModelTest, RowsFollowTheServiceOrder) {
  serve("GET", "/user/order/fetch",
        {{"data", Json::array({order("A", 0, {{"period", "deposit"}}), order("B", 3, {{"paid_at", 60}}),
                               order("C", 5)})}});
  OrdersModel m(api);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }, std::chrono::seconds(10))) << m.errorText().toStdString();
  const QVariantList rows = m.orders();
  ASSERT_EQ(rows.size(), 3);
  const QVariantMap a = rows[0].toMap(), b = rows[1].toMap(), c = rows[2].toMap();
  EXPECT_EQ(s(a["name"]), t("balanceRecharge"));
  // The total of 1050 is in hundredths, hence 10.50.
  EXPECT_EQ(s(a["amount"]), "¥10.50");
  EXPECT_TRUE(a["actionable"].toBool());
  EXPECT_EQ(s(a["paid"]), "");
  EXPECT_EQ(s(b["name"]), "未知套餐");  // no readable plan
  EXPECT_FALSE(b["actionable"].toBool());
  EXPECT_EQ(s(b["paid"]), t("paidTime") + orderTimeText(60).toStdString());
  EXPECT_EQ(s(c["statusText"]), t("unknownStatus"));
  EXPECT_FALSE(c["actionable"].toBool());
}

TEST_F(OrdersModelTest, CancellationRunsOncePerOrderAndReloadsOnlyOnSuccess) {
  serve("GET", "/user/order/fetch", {{"data", Json::array({order("A", 0), order("B", 0)})}});
  OrdersModel m(api);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }, std::chrono::seconds(10)));
  SignalLog notices(&m, &OrdersModel::notice);

  // Refused: a notice, no reload.
  fake.reply({{"method", "POST"}, {"path", "/user/order/cancel"}, {"body", {{"data", false}}}, {"times", 1},
              {"hold_ms", 0}});
  m.cancel("A");
  m.cancel("A");  // ignored while the first runs
  EXPECT_TRUE(m.cancelling("A"));
  EXPECT_FALSE(m.cancelling("B"));
  ASSERT_TRUE(notices.wait(10000));
  EXPECT_EQ(s(notices[0][0]), t("orderCancelFailed"));
  // The model clears the flag before it sends the notice, so no further waiting is needed once the
  // notice is here.
  EXPECT_FALSE(m.cancelling("A"));
  EXPECT_EQ(fake.requestsTo("/user/order/cancel").size(), 1u);
  // The one read is the load started by the constructor.
  EXPECT_EQ(fake.requestsTo("/user/order/fetch").size(), 1u);

  // Cancelled: the list reads again.
  serve("POST", "/user/order/cancel", {{"data", true}});
  serve("GET", "/user/order/fetch", {{"data", Json::array({order("A", 2), order("B", 0)})}});
  m.cancel("A");
  ASSERT_TRUE(notices.wait(10000));
  EXPECT_EQ(s(notices[1][0]), t("orderCancelSuccess"));
  // Loading alone would not do: it may still be false from the first load, before the reload has
  // begun. Order A losing its action shows that the new list, where its status is 2, has arrived.
  ASSERT_TRUE(waitFor([&] { return !m.loading() && m.orders().size() == 2 &&
                                   !m.orders()[0].toMap()["actionable"].toBool(); },
                      std::chrono::seconds(10)));
  EXPECT_EQ(fake.requestsTo("/user/order/fetch").size(), 2u);

  // Failed: the reason, no reload.
  serve("POST", "/user/order/cancel", {{"message", "忙"}}, 500);
  m.cancel("B");
  ASSERT_TRUE(notices.wait(10000));
  // The notice joins the fixed text and the service's message.
  EXPECT_EQ(s(notices[2][0]), t("orderCancelFailed") + ": 忙");
  // Still the two reads from before: the first load and the reload after the successful
  // cancellation.
  EXPECT_EQ(fake.requestsTo("/user/order/fetch").size(), 2u);
}

TEST_F(OrdersModelTest, AFailedReadShowsTheReason) {
  serve("GET", "/user/order/fetch", {{"message", "Exception: down"}}, 500);
  OrdersModel m(api);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }, std::chrono::seconds(10)));
  // The "Exception: " prefix of the service's message is gone from the text the user sees.
  EXPECT_EQ(m.errorText().toStdString(), t("failedGetOrderInfo") + ": down");
}

}  // namespace
}  // namespace lunvo::app::views
