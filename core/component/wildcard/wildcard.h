#pragma once
// Wildcard patterns for domain and process rules: "*" stands for any run of bytes (none
// included), "?" for exactly one byte; letter case counts and the whole text must be covered.

#include <string_view>

namespace lunvo::component::wildcard {

// An empty pattern matches only the empty text; "*" matches every text; otherwise the pattern
// must cover the text. Runs in time proportional to pattern times text at worst, so a hostile
// pattern cannot stall a match.
bool Match(std::string_view pattern, std::string_view text);

}  // namespace lunvo::component::wildcard
