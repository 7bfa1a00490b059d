#include "component/ntp/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/base/testing/testing.h"
#include "component/resolver/resolver.h"
#include "ntp/clock.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::ntp {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, Texts) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {{0s, "0s"},           {1500ms, "1.5s"},       {350ms, "350ms"},
               {123s, "2m3s"},       {3600s, "1h0m0s"},      {2s, "2s"},
               {1500ns, "1.5µs"},    {-2s, "-2s"},           {12ns, "12ns"},
               {3723500ms, "1h2m3.5s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

std::vector<uint8_t> reply(WallTime t1, WallTime t2, WallTime t3) {
  auto r = MakeSntpRequest(t3);  // transmit field = t3
  r[0] = (4 << 3) | 4;
  r[1] = 2;
  auto put = [&](size_t at, WallTime t) {
    auto req = MakeSntpRequest(t);
    std::copy(req.begin() + 40, req.begin() + 48, r.begin() + long(at));
  };
  put(24, t1);
  put(32, t2);
  return r;
}

TEST(Sntp, ReplyChecksAndOffsetSign) {
  const WallTime t1 = WallTime(1'700'000'000s);
  // Server 2 s ahead, no delay: offset +2 s.
  auto ahead = ParseSntpReply(reply(t1, t1 + 2s, t1 + 2s), t1, t1);
  ASSERT_TRUE(ahead) << ahead.error().message();
  EXPECT_NEAR(double(ahead->Offset.count()), 2e9, 1e3);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(ahead->Transmit.time_since_epoch()).count(),
            1'700'000'002);
  // Server 3 s behind, 1 s round trip split evenly: offset -3 s.
  auto behind = ParseSntpReply(reply(t1, t1 - 3s + 500ms, t1 - 3s + 500ms), t1, t1 + 1s);
  ASSERT_TRUE(behind);
  EXPECT_NEAR(double(behind->Offset.count()), -3e9, 1e3);

  struct Bad {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } bad[] = {{"short", [](auto& r) { r.resize(47); }},
             {"client mode", [](auto& r) { r[0] = (4 << 3) | 3; }},
             {"kiss of death", [](auto& r) { r[1] = 0; }},
             {"unsynchronised", [](auto& r) { r[0] |= 0xc0; }},
             {"other request", [](auto& r) { r[31] ^= 1; }},
             {"no transmit time", [](auto& r) { std::fill(r.begin() + 40, r.begin() + 48, 0); }}};
  for (const auto& b : bad) {
    auto r = reply(t1, t1, t1 + 1s);
    b.spoil(r);
    EXPECT_FALSE(ParseSntpReply(r, t1, t1)) << b.name;
  }
}

// Whether a UDP socket of this network namespace is bound to port (table: /proc/net/udp for
// IPv4, /proc/net/udp6 for IPv6).
bool udpBound(uint16_t port, const char* table = "/proc/net/udp") {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // the column names
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local;
    in >> slot >> local;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

// chronyd serving time on loopback; -x: it never touches the system clock.
struct Chronyd {
  uint16_t port = 0;
  std::string dir;
  lunvo::testing::Process proc;
  Chronyd() {
    Chronyd& c = *this;
    if (!lunvo::testing::HaveProgram("chronyd")) return;
    char tmpl[] = "/tmp/lunvo-chronyd-XXXXXX";
    c.dir = ::mkdtemp(tmpl);
    c.port = lunvo::testing::FreePort(true);
    std::ofstream(c.dir + "/chrony.conf")
        << "port " << c.port << "\nbindaddress 127.0.0.1\nbindaddress ::1\nallow 127.0.0.1\n"
        << "allow ::1\nlocal stratum 8\ncmdport 0\npidfile " << c.dir << "/chronyd.pid\n";
    c.proc = lunvo::testing::Process(
        {"timeout", "60", "chronyd", "-x", "-d", "-u", "root", "-f", c.dir + "/chrony.conf"});
    // Serving once both its sockets are bound (the tests ask 127.0.0.1 and ::1; a query to a
    // socket not yet bound is refused, and the service waits its whole interval to try again).
    (void)lunvo::common::base::testing::Eventually(
        [&] { return udpBound(c.port) && udpBound(c.port, "/proc/net/udp6"); }, 10s);
  }
  ~Chronyd() {
    proc = lunvo::testing::Process();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  return lunvo::common::base::testing::Eventually(f, limit);
}


class Service : public ::testing::Test {
protected:
  void TearDown() override {
    ReCreateNTPService("", 0, "", false);
    SetSystemTimeSetter(nullptr);
    SetDirectExchange(nullptr);
    SetProxyExchangeLookup(nullptr);
    SetAttemptTimeout(5s);
  }
};

bool hasLine(lunvo::testing::LogCapture& logs, log::LogLevel level, std::string_view prefix) {
  for (const auto& l : logs.Lines(level)) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

struct SignCase {
  std::string name;
  Duration clockError;  // how far the process clock is from the real time
  std::string log;
  std::string address;
};

class AgainstChronyd : public Service, public ::testing::WithParamInterface<SignCase> {};

TEST_P(AgainstChronyd, OffsetSignAndEngineClock) {
  Chronyd chrony;
  ASSERT_NE(chrony.port, 0) << "chronyd is not installed";
  const auto& c = GetParam();
  auto fake = std::make_shared<FakeClock>(std::chrono::system_clock::now() + c.clockError);
  ScopedClock scoped(fake);
  std::vector<WallTime> written;
  std::mutex mu;
  SetSystemTimeSetter([&](WallTime t) -> Result<void> {
    std::lock_guard lk(mu);
    written.push_back(t);
    return {};
  });
  lunvo::testing::LogCapture logs;
  std::string addr = (c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address) +
                     ":" + std::to_string(chrony.port);
  ReCreateNTPService(addr, 30, "", true);
  ASSERT_TRUE(waitFor([&] { return hasLine(logs, log::LogLevel::Info, "Sync system time success: "); }))
      << "no successful sync";
  EXPECT_TRUE(hasLine(logs, log::LogLevel::Info, c.log));
  // The engine clock is the fake clock plus the offset: the real time again.
  auto diff = Now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(diff), 1s);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_LT(std::chrono::abs(written[0] - std::chrono::system_clock::now()), 2s);
  }
  // Turning the service off puts the engine clock back on the process clock.
  ReCreateNTPService("", 0, "", false);
  EXPECT_EQ(Offset(), Duration::zero());
  EXPECT_EQ(Now(), fake->Wall());
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, AgainstChronyd,
    ::testing::Values(SignCase{"Behind", -100s, "System clock is behind NTP time by 1m", "127.0.0.1"},
                      SignCase{"Ahead", 50s, "System clock is ahead of NTP time by 49", "127.0.0.1"},
                      SignCase{"Ipv6", -100s, "System clock is behind NTP time by 1m", "::1"}),
    [](const auto& i) { return i.param.name; });

TEST_F(Service, ThreeAttemptsThenFailureKeepsOffset) {
  SetOffset(7s);
  std::atomic<int> calls{0};
  SetDirectExchange([&](Context, std::string, std::vector<uint8_t>) -> Task<Result<std::vector<uint8_t>>> {
    ++calls;
    co_return Fail("refused");
  });
  lunvo::testing::LogCapture logs;
  ReCreateNTPService("127.0.0.1:9", 30, "", false);
  ASSERT_TRUE(waitFor([&] { return hasLine(logs, log::LogLevel::Warning, "Sync time failed: "); }));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning).back(), "Sync time failed: refused");
  EXPECT_EQ(Offset(), 7s);
}

TEST_F(Service, SilentServerEndsEachAttemptAtTheLimit) {
  std::atomic<int> calls{0};
  SetDirectExchange([&](Context ctx, std::string, std::vector<uint8_t>) -> Task<Result<std::vector<uint8_t>>> {
    ++calls;
    co_await ctx.Done();  // never answers
    co_return Fail("unreachable");
  });
  SetAttemptTimeout(100ms);
  lunvo::testing::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  ReCreateNTPService("127.0.0.1:9", 30, "", false);
  ASSERT_TRUE(waitFor([&] { return hasLine(logs, log::LogLevel::Warning, "Sync time failed: "); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(Service, UnknownProxyAndFailedClockWrite) {
  lunvo::testing::LogCapture logs;
  ReCreateNTPService("127.0.0.1:9", 30, "nope", false);
  ASSERT_TRUE(waitFor([&] { return hasLine(logs, log::LogLevel::Warning, "Sync time failed: "); }));
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning).back(), "Sync time failed: proxyName[nope] not found");

  Chronyd chrony;
  ASSERT_NE(chrony.port, 0);
  SetSystemTimeSetter([](WallTime) -> Result<void> { return Fail("operation not permitted"); });
  ReCreateNTPService("127.0.0.1:" + std::to_string(chrony.port), 30, "", true);
  ASSERT_TRUE(waitFor([&] { return hasLine(logs, log::LogLevel::Error, "Write time to system: "); }));
  EXPECT_EQ(logs.Lines(log::LogLevel::Error).back(), "Write time to system: operation not permitted");
  EXPECT_FALSE(hasLine(logs, log::LogLevel::Warning, "Sync time failed: operation"));
}

// A reply to request from a server 5 s ahead.
std::vector<uint8_t> aheadReply(const std::vector<uint8_t>& request) {
  auto r = request;
  r[0] = (4 << 3) | 4;
  r[1] = 2;
  std::copy(request.begin() + 40, request.begin() + 48, r.begin() + 24);
  auto later = MakeSntpRequest(ProcessClock().Wall() + 5s);
  std::copy(later.begin() + 40, later.begin() + 48, r.begin() + 32);
  std::copy(later.begin() + 40, later.begin() + 48, r.begin() + 40);
  return r;
}

// Stopping the service waits for nothing: an old loop stuck in an exchange that ignores the
// stop does not hold up the caller (often an io thread), and cannot move the clock afterwards.
TEST_F(Service, StopReturnsWhileTheOldLoopIsStuck) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::atomic<bool> answered{false};
  SetDirectExchange([&](Context, std::string, std::vector<uint8_t> request) -> Task<Result<std::vector<uint8_t>>> {
    // Blocking work that runs to its end whatever the awaiter does.
    co_await RunBlocking([&] {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      return 0;
    });
    answered = true;
    co_return aheadReply(request);
  });
  SetOffset(Duration::zero());
  ReCreateNTPService("127.0.0.1:9", 30, "", false);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [] { ReCreateNTPService("", 0, "", false); });
  const bool returned = stopped.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  stopped.wait();
  EXPECT_TRUE(returned) << "stopping waited for the stuck loop";
  ASSERT_TRUE(waitFor([&] { return answered.load(); }));
  std::this_thread::sleep_for(50ms);  // the stale answer reaches the loop, which must drop it
  EXPECT_EQ(Offset(), Duration::zero());
}

// A resolver of the engine that knows a few names, or holds a look-up until it is cancelled.
class FakeResolver final : public component::resolver::Resolver {
public:
  explicit FakeResolver(bool hang) : hang_(hang) {}
  void ClearCache() override {}
  Task<Result<component::resolver::MsgPtr>> ExchangeContext(Context, component::resolver::MsgPtr) override {
    co_return Fail("unused");
  }
  bool Invalid() const override { return true; }
  Task<Result<component::resolver::IpList>> LookupIP(Context ctx, std::string host) override {
    return lookup(std::move(ctx), std::move(host));
  }
  Task<Result<component::resolver::IpList>> LookupIPv4(Context ctx, std::string host) override {
    return lookup(std::move(ctx), std::move(host));
  }
  Task<Result<component::resolver::IpList>> LookupIPv6(Context, std::string) override {
    co_return component::resolver::IpList{};
  }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return Fail("unused"); }
  std::atomic<int> asked{0};
  std::atomic<bool> cancelled{false};

private:
  Task<Result<component::resolver::IpList>> lookup(Context ctx, std::string host) {
    ++asked;
    if (hang_) {
      co_await ctx.Done();
      cancelled = true;
      co_return Fail(errors::Canceled());
    }
    if (host != "time.lunvo.test") co_return Fail("no such host");
    co_return component::resolver::IpList{*IpAddr::Parse("127.0.0.1")};
  }
  bool hang_;
};

