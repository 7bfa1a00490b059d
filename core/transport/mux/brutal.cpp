/*
 * Selects the brutal congestion module on a carrier's TCP socket, then gives that module its rate
 * and gain; the order matters because the parameter option belongs to the module selected first.
 */
#include "transport/mux/brutal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace lunvo::transport::mux {

namespace {
// Packed to 12 bytes, without tail padding, because sizeof p is the length passed to the kernel.
struct [[gnu::packed]] BrutalParams {
  uint64_t rate;
  uint32_t cwnd_gain;
};
}  // namespace

Result<void> SetBrutalOptions(NetConn& conn, uint64_t sendBPS) {
  asio::ip::tcp::socket* sock = nullptr;
  for (NetConn* c = &conn; c != nullptr && sock == nullptr; c = c->Upstream()) sock = c->RawTcpSocket();
  if (sock == nullptr || !sock->is_open()) return Fail("brutal: the carrier has no TCP socket");
  const int fd = sock->native_handle();
  // The length passed is 6, without the terminating NUL.
  static constexpr char kName[] = "brutal";
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0)
    return Fail(SysError("set TCP_CONGESTION", errno));
  const BrutalParams p{sendBPS, kBrutalCwndGain};
  if (::setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &p, sizeof p) != 0)
    return Fail(SysError("set TCP_BRUTAL_PARAMS", errno));
  return {};
}

}  // namespace lunvo::transport::mux
