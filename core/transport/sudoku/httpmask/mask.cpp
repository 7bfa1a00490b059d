#include "transport/sudoku/httpmask/mask.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>

#include "common/base/base64.h"
#include "common/base/netip.h"
#include "common/base/percent.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {

// Disguise choices need no secrecy: one clock-seeded generator per thread.
std::mt19937_64& rng() {
  // Two clocks are mixed into the seed, and thread_local lets threads draw without a lock.
  thread_local std::mt19937_64 g(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return g;
}
// The distribution includes both bounds, hence n - 1. n must be at least 1, because zero would
// wrap round to the largest value; pick therefore needs a table that is not empty.
uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng()); }
std::string_view pick(const std::vector<std::string_view>& t) { return t[below(t.size())]; }

// The cast matters: a negative char passed to isalnum is undefined behaviour.
bool rootChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

}  // namespace

std::string_view PickRandom(const std::vector<std::string_view>& table) { return pick(table); }

std::string_view ModeName(TunnelMode m) {
  switch (m) {
    case TunnelMode::Stream: return "stream";
    case TunnelMode::Poll: return "poll";
    case TunnelMode::Auto: return "auto";
    case TunnelMode::WS: return "ws";
    case TunnelMode::Legacy: break;
  }
  // Legacy leaves the switch and lands here, as would a value outside the enum.
  return "legacy";
}

TunnelMode NormalizeTunnelMode(std::string_view s) {
  // The whole word must match after trimming: " STREAM " gives Stream, but "websocket" is not "ws"
  // and falls through to Legacy.
  const std::string m = ToLower(Trim(s));
  if (m == "stream") return TunnelMode::Stream;
  if (m == "poll") return TunnelMode::Poll;
  if (m == "auto") return TunnelMode::Auto;
  if (m == "ws") return TunnelMode::WS;
  return TunnelMode::Legacy;
}

// The views point at string literals and the vector is static, so picks from this table and those
// below stay valid for as long as the program runs.
const std::vector<std::string_view>& MaskPaths() {
  static const std::vector<std::string_view> v{"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report",
                                               "/feed/update",   "/v2/events", "/v1/telemetry", "/session",
                                               "/stream",        "/ws"};
  return v;
}
// An exact comparison, so a path root must be stripped first.
bool IsMaskPath(std::string_view p) { return std::ranges::find(MaskPaths(), p) != MaskPaths().end(); }

const std::vector<std::string_view>& MaskUserAgents() {
  static const std::vector<std::string_view> v{
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
      "Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
      "Safari/537.36"};
  return v;
}
const std::vector<std::string_view>& MaskAccepts() {
  static const std::vector<std::string_view> v{
      "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
      "application/json, text/plain, */*", "application/octet-stream", "*/*"};
  return v;
}
const std::vector<std::string_view>& MaskAcceptLanguages() {
  static const std::vector<std::string_view> v{"en-US,en;q=0.9", "en-GB,en;q=0.9",
                                               "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
                                               "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
                                               "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
  return v;
}
const std::vector<std::string_view>& MaskAcceptEncodings() {
  static const std::vector<std::string_view> v{"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};
  return v;
}
const std::vector<std::string_view>& MaskContentTypes() {
  static const std::vector<std::string_view> v{"application/octet-stream", "application/x-protobuf",
                                               "application/json"};
  return v;
}

// Outer blanks go first and then slashes, so " /edge/ " and "//edge//" both give "/edge". An inner
// slash is not a rootChar, which makes "a/b" invalid. An invalid root gives the same empty text as
// no root, and the join and strip functions then leave paths unchanged.
std::string NormalizePathRoot(std::string_view r) {
  r = Trim(r);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty() || !std::ranges::all_of(r, rootChar)) return {};
  return "/" + std::string(r);
}

std::string JoinPathRoot(std::string_view root, std::string_view p) {
  const std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(p);
  if (p.empty()) return r;
  // Adds the slash only where it is missing: "session" and "/session" under "edge" both give
  // "/edge/session".
  if (p.front() != '/') return r + "/" + std::string(p);
  return r + std::string(p);
}

std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view p) {
  const std::string r = NormalizePathRoot(root);
  if (r.empty()) return {std::string(p), true};
  // Testing with the slash attached keeps "/edgex/stream" from matching the root "/edge". The bare
  // root "/edge" is refused too.
  if (!p.starts_with(r + "/")) return {{}, false};
  // Cuts the root but not its following slash, so "/edge/stream" becomes "/stream" and can be
  // looked up in the mask paths.
  return {std::string(p.substr(r.size())), true};
}

std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot) {
  const std::string path = JoinPathRoot(pathRoot, pick(MaskPaths()));
  const std::string_view ct = pick(MaskContentTypes());
  // The values 2 to 9 mean POST, which is eight draws in ten.
  const bool post = below(10) > 1;
  std::string out;
  out.reserve(1024);
  out += post ? "POST " : "GET ";
  out += path;
  out += " HTTP/1.1\r\n";
  // The common block draws its four values in this order.
  const std::string_view ua = pick(MaskUserAgents()), acc = pick(MaskAccepts()), lang = pick(MaskAcceptLanguages()),
                         enc = pick(MaskAcceptEncodings());
  out += "Host: " + std::string(host) + "\r\nUser-Agent: " + std::string(ua) + "\r\nAccept: " + std::string(acc) +
         "\r\nAccept-Language: " + std::string(lang) + "\r\nAccept-Encoding: " + std::string(enc) +
         "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
  // The Host field keeps the port as given; Referer and Origin use the name without it.
  const std::string hn = TrimPortForHost(host);
  if (post) {
    // The + 1 makes 10485760 itself possible, so the range is 4096 to 10485760 inclusive. The
    // number is drawn, not measured: no body is known here.
    const uint64_t n = 4096 + below(10485760 - 4096 + 1);
    out += "Content-Type: " + std::string(ct) + "\r\nContent-Length: " + std::to_string(n);
    // The optional fields begin with a line break because the length line above has not been ended
    // yet. Whichever of them are drawn, the closing text ends the last line and adds the blank
    // one.
    if (below(2) == 0) out += "\r\nX-Requested-With: XMLHttpRequest";
    if (below(3) == 0) out += "\r\nReferer: https://" + hn + "/";
    out += "\r\n\r\n";
  } else {
    // A WebSocket key is 16 random bytes in base64, which makes 24 characters ending in "==".
    uint8_t key[16];
    for (auto& b : key) b = static_cast<uint8_t>(rng()());
    out += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           EncodeBase64(std::span<const uint8_t>(key)) + "\r\nOrigin: https://" + hn + "\r\n\r\n";
  }
  return out;
}

