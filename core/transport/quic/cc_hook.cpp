// The congestion hook: the one place that knows ngtcp2's internal layout. ngtcp2 keeps its
// congestion controller as a record of callbacks inside the connection object (the
// retransmission buffers hold a pointer to that record), and reads the window from the
// connection's statistics before each packet. The hook keeps the record where it is, swaps its
// callbacks and state for ours, and gives ngtcp2's own back before the connection is deleted.
//
// The layout below is that of Debian's ngtcp2 0.12.1 on a 64-bit Linux: the end of the
// connection object from its statistics on, and the controller record with the arguments of its
// callbacks. Only those parts are declared; what lies between is opaque bytes of the known size.

#include "transport/quic/cc_hook.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <ngtcp2/version.h>

#if NGTCP2_VERSION_NUM != 0x000c01
#error "the congestion hook relies on the internal layout of ngtcp2 0.12.1: check it against this version"
#endif
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the congestion hook's layout is that of an LP64 platform"
#endif

namespace lunvo::transport::quic {
namespace {


// The shared head of every controller's state: ngtcp2's logger.
struct CcBase {
  void* log;
};

// What ngtcp2 tells a controller about one packet.
struct CcPkt {
  int64_t pktNum;
  size_t pktLen;
  int pktnsId;
  ngtcp2_tstamp sentTs;
  uint64_t lost;
  uint64_t txInFlight;
  int isAppLimited;
};

// What ngtcp2 tells a controller about one acknowledgement frame.
struct CcAck {
  uint64_t priorBytesInFlight;
  uint64_t bytesDelivered;
  uint64_t bytesLost;
  uint64_t pktDelivered;
  ngtcp2_tstamp largestAckedSentTs;
  ngtcp2_duration rtt;
};

struct CcRecord;
using OnPktAcked = void (*)(CcRecord*, ngtcp2_conn_stat*, const CcPkt*, ngtcp2_tstamp);
using OnPktLost = void (*)(CcRecord*, ngtcp2_conn_stat*, const CcPkt*, ngtcp2_tstamp);
using OnCongestionEvent = void (*)(CcRecord*, ngtcp2_conn_stat*, ngtcp2_tstamp sentTs, ngtcp2_tstamp);
using OnSpurious = void (*)(CcRecord*, ngtcp2_conn_stat*, ngtcp2_tstamp);
using OnPersistent = void (*)(CcRecord*, ngtcp2_conn_stat*, ngtcp2_tstamp);
using OnAckRecv = void (*)(CcRecord*, ngtcp2_conn_stat*, const CcAck*, ngtcp2_tstamp);
using OnPktSent = void (*)(CcRecord*, ngtcp2_conn_stat*, const CcPkt*);
using OnRttSample = void (*)(CcRecord*, ngtcp2_conn_stat*, ngtcp2_tstamp);
using OnReset = void (*)(CcRecord*, ngtcp2_conn_stat*, ngtcp2_tstamp);
using OnEvent = void (*)(CcRecord*, ngtcp2_conn_stat*, int, ngtcp2_tstamp);

// The connection's controller record, in ngtcp2's order. ngtcp2 calls on_pkt_acked,
// congestion_event, on_persistent_congestion, on_ack_recv and reset without a null check.
struct CcRecord {
  CcBase* ccb;
  OnPktAcked onPktAcked;
  OnPktLost onPktLost;
  OnCongestionEvent congestionEvent;
  OnSpurious onSpuriousCongestion;
  OnPersistent onPersistentCongestion;
  OnAckRecv onAckRecv;
  OnPktSent onPktSent;
  OnRttSample newRttSample;
  OnReset reset;
  OnEvent event;
};

// The end of the connection object, from its statistics to its last member.
struct ConnTail {
  ngtcp2_conn_stat cstat;
  void* pv;
  void* pmtud;
  unsigned char log[80];
  unsigned char qlog[64];
  unsigned char rst[200];
  int ccAlgo;
  CcRecord cc;
  const void* mem;
  ngtcp2_tstamp idleTs;
  void* userData;
  uint32_t clientChosenVersion;
  uint32_t negotiatedVersion;
  uint32_t flags;
  int server;
};

// Where the tail starts, and the whole object's size, in 0.12.1.
constexpr size_t kStatOffset = 7680;
constexpr size_t kConnSize = 8352;

static_assert(sizeof(void*) == 8 && sizeof(size_t) == 8);
static_assert(sizeof(ngtcp2_conn_stat) == 176, "ngtcp2_conn_stat changed");
static_assert(offsetof(ngtcp2_conn_stat, cwnd) == 112 && offsetof(ngtcp2_conn_stat, bytes_in_flight) == 136 &&
                  offsetof(ngtcp2_conn_stat, pacing_rate) == 160,
              "ngtcp2_conn_stat changed");
static_assert(sizeof(CcPkt) == 56 && offsetof(CcPkt, sentTs) == 24 && offsetof(CcPkt, isAppLimited) == 48);
static_assert(sizeof(CcAck) == 48 && offsetof(CcAck, rtt) == 40);
static_assert(sizeof(CcRecord) == 88);
static_assert(offsetof(ConnTail, log) == 192 && offsetof(ConnTail, ccAlgo) == 536 && offsetof(ConnTail, cc) == 544 &&
              offsetof(ConnTail, userData) == 648 && offsetof(ConnTail, server) == 668);
static_assert(kStatOffset + sizeof(ConnTail) == kConnSize);

// The pacing rate (bytes per nanosecond) written for ngtcp2's own pacer: high enough that it never
// holds a packet back, since the controller's pacer decides.
constexpr double kNoPacing = 1e6;
// How long to wait when the pacer refuses a packet but names no time.
constexpr ngtcp2_tstamp kPacingRetry = NGTCP2_MILLISECONDS;

ConnTail* TailOf(ngtcp2_conn* conn, size_t offset) {
  return reinterpret_cast<ConnTail*>(reinterpret_cast<unsigned char*>(conn) + offset);
}

std::chrono::nanoseconds Nanos(uint64_t v) { return std::chrono::nanoseconds(static_cast<int64_t>(v)); }
ByteCount Bytes(uint64_t v) { return static_cast<ByteCount>(std::min<uint64_t>(v, INT64_MAX)); }

}  // namespace

// The hook's own controller state: ngtcp2 hands it to every callback as the record's ccb.
struct CongestionHook::State final : RTTStatsProvider {
  struct Base {
    CcBase head;  // first: ngtcp2 sees a CcBase
    State* self;
  } base{};
  ngtcp2_conn* conn = nullptr;
  ConnTail* tail = nullptr;
  CcRecord saved{};
  CongestionControl* cc = nullptr;
  // Gathered while ngtcp2 works through one acknowledgement frame, or one loss time-out.
  std::vector<AckedPacketInfo> acked;
  std::vector<LostPacketInfo> lost;
  bool lossSinceEvent = false;
  bool ecnMark = false;
  uint64_t maxDatagram = 0;

