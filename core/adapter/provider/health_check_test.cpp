/*
 * Checks defaults, URL registration, pass sharing, the concurrency limit, filtering and lazy ticks
 * of HealthCheck against fake proxies that record which URLs they were tested with. The run()
 * helpers drive a task to its end from the test's thread. Tests about elapsed time install a fake
 * clock and advance it by hand, while those about overlapping work give the fakes a test duration
 * instead.
 */
#include "adapter/provider/health_check.h"

#include <gtest/gtest.h>

#include <future>

#include "adapter/provider/fake_proxy_test.h"

namespace lunvo::adapter::provider {
namespace {

using adapter::testing::Fake;
using adapter::testing::FakeProxy;

template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}
void run(Task<void> t) { RunSync(DefaultRuntime().executor(), std::move(t)); }

// Dereferences the parse result unchecked, so text must be a valid range list.
Ranges ranges(std::string_view text) { return *common::utils::NewUnsignedRanges<uint16_t>(text); }

TEST(HealthCheck, ConstructorDefaults) {
  struct Case {
    std::string url;
    uint32_t timeout, interval;
    Duration wantTimeout, wantInterval;
    bool wantExpectedEmpty;
  };
  // The first row drops both its 300 s interval and its status range because the URL is empty; the
  // third keeps its 1500 ms timeout, and its interval of 0 makes auto_() false.
  for (const auto& c : {Case{"", 0, 300, std::chrono::milliseconds(5000), Duration::zero(), true},
                        Case{"http://t/", 0, 300, std::chrono::milliseconds(5000), std::chrono::seconds(300), false},
                        Case{"http://t/", 1500, 0, std::chrono::milliseconds(1500), Duration::zero(), false}}) {
    auto hc = HealthCheck::New({}, c.url, c.timeout, c.interval, true, ranges("200-299"));
    EXPECT_EQ(hc->timeout(), c.wantTimeout) << c.url;
    EXPECT_EQ(hc->interval(), c.wantInterval) << c.url;
    EXPECT_EQ(hc->expectedStatus().empty(), c.wantExpectedEmpty) << c.url;
    EXPECT_EQ(hc->auto_(), c.wantInterval > Duration::zero());
  }
}

TEST(HealthCheck, RegistrationMergesByUrl) {
  auto hc = HealthCheck::New({}, "http://own/", 0, 0, true, {});
  hc->registerHealthCheckTask("http://own/", {}, "", 30);  // the provider's own URL
  hc->registerHealthCheckTask("   ", {}, "", 30);          // blanks only
  EXPECT_TRUE(hc->extra().empty());
  // Still zero although both calls passed 30: ignored registrations return before they reach the
  // interval.
  EXPECT_EQ(hc->interval(), Duration::zero());

  hc->registerHealthCheckTask(" http://g/ ", ranges("204"), "a`b", 60);
  // Same URL once the blanks are trimmed, so only the filter c is added; the status 204 and the
  // interval of 60 s stay.
  hc->registerHealthCheckTask("http://g/", ranges("200"), "c", 90);
  hc->registerHealthCheckTask("http://h/", {}, " x ` ` y ", 120);
  auto extra = hc->extra();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra["http://g/"].filters, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(extra["http://g/"].expectedStatus.String(), "204");
  EXPECT_EQ(extra["http://h/"].filters, (std::set<std::string>{"x", "y"}));
  // The first non-zero interval sticks.
  EXPECT_EQ(hc->interval(), std::chrono::seconds(60));
}

TEST(HealthCheck, PassIsSharedForOneSecondAfterItEnds) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock sc(clock);
  auto p = Fake("a");
  auto hc = HealthCheck::New({p}, "http://own/", 0, 0, true, {});
  run(hc->check());
  EXPECT_EQ(p->TestedUrls().size(), 1u);
  clock->Advance(std::chrono::milliseconds(500));
  run(hc->check());
  EXPECT_EQ(p->TestedUrls().size(), 1u);
  // Now 1500 ms after the first pass ended, outside the one-second window that still covered the
  // call at 500 ms.
  clock->Advance(std::chrono::milliseconds(1000));
  run(hc->check());
  EXPECT_EQ(p->TestedUrls().size(), 2u);
}

