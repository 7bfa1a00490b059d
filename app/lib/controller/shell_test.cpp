/*
 * Checks the controller's log export, update dialogs, incoming links, page changes and delayed
 * updates against fakes that answer at once. ShellTest puts the fakes into the services before it
 * builds the controller; a test then calls the controller and reads what the fakes, the dialogs
 * and the holders recorded. Delayed updates run on timers that the test advances by hand, whereas
 * the export really uses the thread pool and has to be waited for. The update results are a table
 * of manifests with the dialogs, notices and opened links each should lead to.
 */
#include "testing/controller_fixture.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;
using testing::ControllerFixture;

// Keeps what was offered and answers before saveFile returns; choose set to false plays a user who
// cancels.
struct FakePicker final : FileSaver {
  std::optional<std::string> name;
  QByteArray bytes;
  bool choose = true;
  void saveFile(const std::string& suggested, const QByteArray& b, std::function<void(Result<bool>)> done) override {
    name = suggested;
    bytes = b;
    done(choose);
  }
};

// Keeps the listener so that a test can deliver a link by calling handler. opened records the
// calls to open, so an empty list means the controller stopped at an earlier check.
struct FakeLinks final : LinkService {
  std::function<void(const std::string&)> handler;
  bool openable = true;
  std::vector<std::string> opened;
  void listen(std::function<void(const std::string&)> h) override { handler = std::move(h); }
  bool canOpen(const std::string&) override { return openable; }
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
};

// Both kinds of movement go into one list, so a test sees their order as well as their kind, for
// example "jump 1" and then "animate 2 300".
struct FakeNavigator final : PageNavigator {
  std::vector<std::string> calls;
  bool hasPageController() override { return true; }
  void jumpToPage(int i) override { calls.push_back("jump " + std::to_string(i)); }
  void animateToPage(int i, std::chrono::milliseconds d) override {
    calls.push_back("animate " + std::to_string(i) + " " + std::to_string(d.count()));
  }
  bool canPop() override { return false; }
  void popToFirst() override { calls.push_back("pop"); }
};

class ShellTest : public ControllerFixture {
protected:
  // makeController comes last so that the controller is built with the fakes already in its
  // services.
  void SetUp() override {
    services.picker = &picker;
    services.links = &links;
    services.navigator = &navigator;
    // The counter makes each lookup return a different address, which shows both how many lookups
    // ran and which one set the value.
    services.localIpAddress = [this] { return "192.168.1." + std::to_string(++ipCalls); };
    makeController();
  }
  // The answer arrives through a pool thread and a queued call, so this waits for it. A time-out
  // becomes an error, which keeps it apart from the false of a cancelled picker.
  Result<bool> exportNow() {
    std::optional<Result<bool>> out;
    controller->exportLogs([&](Result<bool> r) { out = r; });
    if (!testing::waitFor([&] { return out.has_value(); })) { return std::unexpected(std::string("no answer")); }
    return *out;
  }
  FakePicker picker;
  FakeLinks links;
  FakeNavigator navigator;
  int ipCalls = 0;
};

