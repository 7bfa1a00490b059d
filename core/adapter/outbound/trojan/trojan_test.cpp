/*
 * Checks how a profile map becomes a Trojan adapter, almost wholly without a network. The build
 * helper decodes a small YAML map with the "proxy" tag and passes it to NewTrojan, so decoding,
 * defaults and validation are tested together. A table covers the TLS and WebSocket settings and
 * the construction errors, and two separate tests cover the gRPC pool and the refusal of an
 * overlong host name.
 */
#include "adapter/outbound/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/structure/structure.h"
#include "transport/trojan/trojan.h"

namespace lunvo::adapter::outbound {
namespace {

// Each case gives only the keys it changes. The base map supplies a valid name, server, port and
// password, so an error comes from the extra keys.
Result<std::shared_ptr<Trojan>> build(const std::string& extra) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  TrojanOption o;
  // The extra keys come first: the first of two equal keys is the one read.
  auto node = YAML::Load(fmt::format("{{{}{}}}", extra.empty() ? "" : extra + ", ", fmt::format("name: t, server: t.example, port: 443, password: pw")));
  if (auto r = decoder.Decode(node, &o); !r) return Fail(r.error());
  return NewTrojan(o);
}

// The defaults describe the plain base map, so a row lists just the fields up to the last one that
// differs from it.
struct BuildCase {
  std::string name;
  std::string extra;
  std::string error;  // non-empty: construction fails with exactly this text
  std::string sni = "t.example";
  std::vector<std::string> tlsAlpn = {"h2", "http/1.1"};
  std::vector<std::string> wsAlpn = {"http/1.1"};
  std::string addr = "t.example:443";
};

class TrojanBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(TrojanBuildTest, MatchesTable) {
  const auto& c = GetParam();
  auto t = build(c.extra);
  // A failing row stops here, because there is no adapter whose settings could be compared.
  if (!c.error.empty()) {
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->Addr(), c.addr);
  EXPECT_EQ((*t)->TLSSettings().Host, c.sni);
  EXPECT_EQ((*t)->TLSSettings().NextProtos, c.tlsAlpn);
  // Read for each row although none sets the network, since both settings are derived from the
  // same options and their ALPN defaults differ.
  auto ws = (*t)->WebsocketSettings();
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->Host, c.sni);
  EXPECT_EQ(ws->Port, "443");
  ASSERT_TRUE(ws->TLS && ws->TLSConfig);
  EXPECT_EQ(ws->TLSConfig->ServerName, c.sni);
  EXPECT_EQ(ws->TLSConfig->NextProtos, c.wsAlpn);
  EXPECT_EQ(ws->TLSConfig->MinVersion, component::tls::VersionTLS12);
  EXPECT_EQ((*t)->Key(), transport::trojan::Key("pw"));
  // The length is checked apart from the value: comparing with Key("pw") alone would still pass if
  // the function itself changed its format.
  EXPECT_EQ((*t)->Key().size(), 56u);
  EXPECT_FALSE((*t)->ProxyInfo().XUDP);
  EXPECT_TRUE((*t)->SupportUOT());
}

INSTANTIATE_TEST_SUITE_P(
    Trojan, TrojanBuildTest,
    ::testing::Values(
        BuildCase{"Defaults", "", ""},
        BuildCase{"Sni", "sni: s.example", "", "s.example"},
        BuildCase{"AlpnOnBothPaths", "alpn: [h3]", "", "t.example", {"h3"}, {"h3"}},
        BuildCase{"Ipv6Server", "server: '2001:db8::1'", "", "2001:db8::1", {"h2", "http/1.1"}, {"http/1.1"},
                  "[2001:db8::1]:443"},
        BuildCase{"SsWithoutPassword", "ss-opts: {enabled: true, method: aes-256-gcm}", "empty password"},
        BuildCase{"SsDefaultMethod", "ss-opts: {enabled: true, password: x}", ""},
        BuildCase{"SsOffIgnoresMissingPassword", "ss-opts: {enabled: false}", ""},
        BuildCase{"SsUnknownMethod", "ss-opts: {enabled: true, method: rot13, password: x}", "cipher not supported"},
        BuildCase{"BadRealityShortId", "reality-opts: {public-key: '', short-id: abc}", ""},
        BuildCase{"BadEch", "ech-opts: {enable: true, config: '%%%'}",
                  "base64 decode ech config string failed: illegal base64 data"}),
    [](const auto& info) { return info.param.name; });

// The alpn given here is http/1.1 on purpose, to show that the pool's TLS config overrides it with
// h2 while the configured SNI still reaches both TLS and gRPC.
TEST(TrojanBuild, GrpcAlwaysOffersH2OverTls) {
  auto t = build("network: grpc, alpn: [http/1.1], sni: g.example, grpc-opts: {grpc-service-name: svc, min-streams: 4}");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_NE((*t)->Gun(), nullptr);
  ASSERT_TRUE((*t)->Gun()->TLS());
  EXPECT_EQ((*t)->Gun()->TLS()->NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ((*t)->Gun()->TLS()->Host, "g.example");
  EXPECT_EQ((*t)->Gun()->Config().Host, "g.example");
  EXPECT_EQ((*t)->Gun()->Config().ServiceName, "svc");
  // min-streams: 4 lands in the middle slot, and the two limits left unset stay 0.
  EXPECT_EQ((*t)->Gun()->Limits(), (std::array<int, 3>{0, 4, 0}));
  EXPECT_TRUE((*t)->Close());
}

TEST(TrojanDial, HostLongerThan255BytesFailsBeforeDialling) {
  auto t = build("server: 127.0.0.1, port: 1");
  ASSERT_TRUE(t);
  auto m = std::make_shared<constant::Metadata>();
  // One byte over the limit of 255, the shortest name that must fail.
  m->Host = std::string(256, 'a');
  m->DstPort = 80;
  auto c = RunSync(DefaultRuntime().executor(), (*t)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  // The exact text shows that the host check failed: a real attempt on port 1 would give a
  // different error.
  EXPECT_EQ(c.error().message(), "127.0.0.1:1 connect error: host name too long: 256 bytes (at most 255)");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
