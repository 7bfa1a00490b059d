// Feeds arbitrary bytes as a CONNECT-IP request stream's capsules, in pieces whose sizes the
// first byte chooses, and parses every address and route capsule. What a parser accepts must
// encode back to the same value, and its entries must be valid prefixes and ordered ranges.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "component/h3/capsule.h"
#include "transport/masque/capsules.h"
#include "transport/masque/service.h"

using namespace lunvo;
using namespace lunvo::transport::masque;

namespace {

void check(const component::h3::Capsule& c) {
  std::vector<uint8_t> again;
  if (c.type == kCapsuleAddressAssign || c.type == kCapsuleAddressRequest) {
    auto e = c.type == kCapsuleAddressAssign ? ParseAddressAssign(c.value) : ParseAddressRequest(c.value);
    if (!e) return;
    for (const auto& x : *e) {
      if (!x.prefix.IsValid() || x.prefix.Masked() != x.prefix) std::abort();
    }
    again = c.type == kCapsuleAddressAssign ? EncodeAddressAssign(*e) : EncodeAddressRequest(*e);
  } else if (c.type == kCapsuleRouteAdvertisement) {
    auto r = ParseRouteAdvertisement(c.value);
    if (!r) return;
    for (const auto& x : *r) {
      if (x.end < x.start) std::abort();
    }
    again = EncodeRouteAdvertisement(*r);
  } else if (c.type == component::h3::kCapsuleDatagram) {
    // A packet that is prepared for sending must leave with a header checksum that verifies.
    std::vector<uint8_t> packet = c.value;
    if (PrepareOutgoingPacket(packet).has_value() && (packet[0] >> 4) == 4) {
      const size_t headerLen = std::min<size_t>(std::max<size_t>(size_t{packet[0] & 0x0fu} * 4, 20), packet.size());
      uint32_t sum = 0;
      for (size_t i = 0; i + 1 < headerLen; i += 2) sum += uint32_t{packet[i]} << 8 | packet[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      if (sum != 0xffff) std::abort();
    }
    return;
  } else {
    return;
  }
  component::h3::CapsuleReader r;
  r.Feed(again);
  auto back = r.Next();
  // Non-minimal request ids in the input encode shorter, so compare values, not bytes.
  if (!back || !*back || (*back)->type != c.type) std::abort();
  if (c.type == kCapsuleRouteAdvertisement) {
    auto x = ParseRouteAdvertisement((*back)->value), y = ParseRouteAdvertisement(c.value);
    if (!x || !y || *x != *y) std::abort();
  } else {
    auto x = ParseAddressAssign((*back)->value), y = ParseAddressAssign(c.value);
    if (!x || !y || *x != *y) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 29;
  std::span<const uint8_t> in(data + 1, size - 1);
  component::h3::CapsuleReader r;
  for (size_t pos = 0; pos < in.size(); pos += step) {
    r.Feed(in.subspan(pos, std::min(step, in.size() - pos)));
    for (;;) {
      auto c = r.Next();
      if (!c) return 0;
      if (!*c) break;
      check(**c);
    }
  }
  return 0;
}
