// The pool's choice of client: the pick rule by table, tunnels spread over clients as they are
// opened and held, clients reused once their tunnels close, the bound of 64 clients whatever the
// limits, failures of a new client's making, Close, and picks from several threads at once.
#include "transport/trusttunnel/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base/testing/testing.h"

namespace lunvo::transport::trusttunnel {
namespace {

// A client as the pool sees it: its load rises with each tunnel and falls once when that tunnel
// is closed or dropped.
class FakeClient {
public:
  explicit FakeClient(int id) : id_(id) {}
  int Id() const { return id_; }
  int64_t Count() const { return count_->load(); }
  int Closes() const { return closes_; }

  NetConnPtr Dial(Context, std::string target) {
    {
      std::lock_guard lk(mu_);
      targets_.push_back(target);
    }
    ++*count_;
    return std::make_unique<Tunnel>(count_, id_);
  }
  NetConnPtr OpenUdpTunnel(Context) {
    ++*count_;
    return std::make_unique<Tunnel>(count_, id_);
  }
  void Close() { ++closes_; }

  // The client a tunnel rides on.
  class Tunnel final : public common::base::testing::InertConn<> {
  public:
    Tunnel(std::shared_ptr<std::atomic<int64_t>> count, int id) : count_(std::move(count)), id_(id) {}
    ~Tunnel() override { (void)Close(); }
    Result<void> Close() override {
      if (!closed_.exchange(true)) --*count_;
      return {};
    }
    int ClientId() const { return id_; }

