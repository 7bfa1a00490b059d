/*
 * Drives the connections model through fake timers and a source that holds back its answers, so
 * each test decides when time passes and in which order fetches end. The usual path is setActive,
 * which leaves one fetch waiting, then an answer, which fills the rows and starts a timer, then an
 * advance that fires it and leaves the next fetch waiting. A model checker, where used, follows
 * the row signals and compares them with the rows. The last test swaps the fake source for the
 * real adapter over a scripted core, where replies have to be waited for.
 */
#include "views/connections_model.h"

#include <algorithm>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "bridge/tarvo_core.h"
#include "testing/model_checker.h"
#include "testing/scripted_core.h"
#include "testing/wait.h"

namespace lunvo::app::views {
namespace {

using namespace std::chrono_literals;

// A core whose answers the test gives by hand, in any order.
struct FakeSource final : ConnectionSource {
  // Unanswered fetches, oldest at the front. The model's callbacks stay here even when the model
  // is gone, which the destruction test relies on.
  std::deque<std::function<void(Result<std::vector<Connection>>)>> waiting;
  std::vector<std::string> closed;
  int closedAll = 0;
  std::vector<DateTime> askedAt;
  Timers* timers = nullptr;

  void getConnections(std::function<void(Result<std::vector<Connection>>)> done) override {
    waiting.push_back(std::move(done));
    // The time of each request is kept only when timers is set; the back-off test computes its
    // waits from it.
    if (timers) { askedAt.push_back(timers->now()); }
  }
  void closeConnection(const std::string& id) override { closed.push_back(id); }
  void closeConnections() override { ++closedAll; }