Task<Result<void>> WriteRandomRequestHeaderWithPathRoot(NetConn& w, std::string_view host, std::string_view pathRoot) {
  // A local of the coroutine, so the text stays alive while the write is suspended.
  const std::string head = RandomRequestHeader(host, pathRoot);
  auto r = co_await w.Write(std::as_bytes(std::span(head)));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

bool LooksLikeHTTPRequestStart(std::span<const std::byte> b) {
  // The caller must pass exactly four bytes; a longer span fails even if it starts with a method.
  // Short methods are compared with their space, longer ones by their first four letters.
  if (b.size() != 4) return false;
  const std::string_view s(reinterpret_cast<const char*>(b.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (s == m) return true;
  }
  return false;
}

// Checks the method on the first line and then collects lines up to the blank one. The fields are
// not interpreted.
Task<std::pair<std::vector<std::byte>, Error>> ConsumeHeader(common::net::BufReader& r) {
  std::string all, line;
  if (Error e = co_await ReadLine(r, line)) co_return std::pair{std::vector<std::byte>{}, e};
  all = line;
  auto bytes = [&all] {
    const auto* p = reinterpret_cast<const std::byte*>(all.data());
    return std::vector<std::byte>(p, p + all.size());
  };
  bool ok = false;
  // The trailing space makes the whole word count, so "GETX /" does not pass as GET. Methods are
  // case-sensitive.
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "}) {
    if (line.starts_with(m)) ok = true;
  }
  if (!ok) co_return std::pair{bytes(), Error::New("invalid method or garbage: " + std::string(Trim(line)))};
  for (;;) {
    // ReadLine appends, so without this the blank-line test would compare all the lines so far.
    line.clear();
    Error e = co_await ReadLine(r, line);
    // Added before the error is looked at, so that a half line is returned too: "GET /
    // HTTP/1.1\r\nHost" gives 16 + 4 = 20 bytes along with the error.
    all += line;
    if (e) co_return std::pair{bytes(), e};
    if (line == "\r\n" || line == "\n") co_return std::pair{bytes(), Error()};
  }
}

std::string TrimPortForHost(std::string_view hp) {
  auto s = SplitHostPort(hp);
  // An empty host, as in ":443", also counts as no split and returns the text unchanged.
  if (s && !s->host.empty()) return s->host;
  return std::string(hp);
}

std::string CanonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto s = SplitHostPort(urlHost);
  if (!s) return std::string(urlHost);
  if ((scheme == "http" && s->port == "80") || (scheme == "https" && s->port == "443")) {
    // Splitting removes the brackets of an IPv6 address, and a Host value needs them: "[::1]:443"
    // under https becomes "[::1]".
    if (s->host.find(':') != std::string::npos) return "[" + s->host + "]";
    return s->host;
  }
  return std::string(urlHost);
}

// Removes every field of that name, whatever its case, and appends the new one. A field that is
// set again therefore moves to the end and takes the new spelling.
void SetField(Fields& f, std::string_view name, std::string value) {
  std::erase_if(f, [&](const auto& kv) { return ToLower(kv.first) == ToLower(name); });
  f.emplace_back(std::string(name), std::move(value));
}

// The first match wins. A missing field and an empty one look the same to the caller.
std::string GetField(const Fields& f, std::string_view name) {
  for (const auto& [k, v] : f) {
    if (ToLower(k) == ToLower(name)) return v;
  }
  return {};
}

// Each field goes through SetField, so values the caller set earlier under these names are
// replaced, while its other fields stay.
void ApplyTunnelHeaders(Fields& f, std::string_view host, TunnelMode mode) {
  SetField(f, "User-Agent", std::string(pick(MaskUserAgents())));
  SetField(f, "Accept", std::string(pick(MaskAccepts())));
  SetField(f, "Accept-Language", std::string(pick(MaskAcceptLanguages())));
  SetField(f, "Accept-Encoding", std::string(pick(MaskAcceptEncodings())));
  SetField(f, "Cache-Control", "no-cache");
  SetField(f, "Pragma", "no-cache");
  SetField(f, "Connection", "keep-alive");
  SetField(f, "Host", std::string(host));
  SetField(f, "X-Sudoku-Tunnel", std::string(ModeName(mode)));
  SetField(f, "X-Sudoku-Version", "1");
}

std::string EncodeB64URL(std::span<const uint8_t> b) { return EncodeBase64(b, Base64Alphabet::URL, false); }

std::optional<std::vector<uint8_t>> DecodeB64URL(std::string_view s) {
  auto d = DecodeBase64(s, {.alphabet = Base64Alphabet::URL, .padding = Base64Padding::None});
  if (!d) return std::nullopt;
  return std::vector<uint8_t>(d->begin(), d->end());
}

}  // namespace lunvo::transport::sudoku::httpmask
