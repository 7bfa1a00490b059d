#include "listener/tun/nat.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

FlowKey flow(uint16_t srcPort) {
  return {AddrPort(*IpAddr::Parse("198.18.0.1"), srcPort), *AddrPort::Parse("203.0.113.9:443")};
}

class NatTest : public ::testing::Test {
protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
};

TEST_F(NatTest, PortsAreKeptPerFlowAndTracedBack) {
  Nat nat(20000, 20002);
  EXPECT_FALSE(nat.Lookup(flow(1), false)) << "only a SYN makes a flow";
  auto a = nat.Lookup(flow(1), true);
  auto b = nat.Lookup(flow(2), true);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(nat.Lookup(flow(1), false), a);
  EXPECT_EQ(nat.Flow(*b)->src.Port(), 2);
  EXPECT_FALSE(nat.Flow(19999));
  // Three ports in all: the fourth flow finds none.
  ASSERT_TRUE(nat.Lookup(flow(3), true));
  EXPECT_FALSE(nat.Lookup(flow(4), true));
}

TEST_F(NatTest, IdleAndClosingFlowsExpire) {
  Nat nat(20000, 20010, 600s, 60s);
  auto busy = *nat.Lookup(flow(1), true);
  auto idle = *nat.Lookup(flow(2), true);
  auto closed = *nat.Lookup(flow(3), true);
  auto reopened = *nat.Lookup(flow(4), true);
  nat.Closing(closed);
  nat.Closing(reopened);
  ASSERT_TRUE(nat.Lookup(flow(4), true));  // a new SYN on the same addresses
  clock->Advance(59s);
  nat.Sweep();
  EXPECT_EQ(nat.Size(), 4u);
  clock->Advance(2s);
  (void)nat.Flow(busy);
  nat.Sweep();
  // (Probes after a sweep only: a lookup refreshes the flow it finds.)
  EXPECT_EQ(nat.Size(), 3u);
  EXPECT_FALSE(nat.Lookup(flow(3), false)) << "closing flows go after a minute";
  EXPECT_EQ(nat.Lookup(flow(1), false), busy);
  clock->Advance(599s);
  nat.Sweep();
  EXPECT_EQ(nat.Size(), 1u) << "idle flows go after ten minutes";
  EXPECT_FALSE(nat.Lookup(flow(2), false));
  EXPECT_FALSE(nat.Lookup(flow(4), false));
  EXPECT_TRUE(nat.Flow(busy));
  (void)idle;
  (void)reopened;
}

// A session the client has used and then left idle (a shell without keep-alive) keeps its
// flow past the half-open limit, for the two hours a NAT owes established TCP; a FIN or RST
// still ends it after a minute.
TEST_F(NatTest, EstablishedFlowsOutliveHalfOpenOnes) {
  Nat nat(20000, 20010, 600s, 60s, 7440s);
  auto quiet = *nat.Lookup(flow(1), true);
  auto halfOpen = *nat.Lookup(flow(2), true);
  auto ended = *nat.Lookup(flow(3), true);
  for (int f : {1, 3}) ASSERT_TRUE(nat.Lookup(flow(f), false));  // the client's ACK after the SYN
  nat.Closing(ended);
  clock->Advance(61s);
  nat.Sweep();
  EXPECT_EQ(nat.Size(), 2u) << "a closing flow goes after a minute, established or not";
  clock->Advance(600s);
  nat.Sweep();
  EXPECT_EQ(nat.Size(), 1u) << "a flow that never got past its SYN goes after the idle time";
  EXPECT_EQ(nat.Flow(quiet)->src.Port(), 1) << "an established flow idle for eleven minutes is kept";
  clock->Advance(7439s);
  nat.Sweep();
  EXPECT_TRUE(nat.Flow(quiet)) << "traffic either way keeps it";
  clock->Advance(7440s);
  nat.Sweep();
  EXPECT_EQ(nat.Size(), 0u) << "established flows go after two hours and four minutes idle";
  (void)halfOpen;
}

}  // namespace
}  // namespace lunvo::listener::tun
