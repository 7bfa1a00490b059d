/*
 * Turns a datagram connection into a reliable byte stream: KCP supplies ordering and
 * retransmission, with optional encryption, error correction and a rate limit around it. Read,
 * Write and two background coroutines share one State, and its mutex guards the KCP engine. Engine
 * output never goes straight to the socket: it collects in an outbox, which the caller swaps out
 * under the lock and sends after releasing it. The read loop opens, decodes and feeds incoming
 * datagrams, the update loop flushes on a timer, and both wake callers of Read and Write through
 * signals.
 */
#include "transport/kcptun/session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "common/base/stream_conn.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"

namespace lunvo::transport::kcptun {

namespace {


// False means the wait itself failed, which Read and Write report as canceled. True is only a
// hint, so callers loop and check the state again.
Task<bool> waitSignal(Signal& s) {
  co_await QuietCancellation();
  auto [ec] = co_await s.async_receive(use_result);
  co_return !ec;
}
// The signal holds one token, so a wake sent before anyone waits is kept, and further wakes merge
// into it.
void wake(Signal& s) { s.try_send(error_code{}); }

bool sameEndpoint(const Addr& a, const Addr& b) {
  if (!a.IsIp() || !b.IsIp()) return a.String() == b.String();
  return a.Port() == b.Port() && a.Ip().Unmap() == b.Ip().Unmap();
}

struct State : std::enable_shared_from_this<State> {
  // Members initialize in declaration order, so ex reads pc after c has moved into it. The KCP
  // callback captures this, so a State must stay at one address.
  State(NetPacketConnPtr c, Addr r, SessionOptions o)
      : pc(std::move(c)), remote(std::move(r)), crypt(std::move(o.Crypt)), dataShards(o.DataShards),
        parityShards(o.ParityShards), ackNoDelay(o.AckNoDelay), ex(pc->GetExecutor() ? pc->GetExecutor() : DefaultRuntime().executor()),
        readSig(ex, 1), writeSig(ex, 1), start(std::chrono::steady_clock::now()),
        kcp(o.Conv, [this](std::span<const uint8_t> d) { output(d); }) {
    // Both counts must be positive: 10 data shards with 0 parity shards leave error correction off
    // for sending.
    fec = dataShards > 0 && parityShards > 0;
    cryptSize = crypt ? crypt->HeaderSize() : 0;
    trailerSize = crypt ? crypt->TrailerSize() : 0;
    // A packet is laid out as crypt header, FEC header, KCP bytes, crypt trailer. output() and
    // SetMtu must use the same sizes.
    headerSize = cryptSize + (fec ? kFecHeaderSizePlus2 : 0);
    if (fec) {
      fecEncoder.emplace(dataShards, parityShards);
      fecDecoder.emplace(dataShards, parityShards);
    }
    stats = o.Stats;
    if (o.RateLimit > 0) bucket.emplace(o.RateLimit, start);
    kcp.SetMtu(uint32_t(o.Mtu), uint32_t(headerSize + trailerSize));
    kcp.NoDelay(o.NoDelay, o.Interval, o.Resend, o.NoCongestion);
    kcp.WndSize(o.SndWnd, o.RcvWnd);
    kcp.SetStreamMode(o.StreamMode);
  }

