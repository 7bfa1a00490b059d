/*
 * Turns a byte or message stream into numbered segments and back, resending what the peer does not
 * acknowledge. Send cuts data into sndQueue_; Flush moves it to sndBuf_ as the windows allow and
 * writes datagrams through output_. Input removes acknowledged segments from sndBuf_, and sorts
 * incoming data in rcvBuf_ until it can join rcvQueue_, where Recv takes it. Acks and window
 * probes noted by Input wait for a Flush, so the owner must call Flush regularly with the same
 * millisecond clock it gives Input.
 */
#include "transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

namespace lunvo::transport::kcptun {

namespace {

constexpr int32_t kRtoNdl = 30, kRtoMin = 100, kRtoMax = 60000;
// Bits of probe_: ask the peer for its window, or tell it ours.
constexpr uint32_t kAskSend = 1, kAskTell = 2;
constexpr uint32_t kWndRcv = 128;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000, kProbeLimit = 120000;
constexpr uint32_t kMaxFragments = 255;

// The signed difference keeps order across wrap-around: diff(1, 0xffffffff) is 2. It holds while
// the two values are less than 2^31 apart.
int32_t diff(uint32_t later, uint32_t earlier) { return int32_t(later - earlier); }

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}

}  // namespace

bool ParseSegments(std::span<const uint8_t> d, std::vector<Segment>& out) {
  size_t off = 0;
  while (d.size() - off >= kKcpOverhead) {
    const uint8_t* p = d.data() + off;
    Segment s;
    s.conv = rd32(p);
    s.cmd = p[4];
    s.frg = p[5];
    s.wnd = rd16(p + 6);
    s.ts = rd32(p + 8);
    s.sn = rd32(p + 12);
    s.una = rd32(p + 16);
    const uint32_t len = rd32(p + 20);
    if (s.cmd != kCmdPush && s.cmd != kCmdAck && s.cmd != kCmdWask && s.cmd != kCmdWins) return false;
    // Written as a subtraction so that a huge len cannot overflow; the loop condition keeps the
    // right side from going below zero.
    if (len > d.size() - off - kKcpOverhead) return false;
    // A view into the datagram, which must outlive the parsed segments.
    s.data = d.subspan(off + kKcpOverhead, len);
    out.push_back(s);
    off += kKcpOverhead + len;
  }
  return off == d.size();
}

void EncodeSegment(std::vector<uint8_t>& o, const Segment& s) {
  put32(o, s.conv);
  o.push_back(s.cmd);
  o.push_back(s.frg);
  put16(o, s.wnd);
  put32(o, s.ts);
  put32(o, s.sn);
  put32(o, s.una);
  put32(o, uint32_t(s.data.size()));
  o.insert(o.end(), s.data.begin(), s.data.end());
}

Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {}

// mtu must exceed the header plus reserved, or the unsigned mss_ wraps; 1400 with 20 reserved
// gives 1356. Queued segments keep the size they were cut to, so call this before the first Send.
void Kcp::SetMtu(uint32_t mtu, uint32_t reserved) {
  mtu_ = mtu;
  reserved_ = reserved;
  mss_ = mtu - kKcpOverhead - reserved;
}

// A negative argument leaves its setting as it is. The new minimum time-out applies from the next
// round-trip sample.
void Kcp::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    rxMinrto_ = nodelay ? kRtoNdl : kRtoMin;
  }
  if (interval >= 0) interval_ = uint32_t(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc;
}

void Kcp::WndSize(int snd, int rcv) {
  if (snd > 0) sndWnd_ = uint32_t(snd);
  if (rcv > 0) rcvWnd_ = std::max(uint32_t(rcv), kWndRcv);
}

int Kcp::Send(std::span<const uint8_t> data) {
  if (stream_ && !sndQueue_.empty()) {
    auto& old = sndQueue_.back();
    if (old.data.size() < mss_) {
      const size_t extend = std::min(data.size(), mss_ - old.data.size());
      old.data.insert(old.data.end(), data.begin(), data.begin() + ptrdiff_t(extend));
      // Stream segments carry no message boundaries, so each counts as complete.
      old.frg = 0;
      data = data.subspan(extend);
    }
    if (data.empty()) return 0;
  }
  // With an mss_ of 1376, 3000 bytes make 3 segments numbered 2, 1, 0. Empty data still makes one
  // empty segment.
  size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  if (count > kMaxFragments) return -2;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = std::min<size_t>(data.size(), mss_);
    Seg s;
    s.data.assign(data.begin(), data.begin() + ptrdiff_t(n));
    s.frg = stream_ ? 0 : uint32_t(count - i - 1);
    sndQueue_.push_back(std::move(s));
    data = data.subspan(n);
  }
  return 0;
}

