/*
 * Turns echo records into bytes and back, and cuts a byte stream into records. A record carries no
 * length or tag, so the append and parse functions must agree on every offset. IcmpReader keeps
 * its unread bytes in buf_ from pos_ on: Feed adds to them and Next takes one record off the
 * front.
 */
#include "transport/trusttunnel/icmp_frame.h"

#include "transport/trusttunnel/udp_frame.h"

namespace lunvo::transport::trusttunnel {
namespace {

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

IpAddr addressAt(const uint8_t* p) { return ParsePaddedIp(std::span<const uint8_t, 16>(p, 16)); }

}  // namespace

void AppendIcmpRequest(std::vector<uint8_t>& out, const IcmpEchoRequest& r) {
  putU16(out, r.id);
  AppendPaddedIp(out, r.destination);
  putU16(out, r.sequence);
  out.push_back(r.ttl);
  putU16(out, r.dataSize);
}

void AppendIcmpReply(std::vector<uint8_t>& out, const IcmpEchoReply& r) {
  putU16(out, r.id);
  AppendPaddedIp(out, r.source);
  out.push_back(r.type);
  out.push_back(r.code);
  putU16(out, r.sequence);
}

IcmpEchoRequest ParseIcmpRequest(std::span<const uint8_t, kIcmpRequestSize> b) {
  // Offsets follow the append order: id at 0, address at 2, sequence at 18, ttl at 20, data size
  // at 21.
  const uint8_t* p = b.data();
  return {getU16(p), addressAt(p + 2), getU16(p + 18), p[20], getU16(p + 21)};
}

IcmpEchoReply ParseIcmpReply(std::span<const uint8_t, kIcmpReplySize> b) {
  const uint8_t* p = b.data();
  return {getU16(p), addressAt(p + 2), p[18], p[19], getU16(p + 20)};
}

template <class Record>
void IcmpReader<Record>::Feed(std::span<const uint8_t> bytes) {
  // Waiting until the read part is at least half of the buffer means an erase never moves more
  // than it drops: with 46 of 56 bytes read, 10 move.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

template <class Record>
std::optional<Record> IcmpReader<Record>::Next() {
  if (Buffered() < kSize) return std::nullopt;
  std::span<const uint8_t, kSize> rec(buf_.data() + pos_, kSize);
  pos_ += kSize;
  if constexpr (std::is_same_v<Record, IcmpEchoRequest>) {
    return ParseIcmpRequest(rec);
  } else {
    return ParseIcmpReply(rec);
  }
}

template <class Record>
Result<void> IcmpReader<Record>::Finish() const {
  // Whole records not yet taken count too, so Next must have run dry before this is asked.
  if (Buffered() != 0) return std::unexpected(errors::UnexpectedEOF());
  return {};
}

template class IcmpReader<IcmpEchoRequest>;
template class IcmpReader<IcmpEchoReply>;

}  // namespace lunvo::transport::trusttunnel
