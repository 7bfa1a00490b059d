#pragma once
// The socket-level steps of a dial: binding an outgoing socket to a network interface so that
// traffic leaves by that interface (and does not loop back into the engine's own TUN device),
// and putting the routing mark on it. On Linux the binding is SO_BINDTOIFINDEX (SO_BINDTODEVICE
// on kernels without it) and the mark is SO_MARK.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/addr.h"
#include "common/sockopt/socket_dialer.h"

namespace lunvo::component::dialer {

using common::sockopt::Control;
using common::sockopt::ListenConfig;
using common::sockopt::SocketDialer;

// Binds every socket of the dialer to the interface by index. The interface table's error
// ("interface not found", or its build error) is returned and nothing is installed.
Result<void> bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view network,
                               const IpAddr& destination);
// The same for listen sockets; gives address back unchanged.
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                            std::string_view network, std::string address,
                                            const AddrPort& remote);
// Binding by the interface's local address: only towards global unicast destinations.
Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view network,
                                       const IpAddr& destination);
// Gives the local address to bind in place of address (its port kept).
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                                    std::string_view network, std::string address,
                                                    const AddrPort& remote);
// The interface's address of the network's family (the one containing destination when there
// is one) with port, as a TCP or UDP address; "addr not found" for other networks.
Result<Addr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                          const IpAddr& destination, uint16_t port);

// Routing mark: SO_MARK on every socket; a socket that refuses it (no CAP_NET_ADMIN) is used
// unmarked after a warning printed once per process.
void bindMarkToDialer(int32_t mark, SocketDialer& d, std::string_view network, const IpAddr& destination);
void bindMarkToListenConfig(int32_t mark, ListenConfig& lc, std::string_view network, std::string_view address);
void printMarkWarn();

// ---- building blocks, exposed for the tests ----

// True when the control must leave the socket alone: the address text parses as IP and port
// and that IP is not a global unicast address. A text that does not parse is bound.
bool skipIfaceBinding(std::string_view address);
// The control that binds a socket to the interface.
Control bindControl(int ifIndex, std::string ifName);
// Chains ctrl after the control the dialer or listen configuration already has.
void addControlToDialer(SocketDialer& d, Control ctrl);
void addControlToListenConfig(ListenConfig& lc, Control ctrl);

}  // namespace lunvo::component::dialer
