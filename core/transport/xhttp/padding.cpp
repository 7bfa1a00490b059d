// The x-padding: made, placed on requests and responses, found and checked.
#include <array>

#include "transport/xhttp/config.h"

namespace lunvo::transport::xhttp {

namespace {

// Code lengths in bits of the HPACK static Huffman code, by byte value.
constexpr std::array<uint8_t, 256> kHuffmanBits{
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0-15
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 16-31
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // ' ' to '/'
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // '0' to '?'
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // '@' to 'O'
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 'P' to '_'
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // '`' to 'o'
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 'p' to 127
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128-143
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144-159
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160-175
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176-191
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192-207
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208-223
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224-239
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240-255
};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The query of a URL text replaced by "key=value" (unescaped); nullopt when it is no URL.
std::optional<std::string> withQuery(std::string_view raw, std::string_view key, std::string_view value) {
  if (raw.empty()) return std::nullopt;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view base = raw.substr(0, raw.find_first_of("?#"));
  std::string_view fragment = raw.find('#') == std::string_view::npos ? std::string_view() : raw.substr(raw.find('#'));
  return std::string(base) + "?" + std::string(key) + "=" + std::string(value) + std::string(fragment);
}

// The query of a URL text, nullopt when it does not parse.
std::optional<std::string> queryOf(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto q = raw.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view rest = raw.substr(q + 1);
  return std::string(rest.substr(0, rest.find('#')));
}

}  // namespace

size_t HuffmanCodedSize(std::string_view s) {
  size_t bits = 0;
  // The unsigned type keeps bytes above 127 from becoming negative indexes. Three '0' characters
  // take 15 bits, which round up to 2 bytes.
  for (unsigned char c : s) bits += kHuffmanBits[c];
  return (bits + 7) / 8;
}

// Gives exactly n characters, or nullopt when n or the charset is empty or the random source
// fails; no partial text is returned. One byte picks each character, so the charset may have at
// most 256.
std::optional<std::string> RandStringFromCharset(int64_t n, std::string_view charset) {
  if (n <= 0 || charset.empty()) return std::nullopt;
  const size_t m = charset.size();
  // Bytes at or above the limit are dropped to keep the draw even. For 62 characters the limit is
  // 248, so each character comes from exactly four byte values; taking 248 to 255 as well would
  // favour the first eight.
  const unsigned limit = 256 - (256 % m);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  std::array<uint8_t, 256> block{};
  while (out.size() < static_cast<size_t>(n)) {
    if (!CryptoRandom(block)) return std::nullopt;
    for (uint8_t b : block) {
      if (b >= limit) continue;
      out += charset[b % m];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

// The target is a size in bytes after Huffman coding, not a text length. A base62 character
// averages about 6.4 bits, or 0.8 bytes, so a target of 100 starts with 125 characters, and the
// loop then corrects the length one character at a time.
std::string GenerateTokenishPaddingBase62(int64_t target) {
  int64_t start = (target * 10 + 7) / 8;  // ceiling(target / 0.8)
  if (start < 1) start = 1;
  auto text = RandStringFromCharset(start, kBase62);
  if (!text) return {};
  std::string s = std::move(*text);
  bool appendX = true;
  for (int round = 0; round < 150; ++round) {
    const int64_t size = static_cast<int64_t>(HuffmanCodedSize(s));
    const int64_t diff = size - target;
    // Two bytes either way is near enough, and IsPaddingValid allows the same slack.
    if (diff >= -2 && diff <= 2) break;
    if (diff < 0) {
      // 'X' and 'Z' both cost 8 bits, so each step adds exactly one byte: from 95 towards 100,
      // three steps reach 98 and the loop stops.
      s += appendX ? 'X' : 'Z';
      appendX = !appendX;
    } else {
      if (s.size() < 2) break;
      s.pop_back();
    }
  }
  return s;
}

// For "tokenish" the length counts coded bytes, otherwise characters. The plain run of 'X' also
// serves when no token could be made; at 8 bits each, its coded size equals the length too.
std::string GeneratePadding(std::string_view method, int64_t length) {
  if (length <= 0) return {};
  if (method == "tokenish") {
    auto t = GenerateTokenishPaddingBase62(length);
    if (!t.empty()) return t;
  }
  return std::string(static_cast<size_t>(length), 'X');
}

void ApplyXPaddingToHeader(Header& h, const XPaddingConfig& p) {
  const std::string padding = GeneratePadding(p.Method, p.Length);
  if (p.Placement == "header") {
    HeaderSet(h, p.Header, padding);
  } else if (p.Placement == "queryInHeader") {
    // Without a usable RawURL the header is left unset.
    auto u = withQuery(p.RawURL, p.Key, padding);
    if (u) HeaderSet(h, p.Header, *u);
  }
}

// Other parameters survive, but all earlier values of this key are replaced by the one given.
void ApplyPaddingToQuery(Request& req, std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) return;
  auto q = ParseQuery(req.RawQuery);
  q[std::string(key)] = {std::string(value)};
  req.RawQuery = EncodeQuery(q);
}

void Config::ApplyXPaddingToRequest(Request& req, const XPaddingConfig& p) const {
  if (p.Placement == "header" || p.Placement == "queryInHeader") {
    ApplyXPaddingToHeader(req.Headers, p);
  } else if (p.Placement == "query") {
    ApplyPaddingToQuery(req, p.Key, GeneratePadding(p.Method, p.Length));
  } else if (p.Placement == "cookie") {
    const auto padding = GeneratePadding(p.Method, p.Length);
    if (!p.Key.empty() && !padding.empty()) req.AddCookie(p.Key, padding);
  }
}

// A response has no query, so the "query" placement adds nothing here.
void Config::ApplyXPaddingToResponse(Header& rh, const XPaddingConfig& p) const {
  if (p.Placement == "header" || p.Placement == "queryInHeader") {
    ApplyXPaddingToHeader(rh, p);
  } else if (p.Placement == "cookie") {
    const auto padding = GeneratePadding(p.Method, p.Length);
    if (!p.Key.empty() && !padding.empty()) rh["Set-Cookie"].push_back(p.Key + "=" + padding + "; Path=/");
  }
}

// With obfsMode the cookie is tried first, then the header, then the request's own query, and the
// first value that is not empty wins. Without it, a Referer takes the place of the request's
// query: its x_padding is returned even when empty.
std::string Config::ExtractXPaddingFromRequest(const ServerExchange& req, bool obfsMode) const {
  if (!obfsMode) {
    const auto referer = HeaderGet(req.Headers, "Referer");
    if (referer.empty()) return QueryFirst(ParseQuery(req.RawQuery), "x_padding");
    if (auto q = queryOf(referer)) return QueryFirst(ParseQuery(*q), "x_padding");
  }
  if (!XPaddingKey.empty()) {
    auto c = CookieValue(req.Headers, XPaddingKey);
    if (c && !c->empty()) return *c;
  }
  if (!XPaddingHeader.empty()) {
    const auto h = HeaderGet(req.Headers, XPaddingHeader);
    if (!h.empty()) {
      if (XPaddingPlacement == "header") return h;
      // For placements other than "header" the header value is read as a URL whose query holds the
      // padding.
      if (auto q = queryOf(h)) {
        auto v = QueryFirst(ParseQuery(*q), XPaddingKey);
        if (!v.empty()) return v;
      }
    }
  }
  if (!XPaddingKey.empty()) {
    auto v = QueryFirst(ParseQuery(req.RawQuery), XPaddingKey);
    if (!v.empty()) return v;
  }
  return {};
}

bool Config::IsPaddingValid(std::string_view padding, int64_t from, int64_t to, std::string_view method) const {
  if (padding.empty()) return false;
  // An upper bound below 1 means the caller gave no range, so both bounds come from the settings;
  // if those do not resolve, the given bounds stay.
  if (to < 1) {
    if (auto r = GetNormalizedXPaddingBytes()) {
      from = r->Min;
      to = r->Max;
    }
  }
  if (method == "tokenish") {
    const int64_t size = static_cast<int64_t>(HuffmanCodedSize(padding));
    // The slack matches the generator's: for a range of 100 to 100, coded sizes from 98 to 102
    // pass.
    return size >= std::max<int64_t>(from - 2, 0) && size <= to + 2;
  }
  const int64_t n = static_cast<int64_t>(padding.size());
  return n >= from && n <= to;
}

}  // namespace lunvo::transport::xhttp