  // Milliseconds since the session began, cut to 32 bits, so the value wraps after about 49.7
  // days.
  uint32_t now() const {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  // Under mu: wraps one KCP datagram and queues it for sending.
  void output(std::span<const uint8_t> d) {
    std::vector<uint8_t> pkt(headerSize + d.size() + trailerSize);
    std::memcpy(pkt.data() + headerSize, d.data(), d.size());
    std::vector<std::vector<uint8_t>> parity;
    // The encoder sees the FEC header and payload before sealing, because the receiver opens a
    // packet before it decodes. Each parity part then becomes a sealed packet of its own.
    if (fec) parity = fecEncoder->Encode(std::span(pkt).subspan(cryptSize, pkt.size() - cryptSize - trailerSize));
    if (crypt) SealPacket(*crypt, pkt);
    outbox.push_back(std::move(pkt));
    for (auto& part : parity) {
      std::vector<uint8_t> p(cryptSize + part.size() + trailerSize);
      std::memcpy(p.data() + cryptSize, part.data(), part.size());
      if (crypt) SealPacket(*crypt, p);
      outbox.push_back(std::move(p));
    }
  }

  // Runs without mu, since it suspends. Batches from Write and the two loops may therefore
  // interleave on the wire, which KCP's sequence numbers tolerate.
  Task<void> send(std::vector<std::vector<uint8_t>> packets) {
    for (auto& p : packets) {
      if (bucket) {
        std::chrono::nanoseconds wait{0};
        {
          std::lock_guard lk(bucketMu);
          wait = bucket->Take(p.size(), std::chrono::steady_clock::now());
        }
        if (wait.count() > 0) {
          const bool slept = co_await Sleep(wait);
          if (!slept) co_return;
        }
      }
      auto w = co_await pc->WriteTo(std::as_bytes(std::span(p)), remote);
      // While the session is open, a failed write costs only that packet and the rest still go
      // out.
      if (!w && closed) co_return;
    }
  }

  // The exchange lets only the first caller do the work. Both signals are woken so that a blocked
  // Read or Write sees the flag.
  void close() {
    if (closed.exchange(true)) return;
    (void)pc->Close();
    wake(readSig);
    wake(writeSig);
  }

  // Holds a strong reference, so State lives until this loop ends. That happens once close() has
  // been called or a read fails.
  static Task<void> readLoop(std::shared_ptr<State> self) {
    std::vector<std::byte> buf(65536);
    while (!self->closed) {
      auto r = co_await self->pc->ReadFrom(buf);
      if (!r) {
        self->close();
        break;
      }
      if (!sameEndpoint(r->second, self->remote)) continue;
      auto data = std::span(reinterpret_cast<uint8_t*>(buf.data()), r->first);
      if (self->crypt) {
        auto opened = OpenPacket(*self->crypt, data);
        if (!opened) continue;
        data = *opened;
      }
      // A KCP command and fragment byte never read as a FEC type, so the type tells the two apart.
      std::vector<std::vector<uint8_t>> rebuilt;
      bool isData = true;
      if (data.size() >= kFecHeaderSize) {
        const uint16_t flag = uint16_t(data[4] | data[5] << 8);
        if (flag == kFecTypeData || flag == kFecTypeParity) {
          if (flag == kFecTypeData && data.size() < kFecHeaderSizePlus2) continue;
          // A peer may use error correction when this side does not, so the decoder is created at
          // its first FEC packet.
          if (!self->fecDecoder) self->fecDecoder.emplace(1, 1);
          rebuilt = self->fecDecoder->Decode(data);
          isData = flag == kFecTypeData;
          // Parity leaves nothing to feed directly; it matters only through the shards it helped
          // rebuild.
          data = data.subspan(isData ? kFecHeaderSizePlus2 : data.size());
        }
      }
      if (isData && data.size() < kKcpOverhead && rebuilt.empty()) continue;
      std::vector<std::vector<uint8_t>> out;
      bool readable = false, writable = false;
      {
        std::lock_guard lk(self->mu);
        if (isData && data.size() >= kKcpOverhead) self->kcp.Input(data, self->now(), self->ackNoDelay);
        for (const auto& r : rebuilt) {
          if (r.size() < 2) continue;
          // A rebuilt shard starts with a little-endian length that counts its own two bytes: 26,
          // 0 means 24 KCP bytes from offset 2. The upper bound drops lengths that run past the
          // shard.
          const size_t sz = size_t(r[0]) | size_t(r[1]) << 8;
          if (sz < 2 || sz > r.size()) continue;
          const int rc = self->kcp.Input(std::span(r).subspan(2, sz - 2), self->now(), self->ackNoDelay);
          if (self->stats) ++(rc == 0 ? self->stats->FecRecovered : self->stats->FecBad);
        }
        // These tests mirror the conditions on which Read and Write wait, and must change with
        // them.
        readable = self->kcp.PeekSize() > 0;
        writable = self->kcp.WaitSnd() < int(self->kcp.SndWnd());
        out.swap(self->outbox);
      }
      if (!out.empty()) co_await self->send(std::move(out));
      if (readable) wake(self->readSig);
      if (writable) wake(self->writeSig);
    }
  }

  // Holds only a weak reference while asleep, so the timer does not keep a dropped session alive.
  static Task<void> updateLoop(std::weak_ptr<State> weak, std::chrono::milliseconds interval) {
    for (;;) {
      const bool slept = co_await Sleep(interval);
      if (!slept) co_return;
      auto self = weak.lock();
      if (!self || self->closed) co_return;
      std::vector<std::vector<uint8_t>> out;
      bool writable = false;
      {
        std::lock_guard lk(self->mu);
        self->kcp.Flush(self->now());
        writable = self->kcp.WaitSnd() < int(self->kcp.SndWnd());
        out.swap(self->outbox);
      }
      if (!out.empty()) co_await self->send(std::move(out));
      if (writable) wake(self->writeSig);
    }
  }

  NetPacketConnPtr pc;
  const Addr remote;
  BlockCryptPtr crypt;
  const int dataShards, parityShards;
  const bool ackNoDelay;
  asio::any_io_executor ex;
  Signal readSig, writeSig;
  const std::chrono::steady_clock::time_point start;
  std::atomic<bool> closed{false};
  bool fec = false;
  size_t headerSize = 0;
  size_t cryptSize = 0, trailerSize = 0;  // the crypt's reserved bytes before and after the data
  std::shared_ptr<SessionStats> stats;
  // Separate from mu because send() takes it after mu has been released.
  std::mutex bucketMu;
  std::optional<TokenBucket> bucket;           // guarded by bucketMu
  std::optional<FecDecoder> fecDecoder;        // read loop only
  std::mutex mu;
  Kcp kcp;                                     // guarded by mu
  std::vector<std::vector<uint8_t>> outbox;    // guarded by mu
  std::optional<FecEncoder> fecEncoder;        // guarded by mu
  std::vector<uint8_t> pending;                // guarded by mu: a received segment not yet handed out
  size_t pendingOff = 0;                       // guarded by mu
};

class SessionConn final : public StreamConnBase {
public:
  explicit SessionConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Needed because the read loop owns a reference too: dropping this one alone would not end it.
  ~SessionConn() override { s_->close(); }

