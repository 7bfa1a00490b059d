/*
 * Exercises the bounded collections and the timing helpers without any real waiting. The timing
 * tests hand a FakeTimers to the object under test and step it to one millisecond before a
 * deadline and then onto it, which fixes the exact moment a function runs. Failures of debounced
 * tasks are observed through the console hook of commonPrint().
 */
#include "common/timing.h"

#include <gtest/gtest.h>

#include "common/collections.h"
#include "platform/log.h"

namespace lunvo::app {
namespace {

TEST(FixedList, DropsOldestAtCapacity) {
  FixedList<int> l(3);
  for (int i : {1, 2, 3, 4}) { l.add(i); }
  // The fourth add pushes out the 1, and index 0 then names the oldest element left.
  EXPECT_EQ(l.list(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(l[0], 2);
}

// copyWith() is not an independent copy: an add or clear through either list shows in the other.
TEST(FixedList, CopyWithSharesStorage) {
  FixedList<int> a(3);
  a.add(1);
  FixedList<int> b = a.copyWith();
  b.add(2);
  EXPECT_EQ(a.list(), (std::vector<int>{1, 2}));
  b.clear();
  EXPECT_TRUE(a.list().empty());
  EXPECT_TRUE(a.sharesStorageWith(b));
}

TEST(FixedMap, EvictsInPutOrder) {
  FixedMap<std::string, int> m;
  // k0 to k999 fill the map to its default capacity, so the next new key evicts k0, the first one
  // put.
  for (int i = 0; i < 1000; ++i) { m.put("k" + std::to_string(i), i); }
  m.put("extra", 1);
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(m.get("k0"), std::nullopt);
  EXPECT_EQ(m.get("k1"), 1);
  EXPECT_EQ(m.get("extra"), 1);
}

TEST(ListHelpers, BatchAndSeparated) {
  std::vector<int> v(250);
  auto b = batch(v);
  // 250 elements split into batches of 100, 100 and 50; the last batch takes the remainder.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].size(), 100u);
  EXPECT_EQ(b[2].size(), 50u);
  EXPECT_TRUE(batch(std::vector<int>{}).empty());
  EXPECT_EQ(separated(std::vector<int>{1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
  EXPECT_TRUE(separated(std::vector<int>{}, 0).empty());
}

TEST(Debouncer, OnlyLastCallRunsAfterQuietTime) {
  FakeTimers t;
  // Declared after the timers so that it is destroyed first: its destructor cancels through a
  // reference to them.
  Debouncer d(t);
  std::vector<std::string> ran;
  d.call(DebounceTag::applyProfile, [&] { ran.push_back("first"); return std::optional<std::string>{}; });
  t.advance(500ms);
  // Restarts the quiet time at 500 ms, so the task is due at 1100 ms. The next steps reach 1099
  // ms, where nothing has run, and then 1100 ms.
  d.call(DebounceTag::applyProfile, [&] { ran.push_back("second"); return std::optional<std::string>{}; });
  t.advance(599ms);
  EXPECT_TRUE(ran.empty());
  t.advance(1ms);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  EXPECT_EQ(t.pending(), 0u);
}

TEST(Debouncer, TagsAreIndependentAndCancelStops) {
  FakeTimers t;
  Debouncer d(t);
  int a = 0, b = 0;
  d.call("a", [&] { ++a; return std::optional<std::string>{}; });
  d.call("b", [&] { ++b; return std::optional<std::string>{}; }, 100ms);
  d.cancel("a");
  t.advance(1s);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(Debouncer, FailureIsLoggedWithTag) {
  FakeTimers t;
  Debouncer d(t);
  std::vector<std::string> console;
  commonPrint().setConsole([&](const std::string& l) { console.push_back(l); });
  d.call(DebounceTag::savePreferences, [] { return std::optional<std::string>{"disk full"}; });
  t.advance(600ms);
  // The hook refers to a local vector, so it is replaced before the assertions, one of which can
  // leave the test early.
  commonPrint().setConsole({});
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0], "[Movetta] 防抖任务执行失败[savePreferences]: disk full");
}

// An asynchronous task's outcome arrives after the timer has fired: a failure is still
// observed and logged with its tag, a success logs nothing, and only the last call runs.
TEST(Debouncer, LaterFailureOfAnAsynchronousTaskIsLogged) {
  FakeTimers t;
  Debouncer d(t);
  std::vector<std::string> console;
  commonPrint().setConsole([&](const std::string& l) { console.push_back(l); });
  std::vector<std::function<void(std::optional<std::string>)>> outcomes;
  std::vector<std::string> started;
  // Builds a task that only records its name and keeps the done callback, letting the test choose
  // when and how the task ends.
  auto task = [&](std::string name) {
    return [&, name](std::function<void(std::optional<std::string>)> done) {
      started.push_back(name);
      outcomes.push_back(std::move(done));
    };
  };
  d.callAsync(DebounceTag::updateGroups, task("first"));
  d.callAsync(DebounceTag::updateGroups, task("second"));
  t.advance(600ms);
  ASSERT_EQ(started, std::vector<std::string>{"second"});
  EXPECT_TRUE(console.empty()) << "nothing is known before the task reports";
  outcomes[0]("getProxies timed out");
  d.callAsync(DebounceTag::updateGroups, task("third"));
  t.advance(600ms);
  // Index 1 belongs to the third task: the first was replaced before it started and never stored a
  // callback.
  outcomes[1](std::nullopt);
  commonPrint().setConsole({});
  EXPECT_EQ(console, std::vector<std::string>{"[Movetta] 防抖任务执行失败[updateGroups]: getProxies timed out"});
}

TEST(Throttler, OpenWindowDropsCallsAndRunsFirstAtEnd) {
  FakeTimers t;
  Throttler th(t);
  std::vector<int> ran;
  EXPECT_FALSE(th.call("logs", [&] { ran.push_back(1); }, 300ms));
  t.advance(100ms);
  EXPECT_TRUE(th.call("logs", [&] { ran.push_back(2); }, 300ms));
  // Another key has its own window, opened at 100 ms and ending at 400 ms, while the one for logs
  // ends at 300 ms.
  EXPECT_FALSE(th.call("request", [&] { ran.push_back(3); }, 300ms));
  t.advance(199ms);
  EXPECT_TRUE(ran.empty());
  t.advance(1ms);
  EXPECT_EQ(ran, std::vector<int>{1});
  t.advance(100ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // The window for logs closed at 300 ms, so this call opens a new one instead of being dropped.
  EXPECT_FALSE(th.call("logs", [&] { ran.push_back(4); }, 300ms));
}

TEST(SafeFuture, ValueBeforeTimeoutAndLastStepStillRuns) {
  FakeTimers t;
  Completer<int> c;
  std::optional<int> got;
  bool lastStep = false;
  DateTime start = t.now();
  DateTime lastAt{};
  safeFuture<int>(t, c, 6s, [&] { lastStep = true; lastAt = t.now(); }, [] { return -1; },
                  [&](int v) { got = v; });
  t.advance(1s);
  c.complete(7);
  EXPECT_EQ(got, 7);
  // The value arrived at 1000 ms, so this reaches 6299 ms. The last step is due at 6000 + 300 ms
  // and is not cancelled by the early completion.
  t.advance(5299ms);
  EXPECT_FALSE(lastStep);
  t.advance(1ms);
  EXPECT_TRUE(lastStep);
  EXPECT_EQ(lastAt - start, std::chrono::milliseconds(6300));
  EXPECT_EQ(got, 7);
}

TEST(SafeFuture, TimeoutGivesFallbackAndLateValueIgnored) {
  FakeTimers t;
  Completer<int> c;
  std::vector<int> got;
  withTimeout<int>(t, c, 30s, [] { return -1; }, [&](int v) { got.push_back(v); });
  t.advance(30s);
  EXPECT_EQ(got, std::vector<int>{-1});
  // The time-out leaves the completer itself open, so the first late value is accepted, but
  // withTimeout has already reported and does not pass it on. A second value is refused.
  EXPECT_TRUE(c.complete(5));
  EXPECT_FALSE(c.complete(6));
  EXPECT_EQ(got, std::vector<int>{-1});
}

TEST(Retry, ThreeAttemptsThenUnknownError) {
  int calls = 0;
  std::optional<Result<int>> out;
  // The task calls done at once, so all attempts run nested inside this call and out is set when
  // it returns.
  retry<int>([&](auto done) { ++calls; done(0); }, [](const int& v) { return v == 0; },
             [&](Result<int> r) { out = r; });
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error(), "unknown error");

  calls = 0;
  // The first attempt yields 1, which asks for a retry; the second yields 2 and is accepted, so no
  // third is made.
  retry<int>([&](auto done) { ++calls; done(calls); }, [](const int& v) { return v < 2; },
             [&](Result<int> r) { out = r; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(**out, 2);
}

}  // namespace
}  // namespace lunvo::app
