#pragma once
// The seam between the HTTP mask tunnel and the Sudoku session layer. On the server the front
// stands before the Sudoku handshake and turns each accepted connection into a tunnelled
// stream, a pass-through stream, or nothing (served by the tunnel itself). On the client a dial
// opens a fresh tunnel with the early handshake installed, so that the stream it returns is
// already handshaken. The early-handshake hooks and the upgrade come from the handshake layer.

#include <functional>
#include <memory>

#include "transport/sudoku/config.h"
#include "transport/sudoku/httpmask/client.h"
#include "transport/sudoku/httpmask/server.h"

namespace lunvo::transport::sudoku::httpmask {

// True for the modes that carry Sudoku inside HTTP exchanges ("stream", "poll", "auto", "ws",
// trimmed, any letter case).
bool IsTunnelMode(std::string_view mode);

class HTTPMaskTunnelServer {
public:
  struct Outcome {
    NetConnPtr conn;                              // the stream to continue with (may be null)
    std::shared_ptr<const ProtocolConfig> cfg;    // the settings for it (may be null)
    bool handled = false;                         // the tunnel served or closed the connection
  };
  // Never fails. Without a config, or with the mask disabled or not in a tunnel mode, there is
  // no tunnel server and connections pass unchanged. earlyHandshake is the handshake layer's
  // hook (null: early data is ignored).
  HTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg, bool passThroughOnReject,
                       TunnelServerEarlyHandshakePtr earlyHandshake);

  // An error comes with handled set; the connection is closed then.
  Task<Result<Outcome>> WrapConn(NetConnPtr&& conn);

  const TunnelServerPtr& Server() const { return ts_; }

private:
  std::shared_ptr<const ProtocolConfig> cfg_;
  std::shared_ptr<const ProtocolConfig> tunnel_cfg_;  // DisableHTTPMask, handshake timeout >= 15 s
  TunnelServerPtr ts_;
};

// Builds the client's early handshake for one dial (the handshake layer's: table choice, hello).
using ClientEarlyHandshakeFactory = std::function<Task<Result<ClientEarlyHandshakePtr>>(const ProtocolConfig&)>;

// Opens a fresh tunnel to serverAddr. With an upgrade function the early handshake is offered
// (made by makeEarly); the stream returned is then ready for session messages.
Task<Result<NetConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddr, std::shared_ptr<const ProtocolConfig> cfg,
                                            component::http::DialFunc dial, UpgradeFunc upgrade,
                                            ClientEarlyHandshakeFactory makeEarly);

}  // namespace lunvo::transport::sudoku::httpmask