  static State& Of(CcRecord* r) { return *reinterpret_cast<Base*>(r->ccb)->self; }

  std::chrono::nanoseconds MinRTT() const override {
    auto v = tail->cstat.min_rtt;
    return v == UINT64_MAX ? std::chrono::nanoseconds(0) : Nanos(v);
  }
  std::chrono::nanoseconds LatestRTT() const override { return Nanos(tail->cstat.latest_rtt); }
  std::chrono::nanoseconds SmoothedRTT() const override {
    return sampled() ? Nanos(tail->cstat.smoothed_rtt) : std::chrono::nanoseconds(0);
  }
  std::chrono::nanoseconds MeanDeviation() const override {
    return sampled() ? Nanos(tail->cstat.rttvar) : std::chrono::nanoseconds(0);
  }
  std::chrono::nanoseconds MaxAckDelay() const override {
    const auto* p = ngtcp2_conn_get_remote_transport_params(conn);
    return p ? Nanos(p->max_ack_delay) : std::chrono::nanoseconds(0);
  }
  bool sampled() const { return tail->cstat.first_rtt_sample_ts != UINT64_MAX; }

  // Gives the controller what one acknowledgement frame (or loss time-out) did.
  void deliver(ByteCount prior, ngtcp2_tstamp ts) {
    auto now = Nanos(ts);
    for (const auto& l : lost) cc->OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
    if (ecnMark) {
      PacketNumber largest = 0;
      for (const auto& a : acked) largest = std::max(largest, a.PacketNumber);
      cc->OnCongestionEvent(largest, 0, prior);
    }
    for (const auto& a : acked) cc->OnPacketAcked(a.PacketNumber, a.BytesAcked, prior, now);
    cc->OnCongestionEventEx(prior, now, acked, lost);
    acked.clear();
    lost.clear();
    ecnMark = false;
    lossSinceEvent = false;
  }