  // Answers the oldest waiting fetch; false when none waits.
  bool answer(Result<std::vector<Connection>> r) {
    if (waiting.empty()) { return false; }
    // Taken off the queue before it runs, so waiting holds only unanswered fetches while the model
    // reacts.
    auto done = std::move(waiting.front());
    waiting.pop_front();
    done(std::move(r));
    return true;
  }
  // Answers the newest waiting fetch, which lets a later request overtake an earlier one.
  bool answerLast(Result<std::vector<Connection>> r) {
    if (waiting.empty()) { return false; }
    auto done = std::move(waiting.back());
    waiting.pop_back();
    done(std::move(r));
    return true;
  }
};

Connection conn(const std::string& id, DateTime start, std::string host = "example.com", std::string process = "curl",
                std::vector<std::string> chains = {"HK01", "Proxy"}) {
  Connection c;
  c.id = id;
  c.upload = 0;
  c.download = 0;
  c.start = start;
  c.metadata.network = "tcp";
  c.metadata.host = std::move(host);
  // The last octet is 0 to 249 and follows from the id, so a connection keeps its address between
  // refreshes; two ids may share one.
  c.metadata.destinationIP = "10.0.0." + std::to_string(std::hash<std::string>{}(id) % 250);
  c.metadata.destinationPort = "443";
  c.metadata.process = std::move(process);
  c.chains = std::move(chains);
  return c;
}

std::vector<std::string> ids(const ConnectionsModel& m) {
  std::vector<std::string> out;
  for (const auto& r : m.rows()) { out.push_back(r.connection.id); }
  return out;
}

class ConnectionsModelTest : public ::testing::Test {
protected:
  // The members are built in the order below and destroyed in reverse, so the model goes first and
  // can still cancel its timer on living timers.
  ConnectionsModelTest() { source.timers = &timers; }
  FakeTimers timers;
  FakeSource source;
  ConnectionsModel model{source, timers};
};

// Five thousand live connections over twenty refreshes: each tick some close, others move
// bytes, new ones open. Every change reaches the view as row signals that add up to the
// core's list, and the list is never reset.
TEST_F(ConnectionsModelTest, BurstOfFiveThousandArrivesAsRowSignals) {
  // A fixed seed makes the engine give the same sequence of numbers on every run.
  std::mt19937 rng(49);
  std::vector<Connection> live;
  int next = 0;
  // next keeps counting through the whole test, so an id is never used twice and a closed
  // connection never comes back.
  for (; next < 5000; ++next) { live.push_back(conn("c" + std::to_string(next), timers.now() - 5s)); }
  testing::ModelChecker checker(model);
  model.setActive(true);
  for (int tick = 0; tick < 20; ++tick) {
    // The first tick answers the fetch that setActive sent, with the list as built; changes begin
    // with the second.
    if (tick > 0) {
      std::vector<Connection> after;
      for (auto& c : live) {
        // About one in ten closes, and about a third of the others move bytes. The survivors keep
        // their relative order, which is why no moves are expected below.
        if (rng() % 10 == 0) { continue; }  // closed
        if (rng() % 3 == 0) {
          c.upload = *c.upload + static_cast<double>(rng() % 5000);
          c.download = *c.download + static_cast<double>(rng() % 90000);
        }
        after.push_back(c);
      }
      // Between 400 and 599 open per tick, close to the 500 or so that close, so the list stays
      // near five thousand.
      int opened = 400 + static_cast<int>(rng() % 200);
      for (int i = 0; i < opened; ++i, ++next) {
        // The extra one in the modulus allows the end position as well, and keeps the divisor from
        // being zero.
        auto at = after.begin() + static_cast<std::ptrdiff_t>(rng() % (after.size() + 1));
        after.insert(at, conn("c" + std::to_string(next), timers.now()));
      }
      live = std::move(after);
      // Fires the timer that the previous answer started, and so sends the one fetch expected
      // next.
      timers.advance(1s);
    }
    ASSERT_EQ(source.waiting.size(), 1u) << "one fetch per tick, tick " << tick;
    // Cleared just before the answer, so the counts below belong to this tick alone.
    checker.resetCounts();
    source.answer(live);
    checker.verify();
    ASSERT_EQ(model.rowCount(), static_cast<int>(live.size()));
    for (std::size_t i = 0; i < live.size(); ++i) {
      ASSERT_EQ(model.row(static_cast<int>(i)).connection, live[i]) << "row " << i << " tick " << tick;
    }
    EXPECT_EQ(checker.resets, 0);
    EXPECT_EQ(checker.layoutChanges, 0);
    EXPECT_EQ(checker.moves, 0) << "the core's order did not change, so nothing moves";
    if (tick > 0) {
      EXPECT_GT(checker.inserts, 0);
      EXPECT_GT(checker.removes, 0);
      EXPECT_GT(checker.changes, 0);
    }
  }
}

TEST_F(ConnectionsModelTest, ReorderedAnswerMovesRows) {
  DateTime t = timers.now();
  std::vector<Connection> list{conn("a", t), conn("b", t), conn("c", t), conn("d", t)};
  model.setActive(true);
  source.answer(list);
  testing::ModelChecker checker(model);
  // Turns a, b, c, d into b, c, d, a. Moving a to the end is enough; moving the other three
  // forward would give the same list with three moves.
  std::rotate(list.begin(), list.begin() + 1, list.end());
  timers.advance(1s);
  source.answer(list);
  checker.verify();
  EXPECT_EQ(ids(model), (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_EQ(checker.moves, 1);
  EXPECT_EQ(checker.inserts + checker.removes + checker.resets, 0);
}

// The refresh rhythm: a second after each success; after failures 1, 2, 4, 8, 16, then 30 s
// while they go on; the first success brings the second back, and the rows of the last
// success stay on screen meanwhile.
TEST_F(ConnectionsModelTest, FailedRefreshesBackOffAndRecover) {
  DateTime t0 = timers.now();
  model.setActive(true);
  ASSERT_TRUE(source.answer(std::vector<Connection>{conn("a", t0)}));
  EXPECT_FALSE(model.failing());
  std::vector<std::chrono::milliseconds> waits;
  DateTime last = timers.now();  // each wait runs from the moment the answer came
  for (int i = 0; i < 8; ++i) {
    // Longer than the longest delay of 30 s, yet just one fetch goes out per step, because the
    // next timer starts only when the answer is in.
    timers.advance(60s);
    ASSERT_EQ(source.askedAt.size(), static_cast<std::size_t>(i + 2)) << "one fetch at a time";
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(source.askedAt.back() - last));
    ASSERT_TRUE(source.answer(std::unexpected(std::string("timed out"))));
    last = timers.now();
    EXPECT_TRUE(model.failing());
    EXPECT_EQ(ids(model), std::vector<std::string>{"a"}) << "the list keeps its rows";
  }
  using ms = std::chrono::milliseconds;
  // The waits follow 0 to 7 failures in a row. The first comes after the success and the second
  // after one failure, so both are a second; the seventh would be 32 s and is cut to 30.
  EXPECT_EQ(waits, (std::vector<ms>{1000ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}));
  EXPECT_EQ(connectionsRefreshDelay(1), 1000ms);
  EXPECT_EQ(connectionsRefreshDelay(100), 30000ms);

  // Eight failures have been counted by now, so the pending wait is at the cap.
  timers.advance(30s);
  ASSERT_TRUE(source.answer(std::vector<Connection>{conn("b", t0)}));
  EXPECT_FALSE(model.failing());
  EXPECT_EQ(ids(model), std::vector<std::string>{"b"});
  DateTime recovered = timers.now();
  timers.advance(1s);
  ASSERT_EQ(source.waiting.size(), 1u);
  EXPECT_EQ(source.askedAt.back() - recovered, std::chrono::microseconds(1s)) << "back to once a second";
}

TEST_F(ConnectionsModelTest, CloseSendsThenFetchesAtOnceWithoutTouchingTheLoop) {
  DateTime t = timers.now();
  model.setActive(true);
  source.answer(std::vector<Connection>{conn("a", t), conn("b", t)});
  // The loop's own timer is pending at this point, started by the answer above.
  std::size_t timersBefore = timers.pending();
  model.closeConnection("a");
  EXPECT_EQ(source.closed, std::vector<std::string>{"a"});
  ASSERT_EQ(source.waiting.size(), 1u) << "fetched at once";
  EXPECT_EQ(timers.pending(), timersBefore) << "the loop's timer is left as it is";
  // This fetch was sent with loop false, so its callback applies the rows and returns before
  // schedule.
  source.answer(std::vector<Connection>{conn("b", t)});
  EXPECT_EQ(ids(model), std::vector<std::string>{"b"});
  EXPECT_EQ(timers.pending(), timersBefore) << "that fetch schedules nothing";

  model.closeAll();
  EXPECT_EQ(source.closedAll, 1);
  ASSERT_EQ(source.waiting.size(), 1u);
  source.answer(std::vector<Connection>{});
  EXPECT_TRUE(model.empty());
}

TEST_F(ConnectionsModelTest, AnOlderAnswerNeverReplacesANewerOne) {
  DateTime t = timers.now();
  model.setActive(true);  // fetch 1 waits
  model.closeConnection("a");  // fetch 2 waits
  ASSERT_EQ(source.waiting.size(), 2u);
  // Fetch 2 is answered first and sets the newest applied number to 2. Fetch 1 then arrives with
  // the lower number: its rows are skipped, but as it belongs to the loop it still schedules the
  // next fetch.
  source.answerLast(std::vector<Connection>{conn("new", t)});
  source.answer(std::vector<Connection>{conn("old", t)});
  EXPECT_EQ(ids(model), std::vector<std::string>{"new"});
  EXPECT_EQ(timers.pending(), 1u) << "the loop still goes on after its own fetch";
}

TEST_F(ConnectionsModelTest, StoppedLoopSchedulesNothingMore) {
  model.setActive(true);
  model.setActive(false);
  // The fetch carries generation 1 and the stop has raised the count to 2, so its callback returns
  // before it can start a timer.
  source.answer(std::vector<Connection>{});
  EXPECT_EQ(timers.pending(), 0u);
  timers.advance(120s);
  EXPECT_TRUE(source.waiting.empty());
}

TEST_F(ConnectionsModelTest, DestroyedWhileFetchWaits) {
  auto m = std::make_unique<ConnectionsModel>(source, timers);
  m->setActive(true);
  // The source still holds the callback here. With the model's shared flag gone, the weak pointer
  // no longer locks, and the answer below returns before it touches a member.
  m.reset();
  EXPECT_TRUE(source.answer(std::vector<Connection>{}));
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(ConnectionsModelTest, RepeatedIdsStayKeyed) {
  DateTime t = timers.now();
  testing::ModelChecker checker(model);
  model.setActive(true);
  // Same id, different host: the second row's key gets a suffix, so the two can be told apart
  // while both keep the id "a".
  source.answer(std::vector<Connection>{conn("a", t), conn("a", t, "other.org")});
  checker.verify();
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_NE(model.data(model.index(0), ConnectionRowsModel::KeyRole), model.data(model.index(1), ConnectionRowsModel::KeyRole));
}

// The search and the keyword chips give the rows the shared filter keeps, in the core's order.
TEST_F(ConnectionsModelTest, SearchAndKeywordsFilterRows) {
  DateTime t = timers.now();
  Connection byHost = conn("1", t, "1.2.3.4.nip.io", "curl", {"HK01"});
  Connection byIp = conn("2", t, "", "wget", {"JP01"});
  // Replaces the address made from the id, so the query can find this connection by address; its
  // host is empty and cannot match.
  byIp.metadata.destinationIP = "1.2.3.4";
  // The keyword HK01 finds this one by its process name, as its chain holds only US01. Given both
  // words, it is the only row left, so a connection has to match each of them.
  Connection other = conn("3", t, "example.com", "HK01", {"US01"});
  std::vector<Connection> all{byHost, byIp, other};
  model.setActive(true);
  source.answer(all);
  // Created once the three rows are in place, so it follows only the changes the filters make.
  testing::ModelChecker checker(model);

  struct Case {
    const char* query;
    QStringList keywords;
    std::vector<std::string> rows;
  };
  // The cases run on one model, each starting from the rows the last one left, so the checker also
  // sees rows vanish and return.
  for (const Case& c : std::vector<Case>{
           {"1.2.3.4", {}, {"1", "2"}},
           // The trimmed query matches host and process, the untrimmed one the address: a
           // leading blank finds the host but not the address alone.
           {" 1.2.3.4", {}, {"1"}},
           {"", {"HK01"}, {"1", "3"}},  // a chain or the process name, whole
           {"", {"HK0"}, {}},
           {"", {"HK01", "US01"}, {"3"}},
           {"TCP", {}, {"1", "2", "3"}},
           {"nothing", {}, {}},
       }) {
    model.setQuery(QString::fromUtf8(c.query));
    model.setKeywords(c.keywords);
    checker.verify();
    EXPECT_EQ(ids(model), c.rows) << c.query << " " << c.keywords.join(",").toStdString();
    // The same query and words go straight to the filter function, which checks that the model
    // maps its result back to the right rows.
    std::vector<std::string> shared;
    std::vector<std::string> kw;
    for (const auto& k : c.keywords) { kw.push_back(k.toStdString()); }
    for (const auto& x : filterConnections(all, kw, c.query)) { shared.push_back(x.id); }
    EXPECT_EQ(ids(model), shared);
    EXPECT_EQ(model.empty(), c.rows.empty());
  }
  model.setKeywords({});
  model.setQuery("");
  model.addKeyword("HK01");
  model.addKeyword("HK01");
  EXPECT_EQ(model.keywords(), QStringList{"HK01"}) << "a keyword already there is not added again";
  model.removeKeyword("HK01");
  // With the last keyword removed and the query empty, all three rows are back without a new
  // fetch.
  EXPECT_EQ(model.rowCount(), 3);
  EXPECT_EQ(checker.resets, 0);
}

TEST_F(ConnectionsModelTest, RowTexts) {
  DateTime t = timers.now();
  // Started 90 s ago, it reads as 1 minute, since only whole minutes count; the 20 s of the other
  // fall short of one and give the word alone, with no process before it.
  Connection noHost = conn("1", t - 90s, "", "curl");
  noHost.metadata.destinationIP = "1.2.3.4";
  Connection noProcess = conn("2", t - 20s, "a.com", "");
  model.setActive(true);
  source.answer(std::vector<Connection>{noHost, noProcess});
  auto role = [&](int row, int r) { return model.data(model.index(row), r).toString().toStdString(); };
  // With an empty host the description falls back to the destination address.
  EXPECT_EQ(role(0, ConnectionRowsModel::DescRole), "tcp://1.2.3.4:443");
  EXPECT_EQ(role(0, ConnectionRowsModel::SourceTextRole), "curl · 1 Minutes Ago");
  EXPECT_EQ(role(1, ConnectionRowsModel::SourceTextRole), "Just");
  EXPECT_EQ(model.data(model.index(0), ConnectionRowsModel::ChainsRole).toStringList(), (QStringList{"HK01", "Proxy"}));
  other::AgeWords zh{.minutes = "分钟", .ago = "前", .just = "刚刚"};
  // The texts are rebuilt from the stored connections, so the new words show without another
  // answer.
  model.setAgeWords(zh);
  EXPECT_EQ(role(0, ConnectionRowsModel::SourceTextRole), "curl · 1 分钟前");
}

// Through the core facade: an unreadable reply is a failed fetch like any other.
TEST(ConnectionsModelCoreTest, UnreadableReplyBacksOffThenRecovers) {
  FakeTimers timers;
  TarvoMessage messages;
  testing::ScriptedCore handler{timers, messages};
  TarvoCore core{handler};
  CoreConnectionSource source{core};
  // Set before the model starts, so the first fetch already gets text that does not parse.
  handler.answer(ActionMethod::getConnections, "not json");
  ConnectionsModel model{source, timers};
  model.setActive(true);
  // The reply does not come within the call, so the test waits for the failure to be counted; only
  // then is the next timer set and advancing the clock has an effect.
  ASSERT_TRUE(testing::waitFor([&] { return model.failuresInRow() == 1; }));
  timers.advance(1s);
  ASSERT_TRUE(testing::waitFor([&] { return model.failuresInRow() == 2; }));
  EXPECT_EQ(handler.count(ActionMethod::getConnections), 2u);
  // One millisecond short of the 2 s wait, so nothing may be sent yet.
  timers.advance(1999ms);
  EXPECT_EQ(handler.count(ActionMethod::getConnections), 2u) << "the second failure waits 2 s";
  Connection c = conn("x1", timers.now());
  // The good reply has to be in place before the last millisecond passes, because that millisecond
  // sends the fetch it answers.
  handler.answer(ActionMethod::getConnections, Json{{"connections", Json::array({c.toJson()})}}.dump());
  timers.advance(1ms);
  ASSERT_TRUE(testing::waitFor([&] { return !model.failing(); }));
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.rows()[0].connection.id, "x1");
  model.closeConnection("x1");
  // Checked without waiting, as the close goes out within the call, with the bare id as its data.
  ASSERT_EQ(handler.count(ActionMethod::closeConnection), 1u);
  EXPECT_EQ(handler.of(ActionMethod::closeConnection)[0].data, "x1");
}

}  // namespace
}  // namespace lunvo::app::views
