/*
 * Completes an upgrade on the server: answers 101, then builds the stream from the inside out,
 * with WebSocket framing if the client sent a key and early data on top. The answer is written
 * before any wrapping because it must leave as plain HTTP, not inside a frame.
 */
#include "transport/ws/ws_server.h"

#include "common/base/base64.h"
#include "common/net/helpers.h"
#include "transport/ws/ws_client.h"
#include "transport/ws/ws_conn.h"

namespace lunvo::transport::ws {

bool IsV2rayHttpUpdate(const httpobfs::RequestHead& req) {
  return httpobfs::HeaderGet(req.Headers, "Upgrade") == "websocket" && httpobfs::HeaderGet(req.Headers, "Sec-WebSocket-Key").empty();
}

std::optional<std::string> DecodeEarlyData(const httpobfs::RequestHead& req) {
  const std::string v = httpobfs::HeaderGet(req.Headers, "Sec-WebSocket-Protocol");
  if (v.empty()) return std::nullopt;
  // Either alphabet, padded or not, as clients print it.
  auto d = DecodeBase64(v, {.alphabet = Base64Alphabet::Either, .padding = Base64Padding::Ignored, .canonical = true});
  // Text that does not decode counts as no early data, so the upgrade goes on instead of failing.
  if (!d || d->empty()) return std::nullopt;
  return d;
}

Task<Result<NetConnPtr>> StreamUpgradedWebsocketConn(common::net::BufferedConnPtr conn, const httpobfs::RequestHead& req) {
  const bool raw = IsV2rayHttpUpdate(req);
  if (!conn) co_return std::unexpected(Error::New("invalid connection, maybe HTTP/2"));
  httpobfs::ResponseHead resp;
  resp.StatusCode = 101;
  resp.Status = "101 Switching Protocols";
  resp.Headers["Connection"] = {"upgrade"};
  resp.Headers["Upgrade"] = {"websocket"};
  // The accept value is computed from the client's key, which a raw client does not send.
  if (!raw) resp.Headers["Sec-Websocket-Accept"] = {common::net::GetWebSocketSecAccept(httpobfs::HeaderGet(req.Headers, "Sec-WebSocket-Key"))};
  const std::string head = resp.Encode();
  if (auto w = co_await conn->Write(std::as_bytes(std::span(head))); !w) {
    co_return std::unexpected(Errorf("flush response: %w", w.error()));
  }
  NetConnPtr out = std::move(conn);
  if (!raw) out = common::net::NewDeadlineConn(std::make_unique<WebsocketConn>(std::move(out), WsSide::kServer));
  if (auto early = DecodeEarlyData(req)) {
    auto data = buf::NewSize(early->size());
    data.Write(std::as_bytes(std::span(*early)));
    // Early data is already bare payload, so it sits above the framing; below it, WebsocketConn
    // would parse these bytes as frame headers.
    out = common::net::NewCachedConn(std::move(out), std::move(data));
  }
  co_return out;
}

}  // namespace lunvo::transport::ws
