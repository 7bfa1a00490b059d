// The tunnel over HTTP/3 against our server of the service's variant on loopback: settings,
// the request, routes both ways, packets in datagrams both ways, the ICMP answer for a packet
// too large for a datagram, and the ends of a tunnel.
#include "transport/masque/h3_tunnel.h"

#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/h3/capsule.h"
#include "component/h3/datagram.h"
#include "component/h3/varint.h"
#include "transport/masque/icmp.h"
#include "transport/masque/masque_testing.h"
#include "transport/masque/service.h"
#include "transport/masque/tls_config.h"

namespace lunvo::transport::masque {
namespace {

using common::base::testing::Eventually;
using namespace std::chrono_literals;

template <typename T>
T Await(Task<T> t) {
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], std::move(t), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

std::vector<uint8_t> V4(uint8_t ttl, size_t size = 28) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = ttl;
  p[9] = 17;
  p[12] = 10, p[15] = 2;  // 10.0.0.2 -> 10.0.0.1
  p[16] = 10, p[19] = 1;
  return p;
}

struct Client {
  quic::ConnectionPtr conn;
  H3Tunnel tunnel;
};

Task<Result<Client>> Open(uint16_t port, component::tls::Config tls, std::string uri = "https://127.0.0.1/vpn") {
  using asio::ip::udp;
  auto pc = std::make_unique<UdpConn>(udp::socket(DefaultRuntime().io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  quic::Config cfg;
  cfg.EnableDatagrams = true;
  auto conn = co_await quic::Dial(std::move(pc), AddrPort(*IpAddr::Parse("127.0.0.1"), port), std::move(tls), cfg);
  if (!conn) co_return Fail(conn.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto t = co_await ConnectTunnel(ctx, *conn, std::move(uri));
  if (!t) {
    (void)(*conn)->CloseWithError(0, "");
    co_return Fail(t.error());
  }
  co_return Client{*conn, std::move(*t)};
}

Task<Result<std::vector<uint8_t>>> ReadOne(IpConn* c) { co_return co_await c->ReadPacket(); }
Task<Result<std::vector<uint8_t>>> WriteOne(IpConn* c, std::vector<uint8_t> p) {
  co_return co_await c->WritePacket(std::move(p));
}

class H3TunnelTest : public testing::Test {
protected:
  void SetUp() override {
    opts.serverKey = masquetest::NewEcKey();
    opts.clientKey = clientKey;
    opts.assign = {{0, *Prefix::Parse("10.0.0.2/32")}, {0, *Prefix::Parse("fd00::2/128")}};
    opts.routes = {{*IpAddr::Parse("10.0.0.0"), *IpAddr::Parse("10.0.0.255"), 0}};
  }
  Result<component::tls::Config> Tls() { return PrepareTlsConfig(clientKey, opts.serverKey, "vpn.example", false); }
  EcKey clientKey = masquetest::NewEcKey();
  masquetest::ServerOptions opts;
};

TEST_F(H3TunnelTest, CarriesPacketsBothWaysInDatagrams) {
  // Before the server, which the sink's calls may outlast until the server is gone.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  auto srv = masquetest::Server::Start(opts);
  ASSERT_TRUE(srv) << srv.error().message();
  (*srv)->SetPacketSink([&](std::vector<uint8_t> p) {
    std::lock_guard lk(mu);
    got.push_back(std::move(p));
  });
  auto tls = Tls();
  ASSERT_TRUE(tls);
  auto c = Await(Open((*srv)->H3Port(), *tls));
  ASSERT_TRUE(c) << c.error().message();
  auto* ip = dynamic_cast<H3IpConn*>(c->tunnel.ip.get());
  ASSERT_TRUE(ip);
  // The server's capsules: its assignment and routes.
  ASSERT_TRUE(Eventually([&] { return ip->Routes() == opts.routes; }));
  EXPECT_EQ(ip->AssignedAddresses(), opts.assign);
  EXPECT_TRUE(Eventually([&] { return (*srv)->ClientRoutes() == ServiceRoutes(); }));
  EXPECT_EQ((*srv)->ClientSettings(), ServiceClientSettings());

  auto w = Await(WriteOne(c->tunnel.ip.get(), V4(64)));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->empty());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got[0][8], 63);  // one hop taken on the way in
  }
  // Datagrams of the server's: a packet that fails the check is dropped, the next one read.
  (*srv)->Deliver(std::vector<uint8_t>{0x45, 0});
  (*srv)->Deliver(V4(9));
  auto p = Await(ReadOne(c->tunnel.ip.get()));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, V4(9));

