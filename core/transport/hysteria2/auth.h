#pragma once
// The fields of the one HTTP/3 exchange that authenticates a Hysteria 2 client: a POST to
// "/auth" at authority "hysteria" carrying the password and the client's receive rate, answered
// with status 233 and the server's UDP support and receive rate. Every other answer is a refusal
// (the server then behaves as the web site it fronts). Builders and parsers only: the exchange
// itself runs on the HTTP/3 session. Field names are lower-case, as HTTP/3 carries them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::hysteria2 {

// The same type as the HTTP/3 session's header list: pseudo-headers first.
using AuthHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kAuthOkStatus = 233;
inline constexpr std::string_view kAuthMethod = "POST";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kAuthAuthority = "hysteria";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCcRx = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUdp = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";

struct AuthRequest {
  std::string auth;  // the password
  uint64_t rx = 0;   // the client's largest receive rate in bytes per second; 0: unknown
};

struct AuthResponse {
  bool udp = false;
  // The server's largest receive rate in bytes per second (0: no limit), unless rx_auto: the
  // server gives no rate and the client runs a congestion controller.
  uint64_t rx = 0;
  bool rx_auto = false;
};

AuthHeaders BuildAuthRequest(const AuthRequest& request, std::string_view padding);
// The request when headers are the authentication request (method, path and authority); nothing
// for any other request, which the server answers as its web site. An unreadable rate is 0
// (unknown), for which the server runs its own congestion controller.
std::optional<AuthRequest> ParseAuthRequest(const AuthHeaders& headers);

AuthHeaders BuildAuthResponse(const AuthResponse& response, std::string_view padding);
// The server's answer: a status other than 233 fails ("hysteria2: authentication failed, status
// N"). A rate that is absent or unreadable counts as "auto": the client then paces itself by
// congestion control rather than sending unbounded.
Result<AuthResponse> ParseAuthResponse(const AuthHeaders& headers);

}  // namespace lunvo::transport::hysteria2
