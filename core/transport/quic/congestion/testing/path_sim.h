/*
 * Steps simulated time from event to event and plays sender, link and receiver against one
 * controller. Run alternates TrySend, which fills the window and decides each packet's fate at
 * once, with DeliverAcks and TimeOutLosses, which report the outcome later. A packet is filed in
 * either acks_ or drops_ when sent and counts in inFlight_ until it is acknowledged or declared
 * lost. The controller sees RTTs through rtt_, which is updated before the callbacks of the same
 * acknowledgement.
 */
#pragma once
// A deterministic path for driving a congestion controller as the QUIC stack would: one
// bottleneck of a given rate with a tail-drop buffer, a one-way delay each way, seeded random
// loss, one acknowledgement per delivered packet, losses declared by the packet threshold (3) or
// by a time-out. Time is simulated; nothing waits on the wall clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "transport/quic/congestion.h"
#include "transport/quic/congestion/testing/rtt_stats.h"

namespace lunvo::transport::quic::congestion::testing {

// The defaults give a 10 Mbit/s link with a 40 ms round trip, so Bdp() is 50,000 bytes and the
// buffer holds twice that.
struct PathConfig {
  int64_t bottleneckBytesPerSecond = 1'250'000;
  std::chrono::nanoseconds oneWayDelay = std::chrono::milliseconds(20);
  ByteCount bufferBytes = 100'000;
  double lossRate = 0;  // random loss on top of buffer overflow
  uint64_t seed = 1;
  ByteCount packetSize = 1280;
};

// The byte counters move only while Measuring() holds; the packet counts and maxQueueBytes cover
// the whole simulation.
struct PathStats {
  ByteCount sentBytes = 0, deliveredBytes = 0, droppedBytes = 0;
  int64_t sentPackets = 0, lostPackets = 0;
  ByteCount maxQueueBytes = 0;
};

class PathSim {
 public:
  // The controller is held by reference and receives the address of rtt_, so it must outlive the
  // simulator and must not read its RTT provider after the simulator is gone.
  PathSim(PathConfig cfg, CongestionControl& cc) : cfg_(cfg), cc_(cc), rng_(cfg.seed) {
    cc_.SetRTTStatsProvider(&rtt_);
  }

  // Called after every acknowledgement event with the time, for the test to sample the state.
  std::function<void(MonoTime)> onAckEvent;
  // Called with (time, window before, window after) when an event declared losses.
  std::function<void(MonoTime, ByteCount, ByteCount)> onLossEvent;

  // Runs until simulated time `until`; measurement counters restart at `measureFrom`.
  void Run(MonoTime until, MonoTime measureFrom = MonoTime{0}) {
    measureFrom_ = measureFrom;
    while (now_ < until) {
      TrySend();
      MonoTime next = until;
      if (!acks_.empty()) next = std::min(next, acks_.begin()->first);
      // Packet numbers follow send order, so the first entry of drops_ is also the oldest and the
      // first to time out.
      if (!drops_.empty()) next = std::min(next, drops_.begin()->second.sent + LossTimeout());
      if (cc_.CanSend(inFlight_)) {
        MonoTime pace = cc_.TimeUntilSend(inFlight_);
        // A pacing time that has already passed would stall the clock; the 10 microsecond floor
        // makes the loop move on.
        next = std::min(next, std::max(pace, now_ + std::chrono::microseconds(10)));
      }
      // Time advances by at least 1 ns per turn and, since next is capped, stops exactly at until.
      now_ = std::max(next, now_ + std::chrono::nanoseconds(1));
      DeliverAcks();
      TimeOutLosses();
    }
  }

  MonoTime Now() const { return now_; }
  const PathStats& Stats() const { return stats_; }
  const SettableRTTStats& Rtt() const { return rtt_; }
  ByteCount InFlight() const { return inFlight_; }
  ByteCount QueueBytes() const { return QueueAt(now_); }
  // Bytes per second delivered since measureFrom.
  double Goodput() const {
    double secs = std::chrono::duration<double>(now_ - measureFrom_).count();
    return secs > 0 ? static_cast<double>(stats_.deliveredBytes) / secs : 0;
  }
  double SendRate() const {
    double secs = std::chrono::duration<double>(now_ - measureFrom_).count();
    return secs > 0 ? static_cast<double>(stats_.sentBytes) / secs : 0;
  }
  ByteCount Bdp() const {
    return static_cast<ByteCount>(static_cast<double>(cfg_.bottleneckBytesPerSecond) *
                                  std::chrono::duration<double>(2 * cfg_.oneWayDelay).count());
  }

 private:
  struct Sent {
    MonoTime sent;
    ByteCount bytes;
  };

  bool Measuring() const { return now_ >= measureFrom_; }

  // Before the first sample the configured round trip stands in: 3 * 40 ms = 120 ms with the
  // defaults.
  std::chrono::nanoseconds LossTimeout() const {
    auto srtt = rtt_.smoothed.count() > 0 ? rtt_.smoothed : 2 * cfg_.oneWayDelay;
    return 3 * srtt;
  }

  // Departure times never decrease, so the walk from the back can stop at the first packet that
  // has left by t. A packet still being serialized counts in full.
  ByteCount QueueAt(MonoTime t) const {
    ByteCount q = 0;
    for (auto it = departures_.rbegin(); it != departures_.rend() && it->first > t; ++it) q += it->second;
    return q;
  }

