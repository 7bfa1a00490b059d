/*
 * Splits a packet into encoded datagrams, sends them, and rebuilds the packet from fragments
 * arriving in any order. Fragment plans every size before encoding, and FragWrite passes its
 * output to a sender one datagram at a time. On the receiving side, Feed groups fragments by
 * packet id in an aging cache of bags, each with its own lock, and the call that fills the last
 * slot returns the joined packet.
 */
#include "transport/tuic/v5/frag.h"

#include <algorithm>

namespace lunvo::transport::tuic::v5 {

Result<std::vector<Writer>> Fragment(const PacketCmd& p, size_t fragSize) {
  if (fragSize == 0) fragSize = 1;
  const size_t n = p.DATA.size();
  // The datagram limit the caller sized fragSize for; later fragments carry the None address.
  const size_t limit = fragSize + kPacketOverhead;
  const size_t laterHeader = kPacketFixedHeader + 1;
  const size_t firstHeader = p.HeaderLen();
  if (firstHeader >= limit && n > 0) {
    return Failf("tuic: a fragment of {} bytes cannot hold the {}-byte packet header", limit, firstHeader);
  }
  // The inner min keeps the unsigned subtraction from wrapping when an empty payload has a header
  // larger than the limit.
  const size_t first = std::min({fragSize, limit - std::min(limit, firstHeader), n});
  const size_t later = std::min(fragSize, limit - laterHeader);
  size_t total = 1;
  // Rounds up: 2500 bytes at 1170 leave 1330 after fragment 0, so (1330 + 1169) / 1170 = 2 more, 3
  // in total.
  if (n > first) total += (n - first + later - 1) / later;
  if (total > 255) return Failf("tuic: a packet of {} bytes needs {} fragments, more than 255", n, total);

  std::vector<Writer> out;
  out.reserve(total);
  size_t off = 0;
  for (size_t i = 0; i < total; ++i) {
    size_t take = std::min(i == 0 ? first : later, n - off);
    PacketCmd f;
    f.Head = p.Head;
    f.ASSOC_ID = p.ASSOC_ID;
    f.PKT_ID = p.PKT_ID;
    f.FRAG_TOTAL = uint8_t(total);
    f.FRAG_ID = uint8_t(i);
    // DATA stays empty here: WriteTo emits just the header with this SIZE, and the payload slice
    // is appended after it.
    f.SIZE = uint16_t(take);
    if (i == 0) {
      f.ADDR = p.ADDR;
    } else {
      f.ADDR.Type = types::kAddrNone;
    }
    Writer w;
    w.reserve(f.HeaderLen() + take);
    f.WriteTo(w);
    for (size_t k = 0; k < take; ++k) w.push_back(std::byte{p.DATA[off + k]});
    off += take;
    out.push_back(std::move(w));
  }
  return out;
}

Result<void> FragWrite(const DatagramSender& send, const PacketCmd& p, size_t fragSize) {
  auto frags = Fragment(p, fragSize);
  if (!frags) return Fail(frags.error());
  for (const auto& f : *frags) {
    auto r = send(f);
    if (!r) return r;
  }
  return {};
}

Result<void> FragWriteNative(quic::Connection& conn, const PacketCmd& p, size_t fragSize) {
  return FragWrite([&conn](std::span<const std::byte> d) { return conn.SendDatagram(d); }, p, fragSize);
}

std::optional<PacketCmd> Defragger::Feed(PacketCmd p) {
  if (p.FRAG_TOTAL <= 1) return p;
  if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
  // Built on the first real fragment, so an association that sees only whole packets never creates
  // a cache.
  std::call_once(once_, [this] {
    if (clock_) {
      lru_ = std::make_unique<Cache>(::lunvo::common::lru::WithAge(10), ::lunvo::common::lru::WithUpdateAgeOnGet(),
                                     ::lunvo::common::lru::WithClock(clock_));
    } else {
      lru_ = std::make_unique<Cache>(::lunvo::common::lru::WithAge(10), ::lunvo::common::lru::WithUpdateAgeOnGet());
    }
  });
  auto [bag, found] = lru_->GetOrStore(p.PKT_ID, [] { return std::make_shared<Bag>(); });
  (void)found;
  std::lock_guard lk(bag->mu);
  const uint8_t id = p.FRAG_ID;
  // A new bag has no slots, so its first fragment also takes this path and sizes it.
  if (bag->frags.size() != p.FRAG_TOTAL) {
    bag->frags.assign(p.FRAG_TOTAL, std::nullopt);
    bag->frags[id] = std::move(p);
    bag->count = 1;
    return std::nullopt;
  }
  if (bag->frags[id]) return std::nullopt;
  bag->frags[id] = std::move(p);
  if (++bag->count < bag->frags.size()) return std::nullopt;

  // Fragment 0 is the base because it alone carries the address.
  PacketCmd whole = std::move(*bag->frags[0]);
  for (size_t i = 1; i < bag->frags.size(); ++i) {
    auto& d = bag->frags[i]->DATA;
    whole.DATA.insert(whole.DATA.end(), d.begin(), d.end());
  }
  whole.SIZE = uint16_t(whole.DATA.size());
  whole.FRAG_TOTAL = 1;
  whole.FRAG_ID = 0;
  // A feeder already waiting on this bag's lock then finds zero slots and starts over instead of
  // touching moved-out fragments.
  bag->frags.clear();
  bag->count = 0;
  lru_->Delete(whole.PKT_ID);
  return whole;
}

}  // namespace lunvo::transport::tuic::v5
