#include "common/xsync/map.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/xsync/map_test_access.h"

namespace lunvo::common::xsync {
namespace {

using IntMap = Map<uint32_t, int>;
using A = MapTestAccess;
using base::testing::Eventually;

TEST(MapTest, ZeroMapInitialisesOnFirstWrite) {
  IntMap m;
  auto [v, ok] = m.Load(7);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(m.Size(), 0);
  int seen = 0;
  m.Range([&seen](const auto&, const auto&) { return ++seen, true; });
  EXPECT_EQ(seen, 0);
  m.Clear();
  // Reads of a map never written to allocate nothing.
  EXPECT_FALSE(A::HasTable(m));
  m.Store(7, 1);
  // TableLen itself makes a missing table, so the HasTable check above had to come before it.
  EXPECT_EQ(A::TableLen(m), 32u);
  EXPECT_EQ(m.Load(7), std::make_pair(1, true));
}

TEST(MapTest, BasicOperations) {
  Map<std::string, std::string> m;
  m.Store("a", "1");
  m.Store("a", "2");  // replacing keeps the size
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.Load("a"), std::make_pair(std::string("2"), true));

  EXPECT_EQ(m.LoadOrStore("a", "x"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(m.LoadOrStore("b", "3"), std::make_pair(std::string("3"), false));

  int calls = 0;
  auto fn = [&] { ++calls; return std::string("made"); };
  EXPECT_EQ(m.LoadOrStoreFn("b", fn), std::make_pair(std::string("3"), true));
  EXPECT_EQ(calls, 0) << "the function must not run for a present key";
  EXPECT_EQ(m.LoadOrStoreFn("c", fn), std::make_pair(std::string("made"), false));
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(std::string(), false));
  m.Delete("b");
  EXPECT_FALSE(m.Load("b").second);
  EXPECT_EQ(m.Size(), 1);
}

// Readers, lookups of present keys and deletes of absent keys take no bucket lock.
TEST(MapTest, LockFreePathsDoNotWaitForAHeldBucket) {
  IntMap m;
  m.Store(1, 10);
  const auto b = A::BucketOf(m, 1u);
  // A key that shares bucket b with key 1 but is not stored. It has to be searched for, as the
  // seed decides where keys land; the search starts at 2 to skip the present key.
  const uint32_t absent = A::KeysInBucket(m, b, 2, 2)[0];
  A::LockBucket(m, b);
  auto f = std::async(std::launch::async, [&] {
    return std::make_tuple(m.Load(1), m.LoadOrStore(1, 99), m.LoadOrStoreFn(1, [] { return 99; }),
                           m.LoadAndDelete(absent));
  });
  const bool done = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Unlocks before the assertion: if a call did block, leaving the test would destroy the future,
  // and a future from std::async waits for its task, which would hang on the held lock.
  A::UnlockBucket(m, b);
  ASSERT_TRUE(done);
  auto [load, los, losfn, lad] = f.get();
  EXPECT_EQ(load, std::make_pair(10, true));
  EXPECT_EQ(los, std::make_pair(10, true));
  EXPECT_EQ(losfn, std::make_pair(10, true));
  EXPECT_EQ(lad, std::make_pair(0, false));
}

// One row of the Compute table: the state before the call, the op the callback asks for, and the
// result and state expected afterwards.
struct ComputeCase {
  std::string name;
  bool present;                 // key 5 holds 50 before the call
  ComputeOp op;
  std::pair<int, bool> result;  // what Compute returns
  bool presentAfter;
  int valueAfter;
};

class MapComputeTest : public testing::TestWithParam<ComputeCase> {};

TEST_P(MapComputeTest, Table) {
  const auto& c = GetParam();
  IntMap m;
  if (c.present) m.Store(5, 50);
  // Starts as the opposite of the expected value, as sawOld starts at -1, so a callback that never
  // runs fails the checks.
  bool sawLoaded = !c.present;
  int sawOld = -1;
  auto r = m.Compute(5, [&](const int& old, bool loaded) {
    sawLoaded = loaded;
    sawOld = old;
    // The new value is offered with every op, but only ComputeUpdate may store it: 50 becomes 57,
    // and an absent key starts from 0 and becomes 7.
    return std::make_pair(old + 7, c.op);
  });
  EXPECT_EQ(sawLoaded, c.present);
  EXPECT_EQ(sawOld, c.present ? 50 : 0);
  EXPECT_EQ(r, c.result);
  auto [v, ok] = m.Load(5);
  EXPECT_EQ(ok, c.presentAfter);
  EXPECT_EQ(v, c.valueAfter);
  EXPECT_EQ(m.Size(), c.presentAfter ? 1 : 0);
}

// For a present key the expected result is the old value, even on update: 50 is returned while 57
// is stored. An absent key's update returns the new value, 7, with false.
INSTANTIATE_TEST_SUITE_P(Map, MapComputeTest, testing::Values(
    ComputeCase{"present_cancel", true, ComputeCancel, {50, true}, true, 50},
    ComputeCase{"present_update", true, ComputeUpdate, {50, true}, true, 57},
    ComputeCase{"present_delete", true, ComputeDelete, {50, true}, false, 0},
    ComputeCase{"absent_cancel", false, ComputeCancel, {0, false}, false, 0},
    ComputeCase{"absent_update", false, ComputeUpdate, {7, false}, true, 7},
    ComputeCase{"absent_delete", false, ComputeDelete, {0, false}, false, 0}),
    [](const auto& info) { return info.param.name; });

// Places key k in bucket k >> 7 with tag k & 0x7f, so tests choose where keys land.
struct PlacingHash {
  // Ignores the seed, so a fresh seed does not move keys. The bucket is still masked by the table
  // length: bucket 40 of 64 becomes 40 & 31 = 8 in a table of 32.
  uint64_t operator()(uint64_t, uint32_t k) const { return k; }
};
using PlacedMap = Map<uint32_t, int, PlacingHash>;
// tag must stay below 128 or it would run into the bucket bits. placed(40, 1) is 40 * 128 + 1 =
// 5121.
uint32_t placed(uint32_t bucket, uint32_t tag) { return (bucket << 7) | tag; }
// The i-th filler key: spread over buckets 1 to 31, never in bucket 0 nor in 32 to 63.
uint32_t filler(uint32_t i) { return placed(i % 31 + 1, i / 31); }

// Fills a 32-bucket map to `entries` entries with bucket 0 holding exactly five of them, then
// inserts a sixth key into bucket 0's full chain.
struct GrowCase {
  std::string name;
  int entries;
  std::size_t lenAfter;
};

class MapGrowTest : public testing::TestWithParam<GrowCase> {};

TEST_P(MapGrowTest, FullChainGrowsOnlyAboveThreshold) {
  const auto& c = GetParam();
  PlacedMap m;
  m.Load(0);
  // Reading the seed makes the table, so the stores below fill the very table whose seed is
  // compared after growth.
  const uint64_t seed = A::Seed(m);
  std::vector<uint32_t> all;
  for (uint32_t t = 0; t < 5; ++t) all.push_back(placed(0, t));
  // Adds 115 or 116 fillers over 31 buckets, at most four in each, so no filler bucket is full and
  // the table cannot grow before the sixth key comes.
  for (uint32_t i = 0; all.size() < static_cast<std::size_t>(c.entries); ++i) all.push_back(filler(i));
  for (auto k : all) m.Store(k, 1);
  ASSERT_EQ(m.Size(), c.entries);
  ASSERT_EQ(A::TableLen(m), 32u);
  ASSERT_EQ(A::ChainLen(m, 0), 1u);

  // Tag 5 is new in bucket 0, whose five slots hold tags 0 to 4, so this store finds the chain
  // full. Whether it extends the chain or doubles the table then depends on the entry count alone.
  all.push_back(placed(0, 5));
  m.Store(all.back(), 1);
  EXPECT_EQ(A::TableLen(m), c.lenAfter);
  EXPECT_EQ(m.Size(), c.entries + 1);
  if (c.lenAfter == 32) {
    EXPECT_EQ(A::ChainLen(m, 0), 2u) << "a full chain below the threshold gets an overflow bucket";
  } else {
    EXPECT_EQ(A::Seed(m), seed) << "growth keeps the same seed";
  }
  for (auto k : all) EXPECT_TRUE(m.Load(k).second) << k;
}

// A 32-bucket table has 32 * 5 = 160 root slots, and 120 is three quarters of them. The two cases
// sit on either side of that limit.
INSTANTIATE_TEST_SUITE_P(Map, MapGrowTest, testing::Values(
    GrowCase{"at_threshold_120_extends_chain", 120, 32},
    GrowCase{"above_threshold_121_doubles", 121, 64}),
    [](const auto& info) { return info.param.name; });

TEST(MapTest, ShrinkPoints) {
  PlacedMap m;
  m.Store(1, 1);
  m.Delete(1);
  EXPECT_EQ(A::TableLen(m), 32u) << "a 32-bucket table never shrinks";

  std::vector<uint32_t> fillers;
  // Stores fillers until the table doubles. That happens at i = 155, which brings a sixth key to
  // bucket 1 when 155 entries are present, well above the threshold of 120.
  for (uint32_t i = 0; A::TableLen(m) == 32; ++i) {
    fillers.push_back(filler(i));
    m.Store(fillers.back(), 1);
  }
  ASSERT_EQ(A::TableLen(m), 64u);
  const uint64_t seed64 = A::Seed(m);
  // p and q share the otherwise empty bucket 40, r is alone in bucket 50.
  const uint32_t p = placed(40, 1), q = placed(40, 2), r = placed(50, 1);
  m.Store(p, 1);
  m.Store(q, 1);
  m.Store(r, 1);
  // Empties one filler bucket after another, but p, q and r always remain, so the count never
  // falls to 2.
  for (auto k : fillers) m.Delete(k);
  ASSERT_EQ(m.Size(), 3);
  EXPECT_EQ(A::TableLen(m), 64u) << "no shrink while more than 2 entries remain";

  // Two entries are left now, so the count no longer prevents a shrink; q, still in bucket 40,
  // does.
  m.Delete(p);
  EXPECT_EQ(A::TableLen(m), 64u) << "a delete that leaves its bucket non-empty never shrinks";
  m.Delete(r);
  EXPECT_EQ(A::TableLen(m), 32u) << "emptying a bucket at 1 entry halves the table";
  EXPECT_NE(A::Seed(m), seed64) << "a shrink draws a fresh seed";
  EXPECT_EQ(m.Load(q), std::make_pair(1, true));
  EXPECT_EQ(m.Size(), 1);
}

TEST(MapTest, ClearDropsEverythingWithAFreshSeed) {
  Map<std::string, int> m;
  for (int i = 0; i < 1000; ++i) m.Store(std::to_string(i), i);
  // The table must have grown, or the return to 32 buckets below would prove nothing.
  ASSERT_GT(A::TableLen(m), 32u);
  const uint64_t seed = A::Seed(m);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(A::TableLen(m), 32u);
  EXPECT_NE(A::Seed(m), seed);
  EXPECT_FALSE(m.Load("5").second);
  m.Store("5", 5);
  EXPECT_EQ(m.Load("5"), std::make_pair(5, true));
}

// A resize that never ends (as one whose starter is held up) stops no writer: stores past the
// growth threshold, deletes and a clear all return, and the clear leaves the map empty.
TEST(MapTest, WritesAndClearDuringAResizeReturnAndTakeEffect) {
  IntMap m;
  for (uint32_t k = 0; k < 50; ++k) m.Store(k, static_cast<int>(k));
  A::BeginFakeResize(m);
  auto f = std::async(std::launch::async, [&] {
    for (uint32_t k = 50; k < 400; ++k) m.Store(k, static_cast<int>(k));
    for (uint32_t k = 0; k < 400; k += 2) m.Delete(k);
    const bool halfThere = m.Size() == 200 && m.Load(201).second && !m.Load(200).second;
    m.Clear();
    return halfThere;
  });
  const bool returned = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  A::EndFakeResize(m);  // lets a writer that waits for the resize go, so the test ends either way
  const bool halfThere = f.get();
  ASSERT_TRUE(returned) << "a writer waited for the running resize";
  EXPECT_TRUE(halfThere);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Load(49).second);
  int seen = 0;
  m.Range([&](const uint32_t&, const int&) { return ++seen, true; });
  EXPECT_EQ(seen, 0);
  m.Store(7, 7);
  EXPECT_EQ(m.Load(7), std::make_pair(7, true));
}

// A grow whose transfer is stuck at the last bucket (this test holds its lock): writers on
// another thread still store, update and delete keys of the buckets already carried, and every
// reader sees their writes at once, before the new table is published.
TEST(MapTest, WritersGoOnWhileAResizeIsHeldUp) {
  PlacedMap m;
  std::map<uint32_t, int> want;
  for (uint32_t t = 0; t < 5; ++t) want[placed(0, t)] = 1;
  for (uint32_t b = 1; b <= 30; ++b) {
    for (uint32_t t = 0; t < 4; ++t) want[placed(b + 32 * (t & 1), t)] = 1;  // half move up on growth
  }
  for (auto [k, v] : want) m.Store(k, v);
  ASSERT_EQ(A::TableLen(m), 32u);

  ebr::Guard pin;  // the held bucket's table stays allocated while this test holds it
  auto* held = A::LockedBucket(m, 31);
  auto grower = std::async(std::launch::async, [&] { m.Store(placed(0, 5), 1); });  // stored once grown
  const bool carried = Eventually([&] { return A::Moved(m, 30); });
  auto writer = std::async(std::launch::async, [&] {
    for (uint32_t b = 1; b <= 30; ++b) {
      m.Store(placed(b, 9), 9);                                  // a new key
      m.Store(placed(b, 0), 2);                                  // an update
      m.Delete(placed(b + 32, 1));                               // a delete
      m.Compute(placed(b, 2), [](const int& old, bool) { return std::make_pair(old + 10, ComputeUpdate); });
      m.LoadOrStore(placed(b + 32, 11), 11);
    }
  });
  const bool wrote = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool stillResizing = grower.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  for (uint32_t b = 1; b <= 30; ++b) {
    want[placed(b, 9)] = 9;
    want[placed(b, 0)] = 2;
    want.erase(placed(b + 32, 1));
    want[placed(b, 2)] = 11;
    want[placed(b + 32, 11)] = 11;
  }
  int64_t wrongWhileHeld = 0;
  if (wrote) {
    for (auto [k, v] : want) wrongWhileHeld += m.Load(k) != std::make_pair(v, true);
    wrongWhileHeld += m.Load(placed(2 + 32, 1)).second;
  }
  const int64_t sizeWhileHeld = m.Size();
  const std::size_t lenWhileHeld = A::TableLen(m);
  A::Unlock(held);
  grower.get();
  writer.get();
  ASSERT_TRUE(carried);
  ASSERT_TRUE(wrote) << "a writer waited for the resize to end";
  ASSERT_TRUE(stillResizing);
  EXPECT_EQ(lenWhileHeld, 32u) << "the new table is published only once every bucket is carried";
  EXPECT_EQ(wrongWhileHeld, 0);
  EXPECT_EQ(sizeWhileHeld, static_cast<int64_t>(want.size()));

  want[placed(0, 5)] = 1;
  EXPECT_EQ(A::TableLen(m), 64u);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(want.size()));
  std::map<uint32_t, int> got;
  m.Range([&](const uint32_t& k, const int& v) { return got.emplace(k, v).second; });
  EXPECT_EQ(got, want);
}

