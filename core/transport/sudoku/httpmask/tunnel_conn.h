#pragma once
// The client's stream and poll tunnels (see client.h).

#include <memory>

#include "transport/sudoku/httpmask/client.h"
#include "transport/sudoku/httpmask/round_tripper.h"

namespace lunvo::transport::sudoku::httpmask {

// Opens a session (GET /session, retried on 5xx and transient errors) and gives its tunnel,
// both background tasks running, handed over to the early handshake or upgrade of opts.
Task<Result<NetConnPtr>> DialSession(Context ctx, std::shared_ptr<HTTPRoundTripper> rt, TunnelMode mode,
                                     const TunnelDialOptions& opts);

}  // namespace lunvo::transport::sudoku::httpmask