  static void onPktAcked(CcRecord* r, ngtcp2_conn_stat*, const CcPkt* pkt, ngtcp2_tstamp) {
    Of(r).acked.push_back(AckedPacketInfo{pkt->pktNum, Bytes(pkt->pktLen)});
  }
  static void onPktLost(CcRecord* r, ngtcp2_conn_stat*, const CcPkt* pkt, ngtcp2_tstamp) {
    auto& s = Of(r);
    s.lost.push_back(LostPacketInfo{pkt->pktNum, Bytes(pkt->pktLen)});
    s.lossSinceEvent = true;
  }
  // ngtcp2 calls it once after the packets it declared lost, or alone for new ECN marks.
  static void congestionEvent(CcRecord* r, ngtcp2_conn_stat*, ngtcp2_tstamp, ngtcp2_tstamp) {
    auto& s = Of(r);
    if (s.lossSinceEvent) {
      s.lossSinceEvent = false;
    } else {
      s.ecnMark = true;
    }
  }
  static void onPersistent(CcRecord*, ngtcp2_conn_stat*, ngtcp2_tstamp) {
    // The controller learns of the losses themselves; ngtcp2 has reset the RTT estimate.
  }
  static void onAckRecv(CcRecord* r, ngtcp2_conn_stat*, const CcAck* ack, ngtcp2_tstamp ts) {
    auto& s = Of(r);
    s.deliver(Bytes(ack->priorBytesInFlight), ts);
  }
  static void onPktSent(CcRecord* r, ngtcp2_conn_stat* cs, const CcPkt* pkt) {
    // ngtcp2 reports only ack-eliciting packets, once it has counted them in flight. The
    // controllers take what was in flight before the packet: the BBR samplers start a new
    // sample when a packet leaves with nothing in flight, and keep that value plus the packet's
    // size as what was in flight when it left.
    const uint64_t before = cs->bytes_in_flight - std::min<uint64_t>(cs->bytes_in_flight, pkt->pktLen);
    Of(r).cc->OnPacketSent(Nanos(pkt->sentTs), Bytes(before), pkt->pktNum, Bytes(pkt->pktLen), true);
  }
  // ngtcp2 takes a sample only when the largest acknowledged packet is newly acknowledged.
  static void onRttSample(CcRecord* r, ngtcp2_conn_stat*, ngtcp2_tstamp) { Of(r).cc->MaybeExitSlowStart(); }
  // A new path: ngtcp2 has reset the statistics to their first values; what was gathered for the
  // old path is dropped, and the next write takes the window from the controller again.
  static void onReset(CcRecord* r, ngtcp2_conn_stat*, ngtcp2_tstamp) {
    auto& s = Of(r);
    s.acked.clear();
    s.lost.clear();
    s.ecnMark = false;
    s.lossSinceEvent = false;
  }
};

namespace cchook {

size_t StatOffset() { return kStatOffset; }

Result<void> CheckLayout(ngtcp2_conn* conn, const void* userData, bool server, size_t cstatOffset) {
  auto bad = [](std::string what) { return Fail("quic: congestion hook: ngtcp2's layout differs: " + what); };
  // The object comes from ngtcp2's default allocator (malloc), so its usable size bounds what we
  // may read.
  size_t have = malloc_usable_size(conn);
  if (have < kConnSize) return bad(fmt::format("the connection takes {} bytes, not {}", have, kConnSize));
  if (cstatOffset + sizeof(ConnTail) > have) return bad("the statistics lie past the connection's end");
  auto* t = TailOf(conn, cstatOffset);
  if (t->userData != userData) return bad("no user data where expected");
  if (t->server != (server ? 1 : 0)) return bad("no server flag where expected");
  ngtcp2_conn_stat pub;
  ngtcp2_conn_get_conn_stat(conn, &pub);
  if (std::memcmp(&pub, &t->cstat, sizeof(pub)) != 0) return bad("the statistics do not match the public copy");
  if (t->ccAlgo < NGTCP2_CC_ALGO_RENO || t->ccAlgo > NGTCP2_CC_ALGO_BBR2) return bad("unknown controller kind");
  const CcRecord& cc = t->cc;
  if (!cc.ccb || !cc.onPktAcked || !cc.congestionEvent || !cc.onPersistentCongestion || !cc.onAckRecv || !cc.reset) {
    return bad("the controller record is incomplete");
  }
  if (cc.ccb->log != static_cast<void*>(t->log)) return bad("the controller does not log to the connection's logger");
  // The window we write is the one ngtcp2 reports back.
  uint64_t cwnd = t->cstat.cwnd;
  t->cstat.cwnd = t->cstat.bytes_in_flight + 12'345;
  uint64_t left = ngtcp2_conn_get_cwnd_left(conn);
  t->cstat.cwnd = cwnd;
  if (left != 12'345) return bad("a written window is not the one ngtcp2 reads");
  return {};
}

}  // namespace cchook

CongestionHook::CongestionHook(std::unique_ptr<State> st) : st_(std::move(st)) {}

Result<std::unique_ptr<CongestionHook>> CongestionHook::Install(ngtcp2_conn* conn, const void* userData, bool server,
                                                                CongestionControlPtr cc, size_t unit) {
  if (!cc) return Fail("quic: congestion hook: no controller");
  auto ok = cchook::CheckLayout(conn, userData, server, kStatOffset);
  if (!ok) return Fail(ok.error());
  auto st = std::make_unique<State>();
  st->conn = conn;
  st->tail = TailOf(conn, kStatOffset);
  st->saved = st->tail->cc;
  st->base.head.log = st->saved.ccb->log;
  st->base.self = st.get();
  std::unique_ptr<CongestionHook> hook(new CongestionHook(std::move(st)));
  hook->Replace(std::move(cc), unit);
  CcRecord r{};
  r.ccb = &hook->st_->base.head;
  r.onPktAcked = State::onPktAcked;
  r.onPktLost = State::onPktLost;
  r.congestionEvent = State::congestionEvent;
  r.onSpuriousCongestion = nullptr;
  r.onPersistentCongestion = State::onPersistent;
  r.onAckRecv = State::onAckRecv;
  r.onPktSent = State::onPktSent;
  r.newRttSample = State::onRttSample;
  r.reset = State::onReset;
  r.event = nullptr;
  hook->st_->tail->cc = r;
  return hook;
}

CongestionHook::~CongestionHook() {
  st_->tail->cc = st_->saved;
  // ngtcp2's own controller never saw what happened meanwhile: it only frees its state now.
}

void CongestionHook::Replace(CongestionControlPtr cc, size_t unit) {
  st_->acked.clear();
  st_->lost.clear();
  st_->ecnMark = false;
  st_->lossSinceEvent = false;
  cc_ = std::move(cc);
  st_->cc = cc_.get();
  cc_->SetRTTStatsProvider(st_.get());
  // Told a size below its unit (the path has not grown to it yet), the controller would read it
  // as a shrinking datagram size.
  const size_t current = st_->tail->cstat.max_tx_udp_payload_size;
  st_->maxDatagram = std::max(current, unit);
  if (current > unit) cc_->SetMaxDatagramSize(Bytes(current));
  pacedUntil_ = UINT64_MAX;
}

const RTTStatsProvider& CongestionHook::RTTStats() const { return *st_; }

bool CongestionHook::BeforeWrite(ngtcp2_tstamp now) {
  auto& cs = st_->tail->cstat;
  if (cs.max_tx_udp_payload_size > st_->maxDatagram) {
    st_->maxDatagram = cs.max_tx_udp_payload_size;
    cc_->SetMaxDatagramSize(Bytes(st_->maxDatagram));
  }
  uint64_t mtu = std::max<uint64_t>(cs.max_tx_udp_payload_size, 1);
  uint64_t inFlight = cs.bytes_in_flight;
  ByteCount w = cc_->GetCongestionWindow();
  uint64_t window = w <= 0 ? 0 : static_cast<uint64_t>(w);
  window = std::clamp(window, cchook::kMinWindowPackets * mtu, cchook::kMaxWindowPackets * mtu);
  bool open = cc_->CanSend(Bytes(inFlight));
  pacedUntil_ = UINT64_MAX;
  if (open) {
    auto next = cc_->TimeUntilSend(Bytes(inFlight)).count();
    bool budget = cc_->HasPacingBudget(Nanos(now));
    if (next > 0 && static_cast<ngtcp2_tstamp>(next) > now) {
      pacedUntil_ = static_cast<ngtcp2_tstamp>(next);
    } else if (!budget) {
      pacedUntil_ = now + kPacingRetry;
    }
    open = pacedUntil_ == UINT64_MAX;
  }
  // ngtcp2 sends while the bytes in flight stay below the window; a closed window still lets
  // acknowledgements out.
  cs.cwnd = open ? std::max(window, inFlight + 1) : inFlight;
  cs.pacing_rate = kNoPacing;
  return open;
}

void CongestionHook::Flush(ngtcp2_tstamp now) {
  if (st_->lost.empty() && !st_->ecnMark) return;
  ByteCount prior = Bytes(st_->tail->cstat.bytes_in_flight);
  for (const auto& l : st_->lost) prior += l.BytesLost;
  st_->deliver(prior, now);
}

}  // namespace lunvo::transport::quic
