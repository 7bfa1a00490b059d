#include "common/pool/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace lunvo::pool {
namespace {

struct GetCase {
  std::string name;
  int64_t size;
  size_t capacity;
};

class AllocGetTest : public testing::TestWithParam<GetCase> {};

TEST_P(AllocGetTest, GivesClassCapacity) {
  const auto& c = GetParam();
  auto a = NewAllocator();
  Region r = a->Get(c.size);
  EXPECT_EQ(r.size(), size_t(c.size));
  EXPECT_EQ(r.capacity(), c.capacity);
  EXPECT_EQ(r.data() == nullptr, c.size == 0);
  // SizeClass covers 1..65536 only; size 0 has no storage and larger sizes get plain storage of
  // exactly the size asked for.
  if (c.size > 0 && c.size <= 65536) {
    EXPECT_EQ(size_t(64) << SizeClass(uint64_t(c.size)), c.capacity);
  }
  EXPECT_FALSE(a->Put(std::move(r)));
}

// Uncleared regions come in the same sizes and go back to the same pools.
TEST_P(AllocGetTest, ForOverwriteGivesTheSameShape) {
  const auto& c = GetParam();
  auto a = NewAllocator();
  Region r = a->GetForOverwrite(c.size);
  EXPECT_EQ(r.size(), size_t(c.size));
  EXPECT_EQ(r.capacity(), c.capacity);
  EXPECT_EQ(r.data() == nullptr, c.size == 0);
  if (c.size > 0) std::memset(r.data(), 0x5c, r.capacity());
  std::byte* storage = r.data();
  EXPECT_FALSE(a->Put(std::move(r)));
  if (c.size > 0 && c.size <= 65536) {
    Region again = a->Get(c.size);
    EXPECT_EQ(again.data(), storage);  // pooled like any region of its class
    (void)a->Put(std::move(again));
  }
}

// The sizes sit on and just past class limits. For 17408 the highest set bit is 14 and the size is
// not a power of two, so the class is 15 - 6 = 9 and the capacity 64 << 9 = 32768.
INSTANTIATE_TEST_SUITE_P(Classes, AllocGetTest,
                         testing::Values(GetCase{"zero", 0, 0}, GetCase{"one", 1, 64},
                                         GetCase{"s64", 64, 64}, GetCase{"s65", 65, 128},
                                         GetCase{"s128", 128, 128}, GetCase{"s129", 129, 256},
                                         GetCase{"s1000", 1000, 1024}, GetCase{"s8193", 8193, 16384},
                                         GetCase{"s16384", 16384, 16384}, GetCase{"s17408", 17408, 32768},
                                         GetCase{"s65536", 65536, 65536},
                                         GetCase{"s65537_plain", 65537, 65537}),
                         [](const auto& info) { return info.param.name; });

TEST(AllocTest, SizeClassTable) {
  // Every boundary of the 11 classes: 64·2^k is the last size of class k.
  for (int k = 0; k <= 10; ++k) {
    uint64_t top = uint64_t(64) << k;
    EXPECT_EQ(SizeClass(top), k) << top;
    // Class 10 is the last one, so 65537 has no next class to check.
    if (k < 10) {
      EXPECT_EQ(SizeClass(top + 1), k + 1) << top + 1;
    }
  }
  EXPECT_EQ(SizeClass(1), 0);
}

TEST(AllocDeathTest, NegativeSizeIsFatal) {
  // The message goes to stderr before the abort, which is where the death test looks for it.
  EXPECT_DEATH((void)NewAllocator()->Get(-1), "alloc.Get: len out of range");
}

// Storage the allocator did not make, with size and capacity both equal to cap. It must come from
// new[], because the region or the pool frees it with delete[].
Region foreign(size_t cap) { return Region::Adopt(std::unique_ptr<std::byte[]>(new std::byte[cap]()), cap); }

struct PutCase {
  std::string name;
  size_t capacity;
  bool refused;
  bool pooled;
};

class AllocPutTest : public testing::TestWithParam<PutCase> {};

TEST_P(AllocPutTest, FollowsCapacity) {
  const auto& c = GetParam();
  auto a = NewAllocator();
  // Put takes a reference and empties the region only when it accepts it, so r can still be
  // inspected after the move below.
  Region r = foreign(c.capacity);
  std::byte* storage = r.data();
  Error err = a->Put(std::move(r));
  if (c.refused) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "allocator Put() incorrect buffer size");
    // The caller keeps the refused region, intact; its destructor frees it.
    EXPECT_EQ(r.data(), storage);
    EXPECT_EQ(r.capacity(), c.capacity);
    // A fresh error each time, not one shared value.
    Error again = a->Put(std::move(r));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.SameAs(err));
    return;
  }
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(r.data(), nullptr);
  // Outside this range nothing was pooled that a Get could find: 32 is a power of two but below
  // the smallest class, so it was freed.
  if (c.capacity >= 64 && c.capacity <= 65536) {
    Region back = a->Get(int64_t(c.capacity));
    // A separate allocator skips the per-thread cache and starts with empty pools, so matching
    // storage can only be the region just put back.
    EXPECT_EQ(back.data() == storage, c.pooled);
    (void)a->Put(std::move(back));
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, AllocPutTest,
                         testing::Values(PutCase{"c100_refused", 100, true, false},
                                         PutCase{"c32_dropped", 32, false, false},
                                         PutCase{"c1024_foreign_pooled", 1024, false, true},
                                         PutCase{"c65536_pooled", 65536, false, true},
                                         PutCase{"c65537_dropped", 65537, false, false},
                                         PutCase{"c131072_dropped", 131072, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(AllocTest, PutOfEmptyRegionDoesNothing) {
  auto a = NewAllocator();
  Region r = a->Get(0);
  EXPECT_TRUE(r.empty());
  // A region without storage returns before its capacity is looked at, so it counts as success and
  // not as a refusal.
  EXPECT_FALSE(a->Put(std::move(r)));
}

TEST(AllocTest, CutRegionReturnsToItsClassWithOldBytes) {
  auto a = NewAllocator();
  Region r = a->Get(100);
  ASSERT_EQ(r.capacity(), 128u);
  std::memset(r.data(), 0xab, r.capacity());
  std::byte* storage = r.data();
  // resize changes only the length. Put goes by the capacity of 128, so the region still joins
  // class 1 and can serve the later request for 70 bytes.
  r.resize(3);
  ASSERT_FALSE(a->Put(std::move(r)));
  Region again = a->Get(70);
  ASSERT_EQ(again.data(), storage);  // class 1 gave back the same storage
  EXPECT_EQ(again.size(), 70u);
  EXPECT_EQ(again.capacity(), 128u);
  EXPECT_EQ(again.data()[127], std::byte{0xab});  // reused regions are not cleared
  (void)a->Put(std::move(again));
}

TEST(AllocTest, NewRegionsAreZeroed) {
  auto a = NewAllocator();
  Region r = a->Get(300);
  // The loop runs to the capacity, 512 for a request of 300, so the bytes past the requested size
  // are checked too.
  for (size_t i = 0; i < r.capacity(); ++i) ASSERT_EQ(r.data()[i], std::byte{0}) << i;
  (void)a->Put(std::move(r));
}

// Get's new storage stays zeroed when uncleared regions of the same sizes came and went before
// it (the heap hands their dirty memory out again): readers that rely on zeros still get them.
TEST(AllocTest, GetZeroesNewStorageAfterUnclearedRegions) {
  for (int64_t size : {int64_t{300}, int64_t{65537}, int64_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto a = NewAllocator();
    for (int i = 0; i < 4; ++i) {
      Region dirty = a->GetForOverwrite(size);
      std::memset(dirty.data(), 0xa5, dirty.capacity());
      dirty = Region();  // freed or pooled by the process allocator, dirty
    }
    Region r = a->Get(size);
    size_t nonzero = 0;
    for (size_t i = 0; i < r.capacity(); ++i) nonzero += r.data()[i] != std::byte{0};
    EXPECT_EQ(nonzero, 0u);
    (void)a->Put(std::move(r));
  }
}

TEST(AllocDeathTest, NegativeSizeForOverwriteIsFatal) {
  EXPECT_DEATH((void)NewAllocator()->GetForOverwrite(-1), "alloc.Get: len out of range");
}

TEST(AllocTest, DestroyedRegionGoesBackToProcessPool) {
  std::byte* storage = nullptr;
  {
    Region r = Get(5000);
    storage = r.data();
  }
  // 5000 and 8000 both round up to 8192, so this Get takes the storage that the destructor has
  // just returned on this thread.
  Region again = Get(8000);
  EXPECT_EQ(again.data(), storage);
}

TEST(AllocTest, MoveAssignReturnsTheOverwrittenRegion) {
  Region a = Get(2000);
  std::byte* first = a.data();
  a = Get(3000);  // the first region goes back; the next Get of that class may reuse it
  EXPECT_NE(a.data(), first);
  // 2000 and 2048 share the 2048-byte class, while 3000 went to the 4096-byte one, so the first
  // region is still waiting here.
  Region b = Get(2048);
  EXPECT_EQ(b.data(), first);
}

}  // namespace
}  // namespace lunvo::pool
