/*
 * Tests the port forwards over real loopback sockets. Most cases put a recording dispatcher behind
 * the listener, send one connection or datagram, wait on a future for the first arrival and then
 * inspect the stored metadata or payload. The last case uses the default dispatcher instead and
 * checks the full round trip against local echo servers.
 */
#include "listener/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tunnel {
namespace {

using listener::testing::Client;

// Records what reaches the dispatcher and closes it.
class RecordingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) override {
    (void)conn->Close();
    // The lock covers the store and the signal, and the entry is stored first, so a test woken by
    // the future finds got filled.
    std::lock_guard lk(mu);
    got.push_back(std::move(metadata));
    // A promise can be fulfilled only once and a second set_value throws, so later arrivals are
    // recorded without a signal.
    if (got.size() == 1) first.set_value();
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    const auto data = packet->Data();
    // The bytes are copied out before Drop, which releases the storage that data points to.
    std::string payload(reinterpret_cast<const char*>(data.data()), data.size());
    packet->Drop();
    std::lock_guard lk(mu);
    payloads.push_back(std::move(payload));
    got.push_back(std::move(metadata));
    if (got.size() == 1) first.set_value();
  }
  constant::NatTable& NatTable() override { return ::lunvo::tunnel::DefaultTunnel()->NatTable(); }
  std::mutex mu;
  std::vector<constant::MetadataPtr> got;
  std::vector<std::string> payloads;  // of the datagrams, as handed on
  std::promise<void> first;
};

uint16_t portOf(const std::string& a) { return AddrPort::Parse(a)->Port(); }

TEST(PortForward, InvalidTargetsFreeTheAddress) {
  RecordingTunnel rec;
  const std::string d256(256, 'd');
  // In turn: no port, a port one above 65535, a host of 256 characters where SOCKS5's one-byte
  // length ends at 255, and a port that is not a number.
  for (const std::string& target : std::vector<std::string>{"example.com", "example.com:65536", d256 + ":80", "[::1]:x"}) {
    const uint16_t port = lunvo::testing::FreePort(false);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto l = New(addr, target, "", rec);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "invalid target address " + target);
    auto u = NewUDP(addr, target, "", rec);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "invalid target address " + target);
    // The address can be bound again.
    std::shared_ptr<Listener> again;
    (void)lunvo::common::base::testing::Eventually([&] {
      // The bind is retried until it succeeds, and the listener is kept outside the lambda for the
      // check below.
      auto a = New(addr, "1.2.3.4:5", "", rec);
      if (a) again = *a;
      return again != nullptr;
    });
    EXPECT_TRUE(again) << target;
  }
}

TEST(PortForward, MetadataCarriesTargetAndProxy) {
  struct Case {
    std::string proxy;
    bool withAdditions;
  };
  for (const auto& c : {Case{"", false}, Case{"Pinned", false}, Case{"Pinned", true}}) {
    RecordingTunnel rec;
    adapter::inbound::Additions adds;
    if (c.withAdditions) adds = {adapter::inbound::WithInName("fwd"), adapter::inbound::WithSpecialProxy("Override")};
    auto l = New("127.0.0.1:0", "example.org:8443", c.proxy, rec, adds);
    ASSERT_TRUE(l);
    // Port 0 lets the system choose, so the client reads the real port from Address().
    Client cl(portOf((*l)->Address()));
    ASSERT_EQ(rec.first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Taken only after the wait: the handler needs mu to fulfil the promise, so holding it earlier
    // would make the wait time out.
    std::lock_guard lk(rec.mu);
    const auto& m = *rec.got.at(0);
    EXPECT_EQ(m.Type, constant::Type::Tunnel);
    EXPECT_EQ(m.Host, "example.org");
    EXPECT_EQ(m.DstPort, 8443);
    EXPECT_EQ(m.SrcPort, cl.LocalPort());
    // The proxy name comes first, so the caller's additions may override it.
    EXPECT_EQ(m.SpecialProxy, c.withAdditions ? "Override" : c.proxy);
    EXPECT_EQ(m.InName, c.withAdditions ? "fwd" : "");
  }
}

// A datagram reaches the dispatcher whole, up to the largest a UDP socket can carry: one cut
// to the receive buffer would go on as if complete.
TEST(PortForward, LargeDatagramsAreHandedOnWhole) {
  // The sizes sit on both sides of 16 KiB and end at the IPv4 limit: 65535 less 20 bytes of IP
  // header and 8 of UDP header is 65507.
  for (const size_t size : {size_t(1), size_t(16384), size_t(16385), size_t(40000), size_t(65507)}) {
    RecordingTunnel rec;
    auto u = NewUDP("127.0.0.1:0", "127.0.0.1:9", "", rec);
    ASSERT_TRUE(u);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(portOf((*u)->Address()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string msg(size, 'x');
    // A period of 23 does not divide a power of two, so a block repeated or shifted by 16384
    // shows: that offset holds 'i' (16384 % 23 is 8), not 'a'.
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<char>('a' + i % 23);
    const ssize_t sent = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(size));
    ASSERT_EQ(rec.first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << size;
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.payloads.size(), 1u);
    EXPECT_EQ(rec.payloads[0].size(), size);
    // Compared as a bool, a mismatch prints the size rather than two payloads of up to 65507
    // bytes.
    EXPECT_TRUE(rec.payloads[0] == msg) << size;
  }
}

TEST(PortForward, TcpAndUdpThroughDispatcher) {
  listener::testing::ScopedDirect direct;
  auto tcpEcho = lunvo::testing::SocatTcpEcho::Start();
  auto udpEcho = lunvo::testing::UdpEcho::Start();
  if (tcpEcho.port == 0 || udpEcho.port == 0) GTEST_SKIP() << "socat not available";
  auto& t = *::lunvo::tunnel::DefaultTunnel();
  auto l = New("127.0.0.1:0", "127.0.0.1:" + std::to_string(tcpEcho.port), "", t);
  ASSERT_TRUE(l);
  Client c(portOf((*l)->Address()));
  ASSERT_TRUE(c.Send("ping over tcp"));
  EXPECT_EQ(c.Recv(13), "ping over tcp");

  auto u = NewUDP("127.0.0.1:0", "127.0.0.1:" + std::to_string(udpEcho.port), "", t);
  ASSERT_TRUE(u);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A lost reply makes recvfrom return -1 after three seconds, so the test fails instead of
  // hanging.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(portOf((*u)->Address()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string msg = "datagram";
  ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Larger than the 8-byte message, so extra bytes in the reply would show up in n.
  char buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(msg.size()));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg);  // bytes unchanged, no SOCKS header
  // The reply must leave from the forward's own listen port, which holds because WriteBack sends
  // on the socket that received the datagram.
  EXPECT_EQ(ntohs(from.sin_port), portOf((*u)->Address()));
}

}  // namespace
}  // namespace lunvo::listener::tunnel
