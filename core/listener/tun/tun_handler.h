#pragma once
// What the TUN inbound does with each flow its network stack produces: DNS sent to a hijacked
// address is answered by the engine's DNS service, every other stream and datagram goes to the
// dispatcher through the shared inbound handler, and an ICMP echo is either answered locally or
// relayed to its real destination.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/base/addr.h"
#include "common/base/async.h"
#include "common/base/netip.h"
#include "constant/udp_packet.h"
#include "listener/handler/handler.h"

namespace lunvo::listener::tun {

// DNS replies over UDP are cut to this size.
inline constexpr size_t kDnsReplyLimit = 2048;

class TunHandler {
public:
  // loopback: addresses whose streams go back to the client's own address (same port).
  TunHandler(handler::ListenerHandlerPtr shared, std::vector<AddrPort> dnsAddrPorts, std::vector<Prefix> inet4,
             std::vector<Prefix> inet6, bool disableICMPForwarding, std::vector<IpAddr> loopback = {});

  // True when dst equals a hijack entry, or an entry's address is unspecified and dst's port is 53.
  bool ShouldHijackDns(const AddrPort& dst) const;

  // One accepted stream from src to dst; to a loopback address it goes to src's address instead.
  void NewConnection(NetConnPtr&& conn, const AddrPort& src, const AddrPort& dst);
  // One datagram; replies go through writer, which makes them appear to come from their source.
  void NewPacket(std::vector<std::byte> payload, const AddrPort& src, const AddrPort& dst,
                 handler::PacketWriterPtr writer);
  // For an ICMP echo from src to dst: true when the stack answers it itself.
  bool AnswerEchoLocally(const AddrPort& src, const AddrPort& dst) const;
  void NewError(const Error& err) const { shared_->NewError(err); }

  const handler::ListenerHandler& Shared() const { return *shared_; }

private:
  handler::ListenerHandlerPtr shared_;
  std::vector<AddrPort> dnsAddrPorts_;
  std::vector<Prefix> inet4_;
  std::vector<Prefix> inet6_;
  bool disableICMPForwarding_;
  std::vector<IpAddr> loopback_;
};
using TunHandlerPtr = std::shared_ptr<TunHandler>;

// Answers one DNS query with the engine's DNS service (5 s at most; the reply cut to limit
// bytes) and writes the reply through writer as coming from `from`. Nothing is sent when the
// query cannot be answered or the writer is gone.
Task<void> RelayDnsPacket(std::vector<std::byte> query, size_t limit, handler::PacketWriterPtr writer, Addr from);

}  // namespace lunvo::listener::tun
