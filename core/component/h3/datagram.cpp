/*
 * Converts between a payload with its two ids and the bytes of a QUIC DATAGRAM frame. The frame
 * functions handle the quarter stream id and leave the rest to the context functions, which also
 * work alone on a capsule's value. Parsing copies no payload: the result points into the caller's
 * bytes, which must outlive it.
 */
#include "component/h3/datagram.h"

#include <cassert>

#include "component/h3/error_code.h"
#include "component/h3/varint.h"

namespace lunvo::component::h3 {

std::vector<uint8_t> EncodeQuicDatagram(uint64_t streamId, uint64_t contextId, std::span<const uint8_t> payload) {
  assert(streamId % 4 == 0);
  std::vector<uint8_t> out;
  out.reserve(16 + payload.size());
  // Stream 8 travels as the single byte 02, and ParseQuicDatagram multiplies it back to 8.
  AppendVarint(out, streamId / 4);
  AppendContextPayload(out, contextId, payload);
  return out;
}

Result<QuicDatagram> ParseQuicDatagram(std::span<const uint8_t> frame) {
  size_t used = 0;
  auto quarter = ReadVarint(frame, &used);
  if (!quarter) return std::unexpected(H3Error("datagram ends inside its quarter stream id", kH3DatagramError));
  // The integer form reaches 2^62 - 1, but above 2^60 - 1 the multiplication by four below would
  // pass the largest stream id.
  if (*quarter > kMaxQuarterStreamId) {
    return std::unexpected(
        H3Error(fmt::format("datagram quarter stream id {} is over {}", *quarter, kMaxQuarterStreamId), kH3DatagramError));
  }
  auto data = ParseContextPayload(frame.subspan(used));
  if (!data) return std::unexpected(data.error());
  return QuicDatagram{*quarter * 4, *data};
}

void AppendContextPayload(std::vector<uint8_t>& out, uint64_t contextId, std::span<const uint8_t> payload) {
  AppendVarint(out, contextId);
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<ContextPayload> ParseContextPayload(std::span<const uint8_t> value) {
  size_t used = 0;
  auto id = ReadVarint(value, &used);
  if (!id) return std::unexpected(H3Error("datagram ends inside its context id", kH3DatagramError));
  // A value that ends right after the id gives an empty payload, not an error.
  return ContextPayload{*id, value.subspan(used)};
}

}  // namespace lunvo::component::h3
