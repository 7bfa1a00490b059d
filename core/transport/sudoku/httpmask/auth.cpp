/*
 * Signs and checks the time-limited tokens of tunnel requests, and packs early handshake bytes
 * into queries and reads them from answers. New turns the configured key into a fixed-size HMAC
 * key; Token and VerifyValue both go through Sign, so the two ends agree only if they pass the
 * same mode, method and path. A null authenticator switches the scheme off: ApplyTunnelAuth then
 * adds nothing and VerifyToken accepts.
 */
#include "transport/sudoku/httpmask/auth.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>

#include "common/base/clock.h"
#include "transport/sudoku/constants.h"

namespace lunvo::transport::sudoku::httpmask {

TunnelAuthPtr TunnelAuth::New(std::string_view key, std::chrono::seconds skew) {
  key = Trim(key);
  if (key.empty()) return nullptr;
  auto a = std::make_shared<TunnelAuth>();
  // The label goes in front of the key before hashing, so this HMAC key differs from a plain
  // digest of the same key. Both ends must use the same label.
  std::string in(kHTTPMaskAuthLabel);
  in += key;
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), a->key_.data());
  a->skew_ = skew.count() <= 0 ? std::chrono::seconds(60) : skew;
  return a;
}

// The MAC covers mode, method, path and time, with a zero byte after each text so that bytes
// cannot shift between neighbouring fields. Method and path are trimmed, the method is upper-cased
// and an empty one counts as GET; the mode is taken exactly as given. The first 16 of the 32 MAC
// bytes form the tag.
std::array<uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method, std::string_view path,
                                         int64_t ts) const {
  std::string m = [&] {
    std::string u(Trim(method));
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u.empty() ? std::string("GET") : u;
  }();
  std::string msg(mode);
  msg += '\0';
  msg += m;
  msg += '\0';
  msg += Trim(path);
  msg += '\0';
  // Big-endian, the same order in which Token stores the time: 258 ends in the bytes 1, 2.
  for (int i = 7; i >= 0; --i) msg += static_cast<char>(static_cast<uint64_t>(ts) >> (8 * i));
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  std::array<uint8_t, 16> tag{};
  std::copy_n(mac, 16, tag.begin());
  return tag;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t unixSeconds) const {
  std::vector<uint8_t> raw(24);
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(static_cast<uint64_t>(unixSeconds) >> (8 * (7 - i)));
  const auto tag = Sign(mode, method, path, unixSeconds);
  std::copy(tag.begin(), tag.end(), raw.begin() + 8);
  return EncodeB64URL(raw);
}

// Rejects on form first, then on time, then on the tag. The limit is inclusive and works both
// ways: with a skew of 60, a token 60 seconds old or 60 seconds ahead passes and one at 61 fails.
bool TunnelAuth::VerifyValue(std::string_view v, std::string_view mode, std::string_view method, std::string_view path,
                             int64_t nowUnix) const {
  v = Trim(v);
  if (v.empty()) return false;
  // The scheme word is optional and matched in any case, because the same check serves the header
  // form and the bare query value.
  if (v.size() > 7 && ToLower(v.substr(0, 7)) == "bearer ") {
    v = Trim(v.substr(7));
    if (v.empty()) return false;
  }
  auto raw = DecodeB64URL(v);
  if (!raw || raw->size() != 24) return false;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | (*raw)[i];
  const auto ts = static_cast<int64_t>(u);
  // The difference is taken in 128 bits: a forged time far from now cannot overflow it.
  const __int128 diff = static_cast<__int128>(nowUnix) - ts;
  if ((diff < 0 ? -diff : diff) > skew_.count()) return false;
  const auto tag = Sign(mode, method, path, ts);
  // Differences are gathered over all 16 bytes instead of stopping at the first, so the duration
  // does not reveal how much of the tag matched.
  uint8_t acc = 0;
  for (size_t i = 0; i < 16; ++i) acc |= static_cast<uint8_t>(tag[i] ^ (*raw)[8 + i]);
  return acc == 0;
}

