// The "masque" outbound against our CONNECT-IP server of the service's variant: the server
// forwards the tunnel's packets into a TUN device of this program's own network namespace,
// where nginx serves 1 MiB and socat echoes UDP.

#include "adapter/outbound/masque/masque.h"

#include <openssl/sha.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/base/base64.h"
#include "common/base/testing/testing.h"
#include "component/h3/capsule.h"
#include "component/h3/varint.h"
#include "testing/peers.h"
#include "transport/masque/masque_testing.h"
#include "transport/masque/service.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound {
namespace {

namespace fs = std::filesystem;
namespace mqt = transport::masque::masquetest;
using common::base::testing::Eventually;
using namespace std::chrono_literals;

// The whole program moves into a namespace of its own before any thread starts, so that the
// runtime's io threads, the servers, the TUN device and the test share one network.
struct OwnNetns {
  bool ok = false;
  OwnNetns() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
    ok = std::system("ip link set lo up") == 0;
  }
};
const OwnNetns gNetns;

constexpr const char* kServer4 = "10.77.0.1";  // the TUN side: nginx and socat answer here
constexpr uint16_t kEchoPort = 7777;

std::string Sha256Hex(std::string_view b) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

template <typename T>
T Await(Task<T> t, std::chrono::seconds limit = 90s) {
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], std::move(t), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

constant::MetadataPtr Meta(constant::NetWork net, const std::string& ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *IpAddr::Parse(ip);
  m->DstPort = port;
  return m;
}

Task<Result<std::string>> Fetch(constant::ProxyPtr proxy, std::string path) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  auto c = co_await proxy->DialContext(ctx, Meta(constant::NetWork::TCP, kServer4, 80));
  if (!c) co_return Fail(c.error());
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + kServer4 + "\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::string got;
  std::vector<std::byte> buf(65536);
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      if (r.error().Is(errors::EOF_())) break;
      co_return Fail(r.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)(*c)->Close();
  const auto head = got.find("\r\n\r\n");
  if (head == std::string::npos || !got.starts_with("HTTP/1.1 200")) co_return Fail("bad response: " + got.substr(0, 200));
  co_return got.substr(head + 4);
}

// One datagram to the echo (sent again while none comes back), the answer returned.
Task<Result<std::string>> UDPRoundTrip(constant::ProxyPtr proxy, std::string msg) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  auto pc = co_await proxy->ListenPacketContext(ctx, Meta(constant::NetWork::UDP, kServer4, kEchoPort));
  if (!pc) co_return Fail(pc.error());
  const auto to = Addr::Udp(AddrPort(*IpAddr::Parse(kServer4), kEchoPort));
  std::vector<std::byte> buf(2048);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w) co_return Fail(w.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) {
      (void)(*pc)->Close();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
    }
  }
  (void)(*pc)->Close();
  co_return Fail("no echo");
}

std::string B64(const std::string& der) { return EncodeBase64(std::string_view(der)); }

