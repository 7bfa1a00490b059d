#pragma once
// The kind of an outbound adapter or proxy group. The numbering is fixed: other packages and the
// controller's JSON rely on the text forms, and values outside the list print as "Unknown".

#include <cstdint>
#include <string_view>

#include "constant/enum_format.h"

namespace lunvo::constant {

enum class AdapterType : int64_t {
  Direct,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  OpenVPN,
  Tailscale,
  GostRelay,
};

// "Direct", "Selector", "GostRelay" ...; "Unknown" for a value outside the list.
std::string_view String(AdapterType t);

}  // namespace lunvo::constant
