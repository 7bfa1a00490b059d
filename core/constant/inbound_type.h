#pragma once
// Type: the kind of inbound that accepted a connection. Inner marks a connection the engine
// opened for itself. The IN-TYPE rule reads payloads with ParseType, which is case-sensitive:
// callers that accept other cases upper-case the text first.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "constant/enum_format.h"

namespace lunvo::constant {

enum class Type : int64_t {
  HTTP,
  HTTPS,
  Socks4,
  Socks5,
  ShadowSocks,
  Vmess,
  Vless,
  Redir,
  TProxy,
  Trojan,
  Tunnel,
  Tun,
  Tuic,
  Hysteria2,
  AnyTLS,
  Mieru,
  Sudoku,
  TrustTunnel,
  Inner,
};

// "HTTP", "Socks5", "Tun" ...; "Unknown" for a value outside the list.
std::string_view String(Type t);
// The text form as a JSON string ("\"Tun\"").
std::string MarshalJSON(Type t);
// Exact match against "HTTP", "HTTPS", "SOCKS4", "SOCKS5", ... "INNER"; anything else fails
// with "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// nlohmann-json writes a Type as its text form.
template <typename BasicJson>
void to_json(BasicJson& j, Type t) {
  j = std::string(String(t));
}

}  // namespace lunvo::constant
