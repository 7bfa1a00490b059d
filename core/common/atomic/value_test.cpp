/*
 * Checks the Bool, Int64, Int32 and enumeration holders: their atomic operations, and for the
 * first two the JSON and YAML forms as well. The decoding suites share one case type and one
 * pattern: start from a known value, decode the text, then expect either the decoded value or the
 * starting one. The last tests reach the holders through the libraries' own hooks, as a record
 * with such members would.
 */
#include "common/atomic/value.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lunvo::common::atomic {
namespace {

TEST(BoolTest, ZeroAndOperations) {
  Bool b;
  EXPECT_FALSE(b.Load());
  EXPECT_EQ(b.String(), "false");
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.Load());
  // The holder is true, so expecting false must fail; had the swap gone through, the next line
  // would read false.
  EXPECT_FALSE(b.CompareAndSwap(false, false));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.CompareAndSwap(true, false));
  EXPECT_FALSE(b.Load());
  // Bool can be neither copied nor moved; this compiles because the returned temporary initialises
  // t directly.
  Bool t = NewBool(true);
  EXPECT_EQ(t.String(), "true");
  EXPECT_EQ(*t.MarshalJSON(), "true");
  EXPECT_EQ(YAML::Dump(t.MarshalYAML()), "true");
}

// One decoding case for both the Bool and the Int64 suites; the Bool suites read want as 1 for
// true and 0 for false.
struct DecodeCase {
  std::string name;
  std::string text;
  std::optional<int64_t> want;  // nullopt: fails and keeps the stored value
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class BoolJsonTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(BoolJsonTest, DecodesOrKeepsValue) {
  const DecodeCase& c = GetParam();
  // Starting from true makes a kept value differ from a decoded false or null; for the "true" case
  // only the result tells success from failure.
  Bool b(true);
  auto r = b.UnmarshalJSON(c.text);
  EXPECT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().message());
  EXPECT_EQ(b.Load(), c.want ? *c.want != 0 : true);
}

