#include "transport/masque/mss.h"

#include <algorithm>

namespace lunvo::transport::masque {

namespace {

uint16_t Get16(std::span<const uint8_t> p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
void Put16(std::span<uint8_t> p, size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}

// The checksum after one 16-bit word changed from old to now (RFC 1624, eqn. 3).
uint16_t Adjust(uint16_t check, uint16_t old, uint16_t now) {
  uint32_t sum = uint32_t(uint16_t(~check)) + uint16_t(~old) + now;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

}  // namespace

bool ClampTcpMss(std::span<uint8_t> p, size_t maxPacket) {
  if (p.empty()) return false;
  size_t tcp = 0, ipHeader = 0;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return false;
    ipHeader = size_t{p[0] & 0x0fu} * 4;
    // A fragment's TCP header may be elsewhere: only whole packets (offset 0, no more fragments).
    if (ipHeader < 20 || p[9] != 6 || (Get16(p, 6) & 0x3fff) != 0) return false;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < 40 || p[6] != 6) return false;
    ipHeader = 40;
  } else {
    return false;
  }
  tcp = ipHeader;
  if (p.size() < tcp + 20 || (p[tcp + 13] & 0x02) == 0) return false;  // SYN only
  const size_t dataOffset = static_cast<size_t>(p[tcp + 12] >> 4) * 4;
  if (dataOffset < 20 || p.size() < tcp + dataOffset) return false;
  if (maxPacket < ipHeader + 20 + 1) return false;
  const auto limit = uint16_t(std::min<size_t>(maxPacket - ipHeader - 20, 0xffff));
  for (size_t at = tcp + 20; at < tcp + dataOffset;) {
    const uint8_t kind = p[at];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-operation
      ++at;
      continue;
    }
    if (at + 1 >= tcp + dataOffset) break;
    const size_t len = p[at + 1];
    if (len < 2 || at + len > tcp + dataOffset) break;
    if (kind == 2 && len == 4) {
      const uint16_t mss = Get16(p, at + 2);
      if (mss <= limit) return false;
      Put16(p, at + 2, limit);
      // The option's word lies on an even offset from the TCP header when at - tcp is even;
      // otherwise the changed bytes straddle two words and each is adjusted.
      if ((at + 2 - tcp) % 2 == 0) {
        Put16(p, tcp + 16, Adjust(Get16(p, tcp + 16), mss, limit));
      } else {
        // Bytes at odd offsets: the words [at+1, at+2] and [at+3, at+4].
        const uint16_t oldA = uint16_t(p[at + 1] << 8 | (mss >> 8)), nowA = uint16_t(p[at + 1] << 8 | (limit >> 8));
        const uint8_t next = at + 4 < p.size() ? p[at + 4] : 0;  // the checksum pads an odd end with zero
        const uint16_t oldB = uint16_t((mss & 0xff) << 8 | next), nowB = uint16_t((limit & 0xff) << 8 | next);
        uint16_t c = Adjust(Get16(p, tcp + 16), oldA, nowA);
        Put16(p, tcp + 16, Adjust(c, oldB, nowB));
      }
      return true;
    }
    at += len;
  }
  return false;
}

}  // namespace lunvo::transport::masque
