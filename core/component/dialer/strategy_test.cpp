/*
 * Runs the address-list strategies against scripted connections and checks which connection comes
 * back, how soon, and what becomes of the losers. A test scripts a delay and an error per address,
 * runs the dial to its end with RunSync, then reads the dialer's connection records, which outlive
 * the connections themselves. Scripting must come before the dial, since an address without a
 * script succeeds at once. Effects on losing attempts may land on other tasks after the call has
 * returned, so those are polled for.
 */
#include "component/dialer/strategy.h"

#include <gtest/gtest.h>

#include <thread>

#include "component/dialer/dialer.h"
#include "component/dialer/test_util.h"

namespace lunvo::component::dialer {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDialer;
using testing::eventually;
using testing::ip;
using Clock = std::chrono::steady_clock;

class StrategyTest : public ::testing::Test {
protected:
  Runtime rt{4};
  std::shared_ptr<ScriptedDialer> dialer = std::make_shared<ScriptedDialer>();
  // Swaps the process-wide lookup table for as long as the fixture lives, so host names resolve
  // from the test's own map.
  testing::ScriptedLookups lookups;

  option opt(int64_t prefer = 0) {
    option o;
    o.netDialer = dialer;
    o.prefer = prefer;
    return o;
  }
  // The race over one IPv4 and one IPv6 address with the serial strategy per family.
  Result<NetConnPtr> race(int64_t prefer, std::chrono::nanoseconds tick, Clock::duration* took = nullptr) {
    auto start = Clock::now();
    // Each family has one address, so the serial strategy makes a single attempt per family and
    // the script alone decides when that family reports.
    auto r = RunSync(rt.executor(), dualStackDialContext(Context::Background(), serialDialContext, "tcp",
                                                         {ip("10.0.0.1"), ip("2001:db8::1")}, "443", opt(prefer), tick));
    if (took) *took = Clock::now() - start;
    return r;
  }
};

// True when the attempt to address was stopped by the race within a short time of decided.
bool stoppedPromptly(const ScriptedDialer& d, const std::string& address, Clock::time_point decided) {
  return eventually([&] {
    // The flag has to be tested before the time: abandonedAt is a plain field written ahead of the
    // atomic flag, so it may be read only once the flag is true. An attempt stopped before decided
    // was taken gives a negative difference and passes too.
    auto c = d.Conn(address);
    return c && c->abandoned.load() && c->abandonedAt - decided < 3s;  // not left to its 10 s
  });
}

TEST_F(StrategyTest, NonPreferredFamilyWaitsForTheTickAndTheLoserStopsAtOnce) {
  // The preferred family would take 10 s (a silent address): once the fallback is taken, that
  // attempt is stopped, not left to run to its time-out.
  dialer->Script("10.0.0.1:443", {10s, ""});
  dialer->Script("[2001:db8::1]:443", {0ms, ""});
  Clock::duration took;
  // IPv6 connects at 0 ms but is not preferred, so it is held as the fallback until the tick at 40
  // ms releases it.
  auto r = race(4, 40ms, &took);
  auto decided = Clock::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->RemoteAddr().String(), "[2001:db8::1]:443");
  EXPECT_GE(took, 35ms) << "held back until the first tick";
  EXPECT_LT(took, 2s) << "not kept waiting for the preferred family";
  EXPECT_TRUE(stoppedPromptly(*dialer, "10.0.0.1:443", decided)) << "the losing attempt was left running";
  // Has to be read while r is alive, because destroying the fake connection also marks it closed.
  EXPECT_FALSE(dialer->Conn("[2001:db8::1]:443")->closed);
}

TEST_F(StrategyTest, ConnectionArrivingAfterTheDecisionIsClosed) {
  // Both answer almost together: whichever arrives after the decision is closed, never leaked.
  dialer->Script("10.0.0.1:443", {5ms, ""});
  dialer->Script("[2001:db8::1]:443", {5ms, ""});
  // With preference 0 both families count as primary, so whichever connection arrives first is
  // taken and nothing is held.
  auto r = race(0, 1ms);
  ASSERT_TRUE(r) << r.error().message();
  std::string loser = (*r)->RemoteAddr().String() == "10.0.0.1:443" ? "[2001:db8::1]:443" : "10.0.0.1:443";
  EXPECT_TRUE(eventually([&] {
    auto c = dialer->Conn(loser);
    // The loser can end in two ways: its 5 ms ran out and the finished connection was closed, or
    // the race's cancellation reached it during the wait. The null check covers an attempt that
    // has not been recorded yet.
    return c && (c->closed.load() || c->abandoned.load());
  }));
}

