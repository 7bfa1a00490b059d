#pragma once
// HTTPVersion names an HTTP version by its ALPN name; lists of it say which versions the
// DNS-over-HTTPS client may use.

#include <string>
#include <string_view>

namespace lunvo::constant {

using HTTPVersion = std::string;

inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

}  // namespace lunvo::constant
