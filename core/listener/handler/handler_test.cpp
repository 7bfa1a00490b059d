/*
 * Checks the hand-off from a server to the dispatcher with a fake tunnel in place of the real one.
 * Each test sends streams or datagrams through a handler and then inspects the metadata,
 * connections and packets that the fake has stored. Datagram replies are followed the other way,
 * from the stored packet through the association's writer to a recording sink, before and after
 * the writer is told to forget it. The remaining tests cover which errors count as an ordinary end
 * and the refusal of an empty configuration.
 */
#include "listener/handler/handler.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::listener::handler {
namespace {

AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

class Recording final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    conns.push_back(std::move(conn));
    tcp.push_back(std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    packets.push_back(std::move(p));
    udp.push_back(std::move(m));
  }
  // Aborts, so a call from the handler to the NAT table would stop the test run at once.
  constant::NatTable& NatTable() override { std::abort(); }
  std::vector<NetConnPtr> conns;
  std::vector<constant::MetadataPtr> tcp, udp;
  std::vector<constant::UDPPacketPtr> packets;
};

class Local final : public lunvo::common::base::testing::InertConn<> {
public:
  // The stream test passes no inbound address, so the InIP and InPort it expects come from here.
  Addr LocalAddr() const override { return Addr::Tcp(AP("198.18.0.1:7890")); }
};

class Replies final : public constant::WriteBack {
public:
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    froms.push_back(from.String());
    co_return b.size();
  }
  std::vector<std::string> froms;
};

// The handler holds only a pointer to rec, so rec must outlive it; the tests declare rec first for
// that reason.
ListenerHandlerPtr make(Recording& rec) {
  ListenerConfig c;
  c.Tunnel = &rec;
  c.Type = constant::Type::Tun;
  c.Additions = {adapter::inbound::WithInName("DEFAULT-TUN"), adapter::inbound::WithSpecialRules("sub")};
  return *NewListenerHandler(std::move(c));
}

TEST(ListenerHandler, StreamMetadata) {
  Recording rec;
  auto h = make(rec);
  h->NewConnection(std::make_unique<Local>(), Addr::Tcp(AP("10.0.0.5:40000")), Addr::Tcp(AP("[2001:db8::1]:443")));
  // The second stream goes to a domain name, to set it against the IPv6 destination of the first.
  h->NewConnection(std::make_unique<Local>(), Addr::Tcp(AP("10.0.0.5:40001")), Addr::Socks("example.com", 80));
  ASSERT_EQ(rec.tcp.size(), 2u);
  const auto& ip = *rec.tcp[0];
  EXPECT_EQ(ip.NetWork, constant::NetWork::TCP);
  EXPECT_EQ(ip.Type, constant::Type::Tun);
  EXPECT_EQ(ip.SrcIP.String(), "10.0.0.5");
  EXPECT_EQ(ip.SrcPort, 40000);
  EXPECT_EQ(ip.DstIP.String(), "2001:db8::1");
  EXPECT_EQ(ip.DstPort, 443);
  EXPECT_EQ(ip.InIP.String(), "198.18.0.1");
  EXPECT_EQ(ip.InPort, 7890);
  EXPECT_EQ(ip.InName, "DEFAULT-TUN");
  EXPECT_EQ(ip.SpecialRules, "sub");
  ASSERT_TRUE(ip.RawDstAddr);
  EXPECT_EQ(ip.RawDstAddr->String(), "[2001:db8::1]:443");
  const auto& named = *rec.tcp[1];
  EXPECT_EQ(named.Host, "example.com");
  // A domain destination stays a name in Host: no address is resolved for it on the way to the
  // tunnel.
  EXPECT_FALSE(named.DstIP.IsValid());
  EXPECT_EQ(named.DstPort, 80);
  EXPECT_FALSE(named.RawDstAddr);  // only IP destinations are raw addresses
  EXPECT_EQ(rec.conns.size(), 2u);
}

TEST(ListenerHandler, PacketRepliesGoThroughTheAssociationWriterUntilItEnds) {
  Recording rec;
  auto h = make(rec);
  auto replies = std::make_shared<Replies>();
  auto writer = std::make_shared<PacketWriter>(replies);
  std::vector<std::byte> payload = {std::byte{9}};
  h->NewPacket(payload, Addr::Udp(AP("10.0.0.5:5000")), Addr::Udp(AP("192.0.2.7:53")),
               Addr::Udp(AP("198.18.0.1:0")), writer);
  ASSERT_EQ(rec.packets.size(), 1u);
  auto& p = *rec.packets[0];
  EXPECT_EQ(rec.udp[0]->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(rec.udp[0]->DstIP.String(), "192.0.2.7");
  EXPECT_EQ(rec.udp[0]->InIP.String(), "198.18.0.1");
  EXPECT_EQ(p.LocalAddr().String(), "10.0.0.5:5000");
  // The inbound address is reached through a second interface of the packet, so the cast itself is
  // part of what is tested.
  auto* in = dynamic_cast<constant::UDPPacketInAddr*>(&p);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->InAddr().String(), "198.18.0.1:0");
  auto ex = DefaultRuntime().executor();
  EXPECT_TRUE(RunSync(ex, p.WriteBack(payload, Addr::Udp(AP("192.0.2.7:53")))));
  writer->Forget();
  // The packet outlives its association here: the same call that succeeded before Forget() must
  // now fail as a closed connection, and the sink below still holds one address, not two.
  auto late = RunSync(ex, p.WriteBack(payload, Addr::Udp(AP("192.0.2.7:53"))));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errors::NetClosed()));
  EXPECT_EQ(replies->froms, (std::vector<std::string>{"192.0.2.7:53"}));
  p.Drop();
  EXPECT_TRUE(p.Data().empty());
}

TEST(ListenerHandler, IgnoredPacketErrors) {
  namespace ae = boost::asio::error;
  struct Case {
    const char* name;
    Error err;
    bool ignored;
  };
  // The wrapped entry shows that added context does not hide the cause. Reset and refused are set
  // apart: a reset ends a working association, while a refusal is worth reporting.
  const Case cases[] = {
      {"deadline", errors::DeadlineExceeded(), true},
      {"end of stream", errors::EOF_(), true},
      {"closed", errors::NetClosed().wrap("read udp"), true},
      {"closed pipe", errors::ClosedPipe(), true},
      {"cancelled", errors::Canceled(), true},
      {"context deadline", errors::ContextDeadline(), true},
      {"reset", FromErrorCode(ae::make_error_code(ae::connection_reset)), true},
      {"refused", FromErrorCode(ae::make_error_code(ae::connection_refused)), false},
      {"other", Error::New("boom"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldIgnorePacketError(c.err), c.ignored) << c.name;
}

// A default ListenerConfig has a null Tunnel, which the factory turns down.
TEST(ListenerHandler, NeedsATunnel) { EXPECT_FALSE(NewListenerHandler(ListenerConfig{})); }

}  // namespace
}  // namespace lunvo::listener::handler