  // Too large for a datagram: not sent, and the sender gets "packet too big" with the unit that
  // fits.
  const size_t limit = c->conn->MaxDatagramPayload();
  ASSERT_GT(limit, 1000u);
  auto big = V4(64, limit + 100);
  auto icmp = Await(WriteOne(c->tunnel.ip.get(), big));
  ASSERT_TRUE(icmp) << icmp.error().message();
  ASSERT_EQ(icmp->size(), 20u + 8 + 28);
  EXPECT_EQ((*icmp)[20], 3);
  EXPECT_EQ((*icmp)[21], 4);
  const uint32_t mtu = uint32_t((*icmp)[26]) << 8 | (*icmp)[27];
  EXPECT_EQ(mtu, limit - 2);  // a quarter stream id of 0 and context id 0, one byte each
  auto fits = V4(64, mtu);
  auto sent = Await(WriteOne(c->tunnel.ip.get(), fits));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->empty());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 2 && got[1].size() == mtu;
  }));
  (void)c->tunnel.ip->Close();
  c->tunnel.transport->Close();
}

// A capsule announced longer than the bound, and a malformed route capsule, each end the tunnel:
// the reader reports the cause once, then the close.
TEST_F(H3TunnelTest, MalformedCapsulesEndTheTunnel) {
  std::vector<uint8_t> overLong{0x00};
  component::h3::AppendVarint(overLong, component::h3::kMaxCapsuleValue + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> extra;
    std::string error;  // a text the cause holds
  };
  const std::vector<Case> cases = {
      {"over-long capsule", overLong, "over the limit"},
      // IPv4 range whose start is after its end.
      {"backwards route", {0x03, 0x0a, 0x04, 10, 0, 0, 9, 10, 0, 0, 1, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = masquetest::Server::Start(opts);
    ASSERT_TRUE(srv) << srv.error().message();
    auto tls = Tls();
    auto cl = Await(Open((*srv)->H3Port(), *tls));
    ASSERT_TRUE(cl) << cl.error().message();
    // Once the tunnel is up (the client's routes came), the server sends the bad capsule.
    ASSERT_TRUE(Eventually([&] { return !(*srv)->ClientRoutes().empty(); }));
    (*srv)->InjectRaw(c.extra);
    auto p = Await(ReadOne(cl->tunnel.ip.get()));
    ASSERT_FALSE(p);
    EXPECT_FALSE(p.error().Is(errors::NetClosed())) << p.error().message();
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
    if (c.name == std::string("backwards route")) EXPECT_TRUE(p.error().Is(ErrMalformedCapsule()));
    auto again = Await(ReadOne(cl->tunnel.ip.get()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(errors::NetClosed())) << again.error().message();
    // The request stream is abandoned: the server stops reading it.
    EXPECT_TRUE(Eventually([&] { return (*srv)->OpenTunnels() == 0; }));
    cl->tunnel.transport->Close();
  }
}

// Only datagrams of the tunnel's own request stream with context id 0 carry its packets, by
// datagram or by DATAGRAM capsule on the stream; the rest are dropped and the tunnel goes on.
TEST_F(H3TunnelTest, OnlyItsStreamAndContextZeroCarryPackets) {
  auto srv = masquetest::Server::Start(opts);
  ASSERT_TRUE(srv) << srv.error().message();
  auto tls = Tls();
  auto c = Await(Open((*srv)->H3Port(), *tls));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(Eventually([&] { return !(*srv)->ClientRoutes().empty(); }));
  const auto id = uint64_t((*srv)->NewestStreamId());
  struct Case {
    const char* name;
    bool capsule;     // on the request stream, else as a QUIC datagram
    uint64_t stream;  // datagrams only
    uint64_t context;
    bool carried;
  };
  const std::vector<Case> cases = {
      {"datagram of another request", false, id + 4, 0, false},
      {"datagram of a context nobody registered", false, id, 2, false},
      {"datagram of a proxy-allocated context", false, id, 1, false},
      {"capsule of another context", true, 0, 6, false},
      {"datagram of the tunnel", false, id, 0, true},
      {"capsule of the tunnel", true, 0, 0, true},
  };
  uint8_t ttl = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto packet = V4(++ttl);
    if (k.capsule) {
      std::vector<uint8_t> value;
      component::h3::AppendVarint(value, k.context);
      value.insert(value.end(), packet.begin(), packet.end());
      (*srv)->InjectRaw(component::h3::EncodeCapsule(component::h3::kCapsuleDatagram, value));
    } else {
      (*srv)->DeliverFrame(component::h3::EncodeQuicDatagram(k.stream, k.context, packet));
    }
    if (!k.carried) continue;
    // What was dropped never shows: the next packet read is the one carried.
    auto p = Await(ReadOne(c->tunnel.ip.get()));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, packet);
  }
  (void)c->tunnel.ip->Close();
  c->tunnel.transport->Close();
}

// Each ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT replaces the one before; an empty one withdraws
// everything; one that breaks its format ends the tunnel.
TEST_F(H3TunnelTest, AssignmentsAndRoutesReplaceTheirPredecessors) {
  opts.assign = {};
  opts.routes = {};
  auto srv = masquetest::Server::Start(opts);
  ASSERT_TRUE(srv) << srv.error().message();
  auto tls = Tls();
  auto c = Await(Open((*srv)->H3Port(), *tls));
  ASSERT_TRUE(c) << c.error().message();
  auto* ip = dynamic_cast<H3IpConn*>(c->tunnel.ip.get());
  ASSERT_TRUE(ip);
  const std::vector<AddressEntry> two = {{0, *Prefix::Parse("10.0.0.2/32")}, {1, *Prefix::Parse("fd00::/64")}};
  const std::vector<AddressEntry> one = {{0, *Prefix::Parse("192.0.2.7/32")}};
  const std::vector<AddressRange> routes4 = {{*IpAddr::Parse("10.0.0.0"), *IpAddr::Parse("10.255.255.255"), 0},
                                             {*IpAddr::Parse("192.0.2.0"), *IpAddr::Parse("192.0.2.255"), 6}};
  const std::vector<AddressRange> routes6 = {{*IpAddr::Parse("fd00::"), *IpAddr::Parse("fd00::ffff"), 17}};
  struct Step {
    const char* name;
    std::vector<uint8_t> capsule;
    std::vector<AddressEntry> assigned;
    std::vector<AddressRange> routes;
  };
  const std::vector<Step> steps = {
      {"two addresses", EncodeAddressAssign(two), two, {}},
      {"routes", EncodeRouteAdvertisement(routes4), two, routes4},
      {"one address replaces both", EncodeAddressAssign(one), one, routes4},
      {"other routes replace the first", EncodeRouteAdvertisement(routes6), one, routes6},
      {"an empty assignment withdraws every address", EncodeAddressAssign({}), {}, routes6},
      {"no routes", EncodeRouteAdvertisement({}), {}, {}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    (*srv)->InjectRaw(st.capsule);
    ASSERT_TRUE(Eventually([&] { return ip->AssignedAddresses() == st.assigned && ip->Routes() == st.routes; }));
  }
  // An assigned IPv4 prefix with a host bit set below its length.
  (*srv)->InjectRaw({0x01, 0x07, 0x00, 0x04, 10, 0, 0, 1, 24});
  auto p = Await(ReadOne(c->tunnel.ip.get()));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrMalformedCapsule())) << p.error().message();
  c->tunnel.transport->Close();
}

