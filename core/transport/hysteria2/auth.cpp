#include "transport/hysteria2/auth.h"

#include <charconv>

namespace lunvo::transport::hysteria2 {

namespace {

const std::string* find(const AuthHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Decimal digits only, within 64 bits.
std::optional<uint64_t> parseRate(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

AuthHeaders BuildAuthRequest(const AuthRequest& request, std::string_view padding) {
  return {
      {":method", std::string(kAuthMethod)},
      {":scheme", "https"},
      {":authority", std::string(kAuthAuthority)},
      {":path", std::string(kAuthPath)},
      {std::string(kHeaderAuth), request.auth},
      {std::string(kHeaderCcRx), std::to_string(request.rx)},
      {std::string(kHeaderPadding), std::string(padding)},
  };
}

std::optional<AuthRequest> ParseAuthRequest(const AuthHeaders& headers) {
  const auto* method = find(headers, ":method");
  const auto* path = find(headers, ":path");
  const auto* authority = find(headers, ":authority");
  if (!method || *method != kAuthMethod || !path || *path != kAuthPath || !authority || *authority != kAuthAuthority) {
    return std::nullopt;
  }
  AuthRequest r;
  if (const auto* auth = find(headers, kHeaderAuth)) r.auth = *auth;
  if (const auto* rx = find(headers, kHeaderCcRx)) r.rx = parseRate(*rx).value_or(0);
  return r;
}

AuthHeaders BuildAuthResponse(const AuthResponse& response, std::string_view padding) {
  return {
      {":status", std::to_string(kAuthOkStatus)},
      {std::string(kHeaderUdp), response.udp ? "true" : "false"},
      {std::string(kHeaderCcRx), response.rx_auto ? std::string("auto") : std::to_string(response.rx)},
      {std::string(kHeaderPadding), std::string(padding)},
  };
}

Result<AuthResponse> ParseAuthResponse(const AuthHeaders& headers) {
  const auto* status = find(headers, ":status");
  if (!status || *status != std::to_string(kAuthOkStatus)) {
    return Failf("hysteria2: authentication failed, status {}", status ? *status : std::string("missing"));
  }
  AuthResponse r;
  const auto* udp = find(headers, kHeaderUdp);
  r.udp = udp && *udp == "true";
  const auto* rx = find(headers, kHeaderCcRx);
  const auto rate = rx ? parseRate(*rx) : std::nullopt;
  if (rate) r.rx = *rate;
  else r.rx_auto = true;
  return r;
}

}  // namespace lunvo::transport::hysteria2
