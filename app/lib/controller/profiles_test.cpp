/*
 * Drives the controller's profile operations through their callbacks, then checks the profile
 * list, the current id and the files on disk. Downloads come from a test server and end
 * asynchronously, so the tests poll with waitFor and advance the timers by hand where a retry
 * pause or debounce must pass. Holding validations back lets a test stop an upsert halfway and see
 * whether the next one waits. Deletion and automatic refresh run over tables of cases. Files are
 * removed in the background, so checks that they are gone poll too.
 */
#include <QDir>
#include <QFile>

#include "testing/controller_fixture.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;
using testing::ControllerFixture;
using testing::ProfileServer;

class ProfilesTest : public ControllerFixture {
protected:
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& p : holders->profilesProvider.value()) { out.push_back(p.id); }
    return out;
  }
  // Turns the callback into a return value by polling until it has been called. A timeout comes
  // back as an error, so a caller's ASSERT_TRUE covers both a failed upsert and one that never
  // ends.
  Result<void> upsert(const std::string& url) {
    std::optional<Result<void>> done;
    controller->upsertSubscriptionProfile(url, [&](Result<void> r) { done = r; });
    if (!testing::waitFor([&] {
          timers.advance(1s);  // retry pauses of a failing download
          return done.has_value();
        })) {
      return std::unexpected(std::string("upsert never finished"));
    }
    return *done;
  }
  // The file inside makes the folder non-empty, so only a recursive removal can delete it. The
  // helper returns void because ASSERT_TRUE needs that.
  void makeProviderFolder(const std::string& id) {
    QString dirPath = *paths.getProvidersPath(id);
    QDir().mkpath(dirPath);
    QFile f(QDir(dirPath).filePath("rules.yaml"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  bool providersExist(const std::string& id) { return QDir(*paths.getProvidersPath(id)).exists(); }
};

// The first call finds no current id and sets it; the second finds "1" and leaves it, though both
// profiles are stored in the order they were added.
TEST_F(ProfilesTest, AddProfileBecomesCurrentOnlyWhenNoneIs) {
  controller->addProfile(Profile{.id = "1"});
  EXPECT_EQ(holders->currentProfileIdProvider.value(), std::optional<std::string>("1"));
  controller->addProfile(Profile{.id = "2"});
  EXPECT_EQ(holders->currentProfileIdProvider.value(), std::optional<std::string>("1"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2"}));
}

// One deletion: the profiles before it, the current one, the one deleted and the outcome. No value
// in currentAfter means that no profile is current afterwards.
struct DeleteCase {
  const char* name;
  std::vector<std::string> before;
  std::string current;
  std::string deleted;
  std::optional<std::string> currentAfter;
  bool stops;
};

class DeleteProfileTest : public ProfilesTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteProfileTest, NextCurrentAndFiles) {
  const DeleteCase& c = GetParam();
  for (const auto& id : c.before) {
    addStoredProfile(id);
    makeProviderFolder(id);
  }
  setCurrent(c.current);
  controller->updateStatus(true);
  // Counted after the start, so the difference below holds only the stops that the deletion
  // causes.
  std::size_t stopsBefore = handler.count(ActionMethod::stopListener);
  controller->deleteProfile(c.deleted);
  // The current id and the running state are checked without waiting, because deleteProfile
  // changes them before it returns. Only the files need polling.
  EXPECT_EQ(holders->currentProfileIdProvider.value(), c.currentAfter);
  EXPECT_EQ(holders->runTimeProvider.isStart(), !c.stops);
  EXPECT_EQ(handler.count(ActionMethod::stopListener) - stopsBefore, c.stops ? 1u : 0u);
  ASSERT_TRUE(testing::waitFor([&] { return !files.check(Profile{.id = c.deleted}) && !providersExist(c.deleted); }));
  // The remaining profiles must keep both their file and their provider folder.
  for (const auto& id : c.before) {
    if (id != c.deleted) { EXPECT_TRUE(files.check(Profile{.id = id}) && providersExist(id)) << id; }
  }
}

// The first case shows that the front of the remaining list becomes current, not the neighbour:
// after "2" goes, it is "1" and not "3". The second deletes a profile that is not current, so
// nothing else changes. The third empties the list, which clears the current id and sends one
// stop.
INSTANTIATE_TEST_SUITE_P(Profiles, DeleteProfileTest,
                         ::testing::Values(DeleteCase{"current_of_three", {"1", "2", "3"}, "2", "2", "1", false},
                                           DeleteCase{"not_current", {"1", "2", "3"}, "2", "3", "2", false},
                                           DeleteCase{"last_one", {"7"}, "7", "7", std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing provider folder is skipped and the callback still comes. Profile "9" shows that the
// removal is limited to the id given.
TEST_F(ProfilesTest, ClearEffectWithoutProviderFolderDeletesOnlyTheFile) {
  addStoredProfile("8");
  addStoredProfile("9");
  bool done = false;
  controller->clearEffect("8", [&](Result<void>) { done = true; });
  ASSERT_TRUE(testing::waitFor([&] { return done; }));
  EXPECT_FALSE(files.check(Profile{.id = "8"}));
  EXPECT_TRUE(files.check(Profile{.id = "9"}));
}

// "100" differs from the new URL only in its host, so it counts as the same subscription and is
// refreshed in place. "101" has another path and is deleted; "102" has no URL and stays.
TEST_F(ProfilesTest, UpsertWithSamePathKeepsIdLabelAndSelections) {
  Profile old = addStoredProfile("100", ProfileServer::url("/sub", "localhost"));
  old.label = "我的订阅";
  old.selectedMap.set("Choice", "B");
  old.currentGroupName = "Choice";
  holders->profilesProvider.setProfile(old);
  addStoredProfile("101", ProfileServer::url("/other"));
  makeProviderFolder("101");
  addStoredProfile("102");  // a file profile: never touched
  // The current profile is one that the upsert deletes, so the current id has to move to the
  // match.
  setCurrent("101");

  std::string url = ProfileServer::url("/sub");  // same path, another host
  ASSERT_TRUE(upsert(url));
  EXPECT_EQ(ids(), (std::vector<std::string>{"100", "102"}));
  const Profile& kept = holders->profilesProvider.value()[0];
  EXPECT_EQ(kept.url, url);
  EXPECT_EQ(kept.label, std::optional<std::string>("我的订阅"));
  EXPECT_EQ(*kept.selectedMap.get("Choice"), "B");
  EXPECT_EQ(kept.currentGroupName, std::optional<std::string>("Choice"));
  EXPECT_TRUE(kept.lastUpdateDate) << "the match was downloaded again";
  EXPECT_EQ(holders->currentProfileIdProvider.value(), std::optional<std::string>("100"));
  ASSERT_TRUE(testing::waitFor([&] { return !files.check(Profile{.id = "101"}) && !providersExist("101"); }));
}

// With an empty list there is no match, so the upsert takes the adding path, and addProfile makes
// the new profile current because none was.
TEST_F(ProfilesTest, UpsertWithoutUrlProfileAddsAndMakesCurrent) {
  ASSERT_TRUE(upsert(ProfileServer::url("/sub")));
  ASSERT_EQ(holders->profilesProvider.value().size(), 1u);
  const Profile& p = holders->profilesProvider.value()[0];
  EXPECT_EQ(holders->currentProfileIdProvider.value(), std::optional<std::string>(p.id));
  EXPECT_TRUE(files.check(p));
  EXPECT_EQ(p.label, std::optional<std::string>("机场.yaml"));  // from the file name header
}

// Neither stored path matches "/missing", so both profiles would be deleted if the download
// succeeded. This shows that the deletions wait for its result.
TEST_F(ProfilesTest, FailedDownloadLeavesEveryProfileAsItWas) {
  addStoredProfile("200", ProfileServer::url("/sub"));
  addStoredProfile("201", ProfileServer::url("/other"));
  setCurrent("200");
  // A copy, not a reference, so the comparison below is with the list as it was before the upsert.
  auto before = holders->profilesProvider.value();
  auto r = upsert(ProfileServer::url("/missing"));
  EXPECT_FALSE(r);
  EXPECT_EQ(holders->profilesProvider.value(), before);
  EXPECT_EQ(holders->currentProfileIdProvider.value(), std::optional<std::string>("200"));
  EXPECT_TRUE(files.check(Profile{.id = "200"}));
  EXPECT_TRUE(files.check(Profile{.id = "201"}));
}

// The first upsert fails in its download and never reaches validation, so the only validation held
// is the second's. That lets the test tell apart the moments when each one works.
TEST_F(ProfilesTest, BackToBackUpsertsRunOneAfterTheOther) {
  holdValidation = true;
  std::vector<std::string> order;
  controller->upsertSubscriptionProfile(ProfileServer::url("/missing"), [&](Result<void> r) {
    order.push_back(r ? "first ok" : "first failed");
  });
  controller->upsertSubscriptionProfile(ProfileServer::url("/sub"), [&](Result<void> r) {
    order.push_back(r ? "second ok" : "second failed");
  });
  // The first one's download fails three times (1 s and 2 s apart); the second waits for it.
  ASSERT_TRUE(testing::waitFor([&] {
    timers.advance(1s);
    return !order.empty();
  }));
  // The second cannot have finished yet, because its validation is held until the test releases
  // it.
  EXPECT_EQ(order, std::vector<std::string>{"first failed"});
  ASSERT_TRUE(testing::waitFor([&] { return heldValidations.size() == 1; }));
  EXPECT_EQ(validations, 1) << "the second upsert started before the first ended";
  heldValidations[0]("");
  ASSERT_TRUE(testing::waitFor([&] { return order.size() == 2; }));
  EXPECT_EQ(order[1], "second ok");
  EXPECT_EQ(holders->profilesProvider.value().size(), 1u);
}

// Both calls use the same URL. The first has stored nothing while its validation is held, so a
// second one running beside it would find no match and add a duplicate.
TEST_F(ProfilesTest, UpsertsQueuedWhileOneWaitsForValidation) {
  holdValidation = true;
  std::vector<int> finished;
  controller->upsertSubscriptionProfile(ProfileServer::url("/sub"), [&](Result<void>) { finished.push_back(1); });
  controller->upsertSubscriptionProfile(ProfileServer::url("/sub"), [&](Result<void>) { finished.push_back(2); });
  ASSERT_TRUE(testing::waitFor([&] { return heldValidations.size() == 1; }));
  settle();
  // Still one after settling: a second entry would mean that the queued upsert had begun.
  EXPECT_EQ(heldValidations.size(), 1u);
  heldValidations[0]("");
  // Releasing the first validation ends the first upsert, which starts the second. By then its
  // profile is stored, so the second refreshes that one instead of adding another.
  ASSERT_TRUE(testing::waitFor([&] { return heldValidations.size() == 2; }));
  EXPECT_EQ(finished, std::vector<int>{1});
  heldValidations[1]("");
  ASSERT_TRUE(testing::waitFor([&] { return finished.size() == 2; }));
  EXPECT_EQ(holders->profilesProvider.value().size(), 1u) << "the second call matched the first's profile";
}

// "301" is refreshed first while "300" is current, and then "300" itself. Both download the same
// content, so the difference in pushes comes from which one is current.
TEST_F(ProfilesTest, UpdateProfileReappliesOnlyTheCurrentOne) {
  addStoredProfile("300", ProfileServer::url("/sub"));
  addStoredProfile("301", ProfileServer::url("/sub"));
  setCurrent("300");
  std::optional<Result<void>> done;
  controller->updateProfile(holders->profilesProvider.value()[1], [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  ASSERT_TRUE(*done) << done->error();
  // The same 600 ms that bring out the push for "300" below must bring none here.
  timers.advance(600ms);
  EXPECT_TRUE(pushes().empty());

  done.reset();
  // Attached only now, so the indicator changes recorded below belong to the refresh of the
  // current profile.
  controller->services().homeFrame = &homeFrame;
  controller->updateProfile(holders->profilesProvider.value()[0], [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  // The refresh reports done before the push, which waits for the debounce to run out.
  EXPECT_TRUE(pushes().empty());
  timers.advance(600ms);
  ASSERT_EQ(pushes().size(), 1u);
  // Silent: the indicator shows only around the push itself.
  EXPECT_EQ(homeFrame.loading, (std::vector<bool>{true, false}));
  settle();
}

// One profile's state before the automatic refresh and whether it is expected to be downloaded. No
// value in lastUpdateAgo means it was never updated.
struct AutoCase {
  const char* name;
  std::optional<std::chrono::hours> lastUpdateAgo;
  bool autoUpdate;
  bool refreshed;
};

class AutoUpdateTest : public ProfilesTest, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutoUpdateTest, RefreshesWhenIntervalPassed) {
  const AutoCase& c = GetParam();
  Profile p = addStoredProfile("400", ProfileServer::url("/sub"));
  p.autoUpdate = c.autoUpdate;
  // 86400 s times 1,000,000 is 86,400,000,000 µs, or 24 hours. The LL suffix is needed because the
  // product does not fit in 32 bits.
  p.autoUpdateDurationMicros = 86400LL * 1000000;
  if (c.lastUpdateAgo) { p.lastUpdateDate = timers.now() - *c.lastUpdateAgo; }
  holders->profilesProvider.setProfile(p);
  addStoredProfile("401", ProfileServer::url("/missing"));  // fails: logged, the loop goes on
  std::optional<Result<void>> done;
  controller->autoUpdateProfiles([&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] {
    timers.advance(1s);
    return done.has_value();
  }));
  // The run succeeds although "401" fails, because autoUpdateFrom only logs the errors of single
  // profiles.
  EXPECT_TRUE(*done);
  // "401" fails while downloading and is never validated, so the count shows only whether "400"
  // was refreshed.
  EXPECT_EQ(validations, c.refreshed ? 1 : 0);
  const auto& after = holders->profilesProvider.value()[0].lastUpdateDate;
  EXPECT_EQ(after != p.lastUpdateDate, c.refreshed) << "only a refreshed profile gets a new date";
}

// The first two cases lie one hour on either side of the 24-hour interval. The last one is overdue
// too, but its switch is off and that is checked first.
INSTANTIATE_TEST_SUITE_P(Profiles, AutoUpdateTest,
                         ::testing::Values(AutoCase{"updated_23h_ago", std::chrono::hours(23), true, false},
                                           AutoCase{"updated_25h_ago", std::chrono::hours(25), true, true},
                                           AutoCase{"never_updated", std::nullopt, true, true},
                                           AutoCase{"auto_update_off", std::chrono::hours(25), false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A confirmed install-config link adds its profile whether or not the home page is mounted;
// the home page adds only its loading indicator around the download.
TEST_F(ProfilesTest, AddFromUrlWithAndWithoutTheHomeFrame) {
  std::optional<Result<void>> done;
  controller->addProfileFormURL(ProfileServer::url("/sub"), [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  ASSERT_EQ(holders->profilesProvider.value().size(), 1u);
  EXPECT_EQ(holders->currentProfileIdProvider.value(), holders->profilesProvider.value()[0].id)
      << "the first profile becomes the current one";
  EXPECT_TRUE(dialogs.messages.empty());

  controller->services().homeFrame = &homeFrame;
  done.reset();
  // Without this step the second profile would have the same id and replace the first, leaving one
  // profile instead of two.
  timers.advance(1s);  // a profile's id is its creation time
  controller->addProfileFormURL(ProfileServer::url("/sub"), [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  EXPECT_EQ(holders->profilesProvider.value().size(), 2u);
  EXPECT_EQ(homeFrame.loading, (std::vector<bool>{true, false}));
}

// A link whose download fails says so in a message, titled as the addition, with or without
// the home page, and adds nothing.
TEST_F(ProfilesTest, AddFromUrlThatFailsShowsWhy) {
  // Each round clears the messages and sets the frame again, so the counts below belong to that
  // round alone.
  for (bool withFrame : {false, true}) {
    dialogs.messages.clear();
    controller->services().homeFrame = withFrame ? &homeFrame : nullptr;
    std::optional<Result<void>> done;
    controller->addProfileFormURL(ProfileServer::url("/missing"), [&](Result<void> r) { done = r; });
    ASSERT_TRUE(testing::waitFor([&] {
      timers.advance(1s);
      return done.has_value();
    }));
    EXPECT_TRUE(holders->profilesProvider.value().empty()) << withFrame;
    // One message for the whole addition, however many times the download was retried.
    ASSERT_EQ(dialogs.messages.size(), 1u) << withFrame;
    EXPECT_EQ(dialogs.messages[0].title, controller->services().text("add") + controller->services().text("profile"));
    EXPECT_FALSE(dialogs.messages[0].message.empty());
    EXPECT_FALSE(dialogs.messages[0].cancelable);
  }
}

}  // namespace
}  // namespace lunvo::app
