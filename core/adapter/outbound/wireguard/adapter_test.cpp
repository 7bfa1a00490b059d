// The "wireguard" outbound built from proxy maps, end to end against Debian's wireguard-go in
// network namespaces this test makes: 1 MiB fetched from nginx behind the peer over IPv4 and
// IPv6 tunnel addresses (SHA-256 checked), UDP round trips to a socat echo, a fetch that spans
// several rekeys, a peer restart, DNS through the tunnel, and two adapters fetching at once.

#include "adapter/outbound/wireguard/adapter.h"

#include <gtest/gtest.h>

#include <future>

#include "adapter/outbound/wireguard/peer_ns_testing.h"
#include "adapter/parser.h"
#include "dns/config.h"
#include "testing/log_capture.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using testing::WireGuardPeerNs;

template <typename T>
T within(Task<T> t, std::chrono::seconds limit = 60s) {
  auto f = asio::co_spawn(DefaultRuntime().executor(), std::move(t), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

constant::MetadataPtr meta(constant::NetWork net, std::string ip, uint16_t port, std::string host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  if (!ip.empty()) m->DstIP = *IpAddr::Parse(ip);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

struct Response {
  std::string head;
  std::vector<std::byte> body;
};

// GET path over a connection through the adapter, read to the end.
Task<Result<Response>> fetch(constant::ProxyAdapterPtr p, constant::MetadataPtr m, std::string path) {
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 40s);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::vector<std::byte> all;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      if (r.error().Is(errors::EOF_())) break;
      co_return Fail(r.error());
    }
    if (*r == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + long(*r));
  }
  (void)(*c)->Close();
  const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) co_return Fail("no response head");
  Response out;
  out.head = std::string(text.substr(0, end));
  out.body.assign(all.begin() + long(end + 4), all.end());
  co_return out;
}

// One datagram to the echo and its answer, a few tries (the first may wait for the handshake).
Task<Result<std::string>> udpEcho(constant::ProxyAdapterPtr p, constant::MetadataPtr m, std::string msg) {
  auto pc = co_await p->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return Fail(pc.error());
  const Addr to = Addr::Udp(AddrPort(m->DstIP, m->DstPort));
  Result<std::string> out = Fail("no echo");
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w) {
      out = Fail(w.error());
      break;
    }
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    std::vector<std::byte> buf(4096);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) {
      out = std::string(reinterpret_cast<const char*>(buf.data()), r->first);
      break;
    }
  }
  (void)(*pc)->Close();
  co_return out;
}