// nginx with /big (1 MiB of random bytes) and a socat UDP echo, on every address of the
// namespace, and a TUN device holding 10.77.0.1/24 that the test server forwards into.
class MasqueTest : public ::testing::TestWithParam<std::string> {
protected:
  static void SetUpTestSuite() {
    if (!gNetns.ok) return;
    for (const char* p : {"nginx", "socat"})
      if (!lunvo::testing::HaveProgram(p)) return;
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("masque{}", getpid()));
    fs::create_directories(*dir_ / "www");
    std::string big(1 << 20, '\0');
    std::mt19937_64 rng(69);
    for (auto& ch : big) ch = char(rng());
    std::ofstream(*dir_ / "www/big", std::ios::binary) << big;
    bigSha_ = new std::string(Sha256Hex(big));
    const std::string d = dir_->string();
    std::ofstream(*dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << d
                                        << "/error.log;\npid " << d
                                        << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                                        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
                                        << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d
                                        << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n  server {\n    listen 80;\n"
                                        << "    root " << d << "/www;\n  }\n}\n";
    tun_ = mqt::Tun::Open("mq0", *Prefix::Parse("10.77.0.1/24")).value_or(nullptr).release();
    if (!tun_) return;
    nginx_ = new lunvo::testing::Process({"nginx", "-p", d, "-c", d + "/nginx.conf"});
    socat_ = new lunvo::testing::Process({"socat", "-T5", fmt::format("UDP4-LISTEN:{},fork", kEchoPort), "PIPE"});
    ready_ = Eventually([] { return std::system("ss -ltn | grep -q ':80 '") == 0; }, 10s) &&
             Eventually([] { return std::system("ss -uln | grep -q ':7777 '") == 0; }, 10s);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete socat_;
    delete tun_;
    nginx_ = socat_ = nullptr;
    tun_ = nullptr;
    if (dir_) fs::remove_all(*dir_);
  }

  void SetUp() override {
    if (!gNetns.ok) GTEST_SKIP() << "needs root for a network namespace";
    if (!ready_) GTEST_SKIP() << "nginx, socat and a TUN device are needed (scripts/setup.sh installs the programs)";
  }

  // A server of the given options, its packets into the TUN device and the device's back. The
  // device's reader holds the server weakly: a server a test has dropped gets nothing more.
  std::shared_ptr<mqt::Server> StartServer(mqt::ServerOptions o) {
    auto s = mqt::Server::Start(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    std::shared_ptr<mqt::Server> srv(std::move(*s));
    srv->SetPacketSink([](std::vector<uint8_t> p) { tun_->Write(p); });
    tun_->SetSink([weak = std::weak_ptr<mqt::Server>(srv)](std::vector<uint8_t> p) {
      if (auto live = weak.lock()) live->Deliver(p);
    });
    return srv;
  }
  void TearDown() override {
    if (tun_) tun_->SetSink(nullptr);
  }

  mqt::ServerOptions Options() {
    mqt::ServerOptions o;
    o.serverKey = serverKey_;
    o.clientKey = clientKey_;
    o.assign = {{0, *Prefix::Parse("10.77.0.2/32")}};
    o.routes = transport::masque::ServiceRoutes();
    return o;
  }

  // The proxy map of an adapter to srv over the network of the test's parameter.
  YAML::Node Map(const mqt::Server& srv) {
    const bool h2 = GetParam() == "h2";
    const uint16_t port = h2 ? srv.H2Port() : srv.H3Port();
    YAML::Node m;
    m["type"] = "masque";
    m["name"] = "mq";
    m["server"] = "127.0.0.1";
    m["port"] = port;
    m["private-key"] = B64(mqt::PrivateKeyDer(clientKey_));
    m["public-key"] = B64(mqt::PublicKeyDer(serverKey_));
    m["ip"] = "10.77.0.2";
    m["uri"] = "https://127.0.0.1/";
    if (h2) m["network"] = "h2";
    // No "mtu": the stack's 1,280 is more than one QUIC datagram holds here (1,200 less the
    // stream and context ids), so over HTTP/3 the 1 MiB fetch also shows the TCP segments sized
    // to fit the tunnel.
    m["udp"] = true;
    return m;
  }

  std::shared_ptr<Masque> Adapter(const constant::ProxyPtr& p) {
    return std::dynamic_pointer_cast<Masque>(std::dynamic_pointer_cast<AutoCloseProxyAdapter>(p->Adapter())->Inner());
  }

  transport::masque::EcKey clientKey_ = mqt::NewEcKey();
  transport::masque::EcKey serverKey_ = mqt::NewEcKey();

  static inline fs::path* dir_ = nullptr;
  static inline std::string* bigSha_ = nullptr;
  static inline mqt::Tun* tun_ = nullptr;
  static inline lunvo::testing::Process* nginx_ = nullptr;
  static inline lunvo::testing::Process* socat_ = nullptr;
  static inline bool ready_ = false;
};

TEST_P(MasqueTest, FetchesOneMebibyteAndEchoesUdp) {
  RegisterMasque();
  auto srv = StartServer(Options());
  ASSERT_TRUE(srv);
  auto p = ParseProxy(Map(*srv));
  ASSERT_TRUE(p) << p.error().message();
  auto body = Await(Fetch(*p, "/big"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), 1u << 20);
  EXPECT_EQ(Sha256Hex(*body), *bigSha_);
  auto echo = Await(UDPRoundTrip(*p, "masque says hello"));
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, "masque says hello");
  // Both went through one tunnel, and the server checked the client's key.
  EXPECT_EQ(srv->Tunnels(), 1);
  EXPECT_EQ(srv->RefusedHandshakes(), 0);
  auto seen = srv->SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  if (GetParam() == "h2") {
    EXPECT_EQ(component::h2::HeaderValue(seen[0].head, "cf-connect-proto"), "cf-connect-ip");
  } else {
    // Extended CONNECT with the service's token, the service's settings, and the two routes
    // the client advertises once the tunnel is up.
    EXPECT_EQ(component::h2::HeaderValue(seen[0].head, ":protocol"), "cf-connect-ip");
    EXPECT_EQ(component::h2::HeaderValue(seen[0].head, ":path"), "/");
    EXPECT_EQ(component::h2::HeaderValue(seen[0].head, "capsule-protocol"), "?1");
    EXPECT_EQ(srv->ClientSettings(), transport::masque::ServiceClientSettings());
    EXPECT_EQ(srv->ClientRoutes(), transport::masque::ServiceRoutes());
  }
  EXPECT_EQ(Adapter(*p)->SessionsStarted(), 1);
}

// A session that ends (the server drops it, or a capsule announced past the bound) is torn
// down, and the next dial starts a new one on the same stack device.
TEST_P(MasqueTest, EndedSessionsRestartOnTheNextDial) {
  RegisterMasque();
  struct Case {
    const char* name;
    bool overLong;
  };
  for (const Case c : {Case{"server drops the tunnel", false}, Case{"over-long capsule", true}}) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    auto srv = StartServer(o);
    ASSERT_TRUE(srv);
    auto p = ParseProxy(Map(*srv));
    ASSERT_TRUE(p) << p.error().message();
    auto a = Adapter(*p);
    auto first = Await(Fetch(*p, "/big"));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(a->Running());
    if (c.overLong) {
      // The server's next bytes announce a capsule longer than the bound: the client ends the
      // tunnel from the header alone and abandons the stream.
      std::vector<uint8_t> bad{0x00};
      component::h3::AppendVarint(bad, component::h3::kMaxCapsuleValue + 1);
      srv->InjectRaw(bad);
    } else {
      srv->DropTunnels();
    }
    ASSERT_TRUE(Eventually([&] { return !a->Running(); }, 10s));
    if (c.overLong) EXPECT_TRUE(Eventually([&] { return srv->OpenTunnels() == 0; }, 10s));
    auto second = Await(Fetch(*p, "/big"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(Sha256Hex(*second), *bigSha_);
    EXPECT_EQ(a->SessionsStarted(), 2);
    EXPECT_EQ(srv->Tunnels(), 2);
  }
}

// The TLS pins: the server knows the client only by its key, the client the server only by its.
TEST_P(MasqueTest, KeysArePinnedBothWays) {
  RegisterMasque();
  struct Case {
    const char* name;
    bool otherClientKey;
    bool otherServerKey;
    bool skipVerify;
    const char* error;  // a text the failure holds; empty: the fetch works
  };
  const Case cases[] = {
      {"server pinned", false, false, false, ""},
      {"server of another key", false, true, false,
       "x509: no valid chains built: remote endpoint has a different public key than what we trust"},
      {"another key, check skipped", false, true, true, ""},
      {"client key not enrolled", true, false, false, "connect-ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    if (c.otherServerKey) o.serverKey = mqt::NewEcKey();
    if (c.otherClientKey) o.clientKey = mqt::NewEcKey();
    auto srv = StartServer(o);
    ASSERT_TRUE(srv);
    auto m = Map(*srv);
    if (c.skipVerify) m["skip-cert-verify"] = true;
    auto p = ParseProxy(m);
    ASSERT_TRUE(p) << p.error().message();
    auto body = Await(Fetch(*p, "/big"));
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(Sha256Hex(*body), *bigSha_);
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().message().find(c.error), std::string::npos) << body.error().message();
    EXPECT_EQ(srv->Tunnels(), 0);
    if (c.otherClientKey) EXPECT_GE(srv->RefusedHandshakes(), 1);
    EXPECT_FALSE(Adapter(*p)->Running());
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, MasqueTest, ::testing::Values("h2", "h3"),
                         [](const auto& info) { return info.param == "h2" ? std::string("Http2") : std::string("Http3"); });

TEST(MasqueOption, ConstructionChecks) {
  RegisterMasque();
  const auto client = mqt::NewEcKey();
  const auto server = mqt::NewEcKey();
  auto base = [&] {
    YAML::Node m;
    m["type"] = "masque";
    m["name"] = "m";
    m["server"] = "2001:db8::1";
    m["port"] = 443;
    m["private-key"] = B64(mqt::PrivateKeyDer(client));
    m["public-key"] = B64(mqt::PublicKeyDer(server));
    m["ip"] = "172.16.0.2";
    return m;
  };
  struct Bad {
    std::string key;
    std::string value;  // empty: the key is removed
    std::string err;    // the start of the message
  } bad[] = {
      {"private-key", "not base64!", "failed to decode private key: "},
      {"private-key", B64("junk"), "failed to parse private key: "},
      {"public-key", "%%%", "failed to decode public key: "},
      {"public-key", B64("junk"), "failed to parse public key: "},
      {"public-key", B64(mqt::PublicKeyDer(mqt::NewRsaKey())), "failed to assert public key as ECDSA"},
      {"ip", "", "missing local address"},
      {"ip", "10.0.0.300", "ip address parse error: "},
      {"ipv6", "fd00::zz", "ipv6 address parse error: "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto m = base();
    if (c.value.empty()) {
      m.remove(c.key);
    } else {
      m[c.key] = c.value;
    }
    auto p = ParseProxy(m);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with(c.err)) << p.error().message();
  }
  auto p = ParseProxy(base());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Masque);
  auto a = std::dynamic_pointer_cast<Masque>(std::dynamic_pointer_cast<AutoCloseProxyAdapter>((*p)->Adapter())->Inner());
  ASSERT_TRUE(a);
  // The service's own endpoint when none is named, ALPN for HTTP/3 by default.
  EXPECT_EQ(a->Uri(), "https://cloudflareaccess.com");
  EXPECT_EQ(a->TlsConfig().ServerName, "consumer-masque.cloudflareclient.com");
  EXPECT_EQ(a->TlsConfig().NextProtos, std::vector<std::string>{"h3"});
  EXPECT_TRUE(a->TlsConfig().VerifyConnection);
  auto m = base();
  m["network"] = "h2";
  m["sni"] = "vpn.example";
  m["uri"] = "https://vpn.example/masque";
  auto h2 = ParseProxy(m);
  ASSERT_TRUE(h2) << h2.error().message();
  auto b = std::dynamic_pointer_cast<Masque>(std::dynamic_pointer_cast<AutoCloseProxyAdapter>((*h2)->Adapter())->Inner());
  EXPECT_EQ(b->TlsConfig().NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ(b->TlsConfig().ServerName, "vpn.example");
  EXPECT_EQ(b->Uri(), "https://vpn.example/masque");
  // Nothing is connected at construction; a closed adapter refuses every dial.
  EXPECT_EQ(a->SessionsStarted(), 0);
  (void)a->Close();
  auto d = Await(a->DialContext(Context::Background(), Meta(constant::NetWork::TCP, "10.8.0.1", 80)), 10s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(errors::Canceled())) << d.error().message();
}

}  // namespace
}  // namespace lunvo::adapter::outbound
