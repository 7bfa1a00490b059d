#pragma once
// A small WebSocket client (RFC 6455) over any stream, for the v2ray-plugin transport: one
// upgrade request, then binary frames both ways (ours masked). The server's answer is outside
// input: the status must be 101 with the Accept value of our key, the head is read within
// 4096 bytes, and a frame header the shared codec refuses (ws_frame.h: a masked server frame,
// reserved bits, a control frame longer than 125 bytes or cut in fragments...) ends the stream.
// A ping is answered with a pong that carries its payload. Close sends a close frame (status
// 1000) under a 5 s write deadline when no write is under way, then closes the stream below; it
// never waits for either.

#include <map>
#include <string>

#include "common/base/netconn.h"

namespace lunvo::transport::v2rayplugin {

struct WebsocketOption {
  std::string Host;  // the Host header (unless Headers names one)
  std::string Path;  // "/" when empty
  std::map<std::string, std::string> Headers;
  // HTTP upgrade only: after the 101 answer the bytes flow unframed.
  bool HttpUpgrade = false;
};

// Runs the upgrade over conn and gives the framed stream. On failure conn is closed.
Task<Result<NetConnPtr>> DialWebsocket(NetConnPtr conn, WebsocketOption option);

}  // namespace lunvo::transport::v2rayplugin
