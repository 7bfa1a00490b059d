#pragma once
// NetWork: the transport of a flow. A Metadata always holds TCP or UDP; All is only a sniffer's
// answer meaning it takes both.

#include <cstdint>
#include <string>
#include <string_view>

#include "constant/enum_format.h"

namespace lunvo::constant {

enum class NetWork : int64_t {
  TCP,
  UDP,
  All,
};

// "tcp", "udp", "all"; "invalid" for a value outside the list.
std::string_view String(NetWork n);
// The text form as a JSON string ("\"udp\"").
std::string MarshalJSON(NetWork n);

template <typename BasicJson>
void to_json(BasicJson& j, NetWork n) {
  j = std::string(String(n));
}

}  // namespace lunvo::constant
