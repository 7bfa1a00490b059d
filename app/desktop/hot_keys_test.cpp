/*
 * Tests the hot-key code from the usage table up to whole key presses. The table and mask tests
 * are plain lookups. The HotKeysOnX tests start an X server of their own, register keys through
 * GlobalHotKeys or HotKeyManager, and send presses from a separate xdotool process, so the events
 * pass through the server. Handlers run while waitFor turns the event loop, so a press is followed
 * by a wait for its effect, or by settle when nothing should happen. The last test hides DISPLAY
 * instead and looks at the log.
 */
#include <cstdlib>

#include <sys/resource.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "desktop/global_hot_keys.h"
#include "desktop/hot_key_manager.h"
#include "desktop/hot_key_table.h"
#include "desktop/testing/xvfb.h"
#include "platform/log.h"
#include "testing/wait.h"

namespace lunvo::app::desktop {
namespace {
using lunvo::app::testing::waitFor;
using KM = KeyboardModifier;

// Bare usages, without the page. Letters count from 0x04 for a, so j, the tenth, is 0x04 + 9 =
// 0x0D; function keys count from 0x3A, so F5 is 0x3A + 4 = 0x3E.
constexpr std::int64_t kUsageJ = 0x0D;
constexpr std::int64_t kUsageK = 0x0E;
constexpr std::int64_t kUsageF5 = 0x3E;

struct UsageCase {
  // Becomes part of the test's name, where gtest takes letters, digits and underscores.
  const char* name;
  std::int64_t usage;
  // None means that the lookup has to refuse the usage.
  std::optional<std::uint32_t> keysym;
};
class UsageTableTest : public ::testing::TestWithParam<UsageCase> {};
TEST_P(UsageTableTest, MapsUsbHidUsagesToKeysyms) { EXPECT_EQ(keysymForUsbHidUsage(GetParam().usage), GetParam().keysym); }
// Several rows sit at the ends of computed ranges, where an offset error shows: 0x1D gives 0x61 +
// 0x19 = 0x7a, 0x45 gives 0xffbe + 0x0B = 0xffc9. Both zeros follow nine in HID order but precede
// one among keysyms, so they lie outside those ranges. The paged rows check that page 7 is
// stripped (0x0007003E becomes 0x3E) and page 0x0C refused.
INSTANTIATE_TEST_SUITE_P(Keys, UsageTableTest,
                         ::testing::Values(UsageCase{"a", 0x04, 0x61}, UsageCase{"z", 0x1D, 0x7a},
                                           UsageCase{"one", 0x1E, 0x31}, UsageCase{"nine", 0x26, 0x39},
                                           UsageCase{"zero", 0x27, 0x30}, UsageCase{"enter", 0x28, 0xff0d},
                                           UsageCase{"space", 0x2C, 0x20}, UsageCase{"f1", 0x3A, 0xffbe},
                                           UsageCase{"f12", 0x45, 0xffc9}, UsageCase{"f13", 0x68, 0xffca},
                                           UsageCase{"delete", 0x4C, 0xffff}, UsageCase{"up", 0x52, 0xff52},
                                           UsageCase{"kp1", 0x59, 0xffb1}, UsageCase{"kp0", 0x62, 0xffb0},
                                           UsageCase{"paged_a", 0x00070004, 0x61},
                                           UsageCase{"paged_f5", 0x0007003E, 0xffc2},
                                           UsageCase{"consumer_page", 0x000C00E9, std::nullopt},
                                           UsageCase{"reserved", 0x00, std::nullopt},
                                           UsageCase{"error_roll_over", 0x01, std::nullopt},
                                           UsageCase{"left_control", 0xE0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModifierMask, EachModifierHasItsXMaskAndFnHasNone) {
  EXPECT_EQ(modifierMask(std::set{KM::control, KM::alt}), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
  EXPECT_EQ(modifierMask(std::set{KM::shift, KM::meta, KM::capsLock}),
            XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4 | XCB_MOD_MASK_LOCK);
  // One modifier without a mask voids the whole set; leaving out just Fn would turn Ctrl+Fn into
  // plain Ctrl and grab a different chord.
  EXPECT_EQ(modifierMask(std::set{KM::control, KM::fn}), std::nullopt);
}

// gtest builds a new fixture for each test, so grabs and lock states end with that test's server.
// The locals of a test body are gone before m_x is, so their connections close first.
class HotKeysOnX : public ::testing::Test {
protected:
  // A fatal failure here makes gtest skip the test body.
  void SetUp() override { ASSERT_FALSE(m_x.display().isEmpty()) << "Xvfb did not start"; }

  // Sends keys with the XTEST extension, as a user's keyboard would.
  void press(const QStringList& keys) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child alone; the DISPLAY of the test process stays as it is.
    env.insert("DISPLAY", m_x.display());
    p.setProcessEnvironment(env);
    p.start("xdotool", QStringList{"key", "--delay", "20"} + keys);
    // Also false when xdotool cannot be started. A failed ASSERT returns from press alone: the
    // calling test carries on with the failure recorded.
    ASSERT_TRUE(p.waitForFinished(5000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }
  // The condition never holds, so this runs the loop for the full 200 ms and gives an unwanted
  // handler time to show up.
  void settle() { waitFor([] { return false; }, std::chrono::milliseconds(200)); }

  testing::Xvfb m_x;
};

TEST_F(HotKeysOnX, ARegisteredKeyRunsItsHandlerOnlyWithItsModifiers) {
  auto keys = GlobalHotKeys::open(m_x.display());
  ASSERT_TRUE(keys);
  int k = 0, f5 = 0;
  ASSERT_TRUE(keys->registerHotKey("k", kUsageK, {KM::control, KM::alt}, [&] { ++k; }));
  // The paged form, as the records store it, beside the bare form used for K.
  ASSERT_TRUE(keys->registerHotKey("f5", 0x0007003E, {KM::control, KM::shift}, [&] { ++f5; }));
  press({"ctrl+alt+k"});
  ASSERT_TRUE(waitFor([&] { return k == 1; }, std::chrono::seconds(5)));
  // Each chord is one modifier away from a registered one: Alt missing, Control missing, Shift too
  // many, Shift missing.
  press({"ctrl+k", "alt+k", "ctrl+alt+shift+k", "ctrl+F5"});
  settle();
  EXPECT_EQ(k, 1);
  EXPECT_EQ(f5, 0);
  press({"ctrl+shift+F5"});
  ASSERT_TRUE(waitFor([&] { return f5 == 1; }, std::chrono::seconds(5)));
  // A lit Num Lock or Caps Lock light does not switch the keys off.
  press({"Num_Lock", "ctrl+alt+k", "Num_Lock", "Caps_Lock", "ctrl+alt+k", "Caps_Lock"});
  // One run from the first press and one under each lock make 3. Each lock key is tapped twice, so
  // it is off again for what follows.
  ASSERT_TRUE(waitFor([&] { return k == 3; }, std::chrono::seconds(5)));

  keys->unregisterAll();
  EXPECT_EQ(keys->size(), 0u);
  // The same chords as before must now leave both counters where they were.
  press({"ctrl+alt+k", "ctrl+shift+F5"});
  settle();
  EXPECT_EQ(k, 3);
  EXPECT_EQ(f5, 1);
}

TEST_F(HotKeysOnX, UnknownKeysAndFnAreRefused) {
  auto keys = GlobalHotKeys::open(m_x.display());
  ASSERT_TRUE(keys);
  // The modifier is fine, but a usage of page 0x0C has no keysym.
  EXPECT_FALSE(keys->registerHotKey("x", 0x000C00E9, {KM::control}, [] {}));
  EXPECT_FALSE(keys->registerHotKey("y", kUsageK, {KM::fn}, [] {}));
  EXPECT_EQ(keys->size(), 0u);
}

// Another program holding ctrl+alt+J: our grab of it is refused, the other keys still work.
TEST_F(HotKeysOnX, ARefusedGrabIsSkippedAndTheOthersWork) {
  // A second client of the same server. X grants a given key and modifier grab on a window to one
  // client at a time and answers the next one with an error.
  xcb_connection_t* other = xcb_connect(m_x.display().toLocal8Bit().constData(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(other);
  // The list is allocated for the caller and ends with XCB_NO_SYMBOL, since one keysym can sit on
  // several keycodes.
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, 0x6a);  // j
  ASSERT_TRUE(codes && codes[0] != XCB_NO_SYMBOL);
  // The checked call waits for the server's answer, so the grab is in force before the manager
  // asks for the same chord. Null means success.
  xcb_generic_error_t* err = xcb_request_check(
      other, xcb_grab_key_checked(other, 1, screen->root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, codes[0],
                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(err, nullptr);
  std::free(codes);

  // Declared before the manager, whose callback refers to it, so that it outlives the manager.
  std::vector<HotAction> ran;
  HotKeyManager manager(GlobalHotKeys::open(m_x.display()), [&](HotAction a) { ran.push_back(a); });
  ASSERT_TRUE(manager.available());
  manager.setActions({
      {.action = HotAction::start, .key = kUsageJ, .modifiers = {KM::control, KM::alt}},  // held by the other
      {.action = HotAction::view, .key = kUsageK, .modifiers = {KM::control, KM::alt}},
      {.action = HotAction::mode, .key = kUsageF5, .modifiers = {}},                     // no modifier: skipped
      {.action = HotAction::tun, .key = std::nullopt, .modifiers = {KM::control}},       // no key: skipped
  });
  // Of the four entries, start is refused by the server and two are skipped, which leaves view.
  EXPECT_EQ(manager.registeredCount(), 1u);
  press({"ctrl+alt+k"});
  ASSERT_TRUE(waitFor([&] { return ran.size() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(ran, std::vector<HotAction>{HotAction::view});
  press({"ctrl+alt+j", "F5"});
  settle();
  EXPECT_EQ(ran.size(), 1u);
  // The symbol table belongs to the connection, so it is freed before the disconnect.
  xcb_key_symbols_free(syms);
  xcb_disconnect(other);
}

TEST_F(HotKeysOnX, AChangedListReplacesEveryRegistration) {
  std::vector<HotAction> ran;
  HotKeyManager manager(GlobalHotKeys::open(m_x.display()), [&](HotAction a) { ran.push_back(a); });
  ValueHolder<std::vector<HotKeyAction>> holder(
      [] {
        return std::make_shared<const std::vector<HotKeyAction>>(std::vector<HotKeyAction>{
            {.action = HotAction::proxy, .key = kUsageK, .modifiers = {KM::control, KM::alt}}});
      },
      [](const auto&) {});
  manager.listen(holder);
  EXPECT_EQ(manager.registeredCount(), 1u);  // the current list at once
  holder.set(std::vector<HotKeyAction>{{.action = HotAction::tun, .key = kUsageJ, .modifiers = {KM::control, KM::alt}}});
  EXPECT_EQ(manager.registeredCount(), 1u);
  // The count is 1 before and after the change, so it cannot tell which key is held; the presses
  // can. K of the old list must do nothing and J must run tun.
  press({"ctrl+alt+k", "ctrl+alt+j"});
  ASSERT_TRUE(waitFor([&] { return !ran.empty(); }, std::chrono::seconds(5)));
  settle();
  EXPECT_EQ(ran, std::vector<HotAction>{HotAction::tun});
}

// User plus system time of the whole process. Time spent asleep in a poll does not count, which is
// what tells an idle loop from a spinning one.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(HotKeysOnX, AnXServerThatEndsLeavesNoBusyLoop) {
  auto keys = GlobalHotKeys::open(m_x.display());
  ASSERT_TRUE(keys);
  ASSERT_TRUE(keys->registerHotKey("k", kUsageK, {KM::control, KM::alt}, [] {}));
  m_x.stop();
  settle();
  EXPECT_FALSE(keys->connected());
  // Read after settle, so the work of noticing the lost server is not measured.
  double before = cpuSeconds();
  waitFor([] { return false; }, std::chrono::milliseconds(500));
  // The idle loop polls in 20 ms steps; a socket that keeps waking it would burn the half second.
  EXPECT_LT(cpuSeconds() - before, 0.25);
  // Registering over the dead connection has to report failure.
  EXPECT_FALSE(keys->registerHotKey("j", kUsageJ, {KM::control, KM::alt}, [] {}));
}

TEST(HotKeyManager, WithoutX11NothingIsRegisteredAndTheLogSaysSo) {
  EXPECT_TRUE(x11HotKeysAvailable("xcb", ""));
  // Wayland is refused even with DISPLAY set, as it often is through Xwayland.
  EXPECT_FALSE(x11HotKeysAvailable("wayland", ":0"));
  EXPECT_FALSE(x11HotKeysAvailable("wayland-egl", ":0"));
  EXPECT_TRUE(x11HotKeysAvailable("offscreen", ":5"));
  EXPECT_FALSE(x11HotKeysAvailable("offscreen", ""));

  QByteArray display = qgetenv("DISPLAY");
  // Hides the desktop's own X server from create, which would otherwise open it; the saved value
  // is put back below for later tests.
  qunsetenv("DISPLAY");
  std::vector<std::string> lines;
  commonPrint().setConsole([&](const std::string& line) { lines.push_back(line); });
  int runs = 0;
  auto manager = HotKeyManager::create([&](HotAction) { ++runs; });
  // The sink refers to the local list, so it is taken out before that list goes away.
  commonPrint().setConsole({});
  if (!display.isEmpty()) { qputenv("DISPLAY", display); }
  EXPECT_FALSE(manager->available());
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("[Movetta] ") + kHotKeysUnavailableLog), lines.end());
  manager->setActions({{.action = HotAction::start, .key = kUsageK, .modifiers = {KM::control}}});
  EXPECT_EQ(manager->registeredCount(), 0u);
}

}  // namespace
}  // namespace lunvo::app::desktop
