#pragma once
// The Vision frame and the inspection of the inner traffic's first packets, as pure functions
// and one small state record, so that both can be checked from tables.
//
// A frame, numbers big-endian: [16-byte user UUID, only in front of a side's first frame]
// command (1) | content length (2) | padding length (2) | content | padding. Commands: 0 more
// frames follow, 1 the rest of the stream is unframed, 2 the rest of this direction leaves
// below the outer TLS layer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace lunvo::transport::vless::vision {

inline constexpr uint8_t kCommandContinue = 0, kCommandEnd = 1, kCommandDirect = 2;
inline constexpr size_t kUUIDSize = 16, kHeaderSize = 5, kFirstHeaderSize = kUUIDSize + kHeaderSize;
// A framed write is cut into pieces below this (8192 minus the largest header).
inline constexpr size_t kReshapeLimit = 8192 - kFirstHeaderSize;
inline constexpr size_t kLongPaddingFloor = 900, kLongPaddingSpan = 500, kShortPaddingSpan = 256;
inline constexpr int kPacketsToFilter = 8;

// The padding length of a frame carrying `content` bytes; draw is a uniform random number,
// taken modulo the span that applies (500 with long padding, else 256).
uint16_t PaddingLength(size_t content, bool longPadding, uint32_t draw);

// Appends the frame: uuidSlot's bytes (then cleared) when it holds any, the header, the
// content and `padding` padding bytes (zeros).
void AppendFrame(std::vector<std::byte>& out, uint8_t command, std::span<const std::byte> content, uint16_t padding,
                 std::vector<std::byte>& uuidSlot);

struct FrameHeader {
  uint8_t command = 0;
  uint16_t content = 0;
  uint16_t padding = 0;
};
// The header in its 5 bytes (after the UUID, when one leads).
FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> b);

// The lengths of the pieces a framed write of b is cut into: one piece below kReshapeLimit;
// otherwise, while the rest is at least kReshapeLimit long, a cut before the rest's last
// application-data record header when that lies at 21 to kReshapeLimit, else after 4096 bytes.
std::vector<size_t> ReshapeLengths(std::span<const std::byte> b);

// The name of a TLS 1.3 cipher suite ("" when not one of the five).
std::string_view CipherSuiteName(uint16_t suite);

// What the first packets of both directions told about the inner traffic. Both the reading and
// the writing side feed it; each call takes the lock once.
class TLSFilter {
public:
  struct State {
    int packetsToFilter = kPacketsToFilter;
    bool isTLS = false;
    bool isTLS12orAbove = false;
    bool enableXTLS = false;
    uint16_t cipher = 0;
    uint16_t remainingServerHello = 0;
  };
  // Inspects one packet (a written buffer or a received content chunk).
  void Filter(std::span<const std::byte> b);
  State Get() const;

private:
  mutable std::mutex mu_;
  State s_;  // guarded by mu_
};

}  // namespace lunvo::transport::vless::vision
