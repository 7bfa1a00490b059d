/*
 * Turns an adapter kind into its text by using the enumerator's number as a table index, so the
 * table and the enumeration must keep the same order.
 */
#include "constant/adapter_type.h"

#include "constant/enum_table.h"

namespace lunvo::constant {
namespace {

// Entry i is the text of value i: 7 gives "Selector" and 31 "GostRelay", while 32 or -1 misses the
// table and gets the fallback.
constexpr std::array<std::string_view, 32> kAdapterTypeText = {
    "Direct",    "Reject",      "RejectDrop",   "Compatible", "Pass",     "Dns",
    "Relay",     "Selector",    "Fallback",     "URLTest",    "LoadBalance",
    "Shadowsocks", "ShadowsocksR", "Snell",     "Socks5",     "Http",     "Vmess",
    "Vless",     "Trojan",      "Hysteria",     "Hysteria2",  "WireGuard", "Tuic",
    "Ssh",       "Mieru",       "AnyTLS",       "Sudoku",     "Masque",   "TrustTunnel",
    "OpenVPN",   "Tailscale",   "GostRelay",
};

}  // namespace

std::string_view String(AdapterType t) { return detail::EnumText(kAdapterTypeText, t, "Unknown"); }

}  // namespace lunvo::constant
