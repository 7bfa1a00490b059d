#pragma once
// A DHCP network for tests: two network namespaces joined by a veth pair, dnsmasq serving DHCP
// (and DNS) on the server side, and this test program run again inside the client namespace
// to act as the client. Everything is removed when the lab goes away, also after a failure.
// Needs CAP_NET_ADMIN; tests skip without it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers.h"

namespace lunvo::component::dhcp::testing {

inline constexpr const char* kChildEnv = "LUNVO_DHCP_LAB_IFACE";
inline constexpr const char* kServerAddr = "10.77.0.1";
inline constexpr const char* kSecondServerAddr = "10.77.0.3";
inline constexpr const char* kClientAddr = "10.77.0.2/24";
// A client-side interface on which nobody answers.
inline constexpr const char* kSilentAddr = "10.78.0.2/24";
// dnsmasq answers this name (and every name below it) with kNameAddr.
inline constexpr const char* kName = "lunvo.test";
inline constexpr const char* kNameAddr = "10.9.8.7";

inline bool HaveNetAdmin() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> 12) & 1;  // CAP_NET_ADMIN
    }
  }
  return false;
}

// The interface the parent gave this run, or "" outside the client namespace.
inline std::string ChildIface() {
  const char* v = std::getenv(kChildEnv);
  return v ? v : "";
}

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class Lab {
public:
  std::string server_ns, client_ns, server_if, client_if, silent_if, dir, error;

  // Empty error when everything is up and dnsmasq answers.
  static std::unique_ptr<Lab> Start() {
    static int seq = 0;
    auto lab = std::unique_ptr<Lab>(new Lab());
    sweepStale();
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(seq++);
    lab->server_ns = "lvdhcp-s" + tag;
    lab->client_ns = "lvdhcp-c" + tag;
    lab->server_if = "lvs" + tag;
    lab->client_if = "lvc" + tag;
    lab->silent_if = "lvq" + tag;
    char tmpl[] = "/tmp/lunvo-dhcp-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      lab->error = "mkdtemp failed";
      return lab;
    }
    lab->dir = tmpl;
    const std::string& s = lab->server_ns;
    const std::string& c = lab->client_ns;
    const std::vector<std::string> steps = {
        "ip netns add " + s,
        "ip netns add " + c,
        "ip link add " + lab->server_if + " netns " + s + " type veth peer name " + lab->client_if + " netns " + c,
        "ip -n " + s + " addr add " + kServerAddr + "/24 dev " + lab->server_if,
        "ip -n " + s + " addr add " + kSecondServerAddr + "/24 dev " + lab->server_if,
        "ip -n " + s + " link set lo up",
        "ip -n " + s + " link set " + lab->server_if + " up",
        "ip -n " + c + " addr add " + kClientAddr + " dev " + lab->client_if,
        "ip -n " + c + " link set lo up",
        "ip -n " + c + " link set " + lab->client_if + " up",
        "ip -n " + c + " link add " + lab->silent_if + " type veth peer name " + lab->silent_if + "p",
        "ip -n " + c + " link set " + lab->silent_if + "p up",
        "ip -n " + c + " addr add " + kSilentAddr + " dev " + lab->silent_if,
        "ip -n " + c + " link set " + lab->silent_if + " up",
    };
    for (const auto& step : steps) {
      if (sh(step) != 0) {
        lab->error = "failed: " + step;
        return lab;
      }
    }
    const std::string logfile = lab->dir + "/dnsmasq.log";
    lab->dnsmasq_ = lunvo::testing::Process({"ip", "netns", "exec", s, "timeout", "120", "dnsmasq", "--keep-in-foreground",
                                             "--conf-file=/dev/null", "--user=root", "--group=root",
                                             "--bind-interfaces", "--interface=" + lab->server_if,
                                             "--listen-address=" + std::string(kServerAddr) + "," + kSecondServerAddr,
                                             "--port=53", "--no-resolv", "--no-hosts", "--no-ping",
                                             "--dhcp-range=10.77.0.50,10.77.0.99,255.255.255.0,1h",
                                             std::string("--dhcp-option=6,") + kServerAddr + "," + kSecondServerAddr,
                                             "--dhcp-leasefile=" + lab->dir + "/leases", "--log-facility=" + logfile, "--log-dhcp",
                                             std::string("--address=/") + kName + "/" + kNameAddr});
    // dnsmasq logs its DHCP range once its sockets are bound.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ready = lab->Log().find("DHCP, IP range") != std::string::npos;
    }
    if (!ready) lab->error = "dnsmasq did not start: " + lab->Log();
    return lab;
  }

  std::string Log() const {
    std::ifstream in(dir + "/dnsmasq.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs this program's test `filter` inside the client namespace, bounded in time; gives its
  // exit status and output.
  std::pair<int, std::string> RunInClient(const std::string& filter) const {
    std::array<char, 4096> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return {-1, "readlink /proc/self/exe failed"};
    const std::string cmd = "timeout 100 ip netns exec " + client_ns + " env " + kChildEnv + "=" + client_if +
                            " LUNVO_DHCP_LAB_SILENT=" + silent_if + " " + std::string(self.data(), n) +
                            " --gtest_filter='" + filter + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {-1, "popen failed"};
    std::array<char, 4096> buf;
    while (size_t got = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), got);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  ~Lab() {
    dnsmasq_ = lunvo::testing::Process();  // stops it before its namespace goes
    if (!server_ns.empty()) sh("ip netns del " + server_ns);
    if (!client_ns.empty()) sh("ip netns del " + client_ns);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

private:
  Lab() = default;

  // Removes the namespaces of labs whose test process died before it could clean up.
  static void sweepStale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("lvdhcp-", 0) != 0 || name.size() < 10) continue;
      const size_t x = name.find('x', 8);
      if (x == std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(name.substr(8, x - 8).c_str()));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) sh("ip netns del " + name);
    }
  }
  lunvo::testing::Process dnsmasq_;
};

}  // namespace lunvo::component::dhcp::testing
