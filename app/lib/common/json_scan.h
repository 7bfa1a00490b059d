#pragma once
// A light JSON reader for the shapes the core's lines have: objects, arrays, texts, literals and
// integers. It decodes straight into the document, without the full parser's token buffer;
// anything else (a fraction or exponent, an integer out of range, very deep nesting, or text
// that is not valid JSON) is left to the full parser, so the result is always the one
// json::parse gives.
#include <optional>
#include <string_view>

#include "common/json.h"

namespace lunvo::app::json {

// The document when text is one JSON value of those kinds (JSON white space around it
// allowed); none otherwise, including for every invalid text. Non-negative integers are
// unsigned and negative ones signed; a repeated key keeps its first place and its last value;
// as the full parser does.
std::optional<Json> parseLight(std::string_view text);

// json::parse, taking the light path whenever it applies.
Result<Json> parseFast(std::string_view text);

}  // namespace lunvo::app::json
