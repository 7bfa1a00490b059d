// Treats the input as a run of datagrams (16-bit length-prefixed chunks) of one UDP session: each
// is de-obfuscated by Salamander into a second copy, and both copies are decoded as messages and
// fed to a defragmenter each. A decoded message must encode back to the same message in no more bytes; a packet the
// defragmenter gives out must be whole (fragment 0 of 1) and within its bound, and what it holds
// must stay within its bound.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/hysteria2/frame.h"
#include "transport/hysteria2/salamander.h"

using namespace lunvo;
using namespace lunvo::transport::hysteria2;

namespace {

void feed(Defragmenter& d, std::span<const std::byte> datagram) {
  auto m = DecodeUdpMessage(datagram);
  if (!m) return;
  if (m->frag_count == 0 || m->frag_id >= m->frag_count || m->address.size() > kMaxAddressLength) std::abort();
  // Our encoding may be shorter (the shortest varint), never different in content.
  auto again = EncodeUdpMessage(*m);
  if (!again || again->size() > datagram.size()) std::abort();
  auto round = DecodeUdpMessage(*again);
  if (!round || round->session_id != m->session_id || round->packet_id != m->packet_id || round->frag_id != m->frag_id ||
      round->frag_count != m->frag_count || round->address != m->address || round->payload != m->payload) {
    std::abort();
  }
  auto whole = d.Feed(*std::move(m));
  if (whole && (whole->frag_count != 1 || whole->frag_id != 0 || whole->payload.size() > Defragmenter::kMaxPacketSize)) {
    std::abort();
  }
  if (d.Buffered() > Defragmenter::kMaxPacketSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Salamander salamander = *Salamander::New("fuzz");
  Defragmenter plain, obfuscated;
  for (auto chunk : common::base::testing::SplitPieces(std::span(data, size))) {
    const auto datagram = std::as_bytes(chunk);
    feed(plain, datagram);
    std::vector<std::byte> clear(datagram.size());
    if (auto n = salamander.Deobfuscate(datagram, clear)) {
      if (*n + kSalamanderSaltLen != datagram.size()) std::abort();
      feed(obfuscated, std::span(clear).first(*n));
    } else if (datagram.size() > kSalamanderSaltLen) {
      std::abort();
    }
  }
  return 0;
}