// The number and the quoted word are valid JSON of the wrong type, so DecodeBool refuses them; the
// cut-off word and the empty text already fail in ParseJSON.
INSTANTIATE_TEST_SUITE_P(Atomic, BoolJsonTest,
                         testing::Values(DecodeCase{"true", "true", 1}, DecodeCase{"false", "false", 0},
                                         DecodeCase{"null_is_zero", "null", 0},
                                         DecodeCase{"number_rejected", "1", std::nullopt},
                                         DecodeCase{"string_rejected", "\"false\"", std::nullopt},
                                         DecodeCase{"malformed", "fals", std::nullopt},
                                         DecodeCase{"empty", "", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

class BoolYamlTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(BoolYamlTest, DecodesOrKeepsValue) {
  const DecodeCase& c = GetParam();
  Bool b(true);
  auto r = b.UnmarshalYAML(YAML::Load(c.text));
  EXPECT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().message());
  EXPECT_EQ(b.Load(), c.want ? *c.want != 0 : true);
}

// One rejected case is a scalar that is no boolean, the other a sequence, which is not unwrapped
// even though its single element is true.
INSTANTIATE_TEST_SUITE_P(Atomic, BoolYamlTest,
                         testing::Values(DecodeCase{"true", "true", 1}, DecodeCase{"false", "false", 0},
                                         DecodeCase{"word_rejected", "maybe", std::nullopt},
                                         DecodeCase{"list_rejected", "[true]", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(Int64Test, OperationsAndTextForms) {
  Int64 i = NewInt64(-5);
  EXPECT_EQ(i.String(), "-5");
  EXPECT_EQ(*i.MarshalJSON(), "-5");
  EXPECT_EQ(YAML::Dump(i.MarshalYAML()), "-5");
  // Add returns the new value, -5 + 7 = 2, while Swap, And and Or return the previous one. The
  // stored value then goes 12, 12 & 6 = 4, 4 | 1 = 5.
  EXPECT_EQ(i.Add(7), 2);
  EXPECT_EQ(i.Swap(12), 2);
  EXPECT_EQ(i.And(0b0110), 12);
  EXPECT_EQ(i.Load(), 4);
  EXPECT_EQ(i.Or(0b0001), 4);
  EXPECT_EQ(i.Load(), 5);
  EXPECT_FALSE(i.CompareAndSwap(4, 9));
  EXPECT_TRUE(i.CompareAndSwap(5, 9));
  EXPECT_EQ(i.Load(), 9);
  Int64 zero;
  EXPECT_EQ(zero.String(), "0");
}

class Int64JsonTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Int64JsonTest, DecodesOrKeepsValue) {
  const DecodeCase& c = GetParam();
  // No case wants 77, so reading it back proves that nothing was stored.
  Int64 i(77);
  auto r = i.UnmarshalJSON(c.text);
  EXPECT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().message());
  EXPECT_EQ(i.Load(), c.want.value_or(77));
}

// The overflow case is one above INT64_MAX; it is still valid JSON, so the refusal has to come
// from DecodeInt64 and not from the parser. A fraction is refused rather than truncated to 1, and
// digits in quotes are not converted.
INSTANTIATE_TEST_SUITE_P(
    Atomic, Int64JsonTest,
    testing::Values(DecodeCase{"positive", "1234", 1234}, DecodeCase{"negative", "-5", -5},
                    DecodeCase{"minimum", "-9223372036854775808", INT64_MIN},
                    DecodeCase{"maximum", "9223372036854775807", INT64_MAX},
                    DecodeCase{"null_is_zero", "null", 0},
                    DecodeCase{"overflow", "9223372036854775808", std::nullopt},
                    DecodeCase{"fraction", "1.5", std::nullopt},
                    DecodeCase{"quoted", "\"12\"", std::nullopt},
                    DecodeCase{"malformed", "12x", std::nullopt}),
    [](const auto& info) { return info.param.name; });

class Int64YamlTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Int64YamlTest, DecodesOrKeepsValue) {
  const DecodeCase& c = GetParam();
  Int64 i(77);
  auto r = i.UnmarshalYAML(YAML::Load(c.text));
  EXPECT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().message());
  EXPECT_EQ(i.Load(), c.want.value_or(77));
}

INSTANTIATE_TEST_SUITE_P(Atomic, Int64YamlTest,
                         testing::Values(DecodeCase{"number", "42", 42}, DecodeCase{"negative", "-3", -3},
                                         DecodeCase{"word", "abc", std::nullopt},
                                         DecodeCase{"fraction", "1.5", std::nullopt},
                                         DecodeCase{"map", "{a: 1}", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// The per-connection totals are written as bare JSON numbers.
struct Totals {
  Int64 upload;
  Int64 download;
};
// Each inner list is a pair starting with a string, so the library builds an object and not an
// array; the members are converted by the to_json overload for Int64.
void to_json(nlohmann::json& j, const Totals& t) { j = {{"upload", t.upload}, {"download", t.download}}; }

TEST(Int64Test, RecordMemberIsJsonNumber) {
  Totals t;
  t.upload.Add(1234);
  // The library's default object type sorts its keys, so download is written before upload.
  EXPECT_EQ(nlohmann::json(t).dump(), R"({"download":0,"upload":1234})");
  Bool b;
  // get_to decodes into an existing holder, which suits a type that cannot be copied.
  nlohmann::json::parse("true").get_to(b);
  EXPECT_TRUE(b.Load());
  // The from_json hook throws before its Store, so the total counted above survives.
  EXPECT_THROW(nlohmann::json::parse("\"x\"").get_to(t.upload), nlohmann::json::exception);
  EXPECT_EQ(t.upload.Load(), 1234);
  Int64 fromYaml;
  // The YAML hook reports only success or failure as a bool; the reader's message is dropped
  // there.
  EXPECT_TRUE(YAML::convert<Int64>::decode(YAML::Load("7"), fromYaml));
  EXPECT_EQ(fromYaml.Load(), 7);
  EXPECT_EQ(YAML::Dump(YAML::Node(fromYaml)), "7");
}

// Rule must stay 0, because a default-constructed Int32Enum holds the number 0 and the test below
// expects it to read as Rule.
enum class Mode : int32_t { Rule = 0, Global = 1, Direct = 2 };

TEST(Int32Test, EnumAndInteger) {
  auto mode = NewInt32Enum(Mode::Global);
  EXPECT_EQ(mode.Load(), Mode::Global);
  mode.Store(Mode::Direct);
  EXPECT_EQ(mode.Load(), Mode::Direct);
  Int32Enum<Mode> zero;
  EXPECT_EQ(zero.Load(), Mode::Rule);
  auto mark = NewInt32(255);
  EXPECT_EQ(mark.Add(1), 256);
  EXPECT_EQ(mark.Swap(3), 256);
  EXPECT_TRUE(mark.CompareAndSwap(3, 4));
  EXPECT_EQ(mark.Load(), 4);
}

}  // namespace
}  // namespace lunvo::common::atomic