  void TrySend() {
    while (cc_.CanSend(inFlight_) && cc_.HasPacingBudget(now_)) {
      ByteCount n = cfg_.packetSize;
      PacketNumber pn = nextPn_++;
      // The controller is told the bytes in flight before this packet, so a first packet reports
      // 0.
      cc_.OnPacketSent(now_, inFlight_, pn, n, true);
      inFlight_ += n;
      if (Measuring()) stats_.sentBytes += n;
      ++stats_.sentPackets;
      while (!departures_.empty() && departures_.front().first <= now_) departures_.pop_front();
      ByteCount queued = QueueAt(now_);
      // With 1,280-byte packets and a 100,000-byte buffer, 78 packets (99,840 bytes) fit and the
      // next one is dropped.
      bool overflow = queued + n > cfg_.bufferBytes;
      // The random draw does not depend on overflow, so with loss enabled each sent packet
      // consumes one draw and the sequence follows the seed.
      bool randomLoss = cfg_.lossRate > 0 && uniform_(rng_) < cfg_.lossRate;
      if (overflow || randomLoss) {
        // A dropped packet stays in inFlight_, since a real sender does not know of the loss yet.
        drops_.emplace(pn, Sent{now_, n});
        if (Measuring()) stats_.droppedBytes += n;
        continue;
      }
      MonoTime start = std::max(now_, linkFreeAt_);
      // 1,280 bytes at 1,250,000 bytes per second take 1.024 ms; with an empty queue the
      // acknowledgement then arrives 41.024 ms after sending.
      auto serialize = std::chrono::nanoseconds(n * 1'000'000'000 / cfg_.bottleneckBytesPerSecond);
      linkFreeAt_ = start + serialize;
      departures_.emplace_back(linkFreeAt_, n);
      stats_.maxQueueBytes = std::max(stats_.maxQueueBytes, queued + n);
      acks_.emplace(linkFreeAt_ + 2 * cfg_.oneWayDelay, std::make_pair(pn, Sent{now_, n}));
    }
  }

  void DeliverAcks() {
    while (!acks_.empty() && acks_.begin()->first <= now_) {
      auto [at, entry] = *acks_.begin();
      acks_.erase(acks_.begin());
      auto [pn, sent] = entry;
      // Losses and the acknowledgement of one event are reported against the same starting value,
      // although inFlight_ falls in between.
      ByteCount prior = inFlight_;
      rtt_.AddSample(at - sent.sent);
      cc_.MaybeExitSlowStart();
      std::vector<LostPacketInfo> lost;
      // An acknowledgement of packet 10 declares dropped packets up to 7 lost; 8 and 9 wait for a
      // later one or for the time-out.
      while (!drops_.empty() && drops_.begin()->first + 3 <= pn) {
        lost.push_back({drops_.begin()->first, drops_.begin()->second.bytes});
        drops_.erase(drops_.begin());
      }
      // Read before the per-packet callbacks, so onLossEvent shows the full change whether the
      // controller reacts there or in OnCongestionEventEx.
      ByteCount before = cc_.GetCongestionWindow();
      for (const auto& l : lost) {
        cc_.OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
        inFlight_ -= l.BytesLost;
        ++stats_.lostPackets;
      }
      cc_.OnPacketAcked(pn, sent.bytes, prior, at);
      inFlight_ -= sent.bytes;
      if (Measuring()) stats_.deliveredBytes += sent.bytes;
      AckedPacketInfo acked{pn, sent.bytes};
      cc_.OnCongestionEventEx(prior, at, std::span<const AckedPacketInfo>(&acked, 1), lost);
      if (!lost.empty() && onLossEvent) onLossEvent(at, before, cc_.GetCongestionWindow());
      if (onAckEvent) onAckEvent(at);
      // Sending again here lets each acknowledgement release new packets before the next one is
      // handled.
      TrySend();
    }
  }

  // Catches drops at the tail, where no acknowledgement three packets later ever comes. The
  // controller then gets an event with losses and an empty acknowledgement list.
  void TimeOutLosses() {
    std::vector<LostPacketInfo> lost;
    for (auto it = drops_.begin(); it != drops_.end();) {
      if (it->second.sent + LossTimeout() <= now_) {
        lost.push_back({it->first, it->second.bytes});
        it = drops_.erase(it);
      } else {
        ++it;
      }
    }
    if (lost.empty()) return;
    ByteCount prior = inFlight_;
    ByteCount before = cc_.GetCongestionWindow();
    for (const auto& l : lost) {
      cc_.OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
      inFlight_ -= l.BytesLost;
      ++stats_.lostPackets;
    }
    cc_.OnCongestionEventEx(prior, now_, {}, lost);
    if (onLossEvent) onLossEvent(now_, before, cc_.GetCongestionWindow());
  }

  PathConfig cfg_;
  CongestionControl& cc_;
  SettableRTTStats rtt_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  // Starts at 1 s because controllers may use time zero as "not set", as BandwidthSampler does for
  // its reference times.
  MonoTime now_{1'000'000'000};
  MonoTime measureFrom_{0};
  MonoTime linkFreeAt_{0};
  PacketNumber nextPn_ = 0;
  ByteCount inFlight_ = 0;
  std::deque<std::pair<MonoTime, ByteCount>> departures_;
  // A multimap, because two acknowledgements may share an arrival time.
  std::multimap<MonoTime, std::pair<PacketNumber, Sent>> acks_;
  std::map<PacketNumber, Sent> drops_;
  PathStats stats_;
};

}  // namespace lunvo::transport::quic::congestion::testing
