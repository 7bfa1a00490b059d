// The helpers every handler shares: JSON text, the constant-time compare, path and base64url
// decoding, and the replies of an exchange.

#include <openssl/rand.h>

#include "hub/route/router.h"

namespace lunvo::hub::route {

std::string EncodeJSON(const nlohmann::ordered_json& v) {
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

bool Authorized(std::string_view secret, bool websocketUpgrade, std::string_view token,
                std::string_view authorization) {
  if (websocketUpgrade && !token.empty()) return SafeEqual(token, secret);
  auto blank = authorization.find(' ');
  if (blank == std::string_view::npos) return false;
  if (authorization.substr(0, blank) != "Bearer") return false;
  return SafeEqual(authorization.substr(blank + 1), secret);
}

std::optional<std::string> UnescapePathSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> DecodeRawURLBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero in canonical unpadded Base64.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

void Exchange::JSON(http::status s, const nlohmann::ordered_json& v) {
  res.result(s);
  res.set(http::field::content_type, "application/json");
  res.body() = EncodeJSON(v);
  replied = true;
}
void Exchange::Error(http::status s, std::string_view message) {
  JSON(s, nlohmann::ordered_json{{"message", message}});
}
void Exchange::Text(http::status s, std::string body) {
  res.result(s);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  replied = true;
}
void Exchange::NoContent() {
  res.result(http::status::no_content);
  res.body().clear();
  replied = true;
}

}  // namespace lunvo::hub::route
