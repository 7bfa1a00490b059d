/*
 * Turns packets into length-prefixed frames and a byte stream back into packets. Feed collects
 * bytes in buf_ and moves each complete packet to ready_, from which Next hands them out in
 * arrival order.
 */
#include "transport/openvpn/framing.h"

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
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  size_t off = 0;
  // An incomplete frame stays in buf_ for the next call. With 00 03 61 buffered, one of three
  // bytes is there, so the loop stops and off stays 0.
  while (buf_.size() - off >= 2) {
    const size_t n = size_t(buf_[off]) << 8 | buf_[off + 1];
    if (n == 0) return Error::New("empty openvpn tcp packet");
    if (buf_.size() - off - 2 < n) break;
    ready_.emplace_back(buf_.begin() + long(off + 2), buf_.begin() + long(off + 2 + n));
    off += 2 + n;
  }
  buf_.erase(buf_.begin(), buf_.begin() + long(off));
  return {};
}

std::optional<Bytes> TCPFrameReader::Next() {
  if (ready_.empty()) return std::nullopt;
  Bytes b = std::move(ready_.front());
  ready_.pop_front();
  return b;
}

}  // namespace lunvo::transport::openvpn
