// LunvoCore with three layer-3 proxies at once: two "wireguard" proxies to two wireguard-go
// peers whose tunnels use the same addresses (10.234.0.1 / fd77::1 the peer, .2 / ::2 ours) and
// one "openvpn" proxy to an openvpn server, each peer in a namespace of its own with nginx and a
// UDP echo behind it. The rules send 10.234.0.0/24 to the first WireGuard proxy, fd77::/64 to the
// second and 10.8.0.0/24 to OpenVPN; both WireGuard peers serve their own file on both their
// addresses, so a packet that reached the wrong stack or the wrong peer shows as the other file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "adapter/outbound/openvpn/peer_ns_testing.h"
#include "adapter/outbound/wireguard/peer_ns_testing.h"
#include "cmd/process_fixture.h"

namespace {

using namespace lunvo::cmd::coretest;
using lunvo::adapter::outbound::testing::OpenVPNPeerNs;
using lunvo::adapter::outbound::testing::WireGuardPeerNs;

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned int i = 0; i < len; ++i) s += fmt::format("{:02x}", md[i]);
  return s;
}

void setTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const std::vector<uint8_t>& b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool recvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One datagram through the SOCKS5 UDP relay of the mixed port to ip:port, the answer's payload
// returned (a few tries: the first datagram may meet a tunnel still handshaking).
std::optional<std::string> socksUdpEcho(uint16_t mixed, const std::string& ip, uint16_t port, const std::string& msg) {
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  setTimeout(tcp, 10);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  proxy.sin_port = htons(mixed);
  std::optional<std::string> out;
  uint8_t reply[10];
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 || !sendAll(tcp, {5, 1, 0}) ||
      !recvAll(tcp, reply, 2) || reply[0] != 5 || reply[1] != 0 || !sendAll(tcp, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}) ||
      !recvAll(tcp, reply, 10) || reply[1] != 0 || reply[3] != 1) {
    ::close(tcp);
    return out;
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply + 4, 4);
  std::memcpy(&relay.sin_port, reply + 8, 2);
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<uint8_t> dgram{0, 0, 0};
  uint8_t addr[16];
  if (::inet_pton(AF_INET, ip.c_str(), addr) == 1) {
    dgram.push_back(1);
    dgram.insert(dgram.end(), addr, addr + 4);
  } else {
    ::inet_pton(AF_INET6, ip.c_str(), addr);
    dgram.push_back(4);
    dgram.insert(dgram.end(), addr, addr + 16);
  }
  dgram.push_back(uint8_t(port >> 8));
  dgram.push_back(uint8_t(port));
  dgram.insert(dgram.end(), msg.begin(), msg.end());
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  setTimeout(udp, 2);
  for (int attempt = 0; attempt < 8 && !out; ++attempt) {
    ::sendto(udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    uint8_t buf[2048];
    const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    if (n < 10) continue;
    const size_t head = buf[3] == 1 ? 10 : buf[3] == 4 ? 22 : size_t(n);
    if (size_t(n) < head) continue;
    std::string got(reinterpret_cast<char*>(buf) + head, size_t(n) - head);
    // A retry sent while the first datagram was still on its way reaches the same echo child,
    // whose pipe may hand both back in one datagram: that is still the echo of this message.
    std::string repeated;
    while (!msg.empty() && repeated.size() < got.size()) repeated += msg;
    if (repeated == got) got = msg;
    out = std::move(got);
  }
  ::close(udp);
  ::close(tcp);
  return out;
}

// GET url through the mixed port as a SOCKS5 proxy; the body's SHA-256, or the error.
std::string fetchSha(uint16_t mixed, const std::string& url, const std::string& dir, const std::string& tag) {
  const std::string file = dir + "/" + tag + ".bin";
  std::filesystem::remove(file);
  const std::string cmd =
      fmt::format("timeout 90 curl -sS --fail -g --max-time 60 --socks5 127.0.0.1:{} -o {} '{}' 2>{}.err", mixed, file, url, file);
  if (std::system(cmd.c_str()) != 0) return "curl failed: " + Core::readFile(file + ".err");
  return sha256(Core::readFile(file));
}

struct Way {
  std::string name;  // the proxy
  std::string url;
  std::string echoIp;
  uint16_t echoPort;
  std::string wantSha;
};

