/*
 * Checks the support chat from the choice of a provider to the page that shows it. A configuration
 * and a visitor record go into a ChatSession, whose named calls, load results and probe answers
 * move it between "loading", "loaded" and "error". ChatPage sits above that: it builds a session
 * once some configuration names a chat, and shows an error text otherwise. Time comes from
 * FakeTimers, so retries run only when a test advances the clock. Signals are recorded by
 * SignalLog, whose rows are indexed first by emission and then by argument.
 */
#include "support/chat.h"

#include <gtest/gtest.h>

#include "account/config_service.h"
#include "l10n/catalogue_hooks.h"
#include "testing/signal_log.h"

namespace lunvo::app::support {
namespace {

using lunvo::app::testing::SignalLog;
using namespace std::chrono_literals;

// The Crisp id comes first and is a plain string; the Chatra id may be absent altogether, which
// the tests treat like an empty one.
account::RemoteConfig config(std::string crisp, std::optional<std::string> chatra) {
  account::RemoteConfig c;
  c.crisp = std::move(crisp);
  c.chatra = std::move(chatra);
  return c;
}

// The order is the rule here: a Chatra id wins even when a Crisp id is present, and an empty id
// counts as none. No configuration at all and one with two empty ids both give nullopt.
TEST(ChatChoice, ChatraWinsThenCrispThenNothing) {
  EXPECT_EQ(pickProvider(config("crisp-id", "chatra-id")), (ChatChoice{ChatProvider::chatra, "chatra-id"}));
  EXPECT_EQ(pickProvider(config("crisp-id", std::nullopt)), (ChatChoice{ChatProvider::crisp, "crisp-id"}));
  EXPECT_EQ(pickProvider(config("crisp-id", "")), (ChatChoice{ChatProvider::crisp, "crisp-id"}));
  EXPECT_EQ(pickProvider(config("", "")), std::nullopt);
  EXPECT_EQ(pickProvider(std::nullopt), std::nullopt);
}

// Covers both shapes of the record. A guest gets a fixed name and just the platform entry; a user
// with a subscription is named by the email and gains the plan, expiry and traffic entries.
TEST(ChatVisitorRecord, NamesSessionDataAndOrder) {
  const ChatVisitor guest = chatVisitor(std::nullopt, std::nullopt);
  EXPECT_EQ(guest.name, "用户");
  EXPECT_EQ(guest.email, "");
  ASSERT_EQ(guest.sessionData.size(), 1u);
  EXPECT_EQ(guest.sessionData[0], (std::pair<std::string, std::string>{"platform", "Windows"}));

  account::SubscribeInfo sub = account::SubscribeInfo::empty();
  sub.plan.name = "Pro";
  // 1073741824 is 1024 * 1024 * 1024 bytes, so the limit reads "1.00 GB": the unit is binary, not
  // 10^9. With u and d at 0 the used traffic still appears, as "0.00 GB".
  sub.transferEnable = 1073741824;
  sub.u = 0;
  sub.d = 0;
  const ChatVisitor v = chatVisitor(account::UserInfo{.email = "a@b.test"}, sub);
  EXPECT_EQ(v.name, "a@b.test");
  const std::vector<std::pair<std::string, std::string>> want = {{"platform", "Windows"},
                                                                 {"plan_name", "Pro"},
                                                                 {"expired_at", l10n::catalogueText("noExpired")},
                                                                 {"transfer_enable", "1.00 GB"},
                                                                 {"used_traffic", "0.00 GB"}};
  // Comparing vectors of pairs checks the order of the entries as well as their values; a map
  // would lose the order that the JSON text below depends on.
  EXPECT_EQ(v.sessionData, want);
  // The record keeps its keys in order, the session data too.
  EXPECT_EQ(visitorRecord("site", v),
            "{\"webid\":\"site\",\"name\":\"a@b.test\",\"email\":\"a@b.test\",\"session_data\":{\"platform\":"
            "\"Windows\",\"plan_name\":\"Pro\",\"expired_at\":\"" + l10n::catalogueText("noExpired") +
                "\",\"transfer_enable\":\"1.00 GB\",\"used_traffic\":\"0.00 GB\"}}");
  // Texts are JSON strings in every script: a quote in a plan name cannot end the string.
  sub.plan.name = "x\"</script>';alert(1)//";
  // The plan name has to appear in its dumped form, where the inner quote carries a backslash. The
  // next search is for the same characters without that backslash, which would end the string
  // early.
  const std::string script = crispInjection("id", chatVisitor(std::nullopt, sub), "https://l.test/l.js");
  EXPECT_NE(script.find(Json(sub.plan.name).dump()), std::string::npos);
  EXPECT_EQ(script.find("x\"</script>"), std::string::npos);
}

// In the answers, argument 1 is the number passed to request() and argument 2 tells whether it was
// granted. Requests queue up: one is asked at a time, and an answer brings up the next.
TEST(ChatPermissionRule, NothingIsGrantedWithoutTheUsersAllow) {
  ChatPermissions p;
  SignalLog asks(&p, &ChatPermissions::askRequested);
  SignalLog answers(&p, &ChatPermissions::answered);
  const QUrl page("https://chat.lunvo.test/embed");
  // What the dialog cannot name, or a page without a host, is refused at once.
  p.request(page, 6, ChatPermission::other);
  // A data: URL has no host, so the dialog would have no site to show. It is refused although the
  // camera is a permission the dialog can name.
  p.request(QUrl("data:text/html,x"), 1, ChatPermission::camera);
  ASSERT_EQ(answers.count(), 2);
  EXPECT_FALSE(answers[0][2].toBool());
  EXPECT_FALSE(answers[1][2].toBool());
  EXPECT_EQ(asks.count(), 0);

  // Two requests in a row: the camera is asked about now, the location waits until the camera has
  // its answer.
  p.request(page, 1, ChatPermission::camera);
  p.request(page, 3, ChatPermission::location);
  ASSERT_EQ(asks.count(), 1);  // one dialog at a time
  EXPECT_EQ(asks[0][0].toString().toStdString(), l10n::catalogueText("permissionCamera"));
  EXPECT_EQ(asks[0][1].toString().toStdString(), "chat.lunvo.test");
  // Denying answers request 1 and opens the dialog for request 3 in the same call, so no event
  // loop has to run before the checks below.
  p.deny();
  ASSERT_EQ(answers.count(), 3);
  EXPECT_EQ(answers[2][1].toInt(), 1);
  EXPECT_FALSE(answers[2][2].toBool());
  ASSERT_EQ(asks.count(), 2);
  EXPECT_EQ(asks[1][0].toString().toStdString(), l10n::catalogueText("permissionLocation"));
  p.allow();
  ASSERT_EQ(answers.count(), 4);
  EXPECT_EQ(answers[3][1].toInt(), 3);
  EXPECT_TRUE(answers[3][2].toBool());
  p.allow();  // no request left: nothing
  EXPECT_EQ(answers.count(), 4);
  EXPECT_EQ(p.waiting(), 0u);
  // Each kind the dialog can ask about needs a name key. ChatPermission::other is left out because
  // it is refused before a dialog opens.
  for (auto k : {ChatPermission::camera, ChatPermission::microphone, ChatPermission::cameraAndMicrophone,
                 ChatPermission::location, ChatPermission::screen, ChatPermission::screenAndAudio}) {
    EXPECT_FALSE(permissionNameKey(k).empty());
  }
}

// The caller owns the returned session and wraps it in a unique_ptr. The tests declare their
// timers before it, so the timers are destroyed after the session that was given them.
ChatSession* session(FakeTimers& timers, ChatProvider provider = ChatProvider::chatra) {
  return new ChatSession({provider, "site-1"}, chatVisitor(account::UserInfo{.email = "a@b.test"}, std::nullopt),
                         {"https://embed.test/chat/", "https://l.test/l.js", "https://c.test/chatra.js"}, timers);
}

// call() is the entry for the page's named handlers. UploadInfo returns the visitor record as
// text, onAgentMessage and onLoad change the session, and an unknown name returns an empty string.
TEST(ChatSessionState, HandlersAnswerAndChangeTheState) {
  FakeTimers timers;
  std::unique_ptr<ChatSession> s(session(timers));
  SignalLog loaded(s.get(), &ChatSession::loaded);
  SignalLog agent(s.get(), &ChatSession::agentMessage);
  EXPECT_EQ(s->call("UploadInfo", {}).toStdString(),
            visitorRecord("site-1", chatVisitor(account::UserInfo{.email = "a@b.test"}, std::nullopt)));
  EXPECT_EQ(s->stateText(), "loading");
  s->call("onAgentMessage", {});  // no argument: nothing
  EXPECT_EQ(agent.count(), 0);
  // The first argument is the message text; the extra number does not keep it from being accepted.
  s->call("onAgentMessage", {QString("Hello from support"), 2});
  ASSERT_EQ(agent.count(), 1);
  EXPECT_EQ(s->lastAgentMessage(), "Hello from support");
  s->call("onLoad", {});
  EXPECT_EQ(s->stateText(), "loaded");
  EXPECT_EQ(loaded.count(), 1);
  EXPECT_TRUE(s->call("somethingElse", {}).isEmpty());
  // Records that arrive later reach the next call.
  const ChatVisitor later = chatVisitor(account::UserInfo{.email = "c@d.test"}, std::nullopt);
  s->setVisitor(later);
  EXPECT_EQ(s->call("UploadInfo", {}).toStdString(), visitorRecord("site-1", later));
  // After dispose() the handlers stay callable but do nothing: UploadInfo returns an empty string
  // and a late agent message raises no signal.
  s->dispose();
  EXPECT_TRUE(s->call("UploadInfo", {}).isEmpty());
  s->call("onAgentMessage", {QString("late")});
  EXPECT_EQ(agent.count(), 1);
}

// The n-th failure waits n seconds before the session loads again, and a fourth gets no retry.
TEST(ChatSessionState, ThreeAutomaticRetriesAfterOneTwoAndThreeSeconds) {
  FakeTimers timers;
  std::unique_ptr<ChatSession> s(session(timers));
  for (int n = 1; n <= 3; ++n) {
    s->loadFinished(false, "net::ERR_FAILED");
    EXPECT_EQ(s->stateText(), "error");
    EXPECT_EQ(s->errorText().toStdString(), "加载错误: net::ERR_FAILED");
    EXPECT_EQ(s->retryCount(), n);
    // Stops one millisecond short of the delay and then steps onto it. For n = 2 the state is
    // still "error" at 1999 ms and "loading" at 2000 ms.
    timers.advance(std::chrono::milliseconds(n * 1000 - 1));
    EXPECT_EQ(s->stateText(), "error") << n;
    timers.advance(1ms);
    EXPECT_EQ(s->stateText(), "loading") << n;
    EXPECT_TRUE(s->errorText().isEmpty());
  }
  // The fourth failure comes from the injected script instead of the page load. Both kinds share
  // one retry count, but the text differs: the "error: " prefix is dropped and another lead-in is
  // used.
  s->injected("error: TypeError: x");
  EXPECT_EQ(s->errorText().toStdString(), "加载失败: TypeError: x");
  EXPECT_FALSE(s->canRetry());
  EXPECT_EQ(timers.pending(), 0u);  // the fourth error stays
  timers.advance(10s);
  EXPECT_EQ(s->stateText(), "error");
  // A late onLoad does not hide the error.
  s->call("onLoad", {});
  EXPECT_EQ(s->stateText(), "error");
}

// The return value tells whether the script has to be injected: true for "need_inject" alone.
// "pending" leaves the session loading, while "same" marks it loaded.
TEST(ChatSessionState, TheProbeDecides) {
  FakeTimers timers;
  std::unique_ptr<ChatSession> s(session(timers));
  EXPECT_FALSE(s->probed("pending"));
  EXPECT_EQ(s->stateText(), "loading");
  EXPECT_TRUE(s->probed("need_inject"));
  EXPECT_FALSE(s->probed("same"));
  EXPECT_EQ(s->stateText(), "loaded");
  std::unique_ptr<ChatSession> crisp(session(timers, ChatProvider::crisp));
  // Crisp opens an embed page with the site id in the query. Chatra has no start address, so its
  // session returns an empty one.
  EXPECT_EQ(crisp->startUrl().toStdString(), "https://embed.test/chat/?website_id=site-1");
  EXPECT_TRUE(s->startUrl().isEmpty());
  EXPECT_TRUE(crisp->injection().contains("https://l.test/l.js"));
  EXPECT_TRUE(s->injection().contains("https://c.test/chatra.js"));
}

// The first callback gives the configuration already at hand, the second starts a fresh read. The
// test keeps that read's completion in pending and so decides when, and with what, it ends.
TEST(ChatPageChoice, ReadsTheConfigurationOnceWhenNoneNamesAChat) {
  FakeTimers timers;
  int reads = 0;
  std::optional<std::expected<account::RemoteConfig, std::string>> next;
  std::function<void(std::expected<account::RemoteConfig, std::string>)> pending;
  ChatPage page([] { return std::optional<account::RemoteConfig>(config("", "")); },
                [&](auto done) {
                  ++reads;
                  pending = std::move(done);
                },
                chatVisitor(std::nullopt, std::nullopt), {}, timers);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(page.session(), nullptr);
  // The fresh configuration names no chat either, which ends in an error text. It starts no
  // further read: the count only reaches 2 after initChat() is called again.
  pending(config("", ""));
  EXPECT_EQ(page.errorText().toStdString(),
            l10n::catalogueText("lodingFailed") + ": " + l10n::catalogueText("noFoundSubscription"));
  page.initChat();
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(page.errorText().isEmpty());  // stays while the read runs
  pending(std::unexpected(std::string("ConfigError(CONFIG_ERROR): all failed")));
  EXPECT_EQ(page.errorText().toStdString(), l10n::catalogueText("lodingFailed") + ": ConfigError(CONFIG_ERROR): all failed");
  page.initChat();
  // A usable id clears the earlier error and creates the session; with the Crisp id alone,
  // chatra() is false.
  pending(config("crisp-id", std::nullopt));
  EXPECT_TRUE(page.errorText().isEmpty());
  ASSERT_NE(page.session(), nullptr);
  EXPECT_FALSE(page.session()->chatra());
}

}  // namespace
}  // namespace lunvo::app::support
