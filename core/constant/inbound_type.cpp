/*
 * Converts inbound types to text and back through two tables laid out in enum order. Display names
 * are mixed case but parsing compares with the upper-case table, so printed text does not always
 * parse back: "Socks5" is rejected, "SOCKS5" accepted.
 */
#include "constant/inbound_type.h"

#include <fmt/format.h>

#include "constant/enum_table.h"

namespace lunvo::constant {
namespace {

constexpr std::array<std::string_view, 19> kTypeText = {
    "HTTP",   "HTTPS", "Socks4", "Socks5",  "ShadowSocks", "Vmess",     "Vless",
    "Redir",  "TProxy", "Trojan", "Tunnel", "Tun",         "Tuic",      "Hysteria2",
    "AnyTLS", "Mieru", "Sudoku", "TrustTunnel", "Inner",
};

// The payload spelling of each member, in member order.
constexpr std::array<std::string_view, 19> kTypeParseText = {
    "HTTP",   "HTTPS", "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",   "VLESS",
    "REDIR",  "TPROXY", "TROJAN", "TUNNEL", "TUN",        "TUIC",    "HYSTERIA2",
    "ANYTLS", "MIERU", "SUDOKU", "TRUSTTUNNEL", "INNER",
};

}  // namespace

std::string_view String(Type t) { return detail::EnumText(kTypeText, t, "Unknown"); }

std::string MarshalJSON(Type t) { return fmt::format("\"{}\"", String(t)); }

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeParseText.size(); ++i) {
    // The index becomes the enum value, so both tables must follow any reordering of Type.
    if (kTypeParseText[i] == text) return static_cast<Type>(i);
  }
  return Failf("unknown type: {}", text);
}

}  // namespace lunvo::constant
