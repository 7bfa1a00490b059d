#pragma once
// Lets fmt print every text enumeration of the engine by its text form, so log lines can pass
// a RuleType, Type or AdapterType straight into a format string. fmt 9 has no format_as, and a
// scoped enumeration is not formattable by default, so this specialisation is the only path.

#include <concepts>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace lunvo::constant {

// An enumeration whose namespace gives it a text form through String(value).
template <typename E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  { String(e) } -> std::convertible_to<std::string_view>;
};

}  // namespace lunvo::constant

template <lunvo::constant::TextEnum E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view, char> {
  template <typename FormatContext>
  auto format(E value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view, char>::format(std::string_view(String(value)), ctx);
  }
};
