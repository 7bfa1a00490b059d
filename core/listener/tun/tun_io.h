#pragma once
// What every network stack of the adapter shares: the adapter's descriptor as the engine writes
// to it, and the datagram path (UDP to the handler, ICMP echoes answered or relayed), which the
// engine serves itself whatever stack carries the streams.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "common/base/async.h"
#include "listener/tun/packet.h"
#include "listener/tun/tun_handler.h"

namespace lunvo::listener::tun {

// The adapter's descriptor, shared by the reader, the writers and the replies still in flight.
class TunIO {
public:
  TunIO(int fd, bool vnet) : fd_(fd), vnet_(vnet) {}
  ~TunIO() { Close(); }
  bool Vnet() const { return vnet_; }
  // One packet the engine made; the adapter never makes a writer wait, so this is one system
  // call. With offload on it goes behind an empty virtio-net header (nothing to offload).
  bool Write(std::span<const uint8_t> packet);
  // A frame as read from the adapter (its virtio-net header included when offload is on).
  bool WriteFrame(std::span<const uint8_t> frame);
  void Close();

private:
  std::shared_mutex mu_;
  int fd_;
  bool vnet_;
};

// UDP datagrams and ICMP echoes read from the adapter.
class DatagramPath : public std::enable_shared_from_this<DatagramPath> {
public:
  DatagramPath(std::shared_ptr<TunIO> io, TunHandlerPtr handler) : io_(std::move(io)), handler_(std::move(handler)) {}
  // packet: one IP packet, p its parse (UDP, ICMP or ICMPv6; anything else is ignored).
  void Handle(std::span<const uint8_t> packet, const ParsedPacket& p);

private:
  static Task<void> pingDirect(std::shared_ptr<DatagramPath> self, ParsedPacket p, std::vector<uint8_t> message);

  std::shared_ptr<TunIO> io_;
  TunHandlerPtr handler_;
  std::atomic<int> directPings_{0};
};

}  // namespace lunvo::listener::tun
