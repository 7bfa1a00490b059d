/*
 * Checks what the stored settings write into dialers and listen configurations, and that the
 * switch notifies on each call. The settings are shared by the whole process, so the fixture
 * resets them after each test.
 */
#include "component/keepalive/keepalive.h"

#include <gtest/gtest.h>

#include <future>

namespace lunvo::component::keepalive {
namespace {

using namespace std::chrono_literals;
using common::sockopt::ListenConfig;
using common::sockopt::SocketDialer;

class KeepAliveTest : public ::testing::Test {
protected:
  void TearDown() override {
    // This reset emits as well, so it reaches functions still registered at that point.
    SetDisableKeepAlive(false);
    SetKeepAliveIdle(0s);
    SetKeepAliveInterval(0s);
  }
};

TEST_F(KeepAliveTest, DialerGetsTheSettingsAndDisableKeepsTheRest) {
  SetKeepAliveIdle(30s);
  SetKeepAliveInterval(5s);
  EXPECT_EQ(KeepAliveIdle(), 30s);
  EXPECT_EQ(KeepAliveInterval(), 5s);
  SocketDialer d;
  // 3s differs from both 0 and the disabled -1, so an overwrite would show.
  d.KeepAlive = 3s;
  SetNetDialer(d);
  EXPECT_TRUE(d.KeepAliveCfg.Enable);
  EXPECT_EQ(d.KeepAliveCfg.Idle, 30s);
  EXPECT_EQ(d.KeepAliveCfg.Interval, 5s);
  EXPECT_EQ(d.KeepAliveCfg.Count, SupportTCPKeepAliveCount() ? 0 : -1);
  EXPECT_EQ(d.KeepAlive, 3s) << "the period is left alone";

  SetDisableKeepAlive(true);
  EXPECT_TRUE(DisableKeepAlive());
  // The copy starts with Enable true and Idle 30s, so the checks show the first changing and the
  // second surviving.
  SocketDialer off = d;
  SetNetDialer(off);
  EXPECT_EQ(off.KeepAlive, -1ns);
  EXPECT_FALSE(off.KeepAliveCfg.Enable);
  EXPECT_EQ(off.KeepAliveCfg.Idle, 30s) << "other members unchanged";

  SetDisableKeepAlive(false);
  SocketDialer back;
  SetNetDialer(back);
  EXPECT_TRUE(back.KeepAliveCfg.Enable) << "clearing the switch gives the next dial the full configuration";

  ListenConfig lc;
  SetDisableKeepAlive(true);
  SetNetListenConfig(lc);
  EXPECT_EQ(lc.KeepAlive, -1ns);
  EXPECT_FALSE(lc.KeepAliveCfg.Enable);
}

TEST_F(KeepAliveTest, LinuxTakesAPerSocketCount) {
  EXPECT_TRUE(SupportTCPKeepAliveCount());
  EXPECT_EQ(keepAliveConfig().Count, 0) << "0 means the default 9 probes";
}

TEST_F(KeepAliveTest, SwitchIsAnnouncedEveryTimeChangedOrNot) {
  std::mutex mu;
  std::vector<bool> seen;
  std::promise<void> three;
  auto closer = KeepAliveSwitchCallback().Register([&](bool v) {
    std::lock_guard lk(mu);
    seen.push_back(v);
    // Equality, not at least: setting a promise twice throws.
    if (seen.size() == 3) three.set_value();
  });
  SetDisableKeepAlive(true);
  SetDisableKeepAlive(true);
  SetDisableKeepAlive(false);
  // Wait before closing, so all three deliveries have been recorded.
  ASSERT_EQ(three.get_future().wait_for(2s), std::future_status::ready);
  (void)closer.Close();
  std::lock_guard lk(mu);
  std::sort(seen.begin(), seen.end());  // each runs on its own task, in any order
  // false sorts before true, so deliveries of true, true, false compare equal in whatever order
  // they ran.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace lunvo::component::keepalive
