#pragma once
// Request authentication of the HTTP mask tunnel (a token bound to mode, method, path and one
// second, accepted within a skew) and the session-opening messages: early data in the "ed"
// query and the server's "token=...\ned=..." answer.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "transport/sudoku/httpmask/mask.h"

namespace lunvo::transport::sudoku::httpmask {

class TunnelAuth {
public:
  // Null for a key that is empty after trimming. A skew of zero or less means 60 s.
  static std::shared_ptr<const TunnelAuth> New(std::string_view key, std::chrono::seconds skew);

  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method, std::string_view path, int64_t ts) const;
  // base64url (no padding) of ts (8 bytes big-endian) and the tag: 32 characters.
  std::string Token(std::string_view mode, std::string_view method, std::string_view path, int64_t unixSeconds) const;
  bool VerifyValue(std::string_view v, std::string_view mode, std::string_view method, std::string_view path,
                   int64_t nowUnix) const;
  std::chrono::seconds Skew() const { return skew_; }

private:
  std::array<uint8_t, 32> key_{};
  std::chrono::seconds skew_{60};
};
using TunnelAuthPtr = std::shared_ptr<const TunnelAuth>;

// Without an authenticator every value passes.
bool VerifyToken(const TunnelAuthPtr& auth, std::string_view v, std::string_view mode, std::string_view method,
                 std::string_view path);
// Puts a token for (mode, method, path, now) in "Authorization" and in the "auth" query value
// of target (path and query), re-encoding the query with sorted keys; nothing without a token.
void ApplyTunnelAuth(Fields& headers, std::string& target, const TunnelAuthPtr& auth, std::string_view mode,
                     std::string_view method, std::string_view path);
// The token a request carries: "Authorization", else the first "auth" query value.
std::string TokenOf(std::string_view authorization, const Query& q);

// Adds "ed" (base64url) to the target's query; an empty payload leaves it unchanged.
Result<std::string> SetEarlyDataQuery(std::string_view target, std::span<const uint8_t> payload);
// The "ed" value decoded; empty for none; an error for a value that is no base64url.
Result<std::vector<uint8_t>> ParseEarlyDataQuery(const Query& q);

struct AuthorizeResponse {
  std::string token;
  std::vector<uint8_t> earlyPayload;
};
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);
std::string FindAuthorizeField(std::string_view body, std::string_view prefix);

}  // namespace lunvo::transport::sudoku::httpmask