struct RefusalCase {
  const char* name;
  int status;
  bool otherClientKey;
  std::string uri;
  std::string error;  // a text the failure holds
};

class H3RefusalTest : public H3TunnelTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(H3RefusalTest, FailsAndClosesEverything) {
  const auto& c = GetParam();
  opts.status = c.status;
  if (c.otherClientKey) opts.clientKey = masquetest::NewEcKey();
  auto srv = masquetest::Server::Start(opts);
  ASSERT_TRUE(srv) << srv.error().message();
  auto tls = Tls();
  auto cl = Await(Open((*srv)->H3Port(), *tls, c.uri));
  ASSERT_FALSE(cl);
  EXPECT_NE(cl.error().message().find(c.error), std::string::npos) << cl.error().message();
  EXPECT_EQ((*srv)->OpenTunnels(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, H3RefusalTest,
    testing::Values(RefusalCase{"Forbidden", 403, false, "https://127.0.0.1/vpn",
                                "failed to dial connect-ip: connect-ip: server responded with 403"},
                    // A 2xx other than 200 passes the request but not the tunnel's set-up.
                    RefusalCase{"NoContent", 204, false, "https://127.0.0.1/vpn", "failed to dial connect-ip: 204 No Content"},
                    RefusalCase{"Variable", 200, false, "https://127.0.0.1/{target}",
                                "failed to dial connect-ip: connect-ip: IP flow forwarding not supported"},
                    RefusalCase{"UnknownClientKey", 200, true, "https://127.0.0.1/vpn", "failed to dial connect-ip: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H3TunnelPinTest, ServerOfAnotherKeyFailsTheHandshake) {
  masquetest::ServerOptions o;
  o.serverKey = masquetest::NewEcKey();
  auto srv = masquetest::Server::Start(o);
  ASSERT_TRUE(srv) << srv.error().message();
  auto client = masquetest::NewEcKey();
  auto tls = PrepareTlsConfig(client, masquetest::NewEcKey(), "vpn.example", false);
  ASSERT_TRUE(tls);
  auto cl = Await(Open((*srv)->H3Port(), *tls));
  ASSERT_FALSE(cl);
  EXPECT_NE(cl.error().message().find("remote endpoint has a different public key than what we trust"), std::string::npos)
      << cl.error().message();
  auto insecure = PrepareTlsConfig(client, masquetest::NewEcKey(), "vpn.example", true);
  auto ok = Await(Open((*srv)->H3Port(), *insecure));
  ASSERT_TRUE(ok) << ok.error().message();
  ok->tunnel.transport->Close();
}

}  // namespace
}  // namespace lunvo::transport::masque
