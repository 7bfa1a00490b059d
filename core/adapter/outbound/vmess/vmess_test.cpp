/*
 * Tests the adapter as built from YAML text, from option decoding to the settings its layers
 * receive. build adds extra keys to a valid entry and runs both the decoder and NewVmess, so
 * decoding is covered along with construction. The table suite checks errors and normalised
 * options; the single tests check flow ids, the h2 host default, WebSocket settings and gRPC pool
 * limits. Only the last test dials, against a loopback port.
 */
#include "adapter/outbound/vmess/vmess.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/structure/structure.h"

namespace lunvo::adapter::outbound {
namespace {

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Decoding and construction errors come back the same way, so a case tells them apart by the
// message.
Result<std::shared_ptr<Vmess>> build(const std::string& extra) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  VmessOption o;
  // The extra keys come first: the first of two equal keys is the one read.
  auto node = YAML::Load(fmt::format("{{{}{}}}", extra.empty() ? "" : extra + ", ", fmt::format("name: v, server: 1.2.3.4, port: 443, uuid: {}, alterId: 0, cipher: auto",
                                     kUuid)));
  if (auto r = decoder.Decode(node, &o); !r) return Fail(r.error());
  return NewVmess(o);
}

struct BuildCase {
  std::string name;
  std::string extra;      // keys added to a valid map (a repeated key replaces the base's)
  std::string error;      // non-empty: construction fails with exactly this text
  // The defaults from here on describe the base entry, so a case lists only what differs.
  std::string addr = "1.2.3.4:443";
  bool xudp = false, packetAddr = false;
  std::string tlsHost = "1.2.3.4";
  std::vector<std::string> alpn = {};
};

class VmessBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(VmessBuildTest, MatchesTable) {
  const auto& c = GetParam();
  auto v = build(c.extra);
  // A failing case stops here, so its remaining fields are not compared.
  if (!c.error.empty()) {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->Addr(), c.addr);
  // The flag is checked in both places because NewVmess copies it into the base option as a
  // separate step.
  EXPECT_EQ((*v)->Option().XUDP, c.xudp);
  EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp);
  EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr);
  // TLSSettings does not look at the tls key, so the cases need not turn it on.
  EXPECT_EQ((*v)->TLSSettings().Host, c.tlsHost);
  EXPECT_EQ((*v)->TLSSettings().NextProtos, c.alpn);
  EXPECT_TRUE((*v)->SupportUOT());
  EXPECT_EQ((*v)->Type(), constant::AdapterType::Vmess);
}

// Values are positional: name, extra, error, addr, xudp, packetAddr, tlsHost, alpn. "not-a-uuid"
// has 10 characters, hence the length in its error. The lambda makes the name part of the test
// name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Vmess, VmessBuildTest,
    ::testing::Values(
        BuildCase{"UpperCaseCipherIsLowered", "cipher: AUTO", ""},
        BuildCase{"EveryBodySecurity", "cipher: chacha20-poly1305", ""},
        BuildCase{"UnknownCipher", "cipher: aes-256-gcm", "unknown security type: aes-256-gcm"},
        BuildCase{"LegacyStreamCipher", "cipher: AES-128-CFB", ""},
        BuildCase{"AuthenticatedLengthAndPadding", "authenticated-length: true, global-padding: true", ""},
        BuildCase{"BadUuid", "uuid: not-a-uuid", "invalid UUID (length 10)"},
        BuildCase{"XudpWinsOverPacketAddr", "packet-encoding: xudp, packet-addr: true", "", "1.2.3.4:443", true, false},
        BuildCase{"PacketEncodingPacket", "packet-encoding: packet", "", "1.2.3.4:443", false, true},
        BuildCase{"PacketEncodingPacketaddr", "packet-encoding: packetaddr", "", "1.2.3.4:443", false, true},
        BuildCase{"PacketEncodingIsCaseSensitive", "packet-encoding: PacketAddr", ""},
        BuildCase{"XudpKey", "xudp: true, packet-addr: true", "", "1.2.3.4:443", true, false},
        BuildCase{"Ipv6ServerInBrackets", "server: '::1'", "", "[::1]:443", false, false, "::1"},
        BuildCase{"ServernameIsTlsHost", "servername: sni.example, alpn: [h2, http/1.1]", "", "1.2.3.4:443", false, false,
                  "sni.example", {"h2", "http/1.1"}},
        BuildCase{"H2ForcesAlpn", "network: h2, alpn: [http/1.1]", "", "1.2.3.4:443", false, false, "1.2.3.4", {"h2"}},
        BuildCase{"BadRealityKey", "reality-opts: {public-key: abc}", "invalid REALITY public key"},
        BuildCase{"BadEchConfig", "ech-opts: {enable: true, config: '%%%'}",
                  "base64 decode ech config string failed: illegal base64 data"}),
    [](const auto& info) { return info.param.name; });

