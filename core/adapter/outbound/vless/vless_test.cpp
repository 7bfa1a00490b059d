#include "adapter/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/structure/structure.h"
#include "common/utils/uuid.h"

namespace lunvo::adapter::outbound {
namespace {

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<std::shared_ptr<Vless>> build(const std::string& extra) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  VlessOption o;
  // The extra keys come first: the first of two equal keys is the one read.
  auto node = YAML::Load(fmt::format("{{{}{}}}", extra.empty() ? "" : extra + ", ", fmt::format("name: v, server: 1.2.3.4, port: 443, uuid: {}", kUuid)));
  if (auto r = decoder.Decode(node, &o); !r) return Fail(r.error());
  return NewVless(o);
}

// A URL-safe Base64 text of n zero bytes, without padding.
std::string zeroKey(size_t n) {
  std::vector<std::byte> b(n);
  return transport::vmess::EncodeBase64URL(b);
}

struct BuildCase {
  std::string name;
  std::string extra;
  std::string error;  // non-empty: construction fails with exactly this text
  bool xudp = true, packetAddr = false;
  std::string addr = "1.2.3.4:443";
};

class VlessBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(VlessBuildTest, MatchesTable) {
  const auto& c = GetParam();
  auto v = build(c.extra);
  if (!c.error.empty()) {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->Option().XUDP, c.xudp);
  EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp);
  EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr);
  EXPECT_EQ((*v)->Addr(), c.addr);
  EXPECT_EQ((*v)->Type(), constant::AdapterType::Vless);
  EXPECT_FALSE((*v)->VlessClient().addons);
}

const std::string kVision = "vless: the xtls-rprx-vision flow is not available in this build";
const std::string kNoEncryption = "vless: the encryption layer (\"encryption\") is not available in this build";

INSTANTIATE_TEST_SUITE_P(
    Vless, VlessBuildTest,
    ::testing::Values(
        BuildCase{"DefaultUdpIsXudp", "", ""},
        BuildCase{"PacketAddrAndXudpGiveXudp", "packet-addr: true, xudp: true", ""},
        BuildCase{"PacketAddrAlone", "packet-addr: true", "", false, true},
        BuildCase{"PacketEncodingWinsOverXudp", "packet-encoding: packetaddr, xudp: true", "", false, true},
        BuildCase{"PacketEncodingPacket", "packet-encoding: packet", "", false, true},
        BuildCase{"OtherPacketEncodingIsXudp", "packet-encoding: PACKET", ""},
        BuildCase{"ShortFlowIsPlain", "flow: xtls-rprx", ""},
        BuildCase{"VisionNamedWhenAsked", "flow: xtls-rprx-vision", kVision},
        BuildCase{"VisionWithSuffixIsVision", "flow: xtls-rprx-vision-udp443", kVision},
        BuildCase{"OtherLongFlowQuotesFirst16Bytes", "flow: xtls-rprx-direct-udp443",
                  "unsupported xtls flow type: xtls-rprx-direct"},
        BuildCase{"EncryptionNone", "encryption: none", ""},
        BuildCase{"EncryptionThreePartsIsInvalid", "encryption: mlkem768x25519plus.native.0rtt",
                  "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
        BuildCase{"EncryptionBadMode", "encryption: mlkem768x25519plus.fast.0rtt." + zeroKey(32),
                  "invaild vless encryption value: mlkem768x25519plus.fast.0rtt." + zeroKey(32)},
        BuildCase{"EncryptionBadKeyLength", "encryption: mlkem768x25519plus.native.1rtt." + zeroKey(31),
                  "invaild vless encryption value: mlkem768x25519plus.native.1rtt." + zeroKey(31)},
        BuildCase{"EncryptionValidIsNamed", "encryption: mlkem768x25519plus.xorpub.0rtt.100-111-1111." + zeroKey(1184),
                  kNoEncryption},
        BuildCase{"XhttpIsNamed", "network: xhttp", "vless: the xhttp network is not available in this build"},
        BuildCase{"Ipv6Server", "server: '::1'", "", true, false, "[::1]:443"},
        BuildCase{"WsHeadersAreIgnored", "ws-headers: {Host: x.example}", ""}),
    [](const auto& info) { return info.param.name; });

TEST(VlessBuild, UuidTextIsMappedNotRejected) {
  auto v = build("uuid: my-password");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->VlessClient().uuid, common::utils::UUIDMap("my-password").bytes);
  auto plain = build("");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->VlessClient().uuid, (std::array<uint8_t, 16>{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad,
                                                                   0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11}));
}

TEST(VlessBuild, TransportSettings) {
  auto h2 = build("network: h2, tls: true, alpn: [http/1.1]");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{std::string(kH2PlaceholderHost)});
  EXPECT_EQ((*h2)->TLSSettings(true).NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ((*h2)->TLSSettings(false).NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ((*h2)->TLSSettings(false).Host, "1.2.3.4");

  auto sni = build("tls: true, servername: s.example");
  ASSERT_TRUE(sni);
  EXPECT_EQ((*sni)->TLSSettings(false).Host, "s.example");

  // Without TLS and without a Host header: a random host and a browser agent go out.
  auto ws = build("network: ws, ws-opts: {path: /ws}");
  ASSERT_TRUE(ws);
  auto cfg = (*ws)->WebsocketSettings();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Headers.contains("Host"));
  EXPECT_FALSE(cfg->Headers.at("Host").at(0).empty());
  ASSERT_TRUE(cfg->Headers.contains("User-Agent"));
  // A given Host stays, and with TLS it names the server.
  auto wss = build("network: ws, tls: true, reality-opts: {public-key: ''}, ws-opts: {headers: {HOST: h.example}}");
  ASSERT_TRUE(wss) << wss.error().message();
  cfg = (*wss)->WebsocketSettings();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Headers.at("Host"), std::vector<std::string>{"h.example"});
  EXPECT_FALSE(cfg->Headers.contains("User-Agent"));
  EXPECT_EQ(cfg->TLSConfig->ServerName, "h.example");

  auto grpc = build("network: grpc");
  ASSERT_TRUE(grpc);
  ASSERT_NE((*grpc)->Gun(), nullptr);
  EXPECT_EQ((*grpc)->Gun()->Limits(), (std::array<int, 3>{1, 0, 0}));
  EXPECT_FALSE((*grpc)->Gun()->TLS());
  EXPECT_TRUE((*grpc)->Close());
}

TEST(VlessDial, HostLongerThan255BytesFailsBeforeDialling) {
  auto v = build("server: 127.0.0.1, port: 1");
  ASSERT_TRUE(v);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::string(300, 'h');
  m->DstPort = 80;
  auto c = RunSync(DefaultRuntime().executor(), (*v)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "127.0.0.1:1 connect error: host name too long: 300 bytes (at most 255)");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
