#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/net/forwarding_conn.h"
#include "component/iface/iface.h"
#include "component/process/process.h"

namespace lunvo::component::loopback {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// A direct outbound's connection and socket as the adapter hands them to the detector.
class DirectConn final : public common::net::BasicForwardingConn<constant::Conn, NetConn> {
public:
  using BasicForwardingConn::BasicForwardingConn;
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return inner_->RemoteAddr().Host(); }
};

class DirectPacketConn final
    : public common::net::BasicForwardingPacketConn<constant::PacketConn, NetPacketConn> {
public:
  using BasicForwardingPacketConn::BasicForwardingPacketConn;
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
  Task<Result<void>> ResolveUDP(Context, constant::MetadataPtr) override { co_return Result<void>{}; }
};

class DetectorTest : public ::testing::Test {
protected:
  Runtime rt{2};
  // The engine's own listener.
  tcp::acceptor listener{rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  // What a direct outbound does: connect to the listener and hand the connection out.
  constant::ConnPtr dialListener() {
    tcp::socket s(rt.io());
    s.connect(listener.local_endpoint());
    return std::make_unique<DirectConn>(std::make_unique<TcpConn>(std::move(s)));
  }
  // What the listener then builds for the incoming side of that connection.
  constant::Metadata incoming() {
    tcp::socket in = listener.accept();
    constant::Metadata m;
    auto remote = in.remote_endpoint();
    m.SrcIP = IpAddr::FromAsio(remote.address());
    m.SrcPort = remote.port();
    m.InIP = IpAddr::FromAsio(in.local_endpoint().address());
    m.InPort = in.local_endpoint().port();
    EXPECT_TRUE(m.SetRemoteAddress("127.0.0.1:" + std::to_string(listener.local_endpoint().port())));
    accepted_.push_back(std::move(in));
    return m;
  }
  std::string listenerAddr() const { return "127.0.0.1:" + std::to_string(listener.local_endpoint().port()); }

private:
  std::vector<tcp::socket> accepted_;
};

TEST_F(DetectorTest, ConnectionComingBackIsRefusedUntilClosed) {
  auto det = Detector::New(false);
  auto conn = det.NewConn(dialListener());
  auto m = incoming();
  auto r = det.CheckConn(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReject()));
  EXPECT_EQ(r.error().message(), "reject loopback connection to: " + listenerAddr());

  constant::Metadata other = m;
  other.SrcPort = static_cast<uint16_t>(m.SrcPort + 1);
  EXPECT_TRUE(det.CheckConn(other)) << "another source port is not ours";

  EXPECT_EQ(conn->Chains(), constant::Chain{"DIRECT"}) << "the wrapper forwards the chain";
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(det.CheckConn(m)) << "forgotten on close";
}

// A socket bound to 127.0.0.1:port beside others on the same port, as the kernel lets
// connecting sockets share a local port toward different destinations.
tcp::socket sharingPort(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::reuse_address(true));
  s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

TEST_F(DetectorTest, ClientSharingItsPortWithOurConnectionElsewhereIsServed) {
  auto det = Detector::New(false);
  tcp::acceptor elsewhere(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor translated(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Our connection to another server, from the port a client of our listener uses too.
  tcp::socket client = sharingPort(rt.io(), 0);
  const uint16_t port = client.local_endpoint().port();
  tcp::socket ours = sharingPort(rt.io(), port);
  ours.connect(elsewhere.local_endpoint());
  auto conn = det.NewConn(std::make_unique<DirectConn>(std::make_unique<TcpConn>(std::move(ours))));
  client.connect(listener.local_endpoint());
  auto m = incoming();
  ASSERT_EQ(m.SrcPort, port);
  if (!process::HasTcpConnection(AddrPort(m.SrcIP, m.SrcPort), AddrPort(m.InIP, m.InPort))) {
    GTEST_SKIP() << "the kernel's socket diagnostics are refused here";
  }
  EXPECT_TRUE(det.CheckConn(m)) << "the client's own connection to the listener";

  // The same source reaching a listener it holds no connection to is our connection coming
  // back through an address translation.
  constant::Metadata back = m;
  back.InPort = translated.local_endpoint().port();
  auto r = det.CheckConn(back);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReject()));
  // Without the listener's address nothing tells the two apart: refused, as before.
  constant::Metadata unknown = m;
  unknown.InIP = IpAddr();
  unknown.InPort = 0;
  EXPECT_FALSE(det.CheckConn(unknown));
}

