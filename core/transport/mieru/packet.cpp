/*
 * Carries UDP datagrams over a stream session by giving each one markers and a length. WriteTo
 * wraps the payload in a SOCKS5 UDP packet and hands it to WriteTunnelDatagram; ReadFrom takes the
 * reverse path through ReadTunnelDatagram. The stream must stay aligned on frame boundaries, so a
 * wrong marker is an error and no resynchronising is tried.
 */
#include "transport/mieru/packet.h"

#include <cstring>

#include "common/net/read_full.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::mieru {

Task<Result<void>> WriteTunnelDatagram(NetConn& w, std::span<const uint8_t> d) {
  if (d.size() > 65535) co_return Failf("datagram too large: {}", d.size());
  // Built whole so that one Write sends it: 300 bytes of data become 304, starting 00 01 2C and
  // ending FF.
  std::vector<uint8_t> b(kTunnelFraming + d.size());
  b[0] = kTunnelHeadMarker;
  b[1] = uint8_t(d.size() >> 8);
  b[2] = uint8_t(d.size());
  if (!d.empty()) std::memcpy(b.data() + 3, d.data(), d.size());
  b.back() = kTunnelTailMarker;
  auto r = co_await w.Write(std::as_bytes(std::span(b)));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<std::vector<uint8_t>>> ReadTunnelDatagram(NetConn& r) {
  std::array<uint8_t, 3> head{};
  auto h = co_await common::net::ReadFull(r, std::as_writable_bytes(std::span(head)));
  if (!h) co_return Fail(h.error());
  if (head[0] != kTunnelHeadMarker) co_return Fail("mieru: bad datagram marker");
  // The datagram and the marker after it.
  std::vector<uint8_t> d(size_t(head[1]) << 8 | head[2]);
  // Room for the tail marker, so one read fetches both and an empty datagram still has its marker
  // checked.
  d.push_back(0);
  auto b = co_await common::net::ReadFull(r, std::as_writable_bytes(std::span(d)));
  if (!b) co_return Fail(b.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : b.error());
  if (d.back() != kTunnelTailMarker) co_return Fail("mieru: bad datagram marker");
  d.pop_back();
  co_return d;
}

Task<Result<std::pair<size_t, Addr>>> UDPAssociateConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    auto d = co_await ReadTunnelDatagram(*conn_);
    if (!d) co_return Fail(d.error());
    auto p = socks5::DecodeUDPPacket(*d);
    if (!p) co_return Fail(p.error());
    auto from = socks5::UDPAddr(p->addr);
    if (!from) continue;
    const size_t n = std::min(buf.size(), p->payload.size());
    if (n) std::memcpy(buf.data(), p->payload.data(), n);
    co_return std::pair<size_t, Addr>{n, *from};
  }
}

Task<Result<size_t>> UDPAssociateConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  auto a = socks5::ParseAddrToSocksAddr(&to);
  if (!a) co_return Fail("address is invalid");
  auto pkt = socks5::EncodeUDPPacket(*a, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  if (!pkt) co_return Fail(pkt.error());
  // The 65535 limit applies to the packet with its SOCKS header; an IPv4 target takes 10 bytes,
  // leaving at most 65525 for the payload.
  auto w = co_await WriteTunnelDatagram(*conn_, *pkt);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

}  // namespace lunvo::transport::mieru
