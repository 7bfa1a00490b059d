/*
 * Runs the invite model against a fake service and checks what it shows, what it sends and which
 * signals it raises. Each fixture test first registers answers by method and path, then open()
 * builds the model and waits until its initial load has ended. Later steps register new answers
 * before they trigger the next request. Money in the answers is in cents, while the texts checked
 * are in yuan.
 */
#include "support/invite_model.h"

#include <gtest/gtest.h>

#include "account/testing/signed_in_test.h"
#include "l10n/catalogue_hooks.h"
#include "testing/signal_log.h"
#include "testing/wait.h"

namespace lunvo::app::support {
namespace {

using lunvo::app::testing::SignalLog;
using lunvo::app::testing::waitFor;

std::string t(std::string_view key) { return l10n::catalogueText(key); }
std::string s(const QVariant& v) { return v.toString().toStdString(); }

// One code is included by default, which keeps load() from asking the service to create one. Pass
// an empty array to test that path.
Json stats(Json stat, Json codes = Json::array({{{"code", "AB12"}}})) {
  return {{"data", {{"codes", codes}, {"stat", stat}}}};
}

// n is the number of rows on this page and total the size of the whole history, so entries(5, 25)
// is a last page of five. Each row earns 1050 cents, shown as "¥10.50".
Json entries(int n, int total) {
  Json data = Json::array();
  for (int i = 0; i < n; ++i) {
    data.push_back({{"trade_no", "T" + std::to_string(i)}, {"order_amount", 10000}, {"get_amount", 1050},
                    {"created_at", 1766900000}});
  }
  return {{"data", data}, {"total", total}};
}

class InviteTest : public account::testing::SignedInTest {
protected:
  // Covers the three reads of a load. The defaults are an empty configuration and an empty
  // history, so a test names only what it is about.
  void serveAll(Json stat, Json config = Json::object(), Json history = entries(0, 0)) {
    serve("GET", "/user/invite/fetch", stats(std::move(stat)));
    serve("GET", "/user/comm/config", {{"data", std::move(config)}});
    serve("GET", "/user/invite/details", std::move(history));
  }
  std::unique_ptr<InviteRewardsModel> open(std::optional<std::string> prefix = "https://www.lunvo.test/#/r?code=") {
    auto m = std::make_unique<InviteRewardsModel>(api, [prefix] { return prefix; });
    // Loading ends after a failure as well, so open() also serves the tests that expect an error;
    // the error text is printed only if the wait runs out.
    EXPECT_TRUE(waitFor([&] { return !m->loading(); })) << m->errorText().toStdString();
    return m;
  }
};

// The pure rules, without a service. The stat list with three entries has no rate at index 3 and
// has to give "0%" instead of reading past its end.
TEST(InviteRules, LinksRatesAndPages) {
  EXPECT_EQ(inviteLinkFor("https://p.test/?c=", "AB12"), "https://p.test/?c=AB12");
  EXPECT_EQ(inviteLinkFor("", "AB12"), "AB12");
  EXPECT_EQ(inviteLinkFor(std::nullopt, "AB12"), "AB12");
  account::InviteStats st{.stat = {3, 1500, 200, 10, 800}};
  EXPECT_EQ(commissionRateText(st, std::nullopt), "10%");
  EXPECT_EQ(commissionRateText(account::InviteStats{.stat = {1, 2, 3}}, std::nullopt), "0%");
  account::InviteSystemConfig c{.commissionDistributionEnable = true, .commissionDistributionL1 = "10",
                                .commissionDistributionL2 = "5", .commissionDistributionL3 = "2"};
  EXPECT_EQ(commissionRateText(st, c), "10%, 5%, 2%");
  EXPECT_EQ(commissionPages(25, 10), 3);
  EXPECT_EQ(commissionPages(10, 10), 1);
  EXPECT_EQ(commissionPages(0, 10), 0);
}

// The list is read by position: 3 users, 1500 cents in total, 200 pending, a rate of 10 and 800
// cents available.
TEST_F(InviteTest, FiguresAndActions) {
  serveAll({3, 1500, 200, 10, 800}, {{"withdraw_methods", {"Alipay", "USDT"}}});
  auto m = open();
  const QVariantMap st = m->stats();
  EXPECT_EQ(st["registeredUsers"].toLongLong(), 3);
  EXPECT_EQ(s(st["total"]), "¥15.00");
  EXPECT_EQ(s(st["pending"]), "¥2.00");
  EXPECT_EQ(s(st["rate"]), "10%");
  EXPECT_EQ(s(st["available"]), "¥8.00");
  EXPECT_TRUE(st["actionsEnabled"].toBool());
  EXPECT_TRUE(st["withdrawVisible"].toBool());
  EXPECT_EQ(m->withdrawMethods(), (QStringList{"Alipay", "USDT"}));
  ASSERT_EQ(m->codes().size(), 1);
  EXPECT_EQ(s(m->codes()[0].toMap()["link"]), "https://www.lunvo.test/#/r?code=AB12");
}

// Four entries mean that there is no available amount, so it reads as zero and the actions are
// off.
TEST_F(InviteTest, AShortStatListAndClosedWithdrawals) {
  serveAll({3, 1500, 200, 10}, {{"withdraw_close", 1}});
  auto m = open();
  EXPECT_FALSE(m->stats()["actionsEnabled"].toBool());
  EXPECT_EQ(s(m->stats()["available"]), "¥0.00");
  EXPECT_FALSE(m->stats()["withdrawVisible"].toBool());
  // Now the fifth entry exists but is 0. The actions stay off for another reason: at least one
  // cent is needed.
  serveAll({3, 1500, 200, 10, 0});
  m->load();
  ASSERT_TRUE(waitFor([&] { return !m->loading(); }));
  EXPECT_FALSE(m->stats()["actionsEnabled"].toBool());  // nothing to use
}

// 25 entries at 10 a page make 3 pages, though the service sends just the 10 rows of the current
// one.
TEST_F(InviteTest, PagesOfTheHistory) {
  serveAll({0, 0, 0, 0, 0}, Json::object(), entries(10, 25));
  auto m = open();
  EXPECT_EQ(m->commissions().size(), 10);
  EXPECT_EQ(m->pages(), 3);
  EXPECT_TRUE(m->showPager());
  EXPECT_EQ(s(m->commissions()[0].toMap()["amount"]), "¥10.50");
  serve("GET", "/user/invite/details", entries(5, 25));
  m->changePage(3);
  // The page number changes at once, before the reply; the rows follow when commissionLoading is
  // false again.
  EXPECT_EQ(m->page(), 3);
  ASSERT_TRUE(waitFor([&] { return !m->commissionLoading(); }));
  EXPECT_EQ(m->commissions().size(), 5);
  const Json asked = fake.requestsTo("/user/invite/details");
  // The last request has to carry the new page, which shows that the number was set before the
  // request was built.
  EXPECT_NE(asked.back().value("query", "").find("current=3"), std::string::npos);
  m->changePage(4);  // past the end: ignored
  EXPECT_EQ(m->page(), 3);
  // A failed page keeps the entries while the pager shows the new number.
  serve("GET", "/user/invite/details", {{"message", "down"}}, 500);
  m->changePage(2);
  ASSERT_TRUE(waitFor([&] { return !m->commissionLoading(); }));
  EXPECT_EQ(m->page(), 2);
  EXPECT_EQ(m->commissions().size(), 5);
  // Exactly 10: no pager.
  serveAll({0, 0, 0, 0, 0}, Json::object(), entries(10, 10));
  // A reload brings the total down to 10. The pager appears only above one page size, and 10 > 10
  // is false.
  m->load();
  ASSERT_TRUE(waitFor([&] { return !m->loading(); }));
  EXPECT_FALSE(m->showPager());
}

// The chain for a new user: stats without a code, the save request, then the stats again with the
// new one. The two fetch answers are registered in that order, and a single save proves that the
// model did not create twice.
TEST_F(InviteTest, AUserWithoutACodeGetsOne) {
  serve("GET", "/user/invite/fetch", stats({0, 0, 0, 0, 0}, Json::array()));
  serve("GET", "/user/comm/config", {{"data", Json::object()}});
  serve("GET", "/user/invite/save", {{"data", true}});
  serve("GET", "/user/invite/fetch", stats({0, 0, 0, 0, 0}, Json::array({{{"code", "NEW1"}}})));
  auto m = open(std::string());
  ASSERT_EQ(m->codes().size(), 1);
  EXPECT_EQ(s(m->codes()[0].toMap()["link"]), "NEW1");  // no prefix: the bare code
  EXPECT_EQ(fake.requestsTo("/user/invite/save").size(), 1u);
  // The history is read once, after the code was made. No answer is registered for it here; a
  // failed history page does not keep the load from ending.
  EXPECT_EQ(fake.requestsTo("/user/invite/details").size(), 1u);
}

// Without a prefix the link cannot be built, so copyLink() gives a notice and copies nothing.
// copyCode() needs no configuration and still works.
TEST_F(InviteTest, CopyingNeedsTheConfiguration) {
  serveAll({0, 0, 0, 0, 0});
  auto m = open(std::nullopt);
  SignalLog copies(&m.operator*(), &InviteRewardsModel::copyRequested);
  SignalLog notices(&m.operator*(), &InviteRewardsModel::notice);
  m->copyLink("AB12");
  EXPECT_EQ(copies.count(), 0);
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(s(notices[0][0]), t("copyInviteCodeFailed") + ": 无法获取配置信息");
  m->copyCode("AB12");
  ASSERT_EQ(copies.count(), 1);
  EXPECT_EQ(s(copies[0][0]), "AB12");
}

// Follows one amount through the checks, a refusal by the service and a success. The refusal
// leaves the dialog open; only the success raises dialogDone and loads again.
TEST_F(InviteTest, TransferSendsWholeCentsAndReloadsOnSuccess) {
  serveAll({0, 0, 0, 0, 10000});
  auto m = open();
  SignalLog done(&m.operator*(), &InviteRewardsModel::dialogDone);
  SignalLog notices(&m.operator*(), &InviteRewardsModel::notice);
  EXPECT_EQ(m->transferError("", 10000).toStdString(), t("pleaseInputTransferAmount"));
  EXPECT_EQ(m->transferError("NaN", 10000).toStdString(), "请输入有效金额");
  // 0.001 yuan is less than one cent and becomes 0, so it fails the same check as zero. 100.01
  // yuan is 10001 cents, one more than the 10000 available.
  EXPECT_EQ(m->transferError("0.001", 10000).toStdString(), t("transferAmountMustGreaterThanZero"));
  EXPECT_EQ(m->transferError("100.01", 10000).toStdString(), t("transferAmountCannotExceedAvailable"));
  m->transfer("0.001", 10000);  // refused before any request
  EXPECT_FALSE(m->submitting());

  // The request itself succeeds but its value is false, so the notice is the failure text with no
  // reason after it.
  serve("POST", "/user/transfer", {{"data", false}});
  m->transfer("1.005", 10000);
  ASSERT_TRUE(notices.wait());
  EXPECT_EQ(s(notices[0][0]), t("transferFailed"));
  EXPECT_EQ(done.count(), 0);

  serve("POST", "/user/transfer", {{"data", true}});
  // Has to be registered before the transfer, because the reload starts as soon as the transfer
  // succeeds. 9899 is 10000 less the 101 cents sent.
  serveAll({0, 0, 0, 0, 9899});
  m->transfer("1.005", 10000);
  ASSERT_TRUE(done.wait());
  // Waits for both conditions: the new figures are visible while the history is still being read,
  // so the amount alone does not mean that the load is over.
  ASSERT_TRUE(waitFor([&] { return !m->loading() && m->stats()["availableCents"].toLongLong() == 9899; }));
  const Json sent = fake.requestsTo("/user/transfer");
  // Two requests for three calls of transfer(): the 0.001 was stopped by the check and never sent.
  ASSERT_EQ(sent.size(), 2u);
  // 1.005 yuan goes out as 101, a whole number of cents rounded up from 100.5.
  EXPECT_EQ(json::parse(sent[1].value("body", "")).value_or(Json())["transfer_amount"], 101);
}

TEST_F(InviteTest, WithdrawalChecksAndFailure) {
  serveAll({0, 0, 0, 0, 500}, {{"withdraw_methods", {"Alipay"}}});
  auto m = open();
  SignalLog notices(&m.operator*(), &InviteRewardsModel::notice);
  EXPECT_EQ(m->withdrawError("", "alice").toStdString(), t("pleaseSelectWithdrawMethod"));
  // Spaces around the account do not help a short one to pass: " ab " is refused.
  EXPECT_EQ(m->withdrawError("Alipay", " ab ").toStdString(), t("withdrawAccountInfoIncorrect"));
  serve("POST", "/user/ticket/withdraw", {{"message", "closed"}}, 400);
  m->withdraw("Alipay", "  alice@pay  ");
  // The flag is set inside withdraw() itself, so it can be checked before any reply has come in.
  EXPECT_TRUE(m->submitting());
  ASSERT_TRUE(notices.wait());
  // rfind(text, 0) returning 0 means that the notice starts with the text. The size check after it
  // makes sure that a reason follows the colon, without fixing its wording.
  EXPECT_EQ(s(notices[0][0]).rfind(t("withdrawApplicationFailed") + "：", 0), 0u) << s(notices[0][0]);
  EXPECT_GT(s(notices[0][0]).size(), (t("withdrawApplicationFailed") + "：").size());
  // The flag is cleared before the notice is raised, so no further wait is needed here.
  EXPECT_FALSE(m->submitting());
  const Json body = json::parse(fake.requestsTo("/user/ticket/withdraw")[0].value("body", "")).value_or(Json());
  EXPECT_EQ(body["withdraw_account"], "alice@pay");
  EXPECT_EQ(body["withdraw_method"], "Alipay");
}

// One failed read is enough to fail the load, even though the configuration arrives. The stats are
// never stored then, and the list of codes stays empty.
TEST_F(InviteTest, ALoadFailureIsTheErrorView) {
  serve("GET", "/user/invite/fetch", {{"message", "no"}}, 500);
  serve("GET", "/user/comm/config", {{"data", Json::object()}});
  auto m = open();
  // The client's failure text, as it is.
  EXPECT_NE(m->errorText().toStdString().find("获取邀请码失败"), std::string::npos) << m->errorText().toStdString();
  EXPECT_TRUE(m->codes().isEmpty());
}

}  // namespace
}  // namespace lunvo::app::support
