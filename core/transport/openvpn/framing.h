#pragma once
// OpenVPN over TCP: every packet goes on the stream behind a 2-byte big-endian length.

#include <deque>
#include <span>

#include "transport/openvpn/config.h"

namespace lunvo::transport::openvpn {

// One frame, written in a single write so that frames from several writers never interleave.
Result<Bytes> EncodeTCPFrame(std::span<const uint8_t> packet);

// Cuts a byte stream into packets; bytes may arrive in pieces of any size.
class TCPFrameReader {
public:
  // Adds stream bytes; fails for a frame announcing length 0, after which the stream is unusable.
  Error Feed(std::span<const uint8_t> bytes);
  // The next whole packet, if one is complete.
  std::optional<Bytes> Next();

private:
  Bytes buf_;
  std::deque<Bytes> ready_;
};

}  // namespace lunvo::transport::openvpn
