/*
 * Checks the holders against a real GlobalState: when a set counts as a change, that the new value
 * reaches the global record, and what each specialised update does with duplicates, unknown keys
 * and empty input. Each test gets a new state and a new set of holders from the fixture. Many
 * tests keep the old record or state pointer and compare it afterwards, because pointer identity
 * shows whether anything was published at all.
 */
#include "state/holders.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

class HoldersTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The app state is installed before the holders exist because their build functions
    // dereference it.
    global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
    holders = std::make_unique<StateHolders>(global);
  }
  FakeTimers timers;
  // Members are destroyed in reverse order, so the holders go before the global state they refer
  // to, and that goes before its timers.
  GlobalState global{timers};
  std::unique_ptr<StateHolders> holders;
};

TEST_F(HoldersTest, SameObjectChangesNothing) {
  auto config = global.config();
  int notified = 0;
  QObject::connect(&holders->networkSettingProvider, &HolderBase::changed, [&] { ++notified; });
  // Passing back the very object the holder has is no change: set returns false, nothing is
  // mirrored and no signal is sent.
  EXPECT_FALSE(holders->networkSettingProvider.set(holders->networkSettingProvider.state()));
  EXPECT_EQ(global.config(), config);
  EXPECT_EQ(notified, 0);
  // Scalars compare by value.
  EXPECT_FALSE(holders->overrideDnsProvider.set(false));
  EXPECT_EQ(global.config(), config);
}

TEST_F(HoldersTest, MirrorsBeforeNotifying) {
  bool sawNewValue = false;
  // The listener reads the global record while it is being notified, so it sees the new flag only
  // if the mirror ran first.
  holders->appSettingProvider.listen([&](const auto&, const auto& next) {
    sawNewValue = global.config()->appSetting.openLogs && next->openLogs;
  });
  auto before = global.config();
  holders->appSettingProvider.updateState([](AppSettingProps p) {
    p.openLogs = true;
    return p;
  });
  EXPECT_TRUE(sawNewValue);
  EXPECT_NE(global.config(), before);
  EXPECT_FALSE(before->appSetting.openLogs);  // the old record was not changed in place
  // Fields of the other holders must survive the copy of the record.
  EXPECT_EQ(global.config()->networkProps, before->networkProps);
}

TEST_F(HoldersTest, EqualButNewObjectNotifies) {
  int notified = 0;
  QObject::connect(&holders->themeSettingProvider, &HolderBase::changed, [&] { ++notified; });
  // The function returns a copy with equal contents. Records are compared by object, not by
  // contents, so this still notifies once.
  holders->themeSettingProvider.updateState([](const ThemeProps& t) { return t; });
  EXPECT_EQ(notified, 1);
}

TEST_F(HoldersTest, PatchUpdateWithNoneKeepsPatch) {
  auto before = global.config();
  holders->patchTarvoConfigProvider.updateState([](const TarvoConfig&) { return std::nullopt; });
  // The same pointer proves that no record was published, not merely that an equal one was.
  EXPECT_EQ(global.config(), before);
  holders->patchTarvoConfigProvider.updateState([](TarvoConfig c) -> std::optional<TarvoConfig> {
    c.mode = Mode::global;
    return c;
  });
  EXPECT_EQ(global.config()->patchTarvoConfig.mode, Mode::global);
}

TEST_F(HoldersTest, FailingUpdateKeepsValue) {
  auto before = global.config();
  // The exception leaves updateState before set is reached, so neither the holder nor the record
  // changes.
  EXPECT_THROW(holders->appSettingProvider.updateState([](const AppSettingProps&) -> AppSettingProps {
    throw std::runtime_error("bad");
  }),
               std::runtime_error);
  EXPECT_EQ(global.config(), before);
}

Profile labelled(std::string id, std::optional<std::string> label) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  return p;
}

std::vector<std::optional<std::string>> labels(const std::vector<Profile>& ps) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : ps) { out.push_back(p.label); }
  return out;
}

// Follows the renaming step by step. The second Work becomes Work(1), and the third finds that
// taken too and becomes Work(2). The fourth profile's Work(3) is free and stays, so the fifth's
// Work(3) moves on to Work(4).
TEST_F(HoldersTest, SetProfileMakesLabelsUnique) {
  auto& p = holders->profilesProvider;
  p.setProfile(labelled("1", "Work"));
  p.setProfile(labelled("2", "Work"));
  p.setProfile(labelled("3", "Work"));
  p.setProfile(labelled("4", "Work(3)"));
  p.setProfile(labelled("5", "Work(3)"));
  EXPECT_EQ(labels(p.value()), (std::vector<std::optional<std::string>>{"Work", "Work(1)", "Work(2)", "Work(3)", "Work(4)"}));
  p.setProfile(labelled("2", "Work(1)"));  // itself: no collision, position kept
  EXPECT_EQ(p.value()[1].label, "Work(1)");
  // The id 6 is used for the check and is free, so the label stays unset.
  p.setProfile(labelled("6", std::nullopt));
  EXPECT_EQ(p.value().back().label, std::nullopt);
  // Profile 6 has no label yet, and only labels are compared, so profile 7 may take the text 6.
  p.setProfile(labelled("7", "6"));
  p.setProfile(labelled("6", std::nullopt));  // its id is now another profile's label
  EXPECT_EQ(getProfile(p.value(), "6")->label, "6(1)");
  EXPECT_EQ(global.config()->profiles, p.value());
}

