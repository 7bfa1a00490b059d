#pragma once
// The WireGuard engine device: peers configured through the configuration text, a client bind
// over one datagram connection, a packet device on the tunnel side (whole IP packets), and the
// protocol's timers. Every step runs on the bind connection's executor: no thread of its own.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/async.h"
#include "common/base/channel.h"
#include "common/base/clock.h"
#include "common/base/netconn.h"
#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/config.h"
#include "transport/wireguard/noise.h"

namespace lunvo::transport::wireguard {

// The tunnel side: the stack writes outgoing IP packets and reads incoming ones.
class PacketDevice {
public:
  virtual ~PacketDevice() = default;
  // The next packet to send through the tunnel; fails once the device is closed.
  virtual Task<Result<std::vector<uint8_t>>> ReadOutgoing() = 0;
  // A packet that came out of the tunnel.
  virtual void DeliverIncoming(std::vector<uint8_t> packet) = 0;
  virtual void Close() = 0;
};

// A packet device in memory: the test or the owner pushes outgoing packets and awaits incoming.
class MemoryPacketDevice final : public PacketDevice {
public:
  explicit MemoryPacketDevice(asio::any_io_executor ex, std::size_t capacity = 256);
  Task<Result<std::vector<uint8_t>>> ReadOutgoing() override;
  void DeliverIncoming(std::vector<uint8_t> packet) override;
  void Close() override;
  // The owner's side.
  bool Send(std::vector<uint8_t> packet);
  Task<Result<std::vector<uint8_t>>> Receive();

private:
  Channel<std::vector<uint8_t>> out_, in_;
};

// The protocol's times; tests shorten them, or move a clock of their own by hand (none: the
// steady clock).
struct Timers {
  std::chrono::milliseconds rekey_after{120'000};
  std::chrono::milliseconds reject_after{180'000};
  std::chrono::milliseconds rekey_timeout{5'000};
  std::chrono::milliseconds rekey_attempt{90'000};
  std::chrono::milliseconds keepalive{10'000};
  std::chrono::milliseconds tick{100};
  uint64_t rekey_after_messages = uint64_t(1) << 60;
  std::shared_ptr<const lunvo::Clock> clock;
};

// The client bind: one datagram connection; in connected mode every message goes to the
// connect address. The 3 reserved bytes of a peer endpoint are written into bytes 1..3 of each
// message sent to it and cleared in each message received from it.
struct BindOptions {
  NetPacketConnPtr conn;
  std::optional<AddrPort> connect;
  std::map<AddrPort, std::array<uint8_t, 3>> reserved;
  std::optional<std::array<uint8_t, 3>> default_reserved;  // for endpoints not in the table
  bool reserved_handling = true;  // off: bytes 1..3 pass unchanged both ways
  bool amnezia = false;           // the AmneziaWG engine (reserved handling off)
  // Told of every failed read or write of the connection while the device is open.
  std::function<void(const Error&)> on_error;
};

class Device : public std::enable_shared_from_this<Device> {
public:
  static std::shared_ptr<Device> Create(std::shared_ptr<PacketDevice> tun, BindOptions bind, Timers timers = {});
  ~Device();
  // Applies a configuration text; the first one with a private key starts the device.
  Result<> IpcSet(std::string_view text);
  void SetConnectAddr(const AddrPort& ap);
  void SetReserved(const AddrPort& ap, std::array<uint8_t, 3> bytes);
  void ClearReserved();
  void Close();

  struct PeerStats {
    uint64_t handshakes = 0;
    uint64_t rx_packets = 0;
    uint64_t tx_packets = 0;
    bool has_session = false;
  };
  std::optional<PeerStats> Stats(std::size_t peer) const;

private:
  struct Peer;
  Device(std::shared_ptr<PacketDevice> tun, BindOptions bind, Timers timers);
  Task<void> receiveLoop();
  Task<void> tunLoop();
  Task<void> tickLoop();
  Clock::time_point now() const { return timers_.clock ? timers_.clock->Mono() : Clock::now(); }
  // Under mu_: build messages to send (queued in outbox_), flushed by flush().
  void sendPacketLocked(Peer& p, std::vector<uint8_t> packet, Clock::time_point now);
  void initiateLocked(Peer& p, Clock::time_point now, bool retry);
  void sendTransportLocked(Peer& p, std::span<const uint8_t> packet, Clock::time_point now);
  void handleLocked(std::vector<uint8_t> msg, const AddrPort& from, Clock::time_point now);
  void timersLocked(Peer& p, Clock::time_point now);
  // The message's disguised header (AmneziaWG), before any MAC is computed over it.
  void setHeaderLocked(std::vector<uint8_t>& msg, MessageType kind);
  void queueLocked(Peer& p, std::vector<uint8_t> msg, MessageType kind);
  Task<void> flush();
  void rebuildLocked();
  uint32_t newIndexLocked();

  asio::any_io_executor ex_;
  std::shared_ptr<PacketDevice> tun_;
  NetPacketConnPtr conn_;
  Timers timers_;
  mutable std::mutex mu_;
  bool started_ = false, closed_ = false;
  std::optional<AddrPort> connect_;
  std::map<AddrPort, std::array<uint8_t, 3>> reserved_;
  std::optional<std::array<uint8_t, 3>> default_reserved_;
  bool reserved_handling_ = true, amnezia_ = false;
  std::function<void(const Error&)> on_error_;
  DeviceConfig cfg_;
  StaticIdentity self_{};
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unique_ptr<AllowedIps> routes_;
  std::optional<Obfuscator> obfuscator_;  // AmneziaWG; reserved bytes are not used then
  std::deque<std::pair<std::vector<uint8_t>, AddrPort>> outbox_;
};

}  // namespace lunvo::transport::wireguard
