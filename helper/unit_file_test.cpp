// The systemd unit shipped beside the helper.
#include "helper_test_paths.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace lunvo::helper {
namespace {

// The keys of the unit's [Service] section.
std::map<std::string, std::string> serviceSection(const std::string& unit) {
  std::map<std::string, std::string> out;
  std::istringstream in(unit);
  bool inService = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inService = line == "[Service]";
      continue;
    }
    const auto eq = line.find('=');
    if (inService && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(UnitFileTest, RunsInTheForegroundAndLeavesTheCoreOnStop) {
  const auto service = serviceSection(testing::ReadFile(kUnitFile));
  ASSERT_FALSE(service.empty()) << kUnitFile;
  // The helper neither forks nor notifies: systemd must not wait for either.
  EXPECT_EQ(service.count("Type") ? service.at("Type") : "", "simple");
  // Stopping the service must end the helper's process only, not the core it started.
  EXPECT_EQ(service.count("KillMode") ? service.at("KillMode") : "", "process");
  EXPECT_NE(service.count("ExecStart") ? service.at("ExecStart") : "", "");
}

// The helper stays root (it hands the core its user and capabilities between fork and exec):
// the unit sets no User, takes away nothing the start needs, and gives the token its folder.
TEST(UnitFileTest, KeepsWhatTheStartNeedsAndTheTokenFolder) {
  const auto service = serviceSection(testing::ReadFile(kUnitFile));
  ASSERT_FALSE(service.empty()) << kUnitFile;
  auto value = [&service](const std::string& key) { return service.count(key) ? service.at(key) : ""; };
  EXPECT_EQ(value("User"), "");
  EXPECT_EQ(value("Group"), "");
  EXPECT_NE(value("NoNewPrivileges"), "yes");
  EXPECT_NE(value("NoNewPrivileges"), "true");
  EXPECT_EQ(value("AmbientCapabilities"), "") << "the helper's own rights are not the core's";
  for (const char* key : {"PrivateDevices", "DeviceAllow", "ProtectClock", "ProtectSystem", "ProtectHome",
                          "PrivateTmp", "DynamicUser", "PrivateUsers"}) {
    EXPECT_EQ(value(key), "") << key << " would take away what the core needs";
  }
  EXPECT_EQ(value("StateDirectory"), "LunvoHelperService");
  EXPECT_EQ(value("StateDirectoryMode"), "0755");
  EXPECT_EQ(value("Environment"), "LUNVO_HELPER_TOKEN_FILE=/var/lib/LunvoHelperService/token");
  // The install step fills in the user in a drop-in, not here.
  EXPECT_EQ(value("Environment").find("LUNVO_HELPER_ALLOWED_UID"), std::string::npos);
  const std::string bounding = " " + value("CapabilityBoundingSet") + " ";
  if (bounding != "  ") {
    for (const char* cap : {"CAP_SETUID", "CAP_SETGID", "CAP_SETPCAP", "CAP_NET_ADMIN", "CAP_NET_BIND_SERVICE",
                            "CAP_NET_RAW", "CAP_KILL", "CAP_CHOWN", "CAP_FOWNER", "CAP_DAC_OVERRIDE"}) {
      EXPECT_NE(bounding.find(std::string(" ") + cap + " "), std::string::npos) << cap;
    }
    EXPECT_EQ(bounding.find('~'), std::string::npos) << "a list to keep, not one to drop";
  }
}

TEST(UnitFileTest, SystemdAcceptsIt) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testing::TempDir dir;
  std::string unit = testing::ReadFile(kUnitFile);
  // Point ExecStart at the built helper: systemd checks that the program exists.
  const auto at = unit.find("ExecStart=");
  ASSERT_NE(at, std::string::npos);
  const std::string exec_start = std::string("ExecStart=").append(kHelperBinary);
  unit.replace(at, unit.find('\n', at) - at, exec_start);
  testing::WriteFile(dir / "LunvoHelperService.service", unit);
  std::string cmd = "timeout 60 systemd-analyze verify ";
  cmd += (dir / "LunvoHelperService.service").string();
  cmd += " > ";
  cmd += (dir / "out").string();
  cmd += " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testing::ReadFile(dir / "out");
}

}  // namespace
}  // namespace lunvo::helper