// The callback grows the map under Range again and again: every key there at the start is seen
// once, and no key twice.
TEST(MapTest, RangeWhoseCallbackGrowsTheMapSeesEveryKeyOnce) {
  IntMap m;
  for (uint32_t k = 0; k < 100; ++k) m.Store(k, 1);
  std::map<uint32_t, int> seen;
  uint32_t next = 1000;
  const std::size_t lenBefore = A::TableLen(m);
  m.Range([&](const uint32_t& k, const int&) {
    ++seen[k];
    if (k < 100) {
      for (int i = 0; i < 40; ++i) m.Store(next++, 2);  // keys stored meanwhile may be seen too
    }
    return true;
  });
  EXPECT_GT(A::TableLen(m), lenBefore * 4) << "the map grew under the Range";
  for (uint32_t k = 0; k < 100; ++k) EXPECT_EQ(seen[k], 1) << k;
  for (auto [k, n] : seen) EXPECT_EQ(n, 1) << k;
}

TEST(MapTest, RangeStopsAtFirstFalse) {
  IntMap m;
  for (uint32_t k = 0; k < 100; ++k) m.Store(k, 1);
  int calls = 0;
  // Returns true for calls 1 and 2 and false for call 3, after which there must be no fourth.
  m.Range([&](const uint32_t&, const int&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(MapTest, RangeSeesEveryKeyOnceAndMayDeleteThem) {
  Map<std::string, int> m;
  for (int i = 0; i < 5000; ++i) m.Store("k" + std::to_string(i), i);
  std::vector<int> seen(5000, 0);
  m.Range([&](const std::string& k, const int& v) {
    EXPECT_EQ(k, "k" + std::to_string(v));
    // The value is the key's number, so it serves as the index; a key visited twice or missed
    // shows up as a count other than 1.
    ++seen[v];
    m.Delete(k);  // the callback runs unlocked and may change the map, shrinking included
    return true;
  });
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(seen[i], 1) << i;
  EXPECT_EQ(m.Size(), 0);
  for (int i = 0; i < 5000; i += 97) EXPECT_FALSE(m.Load("k" + std::to_string(i)).second);
}

TEST(MapTest, LongChainsSpillRangeBuffer) {
  // A hasher that puts every key in one chain: Range must copy more than its inline buffer.
  PlacedMap m;
  // Tags 0 to 109 fit in seven bits, so all keys land in bucket 0 and need a chain of at least 110
  // / 5 = 22 buckets.
  for (uint32_t k = 0; k < 110; ++k) m.Store(placed(0, k), static_cast<int>(k));
  EXPECT_EQ(A::TableLen(m), 32u) << "110 entries stay under the growth threshold";
  int sum = 0, n = 0;
  m.Range([&](const uint32_t&, const int& v) { sum += v; ++n; return true; });
  EXPECT_EQ(n, 110);
  // The values 0 to 109 add up to 5995; together with the count this catches an entry copied twice
  // in place of another.
  EXPECT_EQ(sum, 109 * 110 / 2);
  for (uint32_t k = 0; k < 110; ++k) EXPECT_EQ(m.Load(placed(0, k)).first, static_cast<int>(k));
}

TEST(MapTest, ManyInsertsAndDeletesStayConsistent) {
  Map<uint64_t, uint64_t> m;
  constexpr uint64_t n = 20000;
  for (uint64_t k = 0; k < n; ++k) m.Store(k, k * 3);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(n));
  for (uint64_t k = 0; k < n; k += 2) m.Delete(k);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(n / 2));
  for (uint64_t k = 0; k < n; ++k) {
    auto [v, ok] = m.Load(k);
    // The even keys were deleted, so exactly the odd ones must be found, whatever resizes took
    // place.
    ASSERT_EQ(ok, k % 2 == 1) << k;
    if (ok) {
      ASSERT_EQ(v, k * 3);
    }
  }
  for (uint64_t k = 1; k < n; k += 2) m.Delete(k);
  EXPECT_EQ(m.Size(), 0);
}

TEST(MapTest, SeededHashDependsOnSeedAndWholeKey) {
  SeededHash<std::string> h;
  EXPECT_NE(h(1, "abcdefghijklmnopq"), h(2, "abcdefghijklmnopq"));
  // The strings differ in their 17th and last byte, so a hash that stopped after 16 bytes would
  // fail here.
  EXPECT_NE(h(1, "abcdefghijklmnopq"), h(1, "abcdefghijklmnopr"));
  EXPECT_NE(h(1, "a"), h(1, "b"));
  EXPECT_NE(h(1, ""), h(1, std::string(1, '\0')));
  SeededHash<uint16_t> hi;
  // The low seven bits are the slot tag, so neighbouring integers should differ there too, not
  // just in the bits that choose the bucket.
  EXPECT_NE(hi(1, 1) & 0x7f, hi(1, 2) & 0x7f);
}

// The map hashes its keys as maphash does, addresses included (the loop-back detector keys a
// map by address and port).
TEST(MapTest, SeededHashIsMaphashComparable) {
  const maphash::Seed seed = maphash::MakeSeed();
  // An address with a zone, so that the comparison covers the zone as well as the address bytes
  // and the port.
  const auto ap = AddrPort::Parse("[fe80::1%eth0]:53");
  ASSERT_TRUE(ap);
  EXPECT_EQ(SeededHash<AddrPort>{}(seed.Value(), *ap), maphash::Comparable(seed, *ap));
  EXPECT_EQ(SeededHash<std::string>{}(seed.Value(), "example.com"), maphash::Comparable(seed, "example.com"));
  EXPECT_EQ(SeededHash<uint16_t>{}(seed.Value(), 443), maphash::Comparable(seed, uint16_t{443}));
}

}  // namespace
}  // namespace lunvo::common::xsync
