#include "listener/tun/tun_handler.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"

#include "common/dnsmsg/msg.h"
#include "component/resolver/resolver.h"
#include "testing/log_capture.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tun {
namespace {

AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

TunHandler makeHandler(std::vector<std::string> hijack, bool disableICMP = false,
                       constant::Tunnel* tunnel = nullptr) {
  handler::ListenerConfig c;
  // The config holds a raw pointer, so a tunnel passed in has to outlive the handler; a null one
  // selects the default tunnel.
  c.Tunnel = tunnel ? tunnel : tunnel::DefaultTunnel().get();
  c.Type = constant::Type::Tun;
  c.Additions = {adapter::inbound::WithInName("DEFAULT-TUN")};
  std::vector<AddrPort> list;
  for (const auto& h : hijack) list.push_back(AP(h));
  return TunHandler(*handler::NewListenerHandler(c), list, {P("198.18.0.1/30")}, {P("fdfe:dcba:9876::1/126")},
                    disableICMP);
}

TEST(TunHandler, ShouldHijackDns) {
  struct Case {
    std::vector<std::string> hijack;
    std::string dst;
    bool want;
  };
  const Case cases[] = {
      {{"0.0.0.0:53"}, "203.0.113.1:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"0.0.0.0:53"}, "203.0.113.1:5353", false},
      {{"0.0.0.0:5353"}, "203.0.113.1:53", true},  // an unspecified entry compares port 53 only
      {{"0.0.0.0:5353"}, "203.0.113.1:5353", false},
      {{"[::]:53"}, "203.0.113.1:53", true},
      {{"192.0.2.53:5353"}, "192.0.2.53:5353", true},
      {{"192.0.2.53:5353"}, "192.0.2.53:53", false},
      {{"192.0.2.53:5353"}, "192.0.2.54:5353", false},
      {{"192.0.2.53:53"}, "[::ffff:192.0.2.53]:53", true},
      {{}, "198.18.0.2:53", false},
  };
  for (const auto& c : cases) {
    auto h = makeHandler(c.hijack);
    EXPECT_EQ(h.ShouldHijackDns(AP(c.dst)), c.want) << c.dst;
  }
}

// A DNS service that answers every A question with n addresses.
class ManyAnswers final : public component::resolver::Service {
public:
  explicit ManyAnswers(int n) : n_(n) {}
  Task<Result<component::resolver::MsgPtr>> ServeMsg(Context, component::resolver::MsgPtr q) override {
    auto r = std::make_shared<dns::Msg>();
    r->SetReply(*q);
    for (int i = 0; i < n_; ++i) {
      // Each answer gets its own address value, counting up from 0x0a000000; with 400 answers the
      // last is 0x0a00018f.
      r->answer.push_back(dns::NewA(q->question[0].name, 60, IpAddr::V4(0x0a000000u + static_cast<uint32_t>(i))));
    }
    co_return r;
  }

private:
  int n_;
};

// Stores each reply's bytes and claimed source at the same index of two vectors. Writers hold mu;
// a test may read without it once RunSync has returned, but needs it while a spawned relay may
// still be writing.
class Capture final : public constant::WriteBack {
public:
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    std::lock_guard lock(mu);
    replies.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
    froms.push_back(from.String());
    co_return b.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> replies;
  std::vector<std::string> froms;
};

std::vector<std::byte> query(std::string_view name) {
  dns::Msg q;
  q.SetQuestion(name, dns::type::A);
  auto wire = dns::Pack(q);
  std::vector<std::byte> out(wire->size());
  std::memcpy(out.data(), wire->data(), wire->size());
  return out;
}

TEST(TunHandler, UdpDnsRepliesAreCutTo2048Bytes) {
  struct Case {
    int answers;
    bool truncated;
  };
  // An A record takes at least 16 bytes on the wire even with its name compressed, so 400 of them
  // need 6400 bytes or more and cannot fit in 2048, while three fit easily.
  for (const auto c : {Case{3, false}, Case{400, true}}) {
    component::resolver::SetDefaultService(std::make_shared<ManyAnswers>(c.answers));
    auto capture = std::make_shared<Capture>();
    auto writer = std::make_shared<handler::PacketWriter>(capture);
    RunSync(DefaultRuntime().executor(),
            RelayDnsPacket(query("big.example.com"), kDnsReplyLimit, writer, Addr::Udp(AP("198.18.0.2:53"))));
    ASSERT_EQ(capture->replies.size(), 1u) << c.answers;
    const auto& wire = capture->replies[0];
    EXPECT_LE(wire.size(), kDnsReplyLimit);
    // The shortened reply must still parse as a DNS message, with the truncated flag telling the
    // client that answers are missing. The bounds below ask for some of the 400 answers, but not
    // all.
    auto reply = dns::Unpack(wire);
    ASSERT_TRUE(reply) << c.answers;
    EXPECT_EQ(reply->hdr.truncated, c.truncated) << c.answers;
    if (c.truncated) {
      EXPECT_GT(reply->answer.size(), 0u);
      EXPECT_LT(reply->answer.size(), 400u);
    } else {
      EXPECT_EQ(reply->answer.size(), 3u);
    }
    EXPECT_EQ(capture->froms[0], "198.18.0.2:53");
  }
  component::resolver::SetDefaultService(nullptr);
}

TEST(TunHandler, ReplyAfterTheAssociationEndedIsDropped) {
  component::resolver::SetDefaultService(std::make_shared<ManyAnswers>(1));
  auto capture = std::make_shared<Capture>();
  auto writer = std::make_shared<handler::PacketWriter>(capture);
  // Forgotten before the relay starts, which stands for an association that expired while its
  // query was being answered. The relay still runs to its end, and only the write has nowhere to
  // go.
  writer->Forget();
  RunSync(DefaultRuntime().executor(),
          RelayDnsPacket(query("a.example.com"), kDnsReplyLimit, writer, Addr::Udp(AP("198.18.0.2:53"))));
  EXPECT_TRUE(capture->replies.empty());
  // An unreadable query, an empty datagram among them, gets no answer at all.
  auto open = std::make_shared<handler::PacketWriter>(capture);
  // This writer is still live, so the silence comes from the query itself: five bytes are fewer
  // than the 12 of a DNS header, and the empty datagram has none.
  for (const auto& bad : {std::vector<std::byte>(5, std::byte{0xff}), std::vector<std::byte>{}}) {
    RunSync(DefaultRuntime().executor(), RelayDnsPacket(bad, kDnsReplyLimit, open, Addr::Udp(AP("198.18.0.2:53"))));
    EXPECT_TRUE(capture->replies.empty()) << bad.size();
  }
  component::resolver::SetDefaultService(nullptr);
}

class FakeIPs final : public component::resolver::Enhancer {
public:
  std::optional<std::string> FindHostByIP(const IpAddr&) override { return std::nullopt; }
  Result<void> FlushFakeIP() override { return {}; }
  bool IsFakeBroadcastIP(const IpAddr&) override { return false; }
  bool IsFakeIP(const IpAddr& ip) override { return P("198.18.0.0/16").Contains(ip); }
  bool MappingEnabled() override { return true; }
  void StoreFakePoolState() override {}
};

TEST(TunHandler, EchoAnsweredLocallyOrDirect) {
  component::resolver::SetDefaultEnhancer(std::make_shared<FakeIPs>());
  struct Case {
    std::string dst;
    bool disable;
    bool local;
  };
  const Case cases[] = {
      {"198.18.0.1:0", false, true},         // the adapter's own network
      {"198.18.0.3:0", false, true},
      {"[fdfe:dcba:9876::2]:0", false, true},
      {"198.18.7.7:0", false, true},         // a fake-IP address
      {"203.0.113.9:0", false, false},
      {"203.0.113.9:0", true, true},         // forwarding switched off
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one below covers this case's log line alone.
    lunvo::testing::LogCapture logs;
    auto h = makeHandler({"0.0.0.0:53"}, c.disable);
    const auto src = AP("198.18.0.1:0");
    EXPECT_EQ(h.AnswerEchoLocally(src, AP(c.dst)), c.local) << c.dst;
    const IpAddr ip = AP(c.dst).Addr();
    const std::string line = fmt::format("[ICMP] {} 198.18.0.1 --> {} using {}", ip.Is4() ? "icmp" : "icmpv6",
                                         ip.String(), c.local ? "fake ping echo" : "DIRECT");
    EXPECT_EQ(logs.Count(line), 1) << line;
  }
  component::resolver::SetDefaultEnhancer(nullptr);
}

// Records what reaches the dispatcher.
class RecordingTunnel final : public constant::Tunnel {
public:
  // The connection is not taken over, so it stays with the caller; only the metadata is kept. The
  // vectors have no lock, as the tests read them on the calling thread right after the handler
  // returns.
  void HandleTCPConn(NetConnPtr&&, constant::MetadataPtr m) override { tcp.push_back(std::move(m)); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    packets.push_back(std::move(p));
    udp.push_back(std::move(m));
  }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::vector<constant::MetadataPtr> tcp, udp;
  std::vector<constant::UDPPacketPtr> packets;
};

TEST(TunHandler, PacketsThatAreNotDnsGoToTheDispatcherAsTunTraffic) {
  RecordingTunnel rec;
  auto h = makeHandler({"0.0.0.0:53"}, false, &rec);
  auto capture = std::make_shared<Capture>();
  std::vector<std::byte> payload = {std::byte{1}, std::byte{2}};
  h.NewPacket(payload, AP("198.18.0.1:40000"), AP("203.0.113.9:443"),
              std::make_shared<handler::PacketWriter>(capture));
  ASSERT_EQ(rec.udp.size(), 1u);
  const auto& m = *rec.udp[0];
  EXPECT_EQ(m.Type, constant::Type::Tun);
  EXPECT_EQ(m.NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m.InName, "DEFAULT-TUN");
  EXPECT_EQ(m.SrcIP.String(), "198.18.0.1");
  EXPECT_EQ(m.SrcPort, 40000);
  EXPECT_EQ(m.DstIP.String(), "203.0.113.9");
  EXPECT_EQ(m.DstPort, 443);
  auto& p = *rec.packets[0];
  EXPECT_EQ(p.Data().size(), 2u);
  EXPECT_EQ(p.LocalAddr().String(), "198.18.0.1:40000");
  auto n = RunSync(DefaultRuntime().executor(), p.WriteBack(payload, Addr::Udp(AP("203.0.113.9:443"))));
  ASSERT_TRUE(n);
  ASSERT_EQ(capture->froms.size(), 1u);
  EXPECT_EQ(capture->froms[0], "203.0.113.9:443");
  // A query to the hijacked port does not reach the dispatcher.
  component::resolver::SetDefaultService(std::make_shared<ManyAnswers>(1));
  h.NewPacket(query("x.example.com"), AP("198.18.0.1:40001"), AP("203.0.113.9:53"),
              std::make_shared<handler::PacketWriter>(capture));
  EXPECT_EQ(rec.udp.size(), 1u);
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] {
    std::lock_guard lock(capture->mu);
    return capture->replies.size() >= 2;
  }));
  std::lock_guard lock(capture->mu);
  ASSERT_EQ(capture->replies.size(), 2u);
  EXPECT_EQ(capture->froms[1], "203.0.113.9:53");
  component::resolver::SetDefaultService(nullptr);
}