int Kcp::PeekSize() const {
  if (rcvQueue_.empty()) return -1;
  const auto& f = rcvQueue_.front();
  if (f.frg == 0) return int(f.data.size());
  // The first fragment's number says how many follow, so the message is ready only when frg + 1
  // segments are queued.
  if (rcvQueue_.size() < f.frg + 1) return -1;
  int len = 0;
  for (const auto& s : rcvQueue_) {
    len += int(s.data.size());
    if (s.frg == 0) break;
  }
  return len;
}

int Kcp::Recv(std::span<uint8_t> buf) {
  if (rcvQueue_.empty()) return -1;
  const int peek = PeekSize();
  if (peek < 0) return -1;
  // Checked before anything is removed, so the caller can retry with a larger buffer.
  if (size_t(peek) > buf.size()) return -3;
  // Taken before the queue drains: a full queue means the peer may have been told of a zero
  // window.
  const bool recover = rcvQueue_.size() >= rcvWnd_;
  size_t len = 0;
  while (!rcvQueue_.empty()) {
    auto& s = rcvQueue_.front();
    if (!s.data.empty()) std::memcpy(buf.data() + len, s.data.data(), s.data.size());
    len += s.data.size();
    const uint32_t frg = s.frg;
    rcvQueue_.pop_front();
    if (frg == 0) break;
  }
  // The room just freed can take segments that already wait in order in rcvBuf_.
  while (!rcvBuf_.empty() && rcvBuf_.front().sn == rcvNxt_ && rcvQueue_.size() < rcvWnd_) {
    rcvQueue_.push_back(std::move(rcvBuf_.front()));
    rcvBuf_.pop_front();
    ++rcvNxt_;
  }
  if (rcvQueue_.size() < rcvWnd_ && recover) probe_ |= kAskTell;  // tell the peer our window reopened
  return int(len);
}

void Kcp::updateAck(int32_t rtt) {
  // The sample comes from a timestamp the peer echoes: a forged one must not overflow the
  // estimator, and nothing above the longest time-out changes the time-out it yields.
  rtt = std::clamp<int32_t>(rtt, 0, kRtoMax);
  // Zero marks that no sample was taken yet. A first rtt of 100 gives a deviation of 50 and, with
  // an interval_ of 100, a time-out of 100 + 200 = 300.
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttval_ = rtt / 2;
  } else {
    // After that first sample, an rtt of 180 gives a deviation of (150 + 80) / 4 = 57, a mean of
    // 880 / 8 = 110 and a time-out of 110 + 228 = 338.
    const int32_t delta = std::abs(rtt - rxSrtt_);
    rxRttval_ = (3 * rxRttval_ + delta) / 4;
    rxSrtt_ = (7 * rxSrtt_ + rtt) / 8;
    if (rxSrtt_ < 1) rxSrtt_ = 1;
  }
  const int32_t rto = rxSrtt_ + std::max<int32_t>(int32_t(interval_), 4 * rxRttval_);
  rxRto_ = std::clamp(rto, rxMinrto_, kRtoMax);
}

// sndUna_ is the oldest unacknowledged number, or sndNxt_ when nothing is outstanding. Must follow
// each removal from sndBuf_, as the send window is counted from it.
void Kcp::shrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn; }

void Kcp::parseAck(uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto it = sndBuf_.begin(); it != sndBuf_.end(); ++it) {
    if (sn == it->sn) {
      sndBuf_.erase(it);
      break;
    }
    // sndBuf_ is sorted by sn, so the segment was removed earlier.
    if (diff(sn, it->sn) < 0) break;
  }
}

// una is cumulative: the peer has everything before it, even where single acks got lost.
void Kcp::parseUna(uint32_t una) {
  while (!sndBuf_.empty() && diff(una, sndBuf_.front().sn) > 0) sndBuf_.pop_front();
}

// Counts, for each older outstanding segment, how often a later one was acknowledged first. Input
// calls it once with the highest ack, so one datagram adds at most 1.
void Kcp::parseFastack(uint32_t sn, uint32_t) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& s : sndBuf_) {
    if (diff(sn, s.sn) < 0) break;
    if (sn != s.sn) ++s.fastack;
  }
}

