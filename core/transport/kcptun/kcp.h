#pragma once
// The KCP reliable-delivery protocol (ARQ over datagrams), wire-compatible with the published
// KCP segment layout, all little-endian:
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | data[len]
// Commands: 81 push (data), 82 ack, 83 window probe, 84 window answer. Several segments share
// one datagram. Not thread-safe: its owner serialises every call.

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace lunvo::transport::kcptun {

inline constexpr uint32_t kKcpOverhead = 24;
inline constexpr uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;

struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0, sn = 0, una = 0;
  std::span<const uint8_t> data;
};

// Decodes the segments of one datagram. Stops at the first malformed one: a header that does
// not fit, a length beyond the datagram, or an unknown command. Gives the segments decoded and
// whether the whole datagram was well formed.
bool ParseSegments(std::span<const uint8_t> datagram, std::vector<Segment>& out);
// Appends a segment header and its data.
void EncodeSegment(std::vector<uint8_t>& out, const Segment& seg);

class Kcp {
public:
  // output receives each datagram's KCP part (at most mtu - reserved bytes).
  using Output = std::function<void(std::span<const uint8_t>)>;
  Kcp(uint32_t conv, Output output);

  // Queues data; in stream mode it joins the last queued segment while that has room.
  // -2 when the data needs too many fragments.
  int Send(std::span<const uint8_t> data);
  // Takes the next message (stream mode: the next segment's bytes) into buf: its size, -1 when
  // nothing is ready, -3 when buf is too small (PeekSize tells the size).
  int Recv(std::span<uint8_t> buf);
  int PeekSize() const;
  // Feeds one datagram's KCP part received at time now (ms). 0, or a negative error: -1 wrong
  // conversation or short, -2 length beyond the data, -3 unknown command.
  int Input(std::span<const uint8_t> data, uint32_t now, bool ackNoDelay);
  // Sends what is due at time now: acks, probes, new and retransmitted segments. With
  // ackOnly, only the pending acks.
  void Flush(uint32_t now, bool ackOnly = false);

  void SetMtu(uint32_t mtu, uint32_t reserved);
  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int snd, int rcv);
  void SetStreamMode(bool on) { stream_ = on; }
  int WaitSnd() const { return int(sndBuf_.size() + sndQueue_.size()); }
  uint32_t SndWnd() const { return sndWnd_; }
  uint32_t Mss() const { return mss_; }
  uint32_t Interval() const { return interval_; }

private:
  struct Seg {
    uint32_t conv = 0, cmd = 0, frg = 0, wnd = 0, ts = 0, sn = 0, una = 0;
    uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<uint8_t> data;
  };
  void updateAck(int32_t rtt);
  void shrinkBuf();
  void parseAck(uint32_t sn);
  void parseUna(uint32_t una);
  void parseFastack(uint32_t sn, uint32_t ts);
  void parseData(Seg&& seg);
  uint16_t wndUnused() const;
  void flushBuffer(std::vector<uint8_t>& buf);

  uint32_t conv_, mtu_ = 1400, mss_ = 1400 - kKcpOverhead, reserved_ = 0;
  uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rxRttval_ = 0, rxSrtt_ = 0, rxRto_ = 200, rxMinrto_ = 100;
  uint32_t sndWnd_ = 32, rcvWnd_ = 128, rmtWnd_ = 128, cwnd_ = 0, probe_ = 0;
  uint32_t interval_ = 100, tsProbe_ = 0, probeWait_ = 0, incr_ = 0;
  int nodelay_ = 0, fastresend_ = 0, nocwnd_ = 0, fastlimit_ = 5;
  bool stream_ = false;
  std::deque<Seg> sndQueue_, rcvQueue_, sndBuf_, rcvBuf_;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;  // (sn, ts)
  Output output_;
};

}  // namespace lunvo::transport::kcptun