TEST_F(StrategyTest, PreferredFamilyBeforeTheTickWinsAndHeldFallbackIsClosed) {
  dialer->Script("10.0.0.1:443", {15ms, ""});
  dialer->Script("[2001:db8::1]:443", {0ms, ""});
  // IPv6 is held from 0 ms and IPv4 arrives at 15 ms, well before the 200 ms tick, so the primary
  // result ends the race.
  auto r = race(4, 200ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->RemoteAddr().String(), "10.0.0.1:443");
  // No polling is needed: the deciding coroutine closes the held fallback itself before it
  // returns.
  EXPECT_TRUE(dialer->Conn("[2001:db8::1]:443")->closed) << "held fallback closed at once";
}

TEST_F(StrategyTest, WithoutPreferenceTheFirstSuccessIsTakenWithoutATick) {
  dialer->Script("10.0.0.1:443", {10s, ""});
  dialer->Script("[2001:db8::1]:443", {0ms, ""});
  Clock::duration took;
  // The 1 s tick is far beyond the 900 ms bound, so a connection wrongly held as a fallback would
  // show up as a late return.
  auto r = race(0, 1s, &took);
  auto decided = Clock::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->RemoteAddr().String(), "[2001:db8::1]:443");
  EXPECT_LT(took, 900ms) << "taken before the tick";
  EXPECT_TRUE(stoppedPromptly(*dialer, "10.0.0.1:443", decided));
}

TEST_F(StrategyTest, PreferredFamilyFailingReleasesTheFallbackAtOnce) {
  dialer->Script("10.0.0.1:443", {20ms, "refused"});
  dialer->Script("[2001:db8::1]:443", {0ms, ""});
  Clock::duration took;
  // The IPv4 failure at 20 ms is the second of two results, which ends the receive loop; the held
  // IPv6 connection is then returned without waiting for the 1 s tick.
  auto r = race(4, 1s, &took);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->RemoteAddr().String(), "[2001:db8::1]:443");
  EXPECT_LT(took, 900ms) << "released before the tick";
}

TEST_F(StrategyTest, OneFamilyOnlyIsDialledDirectly) {
  std::vector<IpList> seen;
  // Captures seen by reference, which holds because RunSync waits for the dial before the test
  // goes on.
  dialFunc record = [&](Context, std::string, IpList ips, std::string, option) -> Task<Result<NetConnPtr>> {
    seen.push_back(ips);
    co_return Fail("down");
  };
  // IPv4 is preferred though only IPv6 addresses are given: a preference orders the families but
  // does not exclude one. Both addresses must reach the function in a single call.
  auto r = RunSync(rt.executor(), dualStackDialContext(Context::Background(), record, "tcp",
                                                       {ip("2001:db8::1"), ip("2001:db8::2")}, "80", opt(4)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "down") << "no race, so no \"connect failed\" wrapping";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), 2u);
}

TEST_F(StrategyTest, EveryFamilyFailingJoinsPreferredFirst) {
  struct Row {
    int64_t prefer;
    std::chrono::milliseconds v4Delay, v6Delay;
    std::string expected;
  };
  // In the first two rows the preferred family fails last, at 30 ms, so plain arrival order would
  // give the opposite text. Only putting primary errors in front yields the expected one.
  const std::vector<Row> rows = {
      {4, 30ms, 0ms, "connect failed: v4 down\nconnect failed: v6 down"},
      {6, 0ms, 30ms, "connect failed: v6 down\nconnect failed: v4 down"},
      // Both primary: each arrival goes in front, so the later one leads.
      {0, 0ms, 30ms, "connect failed: v6 down\nconnect failed: v4 down"},
  };
  for (const auto& row : rows) {
    dialer->Script("10.0.0.1:443", {row.v4Delay, "v4 down"});
    dialer->Script("[2001:db8::1]:443", {row.v6Delay, "v6 down"});
    // Several 5 ms ticks pass before the 30 ms failure. With no fallback held they are skipped and
    // do not count as results, so the race still waits for both families.
    auto r = race(row.prefer, 5ms);
    ASSERT_FALSE(r) << row.prefer;
    EXPECT_EQ(r.error().message(), row.expected) << "prefer " << row.prefer;
    EXPECT_EQ(r.error().Joined().size(), 2u);
  }
}

