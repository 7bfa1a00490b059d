#pragma once
// The one hand-off from a network stack or protocol server to the dispatcher: a decoded stream
// or datagram with its source and destination becomes a Metadata (the inbound's kind and
// additions applied) and goes to the Tunnel. Replies to datagrams go back through the writer of
// the association that received them.

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/base/addr.h"
#include "common/base/error.h"
#include "common/base/netconn.h"
#include "constant/inbound_type.h"
#include "constant/tunnel.h"
#include "constant/udp_packet.h"

namespace lunvo::listener::handler {

// The reserved destinations by which multiplexing and UDP-over-TCP clients mark their streams
// (exact byte strings, published by the protocols).
inline constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa";
inline constexpr std::string_view kMuxCoolDestination = "v1.mux.cool";
inline constexpr std::string_view kUoTLegacyDestination = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTDestination = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";
// True for the four stream reserved names (not the packet-address one).
bool IsSpecialFqdn(std::string_view host);

struct BrutalOptions {
  bool Enabled = false;
  std::string Up, Down;  // bandwidth texts
};
// Settings of the multiplex service behind kMuxDestination.
struct MuxOption {
  bool Padding = false;  // refuse sessions that do not ask for padding
  BrutalOptions Brutal;
};

// What a server knows of one stream or association beyond its addresses: additions of the
// listener it came through, the inbound address to report, and the user it authenticated (an
// InUser addition is added for it).
struct ConnContext {
  adapter::inbound::Additions Additions;
  Addr InAddr;
  std::string User;
};

struct ListenerConfig {
  constant::Tunnel* Tunnel = nullptr;  // outlives the handler
  constant::Type Type = constant::Type::HTTP;
  adapter::inbound::Additions Additions;
  // Kept for servers with association tables of their own; the handler does not read it.
  std::chrono::nanoseconds UDPTimeout{0};
  handler::MuxOption MuxOption;
};

// The writer of one association, shared by all its packets: replies go through it until the
// association ends and Forget() is called, after which they are dropped.
class PacketWriter {
public:
  explicit PacketWriter(constant::WriteBackPtr writer) : writer_(std::move(writer)) {}
  // A writer whose late replies fail with "writeBack to closed connection" (wrapping
  // errors::NetClosed()), as the protocol servers' associations report them.
  PacketWriter(constant::WriteBackPtr writer, bool named) : writer_(std::move(writer)), named_(named) {}
  void Forget();
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from);

private:
  std::mutex mu_;
  constant::WriteBackPtr writer_;
  bool named_ = false;
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
public:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}
  const ListenerConfig& Config() const { return config_; }

  // One stream; src and dst are IP or domain addresses with ports. A stream to one of the
  // reserved names is unwrapped (multiplexed session, UDP over TCP) on a task of its own; its
  // failures are logged through NewError.
  void NewConnection(NetConnPtr&& conn, const Addr& src, const Addr& dst);
  void NewConnection(NetConnPtr&& conn, const Addr& src, const Addr& dst, const ConnContext& ctx);
  // One packet association, until its first read error (an ordinary end gives no error). Every
  // packet gets a source that names the association, so two associations of one client never
  // share a mapping. A destination named kPacketAddrDestination reads each packet's own.
  Task<Result<void>> NewPacketConnection(NetPacketConnPtr conn, Addr src, Addr dst, ConnContext ctx = {});
  // The reserved-name dispatch; "not special fqdn" for any other destination. Runs until the
  // session or association ends; conn is closed when it returns.
  Task<Result<void>> ParseSpecialFqdn(NetConnPtr conn, Addr src, Addr dst, ConnContext ctx);
  // A stream to target (an IP or a name with its port). A reserved name is unwrapped here (a
  // failure closes the stream silently); every other stream goes to the dispatcher with the
  // further additions applied after the listener's.
  Task<void> HandleSocket(Addr target, NetConnPtr conn, adapter::inbound::Additions more = {});
  // One datagram. inAddr is the inbound's own address (may be unset).
  void NewPacket(std::vector<std::byte> payload, const Addr& src, const Addr& dst, const Addr& inAddr,
                 PacketWriterPtr writer);
  // Logs "<kind> listener get error: <error>" at warning level.
  void NewError(const Error& err) const;

  // The metadata NewConnection and NewPacket hand over (exposed for their callers' tests).
  constant::MetadataPtr BuildMetadata(constant::NetWork network, const Addr& src, const Addr& dst,
                                      const Addr& inAddr) const;
  constant::MetadataPtr BuildMetadata(constant::NetWork network, const Addr& src, const Addr& dst, const Addr& inAddr,
                                      const ConnContext& ctx) const;

private:
  Task<void> handleSocket(adapter::inbound::ConnMetadata cm, adapter::inbound::Additions more);
  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// Checks the multiplex settings (bandwidth texts of the brutal switch).
Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config);

// True for a time-out, end of stream, a closed or reset connection, a cancellation and an
// expired deadline: the ordinary ways an association ends.
bool ShouldIgnorePacketError(const Error& err);

}  // namespace lunvo::listener::handler
