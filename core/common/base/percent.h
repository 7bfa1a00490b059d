#pragma once
// Percent-decoding (RFC 3986 "%XY", either case of hexadecimal digit): the one decoder behind
// share links, URL user information, controller queries and path segments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lunvo {

struct PercentMode {
  bool plusIsSpace = false;     // "+" reads as a blank (form and query components)
  bool keepBadEscapes = false;  // a "%" without two hexadecimal digits stays as it is
};

// The first broken escape: where its "%" stands and how many bytes it spans (at most three).
struct PercentError {
  std::size_t at = 0;
  std::size_t length = 0;
};

std::optional<std::string> PercentDecode(std::string_view text, PercentMode mode = {}, PercentError* err = nullptr);

}  // namespace lunvo
