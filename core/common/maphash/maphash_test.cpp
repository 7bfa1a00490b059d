/*
 * Checks that equal keys hash alike under one seed, that the seed, each address part and the text
 * length all change the hash, and that its bits are well spread. Seeds differ from run to run, so
 * hashes are compared with each other or held to wide bounds, never to fixed values.
 */
#include "common/maphash/maphash.h"

#include <bit>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::maphash {
namespace {

TEST(MakeSeedTest, NeverZeroAndDrawnIndependently) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const Seed s = MakeSeed();
    ASSERT_NE(s.Value(), 0u);
    seen.insert(s.Value());
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ComparableTest, EqualKeysEqualHashesUnderOneSeed) {
  const Seed s = MakeSeed();
  const std::string a = "example.com";
  EXPECT_EQ(Comparable(s, a), Comparable(s, std::string_view("example.com")));
  // The literal converts to a string_view that ends before its terminating null, so the same 11
  // bytes are hashed.
  EXPECT_EQ(Comparable(s, "example.com"), Comparable(s, a));
  EXPECT_EQ(Comparable(s, int32_t{443}), Comparable(s, int32_t{443}));
  const auto ap = AddrPort::Parse("[fe80::1%eth0]:53");
  ASSERT_TRUE(ap);
  EXPECT_EQ(Comparable(s, *ap), Comparable(s, *AddrPort::Parse("[fe80::1%eth0]:53")));
}

TEST(ComparableTest, SeedsGiveUnrelatedHashes) {
  const Seed s1 = MakeSeed();
  const Seed s2 = MakeSeed();
  int same = 0;
  // For an integer the key is XORed with the seed and passed through a bijection, so two different
  // seeds cannot give one key the same hash: 0 is exact, not just likely.
  for (int i = 0; i < 1000; ++i) same += Comparable(s1, i) == Comparable(s2, i);
  EXPECT_EQ(same, 0);
}

TEST(ComparableTest, EveryPartOfAnAddressCounts) {
  const Seed s = MakeSeed();
  auto h = [&](std::string_view text) {
    auto ap = AddrPort::Parse(text);
    EXPECT_TRUE(ap) << text;
    return Comparable(s, *ap);
  };
  std::set<uint64_t> hashes = {h("1.2.3.4:80"),        h("1.2.3.4:81"),          h("1.2.3.5:80"),
                               h("[::ffff:1.2.3.4]:80"), h("[fe80::1]:80"),        h("[fe80::1%eth0]:80"),
                               h("[fe80::1%eth1]:80"),   h("[fe80::1%eth0]:8080")};
  EXPECT_EQ(hashes.size(), 8u);
  EXPECT_NE(Comparable(s, *IpAddr::Parse("1.2.3.4")), Comparable(s, *IpAddr::Parse("::ffff:1.2.3.4")));
}

TEST(ComparableTest, TextsDifferingOnlyInLengthOrLastByte) {
  const Seed s = MakeSeed();
  // The explicit length keeps the null byte, which a plain literal would lose. Zero-padded to 8
  // bytes, "ab" and "ab\0" are the same word, so only the length tells them apart.
  const std::string zero1("ab\0", 3);
  std::set<uint64_t> hashes = {Comparable(s, ""), Comparable(s, "ab"), Comparable(s, zero1),
                               Comparable(s, "abcdefgh"), Comparable(s, "abcdefgi"),
                               Comparable(s, "abcdefgh0")};
  EXPECT_EQ(hashes.size(), 6u);
}

// The map picks a group with the low 7 bits: sequential keys must spread over all 128 groups.
TEST(ComparableTest, LowBitsSpreadSequentialKeys) {
  const Seed s = MakeSeed();
  std::vector<int> buckets(128);
  for (uint32_t i = 0; i < 12800; ++i) ++buckets[Comparable(s, i) & 127];
  for (int n : buckets) {
    // The average is 12800 / 128 = 100 keys a group; the bounds leave ample room for chance.
    EXPECT_GT(n, 40);
    EXPECT_LT(n, 170);
  }
}

// Flipping one key bit flips about half of the hash bits.
TEST(ComparableTest, Avalanche) {
  const Seed s = MakeSeed();
  long flipped = 0, trials = 0;
  for (uint64_t k = 1; k < 200; ++k) {
    const uint64_t base = Comparable(s, k * 0x9E3779B97F4A7C15ULL);
    for (int bit = 0; bit < 64; ++bit) {
      flipped += std::popcount(base ^ Comparable(s, (k * 0x9E3779B97F4A7C15ULL) ^ (1ULL << bit)));
      ++trials;
    }
  }
  const double mean = static_cast<double>(flipped) / static_cast<double>(trials);
  // Half of 64 bits is 32, averaged here over 199 keys times 64 flipped bits, or 12736 trials.
  EXPECT_GT(mean, 30.0);
  EXPECT_LT(mean, 34.0);
}

}  // namespace
}  // namespace lunvo::common::maphash
