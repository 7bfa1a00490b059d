#pragma once
// What every network stack of the adapter shares: the adapter's descriptor as the engine writes
// to it, and the datagram path (UDP to the handler, ICMP echoes answered or relayed), which the
// engine serves itself whatever stack carries the streams.

#include <atomic>
#include <functional>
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

// Reads one queue of the adapter on an io thread: it waits there until the queue is readable,
// reads the frames queued (at most a batch, then the thread's other work gets its turn) and
// hands each to onFrame, on that io thread. The descriptor is the reader's own. Stop ends the
// reading and closes the descriptor on its io thread; a caller off the io threads waits for
// that (at most 2 s), so no frame is handed on once Stop returns to it.
class QueueReader {
public:
  using OnFrame = std::function<void(std::span<uint8_t> frame)>;
  QueueReader(int fd, OnFrame onFrame, std::function<void(const Error&)> onError);
  ~QueueReader();
  Result<void> Start();
  void Stop();

private:
  struct Loop;
  static Task<void> run(std::shared_ptr<Loop> l);
  int fd_;
  OnFrame onFrame_;
  std::function<void(const Error&)> onError_;
  std::shared_ptr<Loop> loop_;
  std::atomic<bool> stopped_{false};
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
