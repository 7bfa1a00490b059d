/*
 * Drives Keepalive with made-up time points instead of a real clock, so the limits are tested
 * exactly and without waiting.
 */
#include "transport/openvpn/keepalive.h"

#include <vector>

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using Clock = Keepalive::Clock;

TEST(OpenVPNKeepalive, PingAndRestartTimes) {
  const auto t0 = Clock::time_point{} + 1h;
  Keepalive k(10s, 60s, t0);
  EXPECT_FALSE(k.PingDue(t0 + 9s));
  EXPECT_TRUE(k.PingDue(t0 + 10s));
  k.Sent(t0 + 10s);
  EXPECT_FALSE(k.PingDue(t0 + 19s));
  // The earlier deadline wins: the ping is due at 10 + 10 = 20 s, the restart just after 60 s.
  EXPECT_EQ(k.NextCheck(), t0 + 20s);
  // Exactly 60 s of silence is still allowed, whereas a ping is due at exactly its interval.
  EXPECT_FALSE(k.Expired(t0 + 60s));
  EXPECT_TRUE(k.Expired(t0 + 61s));
  k.Received(t0 + 50s);
  EXPECT_FALSE(k.Expired(t0 + 61s));
  EXPECT_TRUE(k.Expired(t0 + 111s));
  Keepalive off(0s, 0s, t0);
  EXPECT_FALSE(off.PingDue(t0 + 24h));
  EXPECT_FALSE(off.Expired(t0 + 24h));
  EXPECT_EQ(off.NextCheck(), Clock::time_point::max());
}

TEST(OpenVPNKeepalive, PingPayloadIsRecognisedExactly) {
  EXPECT_TRUE(IsPingPayload(kPingPayload));
  std::vector<uint8_t> b(kPingPayload.begin(), kPingPayload.end());
  b.back() ^= 1;
  EXPECT_FALSE(IsPingPayload(b));
  b.back() ^= 1;
  b.push_back(0);
  EXPECT_FALSE(IsPingPayload(b));  // an IP packet that merely starts the same way
}

}  // namespace
}  // namespace lunvo::transport::openvpn
