/*
 * Checks the registered protocols from the outside, by parsing small proxy maps and looking at the
 * adapter or the error that comes back. Each test registers the protocols first, since the parser
 * knows only registered types. The first test covers parsing alone, the second also dials over TCP
 * and UDP, and the third tells a registered type from an unknown one by the text of its error.
 */
#include "adapter/outbound/protocols/protocols.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "adapter/parser.h"

namespace lunvo::adapter::outbound {
namespace {

TEST(ProtocolsTest, EveryRegisteredTypeIsBuiltAndOthersStayUnsupported) {
  // Keys shared by the rows below. Each row adds its type and the credentials or settings its
  // constructor needs; tuic has two rows, one with a token and one with a uuid and password.
  const std::string base = "name: p, server: 127.0.0.1, port: 1";
  RegisterProtocols();
  for (std::string extra : {"type: socks5", "type: http", "type: snell, psk: k", "type: ssh, username: u",
                            "type: ss, cipher: aes-128-gcm, password: x",
                            "type: vmess, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto",
                            "type: trojan, password: pw", "type: vless, uuid: b831381d-6324-4d53-ad4f-8cda48b30811",
                            "type: gost-relay",
                            "type: ssr, cipher: aes-128-cfb, password: x, obfs: http_simple, protocol: auth_chain_a",
                            "type: anytls, password: pw",
                            "type: tuic, token: t",
                            "type: tuic, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, password: pw",
                            "type: wireguard, ip: 10.0.0.2, private-key: eCwEkOM27+1ZijQsFrM447ziCe5Rg41cWn4eTX62WjT=, "
                            "public-key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo=",
                            "type: tailscale"}) {
    auto p = ParseProxy(YAML::Load("{" + extra + ", " + base + "}"));
    EXPECT_TRUE(p) << extra << ": " << p.error().message();
  }
  auto other = ParseProxy(YAML::Load("{type: no-such-kind, " + base + "}"));
  ASSERT_FALSE(other);
  // The text is compared exactly, spelling included, so rewording the parser's message breaks this
  // test.
  EXPECT_EQ(other.error().message(), "unsupport proxy type: no-such-kind");
}

// This build links no tailnet node: a profile with a tailscale proxy loads, and its dials fail
// with the node's own words.
TEST(ProtocolsTest, TailscaleLoadsAndItsDialsSayTheNodeIsMissing) {
  RegisterProtocols();
  auto p = ParseProxy(YAML::Load("{type: tailscale, name: ts, udp: true}"));
  ASSERT_TRUE(p) << p.error().message();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IpAddr::Parse("100.64.0.2");
  m->DstPort = 80;
  // The dial runs on an I/O executor while the test thread waits on the future, so a dial that
  // hangs fails the test after 10 seconds and does not block it for good.
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], (*p)->DialContext(Context::Background(), m), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto c = f.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "tailscale node is not available in this build");
  // The same metadata object is switched to UDP only after the TCP dial has finished, so no
  // running dial sees the change.
  m->NetWork = constant::NetWork::UDP;
  auto g = asio::co_spawn(DefaultRuntime().IoExecutors()[0], (*p)->ListenPacketContext(Context::Background(), m), asio::use_future);
  ASSERT_EQ(g.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto pc = g.get();
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().message(), "tailscale node is not available in this build");
  (void)(*p)->Close();
}

// "openvpn" reaches its own constructor, whose checks speak for it.
TEST(ProtocolsTest, OpenVPNIsRegistered) {
  RegisterProtocols();
  // The map leaves out the CA on purpose. An error about the CA block can only come from the
  // OpenVPN code; an unregistered type would give the "unsupport proxy type" text.
  auto p = ParseProxy(YAML::Load("{type: openvpn, name: o, server: 127.0.0.1, port: 1194, username: u}"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "openvpn config requires inline <ca> block");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
