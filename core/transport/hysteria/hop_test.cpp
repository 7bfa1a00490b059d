#include "transport/hysteria/hop.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/channel.h"
#include "common/base/testing/testing.h"

namespace lunvo::transport::hysteria {
namespace {

using common::base::testing::CountingClock;
using common::base::testing::Eventually;
using common::base::testing::InertPacketConn;

Bytes raw(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return Bytes(b.begin(), b.end());
}
std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(HysteriaPorts, ParsesListsAndRanges) {
  struct Case {
    std::string in;
    std::vector<uint16_t> want;
  } ok[] = {
      {"443,8443-8445", {443, 8443, 8444, 8445}},
      {"5000-4998", {4998, 4999, 5000}},
      {"80,80", {80, 80}},
      {"0,65535", {0, 65535}},
      {"7-7", {7}},
      {"1,3-2,1", {1, 2, 3, 1}},
  };
  for (const auto& c : ok) {
    auto got = ParsePorts(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"1-2-3", "invalid port range"}, {"-80", "invalid port range"}, {"80-", "invalid port range"},
      {"1-70000", "invalid port range"}, {"a-b", "invalid port range"}, {"80,", "invalid port"},
      {"abc", "invalid port"},          {"70000", "invalid port"},     {"", "invalid port"},
      {",80", "invalid port"},          {" 80", "invalid port"},       {"+80", "invalid port"},
  };
  for (const auto& c : bad) {
    auto got = ParsePorts(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

// A socket whose datagrams the test hands in; it records what is written to it and its close.
struct FakeSocket final : InertPacketConn<> {
  struct Log {
    std::mutex mu;
    std::vector<std::pair<std::string, Bytes>> writes;
    bool closed = false;
    // The datagrams the socket receives; the test keeps feeding it after the socket is gone.
    std::shared_ptr<BasicChannel<Bytes>> in;
  };
  static std::shared_ptr<Log> newLog(asio::any_io_executor e) {
    auto l = std::make_shared<Log>();
    l->in = std::make_shared<BasicChannel<Bytes>>(e, 100000);
    return l;
  }
  std::shared_ptr<Log> log;
  BasicChannel<Bytes>& in;
  asio::any_io_executor ex;
  uint16_t port;
  FakeSocket(asio::any_io_executor e, uint16_t p)
      : log(newLog(e)),
        in(*log->in),
        ex(e),
        port(p) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto [ec, d] = co_await in.async_receive(use_result);
    if (ec) co_return std::unexpected(errors::NetClosed());
    const size_t n = std::min(d.size(), b.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return std::pair{n, Addr::Udp(*AddrPort::Parse("192.0.2.1:1"))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    std::lock_guard lk(log->mu);
    log->writes.emplace_back(to.String(), Bytes(b.begin(), b.end()));
    co_return b.size();
  }
  Result<void> Close() override {
    in.close();
    std::lock_guard lk(log->mu);
    log->closed = true;
    return {};
  }
  Addr LocalAddr() const override { return Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), port)); }
  asio::any_io_executor GetExecutor() const override { return ex; }
};

// Opens fake sockets, or real loopback ones; can be told to fail.
struct TestDialer final : PacketDialer {
  bool real = false;
  std::atomic<bool> fail{false};
  std::atomic<int> attempts{0}, opened{0};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSocket::Log>> logs;  // guarded by mu; appended before `opened` grows
  Context GetContext() const override { return Context::Background(); }
  Task<Result<AddrPort>> RemoteAddr(std::string address) override {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return std::unexpected(Error::New("no such host"));
    co_return *ap;
  }
  Task<Result<NetPacketConnPtr>> ListenPacket(AddrPort) override {
    ++attempts;
    if (fail) co_return std::unexpected(Error::New("socket: too many open files"));
    if (real) {
      asio::ip::udp::socket s(DefaultRuntime().io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ++opened;
      co_return std::make_unique<UdpConn>(std::move(s));
    }
    auto f = std::make_unique<FakeSocket>(DefaultRuntime().executor(), uint16_t(40000 + opened + 1));
    {
      std::lock_guard lk(mu);
      logs.push_back(f->log);
    }
    // Counted once the log is in place: a test that saw the count reads the log.
    ++opened;
    co_return f;
  }
  std::shared_ptr<FakeSocket::Log> log(size_t i) {
    std::lock_guard lk(mu);
    return logs.at(i);
  }
  BasicChannel<Bytes>& in(size_t i) {
    std::lock_guard lk(mu);
    return *logs.at(i)->in;
  }
};

template <typename T>
T sync(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

// A read that fails the test instead of hanging when nothing comes.
Result<std::pair<size_t, Addr>> readWithin(ObfsUDPHopClientPacketConn& c, std::span<std::byte> buf) {
  return sync([](ObfsUDPHopClientPacketConn* c, std::span<std::byte> buf) -> Task<Result<std::pair<size_t, Addr>>> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await OnStrand(c->ReadFrom(buf) || Sleep(std::chrono::seconds(5)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(Error::New("nothing came within 5 s"));
  }(&c, buf));
}

std::unique_ptr<ObfsUDPHopClientPacketConn> dialHop(std::shared_ptr<TestDialer> d, std::string server, std::string ports,
                                                    std::shared_ptr<CountingClock> clock,
                                                    std::shared_ptr<const Obfuscator> obfs = nullptr) {
  auto r = sync(ObfsUDPHopClientPacketConn::New(server, ports, std::chrono::seconds(10), obfs, d,
                                                HopTimers{clock, std::chrono::milliseconds(2)}));
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

TEST(HysteriaHop, ConstructionFailuresAreReturned) {
  auto d = std::make_shared<TestDialer>();
  auto clock = std::make_shared<CountingClock>();
  auto badPorts = sync(ObfsUDPHopClientPacketConn::New("127.0.0.1:1", "1-2-3", std::chrono::seconds(1), nullptr, d));
  EXPECT_EQ(badPorts.error().message(), "invalid port range");
  auto badHost = sync(ObfsUDPHopClientPacketConn::New("nowhere:1", "1", std::chrono::seconds(1), nullptr, d));
  EXPECT_EQ(badHost.error().message(), "no such host");
  d->fail = true;
  auto noSocket = sync(ObfsUDPHopClientPacketConn::New("127.0.0.1:1", "1", std::chrono::seconds(1), nullptr, d));
  EXPECT_EQ(noSocket.error().message(), "socket: too many open files");
  d->fail = false;
  auto zero = sync(ObfsUDPHopClientPacketConn::New("127.0.0.1:1", "1", Duration::zero(), nullptr, d));
  EXPECT_FALSE(zero);
  EXPECT_EQ(d->opened, 0) << "nothing opened for a refused interval";
}

TEST(HysteriaHop, QueueDropsWhenFullAndReadsCutToTheBuffer) {
  auto d = std::make_shared<TestDialer>();
  auto clock = std::make_shared<CountingClock>();
  auto c = dialHop(d, "127.0.0.1:443", "443", clock);
  ASSERT_TRUE(c);
  auto& sock = d->in(0);
  sock.try_send({}, Bytes(100, std::byte('x')));
  for (int i = 1; i < 1030; ++i) sock.try_send({}, raw(std::to_string(i)));
  // 1024 wait in the queue; the other 6 were dropped.
  ASSERT_TRUE(Eventually([&] { return c->DroppedDatagrams() == 6; }));
  std::array<std::byte, 10> small;
  auto first = readWithin(*c, small);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 10u) << "a datagram larger than the buffer is cut to it";
  EXPECT_EQ(first->second.Network(), "udp-hop");
  EXPECT_EQ(first->second.String(), "127.0.0.1:443");
  for (int i = 1; i < 1024; ++i) {
    std::array<std::byte, 64> buf;
    auto r = readWithin(*c, buf);
    ASSERT_TRUE(r);
    ASSERT_EQ(text(std::span(buf).first(r->first)), std::to_string(i));
  }
  // The reader caught up: the next datagram is queued again.
  sock.try_send({}, raw("after"));
  // A read deadline has no effect: the read waits for the datagram.
  ASSERT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  std::array<std::byte, 64> buf;
  auto r = readWithin(*c, buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(std::span(buf).first(r->first)), "after");
  EXPECT_EQ(c->DroppedDatagrams(), 6u);
}

TEST(HysteriaHop, HopsOnTheClockAndRetiresTheSocketBeforeThePrevious) {
  auto d = std::make_shared<TestDialer>();
  auto clock = std::make_shared<CountingClock>();
  auto c = dialHop(d, "127.0.0.1:443", "1000-1002", clock);
  ASSERT_TRUE(c);
  ASSERT_TRUE(sync(c->WriteTo(raw("one"), Addr())));
  // Short of the interval nothing hops: the task looked at the time and left the socket.
  clock->Advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(clock->LooksPassed());
  EXPECT_EQ(d->attempts, 1);
  clock->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return d->opened == 2; }));
  ASSERT_TRUE(Eventually([&] { return c->LocalAddr().Port() == 40002; }));
  ASSERT_TRUE(sync(c->WriteTo(raw("two"), Addr())));
  // The previous socket still delivers; both report the server address.
  d->in(0).try_send({}, raw("late answer"));
  d->in(1).try_send({}, raw("new answer"));
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    std::array<std::byte, 64> buf;
    auto r = readWithin(*c, buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second.String(), "127.0.0.1:443");
    got.insert(text(std::span(buf).first(r->first)));
  }
  EXPECT_EQ(got, (std::set<std::string>{"late answer", "new answer"}));
  {
    std::lock_guard lk(d->log(0)->mu);
    ASSERT_EQ(d->log(0)->writes.size(), 1u);
    EXPECT_EQ(text(d->log(0)->writes[0].second), "one");
    EXPECT_FALSE(d->log(0)->closed);
  }
  {
    std::lock_guard lk(d->log(1)->mu);
    ASSERT_EQ(d->log(1)->writes.size(), 1u);
    EXPECT_EQ(text(d->log(1)->writes[0].second), "two");
    const std::string to = d->log(1)->writes[0].first;
    EXPECT_TRUE(to == "127.0.0.1:1000" || to == "127.0.0.1:1001" || to == "127.0.0.1:1002") << to;
  }
  // The next hop closes the first socket and keeps the second receiving.
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(d->log(0)->mu);
    return d->log(0)->closed;
  }));
  EXPECT_EQ(d->opened, 3);
  {
    std::lock_guard lk(d->log(1)->mu);
    EXPECT_FALSE(d->log(1)->closed);
  }
  // Close ends both sockets and every later call.
  ASSERT_TRUE(c->Close());
  for (size_t i = 1; i < 3; ++i) {
    std::lock_guard lk(d->log(i)->mu);
    EXPECT_TRUE(d->log(i)->closed) << i;
  }
  std::array<std::byte, 8> buf;
  EXPECT_TRUE(readWithin(*c, buf).error().Is(errors::NetClosed()));
  EXPECT_TRUE(sync(c->WriteTo(raw("x"), Addr())).error().Is(errors::NetClosed()));
  EXPECT_TRUE(c->Close());
}

