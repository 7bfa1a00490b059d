/*
 * Checks the counting wrappers and the text form of AtomicTime. The wrapper tests run on a fake
 * process clock, so times move only when a test advances it and can be compared exactly. They
 * cover counting, the disabled switch, repeated evaluations, concurrent matching, and agreement
 * between the inline and plain wrappers. The time test instead fixes the process time zone,
 * because MarshalText writes local time.
 */
#include "rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <typeinfo>
#include <thread>

#include "rules/common/host.h"
#include "rules/common/ip.h"

namespace lunvo::rules::wrapper {
namespace {

using constant::Metadata;

// Hit and Miss read the process-wide clock, so the fixture swaps in its own and puts the previous
// one back afterwards; otherwise the fake would leak into later tests.
class WrapperTest : public ::testing::Test {
protected:
  void SetUp() override { prev_ = SetProcessClock(clock_); }
  void TearDown() override { SetProcessClock(prev_); }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<const Clock> prev_;
};

TEST_F(WrapperTest, CountsHitsAndMissesWithTheirTimes) {
  RuleWrapper w(std::make_shared<common::Domain>("shop.example", "P"));
  EXPECT_EQ(w.HitCount(), 0u);
  EXPECT_EQ(w.MissCount(), 0u);
  EXPECT_EQ(w.HitAt(), WallTime());  // never set: the epoch
  EXPECT_EQ(w.MissAt(), WallTime());
  Metadata hit, miss;
  hit.Host = "shop.example";
  miss.Host = "other.example";
  // The empty helper has no Repeat function, so countedMatch counts this evaluation straight away.
  EXPECT_EQ(w.Match(hit, {}), (std::pair<bool, std::string>{true, "P"}));
  // Taken before the clock advances, so t1 is the time of the hit and the miss falls five seconds
  // later.
  WallTime t1 = clock_->Wall();
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_FALSE(w.Match(miss, {}).first);
  EXPECT_EQ(w.HitCount(), 1u);
  EXPECT_EQ(w.MissCount(), 1u);
  EXPECT_EQ(w.HitAt(), t1);
  EXPECT_EQ(w.MissAt(), t1 + std::chrono::seconds(5));
  EXPECT_EQ(w.Adapter(), "P");
  EXPECT_EQ(w.Payload(), "shop.example");
  EXPECT_EQ(w.RuleType(), constant::RuleType::Domain);
  EXPECT_EQ(std::dynamic_pointer_cast<common::Domain>(w.Unwrap())->Payload(), "shop.example");
}

TEST_F(WrapperTest, DisabledNeverMatchesNorCounts) {
  int calls = 0;
  // Holds a reference to the test's counter, so calls can still be read once the rule belongs to
  // the wrapper.
  struct Counting final : common::Base {
    int& n;
    explicit Counting(int& c) : n(c) {}
    std::pair<bool, std::string> Match(Metadata&, const constant::RuleMatchHelper&) override {
      ++n;
      return {true, "P"};
    }
    std::string Adapter() const override { return "P"; }
    std::string Payload() const override { return ""; }
    constant::RuleType RuleType() const override { return constant::RuleType::Match; }
  };
  RuleWrapper w(std::make_shared<Counting>(calls));
  Metadata m;
  w.Match(m, {});
  w.SetDisabled(true);
  EXPECT_TRUE(w.IsDisabled());
  EXPECT_EQ(w.Match(m, {}), (std::pair<bool, std::string>{false, ""}));
  // Still 1 after two Match calls: the disabled wrapper returned without asking the rule.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.HitCount(), 1u);
  w.SetDisabled(false);
  w.Match(m, {});
  EXPECT_EQ(w.HitCount(), 2u);  // resumes from the previous value
  EXPECT_EQ(w.MissCount(), 0u);
}

TEST_F(WrapperTest, AnEvaluationTheCallerRepeatsCountsOnce) {
  // The dispatcher answers ResolveIP by noting it and asking again once the address is in.
  RuleWrapper w(*common::NewIPCIDR("10.0.0.0/8", "P"));
  Metadata m;
  m.Host = "intranet.example";
  bool want = false;
  // The lambdas capture want by reference, so resetting it below also changes what Repeat answers.
  // During the first Match the rule calls ResolveIP, which sets want; Repeat then returns true and
  // nothing is counted.
  constant::RuleMatchHelper h{[&] { want = true; }, nullptr, [&] { return want; }};
  EXPECT_FALSE(w.Match(m, h).first);
  EXPECT_EQ(w.MissCount() + w.HitCount(), 0u);
  want = false;
  m.DstIP = *IpAddr::Parse("10.1.2.3");
  // The address is now present, so ResolveIP no longer flags a repeat, and this second evaluation
  // is the one that counts.
  h.ResolveIP = [] {};
  EXPECT_TRUE(w.Match(m, h).first);
  EXPECT_EQ(w.HitCount(), 1u);
  EXPECT_EQ(w.MissCount(), 0u);
}

TEST_F(WrapperTest, ConcurrentMatchesLoseNoCount) {
  RuleWrapper w(std::make_shared<common::DomainSuffix>("example", "P"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    ts.emplace_back([&, t] {
      Metadata m;
      // Four odd threads hit and four even ones miss, 5000 times each, hence 20000 of both. An
      // increment that was not atomic could lose some.
      m.Host = t % 2 ? "a.example" : "a.other";
      for (int i = 0; i < 5000; ++i) {
        w.Match(m, {});
        if (i % 1000 == 0) {
          (void)w.HitAt();
          (void)w.IsDisabled();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(w.HitCount(), 20000u);
  EXPECT_EQ(w.MissCount(), 20000u);
}

// NewRuleWrapper keeps the host rules inside the wrapper: the answers are those of the plain
// wrapper around the same rule, Unwrap gives a rule of the same kind that outlives the wrapper
// handle, and a rule held elsewhere is left where it is.
TEST_F(WrapperTest, InlineWrapperAnswersAsThePlainOne) {
  using Make = std::function<constant::RulePtr()>;
  // Each entry is a factory, not a rule, so that NewRuleWrapper receives a rule with a single
  // owner; a shared one would take the plain path and leave the inline form untested. IP-CIDR is
  // not an inlined kind and covers the fallback.
  const std::vector<std::pair<std::string, Make>> rules = {
      {"DOMAIN", [] { return std::make_shared<common::Domain>("shop.example", "P"); }},
      {"DOMAIN-SUFFIX", [] { return std::make_shared<common::DomainSuffix>("example", "Q"); }},
      {"DOMAIN-KEYWORD", [] { return std::make_shared<common::DomainKeyword>("shop", "R"); }},
      {"IP-CIDR", [] { return constant::RulePtr(*common::NewIPCIDR("10.0.0.0/8", "S")); }},
  };
  // Includes near misses: "xexample" ends in the suffix without a dot before it, "shopping.test"
  // contains the keyword inside a longer word, and the last host is empty.
  const std::vector<std::string> hosts = {"shop.example", "a.shop.example", "example", "xexample", "other.test",
                                          "shopping.test", ""};
  for (const auto& [kind, make] : rules) {
    SCOPED_TRACE(kind);
    RuleWrapper plain(make());
    constant::RuleWrapperPtr w = NewRuleWrapper(make());
    EXPECT_EQ(w->RuleType(), plain.RuleType());
    EXPECT_EQ(w->Adapter(), plain.Adapter());
    EXPECT_EQ(w->Payload(), plain.Payload());
    EXPECT_EQ(w->ProviderNames(), plain.ProviderNames());
    for (const auto& host : hosts) {
      Metadata a, b;
      a.Host = b.Host = host;
      EXPECT_EQ(w->Match(a, {}), plain.Match(b, {})) << host;
    }
    EXPECT_EQ(w->HitCount(), plain.HitCount());
    EXPECT_EQ(w->MissCount(), plain.MissCount());
    // Equal although the matches ran one after the other, since the fake clock stands still here.
    EXPECT_EQ(w->HitAt(), plain.HitAt());
    w->SetDisabled(true);
    Metadata m;
    m.Host = "shop.example";
    EXPECT_EQ(w->Match(m, {}), (std::pair<bool, std::string>{false, ""}));
    // The plain wrapper was not asked again, so equal counts show that the disabled call added no
    // miss.
    EXPECT_EQ(w->MissCount(), plain.MissCount());

    constant::RulePtr inner = w->Unwrap();
    ASSERT_TRUE(inner);
    const constant::RulePtr plainInner = plain.Unwrap();
    const constant::Rule& innerRule = *inner;
    const constant::Rule& plainRule = *plainInner;
    EXPECT_EQ(typeid(innerRule), typeid(plainRule));
    // Repeated Unwrap calls must point at the same rule object, not at copies.
    EXPECT_EQ(inner.get(), w->Unwrap().get());
    w.reset();  // the inner rule keeps the storage it shares alive
    EXPECT_EQ(inner->Payload(), plainInner->Payload());
    EXPECT_EQ(inner->Adapter(), plainInner->Adapter());
  }

  // A rule someone else holds is wrapped, not moved.
  auto held = std::make_shared<common::DomainSuffix>("example", "Q");
  // Passing held by copy leaves two owners inside NewRuleWrapper, which rules out the move. The
  // payload check below would fail if the rule had been moved from.
  auto w = NewRuleWrapper(held);
  EXPECT_EQ(w->Unwrap(), held);
  EXPECT_EQ(held->Payload(), "example");
}

TEST(AtomicTime, TextForm) {
  // POSIX zone strings count hours west of UTC as positive, so the minus sign means east.
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  struct Case {
    std::string in, out;
  };
  // The last case crosses a leap day: 23:59:59 at -01:30 is 01:29:59 UTC on 1 March, shown as
  // 03:29:59 at +02:00.
  for (const auto& c : std::vector<Case>{
           {"2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00"},
           {"2024-05-01T10:00:00.500000000+02:00", "2024-05-01T10:00:00.5+02:00"},
           {"1970-01-01T00:00:00Z", "1970-01-01T02:00:00+02:00"},
           {"2000-02-29T23:59:59.123456789-01:30", "2000-03-01T03:29:59.123456789+02:00"},
       }) {
    AtomicTime t;
    ASSERT_TRUE(t.UnmarshalText(c.in)) << c.in;
    EXPECT_EQ(t.MarshalText(), c.out) << c.in;
  }
  AtomicTime t;
  ASSERT_TRUE(t.UnmarshalText("2024-05-01T10:00:00Z"));
  // In order: a space for the T, no zone, 29 February in a common year, month 13, a point without
  // digits, an offset without its colon, and two texts that are too short. All go to the same
  // object, so a store made before the checks finish would show up below.
  for (std::string bad : {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200", "x", ""}) {
    EXPECT_FALSE(t.UnmarshalText(bad)) << bad;
  }
  EXPECT_EQ(t.MarshalText(), "2024-05-01T12:00:00+02:00");  // unchanged by failures
  // TZ belongs to the whole process, so it is cleared and reread to keep this zone out of later
  // tests.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace lunvo::rules::wrapper
