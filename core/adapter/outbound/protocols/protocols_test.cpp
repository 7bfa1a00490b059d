#include "adapter/outbound/protocols/protocols.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"

namespace lunvo::adapter::outbound {
namespace {

TEST(ProtocolsTest, EveryRegisteredTypeIsBuiltAndOthersStayUnsupported) {
  const std::string base = "name: p, server: 127.0.0.1, port: 1";
  RegisterProtocols();
  for (std::string extra : {"type: socks5", "type: http", "type: snell, psk: k", "type: ssh, username: u",
                            "type: ss, cipher: aes-128-gcm, password: x"}) {
    auto p = ParseProxy(YAML::Load("{" + extra + ", " + base + "}"));
    EXPECT_TRUE(p) << extra << ": " << p.error().message();
  }
  auto vmess = ParseProxy(YAML::Load("{type: vmess, " + base + "}"));
  ASSERT_FALSE(vmess);
  EXPECT_EQ(vmess.error().message(), "unsupport proxy type: vmess");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