// Two of our connections may hold one local endpoint, toward different destinations. The one
// that comes back to our listener is a loop whatever the other does: wrapped before or after
// it, and after the other one closes.
TEST_F(DetectorTest, LoopSharingItsPortWithOurConnectionElsewhereIsRefused) {
  for (const bool loopFirst : {true, false}) {
    SCOPED_TRACE(loopFirst ? "the loop wrapped first" : "the loop wrapped last");
    auto det = Detector::New(false);
    tcp::acceptor elsewhere(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket loopSock = sharingPort(rt.io(), 0);
    const uint16_t port = loopSock.local_endpoint().port();
    tcp::socket otherSock = sharingPort(rt.io(), port);
    otherSock.connect(elsewhere.local_endpoint());
    loopSock.connect(listener.local_endpoint());
    auto wrap = [&](tcp::socket& s) {
      return det.NewConn(std::make_unique<DirectConn>(std::make_unique<TcpConn>(std::move(s))));
    };
    constant::ConnPtr loop, other;
    if (loopFirst) {
      loop = wrap(loopSock);
      other = wrap(otherSock);
    } else {
      other = wrap(otherSock);
      loop = wrap(loopSock);
    }
    auto m = incoming();
    ASSERT_EQ(m.SrcPort, port);
    auto r = det.CheckConn(m);
    ASSERT_FALSE(r) << "our own connection back to the listener";
    EXPECT_TRUE(r.error().Is(ErrReject()));

    ASSERT_TRUE(other->Close());
    EXPECT_FALSE(det.CheckConn(m)) << "the loop is still open after the other connection closed";
    ASSERT_TRUE(loop->Close());
    EXPECT_TRUE(det.CheckConn(m)) << "forgotten once both are closed";
  }
}

TEST_F(DetectorTest, DestroyedConnectionIsForgotten) {
  auto det = Detector::New(false);
  auto conn = det.NewConn(dialListener());
  auto m = incoming();
  EXPECT_FALSE(det.CheckConn(m));
  conn.reset();
  EXPECT_TRUE(det.CheckConn(m));
}

TEST_F(DetectorTest, MappedSourceIsUnmapped) {
  auto det = Detector::New(false);
  auto conn = det.NewConn(dialListener());
  auto m = incoming();
  m.SrcIP = m.SrcIP.As16();
  EXPECT_FALSE(det.CheckConn(m));
}

TEST_F(DetectorTest, DisabledDetectorPassesEverythingThrough) {
  auto det = Detector::New(true);
  EXPECT_FALSE(det.Enabled());
  auto raw = dialListener();
  auto* before = raw.get();
  auto conn = det.NewConn(std::move(raw));
  EXPECT_EQ(conn.get(), before) << "handed back unwrapped";
  EXPECT_TRUE(det.CheckConn(incoming()));
  EXPECT_TRUE(Detector().CheckPacketConn(constant::Metadata{}));
}

constant::Metadata toAddress(const std::string& address) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.SrcIP = *IpAddr::Parse("127.0.0.1");
  m.SrcPort = 40000;
  EXPECT_TRUE(m.SetRemoteAddress(address)) << address;
  return m;
}

