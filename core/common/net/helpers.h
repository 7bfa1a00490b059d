#pragma once
// Small connection helpers the engine shares.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::common::net {

// Offered by connections that still owe their protocol handshake (sent with the first write).
class HandshakeNeeder {
public:
  virtual ~HandshakeNeeder() = default;
  virtual bool NeedHandshake() const = 0;
};
// The answer of the first layer on conn's chain that offers it; false when none does.
bool NeedHandshake(NetConn& conn);

// Ties a handshake on conn to ctx: when ctx ends, conn is closed (failing the handshake). Call
// the returned finish function on every way out of the handshake with the caller's error slot:
// if ctx ended, it sees conn closed (closing it itself when the close queued for ctx has not
// started yet, so it never waits for a queued task) and stores ctx's error in the slot
// (replacing what was there, success included); otherwise it leaves the slot alone.
using FinishFn = std::function<void(Error* slot)>;
FinishFn SetupContextForConn(const Context& ctx, NetConn& conn);

// A connection with working read deadlines: conn itself when it is (or unwraps as a reader to)
// an in-memory pipe end or a deadline wrapper, else a deadline wrapper around it.
NetConnPtr NewDeadlineConn(NetConnPtr&& conn);

// Keeps ref alive as long as the connection and during every call on it.
NetConnPtr NewRefConn(NetConnPtr&& conn, std::shared_ptr<const void> ref);

// A stream connection over a packet connection, bound to one remote address: Read is one
// ReadFrom (the sender is not checked), Write one WriteTo(remote).
NetConnPtr NewBindPacketConn(NetPacketConnPtr&& pc, Addr remote);

// An address with its own network text, address text and the raw address it stands for.
Addr NewCustomAddr(std::string network, std::string text, std::shared_ptr<const Addr> raw);

// RFC 6455 masking with key octets taken least significant byte first; in place.
void MaskWebSocket(uint32_t key, std::span<std::byte> payload);

// A layer's closing message (a WebSocket close frame, a mux End frame): writes last to conn under
// a write deadline of within from now, then closes conn, from a task of its own on conn's
// executor, so the caller's Close returns at once. The task shares conn, since the layer may be
// gone by the time it runs.
void SendLastThenClose(std::shared_ptr<NetConn> conn, std::vector<std::byte> last,
                       std::chrono::steady_clock::duration within);
// The Sec-WebSocket-Accept value for a client key (the first 24 characters count).
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace lunvo::common::net
