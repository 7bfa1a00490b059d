#pragma once
// TUNStack: the network stack the TUN inbound runs on ("stack" of the tun section and of a tun
// listener). The parser ignores letter case.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "constant/enum_format.h"

namespace lunvo::constant {

enum class TUNStack : int64_t {
  GVisor,
  System,
  Mixed,
};

// "gVisor", "System", "Mixed"; "unknown" outside the list.
std::string_view String(TUNStack s);
std::string MarshalText(TUNStack s);
// Accepts the three names in any letter case; else "invalid tun stack", stack unchanged.
Result<void> UnmarshalText(TUNStack& stack, std::string_view text);

template <typename BasicJson>
void to_json(BasicJson& j, TUNStack s) {
  j = std::string(String(s));
}

}  // namespace lunvo::constant
