/*
 * Exercises the ring where its index arithmetic matters: growing while wrapped, shrinking, and
 * running past the last slot. Shared pointers serve as probes, their use counts showing whether
 * emptied slots let go.
 */
#include "common/deque/deque.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::deque {
namespace {

// Empties d through PopFront, so the result is in queue order.
std::vector<int> drainFront(Deque<int>& d) {
  std::vector<int> out;
  while (d.Len() > 0) out.push_back(d.PopFront());
  return out;
}

TEST(DequeTest, GrowsFromEightToSixteenInOrder) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  // Wrap the ring before it grows, so the copy has to unwrap it.
  for (int i = 1; i < 4; ++i) d.PushBack(i);
  d.PopFront();
  d.PopFront();
  // Values 4 to 7 fill slots 4 to 7, then 8 and 9 wrap into slots 0 and 1. The ring is now full,
  // and pushing 10 doubles it.
  for (int i = 4; i < 12; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);
  EXPECT_EQ(drainFront(d), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(DequeTest, ShrinksAtAQuarterButNotBelowEight) {
  Deque<int> d;
  for (int i = 0; i < 16; ++i) d.PushBack(i);
  ASSERT_EQ(d.Cap(), 16);
  std::vector<std::pair<long, long>> lenCap;
  while (d.Len() > 0) {
    d.PopFront();
    lenCap.emplace_back(d.Len(), d.Cap());
  }
  // At length 4, a quarter of 16, capacity halves to 8 and stays there.
  for (auto [len, cap] : lenCap) EXPECT_EQ(cap, len > 4 ? 16 : 8) << "len " << len;
}

TEST(DequeTest, AlternatingAcrossTheWrapKeepsFifoOrder) {
  Deque<int> d;
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) d.PushBack(i);
  // Length peaks at 6, so the 40 pushes go round the same 8 slots five times.
  for (int i = 5; i < 40; ++i) {
    d.PushBack(i);
    got.push_back(d.PopFront());
  }
  auto rest = drainFront(d);
  got.insert(got.end(), rest.begin(), rest.end());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(d.Cap(), 8);
}

TEST(DequeTest, PopBackTakesNewestAndReleasesIt) {
  Deque<std::shared_ptr<int>> d;
  auto p = std::make_shared<int>(1);
  d.PushBack(std::make_shared<int>(0));
  d.PushBack(p);
  EXPECT_EQ(p.use_count(), 2);
  EXPECT_EQ(d.PopBack(), p);
  EXPECT_EQ(p.use_count(), 1) << "the emptied slot keeps no reference";
  EXPECT_EQ(*d.PopBack(), 0);
}

TEST(DequeTest, ClearKeepsCapacityAndDropsReferences) {
  Deque<std::shared_ptr<int>> d;
  auto p = std::make_shared<int>(1);
  for (int i = 0; i < 5; ++i) d.PushBack(p);
  d.Clear();
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(p.use_count(), 1);
  d.PushBack(p);
  EXPECT_EQ(d.PopFront(), p);
}

TEST(DequeTest, Swap) {
  Deque<int> d;
  for (int i = 0; i < 6; ++i) d.PushBack(i);
  d.PopFront();
  d.PopFront();
  for (int i = 6; i < 10; ++i) d.PushBack(i);  // wrapped: 2..9
  // The front is at slot 2, so index 7 maps to (2 + 7) & 7 = slot 1: values 2 and 9 trade places.
  d.Swap(0, 7);
  d.Swap(3, 3);
  Deque<int> copy = d;
  EXPECT_EQ(drainFront(copy), (std::vector<int>{9, 3, 4, 5, 6, 7, 8, 2}));
}

TEST(DequeDeathTest, MisuseAborts) {
  Deque<int> d;
  // The statement runs in a child process, so d survives the abort.
  EXPECT_DEATH(d.PopBack(), "deque: PopBack\\(\\) called on empty queue");
  EXPECT_DEATH(d.PopFront(), "deque: PopFront\\(\\) called on empty queue");
  d.PushBack(1);
  EXPECT_DEATH(d.Swap(0, 1), "deque: index out of range 1 with length 1");
}

}  // namespace
}  // namespace lunvo::common::deque
