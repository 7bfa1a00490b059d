// The congestion hook on live connections of our QUIC client and server: a recording controller
// sees the connection's packets, its window and pacer are what the connection obeys, and the
// layout check tells a right layout from a wrong one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "transport/quic/cc_hook.h"
#include "transport/quic/conn_impl.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// ngtcp2 makes an acknowledgement packet ack-eliciting now and then (a PING and pending control
// frames beside the ACK);
// such packets are outside the window and far smaller than this.
constexpr ByteCount kSmallPacket = 400;

// What a recording controller saw (written on the connection's executor, read by the test).
struct Record {
  mutable std::mutex mu;
  const RTTStatsProvider* provider = nullptr;
  std::set<PacketNumber> sent;
  std::vector<MonoTime> sentTimes;  // of packets large enough to carry data (see kSmallPacket)
  ByteCount largestSent = 0;
  struct Send { MonoTime t; ByteCount bytes, inFlight; };
  std::vector<Send> sendLog;
  ByteCount maxInFlightAtSend = 0;
  std::set<PacketNumber> acked;
  std::vector<PacketNumber> lost;
  std::set<PacketNumber> lostInEx;
  size_t events = 0;     // OnCongestionEventEx calls
  size_t slowStart = 0;  // MaybeExitSlowStart calls
  size_t canSend = 0;
  ByteCount datagramSize = 0;
  bool ackedNotSent = false;
  bool rttBeforeSample = false;  // a provider value read zero after the first acknowledgement
};

// Records every call; its window, its permission and its pacing interval are set by the test.
class RecordingControl final : public CongestionControl {
public:
  RecordingControl(std::shared_ptr<Record> rec, ByteCount window, bool allow = true,
                   std::chrono::nanoseconds interval = {})
      : rec_(std::move(rec)), window_(window), allow_(allow), interval_(interval) {}

  void SetRTTStatsProvider(const RTTStatsProvider* p) override {
    std::lock_guard lk(rec_->mu);
    rec_->provider = p;
  }
  MonoTime TimeUntilSend(ByteCount) override {
    if (interval_.count() == 0 || lastSent_.count() == 0) return MonoTime(0);
    return lastSent_ + interval_;
  }
  bool HasPacingBudget(MonoTime now) override {
    return interval_.count() == 0 || lastSent_.count() == 0 || now >= lastSent_ + interval_;
  }
  bool CanSend(ByteCount inFlight) override {
    std::lock_guard lk(rec_->mu);
    ++rec_->canSend;
    return allow_ && (!windowGates_ || inFlight < window_);
  }
  // CanSend no longer looks at the window (to see what the hook makes of an odd one).
  void IgnoreWindow() { windowGates_ = false; }
  ByteCount GetCongestionWindow() override { return window_; }
  void OnPacketSent(MonoTime t, ByteCount inFlight, PacketNumber pn, ByteCount bytes, bool) override {
    lastSent_ = t;
    std::lock_guard lk(rec_->mu);
    rec_->sent.insert(pn);
    if (bytes > kSmallPacket) rec_->sentTimes.push_back(t);
    rec_->sendLog.push_back({t, bytes, inFlight});
    rec_->largestSent = std::max(rec_->largestSent, bytes);
    rec_->maxInFlightAtSend = std::max(rec_->maxInFlightAtSend, inFlight);
  }
  void OnPacketAcked(PacketNumber pn, ByteCount, ByteCount, MonoTime) override {
    std::lock_guard lk(rec_->mu);
    // Only application packets are reported sent; handshake packets may be acknowledged after
    // the install.
    if (!rec_->sent.empty() && pn >= *rec_->sent.begin() && !rec_->sent.contains(pn)) rec_->ackedNotSent = true;
    rec_->acked.insert(pn);
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount) override {
    std::lock_guard lk(rec_->mu);
    if (lostBytes > 0) rec_->lost.push_back(pn);
  }
  void MaybeExitSlowStart() override {
    std::lock_guard lk(rec_->mu);
    ++rec_->slowStart;
    if (rec_->provider && (rec_->provider->SmoothedRTT().count() == 0 || rec_->provider->MinRTT().count() == 0)) {
      rec_->rttBeforeSample = true;
    }
  }
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo> lost) override {
    std::lock_guard lk(rec_->mu);
    ++rec_->events;
    for (const auto& l : lost) rec_->lostInEx.insert(l.PacketNumber);
  }
  void SetMaxDatagramSize(ByteCount size) override {
    std::lock_guard lk(rec_->mu);
    rec_->datagramSize = size;
  }

