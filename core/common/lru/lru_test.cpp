/*
 * Exercises the cache's eviction order, expiry, callbacks, compute and clone through its public
 * calls. Each test gets its cache from make, which ties it to a clock moved by hand and to a
 * callback that appends every reported key to a list. A test advances the clock, acts, then
 * compares that list with the exact keys expected. The list is never cleared, so later checks in a
 * test still contain the earlier removals.
 */
#include "common/lru/lru.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::lru {
namespace {

using namespace std::chrono_literals;

class LruTest : public testing::Test {
protected:
  // The callback captures the fixture, so a cache must not outlive it; the tests hold theirs in
  // locals. Two caches made in one test share the clock and the list.
  template <typename... Opts>
  std::unique_ptr<LruCache<std::string, int>> make(Opts&&... opts) {
    return New<std::string, int>(
        WithClock(clock), WithEvict([this](const std::string& k, const int&) { evicted.push_back(k); }),
        std::forward<Opts>(opts)...);
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<std::string> evicted;
};

TEST_F(LruTest, EvictsLeastRecentlyUsed) {
  auto c = make(WithSize(2));
  c->Set("a", 1);
  c->Set("b", 2);
  // This read moves a behind b, so the third key pushes out b; without it a would be the older
  // entry.
  EXPECT_EQ(c->Get("a"), std::make_pair(1, true));
  c->Set("c", 3);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  EXPECT_FALSE(c->Exist("b"));
  EXPECT_TRUE(c->Exist("a"));
  EXPECT_TRUE(c->Exist("c"));
}

TEST_F(LruTest, StoringAnExistingKeyNeverEvictsAndRefreshesRecency) {
  auto c = make(WithSize(2));
  c->Set("a", 1);
  c->Set("b", 2);
  c->Set("a", 10);  // at the limit: no eviction, a becomes most recent
  EXPECT_TRUE(evicted.empty());
  // The order is now b, a. Had the second store of a left it in place, this would evict a instead.
  c->Set("c", 3);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  EXPECT_EQ(c->Get("a"), std::make_pair(10, true));
}

struct AgeCase {
  std::string name;
  bool updateAgeOnGet;
  // Each advance counts from the previous read, not from the store.
  std::vector<std::pair<Duration, bool>> reads;  // advance, then Get: found?
};

class LruAgeTest : public LruTest, public testing::WithParamInterface<AgeCase> {};

TEST_P(LruAgeTest, Reads) {
  const auto& p = GetParam();
  auto c = p.updateAgeOnGet ? make(WithAge(600), WithUpdateAgeOnGet()) : make(WithAge(600));
  c->Set("a", 1);
  for (std::size_t i = 0; i < p.reads.size(); ++i) {
    clock->Advance(p.reads[i].first);
    EXPECT_EQ(c->Get("a").second, p.reads[i].second) << "read " << i;
  }
}

// An entry is found at 599 s and gone at exactly 600 s. In the second case 300 + 299 + 1 reaches
// 600 despite the reads between. In the third each read restarts the 600 s, so the entry is still
// found 1797 s after its store and goes only after a full 600 s gap.
INSTANTIATE_TEST_SUITE_P(Lru, LruAgeTest, testing::Values(
    AgeCase{"fixed_age", false, {{599s, true}, {1s, false}}},
    AgeCase{"fixed_age_reads_do_not_renew", false, {{300s, true}, {299s, true}, {1s, false}}},
    AgeCase{"renewed_by_every_read", true, {{599s, true}, {599s, true}, {599s, true}, {600s, false}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LruTest, ExpiredEntryIsRemovedWithCallback) {
  auto c = make(WithAge(600));
  c->Set("a", 1);
  clock->Advance(600s);
  // Has to come before the Get, which removes the expired entry and triggers the callback.
  EXPECT_TRUE(c->Exist("a")) << "Exist does not check expiry";
  EXPECT_EQ(c->Get("a"), std::make_pair(0, false));
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_FALSE(c->Exist("a"));
}

TEST_F(LruTest, StaleReturnKeepsExpiredEntries) {
  auto c = make(WithAge(600), WithStale(true));
  const int64_t t0 = clock->UnixSeconds();
  c->Set("a", 1);
  clock->Advance(3600s);
  c->Set("b", 2);  // a store purges nothing with stale return on
  EXPECT_EQ(c->Get("a"), std::make_pair(1, true));
  auto [v, exp, ok] = c->GetWithExpire("a");
  EXPECT_TRUE(ok);
  // The expiry is still the one set by the store, by now 3000 s in the past.
  EXPECT_EQ(exp, WallTime(std::chrono::seconds(t0 + 600)));
  EXPECT_TRUE(evicted.empty());
}

TEST_F(LruTest, NoAgeLimitIgnoresExplicitExpiries) {
  auto c = make();
  c->SetWithExpire("a", 1, clock->Wall() - 100s);
  EXPECT_EQ(c->Get("a"), std::make_pair(1, true));
  auto [v, exp, ok] = c->GetWithExpire("a");
  EXPECT_EQ(exp, WallTime(std::chrono::seconds(clock->UnixSeconds() - 100)));
  c->Set("b", 2);
  EXPECT_EQ(std::get<1>(c->GetWithExpire("b")), WallTime{}) << "no age limit: epoch expiry";
}

TEST_F(LruTest, ExistDoesNotRenew) {
  // Renewal on Get is switched on so the test can tell the two calls apart: if Exist renewed too,
  // the expiry would move from 10 s to 19 s and the final Get would succeed.
  auto c = make(WithAge(10), WithUpdateAgeOnGet());
  c->Set("a", 1);
  clock->Advance(9s);
  EXPECT_TRUE(c->Exist("a"));
  clock->Advance(1s);
  EXPECT_FALSE(c->Get("a").second);
}

TEST_F(LruTest, PurgeStopsAtFirstLiveEntry) {
  auto c = make(WithAge(10), WithUpdateAgeOnGet());
  c->Set("a", 1);
  c->Set("b", 2);
  clock->Advance(5s);
  c->Get("a");  // a renewed to t+15 and moved behind b: order b, a
  c->Set("x", 0);
  clock->Advance(6s);  // t+11: b expired (t+10), a live (t+15)
  // This store sets off the purge, which takes b from the front and halts at a, still 4 s from its
  // expiry.
  c->SetWithExpire("c", 3, clock->Wall() + 100s);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  // Order now a, x, c, all live. An expired entry stored behind them survives the purge.
  c->SetWithExpire("old", 4, clock->Wall() - 1s);  // expired, at the back
  EXPECT_TRUE(c->Exist("old")) << "the purge stops at the live front entry";
  EXPECT_FALSE(c->Get("old").second) << "reading it removes it";
}

TEST_F(LruTest, PastExpiryAloneIsPurgedAtOnce) {
  auto c = make(WithAge(10));
  // An expiry equal to the current time already counts as expired.
  c->SetWithExpire("a", 1, clock->Wall());
  EXPECT_FALSE(c->Exist("a")) << "the only entry, expired: purged by its own store";
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
}

TEST_F(LruTest, Compute) {
  auto c = make();
  // The function's flag asks for the key to be dropped, while the flag in the result tells whether
  // the key holds a value afterwards, so the two read in opposite ways.
  EXPECT_EQ(c->Compute("a", [](int, bool found) { EXPECT_FALSE(found); return std::make_pair(0, true); }),
            std::make_pair(0, false));
  EXPECT_FALSE(c->Exist("a"));
  // An absent key hands the function 0 as the old value, hence 0 + 5.
  EXPECT_EQ(c->Compute("a", [](int old, bool) { return std::make_pair(old + 5, false); }),
            std::make_pair(5, true));
  EXPECT_EQ(c->Compute("a", [](int old, bool found) {
    EXPECT_TRUE(found);
    return std::make_pair(old + 1, false);
  }), std::make_pair(6, true));
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(c->Compute("a", [](int, bool) { return std::make_pair(0, true); }), std::make_pair(0, false));
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_FALSE(c->Exist("a"));
}

TEST_F(LruTest, GetOrStore) {
  auto c = make(WithAge(10));
  // Counts the factory calls: the hit must leave it at 1, so that the call after expiry returns 2.
  int made = 0;
  EXPECT_EQ(c->GetOrStore("a", [&] { return ++made; }), std::make_pair(1, false));
  EXPECT_EQ(c->GetOrStore("a", [&] { return ++made; }), std::make_pair(1, true));
  clock->Advance(10s);
  EXPECT_EQ(c->GetOrStore("a", [&] { return ++made; }), std::make_pair(2, false));
}

TEST_F(LruTest, ClearAndDelete) {
  auto c = make(WithSize(10));
  c->Set("a", 1);
  c->Set("b", 2);
  c->Delete("a");
  // Deleting an absent key must add nothing to the list.
  c->Delete("zz");
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  c->Clear();
  EXPECT_EQ(evicted, std::vector<std::string>{"a"}) << "Clear calls no callback";
  EXPECT_FALSE(c->Exist("b"));
}

TEST_F(LruTest, CloneToSmallerCacheKeepsOrderAndOvershoot) {
  auto src = make(WithSize(4));
  for (auto k : {"a", "b", "c", "d"}) src->Set(k, 1);
  src->Get("a");  // order b, c, d, a
  auto dst = make(WithSize(2));
  dst->Set("old", 9);
  src->CloneTo(*dst);
  EXPECT_TRUE(evicted.empty()) << "clone runs no callback";
  EXPECT_FALSE(dst->Exist("old"));
  // Exist must not touch recency here: a lookup that did would reorder dst to a, b, c, d and make
  // a the first to go.
  for (auto k : {"a", "b", "c", "d"}) EXPECT_TRUE(dst->Exist(k)) << "above its limit after the clone";
  // Four entries under a limit of 2 stay four: e replaces b, then f replaces c, leaving d, a, e,
  // f.
  dst->Set("e", 1);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"}) << "one entry per insert, from the front";
  dst->Set("f", 1);
  EXPECT_EQ(evicted, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(dst->Exist("a"));
}

}  // namespace
}  // namespace lunvo::common::lru
