/*
 * Turns yamux headers and frames into bytes and back. The encoders build a frame from a Header and
 * a payload, while FrameDecoder::Feed gathers bytes across calls, has DecodeHeader check each
 * header, and emits a frame once its body has arrived. The first header error is kept and returned
 * by later calls.
 */
#include "transport/yamux/frame.h"

#include <cstring>

namespace lunvo::transport::yamux {

namespace {
uint32_t be32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
         uint32_t(uint8_t(p[3]));
}
void putBe32(std::byte* p, uint32_t v) {
  // Most significant byte first: 262144 (0x00040000) becomes 00 04 00 00.
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
}  // namespace

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<std::byte, kHeaderSize> b{};
  b[0] = std::byte(h.Version);
  b[1] = std::byte(h.Type);
  b[2] = std::byte(h.Flags >> 8);
  b[3] = std::byte(h.Flags & 0xff);
  putBe32(b.data() + 4, h.StreamID);
  putBe32(b.data() + 8, h.Length);
  return b;
}

std::vector<std::byte> EncodeFrame(Header h, std::span<const std::byte> payload) {
  // Only data frames take their length from the payload; for the other types Length carries a
  // value of its own and must stay as given.
  if (h.Type == kData) h.Length = uint32_t(payload.size());
  const auto head = EncodeHeader(h);
  std::vector<std::byte> out(kHeaderSize + payload.size());
  std::memcpy(out.data(), head.data(), kHeaderSize);
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

Result<Header> DecodeHeader(std::span<const std::byte, kHeaderSize> b, uint32_t maxData) {
  Header h;
  h.Version = uint8_t(b[0]);
  h.Type = uint8_t(b[1]);
  h.Flags = uint16_t(uint8_t(b[2]) << 8 | uint8_t(b[3]));
  h.StreamID = be32(b.data() + 4);
  h.Length = be32(b.data() + 8);
  if (h.Version != kVersion) return Failf("yamux: invalid protocol version: {}", h.Version);
  if (h.Type > kGoAway) return Failf("yamux: invalid frame type: {}", h.Type);
  if ((h.Type == kPing || h.Type == kGoAway) && h.StreamID != 0)
    return Failf("yamux: {} frame on stream {}", h.Type == kPing ? "ping" : "go-away", h.StreamID);
  if (h.Type == kData && h.Length > maxData)
    return Failf("yamux: data frame of {} bytes exceeds the receive window", h.Length);
  return h;
}

Result<void> FrameDecoder::Feed(std::span<const std::byte> bytes, std::vector<Frame>& out) {
  if (failed_) return Fail(*failed_);
  partial_.insert(partial_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  for (;;) {
    if (partial_.size() - at < kHeaderSize) break;
    // Checked before waiting for the body, so an oversized length is refused at once instead of
    // being waited for.
    auto h = DecodeHeader(std::span<const std::byte, kHeaderSize>(partial_.data() + at, kHeaderSize), maxData_);
    if (!h) {
      failed_ = h.error();
      partial_.clear();
      return Fail(h.error());
    }
    const size_t body = h->Type == kData ? h->Length : 0;
    // The bytes stay in partial_ and the header is decoded again on the next call. A data frame
    // with Length 100 is emitted only once 112 bytes are there.
    if (partial_.size() - at < kHeaderSize + body) break;
    Frame f{*h, {}};
    const auto* p = partial_.data() + at + kHeaderSize;
    f.Data.assign(p, p + body);
    out.push_back(std::move(f));
    at += kHeaderSize + body;
  }
  partial_.erase(partial_.begin(), partial_.begin() + ptrdiff_t(at));
  return {};
}

}  // namespace lunvo::transport::yamux
