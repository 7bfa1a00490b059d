// A listener under a flood of new clients: forged Initials from a raw socket and real clients
// whose handshakes stall. Handshakes in progress stay under the cap, a new client beyond the
// Retry threshold goes through a Retry and still connects, a source over its rate is dropped
// while another is served, and a first Initial that does not decrypt leaves nothing behind.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/base/socket_conn.h"
#include "transport/quic/conn_impl.h"
#include "transport/quic/quic_testing.h"
#include "transport/quic/source_rate.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// A QUIC v1 Initial of 1200 bytes with random connection ids and a payload that decrypts to
// nothing: its header is all the server can check before it decrypts.
std::vector<uint8_t> ForgedInitial(std::mt19937_64& rng) {
  std::vector<uint8_t> p;
  p.push_back(0xc3);  // long header, Initial, 4-byte packet number
  for (uint8_t b : {0, 0, 0, 1}) p.push_back(b);
  p.push_back(16);
  for (int i = 0; i < 16; ++i) p.push_back(uint8_t(rng()));
  p.push_back(8);
  for (int i = 0; i < 8; ++i) p.push_back(uint8_t(rng()));
  p.push_back(0);  // no token
  const size_t rest = 1200 - p.size() - 2;
  p.push_back(uint8_t(0x40 | (rest >> 8)));
  p.push_back(uint8_t(rest & 0xff));
  while (p.size() < 1200) p.push_back(uint8_t(rng()));
  return p;
}

// A plain UDP socket on a loopback address of the test's choice, written from the test thread.
struct RawSender {
  explicit RawSender(const char* from = "127.0.0.1") : sock(io) {
    sock.open(asio::ip::udp::v4());
    sock.bind({asio::ip::make_address(from), 0});
  }
  void Send(const std::vector<uint8_t>& p, AddrPort to) {
    boost::system::error_code ec;
    sock.send_to(asio::buffer(p), to.ToUdp(), 0, ec);
  }
  asio::io_context io;
  asio::ip::udp::socket sock;
};

NetPacketConnPtr SocketOn(const char* ip) {
  using asio::ip::udp;
  return std::make_unique<UdpConn>(udp::socket(DefaultRuntime().io(), udp::endpoint(asio::ip::make_address(ip), 0)));
}

struct Counts {
  size_t inProgress = 0, peak = 0, connections = 0;
  Endpoint::Refusals refused;
};

Task<Counts> countsOn(std::shared_ptr<Endpoint> ep) {
  Counts c;
  c.inProgress = ep->HandshakesInProgress();
  c.peak = ep->peakHandshakes;
  c.refused = ep->refused;
  co_return c;
}

Counts CountsOf(Listener& l) {
  auto ep = EndpointOf(l);
  return RunSync(ep->Executor(), countsOn(ep));
}

// Polls until pred holds for the listener's counts, for at most limit.
template <typename P>
Counts WaitCounts(Listener& l, P pred, std::chrono::milliseconds limit = 5000ms) {
  Counts c = CountsOf(l);
  (void)common::base::testing::Eventually(
      [&] {
        c = CountsOf(l);
        return pred(c);
      },
      limit);
  return c;
}

