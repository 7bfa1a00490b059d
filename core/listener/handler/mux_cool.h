#pragma once
// The server side of Mux.Cool, VMess's multiplexing (reserved name "v1.mux.cool"): frames of
// [metadata length, 16 bits] [metadata: session id (16 bits), status, option, and for a New
// frame network (1 TCP, 2 UDP), port, address type (1 IPv4, 2 domain, 3 IPv6) and address]
// [data length and data when option bit 0 is set]. New opens a session, Keep carries its data,
// End closes it, KeepAlive carries nothing for us. Every session comes back to the handler as a
// stream or a packet association. Frames are outside input: metadata over 512 bytes, an unknown
// status or network ends the carrier.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "listener/handler/handler.h"

namespace lunvo::listener::handler {

struct MuxCoolMeta {
  uint16_t ID = 0;
  uint8_t Status = 0;  // 1 New, 2 Keep, 3 End, 4 KeepAlive
  uint8_t Option = 0;  // bit 0: data follows, bit 1: error
  uint8_t Network = 0; // New (and addressed Keep): 1 TCP, 2 UDP
  Addr Target;         // New, and a Keep with an address
};
// Decodes the metadata bytes (after the length field).
Result<MuxCoolMeta> ParseMuxCoolMeta(std::span<const std::byte> meta);
// A Keep frame with data (id, data of at most 65535 bytes) or, with data empty and end set, an
// End frame.
std::vector<std::byte> EncodeMuxCoolFrame(uint16_t id, std::span<const std::byte> data, bool end);

// Serves the sessions of one carrier until it ends; conn is closed on return.
Task<Result<void>> ServeMuxCool(ListenerHandlerPtr handler, NetConnPtr conn, Addr src, ConnContext ctx);

}  // namespace lunvo::listener::handler
