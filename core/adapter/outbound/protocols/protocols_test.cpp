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
                            "type: tuic, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, password: pw",
                            "type: wireguard, ip: 10.0.0.2, private-key: eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=, "
                            "public-key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo="}) {
    auto p = ParseProxy(YAML::Load("{" + extra + ", " + base + "}"));
    EXPECT_TRUE(p) << extra << ": " << p.error().message();
  }
  auto other = ParseProxy(YAML::Load("{type: no-such-kind, " + base + "}"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupport proxy type: no-such-kind");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
