/*
 * Checks the queue's order, its T{} results when empty, and that Copy does not follow later
 * changes. The last test runs Put, Len and Pop from four threads, where each call locks separately
 * and other threads may act in between.
 */
#include "common/queue/queue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::queue {
namespace {

TEST(QueueTest, FifoWithZeroValuesWhenEmpty) {
  Queue<std::string> q;
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  q.Put();
  EXPECT_EQ(q.Len(), 0) << "Put with nothing changes nothing";
  q.Put(std::string("a"), std::string("b"));
  q.Put(std::string("c"));
  EXPECT_EQ(q.Len(), 3);
  EXPECT_EQ(q.Last(), "c");
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_EQ(q.Len(), 1);
}

TEST(QueueTest, CopyIsDetached) {
  Queue<int> q;
  EXPECT_TRUE(q.Copy().empty());
  q.Put(1, 2, 3);
  auto snap = q.Copy();
  q.Put(4);
  q.Pop();
  EXPECT_EQ(snap, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Copy(), (std::vector<int>{2, 3, 4}));
}

// The delay history's use: append, then drop the oldest beyond 10, from several threads.
TEST(QueueTest, BoundedHistoryFromManyThreads) {
  Queue<int> q;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&q, t] {
      for (int i = 0; i < 1000; ++i) {
        q.Put(t * 1000 + i);
        // A thread pops only after its own push. At most ten settled elements plus one unfinished
        // push per thread bound the length at 10 + 4 = 14.
        if (q.Len() > 10) q.Pop();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GE(q.Len(), 10);
  EXPECT_LE(q.Len(), 14);
}

}  // namespace
}  // namespace lunvo::common::queue
