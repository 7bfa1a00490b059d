#pragma once
// Hysteria v1's client-side UDP port hopping: one packet connection to QUIC whose datagrams go
// to a randomly chosen port of the server's list from a fresh local socket, both changed at
// every hop interval. The socket before the current one keeps receiving until the next hop, so
// answers to datagrams already sent still arrive; whatever port or socket a datagram came
// through, it is reported as coming from the one server address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "transport/hysteria/obfs.h"

namespace lunvo::transport::hysteria {

// How Hysteria reaches the network: the outbound supplies one with every dial.
class PacketDialer {
public:
  virtual ~PacketDialer() = default;
  // The context the QUIC handshake runs under.
  virtual Context GetContext() const = 0;
  // The server's "host:port" resolved.
  virtual Task<Result<AddrPort>> RemoteAddr(std::string address) = 0;
  // A new unconnected UDP socket suited to reach server.
  virtual Task<Result<NetPacketConnPtr>> ListenPacket(AddrPort server) = 0;
};

// A port list: entries separated by ",", each a port (0 to 65,535) or two ports joined by "-"
// (every port between them inclusive, in either order of writing, given ascending). Entries
// keep their order and repeats, so a port listed twice is chosen twice as often. A malformed
// range fails with "invalid port range", any other malformed entry or an empty result with
// "invalid port".
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

// Where the hop task reads the time and how often it looks: tests move a fake clock by hand and
// shorten the look. Without a clock the process clock is read; a look of 0 sleeps until the next
// hop is due.
struct HopTimers {
  std::shared_ptr<const Clock> clock;
  std::chrono::milliseconds tick{0};
};

// Received datagrams wait in one queue of this many for every socket; more are dropped.
inline constexpr size_t kHopQueueCapacity = 1024;

class ObfsUDPHopClientPacketConn final : public NetPacketConn {
public:
  struct State;

  // serverAddr: "host:port" as configured, resolved through the dialer; ports: the server's
  // port list; obfs: applied to every socket, or none. The interval must be positive.
  static Task<Result<std::unique_ptr<ObfsUDPHopClientPacketConn>>> New(std::string serverAddr, std::string ports,
                                                                      Duration hopInterval,
                                                                      std::shared_ptr<const Obfuscator> obfs,
                                                                      std::shared_ptr<PacketDialer> dialer,
                                                                      HopTimers timers = {});
  // The same over a server already resolved, with the port list expanded and an interval drawn
  // afresh between minInterval and maxInterval for every hop (both positive, min <= max). Reads
  // report server itself as their source, so a QUIC connection dialled to server sees one peer.
  static Task<Result<std::unique_ptr<ObfsUDPHopClientPacketConn>>> New(AddrPort server, std::vector<uint16_t> ports,
                                                                      Duration minInterval, Duration maxInterval,
                                                                      std::shared_ptr<const Obfuscator> obfs,
                                                                      std::shared_ptr<PacketDialer> dialer,
                                                                      HopTimers timers = {});
  explicit ObfsUDPHopClientPacketConn(std::shared_ptr<State> s);
  ~ObfsUDPHopClientPacketConn() override;

  // The next queued datagram, cut to buf; its source is always the server address (network
  // "udp-hop"). Waits until a datagram comes or the connection is closed: deadlines have no
  // effect here.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // Sends to the current server port from the current socket; `to` is not used.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override;

  // Socket buffer sizes: set on the sockets now open that allow it (a plain socket, not an
  // obfuscating one) and on every later one at its hop; the current socket's result is given.
  Result<void> SetReadBuffer(int size);
  Result<void> SetWriteBuffer(int size);

  // Datagrams dropped because the queue was full.
  uint64_t DroppedDatagrams() const;

private:
  static std::unique_ptr<ObfsUDPHopClientPacketConn> start(NetPacketConnPtr sock, AddrPort resolved, Addr reported,
                                                           const std::vector<uint16_t>& ports, Duration minInterval,
                                                           Duration maxInterval, std::shared_ptr<const Obfuscator> obfs,
                                                           std::shared_ptr<PacketDialer> dialer, HopTimers timers);
  std::shared_ptr<State> s_;
};

}  // namespace lunvo::transport::hysteria