  // Leftover bytes come first, then the next KCP message, and only then the closed check, so data
  // already received is still delivered after a close.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    if (b.empty()) co_return size_t{0};
    auto out = std::span(reinterpret_cast<uint8_t*>(b.data()), b.size());
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->pendingOff < s_->pending.size()) {
          const size_t n = std::min(out.size(), s_->pending.size() - s_->pendingOff);
          std::memcpy(out.data(), s_->pending.data() + s_->pendingOff, n);
          s_->pendingOff += n;
          co_return n;
        }
        const int size = s_->kcp.PeekSize();
        if (size > 0) {
          if (size_t(size) <= out.size()) co_return size_t(s_->kcp.Recv(out));
          // A message larger than the buffer is parked in pending. With 1000 bytes and a 400-byte
          // buffer, successive reads return 400, 400 and 200.
          s_->pending.resize(size_t(size));
          s_->kcp.Recv(s_->pending);
          const size_t n = out.size();
          std::memcpy(out.data(), s_->pending.data(), n);
          s_->pendingOff = n;
          co_return n;
        }
      }
      if (s_->closed) co_return Fail(errors::ClosedPipe());
      const bool woke = co_await waitSignal(s_->readSig);
      if (!woke) co_return Fail(errors::Canceled());
    }
  }

  // Waits until fewer segments are queued than the send window, then queues the whole buffer, so
  // one large write can overshoot the window. Success means KCP accepted the bytes, not that the
  // peer has them.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    auto in = std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    for (;;) {
      if (s_->closed) co_return Fail(errors::ClosedPipe());
      std::vector<std::vector<uint8_t>> out;
      bool sent = false;
      {
        std::lock_guard lk(s_->mu);
        if (s_->kcp.WaitSnd() < int(s_->kcp.SndWnd())) {
          const size_t mss = s_->kcp.Mss();
          // With an mss of 1300, 3000 bytes go in as 1300, 1300 and 400.
          for (size_t off = 0; off < in.size(); off += mss) s_->kcp.Send(in.subspan(off, std::min(mss, in.size() - off)));
          s_->kcp.Flush(s_->now());
          out.swap(s_->outbox);
          sent = true;
        }
      }
      if (sent) {
        if (!out.empty()) co_await s_->send(std::move(out));
        co_return b.size();
      }
      const bool woke = co_await waitSignal(s_->writeSig);
      if (!woke) co_return Fail(errors::Canceled());
    }
  }

  Result<void> Close() override {
    s_->close();
    return {};
  }
  Addr LocalAddr() const override { return s_->pc->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->remote; }
  asio::any_io_executor GetExecutor() const override { return s_->ex; }

private:
  std::shared_ptr<State> s_;
};

// DSCP and buffer sizes on the kernel socket under the connection, when there is one.
void tuneSocket(NetPacketConn* pc, int dscp, int sockbuf) {
  asio::ip::udp::socket* raw = nullptr;
  // Walks down the wrapped connections to the first that exposes a UDP socket; without one, the
  // options are skipped.
  for (auto* c = pc; c && !raw; c = c->Upstream()) raw = c->RawUdpSocket();
  if (!raw) return;
  const int fd = raw->native_handle();
  if (dscp > 0) {
    // DSCP fills the upper six bits of the byte, so 46 becomes 184. Both address families are
    // tried and results ignored, as the socket may support only one.
    const int tos = dscp << 2;
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  }
  if (sockbuf > 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
  }
}

}  // namespace

NetConnPtr NewSession(NetPacketConnPtr conn, Addr remote, SessionOptions options) {
  tuneSocket(conn.get(), options.Dscp, options.SockBuf);
  // An interval of 5 becomes 10 ms. This and the socket tuning come first because the next line
  // moves conn and options away.
  const auto interval = std::chrono::milliseconds(std::clamp(options.Interval, 10, 5000));
  auto state = std::make_shared<State>(std::move(conn), std::move(remote), std::move(options));
  asio::co_spawn(state->ex, State::readLoop(state), logOnError);
  asio::co_spawn(state->ex, State::updateLoop(state, interval), logOnError);
  return std::make_unique<SessionConn>(std::move(state));
}

}  // namespace lunvo::transport::kcptun
