#include "desktop/window_ext.h"

#include <csignal>
#include <cstdlib>

#include <QGuiApplication>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "desktop/testing/xvfb.h"
#include "testing/wait.h"

namespace lunvo::app::desktop {
namespace {
using lunvo::app::testing::waitFor;

struct Counts {
  int taskbar = 0;
  int terminate = 0;
};

// Runs the event loop for a while (timers of the code under test fire meanwhile).
void spin(std::chrono::milliseconds d) { waitFor([] { return false; }, d); }

WindowExtCallbacks counting(Counts& c) {
  return WindowExtCallbacks([&c] { ++c.taskbar; }, [&c] { ++c.terminate; });
}

TEST(WindowExt, MethodsReachEveryListenerInOrder) {
  WindowExtManager manager;
  manager.handleMethodCall("taskbarCreated");  // nobody listens: nothing happens
  std::vector<std::string> calls;
  WindowExtCallbacks first([&] { calls.push_back("first taskbar"); }, [&] { calls.push_back("first terminate"); });
  WindowExtCallbacks second([&] { calls.push_back("second taskbar"); }, [&] { calls.push_back("second terminate"); });
  manager.addListener(&first);
  manager.addListener(&second);
  manager.handleMethodCall("taskbarCreated");
  manager.handleMethodCall("shouldTerminate");
  manager.handleMethodCall("somethingElse");
  manager.removeListener(&first);
  manager.handleMethodCall("taskbarCreated");
  EXPECT_EQ(calls, (std::vector<std::string>{"first taskbar", "second taskbar", "first terminate", "second terminate",
                                             "second taskbar"}));
}

TEST(WindowExt, TerminationSignalsArriveOnTheEventLoop) {
  Counts counts;
  auto listener = counting(counts);
  {
    WindowExtManager manager;
    manager.addListener(&listener);
    ASSERT_TRUE(manager.watchTerminationSignals());
    WindowExtManager other;
    EXPECT_FALSE(other.watchTerminationSignals());  // one owner of the signals per process
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(counts.terminate, 0);  // not from inside the handler
    ASSERT_TRUE(waitFor([&] { return counts.terminate == 1; }));
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(waitFor([&] { return counts.terminate == 2; }));
  }
  // The manager is gone and the default disposition is back: a second manager may watch.
  WindowExtManager again;
  EXPECT_TRUE(again.watchTerminationSignals());
}

TEST(WindowExt, SessionEndAsksToTerminate) {
  Counts counts;
  auto listener = counting(counts);
  WindowExtManager manager;
  manager.addListener(&listener);
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  ASSERT_TRUE(app);
  manager.watchSessionEnd(*app);
  // The session manager's request, as the platform would send it (the handler never reads the
  // manager, which the platform alone can make).
  QMetaObject::invokeMethod(app, "commitDataRequest", Qt::DirectConnection,
                            Q_ARG(QSessionManager&, *reinterpret_cast<QSessionManager*>(app)));
  EXPECT_EQ(counts.terminate, 1);
}

TEST(WindowExt, TrayAvailableAgainMeansTaskbarCreated) {
  Counts counts;
  auto listener = counting(counts);
  WindowExtManager manager;
  manager.addListener(&listener);
  bool available = true;
  manager.watchTrayAvailability([&] { return available; }, std::chrono::milliseconds(10));
  spin(std::chrono::milliseconds(60));
  EXPECT_EQ(counts.taskbar, 0);  // there from the start: no appearance
  available = false;
  spin(std::chrono::milliseconds(60));
  EXPECT_EQ(counts.taskbar, 0);
  available = true;
  ASSERT_TRUE(waitFor([&] { return counts.taskbar == 1; }));
}

// Takes the tray selection of screen 0 as a tray host does.
class FakeTrayHost {
public:
  explicit FakeTrayHost(const QString& display) {
    m_c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, sizeof name - 1, name), nullptr);
    m_atom = atom->atom;
    std::free(atom);
  }
  ~FakeTrayHost() { xcb_disconnect(m_c); }
  void take() {
    xcb_window_t w = xcb_generate_id(m_c);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(m_c, w, m_atom, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));  // round trip: done
  }

private:
  xcb_connection_t* m_c;
  xcb_atom_t m_atom;
};

TEST(WindowExt, ANewTrayHostOnTheXServerMeansTaskbarCreated) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  FakeTrayHost host(x.display());
  host.take();  // a tray host before the application: not an appearance
  Counts counts;
  auto listener = counting(counts);
  WindowExtManager manager;
  manager.addListener(&listener);
  ASSERT_TRUE(manager.watchTrayHost(x.display(), std::chrono::milliseconds(20)));
  spin(std::chrono::milliseconds(200));
  EXPECT_EQ(counts.taskbar, 0);
  host.take();  // the host restarted: a new window owns the selection
  ASSERT_TRUE(waitFor([&] { return counts.taskbar == 1; }));
  spin(std::chrono::milliseconds(100));
  EXPECT_EQ(counts.taskbar, 1);
}

TEST(WindowExt, NoXServerMeansNoTrayHostWatch) {
  WindowExtManager manager;
  EXPECT_FALSE(manager.watchTrayHost(":9999"));
}

}  // namespace
}  // namespace lunvo::app::desktop
