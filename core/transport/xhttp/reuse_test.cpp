// The reuse manager: how many entries it opens and which one it hands out, by each limit.
#include <gtest/gtest.h>

#include "transport/xhttp/fake_transport_testing.h"
#include "transport/xhttp/reuse.h"

namespace lunvo::transport::xhttp {
namespace {

using testing::FakeTransport;

// The manager's maker and clock are lambdas that capture this: made records each transport in
// order of creation, and a test moves time by changing now. A Fixture therefore has to stay at the
// address where it was built.
struct Fixture {
  std::vector<std::shared_ptr<FakeTransport>> made;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  ReuseManagerPtr m;
  explicit Fixture(ReuseConfig rc) {
    auto r = ReuseManager::New(
        rc,
        [this] {
          made.push_back(std::make_shared<FakeTransport>());
          return made.back();
        },
        [this] { return now; });
    EXPECT_TRUE(r);
    m = *r;
  }
  // Which made transport a hand-out is on: the one whose request count grew.
  size_t indexOf(const RoundTripperPtr& t) {
    // The probe sends one request through the hand-out, and the fake whose request count rose
    // above the remembered one is the transport behind it.
    RunSync(DefaultRuntime().executor(), probe(t));
    for (size_t i = 0; i < made.size(); ++i) {
      if (made[i]->Requests().size() > seen_[i]) {
        seen_[i] = made[i]->Requests().size();
        return i;
      }
    }
    return SIZE_MAX;
  }
  static Task<void> probe(RoundTripperPtr t) {
    Context ctx;
    Request req;
    auto rt = t->RoundTrip(ctx, std::move(req));
    (void)co_await std::move(rt);
  }
  RoundTripperPtr get() {
    auto t = m->GetTransport();
    // indexOf reads made and seen_ with the same index, so seen_ grows with made, and a new
    // transport starts from zero requests.
    seen_.resize(made.size(), 0);
    return t;
  }

private:
  std::vector<size_t> seen_;
};

TEST(XhttpReuse, MaxConnectionsOpensThatManyThenReusesTheLeastUsed) {
  Fixture f({.MaxConnections = "2"});
  auto a = f.get(), b = f.get(), c = f.get();
  EXPECT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.indexOf(a), 0u);
  EXPECT_EQ(f.indexOf(b), 1u);
  EXPECT_EQ(f.indexOf(c), 0u);  // a tie goes to the first
  auto d = f.get();
  EXPECT_EQ(f.indexOf(d), 1u);  // now the second is less used
}

TEST(XhttpReuse, MaxConcurrencyOpensAnotherWhileTheFirstIsBusy) {
  Fixture f({.MaxConcurrency = "1"});
  auto a = f.get();
  auto b = f.get();
  EXPECT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.indexOf(b), 1u);
  // The second Close must not count. If it did, the first entry's use would go 1, 0, -1, c would
  // bring it to 0, and d would still fit the limit of 1 instead of opening a third transport.
  a->Close();
  a->Close();  // once only
  auto c = f.get();
  EXPECT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.indexOf(c), 0u);
  auto d = f.get();  // both busy again
  EXPECT_EQ(f.made.size(), 3u);
  (void)d;
}

TEST(XhttpReuse, RequestTimesOneServesOneConnectionEach) {
  Fixture f({.HMaxRequestTimes = "1"});
  auto a = f.get();
  auto b = f.get();
  EXPECT_EQ(f.made.size(), 2u);
  // A used-up entry stays open while its connection runs; it is the release that closes it.
  EXPECT_EQ(f.made[0]->closed.load(), 0);
  a->Close();
  EXPECT_EQ(f.made[0]->closed.load(), 1);
  b->Close();
  EXPECT_EQ(f.made[1]->closed.load(), 1);
  auto c = f.get();
  EXPECT_EQ(f.made.size(), 3u);
  EXPECT_EQ(f.m->EntryCountForTest(), 1u);  // the used-up ones were swept
  (void)c;
}

TEST(XhttpReuse, ReuseTimesTwoServesThreeThenClosesWithTheLast) {
  // The limit counts reuses, not hand-outs: a is the first use, b and c are the two reuses, and d
  // needs a second transport.
  Fixture f({.CMaxReuseTimes = "2"});
  auto a = f.get(), b = f.get(), c = f.get();
  EXPECT_EQ(f.made.size(), 1u);
  auto d = f.get();
  EXPECT_EQ(f.made.size(), 2u);
  a->Close();
  b->Close();
  EXPECT_EQ(f.made[0]->closed.load(), 0);
  c->Close();
  EXPECT_EQ(f.made[0]->closed.load(), 1);
  (void)d;
}

TEST(XhttpReuse, ReusableSecsRetiresUnusedEntriesOnly) {
  Fixture f({.HMaxReusableSecs = "60"});
  auto a = f.get();
  auto b = f.get();  // reuses the first: unlimited otherwise
  EXPECT_EQ(f.made.size(), 1u);
  // Steps the fixture's clock one second past the limit of 60, without waiting.
  f.now += std::chrono::seconds(61);
  auto c = f.get();  // still in use: kept and handed out again
  EXPECT_EQ(f.made.size(), 1u);
  EXPECT_EQ(f.made[0]->closed.load(), 0);
  a->Close();
  b->Close();
  EXPECT_EQ(f.made[0]->closed.load(), 0);
  c->Close();  // expired and now unused
  EXPECT_EQ(f.made[0]->closed.load(), 1);
  auto d = f.get();
  EXPECT_EQ(f.made.size(), 2u);
  (void)d;
}

TEST(XhttpReuse, NoConfigNoManagerAndCloseClosesEverything) {
  // Having no config is a success that holds a null manager, so a caller has to test the pointer
  // as well as the result.
  auto none = ReuseManager::New(std::nullopt, [] { return std::make_shared<FakeTransport>(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  Fixture f({.MaxConnections = "3"});
  auto a = f.get(), b = f.get();
  f.m->Close();
  EXPECT_EQ(f.made[0]->closed.load(), 1);
  EXPECT_EQ(f.made[1]->closed.load(), 1);
  // A closed manager still hands out transports, here by opening a third.
  auto c = f.get();
  EXPECT_EQ(f.made.size(), 3u);
  (void)c;
  (void)a;
  (void)b;
}

}  // namespace
}  // namespace lunvo::transport::xhttp