TEST_F(ShellTest, AddLogDoesNotNotifyButExportSeesIt) {
  int notified = 0;
  QObject::connect(&holders->logsProvider, &HolderBase::changed, [&] { ++notified; });
  controller->addLog(Log{LogLevel::error, "password=hunter2 at https://sub.example/api/v1/client?token=abc"});
  controller->addLog(Log{LogLevel::info, "second"});
  EXPECT_EQ(notified, 0);
  // Both entries are visible through the holder although it signalled nothing, because addLog
  // writes into the storage the holder's value shares.
  EXPECT_EQ(holders->logsProvider.value().size(), 2u);
  auto r = exportNow();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(picker.name->starts_with("Lunvo加速_"));
  std::string text = picker.bytes.toStdString();
  auto lines = QString::fromStdString(text).split('\n');
  // Two entries must give exactly two parts; a trailing newline would make split return a third,
  // empty one.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith("Log{logLevel: LogLevel.error, payload: "));
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "exported lines are sanitised";
  EXPECT_EQ(text.find("token=abc"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(lines[1].toStdString(), logsanitize::apply(holders->logsProvider.value()[1].toString()));
}

// An empty list still reaches the picker, with no bytes. Cancelling is a successful result that
// holds false, hence the separate checks of r and *r.
TEST_F(ShellTest, ExportEmptyListOffersEmptyFileAndCancelGivesFalse) {
  auto r = exportNow();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(picker.bytes.isEmpty());
  picker.choose = false;
  r = exportNow();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// One row of the table: the manifest, the error flag and the user's answer go in; the dialogs,
// notices and opened links are what must come out.
struct UpdateCase {
  const char* name;
  std::optional<Json> data;
  bool handleError;
  bool confirm;
  std::vector<std::string> titles;   // dialogs shown
  std::string contentHas;            // in the last dialog
  std::vector<std::string> notices;  // after confirming
  std::vector<std::string> opened;
};

class UpdateResultTest : public ShellTest, public ::testing::WithParamInterface<UpdateCase> {};

// done must be set by the time the call returns, as the fixture's dialogs answer at once, and it
// must be a success in every row, including those with a malformed manifest or a refused link.
TEST_P(UpdateResultTest, Dialogs) {
  const UpdateCase& c = GetParam();
  dialogs.answer = c.confirm;
  std::optional<Result<void>> done;
  controller->checkUpdateResultHandle(c.data, c.handleError, [&](Result<void> r) { done = r; });
  ASSERT_TRUE(done && *done);
  std::vector<std::string> titles;
  for (const auto& m : dialogs.messages) { titles.push_back(m.title); }
  EXPECT_EQ(titles, c.titles);
  // Rows that expect no dialog leave contentHas empty, because back() on an empty list is
  // undefined.
  if (!c.contentHas.empty()) { EXPECT_NE(dialogs.messages.back().message.find(c.contentHas), std::string::npos); }
  EXPECT_EQ(dialogs.notices, c.notices);
  EXPECT_EQ(links.opened, c.opened);
}

// The http and file rows expect the notice and no opened link, while the upper-case row expects
// its link opened unchanged. none_quiet and none_manual differ only in handleError, which alone
// decides whether the dialog appears. The declined row has a good link, so its empty list shows
// that nothing opens without consent.
INSTANTIATE_TEST_SUITE_P(
    Shell, UpdateResultTest,
    ::testing::Values(
        UpdateCase{"empty_manifest", Json::object(), false, true, {"Discover the new version"},
                   "新版本 (Windows) \n\n- 有新版本可用 \n", {"更新接口未提供Windows平台的下载链接"}, {}},
        UpdateCase{"with_link", Json{{"tag_name", "v2.0"}, {"body", "- faster\n- fixed"}, {"download_url", "https://d.example/a"}},
                   false, true, {"Discover the new version"}, "v2.0 (Windows) \n\n- faster \n- fixed \n", {},
                   {"https://d.example/a"}},
        UpdateCase{"plain_http_link_is_not_opened", Json{{"tag_name", "v2.0"}, {"download_url", "http://d.example/a"}},
                   false, true, {"Discover the new version"}, "v2.0 (Windows) ", {"Unable to open link"}, {}},
        UpdateCase{"file_link_is_not_opened", Json{{"tag_name", "v2.0"}, {"download_url", "file:///usr/bin/x"}},
                   false, true, {"Discover the new version"}, "v2.0 (Windows) ", {"Unable to open link"}, {}},
        UpdateCase{"upper_case_scheme_is_https", Json{{"tag_name", "v2.0"}, {"download_url", "HTTPS://d.example/a"}},
                   false, true, {"Discover the new version"}, "v2.0 (Windows) ", {}, {"HTTPS://d.example/a"}},
        UpdateCase{"declined", Json{{"download_url", "https://d.example/a"}}, false, false, {"Discover the new version"},
                   "", {}, {}},
        UpdateCase{"none_quiet", std::nullopt, false, true, {}, "", {}, {}},
        UpdateCase{"none_manual", std::nullopt, true, true, {"Check for updates"},
                   "The current application is already the latest version", {}, {}},
        UpdateCase{"not_a_map_manual", Json::array(), true, true, {"Check for updates"}, "处理更新信息失败: ", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The address passes the https check here, so it is canOpen's false that leads to the notice.
TEST_F(ShellTest, UnopenableLinkShowsNotice) {
  links.openable = false;
  controller->checkUpdateResultHandle(Json{{"download_url", "https://d.example/a"}});
  EXPECT_EQ(dialogs.notices, std::vector<std::string>{"Unable to open link"});
}

// The user answers no, so the link leads to one question and no profile. The title has no space
// because the controller joins the two texts directly.
TEST_F(ShellTest, IncomingLinkAsksThenAddsProfile) {
  controller->initLink();
  ASSERT_TRUE(links.handler);
  dialogs.answer = false;
  links.handler("https://sub.example/s/1");
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "AddProfile");
  EXPECT_EQ(dialogs.messages[0].message, "Do you want to pass https://sub.example/s/1 CreateProfile");
  EXPECT_TRUE(holders->profilesProvider.value().empty());
}

TEST_F(ShellTest, ToPageBoundsAndAnimation) {
  auto item = [](PageLabel l) {
    return NavigationItem{.icon = "i", .label = l, .modes = {NavigationItemMode::desktop, NavigationItemMode::mobile}};
  };
  // The controller from SetUp was built on the old selectors, so it has to be made again, after
  // the new ones exist and before any call to it.
  selectors.reset();
  SelectorInputs inputs;
  inputs.navigationItems = [item](bool) {
    return std::vector<NavigationItem>{item(PageLabel::dashboard), item(PageLabel::profiles), item(PageLabel::logs)};
  };
  selectors = std::make_unique<Selectors>(*holders, inputs);
  makeController();
  // With three items the last index is 2, so 3 is the first one out of range; it must change
  // neither the label nor the page.
  controller->toPage(3);
  EXPECT_TRUE(navigator.calls.empty());
  EXPECT_EQ(holders->currentPageLabelProvider.value(), PageLabel::dashboard);
  controller->toProfiles();
  EXPECT_EQ(holders->currentPageLabelProvider.value(), PageLabel::profiles);
  controller->toPage(2, true);
  // Profiles is the second item, so toProfiles jumps to index 1; the other move is animated only
  // because hasAnimate was passed.
  EXPECT_EQ(navigator.calls, (std::vector<std::string>{"jump 1", "animate 2 300"}));
}

// The calls come at 0 and 100 ms. At 300 ms the first lookup sets .1, at 399 ms there has still
// been only one lookup, and at 400 ms the second sets .2.
TEST_F(ShellTest, LocalIpTwiceEachSetsAfterItsOwn300ms) {
  holders->localIpProvider.set(std::optional<std::string>("old"));
  controller->updateLocalIp();
  EXPECT_FALSE(holders->localIpProvider.value());
  timers.advance(100ms);
  controller->updateLocalIp();
  timers.advance(200ms);
  EXPECT_EQ(holders->localIpProvider.value(), std::optional<std::string>("192.168.1.1"));
  timers.advance(99ms);
  EXPECT_EQ(ipCalls, 1);
  timers.advance(1ms);
  EXPECT_EQ(holders->localIpProvider.value(), std::optional<std::string>("192.168.1.2"));
}

TEST_F(ShellTest, ViewWidthAfterTheFrameAndSchemes) {
  controller->updateViewWidth(420);
  // 1000 is the width before the call; it must hold until the timers run, even though the delay is
  // zero.
  EXPECT_EQ(holders->viewWidthProvider.value(), 1000);
  timers.advance(0ms);
  EXPECT_EQ(holders->viewWidthProvider.value(), 420);
  controller->updateBrightness(Brightness::dark);
  EXPECT_EQ(holders->appBrightnessProvider.value(), std::optional<Brightness>(Brightness::dark));
  controller->updateSystemColorSchemes(ColorSchemes{1, 2});
  // Read from the global state instead of the holder, to show that the change arrives there too.
  EXPECT_EQ(global.appState()->colorSchemes, (ColorSchemes{1, 2}));
}

}  // namespace
}  // namespace lunvo::app