TEST_F(HoldersTest, DeleteUnknownIdStoresEqualNewList) {
  holders->profilesProvider.setProfile(labelled("1", "a"));
  auto before = holders->profilesProvider.state();
  int notified = 0;
  QObject::connect(&holders->profilesProvider, &HolderBase::changed, [&] { ++notified; });
  holders->profilesProvider.deleteProfileById("9");
  // Deleting an id that is not there still notifies, since the filtered list is a new object.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(*holders->profilesProvider.state(), *before);
  holders->profilesProvider.deleteProfileById("1");
  EXPECT_TRUE(holders->profilesProvider.value().empty());
}

TEST_F(HoldersTest, RebuiltHolderStartsFromLatestValue) {
  holders->currentProfileIdProvider.set(std::optional<std::string>("42"));
  // A second set of holders over the same global state finds the id that the first one mirrored
  // into the config.
  StateHolders fresh(global);
  EXPECT_EQ(fresh.currentProfileIdProvider.value(), "42");
}

TEST_F(HoldersTest, LogRingDropsOldestAndSharesStorage) {
  auto& logs = holders->logsProvider;
  auto first = logs.state();
  // One entry more than the ring holds: the entry with payload 0 is pushed out and 1 becomes the
  // oldest.
  for (int i = 0; i < 1001; ++i) { logs.add(Log{LogLevel::info, std::to_string(i)}); }
  auto list = logs.value().list();
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().payload, "1");
  // The ring object differs although the storage is shared; that difference is what makes add
  // notify.
  EXPECT_NE(logs.state(), first);
  EXPECT_EQ(first->size(), 1000u);  // every ring object of the holder sees the same entries
  EXPECT_EQ(global.appState()->logs.size(), 1000u);
}

TEST_F(HoldersTest, TrafficRing) {
  auto& t = holders->trafficsProvider;
  for (int i = 0; i < 31; ++i) { t.add(Traffic::make(i, 0)); }
  EXPECT_EQ(t.value().size(), 30u);
  // With 31 entries added and room for 30, index 0 is the oldest one left, whose upload value is
  // 1.
  EXPECT_EQ(t.value()[0].up.value, 1);
  t.clear();
  t.add(Traffic::make(5, 5));
  EXPECT_EQ(t.value().size(), 1u);
}

TEST_F(HoldersTest, SetDelay) {
  auto& d = holders->delayDataSourceProvider;
  d.setDelay({"A", "u1", 100});
  d.setDelay({"B", "u1", 200});
  auto before = d.state();
  int notified = 0;
  QObject::connect(&d, &HolderBase::changed, [&] { ++notified; });
  // The same value for a known name returns before set, so there is neither a signal nor a new
  // state.
  d.setDelay({"A", "u1", 100});
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(d.state(), before);
  d.setDelay({"A", "u1", 150});
  EXPECT_EQ(notified, 1);
  // Changing A must leave B alone, since both live in the inner map of the same URL.
  EXPECT_EQ(d.value().at("u1")->at("B"), 200);
  // A none for a name not seen before is stored as an entry, which differs from having no entry.
  d.setDelay({"A", "u2", std::nullopt});
  EXPECT_TRUE(d.value().at("u2")->contains("A"));
  EXPECT_EQ(d.value().at("u2")->at("A"), std::nullopt);
  EXPECT_TRUE(delayMapsEqual(global.appState()->delayMap, d.value()));
}

TEST_F(HoldersTest, SetProviderOnlyReplacesKnownName) {
  ExternalProvider a{.name = "a", .count = 1};
  holders->providersProvider.set(std::vector<ExternalProvider>{a});
  auto before = holders->providersProvider.state();
  // Neither an unknown name nor none may reach set, hence the pointer comparison below.
  holders->providersProvider.setProvider(ExternalProvider{.name = "zzz"});
  holders->providersProvider.setProvider(std::nullopt);
  EXPECT_EQ(holders->providersProvider.state(), before);
  holders->providersProvider.setProvider(ExternalProvider{.name = "a", .count = 9});
  EXPECT_EQ(holders->providersProvider.value()[0].count, 9);
}

TEST_F(HoldersTest, CountersAndRunTime) {
  // The returned number is the one before the increase, while the holder and the app state already
  // have 1.
  EXPECT_EQ(holders->sortNumProvider.add(), 0);
  EXPECT_EQ(holders->sortNumProvider.value(), 1);
  EXPECT_EQ(global.appState()->sortNum, 1);
  EXPECT_FALSE(holders->runTimeProvider.isStart());
  // A run time of zero counts as started: only the presence of a value matters.
  holders->runTimeProvider.set(std::optional<std::int64_t>(0));
  EXPECT_TRUE(holders->runTimeProvider.isStart());
}

TEST_F(HoldersTest, ViewModes) {
  auto& w = holders->viewWidthProvider;
  // Both limits belong to the narrower mode: 600 is still mobile and 840 still laptop. A width
  // that is not a number gives desktop.
  std::vector<std::pair<double, ViewMode>> rows{{600, ViewMode::mobile}, {600.5, ViewMode::laptop},
                                                {840, ViewMode::laptop}, {840.5, ViewMode::desktop},
                                                {std::nan(""), ViewMode::desktop}};
  for (auto [width, mode] : rows) {
    w.set(width);
    EXPECT_EQ(w.viewMode(), mode) << width;
  }
  EXPECT_EQ(viewModeFor(601), ViewMode::laptop);
  EXPECT_EQ(viewModeFor(841), ViewMode::desktop);
}

}  // namespace
}  // namespace lunvo::app
