#pragma once
// The REST controller: HTTP servers over TCP and a Unix socket, the router with its
// authentication and CORS layers, and the handlers that show and change the running engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/netip.h"
#include "hub/engine.h"

namespace lunvo::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
};

// The controller settings handed to ReCreateServer.
struct Config {
  std::string Addr, TLSAddr, UnixAddr, PipeAddr, Secret;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

Config FromOptions(const ControllerOptions& o);

// The engine the handlers read and change; set once by the process before the first
// ReCreateServer.
void SetEngine(std::shared_ptr<Engine> engine);
// The external UI folder (absolute; empty = none), read each time a router is built.
void SetUIPath(std::string folder);
// Makes the engine's controller step start the real servers.
void Install(std::shared_ptr<Engine> engine);

// The deadlines of a controller connection: reading a request head, the TLS handshake, and
// the wait for the next request of a kept-alive connection (also the bound of a request body
// and of a reply's write). A connection that misses one is closed. Servers started after a
// change use the new values (tests shorten them).
struct ServerTimeouts {
  std::chrono::milliseconds Head{30000};
  std::chrono::milliseconds TLSHandshake{10000};
  std::chrono::milliseconds Idle{60000};
};
void SetServerTimeouts(const ServerTimeouts& t);
ServerTimeouts GetServerTimeouts();

// Whether this process holds CAP_NET_ADMIN or CAP_NET_RAW in its effective or permitted set,
// as a core started by the helper does. Such a core opens no TCP or TLS controller without a
// secret: any local user could reach it and turn its privileges to their own ends. The Unix
// socket, private to this user, is unaffected. Tests replace the reading; nullptr puts back
// the process's own (capget).
using NetworkCapabilityReader = std::function<bool()>;
void SetNetworkCapabilityReader(NetworkCapabilityReader reader);
bool HoldsNetworkCapabilities();

// Replaces every server kind from cfg. Calls are serialised: a second call waits for the
// first to have swapped its slots.
void ReCreateServer(const Config& cfg);
// The bound addresses of the running servers ("" when the kind has none); for tests and logs.
std::string TCPAddress();
std::string TLSAddress();
std::string UnixPath();

// The engine's version text and product flag, reported by GET /version.
inline constexpr std::string_view kVersion = "1.10.0";

// ---- pieces the handlers share, exposed for tests ----

// The JSON text of v followed by a line feed, with <, > and & written as \u003c, \u003e and
// \u0026.
std::string EncodeJSON(const nlohmann::ordered_json& v);
// Constant-time comparison of two equal-length texts; different lengths are false at once.
bool SafeEqual(std::string_view a, std::string_view b);
// The value of the first Authorization field of an HTTP/1.x head (the request line, the fields
// and the blank line, as sent), with its leading blanks dropped and its trailing ones kept;
// nothing when the head has none.
std::optional<std::string> RawAuthorization(std::string_view head);
// The authentication rule: upgrade and token are as the request carries them.
bool Authorized(std::string_view secret, bool websocketUpgrade, std::string_view token,
                std::string_view authorization);
// Percent-decodes one path segment; nullopt when an escape is broken.
std::optional<std::string> UnescapePathSegment(std::string_view s);
// A Host header a controller without a secret accepts: a loopback literal (127.0.0.0/8,
// [::1]) or "localhost" (any case), with or without a port.
bool IsLoopbackHost(std::string_view host);
// A peer a controller without a secret serves over TCP: a loopback address (127.0.0.0/8,
// ::1, and 127.0.0.0/8 mapped into IPv6).
bool IsLoopbackPeer(const IpAddr& peer);
// Unpadded URL-safe Base64.
std::optional<std::string> DecodeRawURLBase64(std::string_view s);

// The WebSocket frame header for a final unmasked frame of opcode with a payload of n bytes.
std::string WebSocketFrameHeader(uint8_t opcode, uint64_t n);

}  // namespace lunvo::hub::route
