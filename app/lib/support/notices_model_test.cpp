/*
 * Checks the notices model against a fake service and a clock that the tests advance by hand. The
 * plain tests go through tables for the format and the shown rule. The fixture tests build a
 * model, whose constructor already sends the first request, and wait for loading() to go false
 * where they need its answer.
 */
#include "support/notices_model.h"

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

std::string s(const QVariant& v) { return v.toString().toStdString(); }

TEST(NoticeFormat, MarkupIsHtmlAndTheRestMarkdown) {
  const struct {
    const char* content;
    NoticeFormat format;
  } rows[] = {
      {"<p>Hello</p>", NoticeFormat::html},
      {"<P>CAPITALS</P>", NoticeFormat::html},
      {"text before <b>bold</b> after", NoticeFormat::html},
      {"<br>", NoticeFormat::html},
      {"line one\n<div\nclass='x'>", NoticeFormat::html},  // across a line break
      {"# Title\n\n**bold** and [a link](https://x.test)", NoticeFormat::markdown},
      {"1 < 2 and 3 > 2", NoticeFormat::markdown},   // a blank after "<"
      {"a <3 b >", NoticeFormat::markdown},          // a digit after "<"
      {"<b but never closed", NoticeFormat::markdown},
      {"", NoticeFormat::markdown},
  };
  // The content is printed on a mismatch, which names the failing row.
  for (const auto& r : rows) EXPECT_EQ(noticeFormat(QString::fromUtf8(r.content)), r.format) << r.content;
}

// The type counts as well as the value: 1.0 is a float and "1" a string, so both stay hidden, as
// does a notice with no "show" at all.
TEST(NoticeFormat, ShownOnlyForTrueOrOne) {
  const std::pair<Json, bool> rows[] = {{Json{{"show", true}}, true},  {Json{{"show", 1}}, true},
                                        {Json{{"show", 0}}, false},    {Json{{"show", 2}}, false},
                                        {Json{{"show", false}}, false}, {Json{{"show", "1"}}, false},
                                        {Json{{"show", 1.0}}, false},  {Json::object(), false}};
  for (const auto& [notice, shown] : rows) EXPECT_EQ(noticeShown(notice), shown) << notice.dump();
}

class NoticesTest : public account::testing::SignedInTest {
protected:
  FakeTimers timers;
};

TEST_F(NoticesTest, ListsShownNoticesCollapsedWithTheirDefaults) {
  serve("GET", "/user/notice/fetch",
        {{"data", Json::array({{{"show", 1}, {"title", "Maintenance"}, {"content", "<p>Tonight</p>"},
                                {"created_at", 1766900000}, {"img_url", "https://img.test/a.png"}},
                               {{"show", 0}, {"title", "Hidden"}},
                               {{"show", true}, {"content", "**Markdown**"}, {"img_url", ""}}})}});
  NoticesModel m(api, timers);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); })) << m.errorText().toStdString();
  const QVariantList rows = m.notices();
  // Three are served and the one with show 0 is dropped, so row 1 is the third: it has neither
  // title nor date and gets the default title and an empty date.
  ASSERT_EQ(rows.size(), 2);
  const QVariantMap a = rows[0].toMap(), b = rows[1].toMap();
  EXPECT_EQ(s(a["title"]), "Maintenance");
  EXPECT_TRUE(a["html"].toBool());
  // The date depends on the machine's time zone, so the expected text comes from the same
  // function.
  EXPECT_EQ(s(a["date"]), noticeDateText(1766900000).toStdString());
  EXPECT_EQ(s(a["image"]), "https://img.test/a.png");
  EXPECT_EQ(s(b["title"]), "公告");
  EXPECT_FALSE(b["html"].toBool());
  EXPECT_EQ(s(b["date"]), "");  // no date chip
  EXPECT_EQ(s(b["image"]), "");
  EXPECT_FALSE(a["expanded"].toBool());
  // Row 0 is toggled twice and ends collapsed, row 1 once and ends expanded.
  m.toggle(1);
  m.toggle(0);
  m.toggle(0);
  EXPECT_FALSE(m.notices()[0].toMap()["expanded"].toBool());
  EXPECT_TRUE(m.notices()[1].toMap()["expanded"].toBool());
}

TEST_F(NoticesTest, ARefetchWithinTwoSecondsIsRefusedAndAFailureShowsItsText) {
  NoticesModel m(api, timers);
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  SignalLog notices(&m, &NoticesModel::notice);
  // The constructor's fetch opened the window at 0 ms, so 1999 ms is still inside it; the refusal
  // sends no request and the count below stays 1.
  timers.advance(1999ms);
  m.fetch();
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(s(notices[0][0]), l10n::catalogueText("noRefresh"));
  EXPECT_FALSE(m.loading());
  EXPECT_EQ(fake.requestsTo("/user/notice/fetch").size(), 1u);

  // Now exactly 2000 ms have passed since the accepted fetch; the refused one did not start a new
  // window.
  timers.advance(1ms);
  serve("GET", "/user/notice/fetch", {{"message", "Exception: down"}}, 500);
  m.fetch();
  EXPECT_TRUE(m.refreshing());
  ASSERT_TRUE(waitFor([&] { return !m.loading(); }));
  EXPECT_EQ(m.errorText().toStdString(), "down");
  EXPECT_FALSE(m.refreshing());
}

TEST_F(NoticesTest, LinksOpenOnlyAsHttpAfterTheHostIsConfirmed) {
  NoticesModel m(api, timers);
  SignalLog asks(&m, &NoticesModel::linkConfirmRequested);
  SignalLog opens(&m, &NoticesModel::openUrlRequested);
  for (const char* bad : {"", "javascript:alert(1)", "file:///etc/passwd", "lunvo://x", "https://"}) m.openLink(bad);
  EXPECT_EQ(asks.count(), 0);
  // m_confirming is still empty here, so this address cannot match it.
  m.openConfirmed("https://evil.test/");  // never asked for
  EXPECT_EQ(opens.count(), 0);
  m.openLink("https://www.lunvo.test/news?id=1");
  ASSERT_EQ(asks.count(), 1);
  EXPECT_EQ(s(asks[0][1]), "www.lunvo.test");
  // A wrong address is refused without clearing the one that waits, so the right one still opens
  // next.
  m.openConfirmed("https://other.test/");
  EXPECT_EQ(opens.count(), 0);
  m.openConfirmed(asks[0][0].toString());
  ASSERT_EQ(opens.count(), 1);
  EXPECT_EQ(s(opens[0][0]), "https://www.lunvo.test/news?id=1");
  m.openConfirmed(asks[0][0].toString());  // once per confirmation
  EXPECT_EQ(opens.count(), 1);
}

}  // namespace
}  // namespace lunvo::app::support
