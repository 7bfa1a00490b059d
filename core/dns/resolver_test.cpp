/*
 * Drives the resolver and the batch exchange under it against in-process fake clients whose
 * replies, delays and holds the tests set. The main evidence is how often a client was called: an
 * unchanged count means the answer came from the cache or from a shared exchange. Stale answers,
 * retries and abandoned questions leave work in the background, so such effects are polled for
 * with Eventually, and the fixture keeps the resolvers it must wait for at the end. Tests about
 * expiry move a fake clock by hand. The DnsUtil tests at the end call message helpers directly,
 * with no runtime or upstream.
 */
#include "dns/resolver.h"

#include <gtest/gtest.h>

#include "dns/fake_client_test.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;
using namespace std::chrono_literals;

class ResolverTest : public ::testing::Test {
protected:
  // Declared ahead of made_, so it is destroyed after it: members go in reverse order, and the
  // resolvers must be released while the runtime still exists.
  Runtime rt{4};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // Gives type A questions the one address and other types a reply without records. The handler
  // keeps the bare pointer v4, so the text must outlive the client; string literals do.
  static std::shared_ptr<FakeClient> answering(std::string name, const char* v4) {
    return std::make_shared<FakeClient>(name, [v4](const Msg& q, int) -> Result<Msg> {
      if (q.question[0].qtype == type::A) return Reply(q, {A(q, v4)});
      return Reply(q);
    });
  }
  // Goes through keep(), as a resolver that asks questions must, or TearDown would not wait for
  // its background tasks.
  ResolverPtr make(DnsClients main, DnsClients fallback = {}) {
    Resolver::Options o;
    o.main = std::move(main);
    o.fallback = std::move(fallback);
    return keep(std::make_shared<Resolver>(std::move(o)));
  }
  // Background tasks of a resolver hold it: the test ends only when they all have, so none
  // outlives the runtime.
  ResolverPtr keep(ResolverPtr r) {
    made_.push_back(r);
    return r;
  }
  void TearDown() override {
    // By now the test body has returned and its local pointers are gone, so a count of 1 means
    // made_ holds the last reference and no task is left.
    for (auto& r : made_) EXPECT_TRUE(Eventually([&] { return r.use_count() == 1; })) << "a task still runs";
  }
  std::vector<ResolverPtr> made_;
};

TEST_F(ResolverTest, ConcurrentIdenticalQuestionsShareOneRound) {
  auto c = answering("c", "1.2.3.4");
  // Keeps the first exchange in flight while the second question arrives. With an instant reply
  // the second could be served from the cache, and one call would prove nothing about sharing.
  c->delay = [](const Msg&) { return Duration(100ms); };
  auto r = make({c});
  // Captures nothing and takes the resolver by value: a coroutine copies its parameters into its
  // frame, while captures would stay in the lambda object.
  auto both = [](ResolverPtr r) -> Task<std::pair<Result<MsgPtr>, Result<MsgPtr>>> {
    using namespace asio::experimental::awaitable_operators;
    auto a = r->ExchangeContext(Context{}, Query("a.example", type::A));
    auto b = r->ExchangeContext(Context{}, Query("a.example", type::A));
    // The && operator starts both questions and completes when both have finished; awaiting a and
    // then b would ask them one after the other.
    auto [x, y] = co_await OnStrand(std::move(a) && std::move(b));
    co_return std::make_pair(std::move(x), std::move(y));
  };
  auto [x, y] = run(both(r));
  ASSERT_TRUE(x && y);
  EXPECT_EQ(c->calls.load(), 1);
  EXPECT_EQ((*x)->answer, (*y)->answer);
  EXPECT_NE(x->get(), y->get()) << "waiters must own distinct messages";
}

TEST_F(ResolverTest, CacheKeyIsTheQuestionText) {
  auto c = answering("c", "1.2.3.4");
  auto r = make({c});
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("a.example", type::A))));
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("a.example", type::A))));
  EXPECT_EQ(c->calls.load(), 1);
  // DNS treats both spellings as the same name, but the cache compares the text, so this is a miss
  // and goes upstream.
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("A.example", type::A))));
  EXPECT_EQ(c->calls.load(), 2) << "letter case makes another question";
  r->ClearCache();
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("a.example", type::A))));
  EXPECT_EQ(c->calls.load(), 3);
}

