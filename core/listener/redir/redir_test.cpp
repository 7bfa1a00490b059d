/*
 * Binds port 0, takes the real port from Address (RawAddress keeps the text as given), and checks
 * that three clients in turn connect and receive nothing before the end of the stream.
 */
#include "listener/redir/redir.h"

#include <gtest/gtest.h>

#include "listener/testing/listener_testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::redir {
namespace {

TEST(Redirect, AcceptsAndClosesEveryConnection) {
  auto l = New("127.0.0.1:0", *::lunvo::tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:0");
  const uint16_t port = AddrPort::Parse((*l)->Address())->Port();
  ASSERT_NE(port, 0);
  for (int i = 0; i < 3; ++i) {
    listener::testing::Client c(port);
    ASSERT_TRUE(c.Connected());
    (void)c.Send("data");
    EXPECT_EQ(c.RecvAll(), "");
  }
}

}  // namespace
}  // namespace lunvo::listener::redir
