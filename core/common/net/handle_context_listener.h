#pragma once
// A listener that runs a handshake on each accepted connection before Accept hands it out.
// Handshakes run concurrently, each on its own task, with a context that Close cancels.

#include <functional>
#include <string>

#include "common/base/netconn.h"

namespace lunvo::common::net {

// Gives the connection to hand out, or an error (the raw connection is then closed).
using ConnHandler = std::function<Task<Result<NetConnPtr>>(Context ctx, NetConnPtr&& conn)>;

// Nothing starts until the first Accept. After Close, Accept fails with the wrapped listener's
// accept error, or "use of closed network connection" when the loop never ran. Every connection
// the listener does not hand out (a failed handshake, one finished after Close, one whose
// handler failed abnormally) is closed. panicLog, when given, hears about abnormal failures.
NetListenerPtr NewHandleContextListener(const Context& ctx, NetListenerPtr&& listener, ConnHandler handle,
                                        std::function<void(const std::string&)> panicLog = {});

}  // namespace lunvo::common::net
