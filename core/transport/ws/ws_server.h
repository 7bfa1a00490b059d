#pragma once
// The server half of the WebSocket and HTTP-upgrade transports: answers an upgrade request
// that an HTTP server has read and takes its connection over.

#include <optional>
#include <string>

#include "common/net/buffered_conn.h"
#include "transport/httpobfs/http_head.h"

namespace lunvo::transport::ws {

// True when the request comes from the HTTP-upgrade variant: "Upgrade" is exactly "websocket"
// and no "Sec-WebSocket-Key" is given.
bool IsV2rayHttpUpdate(const httpobfs::RequestHead& req);

// The early data a client put in "Sec-WebSocket-Protocol" (first value; URL-safe or standard
// Base64, padded or not); absent when empty or not decodable.
std::optional<std::string> DecodeEarlyData(const httpobfs::RequestHead& req);

// Answers req with 101 on conn (the connection the request was read from, still holding what
// the client sent behind the request) and gives the stream: WebSocket-framed for a WebSocket
// client, raw for an HTTP-upgrade client, in both cases starting with the early data. A null
// conn (a request that came over HTTP/2) fails with "invalid connection, maybe HTTP/2"; a
// failed answer with "flush response: ...".
Task<Result<NetConnPtr>> StreamUpgradedWebsocketConn(common::net::BufferedConnPtr conn, const httpobfs::RequestHead& req);

}  // namespace lunvo::transport::ws
