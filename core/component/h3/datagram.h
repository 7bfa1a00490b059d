#pragma once
// The HTTP/3 datagram: one QUIC DATAGRAM frame holds the request stream's id divided by four,
// then the HTTP datagram payload, which for IP and UDP proxying starts with a context id.
#include <cstdint>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace lunvo::component::h3 {

inline constexpr uint64_t kMaxQuarterStreamId = (uint64_t{1} << 60) - 1;
// Context id 0 carries a whole packet: an IP packet (CONNECT-IP) or a UDP payload (CONNECT-UDP).
inline constexpr uint64_t kContextPacket = 0;

struct ContextPayload {
  uint64_t contextId = 0;
  std::span<const uint8_t> payload;  // a view into the bytes parsed
};

struct QuicDatagram {
  uint64_t streamId = 0;  // the request stream: the quarter stream id times four
  ContextPayload data;
};

// The frame payload for a client-initiated bidirectional stream (an id divisible by four).
std::vector<uint8_t> EncodeQuicDatagram(uint64_t streamId, uint64_t contextId, std::span<const uint8_t> payload);
// A quarter stream id over kMaxQuarterStreamId, or a datagram that ends inside its ids, is an
// H3_DATAGRAM_ERROR (the code rides in the error: H3ErrorCode).
Result<QuicDatagram> ParseQuicDatagram(std::span<const uint8_t> frame);

// The context id and payload of an HTTP datagram payload (a DATAGRAM capsule's value or what
// follows the quarter stream id).
void AppendContextPayload(std::vector<uint8_t>& out, uint64_t contextId, std::span<const uint8_t> payload);
Result<ContextPayload> ParseContextPayload(std::span<const uint8_t> value);

}  // namespace lunvo::component::h3
