/*
 * Drives the pool through a fixture whose factory, evict function and clock are all observable.
 * The factory numbers its elements, evicted elements are collected in order, and time moves only
 * when a test advances the fake clock, so age limits are checked to the millisecond without
 * sleeping.
 */
#include "component/pool/pool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::component::pool {
namespace {

using namespace std::chrono_literals;

class PoolTest : public testing::Test {
protected:
  template <typename... Opts>
  std::unique_ptr<Pool<std::string>> make(Opts&&... opts) {
    // The callbacks capture the fixture, so a pool must not outlive it: its destructor still
    // appends to evicted. Caller options come last and override these.
    return New<std::string>(
        [this](const Context&) -> Task<Result<std::string>> {
          // Counted before the failure check, so failed calls count too.
          ++made;
          if (failFactory) co_return std::unexpected(factoryErr);
          co_return "new" + std::to_string(made);
        },
        WithClock(clock), WithEvict([this](std::string s) { evicted.push_back(std::move(s)); }),
        std::forward<Opts>(opts)...);
  }
  std::string get(Pool<std::string>& p) {
    auto r = RunSync(rt.executor(), p.Get());
    return r ? *r : "error: " + r.error().message();
  }

  Runtime rt{1};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<std::string> evicted;
  int made = 0;
  bool failFactory = false;
  Error factoryErr = Error::New("dial failed");
};

TEST_F(PoolTest, AgeBoundary) {
  auto p = make(WithAge(15000));
  p->Put("a");
  clock->Advance(15000ms);
  EXPECT_EQ(get(*p), "a") << "idle for exactly the maximum age: still handed out";
  p->Put("a");
  clock->Advance(1ms);
  p->Put("b");
  clock->Advance(15000ms);  // a idle 15001 ms, b 15000 ms
  EXPECT_EQ(get(*p), "b");
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  // Evicting a made Get move on to b instead of calling the factory.
  EXPECT_EQ(made, 0);
}

TEST_F(PoolTest, NoAgeLimitKeepsElementsForever) {
  auto p = make();
  p->Put("a");
  clock->Advance(24h);
  EXPECT_EQ(get(*p), "a");
}

TEST_F(PoolTest, FullPoolEvictsTheNewcomer) {
  auto p = make();
  // Ten elements exactly fill the default room.
  for (int i = 0; i < 10; ++i) p->Put("e" + std::to_string(i));
  EXPECT_TRUE(evicted.empty());
  p->Put("e10");
  EXPECT_EQ(evicted, std::vector<std::string>{"e10"});
  EXPECT_EQ(get(*p), "e0") << "reused in arrival order";
}

TEST_F(PoolTest, WithSizeChangesRoom) {
  auto p = make(WithSize(1));
  p->Put("a");
  p->Put("b");
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
}

TEST_F(PoolTest, EmptyPoolCallsFactoryOnceAndPassesItsError) {
  auto p = make();
  EXPECT_EQ(get(*p), "new1");
  failFactory = true;
  // Bypasses get(), which would flatten the error to text and lose the identity SameAs checks.
  auto r = RunSync(rt.executor(), p->Get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(factoryErr));
  EXPECT_EQ(made, 2);
}

TEST_F(PoolTest, DestroyEvictsIdleElements) {
  auto p = make();
  p->Put("a");
  p->Put("b");
  p->Put("c");
  // Runs the destructor now, while evicted can still be inspected.
  p.reset();
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace lunvo::component::pool