void Kcp::parseData(Seg&& seg) {
  const uint32_t sn = seg.sn;
  if (diff(sn, rcvNxt_ + rcvWnd_) >= 0 || diff(sn, rcvNxt_) < 0) return;
  auto it = rcvBuf_.end();
  bool repeat = false;
  // Searches from the back, where segments arriving in order belong, and keeps rcvBuf_ sorted and
  // free of duplicates.
  while (it != rcvBuf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcvBuf_.insert(it, std::move(seg));
  // If 6 and 7 are waiting and 5 fills the gap, all three move and rcvNxt_ becomes 8. A full
  // rcvQueue_ stops the move until Recv makes room.
  while (!rcvBuf_.empty() && rcvBuf_.front().sn == rcvNxt_ && rcvQueue_.size() < rcvWnd_) {
    rcvQueue_.push_back(std::move(rcvBuf_.front()));
    rcvBuf_.pop_front();
    ++rcvNxt_;
  }
}

// Segments ahead of a malformed one have already taken effect when the error is returned.
int Kcp::Input(std::span<const uint8_t> data, uint32_t now, bool ackNoDelay) {
  const uint32_t prevUna = sndUna_;
  uint32_t maxack = 0, latestTs = 0;
  bool flag = false;
  if (data.size() < kKcpOverhead) return -1;
  size_t off = 0;
  int result = 0;
  while (data.size() - off >= kKcpOverhead) {
    const uint8_t* p = data.data() + off;
    const uint32_t conv = rd32(p);
    if (conv != conv_) {
      result = -1;
      break;
    }
    const uint8_t cmd = p[4], frg = p[5];
    const uint16_t wnd = rd16(p + 6);
    const uint32_t ts = rd32(p + 8), sn = rd32(p + 12), una = rd32(p + 16), len = rd32(p + 20);
    off += kKcpOverhead;
    if (data.size() - off < len) {
      result = -2;
      break;
    }
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) {
      result = -3;
      break;
    }
    rmtWnd_ = wnd;
    parseUna(una);
    shrinkBuf();
    if (cmd == kCmdAck) {
      // A timestamp ahead of our clock gives no usable sample.
      if (diff(now, ts) >= 0) updateAck(diff(now, ts));
      parseAck(sn);
      shrinkBuf();
      if (!flag) {
        flag = true;
        maxack = sn;
        latestTs = ts;
      } else if (diff(sn, maxack) > 0) {
        maxack = sn;
        latestTs = ts;
      }
    } else if (cmd == kCmdPush) {
      if (diff(sn, rcvNxt_ + rcvWnd_) < 0) {
        // Old duplicates are acknowledged too, since the first ack may have been lost and the peer
        // would keep resending. Data beyond the window gets no ack, so the peer sends it again.
        acklist_.emplace_back(sn, ts);
        if (diff(sn, rcvNxt_) >= 0) {
          Seg s;
          s.conv = conv;
          s.cmd = cmd;
          s.frg = frg;
          s.wnd = wnd;
          s.ts = ts;
          s.sn = sn;
          s.una = una;
          s.data.assign(p + kKcpOverhead, p + kKcpOverhead + len);
          parseData(std::move(s));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    off += len;
  }
  if (flag) parseFastack(maxack, latestTs);
  // The congestion window grows at most once per call, and only when the oldest unacknowledged
  // number moved forward.
  if (diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    const uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // incr_ is the window in bytes and grows in part steps: with an mss of 1376 and incr_ at
      // 5504, this adds 344 + 86 = 430, so several calls pass before cwnd_ rises.
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }
  if (ackNoDelay && !acklist_.empty()) Flush(now, true);
  return result;
}

// Counts only rcvQueue_, which the reader drains, and caps the result at what the 16-bit wire
// field holds.
uint16_t Kcp::wndUnused() const {
  return rcvQueue_.size() < rcvWnd_ ? uint16_t(std::min<size_t>(rcvWnd_ - rcvQueue_.size(), 0xffff)) : 0;
}

void Kcp::flushBuffer(std::vector<uint8_t>& buf) {
  if (!buf.empty()) output_(buf);
  buf.clear();
}

void Kcp::Flush(uint32_t now, bool ackOnly) {
  std::vector<uint8_t> buf;
  buf.reserve(mtu_);
  // output_ gets at most this many bytes, which leaves the reserved ones to the caller.
  const uint32_t limit = mtu_ - reserved_;
  Segment ack{.conv = conv_, .cmd = kCmdAck, .frg = 0, .wnd = wndUnused(), .ts = 0, .sn = 0, .una = rcvNxt_, .data = {}};
  for (const auto& [sn, ts] : acklist_) {
    if (buf.size() + kKcpOverhead > limit) flushBuffer(buf);
    ack.sn = sn;
    ack.ts = ts;
    EncodeSegment(buf, ack);
  }
  acklist_.clear();
  if (ackOnly) {
    flushBuffer(buf);
    return;
  }

  // A peer with a closed window gets no new data, and its reopening notice could be lost, so we
  // ask. The first pass only starts the timer; the waits then go 7000, 10500, 15750 and so on up
  // to 120000 ms.
  if (rmtWnd_ == 0) {
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = now + probeWait_;
    } else if (diff(now, tsProbe_) >= 0) {
      if (probeWait_ < kProbeInit) probeWait_ = kProbeInit;
      probeWait_ += probeWait_ / 2;
      if (probeWait_ > kProbeLimit) probeWait_ = kProbeLimit;
      tsProbe_ = now + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  // Copies the last ack's sn and ts too; Input reads neither for probe commands.
  Segment ctl = ack;
  if (probe_ & kAskSend) {
    if (buf.size() + kKcpOverhead > limit) flushBuffer(buf);
    ctl.cmd = kCmdWask;
    EncodeSegment(buf, ctl);
  }
  if (probe_ & kAskTell) {
    if (buf.size() + kKcpOverhead > limit) flushBuffer(buf);
    ctl.cmd = kCmdWins;
    EncodeSegment(buf, ctl);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // With sndUna_ at 10 and a window of 4, numbers 10 to 13 may be outstanding.
  while (diff(sndNxt_, sndUna_ + cwnd) < 0 && !sndQueue_.empty()) {
    Seg s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.ts = now;
    s.sn = sndNxt_++;
    s.una = rcvNxt_;
    s.resendts = now;
    s.rto = uint32_t(rxRto_);
    s.fastack = 0;
    // Zero marks the segment as never sent, so the loop below sends it in this same flush.
    s.xmit = 0;
    sndBuf_.push_back(std::move(s));
  }

  const uint32_t resent = fastresend_ > 0 ? uint32_t(fastresend_) : 0xffffffff;
  // Extra patience before the first resend: a time-out of 200 waits 225 unless nodelay_ is set.
  const uint32_t rtomin = nodelay_ == 0 ? uint32_t(rxRto_ >> 3) : 0;
  bool change = false, lost = false;
  for (auto& s : sndBuf_) {
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      ++s.xmit;
      s.rto = uint32_t(rxRto_);
      s.resendts = now + s.rto + rtomin;
    } else if (diff(now, s.resendts) >= 0) {
      needsend = true;
      ++s.xmit;
      if (nodelay_ == 0) {
        // Starting at 200 with rxRto_ steady, the time-out goes 400, 800 here; with nodelay_ 1 it
        // goes 300, 450, and with 2 or more 300, 400.
        s.rto += std::max(s.rto, uint32_t(rxRto_));
      } else {
        const uint32_t step = nodelay_ < 2 ? s.rto : uint32_t(rxRto_);
        s.rto += step / 2;
      }
      s.resendts = now + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      // A segment sent more than fastlimit_ times is left to its time-out.
      if (int(s.xmit) <= fastlimit_ || fastlimit_ <= 0) {
        needsend = true;
        ++s.xmit;
        s.fastack = 0;
        s.resendts = now + s.rto;
        change = true;
      }
    }
    if (needsend) {
      // Stamped anew on each send, so the echoed timestamp measures this transmission.
      s.ts = now;
      s.wnd = ack.wnd;
      s.una = rcvNxt_;
      if (buf.size() + kKcpOverhead + s.data.size() > limit) flushBuffer(buf);
      EncodeSegment(buf, Segment{.conv = s.conv,
                                 .cmd = uint8_t(s.cmd),
                                 .frg = uint8_t(s.frg),
                                 .wnd = uint16_t(s.wnd),
                                 .ts = s.ts,
                                 .sn = s.sn,
                                 .una = s.una,
                                 .data = s.data});
    }
  }
  flushBuffer(buf);

  if (change) {
    const uint32_t inflight = sndNxt_ - sndUna_;
    // With 20 in flight and resent at 2, the threshold becomes 10 and the window 12.
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // Comes after the fast-resend case so that a time-out, the stronger sign of congestion,
  // overrides it.
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // cwnd_ starts at 0, so unless nocwnd_ is set the first full flush sends no data and only opens
  // the window here.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace lunvo::transport::kcptun
