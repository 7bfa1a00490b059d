#include "listener/tun/tun_handler.h"

#include <chrono>

#include "component/resolver/resolver.h"
#include "log/log.h"

namespace lunvo::listener::tun {
namespace {
using namespace std::chrono_literals;

Task<void> relayDnsConn(NetConnPtr conn) {
  Context ctx = Context::Background();  // named: no temporaries with destructors inside co_await
  auto r = co_await component::resolver::RelayDnsConn(ctx, std::move(conn), 10s);
  if (!r) log::Debugln("[DNS] hijack tcp relay ended: {}", r.error().message());
}

bool inAny(const std::vector<Prefix>& prefixes, const IpAddr& ip) {
  for (const auto& p : prefixes) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

TunHandler::TunHandler(handler::ListenerHandlerPtr shared, std::vector<AddrPort> dnsAddrPorts,
                       std::vector<Prefix> inet4, std::vector<Prefix> inet6, bool disableICMPForwarding,
                       std::vector<IpAddr> loopback)
    : shared_(std::move(shared)),
      dnsAddrPorts_(std::move(dnsAddrPorts)),
      inet4_(std::move(inet4)),
      inet6_(std::move(inet6)),
      disableICMPForwarding_(disableICMPForwarding),
      loopback_(std::move(loopback)) {
  for (auto& ip : loopback_) ip = ip.Unmap();
}

bool TunHandler::ShouldHijackDns(const AddrPort& dst) const {
  AddrPort d(dst.Addr().Unmap(), dst.Port());
  for (const auto& entry : dnsAddrPorts_) {
    if (entry == d) return true;
    if (entry.Addr().IsUnspecified() && d.Port() == 53) return true;
  }
  return false;
}

void TunHandler::NewConnection(NetConnPtr&& conn, const AddrPort& src, const AddrPort& dst) {
  // Tested before the loopback list, so a stream to port 53 of a loopback address is answered as
  // DNS when an entry matches it.
  if (ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack tcp:{}", dst.String());
    asio::co_spawn(DefaultRuntime().executor(), relayDnsConn(std::move(conn)), logOnError);
    return;
  }
  const IpAddr to = dst.Addr().Unmap();
  for (const auto& ip : loopback_) {
    if (ip == to) {
      // The client reaches a service of its own machine through this address.
      const AddrPort back(src.Addr(), dst.Port());
      log::Debugln("[TUN] loopback {} => {}", dst.String(), back.String());
      shared_->NewConnection(std::move(conn), Addr::Tcp(src), Addr::Tcp(back));
      return;
    }
  }
  shared_->NewConnection(std::move(conn), Addr::Tcp(src), Addr::Tcp(dst));
}

void TunHandler::NewPacket(std::vector<std::byte> payload, const AddrPort& src, const AddrPort& dst,
                           handler::PacketWriterPtr writer) {
  if (ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack udp:{} from {}", dst.String(), src.String());
    // The reply is sent as coming from dst, the server the client asked, even though the engine
    // produced it.
    asio::co_spawn(DefaultRuntime().executor(),
                   RelayDnsPacket(std::move(payload), kDnsReplyLimit, std::move(writer), Addr::Udp(dst)), logOnError);
    return;
  }
  shared_->NewPacket(std::move(payload), Addr::Udp(src), Addr::Udp(dst), Addr(), std::move(writer));
}

bool TunHandler::AnswerEchoLocally(const AddrPort& src, const AddrPort& dst) const {
  const IpAddr ip = dst.Addr().Unmap();
  const bool local = disableICMPForwarding_ || inAny(inet4_, ip) || inAny(inet6_, ip) ||
                     component::resolver::IsFakeIP(ip);
  if (local) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", ip.Is4() ? "icmp" : "icmpv6", src.Addr().String(),
                ip.String());
  } else {
    log::Infoln("[ICMP] {} {} --> {} using DIRECT", ip.Is4() ? "icmp" : "icmpv6", src.Addr().String(), ip.String());
  }
  return local;
}

Task<void> RelayDnsPacket(std::vector<std::byte> query, size_t limit, handler::PacketWriterPtr writer, Addr from) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  std::vector<uint8_t> msg(query.size());
  if (!query.empty()) std::memcpy(msg.data(), query.data(), query.size());
  // The swap frees the original bytes now; otherwise they would stay in the coroutine frame until
  // the relay ends.
  std::vector<std::byte>().swap(query);
  auto reply = co_await component::resolver::RelayDnsPacket(ctx, std::move(msg), limit);
  if (!reply) {
    log::Debugln("[DNS] hijack udp relay failed: {}", reply.error().message());
    co_return;
  }
  // The resolver is given the limit too; this cut keeps the bound whatever length comes back.
  if (reply->size() > limit) reply->resize(limit);
  auto bytes = std::as_bytes(std::span(*reply));
  auto w = co_await writer->WriteBack(bytes, from);
  if (!w) log::Debugln("[DNS] hijack udp reply dropped: {}", w.error().message());
}

}  // namespace lunvo::listener::tun
