/*
 * Tests the scheme parser, the size draws, the key/value codec and the holder, the first two
 * through tables of scheme texts. A size case describes the expected list entry by entry; the test
 * draws 2000 times, checking shape and limits on each draw and coverage of the bounds at the end.
 * A parse case expects either a Stop value or no scheme. The built-in scheme is pinned by length
 * and digest, so an edit to its text fails here.
 */
#include "transport/anytls/padding/padding.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace lunvo::transport::anytls::padding {
namespace {

// One expected part of a size list: a range [lo, hi) or a check mark.
struct Want {
  int64_t lo = 0, hi = 0;  // lo == hi - 1 for an exact size
  bool check = false;
};
Want range(int64_t lo, int64_t hi) { return {lo, hi, false}; }
// An exact size v is the range [v, v + 1), so the same pair of comparisons covers it: for 9, only
// 9 satisfies 9 <= x < 10.
Want exact(int64_t v) { return {v, v + 1, false}; }
Want check() { return {0, 0, true}; }

struct SizeCase {
  std::string name;
  std::string scheme;
  uint32_t packet;
  std::vector<Want> want;
};

class SizeTest : public ::testing::TestWithParam<SizeCase> {};

// Every draw keeps the list's shape and each size stays in its range; over many draws a
// range's bounds both show up where the range is small, and hi never does.
TEST_P(SizeTest, DrawsMatchTable) {
  const auto& c = GetParam();
  auto f = NewPaddingFactory(c.scheme);
  ASSERT_TRUE(f);
  std::vector<std::set<int64_t>> seen(c.want.size());
  for (int i = 0; i < 2000; ++i) {
    auto got = f->GenerateRecordPayloadSizes(c.packet);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      if (c.want[k].check) {
        EXPECT_EQ(got[k], kCheckMark) << k;
        continue;
      }
      EXPECT_GE(got[k], c.want[k].lo) << k;
      EXPECT_LT(got[k], c.want[k].hi) << k;
      seen[k].insert(got[k]);
    }
  }
  for (size_t k = 0; k < c.want.size(); ++k) {
    // Only narrow ranges must show both bounds. At width 20 a given bound is missed in 2000 draws
    // with odds near e^-103; at width 300 it would be about 1 in 800, enough to fail now and then.
    if (c.want[k].check || c.want[k].hi - c.want[k].lo > 20) continue;
    EXPECT_TRUE(seen[k].contains(c.want[k].lo)) << k;
    EXPECT_TRUE(seen[k].contains(c.want[k].hi - 1)) << k;
  }
}

// In JunkPartsSkipped only c survives: C is not the mark, x-y has no integers, 1-2-3 has three
// pieces, the blank before 5-6 is not trimmed and 4 has no second bound. In
// LeadingMinusIsThreePieces, -5-10 splits into an empty piece, 5 and 10, so it is dropped before
// any number is parsed. DefaultPastStopHasNoLine is empty because the text lacks a line for 8; the
// draw itself does not look at Stop.
INSTANTIATE_TEST_SUITE_P(
    Padding, SizeTest,
    ::testing::Values(
        SizeCase{"DefaultPreamble", std::string(kDefaultScheme), 0, {exact(30)}},
        SizeCase{"DefaultFirst", std::string(kDefaultScheme), 1, {range(100, 400)}},
        SizeCase{"DefaultChecks", std::string(kDefaultScheme), 2,
                 {range(400, 500), check(), range(500, 1000), check(), range(500, 1000), check(), range(500, 1000),
                  check(), range(500, 1000)}},
        SizeCase{"DefaultThird", std::string(kDefaultScheme), 3, {exact(9), range(500, 1000)}},
        SizeCase{"DefaultPastStopHasNoLine", std::string(kDefaultScheme), 8, {}},
        SizeCase{"HighBoundFirst", "stop=3\n1=400-100", 1, {range(100, 400)}},
        SizeCase{"SmallRangeNeverReachesHi", "stop=3\n1=5-8", 1, {range(5, 8)}},
        SizeCase{"EqualBounds", "stop=3\n1=7-7", 1, {exact(7)}},
        SizeCase{"ZeroLowerBoundSkipped", "stop=3\n1=0-10,20-20", 1, {exact(20)}},
        SizeCase{"LeadingMinusIsThreePieces", "stop=3\n1=-5-10", 1, {}},
        SizeCase{"JunkPartsSkipped", "stop=3\n1=C,x-y,1-2-3, 5-6,c,4", 1, {check()}},
        SizeCase{"PlusSignAccepted", "stop=3\n1=+3-+3", 1, {exact(3)}}),
    [](const auto& info) { return info.param.name; });

