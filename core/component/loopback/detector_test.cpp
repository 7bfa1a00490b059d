#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/net/forwarding_conn.h"
#include "component/iface/iface.h"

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