// The XUDP global id: keyed by the flow's source, all zero when there is no source to key by.
TEST(VmessBuild, XudpGlobalIdOfFlows) {
  auto flow = [](std::string ip, uint16_t port) {
    constant::Metadata m;
    // An empty ip leaves SrcIP at its default, which stands for a flow without a source address.
    if (!ip.empty()) m.SrcIP = *IpAddr::Parse(ip);
    m.SrcPort = port;
    return XudpGlobalIDOf(m);
  };
  const transport::vmess::GlobalID zero{};
  // Either half missing is enough for the zero id.
  EXPECT_EQ(flow("10.0.0.1", 0), zero);
  EXPECT_EQ(flow("", 5000), zero);
  EXPECT_NE(flow("10.0.0.1", 5000), zero);
  // The id must repeat for the same source and change with the address.
  EXPECT_EQ(flow("10.0.0.1", 5000), flow("10.0.0.1", 5000));
  EXPECT_NE(flow("10.0.0.1", 5000), flow("10.0.0.2", 5000));
  EXPECT_EQ(flow("::1", 53), transport::vmess::XudpGlobalID("[::1]:53")) << "IPv6 sources are keyed in brackets";
}

// NewVmess writes the default into the options, so it shows in Option(); a configured list is kept
// whole and in order.
TEST(VmessBuild, H2WithoutHostUsesOnePlaceholder) {
  auto v = build("network: h2");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->Option().HTTP2Opts.Host, std::vector<std::string>{std::string(kH2PlaceholderHost)});
  auto given = build("network: h2, h2-opts: {host: [a.example, b.example]}");
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->Option().HTTP2Opts.Host, (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(VmessBuild, WebsocketTlsServerName) {
  struct Case {
    std::string extra, serverName;
  };
  // The first case spells the header "host" to show it is found under its canonical name. In the
  // second servername wins over the header, and the third falls back to the server address.
  for (const auto& c : {Case{"tls: true, ws-opts: {headers: {host: ws.example}}", "ws.example"},
                        Case{"tls: true, servername: sni.example, ws-opts: {headers: {Host: ws.example}}", "sni.example"},
                        Case{"tls: true", "1.2.3.4"}}) {
    auto v = build("network: ws, " + c.extra);
    ASSERT_TRUE(v) << v.error().message();
    auto ws = (*v)->WebsocketSettings();
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE(ws->TLS);
    // Asserted first because the arrow below must not be used on an empty value.
    ASSERT_TRUE(ws->TLSConfig);
    EXPECT_EQ(ws->TLSConfig->ServerName, c.serverName) << c.extra;
    EXPECT_EQ(ws->TLSConfig->NextProtos, std::vector<std::string>{"http/1.1"});
  }
  // Header names go to canonical form; the early-data query leaves the path.
  auto v = build("network: ws, ws-opts: {path: '/p?ed=2048', headers: {x-custom-NAME: v}}");
  ASSERT_TRUE(v);
  auto ws = (*v)->WebsocketSettings();
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->TLS);
  EXPECT_EQ(ws->Headers.at("X-Custom-Name"), std::vector<std::string>{"v"});
  // The 2048 comes from the path alone, as max-early-data is not set.
  EXPECT_EQ(ws->MaxEarlyData, 2048);
  EXPECT_EQ(ws->Path, "/p");
  EXPECT_EQ(ws->Host, "1.2.3.4");
  EXPECT_EQ(ws->Port, "443");
}

TEST(VmessBuild, GrpcPoolLimitsAndAuthority) {
  struct Case {
    std::string extra;
    std::array<int, 3> limits;
    std::string host;
    bool tls;
  };
  // No limits gives the default of one connection, while max-streams alone leaves connections at
  // 0. Without servername the authority is the server address with its port.
  for (const auto& c : {Case{"", {1, 0, 0}, "1.2.3.4:443", false},
                        Case{"grpc-opts: {max-streams: 8}", {0, 0, 8}, "1.2.3.4:443", false},
                        Case{"tls: true, servername: g.example, grpc-opts: {max-connections: 3, min-streams: 2}",
                             {3, 2, 0}, "g.example", true}}) {
    auto v = build("network: grpc, " + c.extra);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_NE((*v)->Gun(), nullptr);
    EXPECT_EQ((*v)->Gun()->Limits(), c.limits) << c.extra;
    EXPECT_EQ((*v)->Gun()->Config().Host, c.host);
    ASSERT_EQ((*v)->Gun()->TLS().has_value(), c.tls);
    if (c.tls) {
      EXPECT_EQ((*v)->Gun()->TLS()->Host, "g.example");
      EXPECT_EQ((*v)->Gun()->TLS()->NextProtos, std::vector<std::string>{"h2"});
    }
    // Nothing was dialled, so the pool has no client yet and Close has nothing to do.
    EXPECT_TRUE((*v)->Close());
  }
  // Without the grpc network there is no pool, and Close still succeeds.
  auto plain = build("");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Gun(), nullptr);
  EXPECT_TRUE((*plain)->Close());
}

TEST(VmessDial, HostLongerThan255BytesFailsBeforeDialling) {
  // Port 1 on loopback refuses: a dial would report that instead.
  auto v = build("server: 127.0.0.1, port: 1");
  ASSERT_TRUE(v);
  auto m = std::make_shared<constant::Metadata>();
  // One byte over the limit; the exact message below shows that the check ran instead of the dial.
  m->Host = std::string(256, 'a');
  m->DstPort = 80;
  auto c = RunSync(DefaultRuntime().executor(), (*v)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "127.0.0.1:1 connect error: host name too long: 256 bytes (at most 255)");
  // At the limit the check passes and the dial itself fails, so only the absence of the length
  // message is tested.
  m->Host = std::string(255, 'a');
  c = RunSync(DefaultRuntime().executor(), (*v)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().find("host name too long"), std::string::npos) << c.error().message();
}

}  // namespace
}  // namespace lunvo::adapter::outbound
