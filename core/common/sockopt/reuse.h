#pragma once
// Address reuse on UDP sockets, so a listener can bind a port another socket of ours holds.

#include "common/base/error.h"
#include "common/base/netconn.h"

namespace lunvo::common::sockopt {

// SO_REUSEADDR on a socket that offers raw access; nothing (success) for one that does not.
Result<void> UDPReuseaddr(NetPacketConn& conn);
// SO_REUSEADDR through raw access to the descriptor (the dialer's socket control uses it).
Result<void> RawConnReuseaddr(int fd);

}  // namespace lunvo::common::sockopt
