#pragma once
// The WebSocket client as the client transports "ws" and "httpupgrade" (settings record:
// WebsocketConfig; "httpupgrade" sets its V2rayHttpUpgrade). Both run their own TLS from the
// record.

namespace lunvo::transport::ws {

// Registers both names; false when one of them was taken already.
bool RegisterWebsocketClientTransports();

}  // namespace lunvo::transport::ws
