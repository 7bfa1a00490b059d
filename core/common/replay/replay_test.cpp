// The two memories of seen keys: the time-window set remembers a key for its window and forgets
// it after, however the clock moves; the rotating Bloom filter is sized by the standard formula,
// remembers a key for at least one full generation after it, forgets it after two, and keeps
// its false-positive rate.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/replay/bloom.h"
#include "common/replay/window.h"

namespace lunvo::common::replay {
namespace {

std::array<uint8_t, 16> key(uint64_t n) {
  std::array<uint8_t, 16> k{};
  std::memcpy(k.data(), &n, sizeof n);
  k[15] = 0xa5;
  return k;
}

struct Step {
  int64_t at;     // seconds after the start
  uint64_t key;
  bool fresh;     // what Check gives
};
struct WindowCase {
  std::string name;
  std::vector<Step> steps;
};

TEST(WindowFilter, RemembersForTheWindowAndNoLonger) {
  constexpr int64_t kKeep = 100;
  const WindowCase cases[] = {
      {"seen twice at once", {{0, 1, true}, {0, 1, false}}},
      {"another key", {{0, 1, true}, {0, 2, true}}},
      {"within the window", {{0, 1, true}, {99, 1, false}}},
      // Keys arriving all the time: each generation turns at its end, and a key seen just
      // before a turn is still held keep seconds later.
      {"just before a turn",
       {{0, 9, true}, {99, 1, true}, {100, 2, true}, {198, 1, false}, {199, 1, false}}},
      {"forgotten after two generations", {{0, 1, true}, {100, 2, true}, {200, 3, true}, {200, 1, true}}},
      {"a quiet spell of two generations", {{0, 1, true}, {250, 1, true}}},
      {"a quiet spell of one generation keeps it", {{0, 1, true}, {150, 1, false}}},
      // The clock stepping back forgets nothing, and the window is counted from there.
      {"clock steps back", {{500, 1, true}, {10, 1, false}, {105, 1, false}, {115, 2, true}, {205, 1, false}, {215, 1, true}}},
  };
  for (const auto& c : cases) {
    WindowFilter f(kKeep);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto k = key(s.key);
      EXPECT_EQ(f.Check(k, 1'700'000'000 + s.at), s.fresh) << c.name << ", step " << i;
    }
  }
}

TEST(WindowFilter, MemoryIsTwoGenerationsOfKeys) {
  WindowFilter f(10);
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(f.Check(key(i), int64_t(i)));  // one key a second
  // Keys of the last 10 to 20 seconds are held, never all thousand.
  EXPECT_LE(f.Size(), 20u);
  EXPECT_GE(f.Size(), 10u);
}

TEST(WindowFilter, KeysOfOtherLengthsDiffer) {
  WindowFilter f(10);
  const std::vector<uint8_t> a{1, 2, 3}, b{1, 2, 3, 0};
  EXPECT_TRUE(f.Check(a, 0));
  EXPECT_TRUE(f.Check(b, 0));
  EXPECT_FALSE(f.Check(b, 0));
}

TEST(RotatingBloom, SizedByTheStandardFormula) {
  struct Case {
    size_t n;
    double p;
    size_t bits;
    int hashes;
  };
  // m = ceil(-n ln p / (ln 2)^2), k = round(m / n ln 2).
  for (const Case& c : {Case{1'000'000, 1e-6, 28'755'176, 20}, Case{1000, 1e-3, 14'378, 10}, Case{1, 0.5, 64, 44}}) {
    RotatingBloom b(c.n, c.p);
    EXPECT_EQ(b.BitsPerGeneration(), c.bits) << c.n << " " << c.p;
    EXPECT_EQ(b.Hashes(), c.hashes) << c.n << " " << c.p;
  }
}

TEST(RotatingBloom, RemembersAtLeastOneGenerationAndForgetsAfterTwo) {
  constexpr size_t kN = 1000;
  RotatingBloom b(kN, 1e-9);
  for (uint64_t i = 0; i < kN; ++i) ASSERT_TRUE(b.CheckAndAdd(key(i))) << i;
  for (uint64_t i = 0; i < kN; ++i) ASSERT_FALSE(b.CheckAndAdd(key(i))) << i;
  EXPECT_EQ(b.Count(), kN);  // a replay adds nothing
  // The next generation: the first keys are the old filter now, and still refused.
  for (uint64_t i = kN; i < 2 * kN; ++i) ASSERT_TRUE(b.CheckAndAdd(key(i))) << i;
  EXPECT_EQ(b.Count(), kN);
  for (uint64_t i = 0; i < 2 * kN; ++i) ASSERT_FALSE(b.CheckAndAdd(key(i))) << i;
  // One key more turns the filters again: the first thousand are gone, the second still held.
  ASSERT_TRUE(b.CheckAndAdd(key(2 * kN)));
  EXPECT_EQ(b.Count(), 1u);
  for (uint64_t i = kN; i < 2 * kN; ++i) ASSERT_FALSE(b.CheckAndAdd(key(i))) << i;
  size_t forgotten = 0;
  for (uint64_t i = 0; i < kN; ++i) forgotten += b.CheckAndAdd(key(i)) ? 1 : 0;
  EXPECT_GE(forgotten, kN - 1);  // a false positive at 2e-9 each is all that may be left
}

TEST(RotatingBloom, FalsePositivesStayNearTheRate) {
  constexpr size_t kN = 10'000;
  RotatingBloom b(kN, 1e-3);
  // Filled to its size (a key or two may already meet a false positive on the way).
  for (uint64_t i = 0; b.Count() < kN; ++i) (void)b.CheckAndAdd(key(i));
  // 100,000 fresh keys against a full filter: about 100 false positives expected; 250 is far
  // beyond what chance gives at the stated rate.
  size_t fp = 0;
  for (uint64_t i = 0; i < 100'000; ++i) fp += b.CheckAndAdd(key(1'000'000 + i)) ? 0 : 1;
  EXPECT_LT(fp, 250u);
}

// A filter of 67 bits (a prime) with 12 positions per key: a key whose second hash is a
// multiple of the size must not fall back to one bit, where half of all fresh keys of that kind
// would be taken for replays (about 750 in 100,000 checks against the 60 the rate gives).
TEST(RotatingBloom, SmallFiltersKeepTheirRate) {
  RotatingBloom b(4, 3.4e-4);
  ASSERT_EQ(b.BitsPerGeneration(), 67u);
  ASSERT_EQ(b.Hashes(), 12);
  size_t fp = 0;
  for (uint64_t i = 0; i < 100'000; ++i) fp += b.CheckAndAdd(key(5'000'000 + i)) ? 0 : 1;
  EXPECT_LT(fp, 250u);
}

}  // namespace
}  // namespace lunvo::common::replay

namespace lunvo::common::replay {
namespace {

// Servers check first flights from every io thread at once: a flight replayed on another thread
// in the same instant is still taken exactly once.
TEST(ReplayFilters, AKeyCheckedFromManyThreadsAtOnceIsTakenOnce) {
  constexpr int kThreads = 8;
  constexpr uint64_t kKeys = 2000;
  WindowFilter window(120);
  RotatingBloom bloom(100000, 1e-6);
  std::vector<std::atomic<int>> windowTaken(kKeys), bloomTaken(kKeys);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kKeys; ++i) {
        const uint64_t n = (i + uint64_t(t) * 251) % kKeys;  // every thread in its own order
        const auto k = key(n);
        if (window.Check(k, 1'000'000)) windowTaken[n].fetch_add(1);
        if (bloom.CheckAndAdd(k)) bloomTaken[n].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (uint64_t n = 0; n < kKeys; ++n) {
    ASSERT_EQ(windowTaken[n].load(), 1) << "key " << n;
    ASSERT_EQ(bloomTaken[n].load(), 1) << "key " << n;
  }
  EXPECT_EQ(window.Size(), kKeys);
  EXPECT_EQ(bloom.Count(), kKeys);
}

}  // namespace
}  // namespace lunvo::common::replay
