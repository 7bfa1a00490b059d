/*
 * Turns on SO_REUSEADDR for a raw descriptor or for the socket under a packet connection.
 */
#include "common/sockopt/reuse.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace lunvo::common::sockopt {

namespace {

Result<void> reuseControl(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // Copied at once, since formatting could change errno and the message and the code must
    // describe the same failure.
    const int err = errno;
    return Fail(Error::FromCode(fmt::format("setsockopt SO_REUSEADDR: {}", std::strerror(err)), ErrnoCode(err)));
  }
  return {};
}

}  // namespace

Result<void> RawConnReuseaddr(int fd) {
  if (fd < 0) return Fail("raw socket access: bad descriptor");
  return reuseControl(fd);
}

Result<void> UDPReuseaddr(NetPacketConn& conn) {
  if (auto* s = conn.RawUdpSocket()) return RawConnReuseaddr(s->native_handle());
  return {};
}

}  // namespace lunvo::common::sockopt
