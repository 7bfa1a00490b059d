#pragma once
// What the handshakes use of the HTTP mask: the disguised request head of the legacy mode and
// the mark of a tunnel stream whose key exchange already ran inside the tunnel's requests.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "common/net/buffered_conn.h"

namespace lunvo::transport::sudoku {

// One randomised HTTP/1.1 request head for host under pathRoot, written in clear.
Task<Result<void>> WriteLegacyRequestHead(NetConn& raw, std::string_view host, std::string_view pathRoot);
// The first bytes of a stream begin an HTTP request ("GET ", "POST", ...).
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first);
struct ConsumedHead {
  std::vector<uint8_t> bytes;  // the complete lines read, also on failure
  Error err;
};
// Reads a request head through its empty line.
Task<ConsumedHead> ConsumeLegacyRequestHead(common::net::BufReader& reader);
// The user hash a tunnel stream carries when its early handshake completed.
std::optional<std::string> EarlyHandshakeUserHashOf(NetConn& conn);

}  // namespace lunvo::transport::sudoku
