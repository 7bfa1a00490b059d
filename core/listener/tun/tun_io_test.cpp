#include "listener/tun/tun_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

class RecordingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&&, constant::MetadataPtr) override {}
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { packets.push_back(std::move(p)); }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::vector<constant::UDPPacketPtr> packets;
};

// The datagram path over one end of a socket pair standing in for the adapter.
struct Fixture {
  explicit Fixture(DatagramOptions o) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      adapter = fds[1];
      handler::ListenerConfig c;
      c.Tunnel = &rec;
      c.Type = constant::Type::Tun;
      auto h = std::make_shared<TunHandler>(*handler::NewListenerHandler(c), std::vector<AddrPort>{},
                                            std::vector<Prefix>{}, std::vector<Prefix>{}, false);
      path = std::make_shared<DatagramPath>(std::make_shared<TunIO>(fds[0], false), h, o);
    }
  }
  ~Fixture() {
    if (adapter >= 0) ::close(adapter);
  }
  void send(const AddrPort& src, const AddrPort& dst) {
    auto packet = BuildUDP(src, dst, std::vector<uint8_t>{'q'});
    auto p = ParsePacket(packet);
    ASSERT_TRUE(p);
    path->Handle(packet, *p);
  }
  // Replies through the n-th packet's association; the source of what reached the adapter, or
  // the error.
  std::string reply(size_t n, const AddrPort& from) {
    std::vector<std::byte> b = {std::byte{'r'}};
    auto w = RunSync(DefaultRuntime().executor(), rec.packets.at(n)->WriteBack(b, Addr::Udp(from)));
    if (!w) return "error: " + w.error().message();
    std::vector<uint8_t> got(2048);
    const ssize_t len = ::recv(adapter, got.data(), got.size(), MSG_DONTWAIT);
    if (len <= 0) return "nothing written";
    got.resize(static_cast<size_t>(len));
    auto p = ParsePacket(got);
    if (!p) return "unparsable";
    return AddrPort(p->Src, p->SrcPort).String() + " -> " + AddrPort(p->Dst, p->DstPort).String();
  }

  RecordingTunnel rec;
  int adapter = -1;
  std::shared_ptr<DatagramPath> path;
};

// Associations are per client and destination unless the NAT is endpoint independent, and so
// is the source replies carry.
TEST(DatagramPath, AssociationsAndReplySources) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
  const AddrPort client = AP("198.18.0.1:40000"), a = AP("203.0.113.9:53"), b = AP("203.0.113.10:53"),
                 other = AP("192.0.2.77:9999");
  struct Case {
    bool ein;
    size_t associations;
    std::string replyFromOther;
  };
  const Case cases[] = {
      {false, 2, "203.0.113.9:53 -> 198.18.0.1:40000"},
      {true, 1, "192.0.2.77:9999 -> 198.18.0.1:40000"},
  };
  for (const auto& c : cases) {
    Fixture f({300s, c.ein});
    ASSERT_TRUE(f.path);
    f.send(client, a);
    f.send(client, a);
    f.send(client, b);
    ASSERT_EQ(f.rec.packets.size(), 3u);
    EXPECT_EQ(f.path->Associations(), c.associations) << c.ein;
    EXPECT_EQ(f.reply(0, a), "203.0.113.9:53 -> 198.18.0.1:40000") << c.ein;
    EXPECT_EQ(f.reply(0, other), c.replyFromOther) << c.ein;
  }
}

// One client socket talking to two destinations has one entry in the dispatcher, whose replies
// all go through the writer of the client's latest datagram: a reply from the other destination
// still carries that destination's address, and counts as that association's traffic.
TEST(DatagramPath, ReplyFromAnotherDestinationOfTheSameClient) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
  const AddrPort client = AP("198.18.0.1:40000"), a = AP("203.0.113.9:53"), b = AP("203.0.113.10:53"),
                 other = AP("192.0.2.77:9999");
  Fixture f({300s, false});
  ASSERT_TRUE(f.path);
  f.send(client, a);
  f.send(client, b);
  ASSERT_EQ(f.rec.packets.size(), 2u);
  EXPECT_EQ(f.reply(1, b), "203.0.113.10:53 -> 198.18.0.1:40000");
  EXPECT_EQ(f.reply(1, a), "203.0.113.9:53 -> 198.18.0.1:40000");
  // A source that is none of the client's destinations still appears as the writer's own.
  EXPECT_EQ(f.reply(1, other), "203.0.113.10:53 -> 198.18.0.1:40000");
  EXPECT_EQ(f.reply(0, other), "203.0.113.9:53 -> 198.18.0.1:40000");
  // Replies from a that came through b's writer kept a's association alive.
  clock->Advance(200s);
  EXPECT_EQ(f.reply(1, a), "203.0.113.9:53 -> 198.18.0.1:40000");
  clock->Advance(200s);
  EXPECT_EQ(f.reply(0, a), "203.0.113.9:53 -> 198.18.0.1:40000");
}

// An association idle for the time-out takes no more replies; traffic either way keeps it, and
// the client's next datagram after the time-out opens a new one.
TEST(DatagramPath, IdleTimeout) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
  const AddrPort client = AP("198.18.0.1:40000"), dst = AP("203.0.113.9:443");
  Fixture f({30s, false});
  ASSERT_TRUE(f.path);
  f.send(client, dst);
  clock->Advance(29s);
  EXPECT_EQ(f.reply(0, dst), "203.0.113.9:443 -> 198.18.0.1:40000");  // a reply refreshes it
  clock->Advance(29s);
  f.send(client, dst);  // so does the client
  clock->Advance(29s);
  EXPECT_EQ(f.reply(1, dst), "203.0.113.9:443 -> 198.18.0.1:40000");
  clock->Advance(31s);
  EXPECT_EQ(f.reply(1, dst), "error: udp association timed out");
  EXPECT_EQ(f.reply(0, dst), "error: udp association timed out");
  f.send(client, dst);
  EXPECT_EQ(f.path->Associations(), 1u);
  EXPECT_EQ(f.reply(2, dst), "203.0.113.9:443 -> 198.18.0.1:40000");
  // The old association was let go when the new one came.
  EXPECT_EQ(f.reply(1, dst), "error: use of closed network connection");
}

}  // namespace
}  // namespace lunvo::listener::tun
