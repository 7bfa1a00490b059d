#pragma once
// The multiplex service behind the reserved name "sp.mux.sing-box.arpa": a session request
// (version byte 0 or 1, protocol byte, and from version 1 a padding flag with an optional
// padding block), then a multiplexed session whose every stream starts with its own request
// (flags as 16 bits big-endian: 1 UDP, 2 per-packet addresses; destination as a SOCKS address)
// and comes back to the handler. The first bytes a stream sends back are its status (0: ok).
// The protocols smux (0), yamux (1) and h2mux (2) are served, padded or not (transport/mux holds
// the wire format and the sessions); a stream to "_BrutalBwExchange" is the Brutal exchange,
// answered from the handler's Brutal settings.

#include <cstdint>
#include <vector>

#include "listener/handler/handler.h"

namespace lunvo::listener::handler {

struct MuxRequest {
  uint8_t Version = 0;
  uint8_t Protocol = 0;
  bool Padding = false;
};
// Reads the session request; an unknown version fails ("unsupported version: <n>"), a padding
// block is passed over (at most 65535 bytes, as its length field allows).
Task<Result<MuxRequest>> ReadMuxRequest(NetConn& conn);

struct MuxStreamRequest {
  bool UDP = false;
  bool PacketAddr = false;
  Addr Destination;
};
Task<Result<MuxStreamRequest>> ReadMuxStreamRequest(NetConn& conn);

// Serves one multiplexed session until its carrier ends; conn is closed on return.
Task<Result<void>> ServeMux(ListenerHandlerPtr handler, NetConnPtr conn, Addr src, ConnContext ctx);

}  // namespace lunvo::listener::handler
