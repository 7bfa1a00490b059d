#include "listener/mixed/mixed.h"

#include <thread>

#include <gtest/gtest.h>

#include "listener/socks/socks.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::mixed {
namespace {

using listener::testing::Client;
using listener::testing::Curl;

class MixedTest : public ::testing::Test {
protected:
  void SetUp() override {
    nginx = std::make_unique<lunvo::testing::Nginx>(lunvo::testing::Nginx::Start());
    if (nginx->port == 0) GTEST_SKIP() << "nginx not available";
    config::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = auth::Default();
    auto l = NewWithConfig(cfg, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l);
    listener = *l;
    port = AddrPort::Parse(listener->Address())->Port();
  }
  listener::testing::ScopedDirect direct;
  std::unique_ptr<lunvo::testing::Nginx> nginx;
  std::shared_ptr<Listener> listener;
  uint16_t port = 0;
};

TEST_F(MixedTest, EveryProtocolOnOnePort) {
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port) + "/ok";
  for (std::string scheme : {"http", "socks4", "socks4a", "socks5", "socks5h"}) {
    const int before = nginx->RequestCount();
    auto r = Curl({"-x", scheme + "://" + listener->Address(), url});
    EXPECT_EQ(r.out, "ok") << scheme;
    EXPECT_EQ(nginx->WaitRequestCount(before + 1), before + 1) << scheme;
  }
  auto tunnelled = Curl({"-p", "-x", "http://" + listener->Address(), url});
  EXPECT_EQ(tunnelled.out, "ok");
}

TEST_F(MixedTest, FirstByteDispatch) {
  struct Case {
    std::string send;
    std::string wantPrefix;  // of everything received until close; "" means closed without a reply
  };
  const Case cases[] = {
      {"", ""},                                                // connect and close
      {std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},  // SOCKS5 greeting answered
      {std::string("\x04\x02\x00\x50\x01\x02\x03\x04\x00", 9), ""},  // SOCKS4 BIND: no reply
      {"\x01garbage\r\n\r\n", ""},                               // not a request: no answer
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(port);
    ASSERT_TRUE(cl.Connected());
    if (!c.send.empty()) {
      ASSERT_TRUE(cl.Send(c.send));
    }
    cl.ShutdownWrite();
    auto got = cl.RecvAll();
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.wantPrefix)) << got;
    }
  }
}

TEST_F(MixedTest, UdpAssociateNamesMixedPort) {
  auto u = socks::NewUDP(listener->Address(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(u);
  Client cl(port);
  ASSERT_TRUE(cl.Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto reply = cl.Recv(12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ((static_cast<uint8_t>(reply[10]) << 8) | static_cast<uint8_t>(reply[11]), port);
  EXPECT_EQ(AddrPort::Parse((*u)->Address())->Port(), port);
}

}  // namespace
}  // namespace lunvo::listener::mixed
