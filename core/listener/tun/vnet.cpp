#include "listener/tun/vnet.h"

#include "listener/tun/packet.h"

namespace lunvo::listener::tun {

namespace {

constexpr uint8_t kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

bool CompleteOffloaded(const VnetHdr& hdr, std::span<uint8_t> packet, bool* written) {
  if (written) *written = false;
  const uint8_t gso = hdr.gsoType & static_cast<uint8_t>(~kGsoEcn);
  if (gso != 0 && gso != kGsoTcpV4 && gso != kGsoTcpV6) return false;
  if (gso == 0 && (hdr.flags & kVnetNeedsCsum) == 0) return true;
  auto p = ParsePacket(packet);
  if (!p) return false;
  if (p->Protocol != kProtoTCP) return gso == 0;  // the datagram path reads no checksum
  if (gso != 0 && p->Version != (gso == kGsoTcpV4 ? 4 : 6)) return false;
  const size_t tcpLen = p->Length - p->L4Offset;
  if (tcpLen < 20) return false;
  auto ip = packet.first(p->Length);
  if (p->Version == 4) {
    // The header of a large segment is the kernel's for the whole; written anew all the same,
    // as it is the one header lwIP checks.
    put16(&ip[10], 0);
    put16(&ip[10], ChecksumFinish(ChecksumAdd(0, ip.first(p->L4Offset))));
  }
  // The whole checksum from nothing, whatever the field held: the kernel's seed covers the
  // pseudo-header, but with which length depends on the path the packet came by.
  uint8_t* field = &ip[p->L4Offset + 16];
  put16(field, 0);
  uint32_t sum = ChecksumAdd(ChecksumAdd(0, p->Src.Bytes()), p->Dst.Bytes());
  sum += kProtoTCP + static_cast<uint32_t>(tcpLen & 0xffff) + static_cast<uint32_t>(tcpLen >> 16);
  put16(field, ChecksumFinish(ChecksumAdd(sum, ip.subspan(p->L4Offset))));
  if (written) *written = true;
  return true;
}

}  // namespace lunvo::listener::tun