private:
  std::shared_ptr<Record> rec_;
  ByteCount window_;
  bool allow_;
  bool windowGates_ = true;
  std::chrono::nanoseconds interval_;
  MonoTime lastSent_{0};
};

// Drops every nth datagram it sends while dropping is on.
class LossyPacketConn final : public NetPacketConn {
public:
  LossyPacketConn(NetPacketConnPtr inner, std::shared_ptr<std::atomic<int>> every)
      : inner_(std::move(inner)), every_(std::move(every)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override { return inner_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    int n = every_->load();
    if (n > 0 && ++count_ % n == 0) return dropped(buf.size());
    return inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

private:
  static Task<Result<size_t>> dropped(size_t n) { co_return n; }
  NetPacketConnPtr inner_;
  std::shared_ptr<std::atomic<int>> every_;
  uint64_t count_ = 0;
};

// Reads each stream to its end, adding what arrives to got, and answers with the stream's count.
Task<void> countInto(std::unique_ptr<Stream> s, std::shared_ptr<std::atomic<size_t>> got) {
  co_await QuietCancellation();
  std::vector<std::byte> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    total += *n;
    got->fetch_add(*n);
  }
  std::string reply = std::to_string(total);
  (void)co_await s->Write(std::as_bytes(std::span(reply)));
  (void)s->CloseWrite();
  (void)co_await s->Read(buf);
}
Task<void> countingConn(ConnectionPtr c, std::shared_ptr<std::atomic<size_t>> got) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(ex, countInto(std::move(*s), got), asio::detached);
  }
}

struct Fixture {
  Pki pki;
  std::shared_ptr<std::atomic<size_t>> got = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<int>> dropEvery = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<TestServer> server;
  Fixture() {
    auto g = got;
    server = StartServer(pki.ServerTls({"cc"}), {}, [g](ConnectionPtr c) { return countingConn(std::move(c), g); });
  }
  Task<Result<ConnectionPtr>> Dial() { return dialLossy(server->addr, pki.ClientTls({"cc"}), dropEvery); }

private:
  static Task<Result<ConnectionPtr>> dialLossy(AddrPort addr, component::tls::Config tls,
                                               std::shared_ptr<std::atomic<int>> drop) {
    NetPacketConnPtr pc = std::make_unique<LossyPacketConn>(NewLoopbackSocket(), std::move(drop));
    Config cfg;
    co_return co_await quic::Dial(std::move(pc), addr, std::move(tls), std::move(cfg));
  }
};

// Sends data on a new stream, ends it and gives the peer's count.
Task<Result<std::string>> Send(ConnectionPtr c, std::vector<std::byte> data) {
  auto s = co_await c->OpenStream();
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(data);
  if (!w) co_return Fail(w.error());
  auto cw = (*s)->CloseWrite();
  if (!cw) co_return Fail(cw.error());
  co_return co_await ReadAll(**s);
}

Task<void> SendInto(ConnectionPtr c, std::vector<std::byte> data, std::shared_ptr<Channel<Result<std::string>>> out) {
  auto r = co_await Send(std::move(c), std::move(data));
  out->try_send(error_code{}, std::move(r));
}

