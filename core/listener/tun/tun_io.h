#pragma once
// What every network stack of the adapter shares: the adapter's descriptor as the engine writes
// to it, and the datagram path (UDP to the handler, ICMP echoes answered or relayed), which the
// engine serves itself whatever stack carries the streams.

#include <atomic>
#include <functional>
#include <thread>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "common/base/async.h"
#include "listener/tun/packet.h"
#include "listener/tun/tun_handler.h"
#include "listener/tun/vnet.h"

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
  // One packet behind the given virtio-net header (offload on only).
  bool Write(std::span<const uint8_t> packet, const VnetHdr& hdr);
  // A frame as read from the adapter (its virtio-net header included when offload is on).
  bool WriteFrame(std::span<const uint8_t> frame);
  void Close();

private:
  std::shared_mutex mu_;
  int fd_;
  bool vnet_;
};

struct DatagramOptions {
  // An association that neither sends nor receives for this long is gone: replies that come
  // later are dropped, and the client's next datagram starts a new one.
  std::chrono::seconds UDPTimeout{300};
  // On: one association per client address and port, and replies keep the address they come
  // from. Off: one per client and destination, and replies appear to come from the destination
  // (what a connected socket of the client expects).
  bool EndpointIndependentNat = false;
};

// Wakes a thread that sleeps on the eventfd wake (when it has one).
void Wake(int wake);
// Ends a stack thread that was told to stop: wakes it, then joins it, or lets it go when the
// call comes from the thread itself.
void WakeAndJoin(int wake, std::thread& thread);

// A thread that reads one queue of the adapter: it sleeps in poll(2), so the kernel wakes it
// straight from the adapter, reads every frame queued and hands each to onFrame (on this
// thread). Stop ends and joins it; the descriptor is the reader's own and closed with it.
class QueueReader {
public:
  using OnFrame = std::function<void(std::span<uint8_t> frame)>;
  QueueReader(int fd, OnFrame onFrame, std::function<void(const Error&)> onError);
  ~QueueReader();
  Result<void> Start();
  void Stop();

private:
  void run();
  int fd_;
  int wake_ = -1;
  OnFrame onFrame_;
  std::function<void(const Error&)> onError_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// UDP datagrams and ICMP echoes read from the adapter.
class DatagramPath : public std::enable_shared_from_this<DatagramPath> {
public:
  DatagramPath(std::shared_ptr<TunIO> io, TunHandlerPtr handler, DatagramOptions options = {})
      : io_(std::move(io)), handler_(std::move(handler)), options_(options) {}
  // packet: one IP packet, p its parse (UDP, ICMP or ICMPv6; anything else is ignored).
  void Handle(std::span<const uint8_t> packet, const ParsedPacket& p);
  // Associations held now (tests).
  size_t Associations();

private:
  struct Association {
    handler::PacketWriterPtr writer;
    std::shared_ptr<std::atomic<int64_t>> lastActive;  // steady-clock nanoseconds
  };
  handler::PacketWriterPtr association(const AddrPort& src, const AddrPort& dst);
  // Whether src has a live association with dst (endpoint-dependent keys); refreshes it.
  bool touchAssociation(const AddrPort& src, const AddrPort& dst, int64_t now);
  static Task<void> pingDirect(std::shared_ptr<DatagramPath> self, ParsedPacket p, std::vector<uint8_t> message);

  std::shared_ptr<TunIO> io_;
  TunHandlerPtr handler_;
  DatagramOptions options_;
  std::atomic<int> directPings_{0};
  std::mutex mu_;
  std::unordered_map<std::string, Association> associations_;  // mu_
  int64_t lastSweep_ = 0;                                      // mu_
};

}  // namespace lunvo::listener::tun
