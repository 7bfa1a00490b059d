// Feeds arbitrary bytes, as read from the adapter, to the packet parser and to what the stack
// does with a parsed packet: the flow rewrite and the echo reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "listener/tun/packet.h"

using namespace lunvo;
using namespace lunvo::listener::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packet(data, data + size);
  auto p = ParsePacket(packet);
  if (!p) return 0;
  // Every offset the parser reports lies inside the packet.
  if (p->Length > size || p->L4Offset > p->Length || p->PayloadOffset > p->Length ||
      p->PayloadOffset + p->PayloadLength > p->Length) {
    std::abort();
  }
  if (p->Protocol == kProtoTCP || p->Protocol == kProtoUDP) {
    const IpAddr a = p->Version == 4 ? IpAddr::V4(0xc6120001u) : *IpAddr::Parse("fd00::1");
    RewriteFlow(packet, *p, AddrPort(a.Next(), 10000), AddrPort(a, 40000));
    if (!ParsePacket(packet)) std::abort();
  } else {
    (void)BuildEchoReply(packet, *p);
  }
  return 0;
}
