#include "transport/tuic/types/address.h"

#include <fmt/format.h>

#include "transport/socks5/socks5.h"

namespace lunvo::transport::tuic::types {

void Address::WriteTo(Writer& w, bool v5) const {
  PutU8(w, Type);
  if (v5 && Type == kAddrNone) return;
  PutBytes(w, Addr);
  PutU16(w, Port);
}

std::string Address::String() const {
  std::string host;
  // Addr[0] is the length, not part of the name. An empty domain {0} leaves host empty, so port 53
  // gives ":53".
  if (Type == kAddrDomain && !Addr.empty()) {
    host.assign(reinterpret_cast<const char*>(Addr.data()) + 1, Addr.size() - 1);
  } else if (Addr.size() == 4) {
    host = IpAddr::FromSlice(Addr).String();
  } else if (Addr.size() == 16) {
    host = IpAddr::FromSlice(Addr).String();
  }
  return JoinHostPort(host, Port);
}

std::vector<uint8_t> Address::SocksAddr() const {
  std::vector<uint8_t> out;
  out.reserve(Addr.size() + 3);
  switch (Type) {
    case kAddrDomain: out.push_back(0x03); break;
    case kAddrIPv4: out.push_back(0x01); break;
    case kAddrIPv6: out.push_back(0x04); break;
    default: out.push_back(0x00); break;
  }
  out.insert(out.end(), Addr.begin(), Addr.end());
  out.push_back(uint8_t(Port >> 8));
  out.push_back(uint8_t(Port & 0xff));
  return out;
}

lunvo::Addr Address::ToAddr(std::string network) const {
  return socks5::ToAddr(SocksAddr(), std::move(network)).value_or(lunvo::Addr());
}

Task<Result<Address>> ReadAddress(Reader& r, bool v5) {
  Address a;
  auto t = co_await r.ReadByte();
  if (!t) co_return Fail(t.error());
  a.Type = *t;
  size_t n = 0;
  switch (a.Type) {
    case kAddrDomain: {
      auto l = co_await r.ReadByte();
      if (!l) co_return Fail(l.error());
      // Room for the length byte and the name: a length of 11 gives 12 bytes, with the name read
      // in behind Addr[0].
      a.Addr.resize(size_t(*l) + 1);
      a.Addr[0] = *l;
      if (*l > 0) {
        auto rr = co_await r.ReadFull(std::as_writable_bytes(std::span(a.Addr).subspan(1)));
        if (!rr) co_return Fail(rr.error());
      }
      break;
    }
    case kAddrIPv4: n = 4; break;
    case kAddrIPv6: n = 16; break;
    case kAddrNone:
      // In version 4 the same byte leaves n at 0 and goes on to the port.
      if (v5) co_return a;
      break;
    default: break;
  }
  if (n > 0) {
    a.Addr.resize(n);
    auto rr = co_await r.ReadFull(std::as_writable_bytes(std::span(a.Addr)));
    if (!rr) co_return Fail(rr.error());
  }
  auto p = co_await r.ReadU16();
  if (!p) co_return Fail(p.error());
  a.Port = *p;
  co_return a;
}

namespace {
Address domain(std::string_view name, uint16_t port) {
  Address a;
  a.Type = kAddrDomain;
  a.Addr.reserve(name.size() + 1);
  a.Addr.push_back(uint8_t(name.size()));
  a.Addr.insert(a.Addr.end(), name.begin(), name.end());
  a.Port = port;
  return a;
}
}  // namespace

Result<Address> NewAddress(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    // domain() narrows the size to one byte, so 256 would become 0; this check has to come before
    // the call.
    if (m.Host.size() > 255) return Failf("tuic: host name of {} bytes is longer than 255", m.Host.size());
    return domain(m.Host, m.DstPort);
  }
  if (m.DstIP.IsValid()) {
    Address a;
    IpAddr ip = m.DstIP.Unmap();
    a.Type = ip.Is4() ? kAddrIPv4 : kAddrIPv6;
    auto b = ip.Bytes();
    a.Addr.assign(b.begin(), b.end());
    a.Port = m.DstPort;
    return a;
  }
  return domain("", m.DstPort);
}

Address NewAddressAddrPort(const IpAddr& ip0, uint16_t port) {
  IpAddr ip = ip0.Unmap();
  Address a;
  a.Type = ip.Is4() ? kAddrIPv4 : kAddrIPv6;
  auto b = ip.Bytes();
  a.Addr.assign(b.begin(), b.end());
  a.Port = port;
  return a;
}

Result<Address> NewAddressNetAddr(const lunvo::Addr& na) {
  if (na.IsIp() && na.Ip().IsValid()) return NewAddressAddrPort(na.Ip(), na.Port());
  std::string text = na.String();
  if (auto ap = AddrPort::Parse(text); ap && ap->IsValid()) return NewAddressAddrPort(ap->Addr(), ap->Port());
  constant::Metadata m;
  auto r = m.SetRemoteAddress(text);
  if (!r) return Fail(r.error());
  return NewAddress(m);
}

}  // namespace lunvo::transport::tuic::types
