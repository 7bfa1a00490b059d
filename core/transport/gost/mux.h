#pragma once
// The one smux stream the gost relay and the gost plug-in run a connection on: every carrier
// gets a session of its own with exactly one stream, so closing the stream ends the session.

#include "common/base/netconn.h"

namespace lunvo::transport::gost {

// Starts an smux client session over carrier (version 1, keep-alive off, 32 KiB frames, 4 MiB
// session and 64 KiB stream buffers) and opens one stream on it. Closing the result closes the
// stream, then the session, and reports the stream's error before the session's. A failure to
// start the session leaves carrier closed with it; a failure to open the stream closes the
// session (and so carrier).
Task<Result<NetConnPtr>> NewMuxConn(NetConnPtr carrier);

}  // namespace lunvo::transport::gost