// Every fetch and every echo at the same time; the results checked after all have ended.
void expectAllAtOnce(uint16_t mixed, const std::vector<Way>& ways, const std::string& dir, const std::string& round,
                     const std::vector<std::pair<std::string, std::string>>& shaOwners) {
  std::vector<std::string> shas(ways.size());
  std::vector<std::optional<std::string>> echoes(ways.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ways.size(); ++i) {
    threads.emplace_back([&, i] { shas[i] = fetchSha(mixed, ways[i].url, dir, round + ways[i].name); });
    threads.emplace_back([&, i] {
      echoes[i] = socksUdpEcho(mixed, ways[i].echoIp, ways[i].echoPort, "ping " + ways[i].name + " " + round);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(round + ": " + ways[i].name);
    std::string owner = "no peer";
    for (const auto& [name, sha] : shaOwners)
      if (sha == shas[i]) owner = name;
    EXPECT_EQ(shas[i], ways[i].wantSha) << "the body is the file of " << owner;
    EXPECT_EQ(echoes[i].value_or("<no UDP echo>"), "ping " + ways[i].name + " " + round);
  }
}

TEST(CoreLayer3, TwoWireGuardAndOneOpenVPNAtOnce) {
  if (auto why = WireGuardPeerNs::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = OpenVPNPeerNs::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (!lunvo::testing::HaveProgram("curl")) GTEST_SKIP() << "curl is installed by scripts/setup.sh";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun for the peers";

  WireGuardPeerNs wgA(0), wgB(1);
  ASSERT_TRUE(wgA.Ok()) << "wireguard-go peer A did not start";
  ASSERT_TRUE(wgB.Ok()) << "wireguard-go peer B did not start";
  OpenVPNPeerNs ov(2, 4242);
  ASSERT_TRUE(ov.Ok()) << "openvpn server did not start:\n" << ov.Log();
  ASSERT_NE(wgA.BigSha(), wgB.BigSha());

  const std::string home = Core::makeTempDir();
  std::filesystem::create_directories(home + "/profiles");
  std::ofstream(home + "/profiles/l3.yaml") << "proxies:\n  - " << wgA.ProxyYaml("wg-a") << "\n  - " << wgB.ProxyYaml("wg-b")
                                            << "\n  - " << ov.ProxyYaml("ovpn") << "\n"
                                            << "rules:\n  - IP-CIDR," << WireGuardPeerNs::kPeer4 << "/24,wg-a,no-resolve\n"
                                            << "  - IP-CIDR6," << WireGuardPeerNs::kPeer6 << "/64,wg-b,no-resolve\n"
                                            << "  - IP-CIDR,10.8.0.0/24,ovpn,no-resolve\n  - MATCH,REJECT\n";

  App app = App::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  ASSERT_EQ(app.Call("initTarvo", home), Json(true));
  const uint16_t mixed = lunvo::testing::FreePort(false);
  Json params{{"profile-id", "l3"}, {"config", {{"mixed-port", mixed}, {"mode", "rule"}, {"log-level", "info"}}}, {"params", Json::object()}};
  ASSERT_NO_FATAL_FAILURE(StartListeners(app, params, mixed));

  const std::vector<Way> ways{
      {"wg-a", fmt::format("http://{}/big", WireGuardPeerNs::kPeer4), WireGuardPeerNs::kPeer4, 7000, wgA.BigSha()},
      {"wg-b", fmt::format("http://[{}]/big", WireGuardPeerNs::kPeer6), WireGuardPeerNs::kPeer6, 7000, wgB.BigSha()},
      {"ovpn", fmt::format("http://{}/big", OpenVPNPeerNs::kServer4), OpenVPNPeerNs::kServer4, OpenVPNPeerNs::kEchoPort,
       ov.BigSha()},
  };
  const std::vector<std::pair<std::string, std::string>> owners{
      {"wg-a", wgA.BigSha()}, {"wg-b", wgB.BigSha()}, {"ovpn", ov.BigSha()}};
  expectAllAtOnce(mixed, ways, home, "first", owners);
  ASSERT_FALSE(HasFailure()) << "core output:\n" << core.Stdout() << core.Stderr() << "\nopenvpn:\n" << ov.Log();

  // The OpenVPN session ends with its server; the next fetch through it dials a new one, and
  // the WireGuard proxies are untouched by it.
  ASSERT_TRUE(ov.RestartServer()) << ov.Log();
  expectAllAtOnce(mixed, ways, home, "second", owners);
  ASSERT_FALSE(HasFailure()) << "core output:\n" << core.Stdout() << core.Stderr() << "\nopenvpn:\n" << ov.Log();

  ASSERT_NO_FATAL_FAILURE(ExpectExitOnClose(app, core));
  std::filesystem::remove_all(home);
}

}  // namespace
