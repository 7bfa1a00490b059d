// The shell's small parts: the single-instance lock, the route table and navigation, the
// header's pin, the command line, the saved sign-in, and the window manager's decisions.
#include <set>

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "account/api_service.h"
#include "account/secret_store.h"
#include "account/user_state.h"
#include "account_session.h"
#include "app_bridge.h"
#include "home_screens.h"
#include "main_window.h"
#include "periodic_tasks.h"
#include "screen_context.h"
#include "theme/theme_object.h"
#include "ui_text.h"
#include "view_settings.h"
#include "render_control.h"
#include "routes.h"
#include "shell_managers.h"
#include "screen_context.h"
#include "shell_options.h"
#include "single_instance_lock.h"
#include "testing/controller_fixture.h"

namespace lunvo::app::ui {
namespace {

using namespace std::chrono_literals;

// The lock belongs to the object that acquired it, not to the process: two holders in one process
// exclude each other, and destroying the first frees the path for the second.
TEST(SingleInstanceLock, SecondHolderIsRefusedUntilTheFirstEnds) {
  QTemporaryDir dir;
  const QString path = dir.filePath("data/Movetta.lock");
  // Held by pointer so that the test can end this holder while the second one is still alive.
  auto first = std::make_unique<SingleInstanceLock>();
  ASSERT_TRUE(first->acquire(path)) << "the lock file and its folder are created";
  SingleInstanceLock second;
  EXPECT_FALSE(second.acquire(path)) << "a second holder must fail at once";
  first.reset();
  EXPECT_TRUE(second.acquire(path)) << "the lock goes with its holder";
}

TEST(SingleInstanceLock, UnwritablePlaceGivesFalse) {
  SingleInstanceLock lock;
  // Folders cannot be created under /proc even by root, so this fails whichever user runs the
  // test.
  EXPECT_FALSE(lock.acquire("/proc/lunvo-no-such-dir/Movetta.lock"));
  EXPECT_FALSE(lock.held());
}

TEST(Routes, EveryRouteOfTheFrameExistsWithItsTitle) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/", "login"},           {"/home", "dashboard"},
      {"/editor", ""},          {"/login", "login"},
      {"/register", "register"}, {"/reset_password", "resetPassword"},
      {"/customer_service", "onlineCustomerService"}, {"/tickets", "myTickets"},
      {"/ticket_detail", "ticketDetail"}, {"/traffic_detail", "trafficDetail"},
      {"/change_password", "changePassword"}, {"/invite_rewards", "inviteRewards"},
      {"/orders", "orders"}, {"/plan_detail", "planDetail"}, {"/payment", "orderPayment"},
      {"/notices", "noticeCenter"}};
  ASSERT_EQ(routes().size(), expected.size());
  for (const auto& [path, key] : expected) {
    const Route* r = findRoute(path);
    ASSERT_NE(r, nullptr) << path;
    EXPECT_EQ(r->titleKey, key) << path;
    EXPECT_EQ(r->needsId, path == "/ticket_detail") << path;
  }
  EXPECT_EQ(findRoute("/editor")->title, "编辑器");
  EXPECT_EQ(findRoute("/nowhere"), nullptr);
}

// Every route opens a view that exists: every screen its own, none the placeholder.
TEST(Routes, EveryRouteResolvesToAView) {
  for (const Route& r : routes()) {
    SCOPED_TRACE(r.path);
    ASSERT_FALSE(r.view.empty());
    EXPECT_TRUE(isScreenPath(QString::fromStdString(r.view)));
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral(LUNVO_APP_SOURCE_DIR "/ui/qml/") + QString::fromStdString(r.view) +
                                  QStringLiteral(".qml")));
    EXPECT_NE(r.view, kPlaceholderView);
  }
  EXPECT_EQ(findRoute("/home")->view, "pages/HomePage");
  EXPECT_EQ(findRoute("/tickets")->view, "pages/support/TicketListPage");
  EXPECT_EQ(findRoute("/ticket_detail")->view, "pages/support/TicketDetailPage");
  EXPECT_EQ(findRoute("/notices")->view, "pages/support/NoticePage");
  EXPECT_EQ(findRoute("/orders")->view, "pages/shop/OrdersView");
}

// Stands in for the native window behind the header. It remembers the pin state it was last given,
// so isAlwaysOnTop answers as a real window would, and it records each request in order.
struct FakeHeader final : HeaderActions {
  bool onTop = false;
  std::vector<std::string> calls;
  bool isAlwaysOnTop() const override { return onTop; }
  void setAlwaysOnTop(bool on) override {
    onTop = on;
    calls.push_back(on ? "top" : "not top");
  }
  void minimize() override { calls.push_back("minimize"); }
  void startDragging() override { calls.push_back("drag"); }
  void requestClose() override { calls.push_back("close"); }
};

