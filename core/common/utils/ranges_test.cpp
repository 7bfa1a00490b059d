/*
 * Pins down the text syntax of integer ranges and the operations on lists of them: parsing,
 * printing, membership, walking and merging. Two tables drive parameterized suites, one sending
 * texts through NewUnsignedRanges and one sending lists through Merge. Plain tests cover error
 * identity, other integer widths and the entry point that takes a list of texts. Expected error
 * messages are compared in full, so a change of wording fails here too.
 */
#include "common/utils/ranges.h"

#include <optional>

#include <gtest/gtest.h>

namespace lunvo::common::utils {
namespace {

using R16 = Range<uint16_t>;

// want and error are alternatives: when want holds a list, even an empty one, parsing must succeed
// and error is not looked at.
struct ParseCase {
  std::string name;
  std::string text;
  std::optional<std::vector<R16>> want;  // nullopt: the error below
  std::string error;
};
// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseRangesTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRangesTest, MatchesTable) {
  const ParseCase& c = GetParam();
  auto got = NewUnsignedRanges<uint16_t>(c.text);
  if (!c.want) {
    // The streamed text is evaluated only when the assertion fails, which is just when there is a
    // parsed list to print. ASSERT also leaves the test before error() is read from a success.
    ASSERT_FALSE(got.has_value()) << "parsed: " << got->String();
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Comparing whole vectors checks order and duplicates as well: parsing is expected to keep the
  // ranges as written, neither sorted nor merged.
  EXPECT_EQ(std::vector<R16>(got->begin(), got->end()), *c.want);
}

// Joins n copies of part with "/": parts(3, "1") gives "1/1/1", and n = 0 gives an empty text.
std::string parts(int n, std::string_view part) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += '/';
    s += part;
  }
  return s;
}

const std::string kTooMany = "intRanges error, too many ranges to use, maximum support 28 ranges";

// An empty part vanishes but a blank one reads as 0, so "80,,443" gives two ranges and "80, ,443"
// gives three. The limit counts parts before empty ones are dropped: "1" and 28 commas make 29
// parts and fail, though only one holds a number. The name column becomes part of the gtest name,
// so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ParseRangesTest,
    testing::Values(
        ParseCase{"empty", "", std::vector<R16>{}, ""},
        ParseCase{"blank", "  \t", std::vector<R16>{}, ""},
        ParseCase{"star", "*", std::vector<R16>{}, ""},
        ParseCase{"mixed_separators", "80,443/8000-9000", std::vector<R16>{{80, 80}, {443, 443}, {8000, 9000}}, ""},
        ParseCase{"reversed", "9000-8000", std::vector<R16>{{8000, 9000}}, ""},
        ParseCase{"brackets", "[80]", std::vector<R16>{{80, 80}}, ""},
        ParseCase{"blanks_around_numbers", " 80 - 90 ", std::vector<R16>{{80, 90}}, ""},
        ParseCase{"empty_part_skipped", "80,,443", std::vector<R16>{{80, 80}, {443, 443}}, ""},
        ParseCase{"blank_part_is_zero", "80, ,443", std::vector<R16>{{80, 80}, {0, 0}, {443, 443}}, ""},
        ParseCase{"top_of_width", "65535", std::vector<R16>{{65535, 65535}}, ""},
        ParseCase{"exactly_28_parts", parts(28, "1"), std::vector<R16>(28, R16{1, 1}), ""},
        ParseCase{"three_pieces", "1-2-3", std::nullopt, "invalid range: 1-2-3"},
        ParseCase{"missing_start", "-5", std::nullopt, "invalid range: -5"},
        ParseCase{"missing_end", "80/5-", std::nullopt, "invalid range: 5-"},
        ParseCase{"hex_prefix", "0x50", std::nullopt, "invalid range: 0x50"},
        ParseCase{"letters", "abc", std::nullopt, "invalid range: abc"},
        ParseCase{"sign", "+80", std::nullopt, "invalid range: +80"},
        ParseCase{"part_trimmed_in_error", "80, x1 ", std::nullopt, "invalid range: x1"},
        ParseCase{"first_failure_decides", "a/b", std::nullopt, "invalid range: a"},
        ParseCase{"above_width_rejected", "65536", std::nullopt, "invalid range: 65536"},
        ParseCase{"above_width_in_span", "1-70000", std::nullopt, "invalid range: 1-70000"},
        ParseCase{"above_64_bits", "18446744073709551616", std::nullopt, "invalid range: 18446744073709551616"},
        ParseCase{"29_parts", parts(29, "1"), std::nullopt, kTooMany},
        ParseCase{"29_parts_some_empty", "1" + std::string(28, ','), std::nullopt, kTooMany}),
    [](const auto& info) { return info.param.name; });

// Going over the limit can be recognized through Is(RangesError()), without comparing texts; a
// plain syntax failure such as "x" must not match it.
TEST(RangesTest, TooManyWrapsRangesError) {
  auto got = NewUnsignedRanges<uint16_t>(parts(29, "80"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(RangesError()));
  EXPECT_FALSE(NewUnsignedRanges<uint16_t>("x").error().Is(RangesError()));
}

// The bound follows the template argument: 255 fits uint8_t and 256 does not, while uint64_t takes
// 18446744073709551615, one less than the number the table rejects as above 64 bits.
TEST(RangesTest, EightBitWidthRejectsLargeNumbers) {
  auto dscp = NewUnsignedRanges<uint8_t>("0-63/255");
  ASSERT_TRUE(dscp);
  EXPECT_EQ(dscp->String(), "0-63/255");
  auto bad = NewUnsignedRanges<uint8_t>("256");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid range: 256");
  auto wide = NewUnsignedRange<uint64_t>("18446744073709551615");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->End(), UINT64_MAX);
}

