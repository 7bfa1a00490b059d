// A "tuic" proxy map as a profile writes it, against our TUIC inbound on loopback: TCP to a
// echo and UDP to a socat echo, versions 4 and 5, relay modes native and quic.
#include "adapter/outbound/tuic/tuic.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapter/inbound/listen.h"
#include "adapter/parser.h"
#include "testing/peers.h"
#include "common/base/testing/testing.h"
#include "listener/tuic/tuic.h"
#include "transport/quic/quic_testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace qt = transport::quic::quictest;

const std::string kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(TuicOutboundTest, OptionRules) {
  RegisterTuic();
  struct Case {
    std::string extra;
    bool ok;
    int version;
    size_t udpSize;
    int64_t streams;
  };
  const std::vector<Case> cases = {
      {"token: t", true, 4, 1252, 90},
      {"uuid: " + kUser + ", password: pw", true, 5, 1170, 90},
      {"token: t, max-udp-relay-packet-size: 1500", true, 4, 1373, 90},
      {"token: t, max-open-streams: 1", true, 4, 1252, 1},
      {"token: t, max-open-streams: 20", true, 4, 1252, 20},
      {"uuid: not-a-uuid, password: pw", false, 0, 0, 0},
      {"token: t, udp-over-stream-version: 3", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(YAML::Load("{type: tuic, name: p, server: 127.0.0.1, port: 1, " + c.extra + "}"));
    ASSERT_EQ(bool(p), c.ok) << c.extra << (p ? "" : ": " + p.error().message());
    if (!p) continue;
    auto ad = (*p)->Adapter();
    auto* t = dynamic_cast<Tuic*>(ad.get());
    if (auto* ac = dynamic_cast<AutoCloseProxyAdapter*>(ad.get()); ac && !t) t = dynamic_cast<Tuic*>(ac->Inner().get());
    ASSERT_NE(t, nullptr) << c.extra;
    EXPECT_EQ(t->ClientOption().Version, c.version) << c.extra;
    EXPECT_EQ(t->ClientOption().MaxUdpRelayPacketSize, c.udpSize) << c.extra;
    EXPECT_EQ(t->ClientOption().MaxOpenStreams, c.streams) << c.extra;
  }
}

Task<void> echo(std::shared_ptr<NetConn> c) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)c->Close();
}

// Sends the packet to its real destination (the socat echo) and writes the answer back.
Task<void> relayPacket(constant::UDPPacketPtr p, Addr dst) {
  std::vector<std::byte> d(p->Data().begin(), p->Data().end());
  p->Drop();
  auto ex = co_await asio::this_coro::executor;
  auto sock = adapter::inbound::ListenPacket(ex, Context::Background(), "udp", "127.0.0.1:0");
  if (!sock) co_return;
  NetPacketConnPtr pc = std::move(*sock);
  auto w = co_await pc->WriteTo(d, dst);
  if (!w) co_return;
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  std::vector<std::byte> buf(70000);
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return;
  auto wb = co_await p->WriteBack(std::span(buf).first(r->first), r->second);
  (void)wb;
  (void)pc->Close();
}

// The dispatcher: streams are echoed in place, packets relayed to their destination.
class EchoTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr) override {
    std::shared_ptr<NetConn> c = std::move(conn);
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, echo(c), logOnError);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Addr dst = Addr::Udp(AddrPort(m->DstIP, m->DstPort));
    asio::co_spawn(DefaultRuntime().ConnIo(), relayPacket(std::move(p), std::move(dst)), logOnError);
  }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
};

Task<void> writeAll(std::shared_ptr<constant::Conn> c, std::shared_ptr<std::vector<std::byte>> d) {
  auto w = co_await c->Write(*d);
  (void)w;
}

Task<Result<std::string>> throughProxy(constant::ProxyPtr p, std::shared_ptr<std::vector<std::byte>> data) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "echo.example";
  m->DstPort = 80;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  std::shared_ptr<constant::Conn> sc = std::move(*c);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writeAll(sc, data), logOnError);
  std::vector<std::byte> got(data->size());
  size_t have = 0;
  while (have < got.size()) {
    auto n = co_await sc->Read(std::span(got).subspan(have));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("short echo");
    have += *n;
  }
  (void)sc->Close();
  co_return qt::Sha256(got);
}

Task<Result<size_t>> udpThroughProxy(constant::ProxyPtr p, size_t size, uint16_t echoPort) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = echoPort;
  auto pc = co_await p->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return Fail(pc.error());
  auto data = qt::RandomBytes(size);
  auto w = co_await (*pc)->WriteTo(data, Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echoPort)));
  if (!w) co_return Fail(w.error());
  std::vector<std::byte> buf(70000);
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await (*pc)->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  (void)(*pc)->Close();
  if (!std::equal(data.begin(), data.end(), buf.begin())) co_return Fail("echo differs");
  co_return r->first;
}

// 1 MiB with its SHA-256 checked and 8 concurrent streams, then UDP (one packet that needs
// fragments in version 5 native mode), for each version and relay mode.
TEST(TuicOutboundTest, ProfileMapThroughOurInbound) {
  RegisterTuic();
  auto udpEcho = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udpEcho.port, 0) << "socat UDP echo did not start";
  EchoTunnel tun;
  listener::tuic::TuicServer s;
  s.Listen = "127.0.0.1:0";
  s.Token = {"tok"};
  s.Users[kUser] = "pw";
  auto l = listener::tuic::Listener::New(s, tun);
  ASSERT_TRUE(l) << l.error().message();
  const auto port = AddrPort::Parse((*l)->AddrList()[0])->Port();
  const std::vector<std::string> auths = {"token: tok", "uuid: " + kUser + ", password: pw"};
  for (const auto& auth : auths) {
    for (std::string mode : {"native", "quic"}) {
      auto yaml = fmt::format("{{type: tuic, name: t, server: 127.0.0.1, port: {}, {}, udp-relay-mode: {}, "
                              "skip-cert-verify: true, sni: localhost}}", port, auth, mode);
      auto p = ParseProxy(YAML::Load(yaml));
      ASSERT_TRUE(p) << yaml << ": " << p.error().message();
      auto big = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1 << 20));
      auto r = qt::RunBounded(60s, [&] { return throughProxy(*p, big); });
      ASSERT_TRUE(r) << yaml << ": " << r.error().message();
      EXPECT_EQ(*r, qt::Sha256(*big)) << yaml;

      std::vector<std::future<Result<std::string>>> many;
      std::vector<std::string> wants;
      for (int i = 0; i < 8; ++i) {
        auto d = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(100 * 1024 + size_t(i)));
        wants.push_back(qt::Sha256(*d));
        auto proxy = *p;
        many.push_back(std::async(std::launch::async, [proxy, d] { return qt::RunBounded(60s, [&] { return throughProxy(proxy, d); }); }));
      }
      for (int i = 0; i < 8; ++i) {
        auto got = many[size_t(i)].get();
        ASSERT_TRUE(got) << yaml << " stream " << i << ": " << got.error().message();
        EXPECT_EQ(*got, wants[size_t(i)]) << yaml << " stream " << i;
      }

      std::vector<size_t> sizes = {64, 1000};
      if (auth.starts_with("uuid") || mode == "quic") sizes.push_back(4000);
      for (size_t n : sizes) {
        auto u = qt::RunBounded(20s, [&] { return udpThroughProxy(*p, n, udpEcho.port); });
        ASSERT_TRUE(u) << yaml << " udp " << n << ": " << u.error().message();
        EXPECT_EQ(*u, n) << yaml;
      }
    }
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace lunvo::adapter::outbound
