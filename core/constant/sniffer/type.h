#pragma once
// The protocols the traffic sniffers recognise.

#include <cstdint>
#include <string_view>

#include "constant/enum_format.h"

namespace lunvo::constant::sniffer {

enum class Type : int64_t {
  TLS,
  HTTP,
  QUIC,
};

// "TLS", "HTTP", "QUIC"; "Unknown" outside the list.
std::string_view String(Type t);

}  // namespace lunvo::constant::sniffer
