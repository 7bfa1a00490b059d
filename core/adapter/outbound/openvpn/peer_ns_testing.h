#pragma once
// Test-only: Debian's openvpn 2.6 as a server in a network namespace of its own (TCP, subnet
// topology, tls-crypt, client certificates), reached over a veth link, with nginx (serving /big,
// 1 MiB of random bytes) and a socat UDP echo on port 7777 behind its tunnel address 10.8.0.1.
// The services listen on every address of the namespace, so they outlive a restart of the
// server (whose TUN, and 10.8.0.1 with it, goes away while it is down).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/peers.h"

namespace lunvo::adapter::outbound::testing {

class OpenVPNPeerNs {
public:
  static constexpr const char* kServer4 = "10.8.0.1";
  static constexpr uint16_t kEchoPort = 7777;

  static std::string Missing() {
    if (geteuid() != 0) return "needs root for a network namespace";
    for (const char* p : {"openvpn", "openssl", "socat", "nginx"})
      if (!lunvo::testing::HaveProgram(p)) return std::string(p) + " is installed by scripts/setup.sh";
    return {};
  }

  // index tells apart the namespaces one test process makes; seed picks the file's bytes.
  OpenVPNPeerNs(int index, uint32_t seed) {
    const unsigned slot = (unsigned(getpid()) * 4 + unsigned(index)) % 16000;
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(index);
    ns_ = "lov" + tag;
    veth_ = "vov" + std::to_string(getpid() % 100000) + "x" + std::to_string(index);
    dir_ = "/tmp/" + ns_;
    const std::string net = "10.237." + std::to_string(slot / 64) + ".";
    hostIp_ = net + std::to_string((slot % 64) * 4 + 1);
    peerIp_ = net + std::to_string((slot % 64) * 4 + 2);
    std::filesystem::create_directories(dir_ + "/www");
    std::string big(1 << 20, '\0');
    std::mt19937_64 rng(seed);
    for (auto& ch : big) ch = char(rng());
    std::ofstream(dir_ + "/www/big", std::ios::binary) << big;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(big.data()), big.size(), d);
    for (unsigned char c : d) bigSha_ += fmt::format("{:02x}", c);
    const std::string in = "ip netns exec " + ns_ + " ";
    ok_ = sh("ip netns add " + ns_ + " && ip link add " + veth_ + " type veth peer name " + veth_ + "p && ip link set " +
             veth_ + "p netns " + ns_ + " && ip addr add " + hostIp_ + "/30 dev " + veth_ + " && ip link set " + veth_ +
             " up && " + in + "ip addr add " + peerIp_ + "/30 dev " + veth_ + "p && " + in + "ip link set " + veth_ +
             "p up && " + in + "ip link set lo up") == 0;
    ok_ = ok_ && makeKeys() && StartServer() && startServices();
  }
  ~OpenVPNPeerNs() {
    StopServer();
    nginx_ = {};
    udp_ = {};
    sh("ip netns del " + ns_ + " 2>/dev/null; ip link del " + veth_ + " 2>/dev/null; rm -rf " + dir_);
  }
  OpenVPNPeerNs(const OpenVPNPeerNs&) = delete;
  OpenVPNPeerNs& operator=(const OpenVPNPeerNs&) = delete;

  bool Ok() const { return ok_; }

  // The server, started afresh each time with the same keys, up once it says so.
  bool StartServer() {
    std::ofstream(dir_ + "/server.conf")
        << "mode server\ntls-server\nproto tcp-server\nlocal " << peerIp_ << "\nport 1194\ndev tun\ntopology subnet\n"
        << "server 10.8.0.0 255.255.255.0\nca ca.crt\ncert server.crt\nkey server.key\ndh none\ntls-crypt tc.key\n"
        << "data-ciphers AES-256-GCM\nkeepalive 2 10\nverb 3\n";
    std::filesystem::remove(dir_ + "/server.log");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int fd = ::open("server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      // A restart happens while the test holds connections: the server keeps none of them open.
      close_range(3, ~0U, 0);
      execlp("timeout", "timeout", "300", "ip", "netns", "exec", ns_.c_str(), "openvpn", "--config", "server.conf", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (Log().find("Initialization Sequence Completed") != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
  // Ends the server (SIGTERM to the timeout that bounds it is passed on) and waits for it.
  void StopServer() {
    lunvo::testing::EndProcess(pid_);
    pid_ = -1;
  }
  bool RestartServer() {
    StopServer();
    return StartServer();
  }

  // The proxy map of an adapter to this server, as one line of JSON (which YAML reads).
  std::string ProxyYaml(const std::string& name) const {
    nlohmann::ordered_json m{{"name", name},
                             {"type", "openvpn"},
                             {"server", peerIp_},
                             {"port", 1194},
                             {"proto", "tcp"},
                             {"cipher", "AES-256-GCM"},
                             {"ca", read("ca.crt")},
                             {"cert", read("client.crt")},
                             {"key", read("client.key")},
                             {"tls-crypt", read("tc.key")},
                             {"udp", true}};
    return m.dump();
  }
  const std::string& BigSha() const { return bigSha_; }
  const std::string& Ns() const { return ns_; }
  std::string Log() const { return read("server.log"); }

private:
  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
  std::string read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  bool makeKeys() {
    const std::string script =
        "set -e; cd " + dir_ +
        "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.crt"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr 2>/dev/null"
        "; printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyEncipherment\\n' > ext"
        "; openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
        " -out server.crt 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key -out client.csr 2>/dev/null"
        "; printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n' > cext"
        "; openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile cext"
        " -out client.crt 2>/dev/null"
        "; openvpn --genkey tls-crypt tc.key";
    return sh("bash -c \"" + script + "\"") == 0;
  }

  bool waitFor(const std::string& ssArgs, const std::string& pattern) {
    for (int i = 0; i < 50; ++i) {
      if (sh("ip netns exec " + ns_ + " ss " + ssArgs + " | grep -qF '" + pattern + "'") == 0) return true;
      usleep(100000);
    }
    return false;
  }

  bool startServices() {
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir_ << "/error.log;\npid " << dir_
         << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  client_body_temp_path " << dir_
         << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path "
         << dir_ << "/uwsgi;\n  scgi_temp_path " << dir_ << "/scgi;\n  server {\n    listen 80;\n    root " << dir_
         << "/www;\n  }\n}\n";
    conf.close();
    auto in = [this](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
      return lunvo::testing::Process(argv);
    };
    nginx_ = in({"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"});
    udp_ = in({"socat", "-T5", "UDP4-LISTEN:" + std::to_string(kEchoPort) + ",fork", "PIPE"});
    return waitFor("-ltn", "0.0.0.0:80") && waitFor("-uln", "0.0.0.0:" + std::to_string(kEchoPort));
  }

  std::string ns_, veth_, dir_, hostIp_, peerIp_, bigSha_;
  pid_t pid_ = -1;
  lunvo::testing::Process nginx_, udp_;
  bool ok_ = false;
};

}  // namespace lunvo::adapter::outbound::testing
