/*
 * These tests pin down how the account readers treat service JSON that is missing, mistyped or
 * oddly typed. Small JSON literals go through a record's reader, and the checks cover the fields
 * it kept, the placeholder it fell back to or the failure it reported. Some records also go
 * through their writer, to fix key counts, key order and the form of absent values. The tests
 * share no state beyond the parse helper, so they can run in any order.
 */
#include "account/records.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include "l10n/app_localizations.h"

namespace lunvo::app::account {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(RecordsTest, MoneyIsCentsWithTwoDecimals) {
  EXPECT_EQ(moneyText(12345), "¥123.45");
  EXPECT_EQ(moneyText(0), "¥0.00");
  // Amounts under one unit are padded to two decimals, and for a negative amount the sign follows
  // the currency symbol: -150 gives "¥-1.50".
  EXPECT_EQ(moneyText(5), "¥0.05");
  EXPECT_EQ(moneyText(-150), "¥-1.50");
}

TEST(RecordsTest, SubscriptionFallsBackToItsPlaceholders) {
  const std::string unknown = l10n::appLocalizations().unknownPlan().toStdString();
  auto empty = SubscribeResponse::fromJson(j(R"({"data":null})")).data;
  EXPECT_EQ(empty, SubscribeInfo::empty());
  EXPECT_EQ(empty.plan.id, 0);
  EXPECT_EQ(empty.plan.name, unknown);
  // A mistyped field empties the whole record instead of failing.
  EXPECT_EQ(SubscribeInfo::fromJson(j(R"({"u":"1","d":2,"plan":{"id":3}})")), SubscribeInfo::empty());
  auto s = SubscribeInfo::fromJson(j(R"({"u":1,"d":2,"transfer_enable":10,"expired_at":null,
      "plan":{"id":3,"reset_price":0},"subscribe_url":"https://s/1","reset_day":4})"));
  EXPECT_EQ(s.u + s.d, 3);
  EXPECT_EQ(s.expiredAt, std::nullopt);
  // The plan object was readable and merely had no name, so its id and reset price survive next to
  // the placeholder name.
  EXPECT_EQ(s.plan.name, "未知套餐");
  // A price of 0 has to stay a present 0; comparing an absent optional with 0 would fail here.
  EXPECT_EQ(s.plan.resetPrice, 0);
  EXPECT_EQ(s.subscribeUrl, "https://s/1");
  // A fractional month price spoils only the plan.
  auto p = SubscribeInfo::fromJson(j(R"({"u":1,"plan":{"id":3,"month_price":9.9}})"));
  // The plan record has no month price field, yet the reader still rejects 9.9 there. The damage
  // stops at the plan: u keeps its 1.
  EXPECT_EQ(p.u, 1);
  EXPECT_EQ(p.plan, SubscribePlan::empty());
}

TEST(RecordsTest, UserInfoNeedsEveryField) {
  EXPECT_FALSE(UserInfo::fromJson(j(R"({"email":"a","balance":1})")));
  auto u = UserInfoResponse::fromJson(j(R"({"data":{"email":"a","balance":1,"commission_balance":2}})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->data.commissionBalance, 2);
}

TEST(RecordsTest, CatalogueAndDetailPlans) {
  // The catalogue reader converts loosely typed numbers: id 1.9 is cut to 1, and true and false
  // become 1 and 0.
  auto list = PlanResponse::fromJson(j(R"({"data":[{"id":1.9,"group_id":1,"name":"A","show":true,"renew":false,
      "created_at":1,"updated_at":2,"month_price":1500}]})"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_EQ(list->data[0].id, 1);
  EXPECT_EQ(list->data[0].show, 1);
  EXPECT_EQ(list->data[0].renew, 0);
  EXPECT_EQ(list->data[0].monthPrice, 1500);
  // The writer keeps the table's order and writes absent values as null.
  const Json written = list->data[0].toJson();
  EXPECT_EQ(written.begin().key(), "id");
  EXPECT_EQ(std::prev(written.end()).key(), "updated_at");
  EXPECT_TRUE(written["year_price"].is_null());
  // One key per field of Plan, absent ones included; a field added to the writer changes this
  // count.
  EXPECT_EQ(written.size(), 22u);
  auto again = Plan::fromJson(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, list->data[0]);
  // One unreadable element fails the whole list, and the caller gets exactly this text.
  auto broken = PlanResponse::fromJson(j(R"({"data":[5]})"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "解析套餐数据失败");

  // The lenient reader converts what it can ("12" to 12, true to 1, 7 to "7") and turns text that
  // is no number into an absent limit.
  auto d = PlanDetail::fromJson(j(R"({"id":"12","transfer_enable":true,"device_limit":"unlimited","name":7})"));
  EXPECT_EQ(d.id, 12);
  EXPECT_EQ(d.transferEnable, 1);
  EXPECT_EQ(d.deviceLimit, std::nullopt);
  EXPECT_EQ(d.name, "7");
}

TEST(RecordsTest, OrdersKeepThemselvesWhenOnlyThePlanIsBroken) {
  // The plan lacks fields such as group_id, so the order carries the placeholder plan while its
  // own fields stay. A mistyped amount of the order itself, as in the last check, fails the whole
  // response.
  auto r = OrderResponse::fromJson(j(R"({"data":[{"trade_no":"T","total_amount":990,"plan":{"id":1,"name":"x"}}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data[0].tradeNo, "T");
  EXPECT_EQ(r->data[0].plan.name, "未知套餐");
  EXPECT_EQ(r->data[0].toJson().size(), 23u);
  EXPECT_FALSE(OrderResponse::fromJson(j(R"({"data":[{"total_amount":"990"}]})")));
}

TEST(RecordsTest, OrderDetailIsStrictAndPricesByPeriod) {
  Json d = j(R"({"id":1,"user_id":2,"plan_id":3,"type":1,"period":"year_price","trade_no":"T","total_amount":900,
      "status":0,"commission_status":0,"commission_balance":0,"created_at":1,"updated_at":1,
      "plan":{"month_price":100,"year_price":1000}})");
  auto ok = OrderDetail::fromJson(d);
  ASSERT_TRUE(ok) << ok.error();
  // The period names the key to read inside the plan: "year_price" gives 1000, not the 900
  // actually charged.
  EXPECT_EQ(ok->getOriginalPrice().value(), OptInt(1000));
  EXPECT_EQ(ok->getStatusText(), l10n::appLocalizations().waitingPayment().toStdString());
  Json deposit = d;
  deposit["period"] = "deposit";
  // A deposit has no plan price to look up, so its total amount of 900 counts as the original
  // price.
  EXPECT_EQ(OrderDetail::fromJson(deposit)->getOriginalPrice().value(), OptInt(900));
  Json noYear = d;
  noYear["plan"] = Json{{"month_price", 100}};
  // A period missing from the plan is a success holding no price; only a price of the wrong type,
  // like the text below, is an error.
  EXPECT_EQ(OrderDetail::fromJson(noYear)->getOriginalPrice().value(), OptInt());
  Json textPrice = d;
  textPrice["plan"]["year_price"] = "1000";
  EXPECT_FALSE(OrderDetail::fromJson(textPrice)->getOriginalPrice());
  Json noTrade = d;
  // The trade number is required even though OrderDetail does not keep it.
  noTrade.erase("trade_no");
  EXPECT_FALSE(OrderDetail::fromJson(noTrade));
}

TEST(RecordsTest, PaymentFeesAreKeptAsText) {
  auto m = PaymentMethod::fromJson(j(R"({"id":1,"name":"A","payment":"x","handling_fee_percent":1.5})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->handlingFeePercent, "1.5");
  EXPECT_EQ(m->handlingFeeFixed, std::nullopt);
  // The payment key is not kept in the record, but leaving it out fails the read.
  EXPECT_FALSE(PaymentMethod::fromJson(j(R"({"id":1,"name":"A"})")));
}

TEST(RecordsTest, InviteStatsAndCommission) {
  // The statistics are read by position: 3 is the user count, 1250 the total and 400 the pending
  // commission, both in cents. Unreadable text becomes 0 instead of failing the list.
  auto s = InviteStats::fromJson(j(R"({"stat":[3,"1250",400.7,"x"]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stat, (std::vector<std::int64_t>{3, 1250, 400, 0}));
  EXPECT_TRUE(s->codes.empty());
  EXPECT_EQ(s->registeredUsers(), 3);
  EXPECT_EQ(s->totalCommissionText(), "¥12.50");
  EXPECT_EQ(s->pendingCommissionText(), "¥4.00");
  EXPECT_EQ(s->availableCommissionText(), "¥0.00");
  auto c = CommissionDetail::fromJson(j(R"({"get_amount":5,"created_at":0})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->getAmountText(), "¥0.05");
  // The expected text is built in local time as well, so the check holds in any time zone.
  EXPECT_EQ(c->formattedDate(), QDateTime::fromSecsSinceEpoch(0).toString("yyyy-MM-dd HH:mm").toStdString());
}

TEST(RecordsTest, InviteSettings) {
  auto none = InviteSystemConfig::fromJson(j("{}"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->withdrawClose);
  EXPECT_EQ(none->currency, "CNY");
  EXPECT_EQ(none->currencySymbol, "¥");
  EXPECT_EQ(none->commissionDistributionL2, "0");
  // Flags are written as 0 or 1, and the absent minimum withdrawal is left out, whereas a
  // catalogue plan writes absent values as null.
  EXPECT_EQ(none->toJson().dump(), R"({"data":{"withdraw_close":0,"withdraw_methods":[],"currency":"CNY","currency_symbol":"¥","commission_distribution_enable":0,"commission_distribution_l1":"0","commission_distribution_l2":"0","commission_distribution_l3":"0"}})");
  // The flag must be a number: true fails the read, 1 means on, and 2 reads as off.
  EXPECT_FALSE(InviteSystemConfig::fromJson(j(R"({"data":{"withdraw_close":true}})")));
  EXPECT_TRUE(InviteSystemConfig::fromJson(j(R"({"data":{"withdraw_close":1}})"))->withdrawClose);
  EXPECT_FALSE(InviteSystemConfig::fromJson(j(R"({"data":{"withdraw_close":2}})"))->withdrawClose);
}

TEST(RecordsTest, TicketsNodesAndTraffic) {
  auto t = Ticket::fromJson(j(R"({"id":1})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->message, std::nullopt);
  auto withMessages = Ticket::fromJson(j(R"({"id":1,"message":[5,{"message":"hi","is_me":true}]})"));
  ASSERT_TRUE(withMessages);
  ASSERT_EQ(withMessages->message->size(), 2u);
  // An entry that is no object becomes an empty message and keeps its place in the list, while an
  // object that cannot be read fails the whole ticket.
  EXPECT_EQ((*withMessages->message)[0].message, "");
  EXPECT_TRUE((*withMessages->message)[1].isMe);
  EXPECT_FALSE(Ticket::fromJson(j(R"({"id":1,"message":[{"is_me":1}]})")));
  EXPECT_EQ(Node::fromJson(j(R"({"id":2,"name":"n"})"))->nodeClass, 0);
  EXPECT_FALSE(Node::fromJson(j(R"({"id":2,"group":"g"})")));
  // The two inputs differ in kind only in the rate, which has to be text: 1 is refused and "1"
  // accepted.
  EXPECT_FALSE(TrafficLog::fromJson(j(R"({"user_id":1,"u":1,"d":1,"record_at":1,"server_rate":1})")));
  EXPECT_EQ(TrafficLog::fromJson(j(R"({"user_id":1,"u":1,"d":2,"record_at":3,"server_rate":"1"})"))->d, 2);
}

}  // namespace
}  // namespace lunvo::app::account
