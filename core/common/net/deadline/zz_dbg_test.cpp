/*
 * Checks that a receive ended by its 30 ms deadline does not swallow a later Put; since TryTake
 * also succeeds on the empty slot, only the non-null x proves delivery.
 */
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/result_slot.h"
#include <gtest/gtest.h>
namespace lunvo::common::net::deadline {
using namespace std::chrono_literals;
TEST(Dbg, CancelledReceiveThenSend) {
  Runtime rt{2};
  ResultSlot<int> slot(rt.executor());
  std::shared_ptr<int> x;
  EXPECT_TRUE(slot.TryTake(x));
  PipeDeadline pd2(rt.executor());
  pd2.Set(std::chrono::steady_clock::now() + 30ms);
  auto ev2 = pd2.Wait();
  auto r = RunSync(rt.executor(), slot.TakeOrSignal(*ev2));
  EXPECT_FALSE(r);
  slot.Put(std::make_shared<int>(5));
  EXPECT_TRUE(slot.TryTake(x));
  EXPECT_TRUE(x);
}
}
