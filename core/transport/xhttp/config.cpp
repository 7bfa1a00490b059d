/*
 * Turns the textual settings into usable values and applies them to requests and responses. Empty
 * settings get defaults, and range texts are parsed on each call, so a bad one surfaces as an
 * error from the getter that needs it. The Fill methods build a request in a fixed order: headers
 * and payload first, then padding, then session and sequence. ExtractZodaFromRequest reads the
 * last two back using the same placements and keys, so both ends must be configured alike. The
 * methods are const and keep no state between calls.
 */
#include "transport/xhttp/config.h"

#include <fmt/format.h>

#include "common/base/base64.h"
#include "transport/xhttp/masquerade.h"

namespace lunvo::transport::xhttp {

namespace {

// Parses text with def as the fallback and puts the setting's name in front of any parse error.
// With zeroRefused only the upper end is tested, so a range whose Max is 0 is rejected.
Result<Range> normalised(std::string_view text, std::string_view def, std::string_view name, bool zeroRefused) {
  auto r = ParseRange(text, def);
  if (!r) return Fail(Error::Wrap(fmt::format("invalid {}: {}", name, r.error().message()), r.error()));
  if (zeroRefused && r->Max == 0) return Failf("invalid {}: must be greater than zero", name);
  return *r;
}

std::string orDefault(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

// A configured key wins. Otherwise the default follows the placement: an unnamed sequence number
// is "x_seq" in a query or cookie and "X-Seq" in a header. Path placement needs no name and gets
// an empty key.
std::string keyFor(const std::string& key, const std::string& placement, std::string_view lower, std::string_view header) {
  if (!key.empty()) return key;
  if (placement == "query" || placement == "cookie") return std::string(lower);
  if (placement == "header") return std::string(header);
  return {};
}

// An empty value leaves the request untouched, which is how stream requests go out without a
// sequence number.
void place(Request& req, const std::string& placement, const std::string& key, std::string_view value) {
  if (value.empty()) return;
  if (placement == "path") {
    // Adds a slash only when one is missing: "/app/" with "abc" becomes "/app/abc", and a
    // following "7" makes it "/app/abc/7".
    if (req.Path.empty() || req.Path.back() != '/') req.Path += '/';
    req.Path += value;
  } else if (placement == "query") {
    // The query is parsed and encoded again, so other parameters stay and an earlier value under
    // the same key is replaced.
    auto q = ParseQuery(req.RawQuery);
    q[key] = {std::string(value)};
    req.RawQuery = EncodeQuery(q);
  } else if (placement == "cookie") {
    req.AddCookie(key, value);
  } else if (placement == "header") {
    HeaderSet(req.Headers, key, std::string(value));
  }
}

// The reverse of place. The index matters only for path placement, and a value that is absent
// comes back as an empty string, not as an error.
std::string extract(const ServerExchange& req, const std::string& placement, const std::string& key,
                    const std::vector<std::string>& segments, size_t index) {
  if (placement == "path") return index < segments.size() ? segments[index] : std::string();
  if (placement == "query") return QueryFirst(ParseQuery(req.RawQuery), key);
  if (placement == "cookie") {
    if (key.empty()) return {};
    return CookieValue(req.Headers, key).value_or("");
  }
  if (placement == "header") return HeaderGet(req.Headers, key);
  return {};
}

// Cuts text into pieces whose lengths are drawn from piece (the last one may be shorter).
std::vector<std::string> cut(const std::string& text, Range piece) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    int64_t n = piece.Rand();
    // A drawn length below 1 would stop the loop from advancing, so it is raised to 1.
    if (n < 1) n = 1;
    // substr stops at the end of the text: 10 characters with a fixed length of 4 give pieces of
    // 4, 4 and 2.
    out.push_back(text.substr(at, static_cast<size_t>(n)));
    at += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

// An unset limit resolves to 0, and the first malformed text ends the call with an error naming
// that setting.
Result<ReuseConfig::ManagerRanges> ReuseConfig::ResolveManagerConfig() const {
  auto c = normalised(MaxConcurrency, "0", "max-concurrency", false);
  if (!c) return Fail(c.error());
  auto n = normalised(MaxConnections, "0", "max-connections", false);
  if (!n) return Fail(n.error());
  return ManagerRanges{*c, *n};
}

Result<ReuseConfig::EntryRanges> ReuseConfig::ResolveEntryConfig() const {
  auto a = normalised(CMaxReuseTimes, "0", "c-max-reuse-times", false);
  if (!a) return Fail(a.error());
  auto b = normalised(HMaxRequestTimes, "0", "h-max-request-times", false);
  if (!b) return Fail(b.error());
  auto c = normalised(HMaxReusableSecs, "0", "h-max-reusable-secs", false);
  if (!c) return Fail(c.error());
  return EntryRanges{*a, *b, *c};
}

// The result starts and ends with a slash: "app" becomes "/app/", and an empty path becomes "/".
// The server side can therefore cut it off as a prefix and be left with the bare segments.
std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p = "/" + p;
  if (p.back() != '/') p += '/';
  return p;
}
std::string Config::NormalizedMode() const { return orDefault(Mode, "auto"); }
std::string Config::GetNormalizedUplinkHTTPMethod() const { return orDefault(UplinkHTTPMethod, "POST"); }
std::string Config::GetNormalizedSessionPlacement() const { return orDefault(SessionPlacement, "path"); }
std::string Config::GetNormalizedSeqPlacement() const { return orDefault(SeqPlacement, "path"); }
std::string Config::GetNormalizedSessionKey() const {
  return keyFor(SessionKey, GetNormalizedSessionPlacement(), "x_session", "X-Session");
}
std::string Config::GetNormalizedSeqKey() const { return keyFor(SeqKey, GetNormalizedSeqPlacement(), "x_seq", "X-Seq"); }
std::string Config::GetNormalizedUplinkDataPlacement() const { return orDefault(UplinkDataPlacement, "body"); }

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return normalised(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return normalised(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return normalised(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return normalised(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return normalised(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}
// A blank text or a range with Max 0 counts as not given, and the default then depends on where
// the data goes. A given range has both ends raised to at least 64, so 10 to 100 becomes 64 to
// 100.
Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  std::optional<Range> given;
  if (UplinkChunkSize.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    auto r = ParseRange(UplinkChunkSize, "");
    if (!r) return Fail(Error::Wrap("invalid uplink-chunk-size: " + r.error().message(), r.error()));
    if (r->Max != 0) given = *r;
  }
  if (!given) {
    const auto placement = GetNormalizedUplinkDataPlacement();
    if (placement == "cookie") return Range{2048, 3072};
    if (placement == "header") return Range{3072, 4096};
    // For body placement the limit is that of a whole post.
    return GetNormalizedScMaxEachPostBytes();
  }
  return Range{std::max<int64_t>(given->Min, 64), std::max<int64_t>(given->Max, 64)};
}

Header Config::GetRequestHeader() const {
  Header h;
  for (const auto& [k, v] : Headers) HeaderSet(h, k, v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

std::string PieceHeaderName(std::string_view key, size_t i) { return CanonicalKey(fmt::format("{}-{}", key, i)); }
std::string PieceCookieName(std::string_view key, size_t i) { return fmt::format("{}_{}", key, i); }

std::string EncodeB64URL(std::span<const uint8_t> b) { return EncodeBase64(b, Base64Alphabet::URL, false); }

// Input that does not decode gives nullopt, which keeps it apart from an empty but valid result.
std::optional<std::vector<uint8_t>> DecodeB64URL(std::string_view s) {
  auto d = DecodeBase64(s, {.alphabet = Base64Alphabet::URL, .padding = Base64Padding::None});
  if (!d) return std::nullopt;
  return std::vector<uint8_t>(d->begin(), d->end());
}

// Piece lengths count encoded characters, not payload bytes. A payload of 300 bytes encodes to 400
// characters, which a fixed piece length of 150 splits into 150, 150 and 100.
Header Config::GetRequestHeaderWithPayload(std::span<const uint8_t> payload, Range piece) const {
  Header h = GetRequestHeader();
  if (payload.empty()) return h;
  auto pieces = cut(EncodeB64URL(payload), piece);
  // Written straight into the map without HeaderSet, so the name has to be canonical already, as
  // PieceHeaderName makes it. The index in the name preserves the order of the pieces.
  for (size_t i = 0; i < pieces.size(); ++i) h[PieceHeaderName(UplinkDataKey, i)] = {pieces[i]};
  return h;
}

std::vector<std::pair<std::string, std::string>> Config::GetRequestCookiesWithPayload(std::span<const uint8_t> payload,
                                                                                      Range piece) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (payload.empty()) return out;
  auto pieces = cut(EncodeB64URL(payload), piece);
  for (size_t i = 0; i < pieces.size(); ++i) out.emplace_back(PieceCookieName(UplinkDataKey, i), pieces[i]);
  return out;
}

// The session must be placed before the sequence number: when both go in the path,
// ExtractZodaFromRequest expects them in that order.
void Config::ApplyZodaToRequest(Request& req, std::string_view sessionID, std::string_view seq) const {
  place(req, GetNormalizedSessionPlacement(), GetNormalizedSessionKey(), sessionID);
  place(req, GetNormalizedSeqPlacement(), GetNormalizedSeqKey(), seq);
}

std::pair<std::string, std::string> Config::ExtractZodaFromRequest(const ServerExchange& req,
                                                                   std::string_view basePath) const {
  const auto sp = GetNormalizedSessionPlacement(), qp = GetNormalizedSeqPlacement();
  std::vector<std::string> segments;
  if (sp == "path" || qp == "path") {
    // Only the lengths are compared here, so the caller must have matched the prefix. A path
    // shorter than basePath gives one empty segment and thus an empty session.
    std::string_view rest = req.Path.size() >= basePath.size() ? std::string_view(req.Path).substr(basePath.size())
                                                               : std::string_view();
    // Splits on each slash and keeps empty segments: with basePath "/app/", the path "/app/abc/7"
    // gives "abc" and "7".
    for (size_t at = 0;;) {
      auto slash = rest.find('/', at);
      segments.emplace_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
  }
  std::string session = extract(req, sp, GetNormalizedSessionKey(), segments, 0);
  // The sequence number is the second segment only if the session occupies the first; with the
  // session in a header, say, it moves to index 0.
  const size_t seqIndex = sp == "path" ? 1 : 0;
  std::string seq = extract(req, qp, GetNormalizedSeqKey(), segments, seqIndex);
  return {std::move(session), std::move(seq)};
}

Result<void> Config::applyPadding(Request& req) const {
  auto bytes = GetNormalizedXPaddingBytes();
  if (!bytes) return Fail(bytes.error());
  XPaddingConfig p;
  // One length is drawn per request, so requests made from the same settings can differ in padding
  // size.
  p.Length = bytes->Rand();
  // The URL is captured now, before the session and sequence are placed, so the copy given to the
  // padding does not contain them.
  p.RawURL = req.URLString();
  if (XPaddingObfsMode) {
    p.Placement = XPaddingPlacement;
    p.Key = XPaddingKey;
    p.Header = XPaddingHeader;
    p.Method = XPaddingMethod;
  } else {
    p.Placement = "queryInHeader";
    p.Key = "x_padding";
    p.Header = "Referer";
  }
  ApplyXPaddingToRequest(req, p);
  return {};
}

Result<void> Config::FillStreamRequest(Request& req, std::string_view sessionID) const {
  // Replaces the whole header set, so it has to come before padding and session, either of which
  // may add headers or cookies.
  req.Headers = GetRequestHeader();
  if (auto p = applyPadding(req); !p) return p;
  ApplyZodaToRequest(req, sessionID, "");
  // Applies only when a body is already attached, so a download GET gets no content type. It runs
  // last and overrides a Content-Type from the configured headers.
  if (req.HasBody() && !NoGRPCHeader) HeaderSet(req.Headers, "Content-Type", "application/grpc");
  return {};
}

// Builds one packet-up post. Cookie and header placement send the payload as encoded pieces with
// no body; the other placements, "auto" included, send it raw in the body.
Result<void> Config::FillPacketRequest(Request& req, std::string_view sessionID, std::string_view seq,
                                       std::span<const uint8_t> payload) const {
  const auto placement = GetNormalizedUplinkDataPlacement();
  if (placement == "cookie" || placement == "header") {
    auto piece = GetNormalizedUplinkChunkSize();
    if (!piece) return Fail(piece.error());
    req.Body.reset();
    if (placement == "cookie") {
      req.Headers = GetRequestHeader();
      // Cookies are added after the headers are assigned, since that assignment would discard
      // them.
      for (auto& [k, v] : GetRequestCookiesWithPayload(payload, *piece)) req.AddCookie(k, v);
    } else {
      req.Headers = GetRequestHeaderWithPayload(payload, *piece);
    }
  } else {
    req.Headers = GetRequestHeader();
    // The payload is copied, so the caller may reuse its buffer once this returns.
    req.Body = std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
  }
  if (auto p = applyPadding(req); !p) return p;
  ApplyZodaToRequest(req, sessionID, seq);
  return {};
}

void Config::WriteResponseHeader(Header& rh, std::string_view method, const Header& reqh) const {
  const auto origin = HeaderGet(reqh, "Origin");
  // Echoes the caller's origin when there is one, because browsers reject the "*" wildcard on
  // requests that carry credentials such as cookies.
  HeaderSet(rh, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (GetNormalizedSessionPlacement() == "cookie" || GetNormalizedSeqPlacement() == "cookie" ||
      XPaddingPlacement == "cookie" || GetNormalizedUplinkDataPlacement() == "cookie") {
    HeaderSet(rh, "Access-Control-Allow-Credentials", "true");
  }
  // A preflight is answered by granting the method and headers it asked for, or "*" where it named
  // none.
  if (method == "OPTIONS") {
    const auto m = HeaderGet(reqh, "Access-Control-Request-Method");
    const auto h = HeaderGet(reqh, "Access-Control-Request-Headers");
    HeaderSet(rh, "Access-Control-Allow-Methods", m.empty() ? "*" : m);
    HeaderSet(rh, "Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

}  // namespace lunvo::transport::xhttp
