#include "transport/masque/icmp.h"

#include <algorithm>

namespace lunvo::transport::masque {

namespace {

uint32_t Sum(std::span<const uint8_t> b, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t{b[i]} << 8;
  return sum;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}

std::vector<uint8_t> V4(std::span<const uint8_t> in, uint32_t mtu) {
  if (in.size() < 20) return {};
  const size_t ihl = size_t{in[0] & 0x0fu} * 4;
  if (ihl < 20 || in.size() < ihl) return {};
  // ICMP errors are not answered; other ICMP messages (echo) are.
  if (in[9] == 1 && in.size() >= ihl + 1) {
    const uint8_t type = in[ihl];
    if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) return {};
  }
  const size_t quote = std::min(in.size(), ihl + 8);
  std::vector<uint8_t> p(20 + 8 + quote, 0);
  p[0] = 0x45;
  Put16(p, 2, uint16_t(p.size()));
  p[8] = 64;
  p[9] = 1;
  std::copy(in.begin() + 16, in.begin() + 20, p.begin() + 12);  // from the packet's destination
  std::copy(in.begin() + 12, in.begin() + 16, p.begin() + 16);  // to its source
  Put16(p, 10, Fold(Sum(std::span(p).first(20))));
  p[20] = 3;  // destination unreachable
  p[21] = 4;  // fragmentation needed
  Put16(p, 26, uint16_t(std::min<uint32_t>(mtu, 0xffff)));
  std::copy(in.begin(), in.begin() + long(quote), p.begin() + 28);
  Put16(p, 22, Fold(Sum(std::span(p).subspan(20))));
  return p;
}

std::vector<uint8_t> V6(std::span<const uint8_t> in, uint32_t mtu) {
  if (in.size() < 40) return {};
  // ICMPv6 errors (types below 128) are not answered; a header chain is not followed.
  if (in[6] == 58 && in.size() >= 41 && in[40] < 128) return {};
  const size_t quote = std::min(in.size(), size_t{1280 - 40 - 8});
  std::vector<uint8_t> p(40 + 8 + quote, 0);
  p[0] = 0x60;
  Put16(p, 4, uint16_t(8 + quote));
  p[6] = 58;
  p[7] = 64;
  std::copy(in.begin() + 24, in.begin() + 40, p.begin() + 8);   // from the packet's destination
  std::copy(in.begin() + 8, in.begin() + 24, p.begin() + 24);   // to its source
  p[40] = 2;  // packet too big
  p[44] = uint8_t(mtu >> 24);
  p[45] = uint8_t(mtu >> 16);
  p[46] = uint8_t(mtu >> 8);
  p[47] = uint8_t(mtu);
  std::copy(in.begin(), in.begin() + long(quote), p.begin() + 48);
  // The checksum covers the pseudo-header: both addresses, the length and the next header.
  uint32_t sum = Sum(std::span(p).subspan(8, 32));
  sum += uint32_t(8 + quote);
  sum += 58;
  sum = Sum(std::span(p).subspan(40), sum);
  Put16(p, 42, Fold(sum));
  return p;
}

}  // namespace

std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> packet, uint32_t mtu) {
  if (packet.empty()) return {};
  switch (packet[0] >> 4) {
    case 4: return V4(packet, mtu);
    case 6: return V6(packet, mtu);
    default: return {};
  }
}

}  // namespace lunvo::transport::masque
