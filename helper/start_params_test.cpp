/*
 * Runs the body parser and the content-type check against two tables of inputs and expected
 * results. Each row becomes one parameterized test: the fixture hands it to the test body through
 * GetParam, and the lambda at the end of each table makes its `name` the test's suffix, so names
 * must be unique within a table and hold only letters, digits and underscores. Several rows fix
 * the exact wording and position of a message, so a change to the parser's error text shows up
 * here.
 */
#include "start_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lunvo::helper {
namespace {

// One row of the body table. The defaults let a row for a successful parse stop after `want`;
// `error` and `partial` are read only when the parse fails as wanted. A failing row needs a text
// in `error`: left empty, it would demand an empty message or, with `partial` set, match any
// message at all.
struct ParseCase {
  std::string name;
  std::string body;
  std::optional<StartParams> want;  // nullopt: must fail
  std::string error = {};           // the whole message, or a part of it when `partial`
  bool partial = false;
};

class ParseStartParamsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseStartParamsTest, MatchesTable) {
  const auto& c = GetParam();
  const auto got = ParseStartParams(c.body);
  // Has to be an ASSERT: it leaves the test when the outcomes differ, so below this line `got` and
  // `want` are either both set or both empty, and `c.want->` has a value to read.
  ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "parsed: " + got->path : got.error());
  if (got) {
    EXPECT_EQ(got->path, c.want->path);
    EXPECT_EQ(got->arg, c.want->arg);
  } else if (c.partial) {
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  } else {
    EXPECT_EQ(got.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Helper, ParseStartParamsTest,
    ::testing::Values(
        ParseCase{"object", R"({"path":"/opt/lunvo/LunvoCore","arg":"7890"})",
                  StartParams{"/opt/lunvo/LunvoCore", "7890"}},
        ParseCase{"members_in_any_order", R"({"arg":"1","path":"p"})", StartParams{"p", "1"}},
        ParseCase{"white_space_around", " \n\t{ \"path\" : \"p\" ,\n \"arg\" : \"1\" }\r\n ",
                  StartParams{"p", "1"}},
        ParseCase{"array_of_two", R"(["p","1"])", StartParams{"p", "1"}},
        ParseCase{"extra_members_ignored",
                  R"({"path":"p","x":{"path":5,"y":[1,{"arg":2}]},"arg":"1","z":null})",
                  StartParams{"p", "1"}},
        ParseCase{"escapes_decoded", R"({"path":"\/a\u0041","arg":"\"1\""})", StartParams{"/aA", "\"1\""}},
        ParseCase{"missing_arg", R"({"path":"p"})", std::nullopt, "missing field `arg` at line 1, column 12"},
        ParseCase{"missing_path", "{\n\"arg\":\"1\"\n}", std::nullopt,
                  "missing field `path` at line 3, column 1"},
        ParseCase{"empty_object", "{}", std::nullopt, "missing field `path` at line 1, column 2"},
        ParseCase{"duplicate_path", R"({"path":"a","path":"b","arg":"1"})", std::nullopt,
                  "duplicate field `path` at line 1, column 18"},
        ParseCase{"duplicate_arg", R"({"arg":"1","path":"a","arg":"1"})", std::nullopt,
                  "duplicate field `arg` at line 1, column 27"},
        ParseCase{"duplicate_other_member", R"({"path":"a","arg":"1","x":1,"x":2})", std::nullopt,
                  "duplicate field `x`", true},
        ParseCase{"number_for_arg", R"({"path":"a","arg":7890})", std::nullopt,
                  "invalid type: integer `7890`, expected a string", true},
        ParseCase{"negative_number_for_path", R"({"path":-1,"arg":"1"})", std::nullopt,
                  "invalid type: integer `-1`, expected a string", true},
        ParseCase{"null_for_path", R"({"path":null,"arg":"1"})", std::nullopt,
                  "invalid type: null, expected a string", true},
        ParseCase{"object_for_arg", R"({"path":"a","arg":{}})", std::nullopt,
                  "invalid type: map, expected a string", true},
        ParseCase{"array_too_short", R"(["a"])", std::nullopt,
                  "invalid length 1, expected struct StartParams with 2 elements at line 1, column 5"},
        ParseCase{"array_empty", "[]", std::nullopt,
                  "invalid length 0, expected struct StartParams with 2 elements", true},
        ParseCase{"array_too_long", R"(["a","b","c"])", std::nullopt,
                  "invalid length 3, expected struct StartParams with 2 elements", true},
        ParseCase{"array_with_number", R"(["a",1])", std::nullopt,
                  "invalid type: integer `1`, expected a string", true},
        ParseCase{"top_level_string", R"("x")", std::nullopt,
                  R"(invalid type: string "x", expected struct StartParams at line 1, column 3)"},
        ParseCase{"top_level_number", "5", std::nullopt,
                  "invalid type: integer `5`, expected struct StartParams", true},
        ParseCase{"empty_body", "", std::nullopt, "line 1, column 1", true},
        ParseCase{"not_json", "path=a&arg=1", std::nullopt, "parse error at line 1, column 1", true},
        ParseCase{"trailing_characters", R"({"path":"a","arg":"1"} x)", std::nullopt,
                  "expected end of input", true},
        ParseCase{"second_value", R"({"path":"a","arg":"1"}{})", std::nullopt, "expected end of input", true},
        ParseCase{"cut_short", R"({"path":"a","arg":)", std::nullopt, "unexpected end of input", true},
        ParseCase{"invalid_utf8_in_string", "{\"path\":\"\xFF\",\"arg\":\"1\"}", std::nullopt,
                  "parse error", true}),
    [](const auto& info) { return info.param.name; });

struct MediaCase {
  std::string name;
  std::string value;
  bool json;
};

class JsonContentTypeTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(JsonContentTypeTest, MatchesTable) {
  EXPECT_EQ(IsJsonContentType(GetParam().value), GetParam().json) << GetParam().value;
}

// Among the rejected rows, `json_suffix` has a subtype that merely ends in json, `space_inside`
// puts a blank after the slash, and `bad_parameter` lacks the equals sign and value. Blanks are
// accepted around the type and around the semicolon, as `white_space` shows with a space before it
// and a tab after.
INSTANTIATE_TEST_SUITE_P(
    Helper, JsonContentTypeTest,
    ::testing::Values(MediaCase{"plain", "application/json", true},
                      MediaCase{"capitals", "APPLICATION/JSON", true},
                      MediaCase{"mixed_case", "Application/Json", true},
                      MediaCase{"charset", "application/json; charset=utf-8", true},
                      MediaCase{"quoted_parameter", "application/json;charset=\"utf-8\"", true},
                      MediaCase{"white_space", " application/json ;\tcharset=utf-8", true},
                      MediaCase{"text_plain", "text/plain", false},
                      MediaCase{"json_suffix", "application/problem+json", false},
                      MediaCase{"no_subtype", "application", false},
                      MediaCase{"empty", "", false},
                      MediaCase{"space_inside", "application/ json", false},
                      MediaCase{"bad_parameter", "application/json; charset", false},
                      MediaCase{"control_character", "application/json\x01", false},
                      MediaCase{"non_ascii", "application/json; x=\xC3\xA9", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::helper
