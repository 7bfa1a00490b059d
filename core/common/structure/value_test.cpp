/*
 * Checks how scalars and nodes are classified. A table of plain texts runs through ResolvePlain,
 * comparing first the kind and then the one field that kind fills. A separate test loads a small
 * YAML map to cover what needs a real node: quotes, tags, empty and absent values, and the type
 * names of maps.
 */
#include "common/structure/value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lunvo::common::structure::detail {
namespace {

// One row of the table. The name becomes the test's suffix, so it must be unique and made of
// letters, digits and underscores. Rows of kind Null or String leave number at 0, and it is not
// compared.
struct ResolveCase {
  std::string_view name;
  std::string_view plain;
  InputKind kind;
  double number;  // Int, Uint and Float: the value; Bool: 1 or 0
};

class ResolvePlainTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePlainTest, ReadsCoreSchema) {
  const ResolveCase& c = GetParam();
  const Input in = ResolvePlain(c.plain);
  // The assertion ends the test on a wrong kind, since the switch below would otherwise compare a
  // field that was not filled. The casts make a failure print the kinds as plain numbers.
  ASSERT_EQ(static_cast<int>(in.kind), static_cast<int>(c.kind)) << c.plain;
  switch (in.kind) {
    case InputKind::Bool: EXPECT_EQ(in.b, c.number != 0); break;
    case InputKind::Int: EXPECT_EQ(static_cast<double>(in.i), c.number); break;
    // Both sides are rounded to double, so 18446744073709551615 is compared as 2^64 and a slip in
    // its lowest digits would not show.
    case InputKind::Uint: EXPECT_EQ(static_cast<double>(in.u), c.number); break;
    case InputKind::Float:
      // NaN is unequal even to itself, so it needs its own check.
      if (std::isnan(c.number)) {
        EXPECT_TRUE(std::isnan(in.f));
      } else {
        EXPECT_EQ(in.f, c.number);
      }
      break;
    case InputKind::String: EXPECT_EQ(in.text, c.plain); break;
    default: break;
  }
}

// The integer rows pin the prefixes: 0443 is octal, 4*64 + 4*8 + 3 = 291, and 0x1bb is 256 + 176 +
// 11 = 443. 09 is no octal number, so it fails as an integer and comes back as the real 9.
INSTANTIATE_TEST_SUITE_P(
    Value, ResolvePlainTest,
    testing::Values(ResolveCase{"empty", "", InputKind::Null, 0}, ResolveCase{"tilde", "~", InputKind::Null, 0},
                    ResolveCase{"null_title", "Null", InputKind::Null, 0},
                    ResolveCase{"true_upper", "TRUE", InputKind::Bool, 1},
                    ResolveCase{"false", "false", InputKind::Bool, 0},
                    ResolveCase{"yes_is_text", "yes", InputKind::String, 0},
                    ResolveCase{"on_is_text", "on", InputKind::String, 0},
                    ResolveCase{"decimal", "443", InputKind::Int, 443},
                    ResolveCase{"negative", "-12", InputKind::Int, -12},
                    ResolveCase{"plus", "+7", InputKind::Int, 7},
                    ResolveCase{"hex", "0x1bb", InputKind::Int, 443},
                    ResolveCase{"legacy_octal", "0443", InputKind::Int, 291},
                    ResolveCase{"octal_prefix", "0o17", InputKind::Int, 15},
                    ResolveCase{"binary", "0b101", InputKind::Int, 5},
                    ResolveCase{"underscores", "1_000", InputKind::Int, 1000},
                    ResolveCase{"beyond_int64", "18446744073709551615", InputKind::Uint, 18446744073709551615.0},
                    ResolveCase{"beyond_uint64", "99999999999999999999", InputKind::Float, 1e20},
                    ResolveCase{"real", "1.5", InputKind::Float, 1.5},
                    ResolveCase{"exponent", "1e6", InputKind::Float, 1e6},
                    ResolveCase{"leading_dot", ".5", InputKind::Float, 0.5},
                    ResolveCase{"bad_octal_reads_as_real", "09", InputKind::Float, 9},
                    ResolveCase{"inf", "-.inf", InputKind::Float, -HUGE_VAL},
                    ResolveCase{"nan", ".NaN", InputKind::Float, NAN},
                    ResolveCase{"nan_word_is_text", "nan", InputKind::String, 0},
                    ResolveCase{"date_is_text", "2001-12-14", InputKind::String, 0},
                    ResolveCase{"version_is_text", "1.2.3", InputKind::String, 0},
                    ResolveCase{"word", "hello", InputKind::String, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyTest, QuotedAndStrTaggedScalarsStayText) {
  const YAML::Node n = YAML::Load("{a: '443', b: \"true\", c: !!str 1.5, d: 443, e: , f: [1], g: {x: 1}}");
  EXPECT_EQ(static_cast<int>(Classify(n["a"]).kind), static_cast<int>(InputKind::String));
  EXPECT_EQ(static_cast<int>(Classify(n["b"]).kind), static_cast<int>(InputKind::String));
  EXPECT_EQ(static_cast<int>(Classify(n["c"]).kind), static_cast<int>(InputKind::String));
  EXPECT_EQ(static_cast<int>(Classify(n["d"]).kind), static_cast<int>(InputKind::Int));
  EXPECT_TRUE(IsNil(n["e"]));
  // Looking up a missing key on a const node gives an undefined node, which must read as nil just
  // like the empty value of e.
  EXPECT_TRUE(IsNil(n["absent"]));
  EXPECT_EQ(static_cast<int>(Classify(n["f"]).kind), static_cast<int>(InputKind::List));
  EXPECT_EQ(static_cast<int>(Classify(n["g"]).kind), static_cast<int>(InputKind::Map));
  EXPECT_EQ(InputTypeName(n["g"], Classify(n["g"])), "map[string]interface {}");
  // The plain key 1 is an Int, and one key that is not text is enough to change the type name of
  // the whole map.
  const YAML::Node mixed = YAML::Load("{1: a, b: c}");
  EXPECT_EQ(InputTypeName(mixed, Classify(mixed)), "map[interface {}]interface {}");
}

}  // namespace
}  // namespace lunvo::common::structure::detail
