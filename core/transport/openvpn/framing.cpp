/*
 * Puts each outgoing packet behind its length and cuts received bytes back into packets, Feed
 * counting the whole frames it finds and Next handing them out in order.
 */
#include "transport/openvpn/framing.h"

#include <cstring>

namespace lunvo::transport::openvpn {

Result<Bytes> EncodeTCPFrame(std::span<const uint8_t> packet) {
  if (packet.size() > 65535) return Failf("openvpn tcp packet too large: {}", packet.size());
  Bytes out;
  out.reserve(2 + packet.size());
  out.push_back(uint8_t(packet.size() >> 8));
  out.push_back(uint8_t(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Error TCPFrameReader::Feed(std::span<const uint8_t> bytes) {
  // Taken frames are dropped before the buffer grows, so it holds at most what is unread.
  if (off_ > 0 && (ready_ == 0 || off_ >= buf_.size() / 2)) {
    // With no frame ready, off_ equals scan_ and only a partial frame moves; otherwise at least
    // half the buffer goes, so no more bytes are moved than dropped.
    buf_.erase(buf_.begin(), buf_.begin() + long(off_));
    scan_ -= off_;
    off_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  while (buf_.size() - scan_ >= 2) {
    const size_t n = size_t(buf_[scan_]) << 8 | buf_[scan_ + 1];
    // scan_ stays on the zero length, so every later Feed fails here again.
    if (n == 0) return Error::New("empty openvpn tcp packet");
    if (buf_.size() - scan_ - 2 < n) break;
    scan_ += 2 + n;
    ++ready_;
  }
  return {};
}

std::optional<Bytes> TCPFrameReader::Next() {
  if (ready_ == 0) return std::nullopt;
  const size_t n = size_t(buf_[off_]) << 8 | buf_[off_ + 1];
  Bytes b(buf_.begin() + long(off_ + 2), buf_.begin() + long(off_ + 2 + n));
  off_ += 2 + n;
  --ready_;
  return b;
}

}  // namespace lunvo::transport::openvpn
