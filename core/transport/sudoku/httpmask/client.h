#pragma once
// The client side of the HTTP mask tunnel: a server address and dial options become one
// ordinary byte-stream connection whose bytes travel in HTTP requests ("stream", "poll",
// "auto": an authorised session with download GETs and batched upload POSTs, run by two
// background tasks per connection) or in one WebSocket ("ws"). The fresh tunnel is handed to
// the Sudoku layer's early handshake or in-band upgrade before it is returned.

#include <chrono>
#include <memory>
#include <string>

#include "common/base/netconn.h"
#include "component/http/client.h"
#include "transport/sudoku/httpmask/auth.h"
#include "transport/sudoku/httpmask/early.h"
#include "transport/sudoku/httpmask/mask.h"
#include "transport/sudoku/httpmask/timer.h"

namespace lunvo::transport::sudoku::httpmask {

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;  // host, or host:port, presented instead of the server's
  std::string PathRoot;
  std::string AuthKey;  // empty: no request token
  ClientEarlyHandshakePtr EarlyHandshake;
  UpgradeFunc Upgrade;
  std::string Multiplex;  // carried for the caller, not read here
  component::http::DialFunc DialContext;  // mandatory
  TimerPtr Timer;  // null: the system's
};

// Where requests go: URL host (in request lines), Host header, the address dialled and the
// TLS server name.
struct HTTPClientTarget {
  std::string scheme;  // "http" or "https"
  std::string urlHost;
  std::string headerHost;
  std::string dialAddr;
  std::string serverName;
};
Result<HTTPClientTarget> NormalizeHTTPDialTarget(std::string_view serverAddr, bool tls, std::string_view hostOverride);
Result<HTTPClientTarget> NormalizeWSDialTarget(std::string_view serverAddr, bool tls, std::string_view hostOverride);

// "bad status: <status>"; the code rides in the error (StatusCodeOf).
Error HTTPStatusError(int code, std::string_view status);
int StatusCodeOf(const Error& e);  // -1 when e is no status error
bool IsRetryableRequestError(const Error& e);
bool IsDialError(const Error& e);
bool IsRetryableStatusCode(int code);

// Back-off of the tunnel's retries: 10 ms doubling to 250 ms.
inline constexpr auto kBackoffStart = std::chrono::milliseconds(10);
inline constexpr auto kBackoffMax = std::chrono::milliseconds(250);

class HTTPRoundTripper;

// One HTTP target shared by any number of tunnels.
class TunnelClient {
public:
  static Result<std::shared_ptr<TunnelClient>> New(std::string_view serverAddr, bool tls, std::string_view hostOverride,
                                                   component::http::DialFunc dial, int maxIdleConns);
  // Reads Mode, PathRoot, AuthKey, EarlyHandshake and Upgrade; "ws" and "legacy" are refused.
  Task<Result<NetConnPtr>> DialTunnel(Context ctx, TunnelDialOptions opts);
  void CloseIdleConnections();

private:
  std::shared_ptr<HTTPRoundTripper> rt_;
};

// Package-level dial: every option is read; "ws" is dialled as a WebSocket.
Task<Result<NetConnPtr>> DialTunnel(Context ctx, std::string serverAddr, TunnelDialOptions opts);
Task<Result<NetConnPtr>> DialWS(Context ctx, std::string serverAddr, TunnelDialOptions opts);

}  // namespace lunvo::transport::sudoku::httpmask