// Members are built in the order they are declared and destroyed in reverse: the bridge uses
// render, which uses the debouncer, which uses the timers. Reordering them would leave references
// to objects not yet built.
class BridgeTest : public ::testing::Test {
protected:
  FakeTimers timers;
  Debouncer debouncer{timers};
  RenderControl render{debouncer};
  AppBridge bridge{render, "/"};
  FakeHeader header;
};

TEST_F(BridgeTest, NavigationRefusesUnknownRoutesAndATicketWithoutItsId) {
  QSignalSpy spy(&bridge, &AppBridge::routeRequested);
  EXPECT_FALSE(bridge.navigate("/nowhere"));
  EXPECT_FALSE(bridge.navigate("/ticket_detail"));
  EXPECT_FALSE(bridge.navigate("/ticket_detail", QVariant("abc")));
  // QVariant would turn true into the number 1, so the check has to look at the type held and not
  // at whether it converts to an integer.
  EXPECT_FALSE(bridge.navigate("/ticket_detail", QVariant(true)));
  // A refusal shows in the return value alone; no route request goes out for the page to act on.
  EXPECT_EQ(spy.count(), 0);
  EXPECT_TRUE(bridge.navigate("/ticket_detail", QVariant(42)));
  EXPECT_TRUE(bridge.navigate("/home"));
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toString(), "/ticket_detail");
  // The id travels as the signal's second argument, after the path.
  EXPECT_EQ(spy.at(0).at(1).toInt(), 42);
  EXPECT_EQ(bridge.route("/editor").value("title").toString(), "编辑器");
  // An unknown path gives an empty map, which a caller can test without a separate lookup.
  EXPECT_TRUE(bridge.route("/nowhere").isEmpty());
}

// The bridge takes its pin state from the header when the header is set, and then changes both
// together on each toggle.
TEST_F(BridgeTest, PinTwiceLeavesTheWindowNotOnTop) {
  bridge.setHeaderActions(&header);
  EXPECT_FALSE(bridge.pinned());
  bridge.togglePin();
  EXPECT_TRUE(bridge.pinned());
  bridge.togglePin();
  EXPECT_FALSE(bridge.pinned()) << "the outlined pin is shown";
  EXPECT_EQ(header.calls, (std::vector<std::string>{"top", "not top"}));
  // Changed behind the bridge's back, as a window system might do; setting the header again makes
  // the bridge read it afresh.
  header.onTop = true;
  bridge.setHeaderActions(&header);
  EXPECT_TRUE(bridge.pinned()) << "the pin starts as the window system has it";
}

