/*
 * Counts starts per source in a list ordered by last use, with a map from each source to its list
 * node that has to change along with it.
 */
#include "transport/quic/source_rate.h"

namespace lunvo::transport::quic {

SourceRate::SourceRate(size_t perSecond, size_t capacity) : perSecond_(perSecond), capacity_(capacity ? capacity : 1) {}

IpAddr SourceRate::SourceOf(const IpAddr& ip) {
  IpAddr a = ip.Unmap().WithZone({});
  if (a.Is6()) return Prefix(a, 64).Masked().Addr();
  return a;
}

bool SourceRate::Allow(const IpAddr& ip, Clock::time_point now) {
  if (perSecond_ == 0) return true;
  IpAddr source = SourceOf(ip);
  auto it = bySource_.find(source);
  if (it == bySource_.end()) {
    if (bySource_.size() >= capacity_) {
      // The map entry goes first: its key is read from the node pop_back destroys.
      bySource_.erase(recent_.back().source);
      recent_.pop_back();
    }
    recent_.push_front(Entry{source, now, 0});
    it = bySource_.emplace(source, recent_.begin()).first;
  } else {
    // splice moves the node without invalidating the iterator the map holds.
    recent_.splice(recent_.begin(), recent_, it->second);
  }
  Entry& e = *it->second;
  if (now - e.windowStart >= std::chrono::seconds(1)) {
    e.windowStart = now;
    e.count = 0;
  }
  // With a rate of 2, starts at 0, 0.1 and 0.2 s give true, true, false; a refused one isn't
  // counted.
  if (e.count >= perSecond_) return false;
  ++e.count;
  return true;
}

}  // namespace lunvo::transport::quic
