#pragma once
// Test-only: a WireGuard peer in a network namespace of its own: Debian's wireguard-go on a
// kernel TUN, with nginx (serving /big, 1 MiB of random bytes, and the same at 200 KiB/s as
// /slow), a socat UDP echo on port 7000 and dnsmasq ("web.wg.test" is the peer) on the tunnel
// addresses behind it. The tunnel's
// addresses are the same in every namespace (10.234.0.1 and fd77::1 the peer, .2 and ::2 ours);
// each namespace has its own underlay link, its own keys and its own file.

#include <unistd.h>

#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "adapter/outbound/testing/roundtrip.h"
#include "common/base/base64.h"
#include "testing/peers.h"
#include "transport/wireguard/noise.h"

namespace lunvo::adapter::outbound::testing {

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string Sha256Hex(const std::vector<std::byte>& b) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  std::string s;
  for (unsigned char c : d) s += fmt::format("{:02x}", c);
  return s;
}

class WireGuardPeerNs {
public:
  static constexpr const char* kPeer4 = "10.234.0.1";
  static constexpr const char* kOurs4 = "10.234.0.2";
  static constexpr const char* kPeer6 = "fd77::1";
  static constexpr const char* kOurs6 = "fd77::2";

  // Why the peer cannot be made here, or empty when it can.
  static std::string Missing() {
    if (geteuid() != 0) return "needs root for a network namespace";
    for (const char* p : {"wireguard-go", "wg", "socat", "nginx", "dnsmasq"})
      if (!lunvo::testing::HaveProgram(p)) return std::string(p) + " is installed by scripts/setup.sh";
    return {};
  }

  // index tells apart the namespaces one test process makes.
  explicit WireGuardPeerNs(int index) {
    const unsigned slot = (unsigned(getpid()) * 4 + unsigned(index)) % 16000;
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(index);
    ns_ = "lwa" + tag;
    veth_ = "vwa" + std::to_string(getpid() % 100000) + "x" + std::to_string(index);
    tunIf_ = "twa" + tag;
    dir_ = "/tmp/" + ns_;
    const std::string net = "10.236." + std::to_string(slot / 64) + ".";
    hostIp_ = net + std::to_string((slot % 64) * 4 + 1);
    peerIp_ = net + std::to_string((slot % 64) * 4 + 2);
    ourPriv_ = transport::wireguard::GeneratePrivate();
    peerPriv_ = transport::wireguard::GeneratePrivate();
    psk_ = transport::wireguard::GeneratePrivate();
    std::filesystem::create_directories(dir_ + "/www");
    body_ = RandomBytes(1 << 20, 100 + uint32_t(index));
    std::ofstream(dir_ + "/www/big", std::ios::binary).write(reinterpret_cast<const char*>(body_.data()), long(body_.size()));
    std::ofstream(dir_ + "/key") << b64(peerPriv_) << "\n";
    std::ofstream(dir_ + "/psk") << b64(psk_) << "\n";
    const std::string in = "ip netns exec " + ns_ + " ";
    ok_ = Sh("ip netns add " + ns_ + " && ip link add " + veth_ + " type veth peer name " + veth_ + "p" + " && ip link set " +
             veth_ + "p netns " + ns_ + " && ip addr add " + hostIp_ + "/30 dev " + veth_ + " && ip link set " + veth_ +
             " up && " + in + "ip addr add " + peerIp_ + "/30 dev " + veth_ + "p && " + in + "ip link set " + veth_ +
             "p up && " + in + "ip link set lo up") == 0;
    ok_ = ok_ && StartPeer();
    ok_ = ok_ && startServices();
  }
  ~WireGuardPeerNs() {
    dns_ = {};
    udp4_ = {};
    udp6_ = {};
    nginx_ = {};
    wg_ = {};
    Sh("ip netns del " + ns_ + " 2>/dev/null; ip link del " + veth_ + " 2>/dev/null; rm -rf " + dir_);
  }
  WireGuardPeerNs(const WireGuardPeerNs&) = delete;
  WireGuardPeerNs& operator=(const WireGuardPeerNs&) = delete;

  bool Ok() const { return ok_; }

