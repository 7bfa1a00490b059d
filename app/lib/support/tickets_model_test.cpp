/*
 * Runs both ticket models against a fake service and a clock that the tests move by hand. Served
 * answers are used in the order they were queued, so a test that needs failures before a success
 * queues them that way. The model constructors send the first read, which is why the fetch counts
 * start at 1. Answers come back later than the call, so the tests wait on model state or on a
 * signal before they check the result.
 */
#include "support/tickets_model.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include "account/testing/signed_in_test.h"
#include "l10n/catalogue_hooks.h"
#include "testing/signal_log.h"
#include "testing/wait.h"

namespace lunvo::app::support {
namespace {

using lunvo::app::testing::SignalLog;
using lunvo::app::testing::waitFor;
using namespace std::chrono_literals;

std::string t(std::string_view key) { return l10n::catalogueText(key); }
std::string s(const QVariant& v) { return v.toString().toStdString(); }

// Null leaves "message" out of the object, which is a different case from an empty array. The
// level is always 1 and the time fixed.
Json ticket(int id, int status, Json messages = nullptr) {
  Json o{{"id", id}, {"subject", "Ticket " + std::to_string(id)}, {"level", 1}, {"status", status},
         {"created_at", 1766900000}};
  if (!messages.is_null()) o["message"] = messages;
  return o;
}

class TicketsTest : public account::testing::SignedInTest {
protected:
  FakeTimers timers;
  std::size_t count(const char* path) { return fake.requestsTo(path).size(); }
};

TEST(TicketTexts, CodesAndTimes) {
  const struct {
    std::int64_t value;
    const char* level;
    const char* status;
    const char* tone;
  } rows[] = {{0, "低", "待处理", "primary"}, {1, "中", "已关闭", "secondary"}, {2, "高", "已处理", "error"},
              {3, "未知", "未知", "primary"}, {-1, "未知", "未知", "primary"}};
  for (const auto& r : rows) {
    EXPECT_EQ(ticketLevelText(r.value).toStdString(), r.level) << r.value;
    EXPECT_EQ(ticketStatusText(r.value).toStdString(), r.status) << r.value;
    EXPECT_EQ(ticketLevelTone(r.value).toStdString(), r.tone) << r.value;
  }
  EXPECT_EQ(ticketDetailTimeText(0).toStdString(), t("unknownTime"));
  EXPECT_EQ(ticketDetailTimeText(-5).toStdString(), t("unknownTime"));
  // Above 0 the detail form and the list form give the same text.
  EXPECT_EQ(ticketDetailTimeText(60), ticketTimeText(60));
  EXPECT_EQ(ticketTimeText(60).size(), 16);  // yyyy-MM-dd HH:mm
  EXPECT_EQ(checkTicketTitle("  \t ").toStdString(), "pleaseInputTicketTitle");
  EXPECT_EQ(checkTicketContent("").toStdString(), "pleaseInputTicketContent");
  EXPECT_TRUE(checkTicketTitle(" a ").isEmpty());
}

TEST_F(TicketsTest, ListRowsFollowStatusAndConversation) {
  // Three shapes of "message" are served: two entries, an empty array and none. The last two must
  // both give an empty lastMessage, and status 3 the text for unknown codes.
  serve("GET", "/user/ticket/fetch",
        {{"data", Json::array({ticket(1, 0, Json::array({{{"message", "first"}, {"is_me", true}},
                                                         {{"message", "last"}, {"is_me", false}}})),
                               ticket(2, 1, Json::array()), ticket(3, 3)})}});
  TicketListModel m(api, timers);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); })) << m.errorText().toStdString();
  const QVariantList rows = m.tickets();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_TRUE(rows[0].toMap()["open"].toBool());
  EXPECT_EQ(s(rows[0].toMap()["lastMessage"]), "last");
  EXPECT_EQ(s(rows[0].toMap()["levelLine"]), t("priority") + "：中");
  EXPECT_FALSE(rows[1].toMap()["open"].toBool());
  EXPECT_EQ(s(rows[1].toMap()["statusText"]), "已关闭");
  EXPECT_EQ(s(rows[1].toMap()["lastMessage"]), "");
  EXPECT_EQ(s(rows[2].toMap()["statusText"]), "未知");
  EXPECT_EQ(s(rows[2].toMap()["lastMessage"]), "");
}

