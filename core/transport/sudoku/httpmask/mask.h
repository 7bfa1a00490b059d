#pragma once
// The HTTP mask's wire vocabulary, shared by the tunnel client and server: mode names, the
// optional path root, the disguise tables and the legacy request head (one random browser-like
// head in front of the raw Sudoku stream), the tunnel headers, URL queries and Host values.
// Pure functions, no I/O except the head writer and the head consumer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/netconn.h"
#include "common/net/buffered_conn.h"

namespace lunvo::transport::sudoku::httpmask {

enum class TunnelMode { Legacy, Stream, Poll, Auto, WS };
std::string_view ModeName(TunnelMode m);  // "legacy", "stream", "poll", "auto", "ws"
// Trimmed and lower-cased; anything unknown (the empty text included) is Legacy.
TunnelMode NormalizeTunnelMode(std::string_view s);

// The ten paths a masked request may use.
const std::vector<std::string_view>& MaskPaths();
bool IsMaskPath(std::string_view p);
const std::vector<std::string_view>& MaskUserAgents();
const std::vector<std::string_view>& MaskAccepts();
const std::vector<std::string_view>& MaskAcceptLanguages();
const std::vector<std::string_view>& MaskAcceptEncodings();
const std::vector<std::string_view>& MaskContentTypes();

// A uniform choice from a table (non-cryptographic: disguise only).
std::string_view PickRandom(const std::vector<std::string_view>& table);

// Path root: "" (none) or "/" followed by letters, digits, "_" and "-".
std::string NormalizePathRoot(std::string_view r);
std::string JoinPathRoot(std::string_view root, std::string_view p);
// The path without the root; false when p is not under root + "/".
std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view p);

// Writes one random legacy request head to w in one write; the write's error is the result.
Task<Result<void>> WriteRandomRequestHeaderWithPathRoot(NetConn& w, std::string_view host, std::string_view pathRoot);
// The same head as text (for tests and for writers that collect).
std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot);
// True when the four bytes start an HTTP request of a method the mask can carry.
bool LooksLikeHTTPRequestStart(std::span<const std::byte> first4);
// Reads and discards one request head; gives every byte consumed (also on failure) with the
// error, if any.
Task<std::pair<std::vector<std::byte>, Error>> ConsumeHeader(common::net::BufReader& r);
// Reads one line through "\n" into out. A line longer than the reader's buffer fails with the
// reader's buffer-full error after its first buffer's worth was appended; a read error keeps the
// bytes that came.
Task<Error> ReadLine(common::net::BufReader& r, std::string& out);

// Host without its port (IPv6 without brackets); the text unchanged when it does not split.
std::string TrimPortForHost(std::string_view hp);
// The Host header value of a URL host: without the scheme's default port.
std::string CanonicalHeaderHost(std::string_view urlHost, std::string_view scheme);

// Header fields of a request we write, in order, names as written.
using Fields = std::vector<std::pair<std::string, std::string>>;
void SetField(Fields& f, std::string_view name, std::string value);
std::string GetField(const Fields& f, std::string_view name);
// Disguise and tunnel headers of a stream or poll request.
void ApplyTunnelHeaders(Fields& f, std::string_view host, TunnelMode mode);

// URL queries: values per key in arrival order; encoded with keys sorted.
using Query = std::map<std::string, std::vector<std::string>>;
Query ParseQuery(std::string_view raw);
std::string EncodeQuery(const Query& q);
std::string QueryEscape(std::string_view s);
std::string FirstValue(const Query& q, std::string_view key);
// A request target split into path and raw query; false for a target that is no request URI.
struct Target {
  std::string path;
  std::string rawQuery;
};
std::optional<Target> ParseRequestTarget(std::string_view target);

// Base64url without padding.
std::string EncodeB64URL(std::span<const uint8_t> b);
std::optional<std::vector<uint8_t>> DecodeB64URL(std::string_view s);

// Lower-case trim helpers.
std::string ToLower(std::string_view s);
std::string_view Trim(std::string_view s);

}  // namespace lunvo::transport::sudoku::httpmask
