#pragma once
// Whole OpenVPN packets over a stream connection: the TCP framing on the engine's connections.

#include <memory>
#include <vector>

#include "common/base/netconn.h"
#include "transport/openvpn/config.h"
#include "transport/openvpn/framing.h"

namespace lunvo::transport::openvpn {

class StreamPacketIO {
public:
  // How much one read of the connection asks for: a server streaming full packets hands over
  // dozens of them per read instead of a read for each length and another for each body.
  static constexpr size_t kReadSize = 64 * 1024;

  explicit StreamPacketIO(std::unique_ptr<NetConn> conn) : conn_(std::move(conn)) {}

  // One packet; packets already read are given without reading the connection. A frame
  // announcing length 0 fails with "empty openvpn tcp packet" once the packets before it are
  // given (what that read brought after it is dropped). The stream's end gives EOF_ between
  // frames and UnexpectedEOF inside one.
  Task<Result<Bytes>> ReadPacket();
  // One frame in one write, so that writers on several tasks never interleave frames.
  Task<Result<void>> WritePacket(std::span<const uint8_t> packet);
  Result<void> Close() { return conn_->Close(); }
  NetConn& Conn() { return *conn_; }

private:
  std::unique_ptr<NetConn> conn_;
  TCPFrameReader frames_;
  Error err_;  // the framing failed after the packets still in frames_
  std::vector<std::byte> in_;
};

}  // namespace lunvo::transport::openvpn
