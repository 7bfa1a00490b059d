#pragma once
// The yamux wire format. Every frame starts with a 12-byte big-endian header: version (0), type,
// flags (16 bits), stream id (32 bits), length (32 bits).
//   Data (0): length payload bytes follow, counted against the receiver's stream window.
//   Window update (1): length is the window increment; no payload.
//   Ping (2): on stream 0; length is an opaque value the ACK echoes.
//   Go away (3): on stream 0; length is the reason (0 normal, 1 protocol error, 2 internal).
// Data and window updates carry the stream flags: SYN opens, ACK accepts, FIN ends our side,
// RST abandons. Headers from the peer are outside input: a wrong version, an unknown type, a
// ping or go-away on a stream, and a data frame longer than any window we grant are refused.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::yamux {

inline constexpr uint8_t kVersion = 0;
enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };
inline constexpr size_t kHeaderSize = 12;
// The window every stream starts with, and the only one we grant.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Header {
  uint8_t Version = kVersion;
  uint8_t Type = kData;
  uint16_t Flags = 0;
  uint32_t StreamID = 0;
  uint32_t Length = 0;
  bool operator==(const Header&) const = default;
};

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h);
// The header followed by the payload (Data frames; Length is set from it).
std::vector<std::byte> EncodeFrame(Header h, std::span<const std::byte> payload);
// Checks what a header alone can tell: version, type, stream 0 for ping and go-away, and a data
// length within maxData.
Result<Header> DecodeHeader(std::span<const std::byte, kHeaderSize> b, uint32_t maxData = kInitialWindow);

struct Frame {
  Header H;
  std::vector<std::byte> Data;  // Data frames only
};

// Splits a byte stream into frames. A malformed header is an error after which the decoder
// accepts nothing more.
class FrameDecoder {
public:
  explicit FrameDecoder(uint32_t maxData = kInitialWindow) : maxData_(maxData) {}
  Result<void> Feed(std::span<const std::byte> bytes, std::vector<Frame>& out);
  size_t Pending() const { return partial_.size(); }

private:
  uint32_t maxData_;
  std::vector<std::byte> partial_;
  std::optional<Error> failed_;
};

}  // namespace lunvo::transport::yamux
