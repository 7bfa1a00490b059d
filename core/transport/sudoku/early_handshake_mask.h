#pragma once
// The early handshake and the ordinary handshake installed in the HTTP mask tunnel: the hooks
// the tunnel calls on the client (the hello carried by the opening request, the answer handled,
// the stream wrapped) and on the server (the hello answered, the stream wrapped and marked with
// the user), the server's front and the client's dial of a fresh tunnel.

#include <memory>

#include "component/http/client.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/early_handshake.h"
#include "transport/sudoku/httpmask/early.h"
#include "transport/sudoku/httpmask/front.h"

namespace lunvo::transport::sudoku {

// The client's hooks for one dial: the table picked, a hint sent when several are configured.
// Runs on the awaiting coroutine's executor; cfg must stay alive until the task ends.
Task<Result<httpmask::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(const ProtocolConfig& cfg);
// The server's hook: answers a hello with the server's tables under the process-wide replay
// memory.
httpmask::TunnelServerEarlyHandshakePtr NewHTTPMaskServerEarlyHandshake(const ProtocolConfig& cfg);

// The server's front for cfg; refused requests come back as pass-through streams when
// passThroughOnReject (the server has a fallback).
std::shared_ptr<httpmask::HTTPMaskTunnelServer> NewHTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg,
                                                                        bool passThroughOnReject);

// A fresh tunnel to serverAddr, handshaken: the early handshake when the server answered it,
// else the ordinary client handshake (with cfg's mask switched off) run inside the tunnel.
Task<Result<NetConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddr, ProtocolConfig cfg,
                                            component::http::DialFunc dial);

// The ordinary client handshake for a tunnel stream: cfg with the mask switched off.
httpmask::UpgradeFunc TunnelUpgrade(ProtocolConfig cfg);

}  // namespace lunvo::transport::sudoku
