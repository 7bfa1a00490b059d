#include "constant/tun.h"

#include <unordered_map>

#include "constant/enum_table.h"

namespace lunvo::constant {
namespace {

constexpr std::array<std::string_view, 3> kTUNStackText = {"gVisor", "System", "Mixed"};

}  // namespace

std::string_view String(TUNStack s) { return detail::EnumText(kTUNStackText, s, "unknown"); }
std::string MarshalText(TUNStack s) { return std::string(String(s)); }

Result<void> UnmarshalText(TUNStack& stack, std::string_view text) {
  static const auto lookup = [] {
    std::unordered_map<std::string, TUNStack> m;
    for (size_t i = 0; i < kTUNStackText.size(); ++i) {
      m.emplace(detail::AsciiLower(kTUNStackText[i]), static_cast<TUNStack>(i));
    }
    return m;
  }();
  auto it = lookup.find(detail::AsciiLower(text));
  if (it == lookup.end()) return Fail("invalid tun stack");
  stack = it->second;
  return {};
}

}  // namespace lunvo::constant