TEST_F(ResolverTest, TtlsAreLoweredByTheTimeSpentInTheCache) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  auto c = std::make_shared<FakeClient>("c", [](const Msg& q, int) -> Result<Msg> {
    return Reply(q, {A(q, "1.1.1.1", 300), A(q, "2.2.2.2", 600)});
  });
  auto r = make({c});
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("a.example", type::A))));
  clock->Advance(200s);
  auto got = run(r->ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)->answer.size(), 2u);
  // The lowest TTL, 300, has lost 200 s and becomes 100. The other record keeps its lead of 300
  // over it and becomes 400.
  EXPECT_EQ((*got)->answer[0].ttl, 100u);
  EXPECT_EQ((*got)->answer[1].ttl, 400u);
  // The stored entry is untouched by the rewrite.
  auto again = run(r->ExchangeContext(Context{}, Query("a.example", type::A)));
  EXPECT_EQ((*again)->answer[1].ttl, 400u);
  EXPECT_EQ(c->calls.load(), 1);
}

TEST_F(ResolverTest, ExpiredEntryIsServedStaleThenRefreshed) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  auto c = std::make_shared<FakeClient>("c", [](const Msg& q, int call) -> Result<Msg> {
    return Reply(q, {A(q, call == 0 ? "1.1.1.1" : "2.2.2.2", 60)});
  });
  auto r = make({c});
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("a.example", type::A))));
  clock->Advance(61s);
  // Set only after the first question was answered, since that exchange would have been held as
  // well.
  c->hold = std::make_shared<common::xsync::Latch>();  // the refresh cannot finish before we look
  auto stale = run(r->ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_TRUE(stale);
  EXPECT_EQ(MsgToIP(**stale), (std::vector<IpAddr>{*IpAddr::Parse("1.1.1.1")}));
  // A stale answer carries a TTL of 1, so whoever receives it keeps it only briefly and soon asks
  // again.
  EXPECT_EQ((*stale)->answer[0].ttl, 1u);
  c->hold->Open();
  ASSERT_TRUE(Eventually([&] { return c->calls.load() == 2; }));
  EXPECT_TRUE(c->Settled());
  // The client call is counted before its answer reaches the cache, so the old address may still
  // come back for a moment.
  ASSERT_TRUE(Eventually([&] {
    auto fresh = run(r->ExchangeContext(Context{}, Query("a.example", type::A)));
    return fresh && MsgToIP(**fresh) == std::vector<IpAddr>{*IpAddr::Parse("2.2.2.2")};
  }));
}

TEST_F(ResolverTest, WhatTheCacheKeeps) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  struct Case {
    const char* name;
    MsgPtr query;
    std::function<Msg(const Msg&)> answer;
    bool rcode_client;
    // True when the same question 3 s later is answered without a second upstream call.
    bool cached_for_a_while;
  };
  auto servfail = [](const Msg& q) { return Reply(q, {}, rcode::ServerFailure); };
  auto empty = [](const Msg& q) { return Reply(q); };
  auto txt = [](const Msg& q) {
    return Reply(q, {RR{q.question[0].name, type::TXT, ClassINET, 60, TXTData{{"token"}}}});
  };
  auto addr = [](const Msg& q) { return Reply(q, {A(q, "1.2.3.4")}); };
  const Case cases[] = {
      {"servfail_from_rcode_client", Query("s.example", type::A), servfail, true, true},
      {"no_records", Query("e.example", type::A), empty, false, false},
      {"acme_txt", Query("_acme-challenge.x.example", type::TXT), txt, false, false},
      {"acme_name_type_a", Query("_acme-challenge.x.example", type::A), addr, false, true},
      {"ordinary_txt", Query("t.example", type::TXT), txt, false, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = std::make_shared<FakeClient>("c", [&cs](const Msg& q, int) -> Result<Msg> { return cs.answer(q); });
    // Needed for the SERVFAIL case: a failure code from an ordinary client can turn into a failed
    // exchange, as BatchErrors shows with Refused, and there would be no message to keep.
    c->rcode_client = cs.rcode_client;
    auto r = make({c});
    ASSERT_TRUE(run(r->ExchangeContext(Context{}, cs.query)));
    // Shorter than the 5 s of a SERVFAIL and the 60 s of the TXT record, so a second call means
    // the answer was not kept rather than that it expired.
    clock->Advance(3s);
    ASSERT_TRUE(run(r->ExchangeContext(Context{}, cs.query)));
    EXPECT_EQ(c->calls.load(), cs.cached_for_a_while ? 1 : 2);
  }
  // SERVFAIL lives 5 s: after that it is stale and asked again.
  auto c = std::make_shared<FakeClient>("c", [&](const Msg& q, int) -> Result<Msg> { return servfail(q); });
  c->rcode_client = true;
  auto r = make({c});
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("s.example", type::A))));
  clock->Advance(4s);
  ASSERT_TRUE(run(r->ExchangeContext(Context{}, Query("s.example", type::A))));
  EXPECT_EQ(c->calls.load(), 1);
  // Now 6 s after the first answer, past the 5 s limit. The question still succeeds with the stale
  // reply, and the second call follows in the background.
  clock->Advance(2s);
  auto stale = run(r->ExchangeContext(Context{}, Query("s.example", type::A)));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(Eventually([&] { return c->calls.load() == 2; }));
}