bool VerifyToken(const TunnelAuthPtr& auth, std::string_view v, std::string_view mode, std::string_view method,
                 std::string_view path) {
  if (!auth) return true;
  return auth->VerifyValue(v, mode, method, path, ProcessClock().UnixSeconds());
}

void ApplyTunnelAuth(Fields& headers, std::string& target, const TunnelAuthPtr& auth, std::string_view mode,
                     std::string_view method, std::string_view path) {
  if (!auth) return;
  const std::string tok = auth->Token(mode, method, path, ProcessClock().UnixSeconds());
  if (tok.empty()) return;
  SetField(headers, "Authorization", "Bearer " + tok);
  // Without a '?' the position is npos: the query starts empty and the later substr keeps the
  // whole target. The token signs the path argument, not the query that is rewritten here.
  const auto qpos = target.find('?');
  Query q = ParseQuery(qpos == std::string::npos ? std::string_view{} : std::string_view(target).substr(qpos + 1));
  // Assignment replaces earlier "auth" values, so a target that is signed again carries just the
  // new token.
  q["auth"] = {tok};
  target = target.substr(0, qpos) + "?" + EncodeQuery(q);
}

// A non-empty header wins even if its token later fails; the query value is no second chance.
std::string TokenOf(std::string_view authorization, const Query& q) {
  if (!authorization.empty()) return std::string(authorization);
  return FirstValue(q, "auth");
}

Result<std::string> SetEarlyDataQuery(std::string_view target, std::span<const uint8_t> payload) {
  if (payload.empty()) return std::string(target);
  // Parsed for validation only; the result is assembled from the original text, with any earlier
  // "ed" replaced.
  auto t = ParseRequestTarget(target);
  if (!t) return Failf("parse url {:?}: invalid target", std::string(target));
  const auto qpos = target.find('?');
  Query q = ParseQuery(qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos + 1));
  q["ed"] = {EncodeB64URL(payload)};
  return std::string(target.substr(0, qpos)) + "?" + EncodeQuery(q);
}

Result<std::vector<uint8_t>> ParseEarlyDataQuery(const Query& q) {
  const std::string first = FirstValue(q, "ed");
  // v points into first, so first must stay a named local until decoding is done.
  const std::string_view v = Trim(first);
  if (v.empty()) return std::vector<uint8_t>{};
  auto d = DecodeB64URL(v);
  if (!d) return Fail("illegal base64 data in early data");
  return *d;
}

// Returns the rest of the first line that starts with prefix. Lines are trimmed, so CRLF endings
// work too; a missing field and an empty one both give an empty string.
std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  body = Trim(body);
  for (;;) {
    const auto nl = body.find('\n');
    const std::string_view line = Trim(body.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(Trim(line.substr(prefix.size())));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return {};
}

// The token may stand anywhere in the body and ends at the first character outside the base64url
// alphabet, while "ed=" must start a line. For "token=ab-_\ned=AQI" the token is "ab-_" and the
// early payload is the bytes 1, 2.
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  const std::string_view b = Trim(body);
  const auto at = b.find("token=");
  if (at == std::string_view::npos) return Fail("missing token");
  size_t end = at + 6;
  auto ok = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  while (end < b.size() && ok(b[end])) ++end;
  AuthorizeResponse out;
  out.token = std::string(b.substr(at + 6, end - at - 6));
  if (out.token.empty()) return Fail("empty token");
  const std::string ed = FindAuthorizeField(b, "ed=");
  if (!ed.empty()) {
    auto d = DecodeB64URL(ed);
    if (!d) return Fail(Errorf("decode early authorize payload failed: %w", Error::New("illegal base64 data")));
    out.earlyPayload = std::move(*d);
  }
  return out;
}

}  // namespace lunvo::transport::sudoku::httpmask