TEST(HysteriaHop, AFailedHopKeepsTheSocketsAndTheNextTickTriesAgain) {
  auto d = std::make_shared<TestDialer>();
  auto clock = std::make_shared<CountingClock>();
  auto c = dialHop(d, "127.0.0.1:443", "443", clock);
  ASSERT_TRUE(c);
  const Addr before = c->LocalAddr();
  d->fail = true;
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return d->attempts == 2; }));
  EXPECT_EQ(c->LocalAddr().String(), before.String());
  ASSERT_TRUE(sync(c->WriteTo(raw("still"), Addr())));
  {
    std::lock_guard lk(d->log(0)->mu);
    EXPECT_FALSE(d->log(0)->closed);
    EXPECT_EQ(d->log(0)->writes.back().first, "127.0.0.1:443");
  }
  d->fail = false;
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return d->opened == 2; }));
  ASSERT_TRUE(Eventually([&] { return c->LocalAddr().String() != before.String(); }));
}

TEST(HysteriaHop, WaitingReaderWakesAtClose) {
  auto d = std::make_shared<TestDialer>();
  auto clock = std::make_shared<CountingClock>();
  auto c = dialHop(d, "127.0.0.1:443", "443", clock);
  ASSERT_TRUE(c);
  std::atomic<bool> done{false};
  Error err;
  std::array<std::byte, 8> buf;
  asio::co_spawn(DefaultRuntime().executor(), c->ReadFrom(buf), [&](std::exception_ptr, Result<std::pair<size_t, Addr>> r) {
    if (!r) err = r.error();
    done = true;
  });
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_TRUE(err.Is(errors::NetClosed())) << err.message();
}

