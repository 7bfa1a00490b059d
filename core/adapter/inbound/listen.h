#pragma once
// The process-wide inbound listen settings (TCP Fast Open, Multipath TCP, keep-alive) and the
// listening functions that apply them, used by every inbound listener and the DNS server.

#include <string>
#include <string_view>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/base/socket_conn.h"

namespace lunvo::adapter::inbound {

// Inbound TCP Fast Open: off until switched on.
void SetTfo(bool open);
bool Tfo();
// Inbound Multipath TCP: on by default for listening sockets (plain TCP where the kernel has none).
void SetMPTCP(bool open);
bool MPTCP();

// For the networks ip, ip4, ip6, tcp, tcp4, tcp6, udp, udp4 and udp6: the host "localhost"
// becomes ::1 (ip6, tcp6, udp6) or 127.0.0.1 (the others); any other non-empty host must be an
// IP literal, else "invalid network address: <address>". Other networks, addresses that do not
// split into host and port, and empty hosts pass unchanged.
Result<std::string> preResolve(std::string_view network, std::string_view address);

// A TCP listener (network tcp, tcp4 or tcp6) with the shared listen settings: server-side TCP
// Fast Open when on, Multipath TCP as set, keep-alive on every accepted connection. An empty
// host listens on every address.
Task<Result<NetListenerPtr>> ListenContext(Context ctx, std::string network, std::string address);
// A UDP socket (udp, udp4, udp6) with the shared listen configuration.
Task<Result<NetPacketConnPtr>> ListenPacketContext(Context ctx, std::string network, std::string address);

// The two above for callers outside a coroutine (the listeners' constructors): the socket is
// opened at once and served on ex; nothing here waits.
Result<NetListenerPtr> Listen(asio::any_io_executor ex, const Context& ctx, std::string_view network,
                              std::string_view address);
// reuseAddr: a socket of the same address that is still closing (closing finishes on the socket's
// executor) does not keep this one from binding.
Result<std::unique_ptr<UdpConn>> ListenPacket(asio::any_io_executor ex, const Context& ctx, std::string_view network,
                                              std::string_view address, bool reuseAddr = false);

// The REST controller's named pipe exists only where the platform has named pipes; here it
// fails with "not supported on this platform".
Result<NetListenerPtr> ListenNamedPipe(std::string_view path);

// Where a server runs its accept loops, one on each: Accept called on one of these executors
// takes a connection that is served on that same executor, with no hop between threads. A TCP
// listener of Listen made on a runtime's executor gives that runtime's io threads; any other
// listener its own executor alone.
std::vector<asio::any_io_executor> AcceptExecutors(const NetListener& l);

}  // namespace lunvo::adapter::inbound