  // wireguard-go with a fresh TUN (the same keys every time), addressed and up.
  bool StartPeer() {
    const std::string in = "ip netns exec " + ns_ + " ";
    wg_ = lunvo::testing::Process({"ip", "netns", "exec", ns_, "env", "WG_PROCESS_FOREGROUND=1",
                                   "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", tunIf_});
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
      up = Sh(in + "ip link show " + tunIf_ + " >/dev/null 2>&1") == 0;
      if (!up) usleep(100000);
    }
    if (!up) return false;
    return Sh(in + "wg set " + tunIf_ + " private-key " + dir_ + "/key listen-port 51820 peer " + OurPublicB64() +
              " preshared-key " + dir_ + "/psk allowed-ips " + kOurs4 + "/32," + kOurs6 + "/128 && " + in +
              "ip addr add " + kPeer4 + "/24 dev " + tunIf_ + " && " + in + "ip -6 addr add " + kPeer6 + "/64 dev " +
              tunIf_ + " nodad && " + in + "ip link set " + tunIf_ + " up") == 0;
  }
  // Kills wireguard-go: its TUN, and the services' addresses on it, go with it.
  void StopPeer() { wg_ = {}; }
  // A restarted peer needs the services bound again to its new TUN's addresses.
  bool RestartPeer() {
    dns_ = {};
    udp4_ = {};
    udp6_ = {};
    nginx_ = {};
    StopPeer();
    for (int i = 0; i < 50 && Sh("ip netns exec " + ns_ + " ip link show " + tunIf_ + " >/dev/null 2>&1") == 0; ++i)
      usleep(100000);
    return StartPeer() && startServices();
  }

  // The proxy map of an adapter to this peer; extra holds more "key: value" pairs.
  std::string ProxyYaml(const std::string& name, const std::string& extra = "") const {
    return fmt::format(
        "{{name: {}, type: wireguard, server: {}, port: 51820, ip: {}, ipv6: {}, private-key: \"{}\", "
        "public-key: \"{}\", pre-shared-key: \"{}\", udp: true{}}}",
        name, peerIp_, kOurs4, kOurs6, b64(ourPriv_), b64(transport::wireguard::PublicFromPrivate(peerPriv_)), b64(psk_),
        extra.empty() ? "" : ", " + extra);
  }
  std::string OurPublicB64() const { return b64(transport::wireguard::PublicFromPrivate(ourPriv_)); }
  std::string BigSha() const { return Sha256Hex(body_); }
  const std::string& Ns() const { return ns_; }
  const std::string& PeerIp() const { return peerIp_; }
  const std::string& Dir() const { return dir_; }
  const std::string& TunIf() const { return tunIf_; }

private:
  static std::string b64(const transport::wireguard::Key& k) { return EncodeBase64(std::span<const uint8_t>(k)); }

  bool waitFor(const std::string& ssArgs, const std::string& pattern) {
    for (int i = 0; i < 50; ++i) {
      if (Sh("ip netns exec " + ns_ + " ss " + ssArgs + " | grep -qF '" + pattern + "'") == 0) return true;
      usleep(100000);
    }
    return false;
  }

  bool startServices() {
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir_ << "/error.log;\npid " << dir_
         << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  client_body_temp_path " << dir_
         << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path "
         << dir_ << "/uwsgi;\n  scgi_temp_path " << dir_ << "/scgi;\n  server {\n    listen " << kPeer4 << ":80;\n    listen ["
         << kPeer6 << "]:80;\n    root " << dir_ << "/www;\n    location = /slow {\n      alias " << dir_
         << "/www/big;\n      limit_rate 200k;\n    }\n  }\n}\n";
    conf.close();
    auto in = [this](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
      return lunvo::testing::Process(argv);
    };
    nginx_ = in({"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"});
    udp4_ = in({"socat", "-T5", std::string("UDP4-LISTEN:7000,bind=") + kPeer4 + ",fork", "PIPE"});
    udp6_ = in({"socat", "-T5", std::string("UDP6-LISTEN:7000,bind=[") + kPeer6 + "],fork", "PIPE"});
    dns_ = in({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
               std::string("--listen-address=") + kPeer4, "--bind-interfaces",
               std::string("--address=/web.wg.test/") + kPeer4, "--pid-file=" + dir_ + "/dnsmasq.pid"});
    return waitFor("-ltn", std::string(kPeer4) + ":80") && waitFor("-uln", std::string(kPeer4) + ":7000") &&
           waitFor("-uln", std::string(kPeer6) + "]:7000") && waitFor("-uln", std::string(kPeer4) + ":53");
  }

  std::string ns_, veth_, tunIf_, dir_, hostIp_, peerIp_;
  transport::wireguard::Key ourPriv_{}, peerPriv_{}, psk_{};
  std::vector<std::byte> body_;
  lunvo::testing::Process wg_, nginx_, udp4_, udp6_, dns_;
  bool ok_ = false;
};

}  // namespace lunvo::adapter::outbound::testing