TEST(RangesTest, CheckAndTextForms) {
  // A list without ranges means no restriction: it accepts both ends of the width and prints as
  // "*", which the parser reads back as an empty list.
  IntRanges<uint16_t> empty;
  EXPECT_TRUE(empty.Check(0));
  EXPECT_TRUE(empty.Check(65535));
  EXPECT_EQ(empty.String(), "*");

  auto ports = NewUnsignedRanges<uint16_t>("80,443/8000-9000");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->String(), "80/443/8000-9000");
  // The probes sit on the borders and just outside them: 8000 and 9000 match, 7999 and 9001 do
  // not, so both ends are inclusive.
  for (uint16_t n : {80, 443, 8000, 8500, 9000}) EXPECT_TRUE(ports->Check(n)) << n;
  for (uint16_t n : {0, 79, 81, 7999, 9001}) EXPECT_FALSE(ports->Check(n)) << n;

  // The written form parses back to the same list.
  auto again = NewUnsignedRanges<uint16_t>(ports->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ports);
  EXPECT_EQ(NewRange<uint16_t>(9, 3), (R16{3, 9}));
  EXPECT_TRUE((R16{3, 9}).Contains(9));
}

TEST(RangesTest, FromListSkipsEmptyTexts) {
  const std::vector<std::string> list = {"80", "", "443-444", " "};
  auto got = NewUnsignedRangesFromList<uint16_t>(list);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<R16>(got->begin(), got->end()), (std::vector<R16>{{80, 80}, {443, 444}, {0, 0}}));
  // "*" has its special meaning only as a whole text given to NewUnsignedRanges; as a list item it
  // is an error.
  const std::vector<std::string> bad = {"80", "*"};
  auto err = NewUnsignedRangesFromList<uint16_t>(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "invalid range: *");
  // No part limit here.
  const std::vector<std::string> many(40, "1");
  EXPECT_TRUE(NewUnsignedRangesFromList<uint16_t>(many));
}

TEST(RangesTest, WalkStopsAtTopOfWidthAndWhenAsked) {
  // 65535 is the largest uint16_t, so stepping past it gives 0 and a loop that tests n <= end
  // would not finish. The walk must still visit 65535 itself.
  IntRanges<uint16_t> top = {{65534, 65535}};
  std::vector<uint16_t> seen;
  top.Range([&](uint16_t n) {
    seen.push_back(n);
    return seen.size() < 10;  // a wrap-around would run on past 10
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65534, 65535}));

  // Returning false at 2 has to end the whole walk, not just the current range: 3 is not seen, and
  // neither are 10 to 12.
  IntRanges<uint16_t> two = {{1, 3}, {10, 12}};
  seen.clear();
  two.Range([&](uint16_t n) {
    seen.push_back(n);
    return n != 2;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2}));
  seen.clear();
  two.Range([&](uint16_t n) {
    seen.push_back(n);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2, 3, 10, 11, 12}));
}

struct MergeCase {
  std::string name;
  IntRanges<uint64_t> in;
  IntRanges<uint64_t> want;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, JoinsOverlappingAndAdjacent) {
  // Merge changes the object it is called on and GetParam() is const, so the test works on a copy
  // and checks both the result and the changed list.
  IntRanges<uint64_t> list = GetParam().in;
  const auto got = list.Merge();
  EXPECT_EQ(got, GetParam().want) << got.String();
  EXPECT_EQ(list, GetParam().want) << "merged in place";
}

constexpr uint64_t kMax = UINT64_MAX;

// Ranges join when the next start is at most one past the current end: 1-3, 4-4 and 5-7 become
// 1-7, but 3-5 and 7-8 stay apart because 6 is missing. In the last row end + 1 would wrap to 0,
// yet kMax must still fold into its neighbour and 0-0 must stay separate.
INSTANTIATE_TEST_SUITE_P(
    Ranges, MergeTest,
    testing::Values(MergeCase{"empty", {}, {}},
                    MergeCase{"single", {{4, 9}}, {{4, 9}}},
                    MergeCase{"unsorted_adjacent", {{5, 7}, {1, 3}, {4, 4}, {10, 12}}, {{1, 7}, {10, 12}}},
                    MergeCase{"contained", {{1, 5}, {2, 3}}, {{1, 5}}},
                    MergeCase{"adjacent_pair", {{3, 5}, {6, 8}}, {{3, 8}}},
                    MergeCase{"gap_of_one_kept", {{3, 5}, {7, 8}}, {{3, 5}, {7, 8}}},
                    MergeCase{"same_start", {{2, 3}, {2, 9}, {2, 4}}, {{2, 9}}},
                    MergeCase{"top_of_width", {{kMax - 1, kMax}, {kMax, kMax}, {0, 0}}, {{0, 0}, {kMax - 1, kMax}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::common::utils
