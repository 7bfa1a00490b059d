// The helpers every handler shares: JSON text, the constant-time compare, path and base64url
// decoding, and the replies of an exchange.

#include <openssl/rand.h>

#include "hub/route/router.h"

#include "common/base/base64.h"
#include "common/base/percent.h"
#include "common/base/strings.h"

namespace lunvo::hub::route {

// Turns handler results into reply bodies and request text into checked values. JSON, Text and
// NoContent fill the exchange's res and set replied, while Error wraps its message and goes
// through JSON and so through EncodeJSON. Authorized weighs the credentials with SafeEqual, which
// compares byte for byte, and RawAuthorization therefore takes the header value from the raw head
// with its trailing blanks kept.
std::string EncodeJSON(const nlohmann::ordered_json& v) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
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
  // Every byte is visited and differences are gathered in acc; volatile keeps the compiler from
  // cutting the loop short at the first mismatch.
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

bool Authorized(std::string_view secret, bool websocketUpgrade, std::string_view token,
                std::string_view authorization) {
  // A non-empty token on an upgrade decides alone, and the header is not tried after a mismatch.
  // An empty token falls through to the header.
  if (websocketUpgrade && !token.empty()) return SafeEqual(token, secret);
  auto blank = authorization.find(' ');
  if (blank == std::string_view::npos) return false;
  if (authorization.substr(0, blank) != "Bearer") return false;
  return SafeEqual(authorization.substr(blank + 1), secret);
}

std::optional<std::string> RawAuthorization(std::string_view head) {
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  head.remove_prefix(eol + 2);  // the request line
  for (;;) {
    eol = head.find("\r\n");
    // An empty line ends the header fields, so a body is never searched.
    if (eol == std::string_view::npos || eol == 0) return std::nullopt;
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || AsciiLower(line.substr(0, colon)) != "authorization") continue;
    line.remove_prefix(colon + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return std::string(line);
  }
}

std::optional<std::string> UnescapePathSegment(std::string_view s) { return PercentDecode(s); }

std::optional<std::string> DecodeRawURLBase64(std::string_view s) {
  return DecodeBase64(s, {.alphabet = Base64Alphabet::URL, .padding = Base64Padding::None, .canonical = true});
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
