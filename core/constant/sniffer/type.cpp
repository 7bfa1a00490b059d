#include "constant/sniffer/type.h"

#include <array>

#include "constant/enum_table.h"

namespace lunvo::constant::sniffer {
namespace {

constexpr std::array<std::string_view, 3> kSnifferTypeText = {"TLS", "HTTP", "QUIC"};

}  // namespace

std::string_view String(Type t) { return detail::EnumText(kSnifferTypeText, t, "Unknown"); }

}  // namespace lunvo::constant::sniffer