class WireGuardOutbound : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    RegisterWireGuard();
    // DNS through the tunnel: plain UDP nameservers, each sending through the adapter.
    layer3::SetOwnResolverBuilder([](const std::vector<std::string>& servers, constant::ProxyAdapterPtr via,
                                     bool ipv6) -> Result<component::resolver::ResolverPtr> {
      dns::Config cfg;
      for (const auto& s : servers) {
        dns::NameServer ns;
        ns.Net = "udp";
        ns.Addr = s + ":53";
        ns.ProxyAdapter = via;
        cfg.Main.push_back(std::move(ns));
      }
      cfg.IPv6 = ipv6;
      return component::resolver::ResolverPtr(dns::NewResolver(cfg).Main);
    });
  }
  void SetUp() override {
    if (auto why = WireGuardPeerNs::Missing(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (auto& p : proxies_)
      if (p) (void)p->Close();
  }

  std::unique_ptr<WireGuardPeerNs> peer(int index) {
    auto p = std::make_unique<WireGuardPeerNs>(index);
    EXPECT_TRUE(p->Ok()) << "peer namespace " << index;
    return p;
  }
  constant::ProxyPtr parse(const std::string& yaml) {
    auto p = ParseProxy(YAML::Load(yaml));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    proxies_.push_back(*p);
    return *p;
  }
  static std::shared_ptr<WireGuard> raw(const constant::ProxyPtr& p) {
    auto a = p->Adapter();
    if (auto ac = std::dynamic_pointer_cast<AutoCloseProxyAdapter>(a)) a = ac->Inner();
    auto w = std::dynamic_pointer_cast<WireGuard>(a);
    EXPECT_NE(w, nullptr);
    return w;
  }
  static transport::wireguard::Timers shortTimers() {
    transport::wireguard::Timers t;
    t.rekey_after = 1500ms;
    t.keepalive = 1000ms;
    t.rekey_timeout = 1000ms;
    t.rekey_attempt = 20000ms;
    return t;
  }
  // The 1 MiB file through p to addr, its digest compared with the peer's.
  void expectBig(const constant::ProxyAdapterPtr& p, const WireGuardPeerNs& peer, const std::string& ip,
                 const std::string& path = "/big") {
    auto r = within(fetch(p, meta(constant::NetWork::TCP, ip, 80), path));
    ASSERT_TRUE(r) << ip << ": " << r.error().message();
    EXPECT_TRUE(r->head.starts_with("HTTP/1.1 200")) << r->head;
    EXPECT_EQ(r->body.size(), 1u << 20);
    EXPECT_EQ(testing::Sha256Hex(r->body), peer.BigSha()) << ip;
  }

  std::vector<constant::ProxyPtr> proxies_;
};

TEST_F(WireGuardOutbound, FetchAndUdpOverIPv4AndIPv6) {
  auto peer0 = peer(0);
  ASSERT_TRUE(peer0->Ok());
  auto p = parse(peer0->ProxyYaml("wg-a", "mtu: 1420"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type(), constant::AdapterType::WireGuard);
  EXPECT_EQ(p->Addr(), peer0->PeerIp() + ":51820");
  EXPECT_TRUE(p->SupportUDP());
  EXPECT_EQ(raw(p)->Engine(), nullptr) << "nothing starts before the first dial";

  expectBig(p, *peer0, WireGuardPeerNs::kPeer4);
  expectBig(p, *peer0, WireGuardPeerNs::kPeer6);
  for (const char* ip : {WireGuardPeerNs::kPeer4, WireGuardPeerNs::kPeer6}) {
    const std::string msg = std::string("datagram to ") + ip + std::string(1000, '.');
    auto r = within(udpEcho(p, meta(constant::NetWork::UDP, ip, 7000), msg));
    ASSERT_TRUE(r) << ip << ": " << r.error().message();
    EXPECT_EQ(*r, msg) << ip;
  }
  ASSERT_NE(raw(p)->Engine(), nullptr);
  EXPECT_EQ(raw(p)->Engine()->Stats(0)->handshakes, 1u) << "one session carries everything";

  // Closed: the engine is gone and dials fail.
  ASSERT_TRUE(p->Close());
  auto after = within(fetch(p, meta(constant::NetWork::TCP, WireGuardPeerNs::kPeer4, 80), "/big"));
  EXPECT_FALSE(after);
}

// A fetch slowed down to take several rekey periods goes on over the new sessions.
TEST_F(WireGuardOutbound, FetchSpanningRekeys) {
  auto peer0 = peer(0);
  ASSERT_TRUE(peer0->Ok());
  auto p = parse(peer0->ProxyYaml("wg-rekey"));
  ASSERT_TRUE(p);
  raw(p)->SetTimers(shortTimers());
  expectBig(p, *peer0, WireGuardPeerNs::kPeer4, "/slow");
  EXPECT_GE(raw(p)->Engine()->Stats(0)->handshakes, 3u);
  expectBig(p, *peer0, WireGuardPeerNs::kPeer6);
}

// wireguard-go killed and started again with the same keys knows no session: the next fetch
// and datagram work over a new handshake.
TEST_F(WireGuardOutbound, PeerRestart) {
  auto peer0 = peer(0);
  ASSERT_TRUE(peer0->Ok());
  auto p = parse(peer0->ProxyYaml("wg-restart"));
  ASSERT_TRUE(p);
  raw(p)->SetTimers(shortTimers());
  expectBig(p, *peer0, WireGuardPeerNs::kPeer4);
  const auto before = raw(p)->Engine()->Stats(0)->handshakes;
  ASSERT_TRUE(peer0->RestartPeer());
  expectBig(p, *peer0, WireGuardPeerNs::kPeer4);
  auto r = within(udpEcho(p, meta(constant::NetWork::UDP, WireGuardPeerNs::kPeer4, 7000), "after restart"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "after restart");
  EXPECT_GT(raw(p)->Engine()->Stats(0)->handshakes, before);
}

// With "remote-dns-resolve" the name only the peer's dnsmasq knows resolves through the tunnel,
// for TCP dials and for UDP destinations.
TEST_F(WireGuardOutbound, RemoteDnsResolve) {
  auto peer0 = peer(0);
  ASSERT_TRUE(peer0->Ok());
  auto p = parse(peer0->ProxyYaml("wg-dns", std::string("remote-dns-resolve: true, dns: [") + WireGuardPeerNs::kPeer4 + "]"));
  ASSERT_TRUE(p);
  ASSERT_NE(raw(p)->OwnResolver(), nullptr);
  auto r = within(fetch(p, meta(constant::NetWork::TCP, "", 80, "web.wg.test"), "/big"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::Sha256Hex(r->body), peer0->BigSha());

  auto m = meta(constant::NetWork::UDP, "192.0.2.1", 7000, "web.wg.test");
  auto e = within(udpEcho(p, m, "named echo"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, "named echo");
  EXPECT_EQ(m->DstIP.String(), WireGuardPeerNs::kPeer4) << "the tunnel's answer replaces the given IP";

  auto missing = within(fetch(p, meta(constant::NetWork::TCP, "", 80, "nowhere.wg.test"), "/big"));
  EXPECT_FALSE(missing);
}

// Two adapters in one process, each with its own stack (the same tunnel addresses in both) and
// its own peer, fetch at once; each gets its own peer's file.
TEST_F(WireGuardOutbound, TwoAdaptersAtOnce) {
  auto peer0 = peer(0);
  auto peer1 = peer(1);
  ASSERT_TRUE(peer0->Ok() && peer1->Ok());
  ASSERT_NE(peer0->BigSha(), peer1->BigSha());
  auto a = parse(peer0->ProxyYaml("wg-0"));
  auto b = parse(peer1->ProxyYaml("wg-1"));
  ASSERT_TRUE(a && b);
  ASSERT_NE(raw(a)->Device(), raw(b)->Device());
  auto ex = DefaultRuntime().executor();
  std::vector<std::future<Result<Response>>> running;
  for (int round = 0; round < 2; ++round)
    for (const auto& p : {a, b})
      running.push_back(asio::co_spawn(ex, fetch(p, meta(constant::NetWork::TCP, WireGuardPeerNs::kPeer4, 80), "/big"),
                                       asio::use_future));
  for (std::size_t i = 0; i < running.size(); ++i) {
    ASSERT_EQ(running[i].wait_for(60s), std::future_status::ready);
    auto r = running[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(testing::Sha256Hex(r->body), (i % 2 == 0 ? peer0 : peer1)->BigSha()) << i;
  }
}

// The engine socket's errors reach the log under the adapter's name: a closed connection or a
// cancellation at debug level, anything else at error level.
TEST(WireGuardBindErrors, LevelAndText) {
  lunvo::testing::LogCapture logs;
  auto sink = BindErrorHandler("wg-x");
  sink(errors::NetClosed());
  sink(errors::Canceled());
  sink(Error::New("sendto: network is unreachable"));
  EXPECT_EQ(logs.Lines(log::LogLevel::Debug),
            (std::vector<std::string>{"[WG](wg-x) connection closed: use of closed network connection",
                                      "[WG](wg-x) connection closed: context canceled"}));
  EXPECT_EQ(logs.Lines(log::LogLevel::Error), (std::vector<std::string>{"[WG](wg-x) sendto: network is unreachable"}));
}

}  // namespace
}  // namespace lunvo::adapter::outbound