  private:
    std::shared_ptr<std::atomic<int64_t>> count_;
    int id_;
    std::atomic<bool> closed_{false};
  };
  std::string LastTarget() const {
    std::lock_guard lk(mu_);
    return targets_.empty() ? std::string() : targets_.back();
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  int id_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
  int closes_ = 0;
};

using Pool = ClientPool<FakeClient>;

struct Made {
  std::atomic<int> next{0};
  std::atomic<bool> fail{false};
  Pool::Factory factory() {
    return [this]() -> Result<std::shared_ptr<FakeClient>> {
      if (fail) return Fail("tls: no certificate for the server");
      return std::make_shared<FakeClient>(next++);
    };
  }
};

std::unique_ptr<Pool> newPool(Made& made, int64_t maxConnections, int64_t minStreams, int64_t maxStreams) {
  auto p = Pool::New(EffectivePoolLimits(maxConnections, minStreams, maxStreams), made.factory());
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

// Opens n tunnels one after another and holds them; gives the id of the client of each.
std::vector<int> openHeld(Pool& pool, size_t n, std::vector<NetConnPtr>& held) {
  std::vector<int> ids;
  for (size_t i = 0; i < n; ++i) {
    auto c = pool.Dial(Context::Background(), "192.0.2.1:80");
    EXPECT_TRUE(c) << c.error().message();
    if (!c) break;
    ids.push_back(static_cast<FakeClient::Tunnel&>(**c).ClientId());
    held.push_back(std::move(*c));
  }
  return ids;
}

TEST(PoolLimitsTest, AllZeroGiveTheDefaults) {
  EXPECT_EQ(EffectivePoolLimits(0, 0, 0), (PoolLimits{8, 5, 0}));
  EXPECT_EQ(EffectivePoolLimits(0, 3, 0), (PoolLimits{0, 3, 0}));
  EXPECT_EQ(EffectivePoolLimits(0, 0, 4), (PoolLimits{0, 0, 4}));
  EXPECT_EQ(EffectivePoolLimits(-1, 2, -3), (PoolLimits{-1, 2, -3}));
}

TEST(PoolPickTest, PickRuleTable) {
  const std::optional<size_t> kNew;
  struct Case {
    const char* name;
    std::vector<int64_t> loads;
    PoolLimits limits;
    std::optional<size_t> want;
  };
  const std::vector<int64_t> full64(kMaxPoolClients, 3);
  std::vector<int64_t> full64Dip = full64;
  full64Dip[40] = 2;
  const std::vector<Case> cases = {
      {"no client", {}, {8, 5, 0}, kNew},
      {"least loaded, earliest on ties", {3, 1, 1, 2}, {8, 5, 0}, 1},
      {"an idle client is used first whatever the limits", {4, 0}, {0, 0, 0}, 1},
      {"below the minimum", {4}, {8, 5, 0}, 0},
      {"at the minimum a new one", {5}, {8, 5, 0}, kNew},
      {"at the connection limit the least loaded", {9, 7, 8}, {3, 5, 0}, 1},
      {"maximum streams ignored with a connection limit", {5}, {8, 5, 100}, kNew},
      {"minimum ignored without a connection limit", {1}, {0, 3, 0}, kNew},
      {"below the per-client maximum", {3}, {0, 0, 4}, 0},
      {"at the per-client maximum a new one", {4, 4}, {0, 0, 4}, kNew},
      {"negative limits bound nothing", {1}, {-1, -1, -1}, kNew},
      {"64 clients: the least loaded, no limits", full64Dip, {0, 3, 0}, 40},
      {"64 clients: the least loaded, per-client maximum reached", full64, {0, 0, 3}, 0},
      {"64 clients: connection limit above the bound", full64, {100, 10, 0}, 0},
      {"63 clients under a limit of 100 still grow", std::vector<int64_t>(63, 3), {100, 1, 0}, kNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickClient(c.loads, c.limits), c.want);
  }
}

TEST(ClientPoolTest, DefaultLimitsSpreadHeldTunnels) {
  Made made;
  auto pool = newPool(made, 0, 0, 0);
  std::vector<NetConnPtr> held;
  const auto ids = openHeld(*pool, 48, held);
  // Five to each client as it comes, up to eight clients (forty tunnels); then the least loaded,
  // the earliest on ties, so one more to each in order of creation.
  std::vector<int> want;
  for (int i = 0; i < 40; ++i) want.push_back(i / 5);
  for (int i = 0; i < 8; ++i) want.push_back(i);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(pool->Clients().size(), 8u);
  EXPECT_EQ(made.next, 8);
}

TEST(ClientPoolTest, AClientWhoseTunnelsClosedIsReusedFirst) {
  Made made;
  auto pool = newPool(made, 0, 0, 0);
  std::vector<NetConnPtr> held;
  openHeld(*pool, 12, held);  // clients 0 and 1 full, client 2 with two
  ASSERT_EQ(pool->Clients().size(), 3u);
  // Client 1's five tunnels end.
  for (size_t i = 5; i < 10; ++i) ASSERT_TRUE(held[i]->Close());
  std::vector<NetConnPtr> more;
  const auto ids = openHeld(*pool, 4, more);
  // The idle client takes the next one, and stays the least loaded (the earlier on a tie with
  // client 2's two) until it carries three.
  EXPECT_EQ(ids, (std::vector<int>{1, 1, 1, 2}));
  EXPECT_EQ(pool->Clients().size(), 3u);
}

TEST(ClientPoolTest, LimitsThatBoundNothingStopAt64Clients) {
  struct Case {
    const char* name;
    int64_t maxConnections, minStreams, maxStreams;
    int perClient;  // tunnels each client takes before the bound
  } cases[] = {
      {"minimum without a connection limit", 0, 3, 0, 1},
      {"per-client maximum of 4", 0, 0, 4, 4},
      {"connection limit above the bound", 1000, 2, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made made;
    auto pool = newPool(made, c.maxConnections, c.minStreams, c.maxStreams);
    std::vector<NetConnPtr> held;
    const size_t upToBound = kMaxPoolClients * size_t(c.perClient);
    const auto ids = openHeld(*pool, upToBound + 3, held);
    ASSERT_EQ(ids.size(), upToBound + 3);
    for (size_t i = 0; i < upToBound; ++i) ASSERT_EQ(ids[i], int(i / size_t(c.perClient))) << "tunnel " << i;
    EXPECT_EQ(pool->Clients().size(), kMaxPoolClients);
    EXPECT_EQ(made.next, int(kMaxPoolClients));
    // Past the bound the least-loaded clients, in order of creation.
    EXPECT_EQ(std::vector<int>(ids.begin() + static_cast<ptrdiff_t>(upToBound), ids.end()),
              (std::vector<int>{0, 1, 2}));
  }
}

TEST(ClientPoolTest, UdpTunnelsCountLikeTcpOnes) {
  Made made;
  auto pool = newPool(made, 2, 1, 0);
  auto udp = pool->ListenPacket(Context::Background());
  ASSERT_TRUE(udp);
  EXPECT_EQ(pool->Clients()[0]->Count(), 1);
  std::vector<NetConnPtr> held;
  EXPECT_EQ(openHeld(*pool, 1, held), (std::vector<int>{1}));
  udp->reset();
  EXPECT_EQ(pool->Clients()[0]->Count(), 0);
  EXPECT_EQ(openHeld(*pool, 1, held), (std::vector<int>{0}));
}

TEST(ClientPoolTest, FailedMakingLeavesThePoolAsItWas) {
  Made made;
  made.fail = true;
  auto none = Pool::New(EffectivePoolLimits(0, 0, 0), made.factory());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tls: no certificate for the server");

  made.fail = false;
  auto pool = newPool(made, 0, 0, 1);
  std::vector<NetConnPtr> held;
  openHeld(*pool, 1, held);
  made.fail = true;
  auto c = pool->Dial(Context::Background(), "192.0.2.1:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "tls: no certificate for the server");
  auto p = pool->ListenPacket(Context::Background());
  ASSERT_FALSE(p);
  EXPECT_EQ(pool->Clients().size(), 1u);
  EXPECT_EQ(pool->Clients()[0]->Count(), 1);
  // Once the tunnel is gone the first client carries nothing and is used without a new one.
  held.clear();
  auto again = pool->Dial(Context::Background(), "192.0.2.9:443");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(pool->Clients()[0]->LastTarget(), "192.0.2.9:443");
}

TEST(ClientPoolTest, CloseClosesEveryClientAndThePoolStaysUsable) {
  Made made;
  auto pool = newPool(made, 0, 1, 0);
  std::vector<NetConnPtr> held;
  openHeld(*pool, 3, held);
  const auto before = pool->Clients();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_TRUE(pool->Close());
  for (const auto& c : before) EXPECT_EQ(c->Closes(), 1);
  EXPECT_TRUE(pool->Clients().empty());
  // Tunnels already open are not the pool's to end.
  EXPECT_EQ(before[0]->Count(), 1);
  const auto ids = openHeld(*pool, 1, held);
  EXPECT_EQ(ids, (std::vector<int>{3}));
  EXPECT_EQ(pool->Clients().size(), 1u);
}

TEST(ClientPoolTest, DialsFromSeveralThreadsStayWithinTheLimits) {
  Made made;
  auto pool = newPool(made, 4, 2, 0);
  constexpr int kThreads = 6, kTunnels = 20;
  std::vector<std::thread> threads;
  std::vector<std::vector<NetConnPtr>> held(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTunnels; ++i) {
        auto c = pool->Dial(Context::Background(), "192.0.2.1:80");
        if (!c) {
          ++failures;
          continue;
        }
        held[t].push_back(std::move(*c));
        // Every third tunnel ends at once, so loads fall while others pick.
        if (i % 3 == 0) held[t].back().reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->Clients().size(), 4u);
  int64_t total = 0;
  size_t open = 0;
  for (const auto& c : pool->Clients()) total += c->Count();
  for (const auto& h : held) {
    for (const auto& c : h) open += c != nullptr;
  }
  EXPECT_EQ(total, int64_t(open));
}

}  // namespace
}  // namespace lunvo::transport::trusttunnel