// A client socket that sends but never hears back: its handshake stalls after its first flight
// and goes on resending it. Counts the Retry packets that reach it.
// With a gate, a Retry that reaches it is held until the gate opens (bounded).
class DeafConn final : public NetPacketConn {
public:
  explicit DeafConn(NetPacketConnPtr inner, std::shared_ptr<std::atomic<int>> retries = nullptr, bool deaf = true,
                    std::shared_ptr<std::atomic<bool>> gate = nullptr)
      : inner_(std::move(inner)), retries_(std::move(retries)), deaf_(deaf), gate_(std::move(gate)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(buf);
      if (!r) co_return r;
      const bool retry = r->first > 0 && (std::to_integer<uint8_t>(buf[0]) & 0xf0) == 0xf0;
      if (retry && retries_) ++*retries_;
      if (retry && gate_) {
        std::function<bool()> open = [g = gate_] { return g->load(); };
        auto opened = common::base::testing::EventuallyAsync(std::move(open));
        (void)co_await std::move(opened);
      }
      if (!deaf_) co_return r;
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    co_return co_await inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

private:
  NetPacketConnPtr inner_;
  std::shared_ptr<std::atomic<int>> retries_;
  bool deaf_;
  std::shared_ptr<std::atomic<bool>> gate_;
};

struct Flooded {
  Flooded(Config cfg) {
    cfg.HandshakeIdleTimeout = 10s;
    server = StartServer(pki.ServerTls({"f"}), cfg, [](ConnectionPtr c) -> Task<void> { (void)co_await c->Done(); });
  }
  Listener& L() { return *server->listener; }
  Pki pki;
  std::unique_ptr<TestServer> server;
};

// Sends n forged Initials in small batches, each once the server has taken the one before (a
// burst would overflow the socket's receive buffer, and the kernel would drop what the test
// counts).
void SendForged(Listener& l, RawSender& raw, AddrPort to, int n, std::mt19937_64& rng) {
  auto taken = [](const Counts& c) { return c.refused.undecrypted + c.refused.overRate; };
  size_t base = taken(CountsOf(l));
  for (int sent = 0; sent < n;) {
    for (int i = 0; i < 50 && sent < n; ++i, ++sent) raw.Send(ForgedInitial(rng), to);
    WaitCounts(l, [&](const Counts& c) { return taken(c) >= base + size_t(sent); }, 2000ms);
  }
}

Task<void> dialWithin(Context ctx, const Pki* pki, AddrPort to) {
  Config cfg;
  cfg.HandshakeIdleTimeout = 20s;
  auto dial = Dial(std::make_unique<DeafConn>(NewLoopbackSocket()), to, pki->ClientTls({"f"}), cfg);
  auto r = co_await WithContext(ctx, std::move(dial));
  (void)r;
}

// Starts n clients whose handshakes stall; they end with the returned context.
std::vector<Context::CancelFunc> StartStalledClients(const Pki& pki, AddrPort to, int n) {
  std::vector<Context::CancelFunc> cancels;
  for (int i = 0; i < n; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancels.push_back(std::move(cancel));
    asio::co_spawn(DefaultRuntime().ConnIo(), dialWithin(ctx, &pki, to), asio::detached);
  }
  return cancels;
}

Task<Result<void>> dialEcho(NetPacketConnPtr pc, AddrPort to, component::tls::Config tls) {
  Config cfg;
  auto c = co_await Dial(std::move(pc), to, std::move(tls), cfg);
  if (!c) co_return Fail(c.error());
  (void)(*c)->CloseWithError(0, "");
  co_return Result<void>{};
}

TEST(QuicFloodTest, ForgedInitialsLeaveNoConnectionBehind) {
  Config cfg;
  cfg.MaxInitialsPerSource = 0;  // one source sends them all
  Flooded f(cfg);
  RawSender raw;
  std::mt19937_64 rng(7);
  const int kForged = 3000;
  SendForged(f.L(), raw, f.server->addr, kForged, rng);
  auto c = CountsOf(f.L());
  EXPECT_EQ(c.refused.undecrypted, size_t(kForged)) << "every forged Initial reached the server";
  EXPECT_EQ(c.inProgress, 0u) << "a forged Initial's connection is gone at once";
  EXPECT_LE(c.peak, 1u);
  // And the listener still serves a real client.
  auto r = RunBounded(10s, [&] { return dialEcho(NewLoopbackSocket(), f.server->addr, f.pki.ClientTls({"f"})); });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicFloodTest, StalledHandshakesNeverPassTheCap) {
  Config cfg;
  cfg.MaxHandshakes = 8;
  cfg.RetryAbove = 1000;  // no Retry: the cap alone holds them
  Flooded f(cfg);
  auto stalled = StartStalledClients(f.pki, f.server->addr, 24);
  auto c = WaitCounts(f.L(), [](const Counts& c) { return c.inProgress >= 8 && c.refused.overCap >= 16; });
  EXPECT_EQ(c.inProgress, 8u);
  EXPECT_EQ(c.peak, 8u) << "handshakes in progress passed the cap";
  EXPECT_GE(c.refused.overCap, 16u) << "the clients beyond the cap were dropped";
  stalled.clear();
}

TEST(QuicFloodTest, BeyondTheThresholdANewClientGoesThroughRetryAndConnects) {
  Config cfg;
  cfg.RetryAbove = 4;
  Flooded f(cfg);
  auto stalled = StartStalledClients(f.pki, f.server->addr, 10);
  auto c = WaitCounts(f.L(), [](const Counts& c) { return c.inProgress >= 4 && c.refused.retried >= 6; });
  ASSERT_EQ(c.inProgress, 4u) << "the clients past the threshold got no connection";
  EXPECT_EQ(c.peak, 4u);
  auto retries = std::make_shared<std::atomic<int>>(0);
  auto r = RunBounded(10s, [&] {
    return dialEcho(std::make_unique<DeafConn>(NewLoopbackSocket(), retries, false), f.server->addr,
                    f.pki.ClientTls({"f"}));
  });
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(retries->load(), 1) << "the new client proved its address through one Retry";
  stalled.clear();
}

// A client answered with a Retry under load, whose echo arrives once the load has gone: its
// token is still checked, so the connection names the Retry and the client takes it.
TEST(QuicFloodTest, ARetriedClientConnectsAfterTheLoadHasGone) {
  Config cfg;
  cfg.RetryAbove = 1;
  Flooded f(cfg);
  auto stalled = StartStalledClients(f.pki, f.server->addr, 1);
  ASSERT_EQ(WaitCounts(f.L(), [](const Counts& c) { return c.inProgress == 1; }).inProgress, 1u);
  auto retries = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto pending = asio::co_spawn(
      DefaultRuntime().ConnIo(),
      dialEcho(std::make_unique<DeafConn>(NewLoopbackSocket(), retries, false, gate), f.server->addr,
               f.pki.ClientTls({"f"})),
      asio::use_future);
  (void)common::base::testing::Eventually([&] { return retries->load() != 0; });
  ASSERT_EQ(retries->load(), 1);
  stalled.clear();  // the stalled client gives up and says so
  ASSERT_EQ(WaitCounts(f.L(), [](const Counts& c) { return c.inProgress == 0; }).inProgress, 0u);
  *gate = true;
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicFloodTest, ASourceOverItsRateIsDroppedWhileAnotherIsServed) {
  Config cfg;
  cfg.MaxInitialsPerSource = 20;
  Flooded f(cfg);
  RawSender raw("127.0.0.1");
  std::mt19937_64 rng(9);
  const int kForged = 600;
  auto start = std::chrono::steady_clock::now();
  SendForged(f.L(), raw, f.server->addr, kForged, rng);
  auto c = CountsOf(f.L());
  EXPECT_EQ(c.refused.overRate + c.refused.undecrypted, size_t(kForged));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(c.refused.undecrypted, size_t(20 * (seconds + 2))) << "the source went past its rate";
  EXPECT_GE(c.refused.overRate, size_t(kForged) - size_t(20 * (seconds + 2)));
  // Another source is served at once, while the first one's window still runs.
  auto r = RunBounded(10s, [&] { return dialEcho(SocketOn("127.0.0.2"), f.server->addr, f.pki.ClientTls({"f"})); });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(SourceRateTest, CountsEachSourceInItsOwnWindow) {
  using T = SourceRate::Clock::time_point;
  const T t0{std::chrono::seconds(100)};
  auto ip = [](const char* s) { return *IpAddr::Parse(s); };
  struct Step {
    const char* source;
    std::chrono::milliseconds at;
    bool allowed;
  };
  struct Case {
    const char* name;
    size_t perSecond, capacity;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"rate within a window, then a new window", 2, 16,
       {{"192.0.2.1", 0ms, true}, {"192.0.2.1", 10ms, true}, {"192.0.2.1", 20ms, false}, {"192.0.2.1", 999ms, false},
        {"192.0.2.1", 1000ms, true}}},
      {"sources apart", 1, 16, {{"192.0.2.1", 0ms, true}, {"192.0.2.2", 0ms, true}, {"192.0.2.1", 1ms, false}}},
      {"an IPv4-mapped address is its IPv4 source", 1, 16, {{"192.0.2.1", 0ms, true}, {"::ffff:192.0.2.1", 1ms, false}}},
      {"IPv6 by its /64", 1, 16,
       {{"2001:db8:1:2::1", 0ms, true}, {"2001:db8:1:2:ffff::9", 1ms, false}, {"2001:db8:1:3::1", 2ms, true}}},
      {"no limit", 0, 16, {{"192.0.2.1", 0ms, true}, {"192.0.2.1", 0ms, true}, {"192.0.2.1", 0ms, true}}},
      // Full: the source heard from least recently goes, and comes back with a fresh count; the
      // busy one keeps its count.
      {"full table", 1, 2,
       {{"192.0.2.1", 0ms, true}, {"192.0.2.2", 1ms, true}, {"192.0.2.1", 2ms, false}, {"192.0.2.3", 3ms, true},
        {"192.0.2.1", 4ms, false}, {"192.0.2.2", 5ms, true}}},
  };
  for (const auto& c : cases) {
    SourceRate rate(c.perSecond, c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(rate.Allow(ip(s.source), t0 + s.at), s.allowed) << c.name << ", step " << i;
      EXPECT_LE(rate.Size(), c.capacity) << c.name;
    }
  }
}

}  // namespace
}  // namespace lunvo::transport::quic
