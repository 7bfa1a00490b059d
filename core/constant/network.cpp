/*
 * Turns a NetWork value into text and quoted JSON from one table, whose entries follow the order
 * of the enumerators.
 */
#include "constant/network.h"

#include <fmt/format.h>

#include "constant/enum_table.h"

namespace lunvo::constant {
namespace {

constexpr std::array<std::string_view, 3> kNetWorkText = {"tcp", "udp", "all"};

}  // namespace

std::string_view String(NetWork n) { return detail::EnumText(kNetWorkText, n, "invalid"); }

std::string MarshalJSON(NetWork n) { return fmt::format("\"{}\"", String(n)); }

}  // namespace lunvo::constant
