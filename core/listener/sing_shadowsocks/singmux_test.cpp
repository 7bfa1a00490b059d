// The multiplexing client of proxy maps end to end: a Shadowsocks proxy map with an "smux" block
// (every protocol, padded or not) through our Shadowsocks server, whose shared handler serves
// the multiplex destination.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "adapter/outbound/protocols/protocols.h"
#include "adapter/outbound/singmux.h"
#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sing_shadowsocks {
namespace {

using namespace std::chrono_literals;
using adapter::outbound::testing::RandomBytes;
using Bytes = std::vector<std::byte>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// EVP_Digest sets n to the digest length, 32 for SHA-256, so the loop yields 64 hex characters.
// The high nibble comes first: the byte 0x3f becomes "3f".
std::string sha256(std::string_view b) {
  unsigned char out[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// Built through EXPECT_TRUE, so an address that does not parse marks the test as failed but still
// returns metadata.
constant::MetadataPtr dest(const std::string& address, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = net;
  return m;
}

// GET path over c as HTTP/1.0 (the server closes after the body); gives the body.
Task<Result<std::string>> httpGet(NetConn& c, std::string path) {
  // req and path live in the coroutine frame, so they stay valid while the write is suspended. c
  // is only a reference: the caller has to keep the connection alive until the task finishes.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (auto w = co_await c.Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::string all;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      // EOF is the normal end of the body here. Any other error, an expired read deadline
      // included, fails the whole request and drops what was read so far.
      if (r.error().Is(errors::EOF_())) break;
      co_return Fail(r.error());
    }
    if (*r == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  // Splits at the first blank line. A stream that ends before sending one is reported as an error,
  // never as an empty body.
  const auto at = all.find("\r\n\r\n");
  if (at == std::string::npos) co_return Fail("no response head");
  co_return all.substr(at + 4);
}

// Reaches the multiplexing adapter through two layers: the proxy's adapter must be the auto-close
// wrapper, and what it wraps must be a SingMux. Gives null if either cast fails, which the tests
// assert against before using the client.
std::shared_ptr<adapter::outbound::SingMux> singMux(const constant::ProxyPtr& p) {
  auto ac = std::dynamic_pointer_cast<adapter::outbound::AutoCloseProxyAdapter>(p->Adapter());
  return ac ? std::dynamic_pointer_cast<adapter::outbound::SingMux>(ac->Inner()) : nullptr;
}

// One nginx as the download target and one Shadowsocks server in front of it. The member
// initializer has nginx started before the constructor body runs, since the body needs its prefix
// to place the file. The destructor body closes the server before the members are destroyed, so
// nginx outlives it.
struct Fixture {
  listener::testing::ScopedDirect direct;
  lunvo::testing::Nginx nginx = lunvo::testing::Nginx::StartWith("location / { root www; }");
  std::string digest;
  uint16_t port = 0;
  Result<shadowsocks::ServerPtr> server = Fail("not started");

  explicit Fixture(bool requirePadding) {
    adapter::outbound::RegisterProtocols();
    // 1 << 20 is 1048576 bytes, the size the download test expects back. The digest is taken from
    // the same string that is written to disk.
    const auto data = RandomBytes(1 << 20, 21);
    const std::string s(reinterpret_cast<const char*>(data.data()), data.size());
    std::filesystem::create_directories(nginx.prefix + "/www");
    std::ofstream(nginx.prefix + "/www/big.bin", std::ios::binary) << s;
    digest = sha256(s);
    port = lunvo::testing::FreePort(true);
    config::ShadowsocksServer r;
    r.Enable = true;
    r.Listen = "127.0.0.1:" + std::to_string(port);
    r.Cipher = "aes-128-gcm";
    r.Password = "mux-password";
    r.Udp = true;
    // This is the server's demand only. Whether the client pads is decided by the "smux" block
    // given to proxy().
    r.MuxOption.Padding = requirePadding;
    server = New(r, *tunnel::DefaultTunnel(), {});
  }
  ~Fixture() {
    if (server) (void)(*server)->Close();
  }
  // smux is pasted into a YAML flow mapping, so it must be a braced mapping itself. The cipher and
  // password have to match those given to the server in the constructor, and the name "muxed" is
  // what the chain check looks for.
  Result<constant::ProxyPtr> proxy(const std::string& smux) const {
    return adapter::ParseProxy(YAML::Load("{name: muxed, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                                          ", cipher: aes-128-gcm, password: mux-password, udp: true, smux: " + smux + "}"));
  }
};

// requirePadding configures the server while the smux text configures the client; in the table
// below the two agree in each row.
struct Case {
  const char* name;
  const char* smux;
  bool requirePadding;
};
class SingMuxEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(SingMuxEndToEnd, ConcurrentDownloadsAndADatagram) {
  Fixture f(GetParam().requirePadding);
  ASSERT_NE(f.nginx.port, 0);
  ASSERT_TRUE(f.server) << f.server.error().message();
  auto p = f.proxy(GetParam().smux);
  ASSERT_TRUE(p) << p.error().message();
  auto sm = singMux(*p);
  ASSERT_TRUE(sm);
  EXPECT_TRUE((*p)->ProxyInfo().SMUX);

  constexpr int kStreams = 4;
  std::vector<constant::ConnPtr> conns;
  // All the streams are opened before the first GET starts and are held in conns, so they exist
  // side by side when the sessions are counted.
  for (int i = 0; i < kStreams; ++i) {
    auto c = RunSync(ex(), (*p)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(f.nginx.port))));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->Chains().front(), "muxed") << "the chain names the proxy once";
    EXPECT_EQ((*c)->Chains().size(), 1u);
    conns.push_back(std::move(*c));
  }
  std::vector<std::future<Result<std::string>>> gets;
  for (auto& c : conns) gets.push_back(asio::co_spawn(ex(), httpGet(*c, "/big.bin"), asio::use_future));
  for (auto& g : gets) {
    // The bounded wait turns a stalled stream into a test failure instead of a hang.
    ASSERT_EQ(g.wait_for(60s), std::future_status::ready);
    auto body = g.get();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(body->size(), size_t(1) << 20);
    // With the streams interleaved on one carrier, a size check alone would miss bytes delivered
    // to the wrong stream or out of order; the digest catches both.
    EXPECT_EQ(sha256(*body), f.digest);
  }
  EXPECT_EQ(sm->Client()->NumSessions(), 1u) << "four streams share one carrier (min-streams 8)";

  auto echo = adapter::outbound::testing::StartUdpEcho();
  ASSERT_NE(echo.port, 0);
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echo.port));
  auto pc = RunSync(ex(), (*p)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  const auto payload = RandomBytes(1200, 5);
  std::array<std::byte, 4096> buf{};
  bool ok = false;
  // UDP may drop a datagram, so the exchange is tried up to five times. Each read has a one-second
  // deadline, which limits the waiting for replies to about five seconds, and the first intact
  // echo ends the loop.
  for (int i = 0; i < 5 && !ok; ++i) {
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto got = RunSync(ex(), (*pc)->ReadFrom(buf));
    if (!got) continue;
    // The reply must carry the echo server's address as its source, not that of the proxy server.
    EXPECT_EQ(got->second.String(), to.String());
    ok = got->first == payload.size() && std::equal(payload.begin(), payload.end(), buf.begin());
  }
  EXPECT_TRUE(ok) << "a datagram through the multiplexed UDP session";

  // Close resets the client: its sessions end, and the streams on them.
  EXPECT_TRUE(sm->Close());
  EXPECT_EQ(sm->Client()->NumSessions(), 0u);
  (void)conns[0]->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  auto r = RunSync(ex(), conns[0]->Read(buf));
  ASSERT_FALSE(r);
  // A timeout would mean the stream was merely idle until its three-second deadline. Another error
  // shows that closing the client really ended it.
  EXPECT_FALSE(r.error().Timeout()) << r.error().message();
  (void)(*pc)->Close();
}

