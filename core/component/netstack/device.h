#pragma once
// The user-space TCP/IP stack of a layer-3 adapter: it holds the tunnel's local addresses, opens
// the TCP connections and UDP sockets the engine asks for, and trades whole IP packets with the
// tunnel (ReadPacket gives what the stack sends, WritePacket takes what the tunnel delivers).
//
// Each device runs its own private copy of lwIP (component/lwip), so no two devices, and no
// device and the TUN inbound, share any state. The copy is driven without lwIP's thread: every
// call into it, its timers included, runs on the device's executor (one io thread's; any
// executor that more than one thread runs is given a strand), so nothing blocks and nothing
// locks. Closing the device resets every connection and socket and removes
// the interface; once the last connection made from it is gone, the copy goes back to the pool
// for the next device (configuration reloads rebuild adapters).

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/addr.h"
#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"

namespace lunvo::component::netstack {

class Device {
public:
  // prefixes: the tunnel's local addresses (at most one IPv4 and one IPv6 is used: the first of
  // each family). mtu: the tunnel's.
  static Result<std::shared_ptr<Device>> New(asio::any_io_executor ex, std::vector<Prefix> prefixes, uint32_t mtu);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Brings the interface up and starts lwIP's timers; idempotent.
  Result<void> Start();

  // A TCP connection to dst (an IP address and port) from the local address of its family.
  // network is "tcp", "tcp4" or "tcp6".
  Task<Result<NetConnPtr>> DialContext(std::string_view network, AddrPort dst);
  // A UDP socket for traffic to dst's family (IPv4 first when dst has no address), bound to the
  // local address and port (0: a free one, as the engine's sockets take).
  Task<Result<NetPacketConnPtr>> ListenPacket(AddrPort dst, uint16_t port = 0);
  // Accepts TCP connections to port on the local addresses (for peers that call in).
  class Listener {
  public:
    virtual ~Listener() = default;
    virtual Task<Result<NetConnPtr>> Accept() = 0;
    virtual void Close() = 0;
  };
  Task<Result<std::unique_ptr<Listener>>> ListenTCP(uint16_t port);

  // The next IP packet the stack sends; fails once the device is closed.
  Task<Result<std::vector<uint8_t>>> ReadPacket();
  // An IP packet from the tunnel; packets that are not for this stack are dropped.
  void WritePacket(std::span<const uint8_t> packet);

  // Resets every connection and socket; later calls fail. Idempotent.
  void Close();

  const std::vector<Prefix>& Prefixes() const;
  uint32_t MTU() const;

  struct State;

private:
  explicit Device(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace lunvo::component::netstack