// A dialog request goes out as a signal carrying an id, and the answer comes back through
// dialogClosed with the same id. The first answer uses up the waiting callback, so a second close
// of that id has no effect.
TEST_F(BridgeTest, DialogAnswersReachTheirCallerOnce) {
  QSignalSpy spy(&bridge, &AppBridge::dialogRequested);
  std::vector<bool> answers;
  bridge.showMessage(DialogRequest{.title = "tip", .message = "m"}, [&](bool ok) { answers.push_back(ok); });
  ASSERT_EQ(spy.count(), 1);
  const int id = spy.at(0).at(0).toInt();
  bridge.dialogClosed(id, true);
  bridge.dialogClosed(id, false);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

// Options are given as --name=value, and an argument without dashes is taken as the link. Anything
// wrong with the command line is reported in error, which stays empty on success.
TEST(ShellOptions, GrabAndRouteOptionsAndTheLink) {
  ShellOptions o = parseShellOptions({"Lunvo", "--grab-screen=frame", "--grab-to=/tmp/x", "--route=/home",
                                      "--locale=zh_CN", "lunvo://install-config?url=https://a/b"});
  EXPECT_TRUE(o.error.isEmpty()) << o.error.toStdString();
  EXPECT_EQ(o.grabName, "frame");
  EXPECT_EQ(o.grabDir, "/tmp/x");
  EXPECT_EQ(o.route, "/home");
  EXPECT_EQ(o.locale, "zh_CN");
  EXPECT_EQ(o.link, "lunvo://install-config?url=https://a/b");
  // A grab needs both its name and a folder to write to; either one alone is not enough to run it.
  EXPECT_FALSE(parseShellOptions({"Lunvo", "--grab-screen=x"}).error.isEmpty()) << "no folder";
  EXPECT_FALSE(parseShellOptions({"Lunvo", "--bogus"}).error.isEmpty());
  EXPECT_FALSE(parseShellOptions({"Lunvo", "--route="}).error.isEmpty());
  // The tray menu has its own switch, which fills the same grabName field with a fixed name.
  EXPECT_EQ(parseShellOptions({"Lunvo", "--grab-tray-menu", "--grab-to=/d"}).grabName, "tray-menu");
}

TEST(ShellOptions, ScreenAndGrabDelay) {
  ShellOptions o = parseShellOptions({"Lunvo", "--screen=fragments/logs/LogsView", "--grab-delay=1500"});
  EXPECT_TRUE(o.error.isEmpty()) << o.error.toStdString();
  EXPECT_EQ(o.screen, "fragments/logs/LogsView");
  EXPECT_EQ(o.grabDelayMs, 1500);
  EXPECT_EQ(parseShellOptions({"Lunvo"}).grabDelayMs, 300);
  EXPECT_EQ(parseShellOptions({"Lunvo", "--report-items=/tmp/items.json"}).reportItems, "/tmp/items.json");
  EXPECT_FALSE(parseShellOptions({"Lunvo", "--report-items="}).error.isEmpty());
  for (const char* bad : {"--grab-delay=x", "--grab-delay=-1", "--grab-delay=60001"}) {
    EXPECT_FALSE(parseShellOptions({"Lunvo", bad}).error.isEmpty()) << bad;
  }
}

TEST(ShellOptions, GrabClicksInOrder) {
  ShellOptions o = parseShellOptions({"Lunvo", "--grab-click=nav:profile,settingsButton,,row:application"});
  EXPECT_TRUE(o.error.isEmpty()) << o.error.toStdString();
  EXPECT_EQ(o.grabClicks, (QStringList{"nav:profile", "settingsButton", "row:application"}));
  EXPECT_TRUE(parseShellOptions({"Lunvo"}).grabClicks.isEmpty());
  EXPECT_FALSE(parseShellOptions({"Lunvo", "--grab-click="}).error.isEmpty());
}

// Service links from banners and notices reach the host confirmation only as http or https
// with a host; a banner opens at most once per 2 seconds.
TEST(DashboardLinks, OnlyWebLinksAskForConfirmation) {
  DashboardScreen screen;
  QSignalSpy asked(&screen, &DashboardScreen::linkConfirmationRequested);
  for (const char* bad : {"", "javascript:alert(1)", "file:///etc/passwd", "lunvo://install-config?url=x",
                          "mailto:a@b.test", "https://"}) {
    screen.openNoticeLink(QString::fromUtf8(bad));
  }
  EXPECT_EQ(asked.count(), 0);
  screen.openNoticeLink("https://www.lunvo.test/status");
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked[0][1].toString().toStdString(), "www.lunvo.test");

  screen.openBanner("javascript:alert(1)");  // refused, but it was a tap
  screen.openBanner("https://www.lunvo.test/pro");
  EXPECT_EQ(asked.count(), 1) << "a second tap within 2 seconds";
}

TEST(DashboardNotice, HtmlKeptMarkdownRendered) {
  DashboardScreen screen;
  const QString html = screen.noticeHtml("<p>Hi <b>there</b></p>", "#E36419", "#000000");
  EXPECT_TRUE(html.contains("<p>Hi <b>there</b></p>"));
  EXPECT_TRUE(html.contains("a{color:#E36419;text-decoration:underline}"));
  const QString md = screen.noticeHtml("Every **yearly plan** off. [Read](https://a.test/x)", "#E36419", "#000000");
  EXPECT_FALSE(md.contains("**"));
  EXPECT_TRUE(md.contains("yearly plan"));
  EXPECT_TRUE(md.contains("font-weight:700") || md.contains("font-weight:600")) << md.toStdString();
  EXPECT_TRUE(md.contains("href=\"https://a.test/x\""));
  EXPECT_FALSE(md.contains("#0000ff")) << "links take the primary colour";
}

// A path is made of names joined by single slashes, and a name holds letters, digits and
// underscores. Since a dot is refused anywhere, neither a parent folder nor a file ending can be
// written, and refusing a colon rules out URLs.
TEST(ScreenPath, OnlyNamesUnderTheViewsFolder) {
  for (const char* good : {"fragments/logs/LogsView", "Tools", "a_b/C1"}) {
    EXPECT_TRUE(isScreenPath(good)) << good;
  }
  for (const char* bad : {"", "/abs", "../x", "a//b", "a/./b", "a/", "a.qml", "qrc:/x", "a b"}) {
    EXPECT_FALSE(isScreenPath(bad)) << bad;
  }
}

