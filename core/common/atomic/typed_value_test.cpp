/*
 * Tests TypedValue first on one thread, for its empty state, compare-and-swap and text forms, then
 * with several threads storing at once. An unset holder reads as T's zero value, and only the flag
 * from LoadOk tells the two apart. The threaded tests rest on each store publishing a separate
 * immutable copy, so a reader sees one whole value and a compare-and-swap fails once another value
 * is in place.
 */
#include "common/atomic/typed_value.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::atomic {
namespace {

TEST(TypedValueTest, NeverStored) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(*v.MarshalJSON(), "\"\"");
  EXPECT_EQ(v.Swap("eth0"), "");
  EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"eth0", true}));

  TypedValue<std::string> w;
  // Nothing is stored yet, so the comparison uses a fresh empty string, which equals the expected
  // one.
  EXPECT_TRUE(w.CompareAndSwap("", "wlan0"));
  EXPECT_EQ(w.Load(), "wlan0");

  TypedValue<int> n;
  EXPECT_EQ(*n.MarshalJSON(), "0");
}

TEST(TypedValueTest, CompareAndSwapWithWrongExpectationChangesNothing) {
  auto v = NewTypedValue<std::string>("a");
  EXPECT_FALSE(v.CompareAndSwap("b", "c"));
  EXPECT_EQ(v.Load(), "a");
  EXPECT_FALSE(v.CompareAndSwap("", "c"));  // a stored value is not the zero value
  EXPECT_TRUE(v.CompareAndSwap("a", "c"));
  EXPECT_EQ(v.Load(), "c");
}

TEST(TypedValueTest, JsonAndYamlForms) {
  auto v = NewTypedValue<std::string>("x\"y");
  EXPECT_EQ(*v.MarshalJSON(), R"("x\"y")");
  ASSERT_TRUE(v.UnmarshalJSON(R"("eth1")"));
  EXPECT_EQ(v.Load(), "eth1");
  // Failed decodes keep the stored value and report the reader's error.
  EXPECT_FALSE(v.UnmarshalJSON("12"));
  // Here the parser already refuses the text, whereas 12 parses and then fails the conversion to a
  // string; both return before Store.
  EXPECT_FALSE(v.UnmarshalJSON("\"open"));
  EXPECT_EQ(v.Load(), "eth1");

  TypedValue<int64_t> n;
  ASSERT_TRUE(n.UnmarshalYAML(YAML::Load("42")));
  EXPECT_EQ(n.Load(), 42);
  auto bad = n.UnmarshalYAML(YAML::Load("forty"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
  EXPECT_EQ(n.Load(), 42);
  EXPECT_EQ(YAML::Dump(n.MarshalYAML()), "42");
}

// Readers may hold a value while writers replace it; what they hold stays intact.
TEST(TypedValueTest, ReadersSeeWholeValuesWhileWritersReplace) {
  TypedValue<std::string> v;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // The length runs from 1 to 64 (i = 64 gives 1, i = 63 gives 64) and each string repeats one
      // writer's letter, so two different letters in one string would mean a torn read.
      for (int i = 1; i <= 2000; ++i) v.Store(std::string(static_cast<size_t>(i % 64 + 1), static_cast<char>('a' + w)));
    });
  }
  std::atomic<int> bad{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const std::string s = v.Load();
        // Until the first store lands, Load gives an empty string with no letters to compare.
        if (s.empty()) continue;
        for (char c : s) {
          if (c != s[0]) ++bad;
        }
      }
    });
  }
  // The writers started first and so sit at indexes 0 and 1. They are joined before stop is set so
  // that readers run throughout the writing; joining a reader before setting stop would wait
  // forever.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
}

// Compare-and-swap increments from several threads lose no update.
TEST(TypedValueTest, CompareAndSwapLosesNoConcurrentUpdate) {
  TypedValue<int> v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        for (;;) {
          // CompareAndSwap does not hand back the current value, so a failed attempt must load it
          // again before adding one.
          const int cur = v.Load();
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Load(), 4000);
}

}  // namespace
}  // namespace lunvo::common::atomic
