#pragma once
// How many new connections each source may start per second: a small table of the sources seen
// lately, each with the count of its current one-second window. The table holds a bounded number
// of sources; a new source past it takes the place of the one heard from least recently, so a
// source that keeps sending keeps its count however many others pass by.

#include <chrono>
#include <cstddef>
#include <list>
#include <unordered_map>

#include "common/base/netip.h"

namespace lunvo::transport::quic {

class SourceRate {
public:
  using Clock = std::chrono::steady_clock;
  // perSecond 0: no limit.
  SourceRate(size_t perSecond, size_t capacity);
  // True when one more start from ip is within its rate (and counts it).
  bool Allow(const IpAddr& ip, Clock::time_point now);
  size_t Size() const { return bySource_.size(); }

  // IPv4 addresses as they are; IPv6 by their /64, the block one subscriber is given.
  static IpAddr SourceOf(const IpAddr& ip);

private:
  struct Entry {
    IpAddr source;
    Clock::time_point windowStart;
    size_t count = 0;
  };
  size_t perSecond_;
  size_t capacity_;
  std::list<Entry> recent_;  // most recently heard first
  std::unordered_map<IpAddr, std::list<Entry>::iterator> bySource_;
};

}  // namespace lunvo::transport::quic
