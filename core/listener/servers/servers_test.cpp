// The server table: every protocol server of the build registers its kind's runner and its
// top-level slot through it, and a kind it lacks keeps the manager's failure text.

#include "listener/servers/servers.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "listener/manager/manager.h"
#include "listener/testing/listener_testing.h"
#include "testing/log_capture.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::servers {
namespace {

TEST(ServerTable, EveryKindOfTheBuildResolves) {
  const std::vector<std::string> want{"shadowsocks", "vmess", "vless", "trojan", "sudoku", "anytls", "mieru", "tuic",
                                     "hysteria2", "hysteria2-realm"};
  EXPECT_EQ(ServerKinds(), want);
  RegisterServers();
  RegisterServers();  // the second call changes nothing
  for (const auto& kind : ServerKinds()) EXPECT_TRUE(inbound::FindServerRunner(kind)) << kind;
  // Each kind once, so no folder's registration hides another's.
  const auto kinds = ServerKinds();
  EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.end()).size(), kinds.size());
}

TEST(ServerTable, AKindWithoutServerKeepsItsText) {
  RegisterServers();
  EXPECT_FALSE(inbound::FindServerRunner("trusttunnel"));
  auto entry = ParseListener(YAML::Load("{type: trusttunnel, name: e, certificate: c.pem, private-key: k.pem}"));
  ASSERT_TRUE(entry) << entry.error().message();
  auto r = (*entry)->Listen(*tunnel::DefaultTunnel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "trusttunnel inbound server is not available in this build");
}

// The top-level "ss-config" and "vmess-config" inbounds start once the table is registered
// (without it they fail with "... inbound server is not available in this build").
TEST(ServerTable, TopLevelSlotsAreInstalled) {
  RegisterServers();
  lunvo::testing::LogCapture logs;
  listener::testing::ScopedDirect direct;
  ReCreateShadowSocks("ss://aes-128-gcm:secret@127.0.0.1:0", *tunnel::DefaultTunnel());
  ReCreateVmess("vmess://u:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:0", *tunnel::DefaultTunnel());
  EXPECT_EQ(logs.Lines(log::LogLevel::Error), std::vector<std::string>{});
  auto ports = GetPorts();
  EXPECT_NE(ports.ShadowSocksConfig, "");
  EXPECT_NE(ports.VmessConfig, "");
  ReCreateShadowSocks("", *tunnel::DefaultTunnel());
  ReCreateVmess("", *tunnel::DefaultTunnel());
}

}  // namespace
}  // namespace lunvo::listener::servers
