/*
 * Checks the cache against its internal state as well as its results: ArcTestAccess, a friend of
 * the cache, exposes the lists and the target p. A scripted run at capacity 2 pins the contents of
 * all four lists after every step, and the other tests cover expiry, clearing, the fallback
 * capacity and the size limits. The accessor reads without taking the cache's mutex, so it must
 * not run while another thread uses the same cache.
 */
#include "common/arc/arc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::arc {

// List ids are the cache's own indices: 0 is T1, 1 is B1, 2 is T2 and 3 is B2.
struct ArcTestAccess {
  // A list as "k1,k2*" from MRU to LRU, ghosts marked with *.
  template <typename C>
  static std::string List(C& c, int id) {
    std::string out;
    for (auto* e : c.lists_[id]) {
      if (!out.empty()) out += ",";
      out += e->key;
      if (e->ghost) out += "*";
    }
    return out;
  }
  template <typename C>
  static int P(C& c) { return c.p_; }
  template <typename C>
  static int Size(C& c, int id) { return static_cast<int>(c.lists_[id].size()); }
};

namespace {

using Cache = ARC<std::string, int>;
using A = ArcTestAccess;

struct Step {
  char op;  // 'S' store, 'G' get
  std::string key;
  bool found;  // for 'G'
  std::string t1, t2, b1, b2;
  int p;
  int len;
};

TEST(ArcTest, WorkedSequenceWithCapacityTwo) {
  auto c = New<std::string, int>(WithSize(2));
  // Step 7 shows the adaptation: reading ghost c in B1 raises p from 0 to 1. T1 then holds 1
  // entry, no more than p, so b is taken from T2 and becomes a ghost in B2. c moves to T2 but has
  // no value yet, so the read misses and Len drops to 1 until step 8 stores c again.
  const std::vector<Step> steps = {
      {'S', "a", false, "a", "", "", "", 0, 1},
      {'S', "b", false, "b,a", "", "", "", 0, 2},
      {'S', "c", false, "c,b", "", "", "", 0, 2},     // a leaves entirely
      {'G', "b", true, "c", "b", "", "", 0, 2},
      {'S', "d", false, "d", "b", "c*", "", 0, 2},
      {'G', "a", false, "d", "b", "c*", "", 0, 2},    // unknown: nothing changes
      {'G', "c", false, "d", "c*", "", "b*", 1, 1},   // ghost hit in B1
      {'S', "c", false, "d", "c", "", "b*", 1, 2},
      {'S', "e", false, "e,d", "", "", "c*,b*", 1, 2},
      {'G', "d", true, "e", "d", "", "c*,b*", 1, 2},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (s.op == 'S') {
      c->SetWithExpire(s.key, static_cast<int>(i), WallTime{});
    } else {
      EXPECT_EQ(c->Get(s.key).second, s.found) << "step " << i + 1;
    }
    EXPECT_EQ(A::List(*c, 0), s.t1) << "T1 after step " << i + 1;
    EXPECT_EQ(A::List(*c, 2), s.t2) << "T2 after step " << i + 1;
    EXPECT_EQ(A::List(*c, 1), s.b1) << "B1 after step " << i + 1;
    EXPECT_EQ(A::List(*c, 3), s.b2) << "B2 after step " << i + 1;
    EXPECT_EQ(A::P(*c), s.p) << "p after step " << i + 1;
    EXPECT_EQ(c->Len(), s.len) << "Len after step " << i + 1;
  }
}

TEST(ArcTest, StoringAKeyInT1MovesItToT2WithNewValueAndExpiry) {
  Cache c(WithSize(4));
  const WallTime past(std::chrono::seconds(1000));
  c.SetWithExpire("a", 1, WallTime(std::chrono::seconds(5000)));
  // The second store has the earlier expiry, so the check below proves that the last one wins, not
  // the latest.
  c.SetWithExpire("a", 2, past);
  EXPECT_EQ(A::List(c, 0), "");
  EXPECT_EQ(A::List(c, 2), "a");
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(exp, past) << "a past expiry is returned, not acted on";
  EXPECT_EQ(c.Len(), 1);
}

TEST(ArcTest, ClearForgetsGhostsAndKeepsCapacity) {
  Cache c(WithSize(2));
  for (auto k : {"a", "b", "c", "d"}) c.SetWithExpire(k, 1, WallTime{});
  c.Get("b");
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(A::P(c), 0);
  for (int id = 0; id < 4; ++id) EXPECT_EQ(A::List(c, id), "");
  EXPECT_FALSE(c.Get("b").second);
  // Three stores into two places: c pushes out a, leaving Len at 2.
  for (auto k : {"a", "b", "c"}) c.SetWithExpire(k, 1, WallTime{});
  EXPECT_EQ(c.Len(), 2) << "capacity 2 still applies";
}

// A capacity of 0 or less falls back to the default instead of disabling eviction.
class ArcCapacityTest : public testing::TestWithParam<int> {};

TEST_P(ArcCapacityTest, NonPositiveCapacityUsesDefault) {
  Cache c(WithSize(GetParam()));
  // Each key is stored once, so all stay in T1; from key 4096 on, each store drops the oldest,
  // which removes 0 to 99.
  for (int i = 0; i < kDefaultCapacity + 100; ++i) c.SetWithExpire(std::to_string(i), i, WallTime{});
  EXPECT_EQ(c.Len(), kDefaultCapacity);
  EXPECT_FALSE(c.Get("0").second) << "the oldest entries were evicted";
  EXPECT_TRUE(c.Get(std::to_string(kDefaultCapacity + 99)).second);
}

// Names use the index because a minus sign isn't allowed in a test name; size_1 is the case -1.
INSTANTIATE_TEST_SUITE_P(Arc, ArcCapacityTest, testing::Values(0, -1, -100),
                         [](const auto& info) { return "size_" + std::to_string(info.index); });

TEST(ArcTest, BoundsHoldUnderMixedTraffic) {
  Cache c(WithSize(8));
  for (int i = 0; i < 2000; ++i) {
    // 7919 is 37 * 214 + 1, so the keys run from 0 to 36 in order and repeat.
    const std::string k = std::to_string((i * 7919) % 37);
    if (i % 3 == 0) {
      c.Get(k);
    } else {
      c.SetWithExpire(k, i, WallTime{});
    }
    const int t1 = A::Size(c, 0), b1 = A::Size(c, 1), t2 = A::Size(c, 2), b2 = A::Size(c, 3);
    ASSERT_LE(t1 + b1, 8) << i;
    ASSERT_LE(t1 + b1 + t2 + b2, 16) << i;
    ASSERT_LE(c.Len(), 8) << i;
  }
}

}  // namespace
}  // namespace lunvo::common::arc
