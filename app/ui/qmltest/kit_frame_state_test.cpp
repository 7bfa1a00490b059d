/*
 * Drives a KitFrameState through searching, keyword chips, a page change and running tasks, and
 * checks its readable state together with the signals it sends. Each test starts from a new,
 * searchable state with spies already listening. Search requests are counted right after the call
 * that causes them, while keyword reports come only once the event loop has run, so those tests
 * call drain() before they count.
 */
#include "kit_frame_state.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace lunvo::app::ui {
namespace {

class FrameStateTest : public testing::Test {
protected:
  // A state that is not searchable sends no search requests, so the tests that count them need
  // this.
  FrameStateTest() { state.setSearchable(true); }
  // Delivers the keyword reports that are still queued.
  void drain() { QCoreApplication::processEvents(); }

  // Must stay above the spies: members are built in this order and the spies connect to it.
  KitFrameState state;
  QSignalSpy searches{&state, &KitFrameState::searchRequested};
  QSignalSpy keywordCalls{&state, &KitFrameState::keywordsUpdated};
};

// Closing takes two calls: the first empties the text and sends an empty request, the second
// leaves the search.
TEST_F(FrameStateTest, CloseClearsTextFirstThenLeaves) {
  state.startSearching();
  state.setSearchText(QStringLiteral("abc"));
  ASSERT_EQ(searches.count(), 1);
  state.clearSearch();
  EXPECT_TRUE(state.searching());
  EXPECT_EQ(state.searchText(), QString());
  ASSERT_EQ(searches.count(), 2);
  EXPECT_EQ(searches.at(1).at(0).toString(), QString());
  state.clearSearch();
  EXPECT_FALSE(state.searching());
  EXPECT_EQ(searches.count(), 2);  // leaving with an empty text tells the page nothing more
}

// Does in one call what clearSearch does in two. The returned true means that the back action was
// used up here.
TEST_F(FrameStateTest, BackArrowTellsThePageOnceAndLeaves) {
  state.startSearching();
  state.setSearchText(QStringLiteral("x"));
  // Drops the request for "x", so that the count below is of exitSearching alone.
  searches.clear();
  EXPECT_TRUE(state.exitSearching());
  EXPECT_FALSE(state.searching());
  ASSERT_EQ(searches.count(), 1);
  EXPECT_EQ(searches.at(0).at(0).toString(), QString());
  // No longer searching: the back action is the page's.
  EXPECT_FALSE(state.exitSearching());
  EXPECT_EQ(searches.count(), 1);
}

TEST_F(FrameStateTest, WithoutSearchCallbackOnlyTheTextChanges) {
  state.setSearchable(false);
  state.startSearching();
  state.setSearchText(QStringLiteral("x"));
  EXPECT_EQ(state.searchText(), QStringLiteral("x"));
  EXPECT_EQ(searches.count(), 0);
}

TEST_F(FrameStateTest, KeywordsAfterTheEventLoopAndNoDuplicates) {
  state.addKeyword(QStringLiteral("a"));
  EXPECT_EQ(state.keywords(), QStringList{QStringLiteral("a")});
  EXPECT_EQ(keywordCalls.count(), 0);  // never during the change itself
  drain();
  ASSERT_EQ(keywordCalls.count(), 1);
  // Created after the first add, so it sees only what the duplicate does.
  QSignalSpy changes(&state, &KitFrameState::keywordsChanged);
  state.addKeyword(QStringLiteral("a"));
  drain();
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(keywordCalls.count(), 1);
  // Deleting the last chip reports the empty list.
  state.deleteKeyword(QStringLiteral("a"));
  drain();
  ASSERT_EQ(keywordCalls.count(), 2);
  EXPECT_EQ(keywordCalls.at(1).at(0).toStringList(), QStringList{});
  // Removing a keyword that is no longer there reports nothing.
  state.deleteKeyword(QStringLiteral("a"));
  drain();
  EXPECT_EQ(keywordCalls.count(), 2);
}

TEST_F(FrameStateTest, NewPageResetsWithoutCallbacks) {
  state.startSearching();
  state.setSearchText(QStringLiteral("q"));
  state.addKeyword(QStringLiteral("k"));
  // Delivers the report of "k" now; left queued, it could arrive after the spies are cleared and
  // be blamed on resetPage.
  drain();
  searches.clear();
  keywordCalls.clear();
  state.resetPage();
  // Gives a report queued by resetPage the chance to arrive, so the zero below covers late ones
  // too.
  drain();
  EXPECT_FALSE(state.searching());
  EXPECT_FALSE(state.searchable());
  EXPECT_EQ(state.searchText(), QString());
  EXPECT_TRUE(state.keywords().isEmpty());
  EXPECT_EQ(searches.count(), 0);
  EXPECT_EQ(keywordCalls.count(), 0);
}

// Loading does not count the running tasks: after two beginTask calls, one endTask already turns
// it off.
TEST_F(FrameStateTest, OverlappingTasksShareTheStripAndFailuresAreReported) {
  QSignalSpy failures(&state, &KitFrameState::taskFailed);
  state.beginTask();
  state.beginTask();
  EXPECT_TRUE(state.loading());
  state.endTask(false, QStringLiteral("boom"));
  EXPECT_FALSE(state.loading());  // the first to finish hides the strip
  ASSERT_EQ(failures.count(), 1);
  EXPECT_EQ(failures.at(0).at(0).toString(), QString());  // untitled: the frame's default
  EXPECT_EQ(failures.at(0).at(1).toString(), QStringLiteral("boom"));
  state.endTask(true);
  EXPECT_EQ(failures.count(), 1);
}

}  // namespace
}  // namespace lunvo::app::ui
