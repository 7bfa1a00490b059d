// The live chat's surface in a real web view: the chat's page (the stand-in account service's
// chat script, over loopback HTTP) calls the three named handlers through the web channel;
// their effects show on the chat session. Runs under Xvfb.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include "account/testing/fake_account_service.h"
#include "common/timers.h"
#include "stand_ins.h"
#include "support/chat.h"
#include "testing/wait.h"

namespace lunvo::app::support {
namespace {

using lunvo::app::testing::waitFor;

class ChatPageTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake.running());
    ui::testing::installStandIns(engine);
    window.resize(600, 700);
    window.show();
  }
  void TearDown() override { delete widget; }

  // The chat surface for a session, as the live-chat page shows it.
  void open(ChatSession& session) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Lunvo\nChatWidget { hostPage: 'qrc:/lunvo/customer_service/host.html' }",
                      QUrl("qrc:/chat_page_test.qml"));
    QObject* made = component.beginCreate(engine.rootContext());
    ASSERT_NE(made, nullptr) << component.errorString().toStdString();
    made->setProperty("session", QVariant::fromValue<QObject*>(&session));
    component.completeCreate();
    widget = qobject_cast<QQuickItem*>(made);
    widget->setParentItem(window.contentItem());
    widget->setSize({600, 700});
  }
  QString pageScript() const { return fake.base() + "/chat/chatra.js"; }

  account::testing::FakeAccountService fake;
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* widget = nullptr;
  FakeTimers timers;
};

TEST_F(ChatPageTest, ThePageReadsTheVisitorAndReportsLoadAndAgentMessages) {
  ChatSession session({ChatProvider::chatra, "site-1"}, chatVisitor(account::UserInfo{.email = "a@b.test"}, std::nullopt),
                      {QString(), QString(), pageScript()}, timers);
  open(session);
  // onLoad (from the injection once the chat's script ran) shows the chat.
  ASSERT_TRUE(waitFor([&] { return session.stateText() == "loaded"; }, std::chrono::seconds(60)))
      << session.errorText().toStdString();
  // The page greets the visitor it read through UploadInfo, and hands the greeting back
  // through onAgentMessage.
  ASSERT_TRUE(waitFor([&] { return !session.lastAgentMessage().isEmpty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(session.lastAgentMessage().toStdString(), "Hello a@b.test, how can we help?");
  EXPECT_GE(fake.requestsTo("/chat/chatra.js").size(), 1u);
}

TEST_F(ChatPageTest, APageThatCannotLoadIsAnErrorWithItsRetry) {
  // Nothing listens on port 9 of the loopback: the Crisp page fails to load.
  ChatSession session({ChatProvider::crisp, "site-1"}, chatVisitor(std::nullopt, std::nullopt),
                      {"http://127.0.0.1:9/embed.html", pageScript(), pageScript()}, timers);
  open(session);
  ASSERT_TRUE(waitFor([&] { return session.stateText() == "error"; }, std::chrono::seconds(60)));
  EXPECT_TRUE(session.errorText().startsWith("加载错误: ")) << session.errorText().toStdString();
  EXPECT_EQ(session.retryCount(), 1);
  timers.advance(std::chrono::seconds(1));
  EXPECT_EQ(session.stateText(), "loading");  // a new web view loads again
  ASSERT_TRUE(waitFor([&] { return session.retryCount() == 2; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace lunvo::app::support

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  QtWebEngineQuick::initialize();
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
