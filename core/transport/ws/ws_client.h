#pragma once
// The client side of the WebSocket transport and of its plain HTTP-upgrade variant, with
// early data: the first bytes of the stream ride in the handshake request, so the proxy
// protocol's first message reaches the server without an extra round trip.

#include <optional>
#include <string>

#include "common/base/netconn.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"
#include "transport/httpobfs/http_head.h"

namespace lunvo::transport::ws {

struct WebsocketConfig {
  std::string Host;
  std::string Port;
  std::string Path;
  httpobfs::Header Headers;
  bool TLS = false;
  std::optional<component::tls::Config> TLSConfig;
  std::shared_ptr<const component::ech::Config> ECHConfig;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Reads the early-data size from an "ed" query value of Path: sets MaxEarlyData to it and
// EarlyDataHeaderName to "Sec-WebSocket-Protocol" and removes "ed" from Path's query (the
// query re-encoded with its keys sorted). A value that is no integer changes nothing.
void ApplyEarlyDataPath(WebsocketConfig& cfg);

// The handshake request for cfg with the given key ("" for HTTP upgrade) and early-data text
// (absent: none). Fails with "parse url <path> error: ..." for a path that cannot be parsed.
Result<httpobfs::RequestHead> BuildWebsocketRequest(const WebsocketConfig& cfg, const std::string& key,
                                          const std::optional<std::string>& early);

// Turns conn into a WebSocket (or HTTP-upgrade) stream. With early data configured the
// handshake waits for the first write and no I/O happens here. On failure conn is closed.
Task<Result<NetConnPtr>> StreamWebsocketConn(Context ctx, NetConnPtr conn, WebsocketConfig cfg);


}  // namespace lunvo::transport::ws
