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
#include "component/http/body_reader.h"
#include "component/http/query.h"
#include "component/http/request_head.h"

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
using component::http::ReadLine;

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

// URL queries, request targets and message bodies (the engine's generic HTTP/1 pieces).
using component::http::BodyReader;
using component::http::EncodeQuery;
using component::http::FirstValue;
using component::http::ParseQuery;
using component::http::ParseRequestTarget;
using component::http::Query;
using component::http::QueryEscape;
using component::http::Target;

// Base64url without padding.
std::string EncodeB64URL(std::span<const uint8_t> b);
std::optional<std::vector<uint8_t>> DecodeB64URL(std::string_view s);

// Lower-case trim helpers.
using component::http::ToLower;
using component::http::Trim;

}  // namespace lunvo::transport::sudoku::httpmask
