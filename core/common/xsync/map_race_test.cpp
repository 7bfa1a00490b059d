// Racing tests of the concurrent map; they also run under ThreadSanitizer.
#include "common/xsync/map.h"

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::xsync {
namespace {

constexpr int kThreads = 16;

// Calls f(0) to f(n-1) at once, a thread for each, and returns after they have all finished. The
// threads share the one f, so whatever it touches must be atomic, written by a single thread, or
// the map under test.
template <typename F>
void runThreads(int n, F&& f) {
  // Holds the threads back until the n-th has arrived, so that early ones do not finish before the
  // late ones are even started.
  std::latch start(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    // i is copied because the loop goes on changing it. The rest may be captured by reference,
    // since the joins below keep this frame alive until the threads end.
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      f(i);
    });
  }
  for (auto& t : ts) t.join();
}

TEST(MapRaceTest, LoadOrStoreFnRunsTheFunctionOncePerKey) {
  constexpr int kKeys = 300;
  Map<std::string, int> m;
  std::vector<std::atomic<int>> calls(kKeys);
  std::vector<std::atomic<int>> created(kKeys);
  // Each thread writes only its own row, so plain ints do; the joins make the rows readable
  // afterwards.
  std::vector<std::vector<int>> got(kThreads, std::vector<int>(kKeys));
  runThreads(kThreads, [&](int id) {
    for (int k = 0; k < kKeys; ++k) {
      auto [v, loaded] = m.LoadOrStoreFn("key-" + std::to_string(k), [&] {
        calls[k].fetch_add(1);
        return id;
      });
      if (!loaded) created[k].fetch_add(1);
      got[id][k] = v;
    }
  });
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(calls[k].load(), 1) << k;
    EXPECT_EQ(created[k].load(), 1) << "exactly one caller gets loaded = false, key " << k;
    // Losers must get the winner's id, not their own: if thread 3 created key 7, got[id][7] is 3
    // in every row.
    for (int id = 1; id < kThreads; ++id) EXPECT_EQ(got[id][k], got[0][k]) << k;
  }
  EXPECT_EQ(m.Size(), kKeys);
}

// Writers insert, check and delete their own keys while the table grows and shrinks around
// them; readers check that whatever they find is whole.
TEST(MapRaceTest, StoresAndDeletesAcrossResizes) {
  constexpr uint64_t kPerThread = 3000;
  Map<uint64_t, uint64_t> m;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Scans the key ranges of all writers, 0 to 47999, in steps of 7. An absent key is no
        // error here, since its writer may not have stored it yet or may have deleted it.
        for (uint64_t k = 0; k < kPerThread * kThreads; k += 7) {
          auto [v, ok] = m.Load(k);
          if (ok && v != k * 2 + 1) bad.fetch_add(1);
        }
      }
    });
  }
  runThreads(kThreads, [&](int id) {
    // Ranges do not overlap: thread 1 owns 3000 to 5999. Nobody else deletes a writer's keys, so a
    // miss in its own checks below means that a resize lost an entry.
    const uint64_t base = static_cast<uint64_t>(id) * kPerThread;
    for (int round = 0; round < 2; ++round) {
      for (uint64_t k = base; k < base + kPerThread; ++k) m.Store(k, k * 2 + 1);
      for (uint64_t k = base; k < base + kPerThread; ++k) {
        auto [v, ok] = m.Load(k);
        if (!ok || v != k * 2 + 1) bad.fetch_add(1);
      }
      for (uint64_t k = base; k < base + kPerThread; ++k) {
        auto [v, ok] = m.LoadAndDelete(k);
        if (!ok || v != k * 2 + 1) bad.fetch_add(1);
      }
    }
  });
  // Readers loop until told to stop, so this comes after the writers are done and before the
  // joins, which would otherwise never return.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(m.Size(), 0);
}

// Replaced and removed values stay alive while readers may hold them.
TEST(MapRaceTest, ReadersNeverSeeFreedValues) {
  // check holds the complement of value until the destructor zeroes it, so a reader that reached a
  // destroyed object would see the two disagree.
  struct Obj {
    explicit Obj(uint64_t v) : value(v), check(~v) {}
    ~Obj() { check = 0; }
    uint64_t value, check;
  };
  Map<uint32_t, std::shared_ptr<Obj>> m;
  std::atomic<int> bad{0};
  runThreads(8, [&](int id) {
    for (uint32_t i = 0; i < 20000; ++i) {
      const uint32_t k = i % 64;
      // Threads 0 to 3 write and 4 to 7 read. With just 64 keys, the same entries are replaced and
      // removed again and again under the readers.
      if (id < 4) {
        if (i % 5 == 0) {
          m.Delete(k);
        } else {
          m.Store(k, std::make_shared<Obj>(i));
        }
      } else if (auto [p, ok] = m.Load(k); ok && (!p || p->check != ~p->value)) {
        bad.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

TEST(MapRaceTest, RangeDeletingWhileOthersRead) {
  Map<uint32_t, uint32_t> m;
  for (uint32_t k = 0; k < 20000; ++k) m.Store(k, k);
  std::atomic<int> visited{0};
  std::atomic<int> bad{0};
  runThreads(kThreads, [&](int id) {
    if (id == 0) {
      m.Range([&](const uint32_t& k, const uint32_t& v) {
        if (k != v) bad.fetch_add(1);
        // This thread alone deletes and nobody inserts, so each of the 20000 keys must be visited
        // exactly once, even if the deletes shrink the table during the walk.
        m.Delete(k);
        visited.fetch_add(1);
        return true;
      });
      return;
    }
    for (uint32_t k = 0; k < 20000; k += 3) {
      if (auto [v, ok] = m.Load(k); ok && v != k) bad.fetch_add(1);
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(visited.load(), 20000);
  EXPECT_EQ(m.Size(), 0);
}

TEST(MapRaceTest, ComputeCountsExactlyUnderContention) {
  Map<std::string, int> m;
  runThreads(kThreads, [&](int) {
    for (int i = 0; i < 2000; ++i) {
      m.Compute("hits-" + std::to_string(i % 10), [](const int& old, bool) {
        return std::make_pair(old + 1, ComputeUpdate);
      });
    }
  });
  // Each thread hits a key 2000 / 10 = 200 times, so 16 threads give 3200. The first call for a
  // key starts from old = 0; a lost update would leave the sum short.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.Load("hits-" + std::to_string(i)).first, kThreads * 200);
}

TEST(MapRaceTest, ClearRacingWithWritersKeepsTheMapUsable) {
  Map<uint32_t, uint32_t> m;
  runThreads(8, [&](int id) {
    for (uint32_t i = 0; i < 5000; ++i) {
      // Thread 0 clears ten times, at i = 0, 500 and so on up to 4500, and stores in its other
      // steps.
      if (id == 0 && i % 500 == 0) {
        m.Clear();
      } else {
        m.Store(id * 100000 + i, i);
        // The result is ignored, because a Clear may have dropped the key in the meantime.
        m.Load(id * 100000 + i / 2);
      }
    }
  });
  // Stores may have landed after the last racing Clear, so the map is emptied once more, with no
  // other thread running, before exact sizes are checked.
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  for (uint32_t k = 0; k < 1000; ++k) m.Store(k, k);
  EXPECT_EQ(m.Size(), 1000);
  int n = 0;
  m.Range([&](const uint32_t& k, const uint32_t& v) { n += k == v; return true; });
  EXPECT_EQ(n, 1000);
}

}  // namespace
}  // namespace lunvo::common::xsync