struct ParseCase {
  std::string name;
  std::string text;
  std::optional<uint32_t> stop;  // nullopt: no scheme
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, MatchesTable) {
  const auto& c = GetParam();
  auto f = NewPaddingFactory(c.text);
  ASSERT_EQ(bool(f), c.stop.has_value());
  if (!f) return;
  EXPECT_EQ(f->Stop, *c.stop);
  EXPECT_EQ(f->RawScheme, c.text);
}

// Empty and NoEquals fail because neither yields an entry, StopWithBlank because the integer
// parser wants a sign or a digit first. LowThirtyTwoBits is 2^32 + 1, of which Stop keeps 1.
INSTANTIATE_TEST_SUITE_P(Padding, ParseTest,
                         ::testing::Values(ParseCase{"Default", std::string(kDefaultScheme), 8},
                                           ParseCase{"StopZero", "stop=0", 0},
                                           ParseCase{"StopOne", "stop=1\n1=10-20", 1},
                                           ParseCase{"SignedStop", "stop=+4", 4},
                                           ParseCase{"LowThirtyTwoBits", "stop=4294967297", 1},
                                           ParseCase{"SecondStopWins", "stop=2\nstop=5", 5},
                                           ParseCase{"Empty", "", std::nullopt},
                                           ParseCase{"NoEquals", "stop 8\n1 100-200", std::nullopt},
                                           ParseCase{"NoStop", "1=100-200", std::nullopt},
                                           ParseCase{"StopNotANumber", "stop=eight", std::nullopt},
                                           ParseCase{"StopWithBlank", "stop= 8", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(Padding, DefaultSchemeBytesAndDigest) {
  EXPECT_EQ(kDefaultScheme.size(), 137u);
  // The last byte belongs to 7=500-1000, so the text has no closing line feed, which would change
  // the digest.
  EXPECT_EQ(kDefaultScheme.back(), '0');
  auto f = NewPaddingFactory(kDefaultScheme);
  ASSERT_TRUE(f);
  // md5sum of the nine lines joined by line feeds.
  EXPECT_EQ(f->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  // A trailing line feed is part of what is hashed.
  EXPECT_EQ(NewPaddingFactory("stop=1")->Md5, "0f90ac628ea5d808d36a6522a492d7b6");
  EXPECT_EQ(NewPaddingFactory("stop=1\n")->Md5, "0f98682354536597f8a09ff1c483d2cb");
}

TEST(StringMap, ParseAndPrint) {
  auto m = StringMapFromBytes("a=1=2\nno equals\nb=x\r\nb=y\n=empty key\nc=");
  EXPECT_EQ(m, (StringMap{{"a", "1=2"}, {"b", "y"}, {"", "empty key"}, {"c", ""}}));
  // Only the line feed splits lines, so a carriage return stays in the value.
  EXPECT_EQ(StringMapFromBytes("k=v\r")["k"], "v\r");
  EXPECT_EQ(ToBytes({{"k", "v"}}), "k=v");
  EXPECT_EQ(ToBytes({}), "");
  const StringMap three{{"v", "2"}, {"client", "x/1"}, {"padding-md5", "abc"}};
  const auto text = ToBytes(three);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(StringMapFromBytes(text), three);
}

TEST(Holder, UpdateKeepsOldSchemeOnFailure) {
  auto h = NewDefaultHolder();
  auto first = h->Load();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Stop, 8u);
  EXPECT_FALSE(UpdatePaddingScheme("garbage", *h));
  // Compares pointers: the failed update must leave the very same factory object in place, not an
  // equal copy.
  EXPECT_EQ(h->Load(), first);
  EXPECT_TRUE(UpdatePaddingScheme("stop=2\n0=5-5", *h));
  EXPECT_EQ(h->Load()->Stop, 2u);
  // A factory loaded before the replacement stays as it was.
  EXPECT_EQ(first->Stop, 8u);
}

}  // namespace
}  // namespace lunvo::transport::anytls::padding
