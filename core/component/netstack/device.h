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
//
// A promiscuous device (NewPromiscuous, the TUN inbound's stack) has no addresses of its own: it
// accepts TCP to any destination address and port and hands each stream out with its source and
// destination; it sends TCP only. lwIP's interface takes a packet only when it is addressed to
// the interface's own address, so just before each packet goes in its destination is written
// into the interface (a plain field write: lwIP's address-change call would abort every
// connection on the old address); connections are matched by their own four addresses, so the
// interface's current address matters to nothing else. A listener on the any-address is opened
// on each new SYN's destination port and kept while the device runs; a connection it accepts is
// bound to the address and port the client asked for, so every reply leaves with the right source.

#include <cstdint>
#include <functional>
#include <string>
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

  // Called on the device's executor for each stream a promiscuous device accepts.
  using Accept = std::function<void(NetConnPtr conn, const AddrPort& src, const AddrPort& dst)>;
  struct PromiscuousOptions {
    uint32_t mtu = 1500;
    Accept accept;
    // What the errors of its streams name ("read <name>: i/o timeout").
    std::string streamName = "tcp";
  };
  // A device that accepts TCP to any address and port (see above). Dials, UDP sockets and
  // listeners are refused: it has no address to send from.
  static Result<std::shared_ptr<Device>> NewPromiscuous(asio::any_io_executor ex, PromiscuousOptions options);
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

  // From here on, the packets the stack sends go to output, on the device's executor, instead of
  // ReadPacket's queue; flush (if any) follows each stretch of work that may have sent some (a
  // batch of packets in, a stream's call, the timers), so output may hold packets back until
  // then. Set before Start.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  void SetOutput(Output output, std::function<void()> flush = {});

  // The next IP packet the stack sends; fails once the device is closed.
  Task<Result<std::vector<uint8_t>>> ReadPacket();
  // An IP packet from the tunnel; packets that are not for this stack are dropped.
  void WritePacket(std::span<const uint8_t> packet);
  // Several packets; called on the device's executor (where lwIP runs), they go in before it
  // returns, and what the stack answers is sent (and flushed) by then; from anywhere else they
  // are copied and posted there.
  void WritePackets(std::span<const std::span<const uint8_t>> packets);
  // The same, where checksummed[i] non-zero says the caller has just computed and written
  // packet i's IPv4 header and TCP checksums itself (it finished a packet an adapter's offload
  // left partial): the stack takes such a packet without summing it again. Every other packet
  // (a zero flag, or none) is checked as usual, and one that fails is dropped.
  void WritePackets(std::span<const std::span<const uint8_t>> packets, std::span<const uint8_t> checksummed);
  // Whether the calling thread runs the device's executor now.
  bool OnExecutor() const;

  // Resets every connection and socket (before it returns when called on the device's
  // executor, else posted there); later calls fail. Idempotent.
  void Close();

  const std::vector<Prefix>& Prefixes() const;
  uint32_t MTU() const;
  // The ports a promiscuous device has a listener on (any thread).
  size_t ListenerCount() const;

  struct State;

private:
  explicit Device(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace lunvo::component::netstack
