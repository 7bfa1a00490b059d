/*
 * Runs the transparent-proxy constructors for TCP and then UDP, expecting each to fail with its
 * fixed message and to leave its address free.
 */
#include "listener/tproxy/tproxy.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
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
    // A socket the failed constructor had kept open would still hold the port, so binding the same
    // address again shows that it was closed. Retried within 500 ms.
    const bool rebound = common::base::testing::Eventually(
        [&] {
          if (udp)
            return static_cast<bool>(adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context(), "udp", addr));
          return static_cast<bool>(adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr));
        },
        std::chrono::milliseconds(500));
    EXPECT_TRUE(rebound) << (udp ? "udp" : "tcp");
  }
}

}  // namespace
}  // namespace lunvo::listener::tproxy
