#pragma once
// The outbound dialer: the one place where the engine opens sockets towards the network. It
// resolves the host (hosts table, literal, resolver), picks the address family, races the
// addresses (happy-eyeballs, parallel or serial), binds the socket to an outgoing interface,
// applies the engine's keep-alive settings and optionally opens the connection with TCP Fast
// Open or multipath TCP.

#include <memory>
#include <string>
#include <vector>

#include "common/atomic/typed_value.h"
#include "common/atomic/value.h"
#include "component/dialer/options.h"
#include "constant/adapter.h"

namespace lunvo::component::dialer {

// The interface through which traffic to an address should leave (the TUN listener's).
class InterfaceFinder {
public:
  virtual ~InterfaceFinder() = default;
  // Empty when there is no such interface.
  virtual std::string FindInterfaceName(const IpAddr& addr) const = 0;
};
using InterfaceFinderPtr = std::shared_ptr<const InterfaceFinder>;

// Process-wide dial defaults, read lock-free at each dial.
common::atomic::TypedValue<std::string>& GlobalInterfaceName();
// The TUN listener installs its finder by compare-and-swap from none and removes it the same way.
common::atomic::TypedValue<InterfaceFinderPtr>& GlobalInterfaceFinder();
common::atomic::Int32& GlobalRoutingMark();
void SetTcpConcurrent(bool concurrent);
bool GetTcpConcurrent();
// True when the kernel refuses TCP_FASTOPEN_CONNECT: the tfo option is then ignored.
bool TFOUnavailable();

// network: tcp, udp, tcp4, tcp6, udp4, udp6; address: "host:port". ctx bounds resolution and
// connecting.
Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                     std::vector<Option> options = {});
// A UDP socket bound to address ("" or ":0" for any); remote is the peer it will talk to
// (unset when unknown).
Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                            AddrPort remote, std::vector<Option> options = {});

// A stored set of options; a plain value that never changes.
class Dialer final : public constant::Dialer {
public:
  Dialer() = default;
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              AddrPort rAddrPort) override;

  option Opt;
};
Dialer NewDialer(std::vector<Option> options);

// The socket control for the TUN listener's ICMP sockets: interface binding by the global
// interface name or finder, and the global routing mark.
common::sockopt::Control ICMPControl(IpAddr destination);

// Fixed errors.
const Error& ErrNoIPAddress();           // "no ip address"
const Error& ErrInvalidedNetworkStack();  // "invalided network stack"

}  // namespace lunvo::component::dialer
