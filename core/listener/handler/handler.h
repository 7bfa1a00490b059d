#pragma once
// The one hand-off from a network stack or protocol server to the dispatcher: a decoded stream
// or datagram with its source and destination becomes a Metadata (the inbound's kind and
// additions applied) and goes to the Tunnel. Replies to datagrams go back through the writer of
// the association that received them.

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/base/addr.h"
#include "common/base/error.h"
#include "common/base/netconn.h"
#include "constant/inbound_type.h"
#include "constant/tunnel.h"
#include "constant/udp_packet.h"

namespace lunvo::listener::handler {

struct ListenerConfig {
  constant::Tunnel* Tunnel = nullptr;  // outlives the handler
  constant::Type Type = constant::Type::HTTP;
  adapter::inbound::Additions Additions;
  // Kept for servers with association tables of their own; the handler does not read it.
  std::chrono::nanoseconds UDPTimeout{0};
};

// The writer of one association, shared by all its packets: replies go through it until the
// association ends and Forget() is called, after which they are dropped.
class PacketWriter {
public:
  explicit PacketWriter(constant::WriteBackPtr writer) : writer_(std::move(writer)) {}
  void Forget();
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from);

private:
  std::mutex mu_;
  constant::WriteBackPtr writer_;
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

class ListenerHandler {
public:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}
  const ListenerConfig& Config() const { return config_; }

  // One stream; src and dst are IP or domain addresses with ports.
  void NewConnection(NetConnPtr&& conn, const Addr& src, const Addr& dst);
  // One datagram. inAddr is the inbound's own address (may be unset).
  void NewPacket(std::vector<std::byte> payload, const Addr& src, const Addr& dst, const Addr& inAddr,
                 PacketWriterPtr writer);
  // Logs "<kind> listener get error: <error>" at warning level.
  void NewError(const Error& err) const;

  // The metadata NewConnection and NewPacket hand over (exposed for their callers' tests).
  constant::MetadataPtr BuildMetadata(constant::NetWork network, const Addr& src, const Addr& dst,
                                      const Addr& inAddr) const;

private:
  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// Multiplex options are set up with the protocol servers; this build has none to fail on.
Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config);

// True for a time-out, end of stream, a closed or reset connection, a cancellation and an
// expired deadline: the ordinary ways an association ends.
bool ShouldIgnorePacketError(const Error& err);

}  // namespace lunvo::listener::handler
