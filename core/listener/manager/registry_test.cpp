// The listener registry as the manager uses it: every kind of the build is found under its
// "type" and makes an entry of that kind, an unknown type fails with the manager's text, and a
// type cannot be registered twice.

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "listener/inbound/registry.h"
#include "listener/manager/manager.h"

namespace lunvo::listener {
namespace {

const std::string kCert = "certificate: c.pem, private-key: k.pem";

// One accepted map of each kind the configuration knows.
const std::vector<std::pair<std::string, std::string>>& everyKind() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"http", "{type: http, name: e}"},
      {"socks", "{type: socks, name: e}"},
      {"mixed", "{type: mixed, name: e}"},
      {"redir", "{type: redir, name: e}"},
      {"tproxy", "{type: tproxy, name: e}"},
      {"tunnel", "{type: tunnel, name: e, network: [tcp], target: 'example.com:80'}"},
      {"tun", "{type: tun, name: e}"},
      {"shadowsocks", "{type: shadowsocks, name: e, cipher: aes-128-gcm, password: p}"},
      {"vmess", "{type: vmess, name: e, users: [{uuid: x}]}"},
      {"vless", "{type: vless, name: e, users: [{uuid: x}]}"},
      {"trojan", "{type: trojan, name: e, users: [{password: x}]}"},
      {"anytls", "{type: anytls, name: e, " + kCert + "}"},
      {"hysteria2", "{type: hysteria2, name: e, " + kCert + "}"},
      {"hysteria2-realm", "{type: hysteria2-realm, name: e, token: t}"},
      {"tuic", "{type: tuic, name: e, " + kCert + "}"},
      {"trusttunnel", "{type: trusttunnel, name: e, " + kCert + "}"},
      {"mieru", "{type: mieru, name: e, port: 1, transport: TCP, users: {u: p}}"},
      {"sudoku", "{type: sudoku, name: e, key: k}"},
  };
  return cases;
}

TEST(ListenerRegistry, EveryKindResolvesToAnEntryOfItsKind) {
  RegisterListenerKinds();
  std::vector<std::string> expected;
  for (const auto& [kind, text] : everyKind()) {
    expected.push_back(kind);
    EXPECT_TRUE(inbound::FindListenerKind(kind)) << kind;
    auto e = ParseListener(YAML::Load(text));
    ASSERT_TRUE(e) << text << " -> " << e.error().message();
    EXPECT_EQ((*e)->Name(), "e") << kind;
    EXPECT_EQ(dynamic_cast<const inbound::Kinded&>(**e).Kind(), kind);
  }
  // Nothing registered beyond the kinds above (a new kind gets its row here); the other test's
  // own types aside.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> registered = inbound::ListenerKinds();
  std::erase_if(registered, [](const std::string& t) { return t.starts_with("registry-test-"); });
  EXPECT_EQ(registered, expected);
}

TEST(ListenerRegistry, UnknownTypesKeepTheManagersText) {
  for (std::string type : {"no-such-kind", "Socks", "ss", "vmess-config"}) {
    YAML::Node m = YAML::Load("{name: e}");
    m["type"] = type;
    EXPECT_FALSE(inbound::FindListenerKind(type)) << type;
    auto r = ParseListener(m);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().message(), "unsupport proxy type: " + type);
  }
}

TEST(ListenerRegistry, ATypeIsRegisteredOnce) {
  RegisterListenerKinds();
  // The builder stays registered after the test: it owns what it touches.
  auto called = std::make_shared<bool>(false);
  inbound::ListenerKindBuilder other = [called](const YAML::Node&) -> Result<constant::InboundListenerPtr> {
    *called = true;
    return Fail("the second builder ran");
  };
  // A built-in type keeps its builder.
  EXPECT_FALSE(inbound::RegisterListenerKind("socks", other));
  auto socks = ParseListener(YAML::Load("{type: socks, name: e}"));
  ASSERT_TRUE(socks) << socks.error().message();
  EXPECT_EQ(dynamic_cast<const inbound::Kinded&>(**socks).Kind(), "socks");
  EXPECT_FALSE(*called);
  // A new type: the first registration holds, a second one is refused, an empty one never counts.
  EXPECT_FALSE(inbound::RegisterListenerKind("registry-test-empty", nullptr));
  EXPECT_FALSE(inbound::FindListenerKind("registry-test-empty"));
  EXPECT_TRUE(inbound::RegisterListenerKind("registry-test-kind", other));
  EXPECT_FALSE(inbound::RegisterListenerKind("registry-test-kind", [](const YAML::Node&) -> Result<constant::InboundListenerPtr> {
    return Fail("the third builder ran");
  }));
  auto r = ParseListener(YAML::Load("{type: registry-test-kind, name: e}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the second builder ran");
  EXPECT_TRUE(*called);
}

}  // namespace
}  // namespace lunvo::listener