// A run of consecutive free UDP ports on loopback, each with a bound socket.
std::vector<asio::ip::udp::socket> bindRange(size_t n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t base = uint16_t(20000 + rng() % 40000);
    std::vector<asio::ip::udp::socket> out;
    for (size_t i = 0; i < n; ++i) {
      asio::ip::udp::socket s(DefaultRuntime().io());
      boost::system::error_code ec;
      s.open(asio::ip::udp::v4(), ec);
      s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(base + i)), ec);
      if (ec) break;
      out.push_back(std::move(s));
    }
    if (out.size() == n) return out;
  }
  return {};
}

TEST(HysteriaHop, ObfuscatedOverARangeOfLoopbackPorts) {
  constexpr size_t kPorts = 3;
  auto socks = bindRange(kPorts);
  ASSERT_EQ(socks.size(), kPorts);
  const uint16_t base = socks[0].local_endpoint().port();
  auto x = std::make_shared<XPlusObfuscator>(raw("hop secret"));
  // Each server port answers every datagram with its own port and the payload, obfuscated.
  std::vector<std::unique_ptr<ObfsUDPConn>> servers;
  std::mutex mu;
  std::map<uint16_t, int> hits;  // guarded by mu
  std::atomic<int> serversEnded{0};
  for (auto& s : socks) servers.push_back(std::make_unique<ObfsUDPConn>(std::make_unique<UdpConn>(std::move(s)), x));
  for (size_t i = 0; i < kPorts; ++i) {
    auto* srv = servers[i].get();
    const uint16_t port = uint16_t(base + i);
    asio::co_spawn(
        srv->GetExecutor(),
        [](ObfsUDPConn* srv, uint16_t port, std::mutex* mu, std::map<uint16_t, int>* hits,
           std::atomic<int>* ended) -> Task<void> {
          std::array<std::byte, 2048> buf;
          for (;;) {
            auto r = co_await srv->ReadFrom(buf);
            if (!r) {
              ++*ended;
              co_return;
            }
            {
              std::lock_guard lk(*mu);
              ++(*hits)[port];
            }
            const std::string reply = std::to_string(port) + ":" + text(std::span(buf).first(r->first));
            (void)co_await srv->WriteTo(std::as_bytes(std::span(reply.data(), reply.size())), r->second);
          }
        }(srv, port, &mu, &hits, &serversEnded),
        logOnError);
  }
  auto d = std::make_shared<TestDialer>();
  d->real = true;
  auto clock = std::make_shared<CountingClock>();
  const std::string server = "127.0.0.1:" + std::to_string(base);
  auto c = dialHop(d, server, std::to_string(base + kPorts - 1) + "-" + std::to_string(base), clock, x);
  ASSERT_TRUE(c);
  std::set<uint16_t> answeredFrom;
  uint16_t lastLocal = 0;
  for (int round = 0; round < 24; ++round) {
    // Each hop opens a fresh socket (counted below) while the one before is still open, so it
    // sends from another port than the last; the kernel may give it the port of an older one.
    EXPECT_NE(c->LocalAddr().Port(), lastLocal) << "round " << round << " sends from the last hop's socket";
    lastLocal = c->LocalAddr().Port();
    const std::string msg = "round " + std::to_string(round);
    ASSERT_TRUE(sync(c->WriteTo(raw(msg), Addr())));
    std::array<std::byte, 2048> buf;
    auto r = readWithin(*c, buf);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->second.Network(), "udp-hop");
    EXPECT_EQ(r->second.String(), server);
    const std::string got = text(std::span(buf).first(r->first));
    const auto colon = got.find(':');
    ASSERT_NE(colon, std::string::npos) << got;
    EXPECT_EQ(got.substr(colon + 1), msg);
    answeredFrom.insert(uint16_t(std::stoi(got.substr(0, colon))));
    const int want = d->opened + 1;
    clock->Advance(std::chrono::seconds(10));
    // The dialer counts the socket before the hop puts it in place: wait for both.
    ASSERT_TRUE(Eventually([&] { return d->opened == want && c->LocalAddr().Port() != lastLocal; }))
        << "round " << round << " did not hop to a socket of another port";
  }
  // 24 random picks of 3 ports all on one: about 1 in 10^11.
  EXPECT_GT(answeredFrom.size(), 1u);
  for (uint16_t p : answeredFrom) EXPECT_TRUE(p >= base && p < base + kPorts) << p;
  {
    std::lock_guard lk(mu);
    int total = 0;
    for (auto [port, n] : hits) total += n;
    EXPECT_EQ(total, 24) << "one datagram per round, none duplicated";
  }
  ASSERT_TRUE(c->SetReadBuffer(1 << 20));
  ASSERT_TRUE(c->SetWriteBuffer(1 << 20));
  ASSERT_TRUE(c->Close());
  for (auto& s : servers) s->Close();
  // The servers' tasks use them until they end.
  ASSERT_TRUE(Eventually([&] { return serversEnded == int(kPorts); }));
}

}  // namespace
}  // namespace lunvo::transport::hysteria

