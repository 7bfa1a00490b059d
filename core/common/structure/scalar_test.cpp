/*
 * Checks how the option decoder turns YAML scalars, lists and free-form values into typed members.
 * Each table row goes through runCase, which decodes its YAML into a new record, compares the
 * error text and then runs the row's check if it has one. Rows share no state, so they can be
 * added, removed or reordered freely. Error texts are compared whole, so rewording a decoder
 * message breaks the rows that quote it.
 */
#include "common/structure/structure.h"

#include <cmath>

#include <gtest/gtest.h>

#include "common/structure/decode_case.h"

namespace lunvo::structure_fixture {

// Every scalar kind, all optional, with defaults a null must leave alone.
struct Scalars {
  bool B = false;
  // The narrow widths probe the range edges: -128 fits here, while 128 must fail instead of
  // wrapping to -128.
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  // Starts away from zero so that the null row can tell a member left alone (7) from one reset to
  // 0.
  std::int64_t I64 = 7;
  // The form of the input decides the message for negatives: the quoted text '-1' is invalid
  // syntax, because unsigned literals take no sign, while a plain number such as -2.5 is out of
  // range.
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  // The largest value, 18446744073709551615, does not fit a signed 64-bit integer, so it must
  // reach this member unsigned; the same input into I64 is a range error.
  std::uint64_t U64 = 0;
  // Reals are rounded to 32 bits, so 0.1 is compared with 0.1f and not with the double 0.1. A
  // value too large for the width, such as 1e300, is an error and does not become infinity.
  float F32 = 0;
  double F64 = 0;
  std::string S = "default";
  // Takes either a list of numbers or base64 text. AQID holds the 6-bit groups 0, 16, 8, 3, which
  // regroup into the bytes 1, 2, 3.
  std::vector<std::uint8_t> Bytes;
  // Bound to the input node itself without conversion, so the nested shape stays readable after
  // decoding.
  YAML::Node Any;
  std::vector<std::int64_t> List;
  // Without weak typing a null item becomes an empty inner list here, whereas a null item among
  // the integers of List is an error.
  std::vector<std::vector<std::string>> Nested;
};
// The tag key must match the "proxy" tag that runCase decodes with, or these key texts would not
// apply. Every member is omitempty because a row names just the keys it is about. Member order
// matters too: joined errors follow this list, so b is reported before u8, and u8 before s.
LUNVO_DESCRIBE(Scalars, "proxy",
    LUNVO_FIELD(B, "b,omitempty"), LUNVO_FIELD(I8, "i8,omitempty"), LUNVO_FIELD(I16, "i16,omitempty"),
    LUNVO_FIELD(I32, "i32,omitempty"), LUNVO_FIELD(I64, "i64,omitempty"), LUNVO_FIELD(U8, "u8,omitempty"),
    LUNVO_FIELD(U16, "u16,omitempty"), LUNVO_FIELD(U32, "u32,omitempty"), LUNVO_FIELD(U64, "u64,omitempty"),
    LUNVO_FIELD(F32, "f32,omitempty"), LUNVO_FIELD(F64, "f64,omitempty"), LUNVO_FIELD(S, "s,omitempty"),
    LUNVO_FIELD(Bytes, "bytes,omitempty"), LUNVO_FIELD(Any, "any,omitempty"), LUNVO_FIELD(List, "list,omitempty"),
    LUNVO_FIELD(Nested, "nested,omitempty"))

}  // namespace lunvo::structure_fixture

