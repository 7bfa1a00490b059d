/*
 * Runs the TCP and then the UDP constructor on a free loopback port, expects the
 * unsupported-platform error, and then binds the same address itself to show that the port was
 * released.
 */
#include "listener/tproxy/tproxy.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tproxy {
namespace {

TEST(TProxy, NotSupportedAndLeavesNothingBound) {
  auto& t = *::lunvo::tunnel::DefaultTunnel();
  for (bool udp : {false, true}) {
    const uint16_t port = lunvo::testing::FreePort(udp);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    Error err = udp ? NewUDP(addr, t).error() : New(addr, t).error();
    EXPECT_EQ(err.message(), "not supported on current platform");
    bool rebound = false;
    // Up to 50 tries with 10 ms pauses, about half a second, allow for a port that becomes free
    // only shortly after the constructor returns.
    for (int i = 0; i < 50 && !rebound; ++i) {
      if (udp) {
        rebound = static_cast<bool>(adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context(), "udp", addr));
      } else {
        rebound = static_cast<bool>(adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr));
      }
      if (!rebound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(rebound) << (udp ? "udp" : "tcp");
  }
}

}  // namespace
}  // namespace lunvo::listener::tproxy