// What the connection's statistics and the hook's RTT provider say at one moment.
struct Stats {
  ngtcp2_conn_stat stat{};
  uint64_t maxAckDelay = 0;
  std::chrono::nanoseconds min{}, latest{}, smoothed{}, dev{}, ackDelay{};
  const RTTStatsProvider* provider = nullptr;
  bool hooked = false;
};
Task<Result<Stats>> statsOn(std::shared_ptr<ConnImpl> c, bool write) {
  Stats s;
  auto* h = c->CcHook();
  s.hooked = h != nullptr;
  if (h && write) h->BeforeWrite(static_cast<ngtcp2_tstamp>(std::chrono::steady_clock::now().time_since_epoch().count()));
  ngtcp2_conn_get_conn_stat(c->conn, &s.stat);
  if (const auto* p = ngtcp2_conn_get_remote_transport_params(c->conn)) s.maxAckDelay = p->max_ack_delay;
  if (h) {
    const auto& r = h->RTTStats();
    s.provider = &r;
    s.min = r.MinRTT();
    s.latest = r.LatestRTT();
    s.smoothed = r.SmoothedRTT();
    s.dev = r.MeanDeviation();
    s.ackDelay = r.MaxAckDelay();
  }
  co_return s;
}
Task<Result<Stats>> StatsOf(ConnectionPtr c, bool write = false) {
  co_return co_await OnConnExecutor(c->GetExecutor(), statsOn(c->Impl(), write));
}

std::unique_ptr<RecordingControl> Recorder(std::shared_ptr<Record> rec, ByteCount window, bool allow = true,
                                           std::chrono::nanoseconds interval = {}) {
  return std::make_unique<RecordingControl>(std::move(rec), window, allow, interval);
}

TEST(CcHookTest, RecordingControllerSeesSendsAcksLossesAndTheConnectionsRtt) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto rec = std::make_shared<Record>();
  auto data = RandomBytes(1 << 20);
  auto r = RunBounded(60s, [&]() -> Task<Result<Stats>> {
    auto conn = co_await f.Dial();
    if (!conn) co_return Fail(conn.error());
    auto ok = co_await (*conn)->SetCongestionControl(Recorder(rec, 256 * 1024));
    if (!ok) co_return Fail(ok.error());
    f.dropEvery->store(25);  // one datagram in 25 is lost from here on
    auto count = co_await Send(*conn, data);
    if (!count) co_return Fail(count.error());
    if (*count != std::to_string(data.size())) co_return Fail("peer counted " + *count);
    auto st = co_await StatsOf(*conn);
    (void)(*conn)->CloseWithError(0, "");
    co_return st;
  });
  ASSERT_TRUE(r) << r.error().message();
  std::lock_guard lk(rec->mu);
  // Every application packet of 1 MiB went through the controller, and the losses came back.
  EXPECT_GT(rec->sent.size(), (1u << 20) / 1500);
  EXPECT_GT(rec->acked.size(), rec->sent.size() / 2);
  ASSERT_FALSE(rec->lost.empty());
  for (auto pn : rec->lost) EXPECT_TRUE(rec->sent.contains(pn)) << pn;
  std::set<PacketNumber> lostSet(rec->lost.begin(), rec->lost.end());
  EXPECT_EQ(lostSet, rec->lostInEx);
  EXPECT_GT(rec->events, 0u);
  EXPECT_GT(rec->slowStart, 0u);
  EXPECT_GT(rec->canSend, 0u);
  EXPECT_FALSE(rec->rttBeforeSample);
  EXPECT_GE(rec->datagramSize, 1200);
  EXPECT_EQ(static_cast<uint64_t>(rec->datagramSize), r->stat.max_tx_udp_payload_size);
  // The provider the controller holds is the hook's, and it reads the connection's statistics.
  ASSERT_TRUE(r->hooked);
  EXPECT_EQ(rec->provider, r->provider);
  EXPECT_EQ(static_cast<uint64_t>(r->min.count()), r->stat.min_rtt);
  EXPECT_EQ(static_cast<uint64_t>(r->latest.count()), r->stat.latest_rtt);
  EXPECT_EQ(static_cast<uint64_t>(r->smoothed.count()), r->stat.smoothed_rtt);
  EXPECT_EQ(static_cast<uint64_t>(r->dev.count()), r->stat.rttvar);
  EXPECT_EQ(static_cast<uint64_t>(r->ackDelay.count()), r->maxAckDelay);
  EXPECT_GT(r->min.count(), 0);
  EXPECT_GT(r->ackDelay.count(), 0);
}

