/*
 * Exercises the campus hosts feature on three levels: parsing the fetched lines and the saved
 * record, the pure enable and disable functions, and the CampusMode toggle over a controller
 * fixture. The round-trip cases feed the record from enableCampus straight into disableCampus,
 * with an optional user edit in between. The toggle tests go through the holders and the
 * preferences, with a fetch that answers at once from a field the test can change.
 */
#include "home/campus_mode.h"

#include <gtest/gtest.h>

#include "testing/controller_fixture.h"

namespace lunvo::app::home {
namespace {

using namespace std::chrono_literals;

// Only single spaces split a line. The double space before b.edu and the trailing space after
// c.edu each yield an empty third part, the tab does not split at all, and so all three lines drop
// out. Of the two a.edu lines the later one stays.
TEST(CampusLines, OnlyAddressSpaceNameLinesCount) {
  StringMap t = parseCampusLines({"1.1.1.1 a.edu", "2.2.2.2 a.edu", "3.3.3.3  b.edu", "4.4.4.4 c.edu ",
                                  "5.5.5.5\td.edu", "nospace", "6.6.6.6 e.edu"});
  EXPECT_EQ(t, (StringMap{{"a.edu", "2.2.2.2"}, {"e.edu", "6.6.6.6"}}));
}

TEST(CampusRecordJson, RoundTripsAndRefusesGarbage) {
  // One entry without a previous address and one with it, so the round trip also proves that an
  // absent optional stays absent.
  CampusRecord r{.entries = {{"a.edu", "1.1.1.1", std::nullopt}, {"b.edu", "2.2.2.2", "9.9.9.9"}},
                 .overrideDnsBefore = false,
                 .useHostsBefore = true};
  EXPECT_EQ(CampusRecord::fromJson(r.toJson()), r);
  // Valid JSON of the wrong shape: entries is a number here, and the result must be no record
  // rather than an empty one.
  EXPECT_FALSE(CampusRecord::fromJson(Json::parse(R"({"entries": 3})")));
}

// Switching the mode off gives back exactly what switching it on found.
struct RoundCase {
  const char* name;
  StringMap userHosts;
  bool overrideDns;
  bool useHosts;
  std::function<void(CampusSettings&)> meanwhile;  // what the user does while the mode is on
  // The whole hosts table expected after switching off, compared exactly, so a campus entry left
  // behind fails the case.
  StringMap hostsAfter;
};

class CampusRoundTrip : public ::testing::TestWithParam<RoundCase> {};

TEST_P(CampusRoundTrip, OffRestoresWhatOnFound) {
  const RoundCase& c = GetParam();
  CampusSettings before;
  before.patch.hosts = c.userHosts;
  before.patch.dns.useHosts = c.useHosts;
  before.overrideDns = c.overrideDns;
  // Both names are written in every case. Where the user had no mine.lan, it is an added entry and
  // must vanish again; where the user had one, its old address has to come back.
  auto [on, record] = enableCampus(before, StringMap{{"a.edu", "1.1.1.1"}, {"mine.lan", "7.7.7.7"}});
  EXPECT_TRUE(campusModeOn(on));
  EXPECT_EQ(*on.patch.hosts.get("a.edu"), "1.1.1.1");
  for (const auto& [host, address] : c.userHosts.items()) {
    if (host != "mine.lan") { EXPECT_EQ(*on.patch.hosts.get(host), address) << "user entries stay beside"; }
  }
  // Edits the enabled settings after the record was made, so disableCampus meets a table that no
  // longer matches what the record says was written.
  if (c.meanwhile) { c.meanwhile(on); }
  CampusSettings off = disableCampus(on, record);
  EXPECT_EQ(off.patch.hosts, c.hostsAfter);
  EXPECT_EQ(off.overrideDns, c.overrideDns);
  EXPECT_EQ(off.patch.dns.useHosts, c.useHosts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CampusRoundTrip,
    ::testing::Values(
        RoundCase{"NoUserHosts", {}, false, false, {}, {}},
        RoundCase{"UserHostsStay", {{"nas.lan", "192.168.1.5"}}, true, true, {}, {{"nas.lan", "192.168.1.5"}}},
        RoundCase{"OverwrittenUserEntryComesBack", {{"mine.lan", "10.0.0.1"}}, false, true, {},
                  {{"mine.lan", "10.0.0.1"}}},
        RoundCase{"EntryTheUserChangedMeanwhileStays", {}, false, false,
                  [](CampusSettings& s) { s.patch.hosts.set("a.edu", "8.8.8.8"); }, {{"a.edu", "8.8.8.8"}}},
        RoundCase{"EntryAddedMeanwhileStays", {}, false, true,
                  [](CampusSettings& s) { s.patch.hosts.set("new.lan", "10.1.1.1"); }, {{"new.lan", "10.1.1.1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CampusOff, WithoutRecordKeepsHostsAndClearsSwitches) {
  CampusSettings s;
  s.patch.hosts = {{"nas.lan", "192.168.1.5"}};
  s.overrideDns = true;
  // With no record there is nothing to tell campus entries from the user's, so the table must come
  // back unchanged while the mode stops counting as on.
  CampusSettings off = disableCampus(s, std::nullopt);
  EXPECT_EQ(off.patch.hosts, s.patch.hosts);
  EXPECT_FALSE(campusModeOn(off));
}

class CampusModeTest : public testing::ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // The fetch reads lines when it is called, not here, so a test may replace the answer after
    // SetUp. It calls done before returning, so no network or waiting is involved.
    mode = std::make_unique<CampusMode>(*holders, *selectors, *controller, prefs, [this](auto done) { done(lines); });
    ui.progress = [this](const std::string& key) { progress.push_back(key); };
    ui.closeProgress = [this] { ++closed; };
    ui.message = [this](bool ok, const std::string& text) { messages.emplace_back(ok, text); };
  }
  // Takes the instance as a parameter so that a second CampusMode can be driven with the same ui
  // and its messages collected in the same vectors.
  void run(bool on, std::unique_ptr<CampusMode>& m) {
    bool finished = false;
    // The callback writes to a local by reference, so the toggle has to finish within this
    // function; the timer advance and settle below give it the chance.
    m->toggle(on, ui, [&] { finished = true; });
    timers.advance(1s);
    settle();
    // A fatal assertion in a helper leaves only the helper; the calling test carries on with its
    // own checks.
    ASSERT_TRUE(finished);
  }

  Result<std::vector<std::string>> lines = std::vector<std::string>{"1.1.1.1 a.edu"};
  std::unique_ptr<CampusMode> mode;
  CampusMode::Ui ui;
  std::vector<std::string> progress;
  int closed = 0;
  std::vector<std::pair<bool, std::string>> messages;
};

TEST_F(CampusModeTest, OnThenOffAcrossARestartKeepsUserHosts) {
  // Starts with one user entry and both switches off, so the end of the test can tell restored
  // values from leftovers.
  holders->patchTarvoConfigProvider.updateState([](TarvoConfig c) -> std::optional<TarvoConfig> {
    c.hosts = {{"nas.lan", "192.168.1.5"}};
    c.dns.useHosts = false;
    return c;
  });
  holders->overrideDnsProvider.set(false);
  run(true, mode);
  EXPECT_EQ(holders->patchTarvoConfigProvider.value().hosts,
            (StringMap{{"nas.lan", "192.168.1.5"}, {"a.edu", "1.1.1.1"}}));
  EXPECT_TRUE(holders->overrideDnsProvider.value());
  EXPECT_EQ(process.calls, std::vector<std::string>{"reStart"});
  EXPECT_EQ(progress, (std::vector<std::string>{"enablecampusnetwork", "campusnetworklaunched"}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::make_pair(true, std::string("enableandtakeeffect")));
  EXPECT_FALSE(pushes().empty()) << "the new hosts reach the core";

  // A later run of the application switches it off: the record came through the preferences.
  auto later = std::make_unique<CampusMode>(*holders, *selectors, *controller, prefs, [](auto) { FAIL(); });
  // This instance's fetch fails the test if called: switching off has to work from the stored
  // record alone.
  run(false, later);
  EXPECT_EQ(holders->patchTarvoConfigProvider.value().hosts, (StringMap{{"nas.lan", "192.168.1.5"}}));
  EXPECT_FALSE(holders->overrideDnsProvider.value());
  EXPECT_FALSE(holders->patchTarvoConfigProvider.value().dns.useHosts);
  EXPECT_EQ(messages.back(), std::make_pair(true, std::string("campusmodeoffsuccess")));
  // The record is used up by switching off, so it cannot be applied a second time to a table the
  // user has edited since.
  EXPECT_FALSE(prefs.getString(CampusMode::kRecordKey));
}

TEST_F(CampusModeTest, NoCampusEntriesOrFailedFetchChangesNothing) {
  for (bool failed : {false, true}) {
    // The first pass fetches an empty list, the second an error. Both arms name the Result type
    // because a vector and std::unexpected have no common type for the conditional.
    lines = failed ? Result<std::vector<std::string>>(std::unexpected("all sources failed"))
                   : Result<std::vector<std::string>>(std::vector<std::string>{});
    TarvoConfig before = holders->patchTarvoConfigProvider.value();
    run(true, mode);
    EXPECT_EQ(holders->patchTarvoConfigProvider.value(), before);
    EXPECT_TRUE(process.calls.empty());
    // A failed fetch shows the key followed by the error text, an empty list the bare key.
    EXPECT_EQ(messages.back(),
              std::make_pair(false, std::string(failed ? "enablefailed: all sources failed" : "noFoundSubscription")));
  }
  // One close per pass, so the spinner does not stay up when nothing was enabled.
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace lunvo::app::home