// Adds nothing to the shared fixture, but gives these tests their own suite name.
class ShellControllerTest : public testing::ControllerFixture {};

TEST_F(ShellControllerTest, UserDataRefreshDoesNothingWithoutAToken) {
  account::PreferenceSecretStore secrets(prefs);
  account::ApiService api(account::ApiSettings{}, prefs, secrets);
  account::UserState user(api, {});
  AccountSession session;
  int refreshed = 0;
  // With no token in the session the callback must not run at all, so a signed-out user causes no
  // refresh.
  refreshUserData(session, user, [&] { ++refreshed; });
  EXPECT_EQ(refreshed, 0);
  session.setToken("t");
  refreshUserData(session, user, [&] { ++refreshed; });
  EXPECT_EQ(refreshed, 1);
}

// The second argument tells whether there is a tray to return from. Hiding needs both that and
// minimizeOnExit; in any other case closing ends the application.
TEST_F(ShellControllerTest, CloseHidesWithMinimizeOnExitAndExitsWithoutIt) {
  // updateState hands over the current settings and stores what is returned, so copying them first
  // keeps the other fields unchanged.
  holders->appSettingProvider.updateState([](const AppSettingProps& p) {
    AppSettingProps s = p;
    s.minimizeOnExit = true;
    return s;
  });
  handleWindowClose(*controller, true);
  EXPECT_EQ(system.backs, 1);
  EXPECT_TRUE(system.exits.empty());
  EXPECT_EQ(tray.destroyed, 0) << "the tray icon stays";

  // No tray to come back from: closing ends the application even with minimizeOnExit on.
  handleWindowClose(*controller, false);
  // The exit is checked after the pending work has run, unlike the hide above, whose effect is
  // there as soon as the call returns.
  settle();
  // Still 1 from the first close: the second one went to exit and did not hide the window as well.
  EXPECT_EQ(system.backs, 1);
  EXPECT_EQ(system.exits, std::vector<int>{0});
  EXPECT_EQ(tray.destroyed, 1);
}

TEST_F(ShellControllerTest, CloseWithoutMinimizeOnExitExits) {
  holders->appSettingProvider.updateState([](const AppSettingProps& p) {
    AppSettingProps s = p;
    s.minimizeOnExit = false;
    return s;
  });
  handleWindowClose(*controller, true);
  settle();
  EXPECT_EQ(system.backs, 0);
  EXPECT_EQ(system.exits, std::vector<int>{0});
}

// Keeps one entry per update, so a test sees both how often the system setting was written and
// with which value.
struct FakeAutoLaunch final : AutoLaunchControl {
  std::vector<bool> updates;
  void updateStatus(bool enabled) override { updates.push_back(enabled); }
};

// The quiet time is 600 ms and each change restarts it. The changes come at 0 and 300 ms, so
// nothing is written at 899 ms, and at 900 ms the last value, false, is written once.
TEST_F(ShellControllerTest, AutoLaunchChangedTwiceWithinTheQuietTimeUpdatesOnceWithTheLast) {
  RenderControl render(debouncer);
  MainWindow window(render);
  FakeAutoLaunch autoLaunch;
  WindowManager manager(window, render, *controller, *holders, debouncer, &autoLaunch, [] { return true; });
  auto setAutoLaunch = [&](bool on) {
    holders->appSettingProvider.updateState([on](const AppSettingProps& p) {
      AppSettingProps s = p;
      s.autoLaunch = on;
      return s;
    });
  };
  setAutoLaunch(true);
  timers.advance(300ms);
  setAutoLaunch(false);
  timers.advance(599ms);
  EXPECT_TRUE(autoLaunch.updates.empty());
  timers.advance(1ms);
  EXPECT_EQ(autoLaunch.updates, std::vector<bool>{false});
}

TEST_F(ShellControllerTest, WindowEventsDriveRenderingAndSaving) {
  RenderControl render(debouncer);
  MainWindow window(render);
  WindowManager manager(window, render, *controller, *holders, debouncer, nullptr, [] { return true; });
  // Blur pauses 15 s later unless focus comes back.
  window.events().blur();
  timers.advance(10s);
  // Focus 10 s after the blur cancels the waiting pause. By 30 s the 15 s have long passed and
  // rendering is still on.
  window.events().focus();
  timers.advance(20s);
  EXPECT_TRUE(render.running());
  window.events().blur();
  timers.advance(15s);
  EXPECT_FALSE(render.running());
  // Hovering is enough to wake a paused window; it does not need focus first.
  window.events().hover();
  EXPECT_TRUE(render.running());
  // Minimising saves the preferences 600 ms later.
  (void)QFile::remove(prefs.filePath());
  // The save is put off by 600 ms: at 599 ms there is still no file, and one millisecond later
  // there is.
  window.events().minimize();
  timers.advance(599ms);
  EXPECT_FALSE(QFile::exists(prefs.filePath()));
  timers.advance(1ms);
  EXPECT_TRUE(QFile::exists(prefs.filePath()));
  // Close goes to the controller: minimizeOnExit is on by default, so back to the tray.
  window.requestClose();
  EXPECT_EQ(system.backs, 1);
}

}  // namespace
}  // namespace lunvo::app::ui