TEST(CcHookTest, TinyWindowBoundsTheBytesInFlight) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto rec = std::make_shared<Record>();
  constexpr ByteCount kWindow = 6000;
  auto data = RandomBytes(1 << 20);
  auto r = RunBounded(60s, [&]() -> Task<Result<Stats>> {
    auto conn = co_await f.Dial();
    if (!conn) co_return Fail(conn.error());
    auto ok = co_await (*conn)->SetCongestionControl(Recorder(rec, kWindow));
    if (!ok) co_return Fail(ok.error());
    auto count = co_await Send(*conn, data);
    if (!count) co_return Fail(count.error());
    if (*count != std::to_string(data.size())) co_return Fail("peer counted " + *count);
    auto st = co_await StatsOf(*conn, true);
    (void)(*conn)->CloseWithError(0, "");
    co_return st;
  });
  ASSERT_TRUE(r) << r.error().message();
  std::lock_guard lk(rec->mu);
  EXPECT_GT(rec->sent.size(), (1u << 20) / 1500);
  // A packet leaves only while less than the window is in flight: at most one packet past it.
  EXPECT_LE(rec->maxInFlightAtSend, kWindow + static_cast<ByteCount>(r->stat.max_tx_udp_payload_size));
  EXPECT_GT(rec->maxInFlightAtSend, kWindow / 2);
  // The window the connection reports is the controller's (or, while the controller refuses,
  // what is in flight).
  uint64_t inFlight = r->stat.bytes_in_flight;
  EXPECT_EQ(r->stat.cwnd, inFlight < static_cast<uint64_t>(kWindow) ? static_cast<uint64_t>(kWindow) : inFlight);
}

// Compares, at every packet the controller is told of, the bytes in flight it is given with
// what the connection's statistics hold at that moment.
class InFlightProbe final : public CongestionControl {
public:
  struct Seen {
    ByteCount given, bytes;
    uint64_t counted;  // the connection's bytes in flight during the call
  };
  InFlightProbe(ngtcp2_conn* conn, std::shared_ptr<std::vector<Seen>> seen) : conn_(conn), seen_(std::move(seen)) {}
  void SetRTTStatsProvider(const RTTStatsProvider*) override {}
  MonoTime TimeUntilSend(ByteCount) override { return MonoTime(0); }
  bool HasPacingBudget(MonoTime) override { return true; }
  bool CanSend(ByteCount inFlight) override { return inFlight < kWindow; }
  ByteCount GetCongestionWindow() override { return kWindow; }
  void OnPacketSent(MonoTime, ByteCount inFlight, PacketNumber, ByteCount bytes, bool) override {
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(conn_, &st);
    seen_->push_back({inFlight, bytes, st.bytes_in_flight});
  }
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  void SetMaxDatagramSize(ByteCount) override {}

private:
  static constexpr ByteCount kWindow = 1 << 20;
  ngtcp2_conn* conn_;
  std::shared_ptr<std::vector<Seen>> seen_;
};