// Which upstreams a question reaches.
struct RouteCase {
  const char* name;
  uint16_t qtype;
  const char* domain;
  const char* main_ip;      // nullptr: main answers without addresses (CNAME only)
  bool filter_domain;       // a fallback domain filter matches the name
  bool policy;              // a policy entry matches the name
  // Expected calls per upstream. The zeros matter as much as the ones: they show that a question
  // did not reach an upstream it should not.
  int main_calls, fallback_calls, policy_calls;
  const char* answer_from;  // "main", "fallback", "policy"
};

// A match means the address is not accepted from main, and the fallback's answer is used instead.
class IpFilter final : public constant::IpMatcher {
public:
  bool MatchIp(const IpAddr& ip) const override { return ip == *IpAddr::Parse("1.2.3.4"); }
};
// A match sends address questions straight to the fallback without asking main; an MX question for
// the same name still goes to main.
class NameFilter final : public constant::DomainMatcher {
public:
  bool MatchDomain(std::string_view d) const override { return d == "filtered.example"; }
};

class Routing : public ResolverTest, public ::testing::WithParamInterface<RouteCase> {};
TEST_P(Routing, ReachesTheRightUpstreams) {
  const auto& c = GetParam();
  // Makes every reply traceable to its sender: by address for type A, or by an exchange name built
  // from the tag for other types. A null ip gives a CNAME alone, an answer with records but no
  // address.
  auto tagged = [](const char* tag, const char* ip) {
    return std::make_shared<FakeClient>(tag, [tag, ip](const Msg& q, int) -> Result<Msg> {
      Msg r = Reply(q);
      if (ip && q.question[0].qtype == type::A) {
        r.answer.push_back(A(q, ip));
      } else if (q.question[0].qtype == type::A) {
        r.answer.push_back(NewCNAME(q.question[0].name, 60, "elsewhere.example."));
      } else {
        r.answer.push_back({q.question[0].name, type::MX, ClassINET, 60, MXData{1, std::string(tag) + ".example."}});
      }
      return r;
    });
  };
  auto main = tagged("main", c.main_ip);
  auto fb = tagged("fallback", "9.9.9.9");
  auto pol = tagged("policy", "7.7.7.7");
  Resolver::Options o;
  o.main = {main};
  o.fallback = {fb};
  o.fallback_ip_filters = {std::make_shared<IpFilter>()};
  if (c.filter_domain) o.fallback_domain_filters = {std::make_shared<NameFilter>()};
  auto policies = std::make_shared<std::vector<DnsPolicyPtr>>();
  if (c.policy) {
    component::trie::DomainTrie<DnsClients> trie;
    ASSERT_TRUE(trie.Insert(c.domain, DnsClients{pol}));
    policies->push_back(std::make_shared<DomainTriePolicy>(std::move(trie)));
  }
  o.policy = policies;
  auto r = keep(std::make_shared<Resolver>(std::move(o)));
  auto got = run(r->ExchangeContext(Context{}, Query(c.domain, c.qtype)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(main->calls.load(), c.main_calls);
  EXPECT_EQ(fb->calls.load(), c.fallback_calls);
  EXPECT_EQ(pol->calls.load(), c.policy_calls);
  // Copied into a string so that == below compares text and not pointers.
  const std::string from = c.answer_from;
  if (c.qtype == type::A) {
    const char* ip = from == "main" ? c.main_ip : from == "fallback" ? "9.9.9.9" : "7.7.7.7";
    EXPECT_EQ(MsgToIP(**got), (std::vector<IpAddr>{*IpAddr::Parse(ip)}));
  } else {
    EXPECT_EQ(std::get<MXData>((*got)->answer.at(0).data).exchange, from + ".example.");
  }
}
INSTANTIATE_TEST_SUITE_P(Resolver, Routing, ::testing::Values(
    RouteCase{"filtered_address_goes_to_fallback", type::A, "a.example", "1.2.3.4", false, false, 1, 1, 0, "fallback"},
    RouteCase{"good_address_stays_on_main", type::A, "a.example", "5.6.7.8", false, false, 1, 0, 0, "main"},
    RouteCase{"no_address_goes_to_fallback", type::A, "a.example", nullptr, false, false, 1, 1, 0, "fallback"},
    RouteCase{"filtered_name_only_fallback", type::A, "filtered.example", "5.6.7.8", true, false, 0, 1, 0, "fallback"},
    RouteCase{"filtered_name_mx_on_main", type::MX, "filtered.example", "5.6.7.8", true, false, 1, 0, 0, "main"},
    RouteCase{"policy_wins_for_ip", type::A, "filtered.example", "1.2.3.4", true, true, 0, 0, 1, "policy"},
    RouteCase{"policy_wins_for_mx", type::MX, "p.example", "1.2.3.4", false, true, 0, 0, 1, "policy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolverTest, RcodeClientAnswersWithoutWaitingForTheOthers) {
  auto slow = answering("slow", "1.1.1.1");
  slow->hold = std::make_shared<common::xsync::Latch>();
  auto rc = std::make_shared<FakeClient>("rcode://name_error", [](const Msg& q, int) -> Result<Msg> {
    return Reply(q, {}, rcode::NameError);
  });
  rc->rcode_client = true;
  auto got = run(BatchExchange(Context{}, {slow, rc}, Query("a.example", type::A)));
  slow->hold->Open();  // only now can the first client answer: the batch did not wait for it
  // BatchExchange runs here without a resolver, so TearDown does not cover the slow client's task
  // and the test must wait for it itself.
  EXPECT_TRUE(slow->Settled());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg->hdr.rcode, rcode::NameError);
  EXPECT_FALSE(got->cacheable);
}

TEST_F(ResolverTest, BatchErrors) {
  auto boom = std::make_shared<FakeClient>("boom", [](const Msg&, int) -> Result<Msg> { return Fail("boom"); });
  auto refused = std::make_shared<FakeClient>("refused", [](const Msg& q, int) -> Result<Msg> {
    return Reply(q, {}, rcode::Refused);
  });
  auto none = run(BatchExchange(Context{}, {}, Query("a.example", type::A)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "all DNS requests failed");
  // The kind of error is matched separately from its text: the same check holds below, where the
  // message also carries the first error.
  EXPECT_TRUE(none.error().Is(ErrAllFailed()));

  auto failed = run(BatchExchange(Context{}, {boom}, Query("a.example", type::A)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "all DNS requests failed, first error: boom");
  EXPECT_TRUE(failed.error().Is(ErrAllFailed()));

  // A well-formed reply with the code Refused counts as a failure, just like a transport error.
  auto servfail = run(BatchExchange(Context{}, {refused}, Query("a.example", type::A)));
  ASSERT_FALSE(servfail);
  EXPECT_EQ(servfail.error().message(), "all DNS requests failed, first error: server failure: REFUSED");

  auto r = make({boom});
  // A message without a question fails with its own error and not with the client's "boom", so it
  // is rejected before an upstream result matters.
  auto noq = run(r->ExchangeContext(Context{}, std::make_shared<Msg>()));
  ASSERT_FALSE(noq);
  EXPECT_EQ(noq.error().message(), "should have one question at least");
}

TEST_F(ResolverTest, FailedQuestionIsAskedAgainInTheBackground) {
  auto boom = std::make_shared<FakeClient>("boom", [](const Msg&, int) -> Result<Msg> { return Fail("boom"); });
  auto r = make({boom});
  auto got = run(r->ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_FALSE(got);
  ASSERT_TRUE(Eventually([&] { return boom->calls.load() == 2; }));
  // Leaves time for an unwanted third call to show up, as would happen if the background attempt
  // started another one when it failed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(boom->calls.load(), 2) << "one caller re-runs its question once";
}

TEST_F(ResolverTest, CallerGivingUpLeavesTheExchangeToFillTheCache) {
  auto c = answering("c", "1.2.3.4");
  c->delay = [](const Msg&) { return Duration(200ms); };
  auto r = make({c});
  // The caller gives up after 20 ms while the reply takes 200 ms, so the exchange is still under
  // way when the error returns.
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 20ms);
  auto got = run(r->ExchangeContext(ctx, Query("a.example", type::A)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::ContextDeadline()));
  // These questions either join the running exchange or hit the cache once it is filled; one that
  // started its own would raise the count checked below.
  ASSERT_TRUE(Eventually([&] {
    auto again = run(r->ExchangeContext(Context{}, Query("a.example", type::A)));
    return again && !MsgToIP(**again).empty();
  }));
  EXPECT_EQ(c->calls.load(), 1) << "the background refresh joined the exchange in flight";
}

TEST_F(ResolverTest, LookupIPCombinesFamilies) {
  struct Case {
    const char* name;
    const char* v4;  // nullptr: no A records
    const char* v6;  // nullptr: no AAAA records
    Duration v6_delay;
    std::vector<const char*> want;  // empty: must fail
  };
  // In v6_late the AAAA reply takes 300 ms against a wait of 50 ms, so only the IPv4 address is
  // returned. The wait is no longer when there is no IPv4 address: no_v4_v6_late fails although an
  // IPv6 address would have come.
  const Case cases[] = {
      {"both", "1.2.3.4", "::1", 0ms, {"1.2.3.4", "::1"}},
      {"v6_late", "1.2.3.4", "::1", 300ms, {"1.2.3.4"}},
      {"v6_only", nullptr, "::1", 0ms, {"::1"}},
      {"neither", nullptr, nullptr, 0ms, {}},
      {"no_v4_v6_late", nullptr, "::1", 300ms, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = std::make_shared<FakeClient>("c", [&cs](const Msg& q, int) -> Result<Msg> {
      if (q.question[0].qtype == type::A && cs.v4) return Reply(q, {A(q, cs.v4)});
      if (q.question[0].qtype == type::AAAA && cs.v6) return Reply(q, {AAAA(q, cs.v6)});
      return Reply(q);
    });
    const Duration d6 = cs.v6_delay;
    c->delay = [d6](const Msg& q) { return q.question[0].qtype == type::AAAA ? d6 : Duration::zero(); };
    Resolver::Options o;
    o.main = {c};
    o.ipv6_timeout = 50ms;
    auto r = keep(std::make_shared<Resolver>(std::move(o)));
    auto got = run(r->LookupIP(Context{}, "a.example"));
    // A late AAAA exchange outlasts the lookup, and its handler reads cs by reference, so it must
    // finish before cases goes out of scope. TearDown would be too late for that.
    EXPECT_TRUE(c->Settled());
    if (cs.want.empty()) {
      ASSERT_FALSE(got) << "an empty success is never returned";
      EXPECT_TRUE(got.error().Is(component::resolver::ErrIPNotFound()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<IpAddr> want;
    for (const char* w : cs.want) want.push_back(*IpAddr::Parse(w));
    // The comparison is ordered: IPv4 addresses come before IPv6 ones.
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ResolverTest, LiteralsNeedTheirFamily) {
  auto c = answering("c", "1.2.3.4");
  auto r = make({c});
  auto v6as4 = run(r->LookupIPv4(Context{}, "::1"));
  ASSERT_FALSE(v6as4);
  EXPECT_EQ(v6as4.error().message(), "ip version error");
  // An IPv4-mapped address counts as IPv4 and is returned in its plain form. The reverse does not
  // hold: the IPv4 literal below is refused by the IPv6 lookup.
  auto mapped = run(r->LookupIPv4(Context{}, "::ffff:10.0.0.1"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, (IpList{*IpAddr::Parse("10.0.0.1")}));
  auto v4as6 = run(r->LookupIPv6(Context{}, "10.0.0.1"));
  EXPECT_FALSE(v4as6);
  // Literals are settled without an upstream, also when they fail for the wrong family.
  EXPECT_EQ(c->calls.load(), 0);
}

TEST_F(ResolverTest, ResolveECHFindsTheParameter) {
  auto c = std::make_shared<FakeClient>("c", [](const Msg& q, int) -> Result<Msg> {
    if (q.question[0].name == "ech.example.") {
      return Reply(q, {RR{q.question[0].name, type::HTTPS, ClassINET, 60,
                          SVCBData{1, ".", {{svc::Alpn, EncodeAlpn({"h2"})}, {svc::Ech, {0xfe, 0x0d}}}}}});
    }
    // Other names do get an HTTPS record, only without the parameter, so the error below covers a
    // missing parameter and not a missing record.
    return Reply(q, {RR{q.question[0].name, type::HTTPS, ClassINET, 60, SVCBData{1, ".", {}}}});
  });
  auto r = make({c});
  auto ech = run(r->ResolveECH(Context{}, "ech.example"));
  ASSERT_TRUE(ech);
  EXPECT_EQ(*ech, (std::vector<uint8_t>{0xfe, 0x0d}));
  auto none = run(r->ResolveECH(Context{}, "plain.example"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no ECH config found in DNS records");
}

TEST_F(ResolverTest, InvalidCountsMainNameserversOnly) {
  auto c = answering("c", "1.2.3.4");
  Resolver::Options o;
  auto policies = std::make_shared<std::vector<DnsPolicyPtr>>();
  component::trie::DomainTrie<DnsClients> trie;
  ASSERT_TRUE(trie.Insert("a.example", DnsClients{c}));
  policies->push_back(std::make_shared<DomainTriePolicy>(std::move(trie)));
  o.policy = policies;
  o.fallback = {c};
  // The result is false with an empty main list, even though the fallback and a policy both have a
  // client; one main nameserver makes it true.
  EXPECT_FALSE(std::make_shared<Resolver>(std::move(o))->Invalid());
  EXPECT_TRUE(make({c})->Invalid());
}

TEST(DnsUtil, UpdateTtlKeepsDistancesAndBounds) {
  Msg m;
  m.answer = {NewA("a.", 300, *IpAddr::Parse("1.1.1.1")), NewA("a.", 600, *IpAddr::Parse("1.1.1.2"))};
  m.ns = {NewA("a.", 5, *IpAddr::Parse("1.1.1.3"))};
  // Within the answers the lowest TTL, 300, becomes 100 and 600 becomes 400. The 5 in ns is not
  // the base for them, or the first would be 300 - 5 + 100 = 395.
  UpdateMsgTTL(m, 100);
  EXPECT_EQ(m.answer[0].ttl, 100u);
  EXPECT_EQ(m.answer[1].ttl, 400u);
  EXPECT_EQ(m.ns[0].ttl, 5u) << "never above the stored value";
  Msg z;
  z.answer = {NewA("a.", 10, *IpAddr::Parse("1.1.1.1"))};
  UpdateMsgTTL(z, 0);
  EXPECT_EQ(z.answer[0].ttl, 1u) << "never below 1";
}

TEST(DnsUtil, SummariesAndEmptyReply) {
  Msg q;
  q.SetQuestion("a.example", type::A);
  Msg r = Reply(q, {A(q, "1.2.3.4"), AAAA(q, "::1")});
  EXPECT_EQ(MsgToLogString(r), "[1.2.3.4 ::1] A");
  Msg h;
  h.SetQuestion("a.example", type::HTTPS);
  Msg hr = Reply(h, {RR{"a.example.", type::HTTPS, ClassINET, 60,
                         SVCBData{1, ".", {{svc::Alpn, EncodeAlpn({"h2", "h3"})}, {svc::Ipv6Hint, std::vector<uint8_t>(16, 1)}}}}});
  // ALPN values are spelled out, while the IPv6 hint appears by key only, without its 16 bytes.
  EXPECT_EQ(MsgToLogString(hr), "[alpn:h2,h3;ipv6hint] HTTPS");
  Msg e = HandleMsgWithEmptyAnswer(q);
  // The id and the question are carried over because a DNS client uses them to match a reply to
  // its query.
  EXPECT_EQ(e.hdr.id, q.hdr.id);
  EXPECT_TRUE(e.hdr.response && e.hdr.authoritative && e.hdr.recursion_available);
  EXPECT_TRUE(e.answer.empty());
  EXPECT_EQ(e.question, q.question);
}

}  // namespace
}  // namespace lunvo::dns
