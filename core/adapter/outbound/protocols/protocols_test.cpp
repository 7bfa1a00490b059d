#include "adapter/outbound/protocols/protocols.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"

namespace lunvo::adapter::outbound {
namespace {

TEST(ProtocolsTest, EveryRegisteredTypeIsBuiltAndOthersStayUnsupported) {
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
                            "type: tuic, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, password: pw"}) {
    auto p = ParseProxy(YAML::Load("{" + extra + ", " + base + "}"));
    EXPECT_TRUE(p) << extra << ": " << p.error().message();
  }
  auto other = ParseProxy(YAML::Load("{type: no-such-kind, " + base + "}"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupport proxy type: no-such-kind");
}

// "openvpn" reaches its own constructor, whose checks speak for it.
TEST(ProtocolsTest, OpenVPNIsRegistered) {
  RegisterProtocols();
  auto p = ParseProxy(YAML::Load("{type: openvpn, name: o, server: 127.0.0.1, port: 1194, username: u}"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "openvpn config requires inline <ca> block");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
