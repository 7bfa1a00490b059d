#pragma once
// What the VMess and Trojan server tests share: a 1 MiB file behind nginx, its digest, a fetch
// of it over any stream, a v2ray client started from a JSON configuration, and a UDP round trip
// through a local port. Test-only (header only, included by the tests).

#include <openssl/sha.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <yaml-cpp/yaml.h>

#include "common/base/netconn.h"
#include "common/structure/structure.h"
#include "constant/metadata.h"
#include "common/net/read_full.h"
#include "testing/peers.h"

namespace lunvo::listener::servertest {

inline std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (auto c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

struct Site {
  lunvo::testing::Nginx nginx;
  std::string digest;
  static Site Start() { return StartWith(""); }
  // The same site with more lines in its server block (a second, TLS listener...).
  static Site StartWith(const std::string& serverBody) {
    Site s{serverBody.empty() ? lunvo::testing::Nginx::Start() : lunvo::testing::Nginx::StartWith(serverBody), ""};
    if (s.nginx.port == 0) return s;
    std::string body(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : body) c = char(rng());
    std::ofstream(s.nginx.prefix + "/www/1m.bin", std::ios::binary) << body;
    s.digest = Sha256(body);
    return s;
  }
};

// Sends an HTTP/1.0 request for /1m.bin on c and gives the body's digest ("" on failure).
inline Task<std::string> FetchDigest(NetConn* c) {
  const std::string req = "GET /1m.bin HTTP/1.0\r\nHost: x\r\n\r\n";
  auto w = co_await c->Write(std::as_bytes(std::span(req)));
  if (!w) co_return std::string("write: ") + w.error().message();
  std::string all;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto at = all.find("\r\n\r\n");
  if (at == std::string::npos) co_return std::string("no response head, got ") + std::to_string(all.size());
  co_return Sha256(std::string_view(all).substr(at + 4));
}

// The port of an "ip:port" address.
inline uint16_t PortOf(const std::string& addr) { return uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// One of our outbound adapters, from a proxy map written as one line of YAML; make builds it
// from the decoded option record.
template <typename Option, typename Make>
auto OutboundFromYaml(const std::string& yaml, Make make) -> decltype(make(std::declval<const Option&>())) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  Option o;
  if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
  return make(o);
}

// Dials 127.0.0.1:site through an outbound adapter and gives the digest of the fetched file.
template <typename Adapter>
Task<std::string> FetchThrough(std::shared_ptr<Adapter> a, uint16_t site) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = site;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return "dial: " + c.error().message();
  auto d = co_await FetchDigest(c->get());
  (void)(*c)->Close();
  co_return d;
}

// Sends payload to 127.0.0.1:port over UDP and gives what comes back within 5 s.
inline std::string UdpRoundTrip(uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A first datagram may arrive before the client's relay is ready: try a few times.
  for (int i = 0; i < 5 && got.empty(); ++i) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[2048];
    timeval shortTv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortTv, sizeof shortTv);
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

// A v2ray client run with the given JSON configuration from a temporary file.
struct V2ray {
  lunvo::testing::Process proc;
  std::string dir;
  static V2ray Start(const std::string& json) {
    V2ray v;
    char tmpl[] = "/tmp/lunvo-v2ray-XXXXXX";
    v.dir = ::mkdtemp(tmpl);
    std::ofstream(v.dir + "/config.json") << json;
    v.proc = lunvo::testing::Process({"timeout", "120", "v2ray", "-config", v.dir + "/config.json"});
    return v;
  }
  ~V2ray() {
    proc = lunvo::testing::Process();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  V2ray() = default;
  V2ray(V2ray&&) = default;
};

// The v2ray client's two inbounds: TCP to the site and UDP to the echo, through its outbound.
inline std::string V2rayClientConfig(uint16_t tcpPort, uint16_t sitePort, uint16_t udpPort, uint16_t echoPort,
                                     const std::string& outbound) {
  return fmt::format(R"({{"log":{{"loglevel":"warning"}},
 "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}},
             {{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"udp"}}}}],
 "outbounds":[{}]}})",
                     tcpPort, sitePort, udpPort, echoPort, outbound);
}

}  // namespace lunvo::listener::servertest
