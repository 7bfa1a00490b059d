#pragma once
// Packet connections that offer a zero-copy read (WaitReadFrom hands the caller the buffer the
// datagram was received into; destroying or releasing that buffer gives it back), and two
// decorators: one that keeps an owner object alive while the connection is used, one that
// serialises writes.
//
// Faces a packet connection may offer besides NetPacketConn (found with dynamic_cast; a class
// that derives from NetPacketConn and a face overrides both with one function):
// - EnhancePacketConn: WaitReadFrom is a real zero-copy read;
// - BufPacketConn: ReadPacket/WritePacket are the connection's own buffer operations;
// - PacketReadWaitCreator: the connection can make a PacketReadWaiter.

#include <memory>
#include <mutex>

#include "common/base/netconn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/packet/read_waiter.h"

namespace lunvo {
class UdpConn;
}

namespace lunvo::common::net::packet {

class EnhancePacketConn {
public:
  virtual ~EnhancePacketConn() = default;
  // data is empty (a null buffer) for a datagram of 0 bytes.
  virtual Task<Result<PacketRead>> WaitReadFrom() = 0;
};

class BufPacketConn {
public:
  virtual ~BufPacketConn() = default;
  virtual Task<Result<Addr>> ReadPacket(buf::Buffer& b) = 0;
  virtual Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) = 0;
};

inline bool IsEnhance(const NetPacketConn& c) { return dynamic_cast<const EnhancePacketConn*>(&c) != nullptr; }
inline bool IsBufPacketConn(const NetPacketConn& c) { return dynamic_cast<const BufPacketConn*>(&c) != nullptr; }

// Gives a connection offering EnhancePacketConn: a plain UdpConn gets its own readiness-first
// zero-copy read; a connection that already offers it is returned unchanged; a BufPacketConn
// reads through its read-waiter (or ReadPacket); any other through ReadFrom into a pooled buffer.
NetPacketConnPtr NewEnhancePacketConn(NetPacketConnPtr&& pc);
// The enhanced connection, with ref kept alive as long as the wrapper and during every call.
// Offers BufPacketConn exactly when pc did.
NetPacketConnPtr NewRefPacketConn(NetPacketConnPtr&& pc, std::shared_ptr<const void> ref);
// The enhanced connection, with WriteTo and WritePacket serialised by one lock. Offers
// BufPacketConn exactly when pc did. Never bypassed by a copy loop for writing.
NetPacketConnPtr NewThreadSafePacketConn(NetPacketConnPtr&& pc);

// The zero-copy read of a UdpConn: readiness wait first, then one non-blocking receive into a
// pooled 16384-byte buffer; a spurious wake-up waits again. A longer datagram, up to the largest
// a UDP socket delivers, is handed over whole in a pooled buffer of its own size (copied once).
// A datagram the kernel truncated is dropped (it is never delivered as if complete) and the read
// goes on.
Task<Result<PacketRead>> WaitReadFromUdp(UdpConn& conn);
// The sender address of a received datagram: IPv4 as is, IPv6 with the scope id as zone
// (none when 0). Gives an unset Addr for other families.
Addr SenderAddr(const void* sockaddr, size_t len);

}  // namespace lunvo::common::net::packet
