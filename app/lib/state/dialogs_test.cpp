/*
 * Checks how GlobalState passes dialog requests to a presenter and brings the answer back, and
 * what it falls back to without a presenter or a catalogue. ScriptedPresenter answers inside the
 * call, so each test can read the result right after it. The results are nested optionals: the
 * outer one tells whether done ran at all, the inner one what it was given. The last test goes
 * through stored preferences instead, to see which locale initApp hands to the catalogue loader.
 */
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "state/global_state.h"

namespace lunvo::app {
namespace {

// Draws nothing: records what it was asked to show and closes as the test says.
class ScriptedPresenter final : public MessagePresenter {
public:
  std::vector<MessageDialog> dialogs;
  std::optional<bool> answer;
  // Needs both layers of emptiness: no value stands for a dismissed dialog, while a held std::any
  // may carry a type the caller did not ask for.
  std::optional<std::any> closeWith;
  void showMessage(const std::string&, const std::string&) override {}
  void showNotifier(const std::string&) override {}
  void showDialog(const MessageDialog& d, std::function<void(std::optional<bool>)> done) override {
    dialogs.push_back(d);
    done(answer);
  }
  void showCommonDialog(const std::any&, std::function<void(std::optional<std::any>)> done) override {
    done(closeWith);
  }
};

struct MessageCase {
  std::string name;
  GlobalState::MessageOptions options;
  std::optional<bool> answer;
  MessageDialog shown;
};

class ShowMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ShowMessageTest, ButtonsAndAnswer) {
  const MessageCase& c = GetParam();
  FakeTimers timers;
  GlobalState state(timers);
  ScriptedPresenter presenter;
  presenter.answer = c.answer;
  state.setPresenter(&presenter);
  // The brackets mark a text that went through the catalogue, so "[confirm]" in a case can't be
  // mistaken for the built-in "Confirm".
  state.setCatalogue([](std::string_view key) { return key == "cancel" ? std::string("取消") : "[" + std::string(key) + "]"; });
  std::optional<std::optional<bool>> out;
  state.showMessage("<b>body</b>", "Title", c.options, [&](std::optional<bool> r) { out = r; });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, c.answer);
  ASSERT_EQ(presenter.dialogs.size(), 1u);
  EXPECT_EQ(presenter.dialogs[0], c.shown);
}

// With cancelable false the cancel text is still filled in; just the flag changes. An own confirm
// text replaces the catalogue's and arrives without brackets.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, ShowMessageTest,
    ::testing::Values(
        MessageCase{"default_confirmed", {}, true, {"<b>body</b>", "Title", true, "取消", "[confirm]"}},
        MessageCase{"cancelled", {}, false, {"<b>body</b>", "Title", true, "取消", "[confirm]"}},
        MessageCase{"dismissed", {}, std::nullopt, {"<b>body</b>", "Title", true, "取消", "[confirm]"}},
        MessageCase{"confirm_only", {.cancelable = false}, true, {"<b>body</b>", "Title", false, "取消", "[confirm]"}},
        MessageCase{"own_confirm_text", {.confirmText = "Go"}, true, {"<b>body</b>", "Title", true, "取消", "Go"}}),
    [](const auto& info) { return info.param.name; });

TEST(Dialogs, CommonDialogGivesTheValueOfItsType) {
  FakeTimers timers;
  GlobalState state(timers);
  std::optional<std::optional<int>> out;
  state.showCommonDialog<int>(std::string("child"), [&](std::optional<int> v) { out = v; });
  // std::in_place builds an outer optional that holds an empty inner one. A bare std::nullopt
  // would mean that done was not called.
  EXPECT_EQ(out, std::optional<std::optional<int>>(std::in_place, std::nullopt)) << "nothing shows it";
  ScriptedPresenter presenter;
  state.setPresenter(&presenter);
  presenter.closeWith = std::any(7);
  state.showCommonDialog<int>(std::string("child"), [&](std::optional<int> v) { out = v; });
  EXPECT_EQ(out, std::optional<std::optional<int>>(7));
  // The pointer form of std::any_cast yields null for a string read as int, so the mismatch ends
  // as none instead of an exception.
  presenter.closeWith = std::any(std::string("seven"));
  state.showCommonDialog<int>(std::string("child"), [&](std::optional<int> v) { out = v; });
  EXPECT_EQ(out, std::optional<std::optional<int>>(std::in_place, std::nullopt)) << "a value of another type";
  presenter.closeWith.reset();
  state.showCommonDialog<int>(std::string("child"), [&](std::optional<int> v) { out = v; });
  EXPECT_EQ(out, std::optional<std::optional<int>>(std::in_place, std::nullopt)) << "dismissed";
}

TEST(Dialogs, WithoutPresenterOrCatalogue) {
  FakeTimers timers;
  GlobalState state(timers);
  std::optional<std::optional<bool>> out;
  state.showMessage("m", "t", {}, [&](std::optional<bool> r) { out = r; });
  EXPECT_EQ(out, std::optional<std::optional<bool>>(std::in_place, std::nullopt));
  EXPECT_EQ(state.text("cancel"), "Cancel");
  EXPECT_EQ(state.text("confirm"), "Confirm");
  // Has no built-in text of its own, so the key itself comes back.
  EXPECT_EQ(state.text("tip"), "tip");
}

TEST(Dialogs, InitLoadsTheCatalogueOfTheLocaleSetting) {
  QTemporaryDir dir;
  FakeTimers timers;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  Config config;
  config.appSetting.locale = "zh_CN";
  // Must be saved before initApp, which takes the locale from the stored configuration.
  ASSERT_TRUE(prefs.saveConfig(config));
  GlobalState state(timers);
  std::vector<std::optional<other::Locale>> loaded;
  state.setCatalogueLoader([&](const std::optional<other::Locale>& l) { loaded.push_back(l); });
  ASSERT_TRUE(state.initApp(10, 1280, prefs));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], (other::Locale{"zh", std::nullopt, "CN"}));
}

}  // namespace
}  // namespace lunvo::app