TEST_F(StrategyTest, EmptyListsFail) {
  // The families are split first, and two empty halves fail before a race is set up.
  auto r = RunSync(rt.executor(), dualStackDialContext(Context::Background(), serialDialContext, "tcp", {}, "1", opt()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoIPAddress()));
  EXPECT_EQ(r.error().message(), "no ip address");
  auto p = RunSync(rt.executor(), parallelDialContext(Context::Background(), "tcp", {}, "1", opt()));
  EXPECT_TRUE(!p && p.error().Is(ErrNoIPAddress()));
  // Without its own check the serial loop would run zero times and join an empty error list,
  // leaving callers no ErrNoIPAddress to match.
  auto s = RunSync(rt.executor(), serialDialContext(Context::Background(), "tcp", {}, "1", opt()));
  EXPECT_TRUE(!s && s.error().Is(ErrNoIPAddress()));
}

TEST_F(StrategyTest, ParallelTakesTheFastestAndStopsTheRest) {
  dialer->Script("10.0.0.1:80", {10s, ""});
  dialer->Script("10.0.0.2:80", {10ms, ""});
  dialer->Script("10.0.0.3:80", {0ms, "refused"});
  // The refusal at 0 ms is only recorded; the success at 10 ms ends the race while the 10 s
  // attempt is still waiting.
  auto r = RunSync(rt.executor(), parallelDialContext(Context::Background(), "tcp4",
                                                      {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")}, "80", opt()));
  ASSERT_TRUE(r) << r.error().message();
  auto decided = Clock::now();
  EXPECT_EQ((*r)->RemoteAddr().String(), "10.0.0.2:80");
  EXPECT_TRUE(stoppedPromptly(*dialer, "10.0.0.1:80", decided)) << "the slow attempt was left running";
  EXPECT_FALSE(dialer->Conn("10.0.0.2:80")->closed);
}

// The second address fails at 0 ms and the first at 40 ms, so the joined text follows arrival and
// not list order.
TEST_F(StrategyTest, ParallelJoinsErrorsInArrivalOrder) {
  dialer->Script("10.0.0.1:80", {40ms, "slow failure"});
  dialer->Script("10.0.0.2:80", {0ms, "fast failure"});
  auto r = RunSync(rt.executor(), parallelDialContext(Context::Background(), "tcp4", {ip("10.0.0.1"), ip("10.0.0.2")},
                                                      "80", opt()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fast failure\nslow failure");
}

TEST_F(StrategyTest, SerialWalksInListOrder) {
  dialer->Script("10.0.0.1:80", {0ms, "first down"});
  dialer->Script("10.0.0.2:80", {30ms, ""});
  dialer->Script("10.0.0.3:80", {0ms, ""});
  auto r = RunSync(rt.executor(), serialDialContext(Context::Background(), "tcp4",
                                                    {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")}, "80", opt()));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->RemoteAddr().String(), "10.0.0.2:80") << "the slow second address is waited for";
  // The third address would have answered at once, yet it is missing from the calls: a success
  // ends the walk. This is checked before the second run, because the dialer's call list keeps
  // growing.
  EXPECT_EQ(dialer->Calls(), (std::vector<std::string>{"tcp4 10.0.0.1:80", "tcp4 10.0.0.2:80"}));

  // The first address keeps its earlier script and fails again; the second one's success is
  // overwritten, so the walk reaches the end of the list.
  dialer->Script("10.0.0.2:80", {0ms, "second down"});
  dialer->Script("10.0.0.3:80", {0ms, "third down"});
  auto all = RunSync(rt.executor(), serialDialContext(Context::Background(), "tcp4",
                                                      {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")}, "80", opt()));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "first down\nsecond down\nthird down");
}

// The whole path with the real 300 ms tick: preference IPv4, TCP-concurrent off, IPv6 at once
// and IPv4 late.
TEST_F(StrategyTest, DialContextHoldsTheFallbackForOneRealTick) {
  {
    // The lock must be released before the dial, as the scripted lookup takes the same
    // non-recursive mutex.
    std::lock_guard lk(lookups.mu);
    lookups.hosts["dual.test"] = {ip("192.0.2.1"), ip("2001:db8::9")};
  }
  dialer->Script("192.0.2.1:443", {5s, ""});
  dialer->Script("[2001:db8::9]:443", {0ms, ""});
  auto start = Clock::now();
  auto r = RunSync(rt.executor(), DialContext(Context::Background(), "tcp", "dual.test:443",
                                              {WithNetDialer(dialer), WithPreferIPv4()}));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->RemoteAddr().String(), "[2001:db8::9]:443");
  // IPv6 is ready at 0 ms and held for the default 300 ms tick, with 10 ms of slack here. Waiting
  // for IPv4 instead would take 5 s and break the upper bound.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s) << "not kept waiting for the preferred family";
}

}  // namespace
}  // namespace lunvo::component::dialer