// The engine's own ports are refused to every detector, the empty one of a disabled switch
// too, for as long as they are registered; other ports on loopback stay reachable.
TEST(OwnPorts, DialsToTheEnginesOwnPortsAreRefused) {
  const uint16_t port = 47311, any = 47312, free = 47313;
  auto bound = RegisterOwnPort(AddrPort(*IpAddr::Parse("127.0.0.1"), port));
  auto everywhere = RegisterOwnPort(AddrPort(*IpAddr::Parse("::"), any));
  struct Case {
    std::string address;
    bool refused;
    std::string shown = {};  // in the refusal, when it differs from the address
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port), true},
      {"127.0.0.1:" + std::to_string(free), false},
      {"127.0.0.1:" + std::to_string(any), true},
      {"[::1]:" + std::to_string(any), true},
      {"[::ffff:127.0.0.1]:" + std::to_string(any), true, "127.0.0.1:" + std::to_string(any)},
      {"localhost:" + std::to_string(port), true},
      {"LocalHost.:" + std::to_string(any), true},
      {"192.0.2.1:" + std::to_string(any), false},  // not an address of this machine
      {"127.0.0.1:" + std::to_string(kHelperPort), true},
      {"[::1]:" + std::to_string(kHelperPort), true},
      {"192.0.2.1:" + std::to_string(kHelperPort), false},
      {"example.com:" + std::to_string(port), false},
  };
  for (const bool disabled : {false, true}) {
    auto det = Detector::New(disabled);
    for (const auto& c : cases) {
      auto r = det.CheckConn(toAddress(c.address));
      EXPECT_EQ(!r, c.refused) << c.address << (disabled ? " (switch off)" : "");
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrReject()));
        EXPECT_EQ(r.error().message(), "reject loopback connection to: " + (c.shown.empty() ? c.address : c.shown));
      }
    }
  }
  // A name that resolved to this machine is refused once dialled.
  auto dialed = Detector::New(false).CheckDialed(Addr::Tcp(AddrPort(*IpAddr::Parse("127.0.0.1"), port)));
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().Is(ErrReject()));
  EXPECT_TRUE(Detector().CheckDialed(Addr::Tcp(AddrPort(*IpAddr::Parse("127.0.0.1"), free))));

  bound.reset();
  everywhere.reset();
  EXPECT_TRUE(Detector().CheckConn(toAddress("127.0.0.1:" + std::to_string(port)))) << "unregistered on close";
  EXPECT_TRUE(Detector().CheckConn(toAddress("[::1]:" + std::to_string(any))));
}

// The far end of one of our connections is recognised by its two endpoints, whichever detector
// made it, and only while it is open.
TEST_F(DetectorTest, OwnConnectionIsKnownFromItsOtherEnd) {
  auto det = Detector::New(false);
  auto conn = det.NewConn(dialListener());
  auto m = incoming();
  const AddrPort peer(m.SrcIP, m.SrcPort), local(m.InIP, m.InPort);
  EXPECT_TRUE(IsOwnConnection(peer, local));
  EXPECT_TRUE(IsOwnConnection(AddrPort(m.SrcIP.As16(), m.SrcPort), local)) << "a mapped peer";
  EXPECT_FALSE(IsOwnConnection(peer, AddrPort(m.InIP, static_cast<uint16_t>(m.InPort + 1)))) << "another listener";
  EXPECT_FALSE(IsOwnConnection(AddrPort(m.SrcIP, static_cast<uint16_t>(m.SrcPort + 1)), local));
  ASSERT_TRUE(conn->Close());
  EXPECT_FALSE(IsOwnConnection(peer, local));
}

TEST(DetectorSwitch, OnlyTruthTextsTurnItOff) {
  for (const char* off : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parseDisableSwitch(off)) << off;
  for (const char* on : {"0", "f", "false", "False", "yes", "on", "", " true"}) {
    EXPECT_FALSE(parseDisableSwitch(on)) << "'" << on << "'";
  }
  EXPECT_FALSE(parseDisableSwitch(nullptr));
}

TEST_F(DetectorTest, UdpSourcePortOfOurSocketIsRefusedFromThisMachineOnly) {
  auto det = Detector::New(false);
  udp::socket s(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = s.local_endpoint().port();
  auto pc = det.NewPacketConn(std::make_unique<DirectPacketConn>(std::make_unique<UdpConn>(std::move(s))));

  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.SrcIP = *IpAddr::Parse("127.0.0.1");
  m.SrcPort = port;
  ASSERT_TRUE(m.SetRemoteAddress("127.0.0.1:5353"));
  iface::FlushCache();
  auto r = det.CheckPacketConn(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reject loopback connection to: 127.0.0.1:5353");

  constant::Metadata foreign = m;
  foreign.SrcIP = *IpAddr::Parse("192.0.2.1");
  EXPECT_TRUE(det.CheckPacketConn(foreign)) << "not an address of this machine";

  ASSERT_TRUE(pc->Close());
  EXPECT_TRUE(det.CheckPacketConn(m));
}

TEST_F(DetectorTest, InterfaceTableFailureIsReturned) {
  auto det = Detector::New(false);
  auto prev = iface::SetInterfaceSource([]() -> Result<std::vector<iface::SystemInterface>> {
    return Fail("netlink refused");
  });
  constant::Metadata m;
  m.SrcIP = *IpAddr::Parse("127.0.0.1");
  m.SrcPort = 1;
  auto r = det.CheckPacketConn(m);
  iface::SetInterfaceSource(prev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "netlink refused");
}

}  // namespace
}  // namespace lunvo::component::loopback
