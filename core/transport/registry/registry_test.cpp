// The transport registry's two shapes: per-dial wrappers and pooled transports. A pooled
// transport is one object per Make (one per outbound), every dial goes to that object, and its
// Close is the object's own; the failures of a look-up keep their texts.

#include "transport/registry/registry.h"

#include <atomic>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::transport {
namespace {

using common::base::testing::InertConn;

// Runs the registry against two fakes, a counting pool and a pass-through wrapper, which are
// registered once and shared by the tests. The tag in the options travels through the typed maker
// into the pool and returns in its error text, so a failed dial shows which object answered. Each
// test calls registerFakes first, so it also works when run alone.
struct FakeOptions {
  std::string tag;
};

// Counts what is done to it; a dial after Close fails as a closed pool would.
class FakePool final : public PooledTransport {
public:
  explicit FakePool(std::string tag) : tag(std::move(tag)) { made.fetch_add(1); }
  Task<Result<NetConnPtr>> Dial(Context) override {
    dials.fetch_add(1);
    // The dial is counted before this check, so a refused dial still raises dials.
    if (closed.load()) co_return Fail(tag + ": closed");
    co_return NetConnPtr(std::make_unique<InertConn<>>());
  }
  Result<void> Close() override {
    closes.fetch_add(1);
    closed = true;
    return {};
  }
  static inline std::atomic<int> made{0};
  std::string tag;
  std::atomic<int> dials{0}, closes{0};
  std::atomic<bool> closed{false};
};

Task<Result<NetConnPtr>> keep(Context, NetConnPtr c, const std::any&) { co_return std::move(c); }

void registerFakes() {
  // The static initializer runs once however many tests call this; a second registration would be
  // refused because the names are taken.
  static const bool once = [] {
    (void)RegisterClientTransport(
        "registry-test-pool", {.Make = TypedPooledMaker<FakeOptions>("registry-test-pool", [](const FakeOptions& o) {
                                 return Result<PooledTransportPtr>(std::make_shared<FakePool>(o.tag));
                               })});
    (void)RegisterClientTransport("registry-test-wrap", {.Wrap = &keep});
    return true;
  }();
  (void)once;
}

TEST(PooledTransport, OneObjectPerMakeReusedByEveryDialAndClosedOnce) {
  registerFakes();
  // made is shared by all pools in the process, so the test compares against this starting value
  // rather than zero.
  const int before = FakePool::made.load();
  auto a = MakePooledTransport("registry-test-pool", std::any(FakeOptions{"a"}));
  auto b = MakePooledTransport("registry-test-pool", std::any(FakeOptions{"b"}));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(FakePool::made.load(), before + 2);  // one per outbound, none per dial
  // The registry hands back the base type; the cast reaches the counters, and the pointer stays
  // valid only while a holds the pool.
  auto* fa = dynamic_cast<FakePool*>(a->get());
  auto* fb = dynamic_cast<FakePool*>(b->get());
  ASSERT_TRUE(fa && fb);
  EXPECT_NE(fa, fb);
  for (int i = 0; i < 3; ++i) {
    auto c = RunSync(DefaultRuntime().executor(), (*a)->Dial(Context::Background()));
    ASSERT_TRUE(c) << c.error().message();
  }
  EXPECT_EQ(FakePool::made.load(), before + 2);
  EXPECT_EQ(fa->dials.load(), 3);
  EXPECT_EQ(fb->dials.load(), 0);
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(fa->closes.load(), 1);
  EXPECT_EQ(fb->closes.load(), 0);
  auto late = RunSync(DefaultRuntime().executor(), (*a)->Dial(Context::Background()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "a: closed");
}

TEST(PooledTransport, LookupFailuresKeepTheirTexts) {
  registerFakes();
  struct Case {
    std::string name;
    std::any options;
    std::string want;
  };
  // Each row fails at a later step: the name, then the shape, then the settings type. An empty
  // std::any fails like an int, since any_cast gives null for both.
  const std::vector<Case> cases = {
      {"registry-test-missing", std::any(FakeOptions{}), "registry-test-missing: transport is not registered"},
      {"registry-test-wrap", std::any(FakeOptions{}), "registry-test-wrap: transport is not pooled"},
      {"registry-test-pool", std::any(int(1)), "registry-test-pool: transport settings of the wrong type"},
      {"registry-test-pool", std::any(), "registry-test-pool: transport settings of the wrong type"},
  };
  for (const auto& c : cases) {
    auto r = MakePooledTransport(c.name, c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(PooledTransport, ATransportHasExactlyOneShape) {
  registerFakes();
  auto make = [](const std::any&) { return Result<PooledTransportPtr>(PooledTransportPtr()); };
  EXPECT_FALSE(RegisterClientTransport("registry-test-both", {.Wrap = &keep, .Make = make}));
  EXPECT_FALSE(RegisterClientTransport("registry-test-neither", {}));
  // A refused registration must leave no entry behind, not merely return false.
  EXPECT_FALSE(FindClientTransport("registry-test-both"));
  EXPECT_FALSE(FindClientTransport("registry-test-neither"));
  // This transport is well formed, with Make alone set, so only the taken name can cause the
  // refusal.
  EXPECT_FALSE(RegisterClientTransport("registry-test-pool", {.Make = make}));  // taken
  auto t = FindClientTransport("registry-test-wrap");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Wrap);
  EXPECT_FALSE(t->Make);
}

}  // namespace
}  // namespace lunvo::transport
