/*
 * Exercises the ring through its public methods: which entries survive once it is full, the order
 * they come back in, the exact line feeds in the output, and appends from several threads at once.
 */
#include "log_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lunvo::helper {
namespace {

TEST(LogRingTest, KeepsTheNewestHundredOldestFirst) {
  LogRing ring;
  for (int i = 1; i <= 101; ++i) {
    ring.Append("line " + std::to_string(i));
  }
  const auto entries = ring.Entries();
  ASSERT_EQ(entries.size(), 100U);
  EXPECT_EQ(entries.front(), "line 2\n");
  EXPECT_EQ(entries.back(), "line 101\n");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i], "line " + std::to_string(i + 2) + "\n");
  }
}

TEST(LogRingTest, WrapsManyTimesWithoutLosingOrder) {
  LogRing ring;
  // The last 100 of 0 to 1049 start at 950; the head has then gone round nine times and stands at
  // slot 50.
  for (int i = 0; i < 1050; ++i) {
    ring.Append(std::to_string(i));
  }
  const auto entries = ring.Entries();
  ASSERT_EQ(entries.size(), 100U);
  EXPECT_EQ(entries.front(), "950\n");
  EXPECT_EQ(entries.back(), "1049\n");
}

TEST(LogRingTest, JoinsEntriesWithOneLineFeedBetween) {
  LogRing ring;
  EXPECT_EQ(ring.Joined(), "");
  ring.Append("a");
  EXPECT_EQ(ring.Joined(), "a\n");
  ring.Append("b");
  ring.Append("c");
  // Each entry already ends in LF, so lines are separated by an empty line.
  EXPECT_EQ(ring.Joined(), "a\n\nb\n\nc\n");
}

TEST(LogRingTest, EmptyLineIsAnEntryOfJustLineFeed) {
  LogRing ring;
  ring.Append("");
  ASSERT_EQ(ring.Entries().size(), 1U);
  EXPECT_EQ(ring.Entries()[0], "\n");
}

TEST(LogRingTest, ConcurrentAppendsAreAllCountedAndWhole) {
  LogRing ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < 500; ++i) {
        ring.Append(std::string(50, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto entries = ring.Entries();
  ASSERT_EQ(entries.size(), 100U);
  for (const auto& e : entries) {
    ASSERT_EQ(e.size(), 51U);
    // Each thread writes its own letter 50 times, so the first differing character must be the
    // line feed at index 50.
    EXPECT_EQ(e.find_first_not_of(e[0]), 50U) << "an entry mixes two appends";
  }
}

}  // namespace
}  // namespace lunvo::helper