namespace lunvo::common::structure {
namespace {

using namespace lunvo::structure_fixture;
using testing_rows::Case;
using testing_rows::runCase;

// Fields are name, YAML, error, check, weak, normalize; a strict row that expects an error passes
// nullptr as its check to reach the weak flag. Quoting in the YAML matters, since '12' arrives as
// text and 12 as a number. Text follows literal prefixes: '0x1bb' is 256 + 176 + 11 = 443, and
// '0443' is octal, 4*64 + 4*8 + 3 = 291. Reals print in two forms: 1e6 stored into a string gives
// 1E+06, while range errors quote 1e20 as 1e+20.
const std::vector<Case<Scalars>> kScalarCases = {
    {"bool_true", "{b: true}", "", [](const Scalars& s) { EXPECT_TRUE(s.B); }},
    {"bool_from_1", "{b: 1}", "", [](const Scalars& s) { EXPECT_TRUE(s.B); }},
    {"bool_from_0", "{b: 0}", "", [](const Scalars& s) { EXPECT_FALSE(s.B); }},
    {"bool_from_text_is_mismatch", "{b: 'true'}", "'b' expected type 'bool', got unconvertible type 'string'"},
    {"bool_from_real_is_mismatch", "{b: 1.0}", "'b' expected type 'bool', got unconvertible type 'float64'"},
    {"bool_from_int_needs_weak", "{b: 1}", "'b' expected type 'bool', got unconvertible type 'int'", nullptr, false},
    {"int_from_text", "{i64: '12'}", "", [](const Scalars& s) { EXPECT_EQ(s.I64, 12); }},
    {"int_from_real", "{i64: 12.0}", "", [](const Scalars& s) { EXPECT_EQ(s.I64, 12); }},
    {"int_real_truncates", "{i32: 2.9, i16: -2.9}", "",
     [](const Scalars& s) { EXPECT_EQ(s.I32, 2); EXPECT_EQ(s.I16, -2); }},
    {"int_from_bool_is_mismatch", "{i64: true}", "'i64' expected type 'int64', got unconvertible type 'bool'"},
    {"int_from_text_needs_weak", "{i64: '12'}", "'i64' expected type 'int64', got unconvertible type 'string'",
     nullptr, false},
    {"hex_text", "{u16: '0x1bb'}", "", [](const Scalars& s) { EXPECT_EQ(s.U16, 443); }},
    {"octal_text", "{u16: '0443'}", "", [](const Scalars& s) { EXPECT_EQ(s.U16, 291); }},
    {"signed_text", "{i8: '-128'}", "", [](const Scalars& s) { EXPECT_EQ(s.I8, -128); }},
    {"text_out_of_range", "{u16: '70000'}", "cannot parse 'u16' as int: parsing \"70000\": value out of range"},
    {"text_bad_syntax", "{i32: 12ab}", "cannot parse 'i32' as int: parsing \"12ab\": invalid syntax"},
    {"negative_text_unsigned", "{u8: '-1'}", "cannot parse 'u8' as int: parsing \"-1\": invalid syntax"},
    // Numbers are range-checked like texts instead of being cut to the member's low bits.
    {"number_out_of_range_u16", "{u16: 70000}", "cannot parse 'u16' as int: parsing \"70000\": value out of range"},
    {"number_out_of_range_u8", "{u8: 300}", "cannot parse 'u8' as int: parsing \"300\": value out of range"},
    {"negative_number_unsigned", "{u32: -1}", "cannot parse 'u32' as int: parsing \"-1\": value out of range"},
    {"number_out_of_range_i8", "{i8: 128}", "cannot parse 'i8' as int: parsing \"128\": value out of range"},
    {"real_out_of_range", "{i64: 1e20}", "cannot parse 'i64' as int: parsing \"1e+20\": value out of range"},
    {"negative_real_unsigned", "{u8: -2.5}", "cannot parse 'u8' as int: parsing \"-2.5\": value out of range"},
    {"nan_into_int", "{i32: .nan}", "cannot parse 'i32' as int: parsing \"NaN\": value out of range"},
    {"uint64_max", "{u64: 18446744073709551615}", "",
     [](const Scalars& s) { EXPECT_EQ(s.U64, UINT64_MAX); }},
    {"uint64_max_into_int64", "{i64: 18446744073709551615}",
     "cannot parse 'i64' as int: parsing \"18446744073709551615\": value out of range"},
    {"int_into_uint_needs_weak", "{u16: 443}", "'u16' expected type 'uint16', got unconvertible type 'int'",
     nullptr, false},
    {"int_copied_without_weak", "{i64: -5}", "", [](const Scalars& s) { EXPECT_EQ(s.I64, -5); }, false},
    {"string_from_int", "{s: 8080}", "", [](const Scalars& s) { EXPECT_EQ(s.S, "8080"); }},
    {"string_from_negative", "{s: -7}", "", [](const Scalars& s) { EXPECT_EQ(s.S, "-7"); }},
    {"string_from_real", "{s: 1.5}", "", [](const Scalars& s) { EXPECT_EQ(s.S, "1.5E+00"); }},
    {"string_from_million", "{s: 1e6}", "", [](const Scalars& s) { EXPECT_EQ(s.S, "1E+06"); }},
    {"string_from_quarter", "{s: 0.25}", "", [](const Scalars& s) { EXPECT_EQ(s.S, "2.5E-01"); }},
    {"string_from_bool_is_mismatch", "{s: true}", "'s' expected type 'string', got unconvertible type 'bool'"},
    {"string_from_list", "{s: [a]}", "'s' expected type 'string', got unconvertible type '[]interface {}'"},
    {"string_from_map", "{s: {a: 1}}", "'s' expected type 'string', got unconvertible type 'map[string]interface {}'"},
    {"string_from_int_needs_weak", "{s: 5}", "'s' expected type 'string', got unconvertible type 'int'", nullptr,
     false},
    {"quoted_null_is_text", "{s: 'null'}", "", [](const Scalars& s) { EXPECT_EQ(s.S, "null"); }},
    {"float_from_text", "{f64: '1.5'}", "", [](const Scalars& s) { EXPECT_EQ(s.F64, 1.5); }},
    {"float_from_int", "{f64: 3}", "", [](const Scalars& s) { EXPECT_EQ(s.F64, 3.0); }},
    {"float_from_uint_without_weak", "{f64: 18446744073709551615}", "",
     [](const Scalars& s) { EXPECT_EQ(s.F64, 18446744073709551615.0); }, false},
    {"float_from_int_needs_weak", "{f64: 3}", "'f64' expected type 'float64', got unconvertible type 'int'",
     nullptr, false},
    {"float32_rounds", "{f32: 0.1}", "", [](const Scalars& s) { EXPECT_EQ(s.F32, 0.1f); }},
    {"float_inf", "{f64: .inf}", "", [](const Scalars& s) { EXPECT_TRUE(std::isinf(s.F64)); }},
    {"float_bad_text", "{f64: abc}", "cannot parse 'f64' as float: parsing \"abc\": invalid syntax"},
    {"float32_overflow", "{f32: 1e300}", "cannot parse 'f32' as float: parsing \"1e+300\": value out of range"},
    {"float32_text_overflow", "{f32: '1e39'}", "cannot parse 'f32' as float: parsing \"1e39\": value out of range"},
    {"bytes_base64", "{bytes: AQID}", "",
     [](const Scalars& s) { EXPECT_EQ(s.Bytes, (std::vector<std::uint8_t>{1, 2, 3})); }},
    {"bytes_list", "{bytes: [1, 2, 3]}", "",
     [](const Scalars& s) { EXPECT_EQ(s.Bytes, (std::vector<std::uint8_t>{1, 2, 3})); }},
    {"bytes_bad_base64", "{bytes: AQI}", "try decode 'bytes' by base64 error: illegal base64 data at input byte 3"},
    {"bytes_item_range", "{bytes: [1, 256]}",
     "cannot parse 'bytes[1]' as int: parsing \"256\": value out of range"},
    {"null_item_weak_is_zero", "{list: [1, ~, 3]}", "",
     [](const Scalars& s) { EXPECT_EQ(s.List, (std::vector<std::int64_t>{1, 0, 3})); }},
    {"null_item_strict_fails", "{list: [1, ~]}", "'list[1]' can not be null", nullptr, false},
    {"null_list_item_strict_is_zero", "{nested: [[a], ~]}", "",
     [](const Scalars& s) { EXPECT_EQ(s.Nested, (std::vector<std::vector<std::string>>{{"a"}, {}})); }, false},
    {"list_item_error_stops_list", "{list: [1, x, y]}",
     "cannot parse 'list[1]' as int: parsing \"x\": invalid syntax"},
    {"any_keeps_tree", "{any: {a: [1, x]}}", "",
     [](const Scalars& s) {
       // Leaves the check at once when the value is no map, so the lookups below do not run on a
       // node of another kind.
       ASSERT_TRUE(s.Any.IsMap());
       // The record is const, so this lookup cannot add a missing key to the tree. Index 1 of the
       // list [1, x] is the text x.
       EXPECT_EQ(s.Any["a"][1].as<std::string>(), "x");
     }},
    {"null_keeps_defaults", "{i64: null, s: ~, b: }", "",
     [](const Scalars& s) { EXPECT_EQ(s.I64, 7); EXPECT_EQ(s.S, "default"); EXPECT_FALSE(s.B); }},
    {"errors_joined_in_member_order", "{b: x, u8: 300, s: [1]}",
     "'b' expected type 'bool', got unconvertible type 'string',"
     "cannot parse 'u8' as int: parsing \"300\": value out of range,"
     "'s' expected type 'string', got unconvertible type '[]interface {}'"},
};

class ScalarTest : public testing::TestWithParam<Case<Scalars>> {};
// A fatal assertion inside runCase returns only from runCase, so a statement added after the call
// would still run.
TEST_P(ScalarTest, Decodes) { runCase(GetParam()); }
// The row name becomes the last part of the test name, as in
// Structure/ScalarTest.Decodes/hex_text. GoogleTest therefore needs row names that are unique, not
// empty and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Structure, ScalarTest, testing::ValuesIn(kScalarCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::common::structure
