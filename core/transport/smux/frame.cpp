/*
 * Checks session settings, builds wire frames and cuts a received byte stream back into frames.
 * Length and stream id travel low byte first, so encoder and decoder must change together. The
 * decoder keeps an unfinished tail between calls, so a frame may arrive in pieces, and its first
 * protocol error is final.
 */
#include <cstring>

#include "transport/smux/smux.h"

namespace lunvo::transport::smux {

namespace {

uint32_t le32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
void putLe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}

}  // namespace

Result<void> VerifyConfig(const Config& c) {
  if (c.Version != 1 && c.Version != 2) return Fail("unsupported protocol version");
  if (!c.KeepAliveDisabled) {
    if (c.KeepAliveInterval.count() <= 0) return Fail("keep-alive interval must be positive");
    if (c.KeepAliveTimeout < c.KeepAliveInterval)
      return Fail("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.MaxFrameSize <= 0) return Fail("max frame size must be positive");
  if (c.MaxFrameSize > 65535) return Fail("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return Fail("max receive buffer must be positive");
  if (c.MaxStreamBuffer <= 0) return Fail("max stream buffer must be positive");
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer) return Fail("max stream buffer must not be larger than max receive buffer");
  return {};
}

std::vector<std::byte> EncodeFrame(uint8_t version, uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
  std::vector<std::byte> out(kHeaderSize + data.size());
  out[0] = std::byte(version);
  out[1] = std::byte(cmd);
  // 300 bytes of payload are written as 0x2C 0x01. Two bytes hold the length and nothing here
  // checks it, so the caller must keep data within 65535 bytes, the limit VerifyConfig sets for
  // MaxFrameSize.
  out[2] = std::byte(data.size());
  out[3] = std::byte(data.size() >> 8);
  putLe32(out.data() + 4, sid);
  if (!data.empty()) std::memcpy(out.data() + kHeaderSize, data.data(), data.size());
  return out;
}

Result<void> FrameDecoder::Feed(std::span<const std::byte> bytes, std::vector<Frame>& out) {
  // After an error the frame boundaries are lost, so later calls repeat the error and take no
  // bytes.
  if (failed_) return Fail(*failed_);
  partial_.insert(partial_.end(), bytes.begin(), bytes.end());
  size_t off = 0;
  Result<void> result;
  while (partial_.size() - off >= kHeaderSize) {
    const std::byte* h = partial_.data() + off;
    const uint8_t ver = uint8_t(h[0]), cmd = uint8_t(h[1]);
    const size_t len = size_t(uint8_t(h[2])) | size_t(uint8_t(h[3])) << 8;
    if (ver != version_) {
      failed_ = Error::New(fmt::format("smux: invalid protocol: version {}", ver));
      break;
    }
    const bool control = cmd == kSYN || cmd == kFIN || cmd == kNOP;
    // A window update is valid in version 2 alone. These checks need just the header, so a bad
    // frame is refused without waiting for its payload.
    if (!(control || cmd == kPSH || (cmd == kUPD && version_ == 2))) {
      failed_ = Error::New(fmt::format("smux: invalid protocol: command {}", cmd));
      break;
    }
    if (control && len != 0) {
      failed_ = Error::New(fmt::format("smux: invalid protocol: {} bytes on control frame {}", len, cmd));
      break;
    }
    if (cmd == kUPD && len != kUpdSize) {
      failed_ = Error::New(fmt::format("smux: invalid protocol: window update of {} bytes", len));
      break;
    }
    // With 40 of 100 payload bytes here, the header stays in partial_ and is parsed again on the
    // next call.
    if (partial_.size() - off < kHeaderSize + len) break;
    Frame f{.Version = ver, .Cmd = cmd, .StreamID = le32(h + 4), .Data = {}};
    f.Data.assign(h + kHeaderSize, h + kHeaderSize + len);
    out.push_back(std::move(f));
    off += kHeaderSize + len;
  }
  // Frames decoded ahead of the bad one are already in out, and the caller can still use them.
  if (failed_) {
    partial_.clear();
    return Fail(*failed_);
  }
  partial_.erase(partial_.begin(), partial_.begin() + ptrdiff_t(off));
  return result;
}

}  // namespace lunvo::transport::smux