// The lambda supplies the last part of each test's name, so the case names must be unique and free
// of spaces or punctuation. The last row leaves out the protocol to cover the default choice.
INSTANTIATE_TEST_SUITE_P(
    Protocols, SingMuxEndToEnd,
    ::testing::Values(Case{"Smux", "{enabled: true, protocol: smux}", false},
                    Case{"SmuxPadded", "{enabled: true, protocol: smux, padding: true}", true},
                    Case{"Yamux", "{enabled: true, protocol: yamux}", false},
                    Case{"YamuxPadded", "{enabled: true, protocol: yamux, padding: true}", true},
                    Case{"H2mux", "{enabled: true, protocol: h2mux}", false},
                    Case{"DefaultProtocolPadded", "{enabled: true, padding: true}", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends datagrams through a proxy whose block sets only-tcp, then uses the session count to tell
// which way they went: an echo alone would also come back through the multiplexer.
TEST(SingMux, OnlyTcpLeavesUdpToTheWrappedAdapter) {
  Fixture f(false);
  ASSERT_TRUE(f.server) << f.server.error().message();
  auto p = f.proxy("{enabled: true, protocol: smux, only-tcp: true}");
  ASSERT_TRUE(p) << p.error().message();
  auto sm = singMux(*p);
  ASSERT_TRUE(sm);
  EXPECT_EQ((*p)->SupportUOT(), sm->Inner()->SupportUOT());
  auto echo = adapter::outbound::testing::StartUdpEcho();
  ASSERT_NE(echo.port, 0);
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echo.port));
  auto pc = RunSync(ex(), (*p)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  const auto payload = RandomBytes(800, 6);
  std::array<std::byte, 4096> buf{};
  bool ok = false;
  for (int i = 0; i < 5 && !ok; ++i) {
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto got = RunSync(ex(), (*pc)->ReadFrom(buf));
    // A failed read leaves ok false, so the loop sends again, as in the test above.
    ok = got && got->first == payload.size() && std::equal(payload.begin(), payload.end(), buf.begin());
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(sm->Client()->NumSessions(), 0u) << "the datagrams went by the adapter's own UDP, no carrier was dialled";
  (void)(*pc)->Close();
}

// The dial is expected to succeed even though the server will refuse, so the refusal has to be
// looked for in the request that follows.
TEST(SingMux, PaddingRequiredByTheServerRefusesAnUnpaddedClient) {
  Fixture f(true);
  ASSERT_TRUE(f.server) << f.server.error().message();
  ASSERT_NE(f.nginx.port, 0);
  auto p = f.proxy("{enabled: true, protocol: smux}");
  ASSERT_TRUE(p) << p.error().message();
  auto c = RunSync(ex(), (*p)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(f.nginx.port))));
  ASSERT_TRUE(c) << "the request goes with the first write";
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto body = RunSync(ex(), httpGet(**c, "/big.bin"));
  // httpGet fails on a write error, a read error or an end of stream without a response head, so
  // each way the server may drop the stream counts. The timeout check then rules out a server that
  // just stays silent.
  ASSERT_FALSE(body);
  EXPECT_FALSE(body.error().Timeout()) << body.error().message();
}

}  // namespace
}  // namespace lunvo::listener::sing_shadowsocks