// The list passes the service's text on with "Exception: " still in it, while the detail page
// takes that prefix out.
TEST_F(TicketsTest, ListFailureIsTheTextUnchanged) {
  serve("GET", "/user/ticket/fetch", {{"message", "Exception: busy"}}, 500);
  TicketListModel m(api, timers);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  EXPECT_EQ(m.errorText().toStdString(), "Exception: busy");
}

TEST_F(TicketsTest, CreateAndCloseShareOneTwoSecondWindow) {
  TicketListModel m(api, timers);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  SignalLog notices(&m, &TicketListModel::notice);
  ASSERT_TRUE(m.beginCreate());
  EXPECT_FALSE(m.beginCreate());  // within 2 s: refused silently
  EXPECT_FALSE(m.beginClose());   // the same window
  m.create("  Cannot connect  ", 2, "\n It fails \n");
  // The success notice is sent after the list was read again, so the second fetch counted below
  // has already happened.
  ASSERT_TRUE(notices.wait());
  EXPECT_EQ(s(notices[0][0]), t("ticketCreatedSuccessfully"));
  EXPECT_FALSE(m.creating());
  const Json saved = fake.requestsTo("/user/ticket/save");
  ASSERT_EQ(saved.size(), 1u);
  // QUrlQuery does not read "+" as a blank, so it is turned into "%20" before the form is parsed.
  QString body = QString::fromStdString(saved[0].value("body", ""));
  const QUrlQuery form(body.replace('+', QStringLiteral("%20")));
  EXPECT_EQ(form.queryItemValue("subject", QUrl::FullyDecoded).toStdString(), "Cannot connect");  // trimmed
  EXPECT_EQ(form.queryItemValue("message", QUrl::FullyDecoded).toStdString(), "It fails");
  EXPECT_EQ(form.queryItemValue("level").toStdString(), "2");
  EXPECT_EQ(count("/user/ticket/fetch"), 2u);                     // the start, then after the create

  timers.advance(1999ms);
  // The window runs from the accepted beginCreate() at 0 ms: 1999 ms is refused, 2000 ms passes,
  // and the refusals in between did not lengthen it.
  EXPECT_FALSE(m.beginClose());
  timers.advance(1ms);
  ASSERT_TRUE(m.beginClose());
  // A refused close: nothing more, no reload.
  serve("POST", "/user/ticket/close", {{"data", false}});
  m.close(1);
  EXPECT_TRUE(m.closing());
  ASSERT_TRUE(waitFor([&] { return !m.closing(); }));
  EXPECT_EQ(notices.count(), 1);
  EXPECT_EQ(count("/user/ticket/fetch"), 2u);
  // A failed one: its text.
  timers.advance(2s);
  ASSERT_TRUE(m.beginClose());
  serve("POST", "/user/ticket/close", {{"message", "not yours"}}, 400);
  m.close(1);
  ASSERT_TRUE(notices.wait());
  // Index 1, as the refused close before it added no notice; notices[0] is still the one from the
  // create.
  EXPECT_EQ(s(notices[1][0]), "not yours");
  EXPECT_EQ(count("/user/ticket/fetch"), 2u);
}

TEST_F(TicketsTest, DetailTriesThreeTimesASecondApart) {
  serve("GET", "/user/ticket/fetch", {{"message", "down"}}, 500);
  serve("GET", "/user/ticket/fetch", {{"message", "down"}}, 500);
  serve("GET", "/user/ticket/fetch", {{"data", ticket(7, 0, Json::array({{{"message", "hi"}, {"is_me", true},
                                                                           {"created_at", 0}}}))}});
  TicketDetailModel m(api, timers, 7);
  // One pending timer means that the first try has failed and the second is waiting for its gap.
  ASSERT_TRUE(waitFor([&] { return timers.pending() == 1; }));
  EXPECT_EQ(count("/user/ticket/fetch"), 1u);
  timers.advance(999ms);
  EXPECT_EQ(count("/user/ticket/fetch"), 1u);
  timers.advance(1ms);
  // The count can reach 2 while the answer is still on its way; the pending timer shows that the
  // second failure has come back too.
  ASSERT_TRUE(waitFor([&] { return timers.pending() == 1 && count("/user/ticket/fetch") == 2; }));
  timers.advance(1s);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  EXPECT_TRUE(m.errorText().isEmpty());
  EXPECT_TRUE(m.open());
  // The detail page reads from the list's path, with the ticket's id in the query.
  EXPECT_EQ(fake.requestsTo("/user/ticket/fetch")[0].value("query", ""), "id=7");
  ASSERT_EQ(m.messages().size(), 1);
  EXPECT_TRUE(m.messages()[0].toMap()["mine"].toBool());
  // The message was served with "created_at" 0, which has no date to show.
  EXPECT_EQ(s(m.messages()[0].toMap()["time"]), t("unknownTime"));
}

