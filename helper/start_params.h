#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lunvo::helper {

// The body of the start route: a JSON object {"path": text, "arg": text} (other members
// ignored, no member twice) or an array of exactly two texts, path first.
struct StartParams {
  std::string path;
  std::string arg;
};

// Reads one JSON value (white space around it allowed, nothing after it) as StartParams. The
// error says what was wrong and where, as "... at line L, column C".
[[nodiscard]] std::expected<StartParams, std::string> ParseStartParams(std::string_view body);

// True when a Content-Type header value is a JSON media type: visible ASCII and tabs only,
// "type/subtype" with optional ";"-separated parameters, type and subtype "application" and
// "json" in any letter case.
[[nodiscard]] bool IsJsonContentType(std::string_view value);

}  // namespace lunvo::helper
