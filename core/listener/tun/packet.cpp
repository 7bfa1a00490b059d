#include "listener/tun/packet.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace lunvo::listener::tun {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// RFC 1624: the checksum at field after the 16-bit words of before became those of after.
void adjustChecksum(uint8_t* field, std::span<const uint8_t> before, std::span<const uint8_t> after) {
  // Works on the uncomplemented sum: take each old word out by adding its complement, add the new
  // one, fold the carries. With field 0xfffe and a word going from 80 to 443: 1 + 0xffaf + 0x01bb
  // = 0x1016b, folded to 0x016c, stored as 0xfe93. The after span must be at least as long as
  // before.
  uint32_t sum = static_cast<uint16_t>(~be16(field));
  for (size_t i = 0; i + 1 < before.size(); i += 2) {
    sum += static_cast<uint16_t>(~be16(&before[i]));
    sum += be16(&after[i]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(field, static_cast<uint16_t>(~sum));
}

// The same for a field holding a sum that is not complemented (a partial checksum).
void adjustPartial(uint8_t* field, std::span<const uint8_t> before, std::span<const uint8_t> after) {
  uint32_t sum = be16(field);
  for (size_t i = 0; i + 1 < before.size(); i += 2) {
    sum += static_cast<uint16_t>(~be16(&before[i]));
    sum += be16(&after[i]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(field, static_cast<uint16_t>(sum));
}

uint32_t pseudoHeader(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t length) {
  uint32_t sum = ChecksumAdd(0, src.Bytes());
  sum = ChecksumAdd(sum, dst.Bytes());
  sum += proto;
  // A length above 16 bits is added as two words, so 0x12345 adds 0x2345 + 1. The result is left
  // unfolded; ChecksumAdd folds it later.
  sum += static_cast<uint32_t>(length & 0xffff) + static_cast<uint32_t>(length >> 16);
  return sum;
}

// Relaxed order is enough because threads need only distinct values, not ordering; the counter
// wraps to 0 after 65535.
std::atomic<uint16_t> nextId{1};

// An IP header for a packet of payloadLength bytes of protocol proto.
std::vector<uint8_t> ipHeader(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t payloadLength) {
  if (src.Is4()) {
    std::vector<uint8_t> h(20, 0);
    h[0] = 0x45;
    // The builders cap payloadLength at 65495, so this 16-bit total cannot overflow.
    put16(&h[2], static_cast<uint16_t>(20 + payloadLength));
    put16(&h[4], nextId.fetch_add(1, std::memory_order_relaxed));
    h[8] = 64;
    h[9] = proto;
    std::memcpy(&h[12], src.Bytes().data(), 4);
    std::memcpy(&h[16], dst.Bytes().data(), 4);
    // Must come last, while bytes 10 and 11 are still zero, since the sum covers the whole header.
    put16(&h[10], ChecksumFinish(ChecksumAdd(0, h)));
    return h;
  }
  std::vector<uint8_t> h(40, 0);
  h[0] = 0x60;
  put16(&h[4], static_cast<uint16_t>(payloadLength));
  h[6] = proto;
  h[7] = 64;
  std::memcpy(&h[8], src.Bytes().data(), 16);
  std::memcpy(&h[24], dst.Bytes().data(), 16);
  return h;
}

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  // Whole offloaded segments are summed here: 32-bit words into four independent 64-bit sums
  // (no carry lost), in memory order. The folded sum of native words is the network-order sum,
  // its two bytes swapped on a little-endian host.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; n >= 32; n -= 32, p += 32) {
    uint32_t w[8];
    std::memcpy(w, p, sizeof w);
    s0 += uint64_t{w[0]} + w[4];
    s1 += uint64_t{w[1]} + w[5];
    s2 += uint64_t{w[2]} + w[6];
    s3 += uint64_t{w[3]} + w[7];
  }
  uint64_t acc = s0 + s1 + s2 + s3;
  for (; n >= 4; n -= 4, p += 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    n -= 2, p += 2;
  }
  if (n == 1) {
    uint16_t w = 0;  // the last byte leads a word padded with zero
    std::memcpy(&w, p, 1);
    acc += w;
  }
  // 2^32 and 2^16 are 1 to a one's complement sum: fold with the carries wrapped around.
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  auto folded = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
  uint64_t total = uint64_t{sum} + folded;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<uint32_t>(total);
}

uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::optional<ParsedPacket> ParsePacket(std::span<const uint8_t> b) {
  ParsedPacket p;
  size_t l4len = 0;
  if (b.empty()) return std::nullopt;
  if ((b[0] >> 4) == 4) {
    if (b.size() < 20) return std::nullopt;
    const size_t ihl = static_cast<size_t>(b[0] & 0x0f) * 4;
    const size_t total = be16(&b[2]);
    // The buffer may be longer than the packet; bytes past total are ignored from here on.
    if (ihl < 20 || ihl > b.size() || total < ihl || total > b.size()) return std::nullopt;
    const uint16_t frag = be16(&b[6]);
    // No reassembly: fragments are dropped (the adapter's MTU keeps local senders from making them).
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return std::nullopt;
    p.Version = 4;
    p.Protocol = b[9];
    p.Src = IpAddr::FromSlice(b.subspan(12, 4));
    p.Dst = IpAddr::FromSlice(b.subspan(16, 4));
    p.Length = total;
    p.L4Offset = ihl;
    l4len = total - ihl;
    // Rejecting the other family's ICMP here and in the IPv6 branch lets the shared ICMP case
    // below skip the version check.
    if (p.Protocol == kProtoICMPv6) return std::nullopt;
  } else if ((b[0] >> 4) == 6) {
    if (b.size() < 40) return std::nullopt;
    const size_t payload = be16(&b[4]);
    if (40 + payload > b.size()) return std::nullopt;
    p.Version = 6;
    // Extension headers are not walked: a packet whose first next-header value is one of them ends
    // in the default case and is rejected.
    p.Protocol = b[6];
    p.Src = IpAddr::FromSlice(b.subspan(8, 16));
    p.Dst = IpAddr::FromSlice(b.subspan(24, 16));
    p.Length = 40 + payload;
    p.L4Offset = 40;
    l4len = payload;
    if (p.Protocol == kProtoICMP) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const uint8_t* l4 = b.data() + p.L4Offset;
  switch (p.Protocol) {
    case kProtoTCP: {
      if (l4len < 20) return std::nullopt;
      // The header length is in 32-bit words: 0x80 gives 8 * 4 = 32, so 52 TCP bytes leave 20 of
      // payload.
      const size_t doff = static_cast<size_t>(l4[12] >> 4) * 4;
      if (doff < 20 || doff > l4len) return std::nullopt;
      p.SrcPort = be16(l4);
      p.DstPort = be16(l4 + 2);
      p.TcpFlags = l4[13];
      p.PayloadOffset = p.L4Offset + doff;
      p.PayloadLength = l4len - doff;
      return p;
    }
    case kProtoUDP: {
      if (l4len < 8) return std::nullopt;
      const size_t ulen = be16(l4 + 4);
      // The UDP length may be shorter than the IP payload, and the surplus is left out: 12 within
      // 20 bytes gives a payload of 4.
      if (ulen < 8 || ulen > l4len) return std::nullopt;
      p.SrcPort = be16(l4);
      p.DstPort = be16(l4 + 2);
      p.PayloadOffset = p.L4Offset + 8;
      p.PayloadLength = ulen - 8;
      return p;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      if (l4len < 8) return std::nullopt;
      p.IcmpType = l4[0];
      p.IcmpCode = l4[1];
      p.IcmpId = be16(l4 + 4);
      p.IcmpSeq = be16(l4 + 6);
      p.PayloadOffset = p.L4Offset + 8;
      p.PayloadLength = l4len - 8;
      return p;
    }
    default:
      return std::nullopt;
  }
}

// Handles TCP and UDP only, and src and dst must be of the packet's own family, because alen bytes
// are copied from each. The ParsedPacket is not updated, so its addresses and ports are stale
// afterwards.
void RewriteFlow(std::span<uint8_t> b, const ParsedPacket& p, const AddrPort& src, const AddrPort& dst,
                 bool partialChecksum) {
  const size_t alen = p.Version == 4 ? 4 : 16;
  const size_t srcOff = p.Version == 4 ? 12 : 8;
  uint8_t* l4 = b.data() + p.L4Offset;
  uint8_t* l4sum = l4 + (p.Protocol == kProtoTCP ? 16 : 6);
  // Zero in an IPv4 UDP checksum means the sender computed none; it has to stay zero, as adjusting
  // it would produce a wrong checksum.
  const bool udpNoSum = p.Protocol == kProtoUDP && p.Version == 4 && be16(l4sum) == 0;

  // Room for two 16-byte addresses and two 2-byte ports; IPv4 uses 12 bytes of it.
  uint8_t before[36], after[36];
  std::memcpy(before, &b[srcOff], 2 * alen);
  std::memcpy(after, src.Addr().Bytes().data(), alen);
  std::memcpy(after + alen, dst.Addr().Bytes().data(), alen);
  std::memcpy(before + 2 * alen, l4, 4);
  put16(after + 2 * alen, src.Port());
  put16(after + 2 * alen + 2, dst.Port());
  const size_t n = 2 * alen + 4;

  if (p.Version == 4) adjustChecksum(&b[10], {before, 2 * alen}, {after, 2 * alen});
  if (partialChecksum) {
    // A partial checksum covers just the pseudo-header, so the ports are left out; they get summed
    // when the checksum is completed.
    adjustPartial(l4sum, {before, 2 * alen}, {after, 2 * alen});
  } else if (!udpNoSum) {
    adjustChecksum(l4sum, {before, n}, {after, n});
    // A computed zero would read as "no checksum"; 0xffff is its equal in ones' complement
    // arithmetic.
    if (p.Protocol == kProtoUDP && be16(l4sum) == 0) put16(l4sum, 0xffff);
  }
  std::memcpy(&b[srcOff], after, 2 * alen);
  std::memcpy(l4, after + 2 * alen, 4);
}

std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
  const IpAddr s = src.Addr().Unmap(), d = dst.Addr().Unmap();
  if (!s.IsValid() || s.BitLen() != d.BitLen()) return {};
  const size_t udpLen = 8 + payload.size();
  // 40 is the larger header size, so one limit serves both families; the largest payload is 65487
  // bytes.
  if (udpLen > 65535 - 40) return {};
  std::vector<uint8_t> out = ipHeader(s, d, kProtoUDP, udpLen);
  const size_t l4 = out.size();
  // The new bytes are zero, which leaves the checksum field clear for the sum below.
  out.resize(l4 + udpLen);
  put16(&out[l4], src.Port());
  put16(&out[l4 + 2], dst.Port());
  put16(&out[l4 + 4], static_cast<uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(&out[l4 + 8], payload.data(), payload.size());
  uint16_t sum = ChecksumFinish(ChecksumAdd(pseudoHeader(s, d, kProtoUDP, udpLen), {&out[l4], udpLen}));
  put16(&out[l4 + 6], sum == 0 ? 0xffff : sum);
  return out;
}

std::vector<uint8_t> BuildIcmp(const IpAddr& fromAddr, const IpAddr& toAddr, std::span<const uint8_t> message) {
  const IpAddr from = fromAddr.Unmap(), to = toAddr.Unmap();
  if (message.size() < 8 || !from.IsValid() || from.BitLen() != to.BitLen()) return {};
  if (message.size() > 65535 - 40) return {};
  const uint8_t proto = from.Is4() ? kProtoICMP : kProtoICMPv6;
  std::vector<uint8_t> out = ipHeader(from, to, proto, message.size());
  const size_t l4 = out.size();
  out.insert(out.end(), message.begin(), message.end());
  // The message may carry an old checksum, as an echo request's copy does, and it must not enter
  // the new sum.
  put16(&out[l4 + 2], 0);
  // ICMPv6 includes the pseudo-header in its checksum; ICMP for IPv4 covers the message alone.
  uint32_t sum = from.Is4() ? 0 : pseudoHeader(from, to, proto, message.size());
  put16(&out[l4 + 2], ChecksumFinish(ChecksumAdd(sum, {&out[l4], message.size()})));
  return out;
}

std::vector<uint8_t> BuildEchoReply(std::span<const uint8_t> request, const ParsedPacket& p) {
  const bool echo = (p.Version == 4 && p.Protocol == kProtoICMP && p.IcmpType == 8) ||
                    (p.Version == 6 && p.Protocol == kProtoICMPv6 && p.IcmpType == 128);
  if (!echo || p.Length > request.size()) return {};
  // Copies from the ICMP header to the packet's declared end, dropping IP options and trailing
  // bytes: length 84 with offset 20 gives 64 bytes.
  std::vector<uint8_t> message(request.begin() + static_cast<ptrdiff_t>(p.L4Offset),
                               request.begin() + static_cast<ptrdiff_t>(p.Length));
  // Only the type changes; the identifier, sequence and data go back as received so the sender can
  // match the reply.
  message[0] = p.Version == 4 ? 0 : 129;
  return BuildIcmp(p.Dst, p.Src, message);
}

}  // namespace lunvo::listener::tun
