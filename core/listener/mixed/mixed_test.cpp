#include "listener/mixed/mixed.h"

#include <thread>

#include <gtest/gtest.h>

#include "listener/socks/socks.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::mixed {
namespace {

using listener::testing::Client;
using listener::testing::Curl;
using listener::testing::ExpectClosedAtHandshakeDeadline;
using listener::testing::LoopbackAuthServer;
using listener::testing::ScopedHandshakeTimeout;
using listener::testing::StallCase;
using listener::testing::StallCaseName;
using namespace std::chrono_literals;

class MixedTest : public ::testing::Test {
protected:
  void SetUp() override {
    nginx = std::make_unique<lunvo::testing::Nginx>(lunvo::testing::Nginx::Start());
    // A skip here returns before the listener is made, and the test body does not run, so no test
    // sees a null listener.
    if (nginx->port == 0) GTEST_SKIP() << "nginx not available";
    auto l = NewWithConfig(LoopbackAuthServer(), *tunnel::DefaultTunnel());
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
    // Counting from a fresh baseline makes each scheme account for exactly one request at nginx.
    const int before = nginx->RequestCount();
    auto r = Curl({"-x", scheme + "://" + listener->Address(), url});
    EXPECT_EQ(r.out, "ok") << scheme;
    EXPECT_EQ(nginx->WaitRequestCount(before + 1), before + 1) << scheme;
  }
  // With -p curl opens a CONNECT tunnel even for a plain http URL, whereas the http case above
  // sends an ordinary proxied GET.
  auto tunnelled = Curl({"-p", "-x", "http://" + listener->Address(), url});
  EXPECT_EQ(tunnelled.out, "ok");
}

TEST_F(MixedTest, FirstByteDispatch) {
  struct Case {
    std::string send;
    std::string wantPrefix;  // of everything received until close; "" means closed without a reply
  };
  // Strings with zero bytes need an explicit length, or they would end at the first zero.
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
    // Closing only the write side gives the listener its end of input while the reply can still be
    // read.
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
  // TCP and UDP ports are separate, so the UDP listener can bind the address the mixed listener
  // already holds.
  auto u = socks::NewUDP(listener->Address(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(u);
  Client cl(port);
  // Greeting and request go out in one write: 5,1,0 offers no authentication, and the other ten
  // bytes are UDP ASSOCIATE with address and port zero.
  ASSERT_TRUE(cl.Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto reply = cl.Recv(12);
  ASSERT_EQ(reply.size(), 12u);
  // Two bytes answer the greeting and ten the request, so the port is in bytes 10 and 11, high
  // byte first: 0x1f, 0x90 gives 8080.
  EXPECT_EQ((static_cast<uint8_t>(reply[10]) << 8) | static_cast<uint8_t>(reply[11]), port);
  EXPECT_EQ(AddrPort::Parse((*u)->Address())->Port(), port);
}

// ---- handshake deadline ----

constexpr auto kDeadline = 400ms;

class MixedStallTest : public MixedTest, public ::testing::WithParamInterface<StallCase> {};

// Whichever protocol the first byte picks, a handshake that does not end is cut at the deadline
// counted from the accept; a client that sends nothing at all is cut before any protocol is
// picked.
TEST_P(MixedStallTest, ClosedAtTheHandshakeDeadline) {
  // SetUp has already made the listener, so the shorter timeout must also take effect on an
  // existing one.
  ScopedHandshakeTimeout timeout(kDeadline);
  ExpectClosedAtHandshakeDeadline(port, GetParam().prefix, GetParam().trickle, kDeadline);
}

// The SOCKS4 request lacks the zero that ends its user id. The HTTP case keeps sending every 50
// ms, so a limit on idle time alone would not cut it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MixedStallTest,
    ::testing::Values(StallCase{"NothingSent", ""},
                      StallCase{"Socks5SilentAfterGreeting", std::string("\x05\x01\x00", 3)},
                      StallCase{"Socks4SilentMidRequest", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8)},
                      StallCase{"HttpSlowlorisHead", "GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: ", 50ms}),
    StallCaseName);

// A handshake finished in time ends the deadline, whichever protocol it was: the relayed
// connection idles for several deadlines and still carries data both ways.
TEST_F(MixedTest, RelayedConnectionOutlivesTheHandshakeDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  listener::testing::EchoTunnel echo;
  auto l = NewWithConfig(LoopbackAuthServer(), echo);
  ASSERT_TRUE(l) << l.error().message();
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // its first bytes
    size_t replySize;
  };
  const Case cases[] = {
      {"socks5", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13), std::string("\x05\x00\x05\x00", 4), 12},
      {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), std::string("\x00\x5a", 2), 8},
      {"http", "CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n", 39},
  };
  for (const auto& c : cases) {
    Client client(AddrPort::Parse((*l)->Address())->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    EXPECT_TRUE(client.Recv(c.replySize).starts_with(c.reply)) << c.name;
    ASSERT_TRUE(listener::testing::HandshakeDeadlinePassed(AddrPort::Parse((*l)->Address())->Port())) << c.name;
    ASSERT_TRUE(client.Send("ping")) << c.name;
    EXPECT_EQ(client.Recv(4), "ping") << c.name;
  }
}

}  // namespace
}  // namespace lunvo::listener::mixed
