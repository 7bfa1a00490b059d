#pragma once
// Whole OpenVPN packets over a stream connection: the TCP framing on the engine's connections.

#include <memory>

#include "common/base/netconn.h"
#include "transport/openvpn/config.h"

namespace lunvo::transport::openvpn {

class StreamPacketIO {
public:
  explicit StreamPacketIO(std::unique_ptr<NetConn> conn) : conn_(std::move(conn)) {}

  // One packet; a frame announcing length 0 fails with "empty openvpn tcp packet".
  Task<Result<Bytes>> ReadPacket();
  // One frame in one write, so that writers on several tasks never interleave frames.
  Task<Result<void>> WritePacket(std::span<const uint8_t> packet);
  Result<void> Close() { return conn_->Close(); }
  NetConn& Conn() { return *conn_; }

private:
  std::unique_ptr<NetConn> conn_;
};

}  // namespace lunvo::transport::openvpn
