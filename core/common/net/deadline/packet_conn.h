#pragma once
// Working read deadlines for packet connections, in the same way as Conn: while a read deadline
// is set, reads run on one background task and a late result waits for the next read of its
// own kind (ReadFrom, WaitReadFrom, ReadPacket, or a read-waiter's WaitReadPacket).

#include "common/net/packet/packet.h"

namespace lunvo::common::net::deadline {

// The shape follows the inner connection's faces: EnhancePacketConn and/or BufPacketConn (the
// latter also offering PacketReadWaitCreator), or neither (ReadFrom only).
NetPacketConnPtr NewNetPacketConn(NetPacketConnPtr&& pc);
// For a connection that offers EnhancePacketConn; the result offers it too.
NetPacketConnPtr NewEnhancePacketConn(NetPacketConnPtr&& pc);

}  // namespace lunvo::common::net::deadline
