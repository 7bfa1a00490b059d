/*
 * Tests the gost-relay outbound from its YAML form to real traffic on loopback. The build tests
 * check which options are refused and how the accepted ones show. The carrier tests send TCP and
 * UDP data through a test relay server to an echo service, once for each mix of TLS and mux, and
 * then read from the server's record what the client asked for. The last tests cover forward mode
 * and a relay that refuses its clients.
 */
#include "adapter/outbound/gost_relay/gost_relay.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "component/ca/key_pair_loader.h"
#include "component/tls/tls_testing.h"
#include "transport/gost/relay_server_testing.h"

namespace lunvo::adapter::outbound {
namespace {

namespace gt = transport::gost::testing;
asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// The address is set first and the network after it, so the network passed by the caller is the
// one that stays.
constant::MetadataPtr dest(const std::string& address, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = net;
  return m;
}

Result<constant::ProxyPtr> parse(const std::string& yaml) {
  // Registering on each parse lets a test run alone or in any order.
  RegisterGostRelay();
  return ParseProxy(YAML::Load(yaml));
}

// Gives the raw 32-byte digest, not hex. Comparing digests keeps a mismatch in the mebibyte test
// down to two short strings.
std::string sha256(const std::vector<std::byte>& v) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(GostRelayBuild, Table) {
  struct Case {
    std::string yaml;
    std::string err;  // empty: builds
  };
  // Covers a port below the range, one above it, an empty server, and the highest accepted port,
  // 65535.
  const std::vector<Case> cases = {
      {"{type: gost-relay, name: r, server: relay.test, port: 0}", "gost-relay r requires a valid server and port"},
      {"{type: gost-relay, name: r, server: relay.test, port: 70000}", "gost-relay r requires a valid server and port"},
      {"{type: gost-relay, name: r, server: '', port: 443}", "gost-relay r requires a valid server and port"},
      {"{type: gost-relay, name: r, server: relay.test, port: 65535, forward: true}", ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.yaml);
    if (c.err.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(p) << c.yaml << ": " << p.error().message();
    } else {
      // ASSERT leaves the whole test, so a wrongly accepted case also skips the cases after it.
      ASSERT_FALSE(p) << c.yaml;
      EXPECT_EQ(p.error().message(), c.err);
    }
  }
}

TEST(GostRelayBuild, OptionsReachTheRelayAndMuxShowsAsSmux) {
  RegisterGostRelay();
  auto p = parse(
      "{type: gost-relay, name: r, server: '::1', port: 8443, udp: true, tls: true, mux: true, sni: front.test, "
      "username: u, password: p, skip-cert-verify: true, client-fingerprint: chrome, forward: true}");
  ASSERT_TRUE(p) << p.error().message();
  // The address was given without brackets; they come from joining an IPv6 host with the port.
  EXPECT_EQ((*p)->Addr(), "[::1]:8443");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::GostRelay);
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_TRUE((*p)->ProxyInfo().SMUX);
  auto j = (*p)->MarshalJSON();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["smux"], true);
  EXPECT_EQ((*j)["type"], "GostRelay");
  // Port 1 is the lowest accepted value. With mux and udp left out, both must show as off.
  auto plain = parse("{type: gost-relay, name: r, server: relay.test, port: 1}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->ProxyInfo().SMUX);
  EXPECT_FALSE((*plain)->SupportUDP());
}

// One way of carrying the relay connection; name becomes the suffix of the test's name.
struct CarrierCase {
  std::string name;
  bool tls, mux;
};

class GostRelayCarrierTest : public ::testing::TestWithParam<CarrierCase> {
protected:
  // The server has to match the client options that map() writes: same user and password, and the
  // same TLS and mux choice from the test parameter. If one side changes alone, the dial fails.
  gt::RelayServerOptions serverOptions() {
    gt::RelayServerOptions o;
    o.username = "alice";
    o.password = "s3cret";
    o.mux = GetParam().mux;
    if (GetParam().tls) {
      // The name equals the sni value in map(). The certificate is self-signed, which is why map()
      // also sets skip-cert-verify.
      auto leaf = component::tls::tlstest::IssueSelfSigned("relay.test");
      auto getter = component::ca::NewTLSKeyPairLoader(leaf.cert_pem, leaf.key_pem);
      EXPECT_TRUE(getter);
      component::tls::ServerOptions so;
      so.Certificate = std::move(*getter);
      auto ctx = component::http::NewTlsServerContext(std::move(so));
      EXPECT_TRUE(ctx) << ctx.error().message();
      o.tls = *ctx;
    }
    return o;
  }
  // Doubled braces are fmt's escape for the literal braces of a YAML flow map, and the bool values
  // print as true or false.
  std::string map(uint16_t port) const {
    return fmt::format(
        "{{type: gost-relay, name: relay, server: 127.0.0.1, port: {}, udp: true, tls: {}, mux: {}, sni: relay.test, "
        "skip-cert-verify: true, username: alice, password: s3cret}}",
        port, GetParam().tls, GetParam().mux);
  }
};

TEST_P(GostRelayCarrierTest, CarriesAMebibyteIntact) {
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  gt::RelayServer server(serverOptions());
  auto p = parse(map(server.port()));
  ASSERT_TRUE(p) << p.error().message();
  // The adapter connects to the relay's port, and the relay connects on to the echo port given as
  // the destination.
  auto conn = RunSync(ex(), (*p)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_TRUE(conn) << conn.error().message();
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // 1 << 20 is 1,048,576 bytes.
  const auto data = outbound::testing::RandomBytes(1 << 20, 11);
  auto back = outbound::testing::EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(sha256(*back), sha256(data));
  (void)(*conn)->Close();
  auto seen = server.seen();
  // One dial must lead to exactly one relay request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cmd, 1);
  EXPECT_EQ(seen[0].network, 0);
  EXPECT_EQ(seen[0].user, "alice");
  EXPECT_EQ(seen[0].pass, "s3cret");
  // An IPv4 literal is recorded as type 1; the refusal test below expects 3 for a host name.
  EXPECT_EQ(seen[0].addrType, 1);
  EXPECT_EQ(seen[0].port, echo.port);
}

TEST_P(GostRelayCarrierTest, UdpRoundTripsThroughSocatEcho) {
  auto uecho = outbound::testing::StartUdpEcho();
  ASSERT_NE(uecho.port, 0);
  gt::RelayServer server(serverOptions());
  auto p = parse(map(server.port()));
  ASSERT_TRUE(p) << p.error().message();
  const std::string target = "127.0.0.1:" + std::to_string(uecho.port);
  auto pc = RunSync(ex(), (*p)->ListenPacketContext(Context::Background(), dest(target, constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  (void)(*pc)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const auto to = Addr::Udp(*AddrPort::Parse(target));
  // A single byte, a size that fits one Ethernet frame, and one above the usual 1500-byte limit.
  // Each must come back whole in a single read.
  for (size_t size : {1u, 1200u, 8000u}) {
    const auto payload = outbound::testing::RandomBytes(size, uint32_t(size));
    auto w = RunSync(ex(), (*pc)->WriteTo(payload, to));
    ASSERT_TRUE(w) << w.error().message();
    // No UDP payload is larger than this, so the read cannot cut one short. A new zeroed buffer
    // each round keeps old bytes from passing the comparison.
    std::vector<std::byte> buf(65535);
    auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->first, size);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
    EXPECT_EQ(r->second.String(), target);
  }
  // The session is bound to its one target.
  auto other = RunSync(ex(), (*pc)->WriteTo(outbound::testing::RandomBytes(4), Addr::Udp(*AddrPort::Parse("127.0.0.1:9"))));
  ASSERT_FALSE(other);
  // The message names both the bound target and the refused address.
  EXPECT_EQ(other.error().message(), "gost relay udp association is bound to " + target + ", got 127.0.0.1:9");
  (void)(*pc)->Close();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cmd, 129);
  EXPECT_EQ(seen[0].network, 1);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
}

// Runs each carrier test for all four TLS and mux combinations. GoogleTest needs the generated
// names to be unique and made of letters, digits and underscores, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(GostRelay, GostRelayCarrierTest,
                         ::testing::Values(CarrierCase{"Plain", false, false}, CarrierCase{"Tls", true, false},
                                           CarrierCase{"Mux", false, true}, CarrierCase{"TlsMux", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST(GostRelay, ForwardModeLetsTheServerPickTheTarget) {
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  gt::RelayServerOptions so;
  // This is the echo service, so data that comes back below can only have gone through the
  // server's own target.
  so.forwardTcp = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port);
  gt::RelayServer server(so);
  auto p = parse(fmt::format("{{type: gost-relay, name: f, server: 127.0.0.1, port: {}, forward: true}}", server.port()));
  ASSERT_TRUE(p) << p.error().message();
  // The destination is never reached by its address: the server forwards to its own target.
  auto conn = RunSync(ex(), (*p)->DialContext(Context::Background(), dest("unreachable.test:1")));
  ASSERT_TRUE(conn) << conn.error().message();
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const auto data = outbound::testing::RandomBytes(4096);
  auto back = outbound::testing::EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The request carried no address at all, not even the one the caller asked for.
  EXPECT_FALSE(seen[0].hasAddr);
}

TEST(GostRelay, RefusalsCarryTheAdapterAddress) {
  gt::RelayServerOptions so;
  // The server answers with this status, which the client prints as 0x03 with the word forbidden.
  so.status = 3;
  gt::RelayServer server(so);
  auto p = parse(fmt::format("{{type: gost-relay, name: r, server: 127.0.0.1, port: {}, udp: true}}", server.port()));
  ASSERT_TRUE(p) << p.error().message();
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());
  auto tcp = RunSync(ex(), (*p)->DialContext(Context::Background(), dest("example.com:80")));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message(), addr + " connect error: gost relay connect failed with status 0x03 (forbidden)");
  // An IP literal leaves ResolveUDP no name to look up, so the failure comes from the relay
  // itself.
  auto udp = RunSync(ex(), (*p)->ListenPacketContext(Context::Background(), dest("203.0.113.5:53", constant::NetWork::UDP)));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), addr + " udp connect error: gost relay connect failed with status 0x03 (forbidden)");
  auto seen = server.seen();
  // Refused requests are recorded too, in the order they were made: TCP first, then UDP.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].addrType, 3);
  EXPECT_EQ(seen[0].host, "example.com");
  EXPECT_EQ(seen[1].host, "203.0.113.5");
  EXPECT_EQ(seen[1].port, 53);
}

}  // namespace
}  // namespace lunvo::adapter::outbound
