/*
 * Checks MemoryStore against real addresses: how its two LRU caches age, how one direction can
 * outlive the other, and what deleting, flushing and cloning leave behind. The tests fill small
 * stores through putPair, and a result of nullopt is how an evicted or removed entry shows.
 */
#include "component/fakeip/store.h"

#include <gtest/gtest.h>

namespace lunvo::component::fakeip {
namespace {

// The parse result is dereferenced unchecked, so pass valid address literals only.
IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }

// A pair takes two calls because each Put fills one direction.
void putPair(Store& s, std::string_view host, const IpAddr& a) {
  s.PutByIP(a, host);
  s.PutByHost(host, a);
}

TEST(MemoryStoreTest, ReadingOneDirectionKeepsTheOtherFresh) {
  MemoryStore s(2);
  putPair(s, "a", ip("10.0.0.1"));
  putPair(s, "b", ip("10.0.0.2"));
  // Reading a by host also touches its address entry, so b's entries are the oldest in both.
  EXPECT_EQ(s.GetByHost("a"), ip("10.0.0.1"));
  putPair(s, "c", ip("10.0.0.3"));
  EXPECT_EQ(s.GetByIP(ip("10.0.0.1")), "a");
  EXPECT_EQ(s.GetByIP(ip("10.0.0.2")), std::nullopt);
  EXPECT_EQ(s.GetByHost("b"), std::nullopt);

  // And the other way round.
  EXPECT_EQ(s.GetByIP(ip("10.0.0.3")), "c");
  // a was last read before c was, so in this store of two d pushes a out.
  putPair(s, "d", ip("10.0.0.4"));
  EXPECT_EQ(s.GetByHost("c"), ip("10.0.0.3"));
  EXPECT_EQ(s.GetByHost("a"), std::nullopt);
}

TEST(MemoryStoreTest, OneDirectionAnswersWhileTheOtherIsGone) {
  MemoryStore s(2);
  putPair(s, "a", ip("10.0.0.1"));
  s.PutByHost("x", ip("10.0.0.8"));
  s.PutByHost("y", ip("10.0.0.9"));  // pushes a out of the host direction only
  EXPECT_EQ(s.GetByHost("a"), std::nullopt);
  // The address cache received one entry, so nothing was evicted there.
  EXPECT_EQ(s.GetByIP(ip("10.0.0.1")), "a");
  EXPECT_TRUE(s.Exist(ip("10.0.0.1")));
}

TEST(MemoryStoreTest, DelByIPRemovesBothDirections) {
  MemoryStore s(10);
  putPair(s, "a", ip("10.0.0.1"));
  putPair(s, "b", ip("10.0.0.2"));
  s.DelByIP(ip("10.0.0.1"));
  EXPECT_FALSE(s.Exist(ip("10.0.0.1")));
  EXPECT_EQ(s.GetByHost("a"), std::nullopt);
  // Deleting an unknown address must leave b alone.
  s.DelByIP(ip("10.0.0.7"));
  EXPECT_EQ(s.GetByHost("b"), ip("10.0.0.2"));
  ASSERT_TRUE(s.FlushFakeIP());
  EXPECT_EQ(s.GetByHost("b"), std::nullopt);
  EXPECT_FALSE(s.Exist(ip("10.0.0.2")));
}

TEST(MemoryStoreTest, CloneToReplacesAnotherMemoryStore) {
  MemoryStore from(10), to(10);
  putPair(from, "a", ip("10.0.0.1"));
  putPair(to, "z", ip("10.0.0.9"));
  from.CloneTo(to);
  EXPECT_EQ(to.GetByHost("a"), ip("10.0.0.1"));
  EXPECT_EQ(to.GetByIP(ip("10.0.0.1")), "a");
  // With room for ten, z is missing because cloning replaces rather than merges.
  EXPECT_EQ(to.GetByHost("z"), std::nullopt);
  EXPECT_FALSE(to.Exist(ip("10.0.0.9")));
}

}  // namespace
}  // namespace lunvo::component::fakeip