TEST_F(TicketsTest, DetailShowsTheThirdFailureWithoutException) {
  for (int i = 0; i < 3; ++i) serve("GET", "/user/ticket/fetch", {{"message", "Exception: gone"}}, 500);
  TicketDetailModel m(api, timers, 7);
  for (std::size_t n = 1; n <= 2; ++n) {
    // Three tries have two gaps, so the clock is moved twice. Waiting for the timer first keeps
    // the advance from coming before the timer is started.
    ASSERT_TRUE(waitFor([&] { return timers.pending() == 1 && count("/user/ticket/fetch") == n; }));
    timers.advance(1s);
  }
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  EXPECT_EQ(m.errorText().toStdString(), "gone");
  EXPECT_EQ(count("/user/ticket/fetch"), 3u);
  EXPECT_FALSE(m.loaded());
}

TEST_F(TicketsTest, ReplyAndCloseOnTheDetailPage) {
  serve("GET", "/user/ticket/fetch", {{"data", ticket(7, 0)}});
  TicketDetailModel m(api, timers, 7);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  EXPECT_TRUE(m.messages().isEmpty());
  SignalLog sent(&m, &TicketDetailModel::replySent);
  SignalLog notices(&m, &TicketDetailModel::notice);
  SignalLog closed(&m, &TicketDetailModel::closeRequested);

  // Blanks send nothing, yet hold the next reply off for 2 s.
  m.reply("   ");
  m.reply("real text");
  EXPECT_FALSE(m.sending());
  EXPECT_EQ(count("/user/ticket/reply"), 0u);

  timers.advance(2s);
  serve("POST", "/user/ticket/reply", {{"message", "Exception: closed"}}, 400);
  m.reply(" again ");
  EXPECT_TRUE(m.sending());
  ASSERT_TRUE(notices.wait());
  // The client's text for the refusal, "Exception: " taken out.
  EXPECT_EQ(s(notices[0][0]).rfind(t("replyFailed") + "：", 0), 0u) << s(notices[0][0]);
  EXPECT_NE(s(notices[0][0]).find("closed"), std::string::npos);
  EXPECT_EQ(s(notices[0][0]).find("Exception: "), std::string::npos);
  EXPECT_EQ(sent.count(), 0);
  EXPECT_FALSE(m.sending());

  timers.advance(2s);
  serve("POST", "/user/ticket/reply", {{"data", true}});
  serve("GET", "/user/ticket/fetch", {{"data", ticket(7, 0, Json::array({{{"message", "again"}, {"is_me", true}}}))}});
  m.reply(" again ");
  ASSERT_TRUE(sent.wait());
  // replySent comes before the ticket is read again, so the new message can be relied on once both
  // flags are off.
  ASSERT_TRUE(waitFor([&] { return !m.sending() && !m.loading(); }));
  EXPECT_EQ(m.messages().size(), 1);
  // Index 1: the failed reply was request 0, and the blank one was never sent. The quotes right
  // around the word show that the text was trimmed.
  EXPECT_NE(fake.requestsTo("/user/ticket/reply")[1].value("body", "").find("\"again\""), std::string::npos);

  // Close: within the window of the reply, refused; then closed and the page goes back.
  m.closeTicket();
  EXPECT_EQ(count("/user/ticket/close"), 0u);
  timers.advance(2s);
  serve("POST", "/user/ticket/close", {{"data", true}});
  m.closeTicket();
  ASSERT_TRUE(closed.wait());
  // notices[0] is the failed reply; the reply that went through gave no notice.
  EXPECT_EQ(s(notices[1][0]), t("ticketClosed"));

  // A closed ticket takes no replies.
  serve("GET", "/user/ticket/fetch", {{"data", ticket(7, 1)}});
  // reload() does not ask the guard, so it runs right after the close without an advance of the
  // clock.
  m.reload();
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  EXPECT_FALSE(m.open());
  EXPECT_EQ(s(m.ticket()["statusText"]), "已关闭");
}

}  // namespace
}  // namespace lunvo::app::support
