#include "transport/trusttunnel/server.h"

namespace lunvo::transport::trusttunnel {

struct Service::H3Part {};

Result<void> Service::startH3(NetPacketConnPtr, component::tls::Config) {
  return Fail("trusttunnel: HTTP/3 is not available in this build");
}

Result<void> Service::closeH3(H3Part&) { return {}; }

Addr Service::PacketAddr() const { return {}; }

}  // namespace lunvo::transport::trusttunnel
