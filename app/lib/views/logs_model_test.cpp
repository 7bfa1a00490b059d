/*
 * Checks the log list against a real log ring and a hand-driven clock. Lines are added to the
 * ring, the fake timers are advanced past the redraw window, and the rows are then compared with
 * the expected payloads. A model checker attached to the model counts the inserts, removes, moves,
 * changes and resets it reports, so the tests also pin how the rows were updated. The lines share
 * one timestamp, which rules out time as a way to tell them apart.
 */
#include "views/logs_model.h"

#include <gtest/gtest.h>

#include "testing/model_checker.h"

namespace lunvo::app::views {
namespace {

using namespace std::chrono_literals;

class LogsModelTest : public ::testing::Test {
protected:
  // The application state is put in place before the holders are built on top of it.
  LogsModelTest() {
    global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
    holders = std::make_unique<StateHolders>(global);
  }
  Log line(std::string payload, LogLevel level = LogLevel::info) {
    return Log{.logLevel = level, .payload = std::move(payload), .dateTime = instant};
  }
  std::vector<std::string> payloads(const LogsModel& m) const {
    std::vector<std::string> out;
    for (const auto& r : m.rows()) { out.push_back(r.payload); }
    return out;
  }

  // Declared before the global state that is built on it, and so destroyed after it.
  FakeTimers timers;
  GlobalState global{timers};
  std::unique_ptr<StateHolders> holders;
  DateTime instant{std::chrono::seconds{1700000000}};
};

// The ring keeps the newest 1000 lines; all of them stamped in one instant, many with the
// same text: every line stays a row of its own, newest first.
TEST_F(LogsModelTest, BoundedAndSameInstantLinesAllStay) {
  LogsModel model{holders->logsProvider, timers};
  testing::ModelChecker checker(model);
  // Even numbers give distinct texts and odd ones repeat "same". After 1500 lines the ring holds
  // 500 to 1499, so the top row is the odd 1499 and the bottom one the even 500.
  for (int i = 0; i < 1500; ++i) { holders->logsProvider.add(line(i % 2 ? "same" : "line " + std::to_string(i))); }
  timers.advance(300ms);
  checker.verify();
  ASSERT_EQ(model.rowCount(), 1000);
  EXPECT_EQ(model.rows().front().payload, "same") << "the newest line (1499) on top";
  EXPECT_EQ(model.rows()[1].payload, "line 1498");
  EXPECT_EQ(model.rows().back().payload, "line 500") << "the oldest kept line at the bottom";
  std::set<std::uint64_t> keys;
  for (const auto& r : model.rows()) { keys.insert(r.key); }
  EXPECT_EQ(keys.size(), 1000u) << "same time, same text: still one key each";

  // One more line: the oldest row goes, the new one comes, nothing else moves.
  checker.resetCounts();
  holders->logsProvider.add(line("same"));
  timers.advance(300ms);
  checker.verify();
  EXPECT_EQ(model.rowCount(), 1000);
  EXPECT_EQ(checker.inserts, 1);
  EXPECT_EQ(checker.removes, 1);
  // The surviving 999 rows keep their keys, so one insert and one remove are enough. A key built
  // from time and text would confuse the many "same" lines.
  EXPECT_EQ(checker.moves + checker.changes + checker.resets, 0);
  EXPECT_EQ(model.rows().back().payload, "same") << "line 500 dropped; 501 is alike";
}

// A burst of 50 lines within 100 ms: one update, about 300 ms after the first, with all 50.
TEST_F(LogsModelTest, BurstIsOneUpdateAfterThreeHundredMs) {
  LogsModel model{holders->logsProvider, timers};
  testing::ModelChecker checker(model);
  for (int i = 0; i < 50; ++i) {
    holders->logsProvider.add(line("l" + std::to_string(i)));
    // Fifty steps of 2 ms leave the clock at 100 ms after the first line. Another 199 ms makes
    // 299, still inside the window, and the last 1 ms reaches 300, when the rows appear.
    timers.advance(2ms);
  }
  EXPECT_EQ(model.rowCount(), 0);
  timers.advance(199ms);
  EXPECT_EQ(model.rowCount(), 0);
  timers.advance(1ms);
  EXPECT_EQ(model.rowCount(), 50);
  EXPECT_EQ(checker.inserts, 1) << "one insertion of the fifty rows";
  checker.verify();
}

TEST_F(LogsModelTest, ClosedPageLeavesNoTimerBehind) {
  auto model = std::make_unique<LogsModel>(holders->logsProvider, timers);
  holders->logsProvider.add(line("x"));
  EXPECT_EQ(timers.pending(), 1u);
  // Destroying the model has to take its waiting redraw along, since that callback uses the model.
  // The line added afterwards checks that the ring's signal no longer reaches it either.
  model.reset();
  EXPECT_EQ(timers.pending(), 0u);
  holders->logsProvider.add(line("y"));
  timers.advance(1s);
}

TEST_F(LogsModelTest, StartsWithTheLinesAlreadyThere) {
  holders->logsProvider.add(line("before"));
  LogsModel model{holders->logsProvider, timers};
  // The constructor fills the rows itself, so no time has to pass here; the later clear goes
  // through the throttle and needs the 300 ms.
  EXPECT_EQ(payloads(model), std::vector<std::string>{"before"});
  holders->logsProvider.clear();
  timers.advance(300ms);
  EXPECT_TRUE(model.empty());
}

TEST_F(LogsModelTest, LevelChipsAndSearch) {
  for (auto [text, level] : std::vector<std::pair<std::string, LogLevel>>{
           {"disk ERRor", LogLevel::info}, {"boom", LogLevel::error}, {"careful", LogLevel::warning},
           {"plain", LogLevel::info}}) {
    holders->logsProvider.add(line(text, level));
  }
  holders->logsProvider.add(Log{.logLevel = LogLevel::debug, .payload = std::nullopt, .dateTime = instant});
  LogsModel model{holders->logsProvider, timers};
  testing::ModelChecker checker(model);
  struct Case {
    const char* query;
    QStringList keywords;
    std::vector<std::string> rows;  // newest first
  };
  for (const Case& c : std::vector<Case>{
           // ERR matches payloads in any case, and the error level by its name.
           {"ERR", {}, {"boom", "disk ERRor"}},
           {"", {"warning"}, {"careful"}},
           {"", {"warning", "info"}, {}},  // two levels keep nothing
           {"pla", {"info"}, {"plain"}},
           {"debug", {}, {""}},  // a line without payload shows and matches as empty
           {"", {}, {"", "plain", "careful", "boom", "disk ERRor"}},
       }) {
    // Both setters rebuild at once, which is why the clock is not advanced in this loop. The model
    // is kept from case to case, so the checker also sees the step between the two calls, with the
    // new text and the previous keywords.
    model.setQuery(QString::fromUtf8(c.query));
    model.setKeywords(c.keywords);
    checker.verify();
    EXPECT_EQ(payloads(model), c.rows) << c.query << " " << c.keywords.join(",").toStdString();
    EXPECT_EQ(model.empty(), c.rows.empty());
  }
  // The last case removed both filters, so row 0 is the debug line, added last.
  EXPECT_EQ(model.data(model.index(0), LogsModel::LevelRole).toString(), "debug");
  EXPECT_EQ(model.data(model.index(1), LogsModel::DateTimeRole).toString().toStdString(), localDateTimeText(instant));
  model.addKeyword("info");
  model.addKeyword("info");
  EXPECT_EQ(model.keywords(), QStringList{"info"});
  // Filter changes too must arrive as row updates and not as a model reset.
  EXPECT_EQ(checker.resets, 0);
}

}  // namespace
}  // namespace lunvo::app::views