// The bytes in flight given with a sent packet are those before it: ngtcp2 has counted the
// packet by the time it reports it, and the BBR samplers take the value as what the packet
// found in flight (a new sample starts when it is 0; the value plus the packet is kept as what
// was in flight when it left).
TEST(CcHookTest, BytesInFlightAtSendLeaveOutThePacketItself) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto seen = std::make_shared<std::vector<InFlightProbe::Seen>>();
  auto data = RandomBytes(256 * 1024);
  auto r = RunBounded(60s, [&]() -> Task<Result<void>> {
    auto conn = co_await f.Dial();
    if (!conn) co_return Fail(conn.error());
    auto ok = co_await (*conn)->SetCongestionControl(std::make_unique<InFlightProbe>((*conn)->Impl()->conn, seen));
    if (!ok) co_return Fail(ok.error());
    auto count = co_await Send(*conn, data);
    if (!count) co_return Fail(count.error());
    if (*count != std::to_string(data.size())) co_return Fail("peer counted " + *count);
    (void)(*conn)->CloseWithError(0, "");
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GT(seen->size(), data.size() / 1500);
  size_t wrong = 0;
  for (const auto& s : *seen) {
    ASSERT_GT(s.bytes, 0);
    if (static_cast<uint64_t>(s.given + s.bytes) != s.counted) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "of " << seen->size() << " packets; the first was given " << seen->front().given
                       << " with " << seen->front().bytes << " bytes and " << seen->front().counted << " counted";
}

TEST(CcHookTest, ControllerThatNeverAllowsSendingStallsTheTransferUntilReplaced) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto closed = std::make_shared<Record>();
  auto open = std::make_shared<Record>();
  auto data = RandomBytes(1 << 20);
  size_t duringStall = SIZE_MAX;
  auto r = RunBounded(60s, [&]() -> Task<Result<std::string>> {
    auto conn = co_await f.Dial();
    if (!conn) co_return Fail(conn.error());
    auto ok = co_await (*conn)->SetCongestionControl(Recorder(closed, 1 << 20, false));
    if (!ok) co_return Fail(ok.error());
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Channel<Result<std::string>>>(ex, 1);
    asio::co_spawn(ex, SendInto(*conn, data, out), asio::detached);
    co_await Sleep(800ms);
    duringStall = f.got->load();
    ok = co_await (*conn)->SetCongestionControl(Recorder(open, 1 << 20, true));
    if (!ok) co_return Fail(ok.error());
    auto [ec, count] = co_await out->async_receive(use_result);
    if (ec) co_return Fail("no result");
    (void)(*conn)->CloseWithError(0, "");
    co_return count;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(duringStall, 0u);
  EXPECT_EQ(*r, std::to_string(data.size()));
  std::lock_guard lk1(closed->mu), lk2(open->mu);
  EXPECT_GT(closed->canSend, 0u);
  // Nothing but acknowledgements (with their occasional PING) left under the closed controller.
  EXPECT_LE(closed->largestSent, kSmallPacket);
  EXPECT_GT(open->sent.size(), (1u << 20) / 1500);
  // The replacement got the provider too.
  EXPECT_NE(open->provider, nullptr);
}

// The first packets the controller was told of, for a failure's message.
std::string dump(const Record& r) {
  std::string o = "; first sends (time ns, bytes, in flight):";
  for (size_t i = 0; i < std::min<size_t>(6, r.sendLog.size()); ++i) {
    o += fmt::format(" [{} {} {}]", r.sendLog[i].t.count(), r.sendLog[i].bytes, r.sendLog[i].inFlight);
  }
  return o;
}
TEST(CcHookTest, PacingDelayIsHonoured) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto rec = std::make_shared<Record>();
  constexpr auto kInterval = 10ms;
  auto data = RandomBytes(40'000);
  auto r = RunBounded(60s, [&]() -> Task<Result<std::string>> {
    auto conn = co_await f.Dial();
    if (!conn) co_return Fail(conn.error());
    // One round trip first: until the client has the server's HANDSHAKE_DONE, ngtcp2 may still
    // send handshake probes, which no window or pacer holds back.
    auto warm = co_await Send(*conn, RandomBytes(100));
    if (!warm) co_return Fail(warm.error());
    auto ok = co_await (*conn)->SetCongestionControl(Recorder(rec, 1 << 20, true, kInterval));
    if (!ok) co_return Fail(ok.error());
    auto count = co_await Send(*conn, data);
    (void)(*conn)->CloseWithError(0, "");
    co_return count;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::to_string(data.size()));
  std::lock_guard lk(rec->mu);
  ASSERT_GE(rec->sentTimes.size(), 40'000u / 1500);
  for (size_t i = 1; i < rec->sentTimes.size(); ++i) {
    EXPECT_GE(rec->sentTimes[i] - rec->sentTimes[i - 1], std::chrono::nanoseconds(kInterval)) << "packet " << i << dump(*rec);
  }
}

// Out-of-range windows: what the hook writes stays within 1 and 20,000 datagrams.
TEST(CcHookTest, WindowIsClampedToItsBounds) {
  struct Case {
    ByteCount window;
    uint64_t packets;  // the expected window in datagrams
  };
  for (auto c : {Case{-5, 1}, Case{0, 1}, Case{100, 1}, Case{int64_t{1} << 50, 20'000}}) {
    Fixture f;
    ASSERT_TRUE(f.server);
    auto rec = std::make_shared<Record>();
    auto r = RunBounded(30s, [&]() -> Task<Result<Stats>> {
      auto conn = co_await f.Dial();
      if (!conn) co_return Fail(conn.error());
      auto cc = Recorder(rec, c.window);
      cc->IgnoreWindow();
      auto ok = co_await (*conn)->SetCongestionControl(std::move(cc));
      if (!ok) co_return Fail(ok.error());
      auto st = co_await StatsOf(*conn, true);
      (void)(*conn)->CloseWithError(0, "");
      co_return st;
    });
    ASSERT_TRUE(r) << r.error().message();
    uint64_t mtu = r->stat.max_tx_udp_payload_size;
    EXPECT_EQ(r->stat.cwnd, std::max(c.packets * mtu, r->stat.bytes_in_flight + 1)) << c.window;
  }
}

Task<Result<std::vector<std::string>>> layoutOn(std::shared_ptr<ConnImpl> c) {
  std::vector<std::string> out;
  auto note = [&](Result<void> r) { out.push_back(r ? "ok" : r.error().message()); };
  size_t off = cchook::StatOffset();
  note(cchook::CheckLayout(c->conn, c.get(), c->server, off));
  note(cchook::CheckLayout(c->conn, c.get(), c->server, off - 8));
  note(cchook::CheckLayout(c->conn, c.get(), c->server, off - 176));
  note(cchook::CheckLayout(c->conn, c.get(), c->server, off + 8));
  int other = 0;
  note(cchook::CheckLayout(c->conn, &other, c->server, off));
  note(cchook::CheckLayout(c->conn, c.get(), !c->server, off));
  co_return out;
}

TEST(CcHookTest, LayoutCheckTellsTheRightLayoutFromWrongOnes) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<std::vector<std::string>>> {
    auto conn = co_await f.Dial();
    if (!conn) co_return Fail(conn.error());
    auto out = co_await OnConnExecutor((*conn)->GetExecutor(), layoutOn((*conn)->Impl()));
    (void)(*conn)->CloseWithError(0, "");
    co_return out;
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0], "ok");
  for (size_t i = 1; i < r->size(); ++i) {
    EXPECT_NE((*r)[i].find("ngtcp2's layout differs"), std::string::npos) << i << ": " << (*r)[i];
  }
}

TEST(CcHookTest, InstallOnAnEndedConnectionFails) {
  Fixture f;
  ASSERT_TRUE(f.server);
  auto rec = std::make_shared<Record>();
  auto r = RunBounded(30s, [&]() -> Task<Result<void>> {
    auto conn = co_await f.Dial();
    if (!conn) co_return Fail(conn.error());
    (void)(*conn)->CloseWithError(0, "");
    (void)co_await (*conn)->Done();
    co_return co_await (*conn)->SetCongestionControl(Recorder(rec, 1 << 20));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ErrClosedLocally().message());
}

}  // namespace
}  // namespace lunvo::transport::quic
