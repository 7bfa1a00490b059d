#pragma once
// OpenVPN over TCP: every packet goes on the stream behind a 2-byte big-endian length.

#include <span>

#include "transport/openvpn/config.h"

namespace lunvo::transport::openvpn {

// One frame, written in a single write so that frames from several writers never interleave.
Result<Bytes> EncodeTCPFrame(std::span<const uint8_t> packet);

// Cuts a byte stream into packets; bytes may arrive in pieces of any size, a piece holding
// several frames and a frame spread over several pieces.
class TCPFrameReader {
public:
  // Adds stream bytes; fails for a frame announcing length 0, after which the stream is unusable
  // (the whole packets before it stay readable).
  Error Feed(std::span<const uint8_t> bytes);
  // The next whole packet, if one is complete.
  std::optional<Bytes> Next();
  // Stream bytes held that make no whole packet yet.
  size_t Partial() const { return buf_.size() - scan_; }

private:
  // buf_[off_, scan_) holds whole frames not yet taken, buf_[scan_, end) the start of the next.
  Bytes buf_;
  size_t off_ = 0, scan_ = 0;
  size_t ready_ = 0;
};

}  // namespace lunvo::transport::openvpn