TEST(HealthCheck, ConcurrentCallersShareOnePass) {
  auto p = Fake("a");
  // Long enough for the two callers to overlap. A caller that comes later still falls into the
  // second after the pass, so the count is one either way.
  p->SetTestDuration(std::chrono::milliseconds(100));
  auto hc = HealthCheck::New({p}, "http://own/", 0, 0, true, {});
  auto f1 = std::async(std::launch::async, [&] { run(hc->check()); });
  auto f2 = std::async(std::launch::async, [&] { run(hc->check()); });
  f1.get();
  f2.get();
  EXPECT_EQ(p->TestedUrls().size(), 1u);
}

TEST(HealthCheck, AtMostTenTestsAtOnce) {
  // The maximum is shared by all fakes, so what earlier tests left in it must be cleared.
  FakeProxy::MaxRunning() = 0;
  ProxyList list;
  std::vector<std::shared_ptr<FakeProxy>> fakes;
  for (int i = 0; i < 25; ++i) {
    auto p = Fake("p" + std::to_string(i));
    p->SetTestDuration(std::chrono::milliseconds(30));
    fakes.push_back(p);
    list.push_back(p);
  }
  auto hc = HealthCheck::New(list, "http://own/", 0, 0, true, {});
  hc->registerHealthCheckTask("http://group/", {}, "", 0);
  run(hc->check());
  size_t total = 0;
  for (auto& p : fakes) total += p->TestedUrls().size();
  EXPECT_EQ(total, 50u);
  // Equality, not an upper bound: 50 jobs of 30 ms must also fill all ten workers.
  EXPECT_EQ(FakeProxy::MaxRunning().load(), int(kMaxConcurrentTests));
}

TEST(HealthCheck, ExtraUrlTestsOnlyFilteredProxies) {
  auto hk = Fake("HK 01"), us = Fake("US 01"), jp = Fake("JP 01");
  auto hc = HealthCheck::New({hk, us, jp}, "", 0, 0, true, {});
  hc->registerHealthCheckTask("http://group/", {}, "HK`JP", 0);
  run(hc->check());
  // No own URL: only the registered one, for the names that match.
  EXPECT_EQ(hk->TestedUrls(), std::vector<std::string>{"http://group/"});
  EXPECT_TRUE(us->TestedUrls().empty());
  EXPECT_EQ(jp->TestedUrls(), std::vector<std::string>{"http://group/"});
}

TEST(HealthCheck, LazySkipsTicksUntilTouched) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock sc(clock);
  auto p = Fake("a");
  struct Ticks {
    std::mutex mu;
    int n = 0;
    std::vector<size_t> testsAtTick;
  };
  auto ticks = std::make_shared<Ticks>();
  std::shared_ptr<HealthCheck> hc;
  auto pp = p;
  // Replaces the timer: each call is one tick that moves the fake clock by the whole interval. hc
  // is captured by reference because it is assigned only after this function is built, and a
  // copied pointer would be null.
  component::resource::WaitFunc wait = [ticks, clock, pp, &hc](Duration d, Context) -> Task<bool> {
    // Join the first pass (started on its own task) so it ends before the clock moves.
    for (int i = 0; i < 200 && pp->TestedUrls().empty(); ++i) co_await Sleep(std::chrono::milliseconds(5));
    if (ticks->n == 0) {
      co_await hc->check();
      co_await Sleep(std::chrono::milliseconds(50));  // the pass stores its end time after waking joiners
    }
    std::lock_guard lk(ticks->mu);
    // Counted before the clock moves, so each entry shows the tests done up to the previous tick's
    // decision.
    ticks->testsAtTick.push_back(pp->TestedUrls().size());
    ++ticks->n;
    clock->Advance(d);
    // Must follow Advance. Stamped at 180 s, the touch is 0 s old when process() looks, so the
    // pass runs; at the next tick it is 60 s old, which equals the interval, and the tick is
    // skipped.
    if (ticks->n == 3) hc->touch();  // in use during the third period
    co_return ticks->n <= 4;
  };
  hc = HealthCheck::New({p}, "http://own/", 0, 60, true, {}, wait);
  run(hc->process());
  // The immediate first pass, two skipped ticks, then one pass after the touch, one skipped.
  std::lock_guard lk(ticks->mu);
  EXPECT_EQ(ticks->testsAtTick, (std::vector<size_t>{1, 1, 1, 2, 2}));
}

}  // namespace
}  // namespace lunvo::adapter::provider