struct ScopedResolver {
  explicit ScopedResolver(std::shared_ptr<FakeResolver> r) { component::resolver::SetDefaultResolver(std::move(r)); }
  ~ScopedResolver() { component::resolver::SetDefaultResolver(nullptr); }
};

// The server's name goes through the engine's resolver (a name the system cannot resolve),
// and the exchange then talks to the address it gave.
TEST_F(Service, NamesResolveThroughTheEngine) {
  Chronyd chrony;
  ASSERT_NE(chrony.port, 0);
  auto resolver = std::make_shared<FakeResolver>(false);
  ScopedResolver scoped(resolver);
  auto r = RunSync(DefaultRuntime().executor(),
                   QuerySntp(DirectExchange(), "time.lunvo.test:" + std::to_string(chrony.port), 5s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(resolver->asked.load(), 1);
  EXPECT_LT(std::chrono::abs(r->Offset), 2s);
}

// A look-up that never ends is cut by the attempt's limit, promptly.
TEST_F(Service, AStuckLookupEndsAtTheLimit) {
  auto resolver = std::make_shared<FakeResolver>(true);
  ScopedResolver scoped(resolver);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunSync(DefaultRuntime().executor(), QuerySntp(DirectExchange(), "stuck.lunvo.test:123", 200ms));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(resolver->asked.load(), 1);
  EXPECT_TRUE(waitFor([&] { return resolver->cancelled.load(); }));
}

}  // namespace
}  // namespace lunvo::ntp