namespace lunvo::transport::hysteria {
namespace {

// Over a server given resolved, with an interval range: each wait is drawn afresh between the two
// bounds, and datagrams read report the server itself.
TEST(HysteriaHop, AnIntervalRangeDrawsEachWaitBetweenItsBounds) {
  auto d = std::make_shared<TestDialer>();
  auto clock = std::make_shared<CountingClock>();
  const AddrPort server(*IpAddr::Parse("127.0.0.1"), 443);
  auto r = sync(ObfsUDPHopClientPacketConn::New(server, {1000, 1001}, std::chrono::seconds(10),
                                                std::chrono::seconds(20), nullptr, d,
                                                HopTimers{clock, std::chrono::milliseconds(2)}));
  ASSERT_TRUE(r) << r.error().message();
  auto& c = *r;
  d->in(0).try_send({}, raw("answer"));
  std::array<std::byte, 16> buf;
  auto got = readWithin(*c, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.Network(), "udp");
  EXPECT_EQ(got->second.String(), "127.0.0.1:443");
  // One second at a time: a hop lands on the first whole second at or past its time, so the
  // whole-second gaps between hops stay within the bounds.
  std::vector<int> hopsAt = {0};
  int seconds = 0;
  while (hopsAt.size() < 9 && seconds < 400) {
    const int before = d->opened;
    clock->Advance(std::chrono::seconds(1));
    ++seconds;
    ASSERT_TRUE(clock->LooksPassed());
    if (d->opened != before) {
      ASSERT_TRUE(Eventually([&] { return d->opened == before + 1; }));
      hopsAt.push_back(seconds);
    }
  }
  ASSERT_EQ(hopsAt.size(), 9u);
  std::set<int> gaps;
  for (size_t i = 1; i < hopsAt.size(); ++i) {
    const int gap = hopsAt[i] - hopsAt[i - 1];
    EXPECT_GE(gap, 10) << "hop " << i;
    EXPECT_LE(gap, 20) << "hop " << i;
    gaps.insert(gap);
  }
  EXPECT_GE(gaps.size(), 2u) << "every wait was the same: the range is not drawn from";
  auto bad = sync(ObfsUDPHopClientPacketConn::New(server, {1000}, std::chrono::seconds(20), std::chrono::seconds(10),
                                                  nullptr, d));
  EXPECT_FALSE(bad);
  auto none = sync(ObfsUDPHopClientPacketConn::New(server, {}, std::chrono::seconds(10), std::chrono::seconds(10),
                                                   nullptr, d));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid port");
}

}  // namespace
}  // namespace lunvo::transport::hysteria
