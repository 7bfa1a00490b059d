#pragma once
// Helpers shared by the enumerations of constant and its sub-packages: text lookup by number
// with a fallback, and the ASCII lower-casing the case-insensitive parsers use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/strings.h"

namespace lunvo::constant::detail {

template <typename E, size_t N>
constexpr std::string_view EnumText(const std::array<std::string_view, N>& table, E value,
                                    std::string_view fallback) {
  const auto v = static_cast<int64_t>(value);
  if (v < 0 || v >= static_cast<int64_t>(N)) return fallback;
  return table[static_cast<size_t>(v)];
}

inline std::string AsciiLower(std::string_view s) { return lunvo::AsciiLower(s); }

}  // namespace lunvo::constant::detail
