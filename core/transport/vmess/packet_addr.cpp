/*
 * Puts each datagram's own address in front of its payload and takes it off again. PacketAddrConn
 * encodes on WriteTo and decodes on ReadFrom around an inner packet connection, so its callers see
 * bare payloads, while DatagramStreamConn adds no prefix and reports its fixed remote.
 */
#include "transport/vmess/packet_addr.h"

#include <cstring>

namespace lunvo::transport::vmess {

Result<std::vector<std::byte>> EncodePacketAddr(const Addr& to, std::span<const std::byte> payload) {
  if (!to.IsIp() || !to.Ip().IsValid()) {
    return Failf("packet-addr: destination {} is not an IP address", to.String());
  }
  const IpAddr ip = to.Ip().Unmap();
  const auto raw = ip.Bytes();
  // Type, address, port, payload: 5 bytes to an IPv4 address take 1 + 4 + 2 + 5 = 12.
  std::vector<std::byte> out(1 + raw.size() + 2 + payload.size());
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  *p++ = ip.Is4() ? 1 : 2;
  std::memcpy(p, raw.data(), raw.size());
  p += raw.size();
  *p++ = uint8_t(to.Port() >> 8);
  *p++ = uint8_t(to.Port());
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return out;
}

Result<std::pair<Addr, size_t>> DecodePacketAddr(std::span<const std::byte> b) {
  if (b.empty()) return Fail("packet-addr: empty datagram");
  const uint8_t type = uint8_t(b[0]);
  if (type != 1 && type != 2) return Failf("packet-addr: unknown address type {}", type);
  const size_t n = type == 1 ? 4 : 16;
  // The shortest valid input is 7 bytes for IPv4 and 19 for IPv6; an empty payload is allowed.
  if (b.size() < 1 + n + 2) return Fail("packet-addr: address truncated");
  const auto* u = reinterpret_cast<const uint8_t*>(b.data());
  const uint16_t port = uint16_t((u[1 + n] << 8) | u[2 + n]);
  return std::pair{Addr::FromIp("udp", IpAddr::FromSlice(std::span(u + 1, n)), port), 1 + n + 2};
}

Task<Result<size_t>> PacketAddrConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  auto d = EncodePacketAddr(to, buf);
  if (!d) co_return std::unexpected(d.error());
  auto w = co_await inner_->WriteTo(*d, to);
  if (!w) co_return std::unexpected(w.error());
  // Reports the payload length, leaving out the prefix the caller never saw.
  co_return buf.size();
}

Task<Result<std::pair<size_t, Addr>>> PacketAddrConn::ReadFrom(std::span<std::byte> buf) {
  std::vector<std::byte> d(65535);
  auto r = co_await inner_->ReadFrom(d);
  if (!r) co_return std::unexpected(r.error());
  auto a = DecodePacketAddr(std::span(d).first(r->first));
  if (!a) co_return std::unexpected(a.error());
  const size_t n = r->first - a->second;
  // The datagram has already been taken from inner_, so its payload is lost, not kept for a larger
  // buffer.
  if (n > buf.size()) co_return std::unexpected(Error::New("short buffer"));
  if (n > 0) std::memcpy(buf.data(), d.data() + a->second, n);
  co_return std::pair{n, std::move(a->first)};
}

Task<Result<std::pair<size_t, Addr>>> DatagramStreamConn::ReadFrom(std::span<std::byte> buf) {
  auto n = co_await conn_->Read(buf);
  if (!n) co_return std::unexpected(n.error());
  co_return std::pair{*n, remote_};
}

}  // namespace lunvo::transport::vmess
