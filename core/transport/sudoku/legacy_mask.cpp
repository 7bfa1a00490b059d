/*
 * Answers the HTTP mask interface as unavailable: writing or consuming a head fails without
 * touching the connection, no stream is recognised as HTTP, and no user hash is reported.
 */
#include "transport/sudoku/legacy_mask.h"

namespace lunvo::transport::sudoku {

Task<Result<void>> WriteLegacyRequestHead(NetConn&, std::string_view, std::string_view) {
  co_return Fail("http mask is not available");
}

bool LooksLikeHTTPRequestStart(std::span<const uint8_t>) { return false; }

Task<ConsumedHead> ConsumeLegacyRequestHead(common::net::BufReader&) {
  co_return ConsumedHead{{}, Error::New("http mask is not available")};
}

std::optional<std::string> EarlyHandshakeUserHashOf(NetConn&) { return std::nullopt; }

}  // namespace lunvo::transport::sudoku
