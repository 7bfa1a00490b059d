#include "listener/mieru/handle.h"

#include "log/log.h"
#include "transport/mieru/packet.h"
#include "transport/socks5/socks5.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::listener::mieru {

namespace mi = transport::mieru;
namespace socks5 = transport::socks5;

namespace {

const socks5::Addr kUnspecifiedBound = {1, 0, 0, 0, 0, 0, 0};

class mieruPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
public:
  mieruPacket(std::shared_ptr<NetConn> assoc, Addr from, std::vector<uint8_t> datagram, size_t payloadAt)
      : assoc_(std::move(assoc)), from_(std::move(from)), datagram_(std::move(datagram)), at_(payloadAt) {}
  std::span<const std::byte> Data() const override {
    // After Drop the buffer is empty while at_ still holds, say, 10. A subspan starting past the
    // end is undefined, so the offset is clamped and Data gives an empty span.
    return std::as_bytes(std::span(datagram_)).subspan(std::min(at_, datagram_.size()));
  }
  void Drop() override {
    datagram_.clear();
    datagram_.shrink_to_fit();
  }
  Addr LocalAddr() const override { return from_; }
  Addr InAddr() const override { return assoc_->LocalAddr(); }
  // The from address goes into the SOCKS5 header, which tells the client who answered. The count
  // returned is that of the payload, without the header.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    auto a = socks5::ParseAddrToSocksAddr(&from);
    if (!a) co_return Fail("address is invalid");
    auto pkt = socks5::EncodeUDPPacket(*a, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!pkt) co_return Fail(pkt.error());
    auto w = co_await mi::WriteTunnelDatagram(*assoc_, *pkt);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

private:
  std::shared_ptr<NetConn> assoc_;
  Addr from_;
  std::vector<uint8_t> datagram_;
  size_t at_;
};

bool endsAssociation(const Error& e) {
  return e.Is(errors::EOF_()) || e.Is(errors::UnexpectedEOF()) || e.Is(errors::ClosedPipe()) || e.Is(errors::NetClosed());
}

Task<void> serveAssociation(std::shared_ptr<NetConn> assoc, constant::Tunnel& tunnel,
                            adapter::inbound::Additions additions) {
  const Addr from = assoc->RemoteAddr();
  int failures = 0;
  for (;;) {
    auto d = co_await mi::ReadTunnelDatagram(*assoc);
    if (!d) {
      if (endsAssociation(d.error())) break;
      if (++failures >= kMaxAssociationReadErrors) {
        log::Debugln("[Mieru] UDP association from {} ends after {} read errors: {}", from.String(), failures,
                     d.error().message());
        break;
      }
      continue;
    }
    failures = 0;
    auto p = socks5::DecodeUDPPacket(*d);
    if (!p) {
      log::Debugln("[Mieru] UDP association from {} sent a bad datagram: {}", from.String(), p.error().message());
      break;
    }
    // The datagram's header check split a whole address: it always decodes.
    const Addr target = socks5::ToAddr(p->addr, "udp").value_or(Addr());
    const size_t at = size_t(p->payload.data() - d->data());
    auto pkt = std::make_shared<mieruPacket>(assoc, from, std::move(*d), at);
    auto pm = adapter::inbound::NewPacket(target, pkt, constant::Type::Mieru, additions);
    tunnel.HandleUDPPacket(std::move(pm.packet), std::move(pm.metadata));
  }
  (void)assoc->Close();
}

}  // namespace

constant::MetadataPtr ConnectMetadata(const NetConn& stream, const mi::Request& req,
                                      const adapter::inbound::Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::Mieru;
  // The request reader took a whole address. Its name is kept as sent.
  if (const auto p = socks5::SplitAddrParts(req.addr)) {
    if (p->type == socks5::AtypDomainName) {
      m->Host.assign(reinterpret_cast<const char*>(p->host.data()), p->host.size());
    } else {
      m->DstIP = IpAddr::FromSlice(p->host).Unmap();
    }
    m->DstPort = p->port;
  }
  if (auto* s = FindInChain<const mi::AuthenticatedStream>(&stream)) m->InUser = s->UserName();
  const Addr remote = stream.RemoteAddr(), local = stream.LocalAddr();
  if (remote.IsIp()) {
    m->SrcIP = remote.Ip().Unmap();
    m->SrcPort = remote.Port();
  }
  if (local.IsIp()) {
    m->InIP = local.Ip().Unmap();
    m->InPort = local.Port();
  }
  adapter::inbound::ApplyAdditions(*m, additions);
  return m;
}

Task<void> Handle(NetConnPtr stream, constant::Tunnel& tunnel, mi::Request req, adapter::inbound::Additions additions) {
  // The success reply goes out before the request reaches the tunnel, so it says nothing about
  // whether the target can be reached.
  auto w = co_await mi::WriteSocks5Response(*stream, kUnspecifiedBound);
  if (!w) {
    (void)stream->Close();
    co_return;
  }
  switch (req.command) {
    case mi::kCmdConnect: {
      // Built before the next line moves the stream away.
      auto m = ConnectMetadata(*stream, req, additions);
      tunnel.HandleTCPConn(std::move(stream), std::move(m));
      break;
    }
    case mi::kCmdUDPAssociate:
      co_await serveAssociation(std::shared_ptr<NetConn>(std::move(stream)), tunnel, std::move(additions));
      break;
    default: (void)stream->Close(); break;
  }
}

}  // namespace lunvo::listener::mieru