// A stream to a loopback address goes to the client's own address on the same port; others
// keep their destination.
TEST(TunHandler, LoopbackAddressesLeadBackToTheClient) {
  RecordingTunnel rec;
  handler::ListenerConfig c;
  c.Tunnel = &rec;
  c.Type = constant::Type::Tun;
  // The hijack list is empty, so no port in the cases is taken as DNS and every stream reaches the
  // recording tunnel.
  TunHandler h(*handler::NewListenerHandler(c), {}, {P("198.18.0.1/30")}, {}, false,
               {*IpAddr::Parse("10.7.0.1"), *IpAddr::Parse("fd00:7::1")});
  struct Case {
    std::string src, dst, want;
  };
  // The second row checks that a mapped destination matches a plain IPv4 entry. The last one
  // misses the list by one address and keeps its destination.
  const Case cases[] = {
      {"198.18.0.1:40000", "10.7.0.1:8080", "198.18.0.1:8080"},
      {"198.18.0.1:40001", "[::ffff:10.7.0.1]:22", "198.18.0.1:22"},
      {"[fdfe:dcba:9876::1]:40002", "[fd00:7::1]:443", "[fdfe:dcba:9876::1]:443"},
      {"198.18.0.1:40003", "10.7.0.2:8080", "10.7.0.2:8080"},
  };
  for (const auto& k : cases) {
    // The name b keeps the far end of the pipe open until the checks of this round are done.
    auto [a, b] = common::net::deadline::Pipe(DefaultRuntime().executor());
    h.NewConnection(std::move(a), AP(k.src), AP(k.dst));
    ASSERT_FALSE(rec.tcp.empty());
    const auto& m = *rec.tcp.back();
    EXPECT_EQ(AddrPort(m.DstIP, m.DstPort).String(), k.want) << k.dst;
    // Only the destination is rewritten; the source must still be the client's address and port.
    EXPECT_EQ(AddrPort(m.SrcIP, m.SrcPort).String(), AP(k.src).String());
  }
}

}  // namespace
}  // namespace lunvo::listener::tun
