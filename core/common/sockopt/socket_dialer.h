#pragma once
// The engine's own socket layer: a socket dialer and a listen configuration that open kernel
// sockets with the options the outbound dialer and the inbound listeners ask for (local-address
// binding, keep-alive, multipath TCP, TCP Fast Open) and a control hook that sees the raw
// descriptor after it is made and before it is connected or bound.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/base/socket_conn.h"

namespace lunvo::common::sockopt {

// What a dialer or listen configuration puts on a TCP socket. With Enable set the zero values
// mean the kernel-independent defaults below; Count -1 leaves the system's count unchanged.
struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds Interval{0};
  int Count = 0;
};
inline constexpr std::chrono::seconds kDefaultKeepAliveIdle{15};
inline constexpr std::chrono::seconds kDefaultKeepAliveInterval{15};
inline constexpr int kDefaultKeepAliveCount = 9;

// Runs with the raw socket before connect or bind. network names the socket's family
// ("tcp4", "tcp6", "udp4", "udp6"); address is the remote address when connecting and the
// local address when binding a listen socket (it may be empty).
using Control = std::function<Result<void>(const Context& ctx, std::string_view network,
                                           std::string_view address, int fd)>;

// Anything that opens a stream connection to "ip:port".
class NetDialer {
public:
  virtual ~NetDialer() = default;
  virtual Task<Result<NetConnPtr>> DialContext(const Context& ctx, std::string network,
                                               std::string address) const = 0;
};

// The platform dialer. A plain value: copy it to change a dial without touching the original.
// address must be an IP literal with a port; networks are tcp, tcp4, tcp6, udp, udp4, udp6.
class SocketDialer final : public NetDialer {
public:
  std::optional<AddrPort> LocalAddr;  // bound before connecting
  // A negative period with KeepAliveConfig.Enable unset turns keep-alive off; a period >= 0
  // without the configuration enables it with that idle time and interval (0: the default).
  std::chrono::nanoseconds KeepAlive{0};
  KeepAliveConfig KeepAliveCfg;
  Control ControlContext;
  bool MultipathTCP = false;  // IPPROTO_MPTCP, plain TCP when the kernel has none

  Task<Result<NetConnPtr>> DialContext(const Context& ctx, std::string network,
                                       std::string address) const override;
  // TCP Fast Open: connects with TCP_FASTOPEN_CONNECT and sends first with the connection
  // request when the kernel holds a cookie for the peer (a normal handshake otherwise).
  Task<Result<NetConnPtr>> DialTFO(const Context& ctx, std::string network, std::string address,
                                   std::span<const std::byte> first) const;
};

class ListenConfig {
public:
  Control ControlContext;
  std::chrono::nanoseconds KeepAlive{0};
  KeepAliveConfig KeepAliveCfg;

  // A UDP socket bound to address ("" or ":0" for any). A wildcard on "udp" is a dual-stack
  // IPv6 socket when the machine has IPv6.
  Task<Result<NetPacketConnPtr>> ListenPacket(const Context& ctx, std::string network,
                                              std::string address) const;
  // The same, on ex, for callers outside a coroutine (opening the socket never waits).
  Result<std::unique_ptr<UdpConn>> ListenPacketOn(asio::any_io_executor ex, const Context& ctx,
                                                  std::string_view network, std::string_view address) const;
};

// Capabilities, answered once from the running kernel.
bool SupportsTCPFastOpenConnect();

// Puts the keep-alive settings of a dialer or listen configuration on a TCP socket.
Result<void> ApplyKeepAlive(int fd, std::chrono::nanoseconds period, const KeepAliveConfig& cfg);

}  // namespace lunvo::common::sockopt