namespace lunvo::app::ui {
namespace {

// A refresh needs two things: the 20 s must have passed, which makes it due, and then a frame must
// be drawn. A window that draws nothing therefore sends no requests, however long it stays that
// way.
TEST_F(ShellControllerTest, GroupRefreshWaitsForAFrameAfterItsTwentySeconds) {
  RenderControl render(debouncer);
  MainWindow window(render);
  PeriodicTasks tasks(timers, *controller, window);
  // Counted from here because the controller may have asked for the proxies before this point.
  const auto before = handler.of(ActionMethod::getProxies).size();
  // The refresh falls due after 20 s; the further 5 s show that time alone does not start it.
  timers.advance(20s);
  timers.advance(5s);
  settle();
  EXPECT_TRUE(tasks.groupRefreshDue());
  EXPECT_EQ(handler.of(ActionMethod::getProxies).size(), before) << "no frame was drawn: the refresh waits";
  Q_EMIT window.frameDrawn();
  // The frame does not send the request at once, so time is moved on before the count is read.
  timers.advance(600ms);
  settle();
  EXPECT_EQ(handler.of(ActionMethod::getProxies).size(), before + 1);
  // This frame comes while nothing is due, so it must not add a request.
  Q_EMIT window.frameDrawn();
  timers.advance(600ms);
  settle();
  EXPECT_EQ(handler.of(ActionMethod::getProxies).size(), before + 1) << "one refresh per 20 s, not per frame";
  // Running the refresh starts the wait again, so after another 20 s the next frame brings the
  // third count, before + 2.
  timers.advance(20s);
  Q_EMIT window.frameDrawn();
  timers.advance(600ms);
  settle();
  EXPECT_EQ(handler.of(ActionMethod::getProxies).size(), before + 2) << "armed again after it ran";
}

}  // namespace
}  // namespace lunvo::app::ui

namespace lunvo::app::ui {
namespace {

TEST_F(ShellControllerTest, LocaleSettingReloadsTheCatalogueAndTheThemeFollowsTheSettings) {
  UiText text;
  theme::ThemeObject theme;
  text.load({}, other::getLocaleForString(std::string("en_US")));
  int refreshed = 0;
  // From here on the settings drive the texts and the theme: the object watches the providers and
  // passes their changes on. The callback runs after a language change, for whatever shows texts
  // built earlier.
  ViewSettings settings(*holders, text, theme, {}, [&] { ++refreshed; });
  // Creating the object with the default settings leaves the loaded English in place.
  EXPECT_EQ(text.text("rule"), "Rule");
  holders->appSettingProvider.updateState([](const AppSettingProps& p) {
    AppSettingProps s = p;
    s.locale = "zh_CN";
    return s;
  });
  EXPECT_EQ(text.text("rule"), "智能");
  EXPECT_EQ(refreshed, 1) << "the tray menu is built again in the new language";

  EXPECT_FALSE(theme.dark());
  holders->themeSettingProvider.updateState([](const ThemeProps& p) {
    ThemeProps t = p;
    t.themeMode = ThemeMode::dark;
    t.pureBlack = true;
    return t;
  });
  // A change to the provider reaches the theme within the call, with no timer to advance.
  EXPECT_TRUE(theme.dark());
  EXPECT_TRUE(theme.pureBlack());
}

// A locale given at the start is passed both to the first load and to ViewSettings. While it is
// set, a later change of the locale setting must leave the texts as they are.
TEST_F(ShellControllerTest, ForcedLocaleWinsOverTheSetting) {
  UiText text;
  theme::ThemeObject theme;
  text.load("zh_CN", other::getLocaleForString(std::string("en_US")));
  ViewSettings settings(*holders, text, theme, "zh_CN", {});
  holders->appSettingProvider.updateState([](const AppSettingProps& p) {
    AppSettingProps s = p;
    s.locale = "en_US";
    return s;
  });
  EXPECT_EQ(text.text("rule"), "智能");
}

}  // namespace
}  // namespace lunvo::app::ui
