// A "tuic" proxy map as a profile writes it, against our TUIC inbound on loopback: TCP to a
// echo and UDP to a socat echo, versions 4 and 5, relay modes native and quic.
#include "adapter/outbound/tuic/tuic.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapter/inbound/listen.h"
#include "adapter/parser.h"
#include "testing/peers.h"
#include "common/base/testing/testing.h"
#include "component/ca/fingerprint.h"
#include "component/tls/tls_testing.h"
#include "listener/tuic/tuic.h"
#include "transport/quic/go_peer_testing.h"
#include "transport/quic/quic_testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace qt = transport::quic::quictest;

// The inbound, the profiles and the quic-go peer must agree on this user, or version 5
// authentication fails.
const std::string kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Builds adapters from profile maps and compares the derived client options, without opening a
// connection. Port 1 is never dialled.
TEST(TuicOutboundTest, OptionRules) {
  RegisterTuic();
  struct Case {
    std::string extra;
    std::string error;  // empty: builds
    int version = 0;
    size_t udpSize = 0;
    int64_t streams = 0;
    bool fastOpen = false;
  };
  // The numbers follow NewTuic's arithmetic. A relay size of 1500 becomes 1373 after the frame is
  // cut to 1400 and 27 bytes of overhead are taken off; version 5 caps 1252 at 1170; the default
  // of 100 streams is stored as 90, while 1 and 20 stay.
  const std::vector<Case> cases = {
      {"token: t", "", 4, 1252, 90},
      {"uuid: " + kUser + ", password: pw", "", 5, 1170, 90},
      {"token: t, max-udp-relay-packet-size: 1500", "", 4, 1373, 90},
      {"token: t, max-open-streams: 1", "", 4, 1252, 1},
      {"token: t, max-open-streams: 20", "", 4, 1252, 20},
      {"token: t, fast-open: true", "", 4, 1252, 90, true},
      {"uuid: not-a-uuid, password: pw", "uuid", 0, 0, 0},
      {"token: t, udp-over-stream: true", "", 4, 1252, 90},
      {"token: t, udp-over-stream: true, udp-over-stream-version: 2", "", 4, 1252, 90},
      {"token: t, udp-over-stream-version: 3", "tuic 127.0.0.1:1 unknown udp over stream protocol version: 3"},
      {"token: t, udp-over-stream-version: -1", "tuic 127.0.0.1:1 unknown udp over stream protocol version: -1"},
      {"token: t, ip: 127.0.0.2, udp-over-stream-version: 3", "tuic 127.0.0.2:1 unknown udp over stream protocol version: 3"},
      // The QUIC TLS stack cannot encrypt a ClientHello: refused, never sent in the clear.
      {"token: t, ech-opts: {enable: true, config: AEn+DQBFKwAgACABWIHUGj4u+PIggYXcR5JF0gYk3dCRioBW8uJq9H4mKAAIAAEAAQABAANAEnB1YmxpYy50bHMtZWNoLmRldgAA}",
       "ech-opts: Encrypted Client Hello is not available over QUIC"},
      {"token: t, ech-opts: {enable: true}", "ech-opts: Encrypted Client Hello is not available over QUIC"},
      {"token: t, ech-opts: {enable: false, config: AAAA}", "", 4, 1252, 90},
      {"token: t, ech-opts: {enable: true, config: '%%%'}", "base64 decode ech config string failed"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(YAML::Load("{type: tuic, name: p, server: 127.0.0.1, port: 1, " + c.extra + "}"));
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.extra;
      // Searches for a part of the message, since the parser may add text around the adapter's own
      // error.
      EXPECT_NE(p.error().message().find(c.error), std::string::npos) << c.extra << ": " << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << c.extra << ": " << p.error().message();
    auto ad = (*p)->Adapter();
    auto* t = dynamic_cast<Tuic*>(ad.get());
    // The parser can return the adapter inside an auto-closing wrapper, so the cast is tried again
    // on the inner one.
    if (auto* ac = dynamic_cast<AutoCloseProxyAdapter*>(ad.get()); ac && !t) t = dynamic_cast<Tuic*>(ac->Inner().get());
    ASSERT_NE(t, nullptr) << c.extra;
    EXPECT_EQ(t->ClientOption().Version, c.version) << c.extra;
    EXPECT_EQ(t->ClientOption().MaxUdpRelayPacketSize, c.udpSize) << c.extra;
    EXPECT_EQ(t->ClientOption().MaxOpenStreams, c.streams) << c.extra;
    EXPECT_EQ(t->ClientOption().FastOpen, c.fastOpen) << c.extra;
    // The general proxy info has to report the same flag as the client options, as both come from
    // fast-open.
    EXPECT_EQ(t->ProxyInfo().TFO, c.fastOpen) << c.extra;
  }
}

// Writes back what it reads until the stream ends or fails. Holding the connection by shared
// pointer keeps it alive while the coroutine runs detached.
Task<void> echo(std::shared_ptr<NetConn> c) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    // Zero bytes means the end of the stream here; going on would spin.
    if (!n || *n == 0) break;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)c->Close();
}

// Sends the packet to its real destination (the socat echo) and writes the answer back.
Task<void> relayPacket(constant::UDPPacketPtr p, Addr dst) {
  // Copied before Drop, so the send below does not depend on the packet's buffer. p itself is
  // kept, because the answer goes back through it.
  std::vector<std::byte> d(p->Data().begin(), p->Data().end());
  p->Drop();
  auto ex = co_await asio::this_coro::executor;
  // A fresh socket per packet on a port picked by the system, so an answer cannot be mistaken for
  // that of another packet.
  auto sock = adapter::inbound::ListenPacket(ex, Context::Background(), "udp", "127.0.0.1:0");
  if (!sock) co_return;
  NetPacketConnPtr pc = std::move(*sock);
  auto w = co_await pc->WriteTo(d, dst);
  if (!w) co_return;
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  std::vector<std::byte> buf(70000);
  // The deadline set above ends this wait when the echo is lost; otherwise the coroutine and its
  // socket would stay forever.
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
    // Shared ownership, because this method returns at once while the echo coroutine still needs
    // the connection.
    std::shared_ptr<NetConn> c = std::move(conn);
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, echo(c), logOnError);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    // Built before the spawn, while m is at hand, so the coroutine needs only the packet and the
    // address.
    Addr dst = Addr::Udp(AddrPort(m->DstIP, m->DstPort));
    asio::co_spawn(DefaultRuntime().ConnIo(), relayPacket(std::move(p), std::move(dst)), logOnError);
  }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
};

// Takes shared pointers so that the connection and data outlive a reader that returns early. A
// failed write needs no report here, as the reader then sees an error or a short echo.
Task<void> writeAll(std::shared_ptr<constant::Conn> c, std::shared_ptr<std::vector<std::byte>> d) {
  auto w = co_await c->Write(*d);
  (void)w;
}

// Sends data through the proxy and returns the SHA-256 of the echo, so callers compare digests and
// a mismatch does not print a megabyte.
Task<Result<std::string>> throughProxy(constant::ProxyPtr p, std::shared_ptr<std::vector<std::byte>> data) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "echo.example";
  m->DstPort = 80;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  std::shared_ptr<constant::Conn> sc = std::move(*c);
  auto ex = co_await asio::this_coro::executor;
  // Writing runs beside the reading. If all of 1 MiB were written first, the unread echo could
  // fill the flow-control windows and both ends would wait on each other.
  asio::co_spawn(ex, writeAll(sc, data), logOnError);
  std::vector<std::byte> got(data->size());
  size_t have = 0;
  // A read may return any part of the data, so the loop collects until the full length has
  // arrived.
  while (have < got.size()) {
    auto n = co_await sc->Read(std::span(got).subspan(have));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("short echo");
    have += *n;
  }
  (void)sc->Close();
  co_return qt::Sha256(got);
}

// Sends one datagram and returns the size of the echo. The content is compared here, the size by
// the caller.
Task<Result<size_t>> udpThroughProxy(constant::ProxyPtr p, size_t size, uint16_t echoPort) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  // An IP address rather than a name, so no lookup is needed and the inbound can relay straight to
  // the local echo.
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = echoPort;
  auto pc = co_await p->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return Fail(pc.error());
  auto data = qt::RandomBytes(size);
  auto w = co_await (*pc)->WriteTo(data, Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echoPort)));
  if (!w) co_return Fail(w.error());
  // Larger than any UDP payload, so an oversized answer shows in the returned size and is not cut
  // off.
  std::vector<std::byte> buf(70000);
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await (*pc)->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  (void)(*pc)->Close();
  // Compares as many bytes as were sent; an answer of another length is caught when the caller
  // checks the returned size.
  if (!std::equal(data.begin(), data.end(), buf.begin())) co_return Fail("echo differs");
  co_return r->first;
}

// 1 MiB with its SHA-256 checked and 8 concurrent streams, then UDP (one packet that needs
// fragments in version 5 native mode), for each version and relay mode.
TEST(TuicOutboundTest, ProfileMapThroughOurInbound) {
  // The factory must know "tuic" before ParseProxy can build one, so each test registers it first
  // and does not depend on test order.
  RegisterTuic();
  auto udpEcho = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udpEcho.port, 0) << "socat UDP echo did not start";
  EchoTunnel tun;
  listener::tuic::TuicServer s;
  s.Listen = "127.0.0.1:0";
  // One listener accepts both a token and a user, so versions 4 and 5 run against the same
  // inbound.
  s.Token = {"tok"};
  s.Users[kUser] = "pw";
  auto l = listener::tuic::Listener::New(s, tun);
  ASSERT_TRUE(l) << l.error().message();
  // The listener was bound to port 0, so the real port has to be read back from it.
  const auto port = AddrPort::Parse((*l)->AddrList()[0])->Port();
  const std::vector<std::string> auths = {"token: tok", "uuid: " + kUser + ", password: pw"};
  for (const auto& auth : auths) {
    for (std::string mode : {"native", "quic"}) {
      auto yaml = fmt::format("{{type: tuic, name: t, server: 127.0.0.1, port: {}, {}, udp-relay-mode: {}, "
                              "skip-cert-verify: true, sni: localhost}}", port, auth, mode);
      auto p = ParseProxy(YAML::Load(yaml));
      ASSERT_TRUE(p) << yaml << ": " << p.error().message();
      auto big = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1 << 20));
      // The time limit turns a stalled transfer into a failed case and keeps the suite from
      // hanging.
      auto r = qt::RunBounded(60s, [&] { return throughProxy(*p, big); });
      ASSERT_TRUE(r) << yaml << ": " << r.error().message();
      EXPECT_EQ(*r, qt::Sha256(*big)) << yaml;

      std::vector<std::future<Result<std::string>>> many;
      std::vector<std::string> wants;
      for (int i = 0; i < 8; ++i) {
        // Lengths from 102400 to 102407 bytes with different random content, so data crossing
        // between streams would change a digest.
        auto d = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(100 * 1024 + size_t(i)));
        wants.push_back(qt::Sha256(*d));
        auto proxy = *p;
        // RunBounded blocks its caller, so each transfer gets a thread of its own. Capturing proxy
        // and d by value keeps both alive if an assertion ends the test early.
        many.push_back(std::async(std::launch::async, [proxy, d] { return qt::RunBounded(60s, [&] { return throughProxy(proxy, d); }); }));
      }
      for (int i = 0; i < 8; ++i) {
        auto got = many[size_t(i)].get();
        ASSERT_TRUE(got) << yaml << " stream " << i << ": " << got.error().message();
        EXPECT_EQ(*got, wants[size_t(i)]) << yaml << " stream " << i;
      }

      std::vector<size_t> sizes = {64, 1000};
      // 4000 bytes exceed the native datagram limit of version 4, which has 1252 here. Version 5
      // splits such a packet and quic mode sends it on a stream, so those combinations can take
      // it.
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

// Our inbound on loopback with the given settings on top of a token and a user.
std::shared_ptr<listener::tuic::Listener> startInbound(constant::Tunnel& tun, listener::tuic::TuicServer s = {}) {
  s.Listen = "127.0.0.1:0";
  s.Token = {"tok"};
  s.Users[kUser] = "pw";
  auto l = listener::tuic::Listener::New(s, tun);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the caller must check for null.
  if (!l) ADD_FAILURE() << l.error().message();
  return l ? *l : nullptr;
}

uint16_t portOf(const listener::tuic::Listener& l) { return AddrPort::Parse(l.AddrList()[0])->Port(); }

// Fills in the parts of the map that the tests share. extra must hold at least the credentials, as
// the base map has none.
Result<constant::ProxyPtr> tuicProxy(uint16_t port, const std::string& extra) {
  auto yaml = fmt::format("{{type: tuic, name: t, server: 127.0.0.1, port: {}, skip-cert-verify: true, sni: localhost, {}}}",
                          port, extra);
  auto p = ParseProxy(YAML::Load(yaml));
  // Adds the whole map to the error, because the parser's message alone does not tell which case
  // failed.
  if (!p) return Fail(p.error().wrap(yaml));
  return *p;
}

// Every name the controller selection knows (and one it does not, which keeps the stack's own),
// with the BBR profiles, set on both ends from their options: 1 MiB each way with its SHA-256.
TEST(TuicOutboundTest, EachCongestionControllerCarriesAMebibyte) {
  RegisterTuic();
  // A cwnd of 0 counts as unset, so the outbound uses 32 in those rows; 16 and 64 are passed
  // through.
  struct Case {
    std::string controller, profile, auth;
    int64_t cwnd;
  };
  const std::string v4 = "token: tok";
  const std::string v5 = "uuid: " + kUser + ", password: pw";
  const std::vector<Case> cases = {
      {"", "", v5, 0},
      {"cubic", "", v5, 0},
      {"new_reno", "", v4, 0},
      {"bbr", "", v5, 0},
      {"bbr", "conservative", v5, 16},
      {"bbr", "aggressive", v4, 64},
      {"bbr_ulvi_v1", "", v5, 0},
      {"bbr_ulvi_v2", "", v4, 0},
      {"bbr_ulvi_v2", "aggressive", v5, 0},
      {"no-such-controller", "", v5, 0},
  };
  for (const auto& c : cases) {
    // Four characters of the credentials are enough to tell the versions apart: "toke" or "uuid".
    const std::string name = c.controller + "/" + c.profile + "/" + c.auth.substr(0, 4);
    EchoTunnel tun;
    listener::tuic::TuicServer s;
    // The inbound gets the same controller as the outbound, because each end controls just the
    // data it sends; the echo then exercises both.
    s.CongestionController = c.controller;
    s.BBRProfile = c.profile;
    s.CWND = c.cwnd;
    auto l = startInbound(tun, s);
    ASSERT_NE(l, nullptr) << name;
    // The same three settings for the client side, quoted so that YAML reads the names as strings.
    auto p = tuicProxy(portOf(*l), fmt::format("{}, congestion-controller: '{}', bbr-profile: '{}', cwnd: {}", c.auth,
                                               c.controller, c.profile, c.cwnd));
    ASSERT_TRUE(p) << p.error().message();
    auto big = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1 << 20));
    auto r = qt::RunBounded(60s, [&] { return throughProxy(*p, big); });
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(*r, qt::Sha256(*big)) << name;
    (void)l->Close();
  }
}

// UDP as UDP-over-TCP inside one TUIC stream, both versions, to a socat echo. 4000 bytes cannot
// go natively in version 4 (the datagram limit is 1252), so their echo shows the stream path.
TEST(TuicOutboundTest, UdpOverStreamReachesSocatEcho) {
  RegisterTuic();
  auto udpEcho = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udpEcho.port, 0) << "socat UDP echo did not start";
  EchoTunnel tun;
  auto l = startInbound(tun);
  ASSERT_NE(l, nullptr);
  const std::vector<std::string> auths = {"token: tok", "uuid: " + kUser + ", password: pw"};
  for (const auto& auth : auths) {
    // Both stream formats are tried, since one sends an opening request with the destination and
    // the other does not.
    for (int version : {1, 2}) {
      auto extra = fmt::format("{}, udp-over-stream: true, udp-over-stream-version: {}", auth, version);
      auto p = tuicProxy(portOf(*l), extra);
      ASSERT_TRUE(p) << p.error().message();
      // The smallest payload, an ordinary one, and one above the native limit of version 4.
      for (size_t n : {size_t(1), size_t(1000), size_t(4000)}) {
        auto u = qt::RunBounded(20s, [&] { return udpThroughProxy(*p, n, udpEcho.port); });
        ASSERT_TRUE(u) << extra << " udp " << n << ": " << u.error().message();
        EXPECT_EQ(*u, n) << extra;
      }
    }
  }
  // The same 4000 bytes natively fail in version 4: the test above did not pass by accident.
  auto native = tuicProxy(portOf(*l), "token: tok");
  ASSERT_TRUE(native) << native.error().message();
  auto u = qt::RunBounded(20s, [&] { return udpThroughProxy(*native, 4000, udpEcho.port); });
  // Without udp-over-stream the same size must fail, whether at the write or by running out of
  // time.
  EXPECT_FALSE(u);
  (void)l->Close();
}

// Sends "hello" and returns the echo. Each step wraps its error with its own name, so the test can
// tell a failed dial from a later failure.
Task<Result<std::string>> fastOpenRoundTrip(constant::ProxyPtr p) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "echo.example";
  m->DstPort = 80;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error().wrap("dial"));
  std::string hi = "hello";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(hi)));
  if (!w) co_return Fail(w.error().wrap("write"));
  std::array<std::byte, 5> got{};
  size_t have = 0;
  // Five bytes may still arrive in pieces, so the read repeats until all are there.
  while (have < got.size()) {
    auto n = co_await (*c)->Read(std::span(got).subspan(have));
    if (!n) co_return Fail(n.error().wrap("read"));
    if (*n == 0) co_return Fail("read: eof");
    have += *n;
  }
  (void)(*c)->Close();
  co_return std::string(reinterpret_cast<const char*>(got.data()), got.size());
}

// Version 4 fast open through our inbound: the first read takes the Response off the stream and
// hands out only the relayed bytes; a wrong token fails that read instead of the dial.
TEST(TuicOutboundTest, FastOpenThroughOurInbound) {
  RegisterTuic();
  EchoTunnel tun;
  auto l = startInbound(tun);
  ASSERT_NE(l, nullptr);
  struct Case {
    std::string extra;
    std::string want;  // the echo, or where it fails
  };
  const std::vector<Case> cases = {
      {"token: tok, fast-open: true", "hello"},
      {"token: tok", "hello"},
      {"token: wrong, fast-open: true", "after the dial"},
      {"token: wrong", "dial"},
  };
  for (const auto& c : cases) {
    // 3000 ms instead of the default 8000, so a wrong token is reported well inside the 20 second
    // limit.
    auto p = tuicProxy(portOf(*l), c.extra + ", request-timeout: 3000");
    ASSERT_TRUE(p) << p.error().message();
    auto r = qt::RunBounded(20s, [&] { return fastOpenRoundTrip(*p); });
    if (c.want == "hello") {
      ASSERT_TRUE(r) << c.extra << ": " << r.error().message();
      EXPECT_EQ(*r, "hello") << c.extra;
    } else {
      ASSERT_FALSE(r) << c.extra;
      // Relies on the "dial" prefix added by fastOpenRoundTrip. With fast open the wrong token
      // must show up at a later step, without it in the dial itself.
      const bool inDial = r.error().message().starts_with("dial");
      EXPECT_EQ(inDial, c.want == "dial") << c.extra << ": " << r.error().message();
    }
  }
  (void)l->Close();
}

// Client certificates: the outbound's certificate and private-key against each policy of the
// inbound; a refused certificate (or none where one is required) ends the connection.
TEST(TuicOutboundTest, ClientCertificatePolicies) {
  RegisterTuic();
  namespace tt = component::tls::tlstest;
  tt::CertOptions caOpt;
  caOpt.common_name = "client ca";
  caOpt.is_ca = true;
  auto ca = tt::Issue(caOpt);
  tt::CertOptions clientOpt;
  clientOpt.common_name = "trusted client";
  // Points at the local ca, which has to exist when Issue signs with it.
  clientOpt.issuer = &ca;
  auto trusted = tt::Issue(clientOpt);
  // Issued by another key under the same CA name: the client offers it (the names match), the
  // signature check must refuse it.
  auto forgedCa = tt::Issue(caOpt);
  // A copy of the good client's options, so the two certificates differ in their issuer and not in
  // their subject name.
  tt::CertOptions forgedOpt = clientOpt;
  forgedOpt.issuer = &forgedCa;
  auto forged = tt::Issue(forgedOpt);
  struct Cert {
    std::string name;
    const tt::Issued* issued;
  };
  // The order matters: the accepts lists below are read by the same index, as none, trusted,
  // forged.
  const std::vector<Cert> certs = {{"none", nullptr}, {"trusted", &trusted}, {"forged", &forged}};
  struct Case {
    std::string type;
    bool withCA;
    std::vector<bool> accepts;  // per entry of certs
  };
  const std::vector<Case> cases = {
      {"", false, {true, true, true}},
      {"request", false, {true, true, true}},
      {"require-any", false, {false, true, true}},
      {"verify-if-given", true, {true, true, false}},
      {"require-and-verify", true, {false, true, false}},
      {"", true, {false, true, false}},  // a CA with no policy: require and verify
      {"unknown", true, {false, true, false}},
  };
  for (const auto& c : cases) {
    EchoTunnel tun;
    listener::tuic::TuicServer s;
    s.ClientAuthType = c.type;
    // Without a CA the inbound has nothing to verify against, which is why the forged certificate
    // passes in the rows where withCA is false.
    if (c.withCA) s.ClientAuthCert = ca.cert_pem;
    auto l = startInbound(tun, s);
    ASSERT_NE(l, nullptr) << c.type;
    for (size_t i = 0; i < certs.size(); ++i) {
      auto node = YAML::Load(fmt::format("{{type: tuic, name: t, server: 127.0.0.1, port: {}, skip-cert-verify: true, "
                                         "sni: localhost, uuid: {}, password: pw}}", portOf(*l), kUser));
      // Set as YAML nodes and not formatted into the text above, because PEM spans several lines
      // and would break the inline map.
      if (certs[i].issued) {
        node["certificate"] = certs[i].issued->cert_pem;
        node["private-key"] = certs[i].issued->key_pem;
      }
      auto p = ParseProxy(node);
      ASSERT_TRUE(p) << p.error().message();
      auto small = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1000));
      // A full round trip and not just a dial: in TLS 1.3 the client can finish its handshake
      // before the server has judged the client certificate, so a refusal may appear only later.
      auto r = qt::RunBounded(20s, [&] { return throughProxy(*p, small); });
      EXPECT_EQ(bool(r), c.accepts[i]) << "client-auth-type '" << c.type << "', client certificate " << certs[i].name
                                       << (r ? "" : ": " + r.error().message());
    }
    (void)l->Close();
  }
}

// Written by the server's coroutines and read by the test thread, so names must be accessed under
// mu.
struct SeenNames {
  std::mutex mu;
  std::vector<std::string> names;
};

Task<void> recordName(transport::quic::ConnectionPtr c, std::shared_ptr<SeenNames> seen) {
  {
    // The inner block releases the lock before the co_await below; holding it while suspended
    // would block the test thread for as long as the connection lives.
    std::lock_guard lk(seen->mu);
    seen->names.push_back(c->State().ServerName);
  }
  // Waiting here holds the connection until it ends, so the server side does not drop it as soon
  // as the name is noted.
  auto done = co_await c->Done();
  (void)done;
}

// Stops after the dial and exchanges no data, because the server used with it records names and
// does not speak TUIC. Version 5 suits this, as its dial waits for no reply.
Task<Result<void>> dialOnly(constant::ProxyPtr p) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "echo.example";
  m->DstPort = 80;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  (void)(*c)->Close();
  co_return Result<void>{};
}

// disable-sni: the hello carries no name, and the certificate is still checked against sni
// (here by a chain the system does not trust, and by a pin).
TEST(TuicOutboundTest, DisableSniSendsNoNameAndStillVerifies) {
  RegisterTuic();
  qt::Pki pki;
  auto seen = std::make_shared<SeenNames>();
  // seen is captured as a shared pointer, so connections that outlast a case still write to a
  // valid object.
  auto server = qt::StartServer(pki.ServerTls({"h3"}), {}, [seen](transport::quic::ConnectionPtr c) {
    return recordName(std::move(c), seen);
  });
  // The pin of the certificate the server really presents, so it must be accepted although the
  // system does not trust the chain.
  const std::string leafPin = component::ca::CalculateFingerprint(pki.pki.leaf.der);
  // An extra byte changes the hash input, so this pin matches no certificate of the server.
  const std::string otherPin = component::ca::CalculateFingerprint(pki.pki.root.der + "x");
  struct Case {
    std::string extra;
    bool ok;
    std::string sni;  // what the server saw
  };
  const std::vector<Case> cases = {
      {"skip-cert-verify: true", true, "localhost"},
      {"skip-cert-verify: true, disable-sni: true", true, ""},
      {"disable-sni: true", false, ""},
      {"disable-sni: true, fingerprint: " + leafPin, true, ""},
      {"disable-sni: true, fingerprint: " + otherPin, false, ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(seen->mu);
      // Names left by the previous case would otherwise be counted in this one.
      seen->names.clear();
    }
    auto yaml = fmt::format("{{type: tuic, name: t, server: 127.0.0.1, port: {}, sni: localhost, uuid: {}, password: pw, {}}}",
                            server->addr.Port(), kUser, c.extra);
    auto p = ParseProxy(YAML::Load(yaml));
    ASSERT_TRUE(p) << yaml << ": " << p.error().message();
    auto r = qt::RunBounded(10s, [&] { return dialOnly(*p); });
    EXPECT_EQ(bool(r), c.ok) << c.extra << (r ? "" : ": " + r.error().message());
    // A refused connection may end before the server hands it to recordName, so there is no name
    // to rely on.
    if (!c.ok) continue;
    // The server may record the name a little after the client's dial returns. This waits up to 2
    // seconds, 100 times 20 ms, and stops as soon as a name is there.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lk(seen->mu);
        if (!seen->names.empty()) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lk(seen->mu);
    // One dial must make one connection; a second entry would mean that the client had silently
    // connected again.
    ASSERT_EQ(seen->names.size(), 1u) << c.extra;
    EXPECT_EQ(seen->names[0], c.sni) << c.extra;
  }
}

// The UUID above as the quic-go TUIC peer takes it.
const std::string kUserHex = "b831381d63244d53ad4f8cda48b30811";

Task<Result<void>> connectAndRead(constant::ProxyPtr p, std::string host) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = 80;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  std::vector<std::byte> buf(16);
  // The server closes the session once the request reached it, which may be before this write
  // ends (the caller checks that the server saw the request): only an echo is a failure.
  auto w = co_await (*c)->Write(buf);
  if (!w) {
    (void)(*c)->Close();
    co_return Result<void>{};
  }
  auto n = co_await (*c)->Read(buf);
  (void)(*c)->Close();
  if (n && *n > 0) co_return Fail("the closing server echoed");
  co_return Result<void>{};
}

// reduce-rtt against quic-go's TUIC server: the server closes the first session on request, the
// client replaces it with a 0-RTT one (the first session's ticket allows early data) and still
// authenticates on it, once its handshake has completed, so the stream sent early is served.
TEST(TuicOutboundTest, ReduceRttReplacesAClosedSessionWithAZeroRttOneAgainstQuicGo) {
  RegisterTuic();
  qt::Pki pki;
  qt::QuicGoPeer peer("tuic", pki.pki, {"-0rtt", "-alpn", "h3", "-uuid", kUserHex, "-password", "pw"});
  // A peer that does not build fails the test, while one that is not ready merely skips it.
  if (peer.BuildFailed()) FAIL() << peer.Why();
  if (!peer.Ready()) GTEST_SKIP() << peer.Why();
  auto p = tuicProxy(peer.Port(), "uuid: " + kUser + ", password: pw, reduce-rtt: true");
  ASSERT_TRUE(p) << p.error().message();
  auto data = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(64 * 1024));
  // Waits for the peer's server to take its first connection.
  auto first = qt::RunBounded(20s, [&]() -> Task<Result<std::string>> {
    // Starts as a failure, so r has a meaningful error before the first attempt. Twenty tries with
    // 200 ms between them leave the peer about 4 seconds to start.
    Result<std::string> r = Fail("no attempt");
    for (int i = 0; i < 20; ++i) {
      r = co_await throughProxy(*p, data);
      if (r) break;
      co_await Sleep(200ms);
    }
    co_return r;
  });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, qt::Sha256(*data));
  auto closed = qt::RunBounded(20s, [&] { return connectAndRead(*p, "close.invalid"); });
  ASSERT_TRUE(closed) << closed.error().message();
  // Waits for the peer's own log line, which proves that the request to close arrived and that the
  // next transfer needs a new session.
  ASSERT_TRUE(peer.WaitFor("connect close.invalid:80")) << ::testing::PrintToString(peer.Lines());
  auto again = qt::RunBounded(20s, [&] { return throughProxy(*p, data); });
  ASSERT_TRUE(again) << again.error().message() << " " << ::testing::PrintToString(peer.Lines());
  EXPECT_EQ(*again, qt::Sha256(*data));
  // Two authentications, one per session: resuming with early data does not replace the login.
  EXPECT_TRUE(peer.WaitFor("auth ok", 2)) << ::testing::PrintToString(peer.Lines());
  // Exactly one, because the first session had no ticket to resume from.
  EXPECT_EQ(peer.Count("handshake used0rtt=true"), 1u) << ::testing::PrintToString(peer.Lines());
  EXPECT_EQ(peer.Count("auth bad"), 0u);
}

// The largest DATAGRAM frame the client announces is the one its options give, as quic-go's TUIC
// server reads it from the transport parameters.
TEST(TuicOutboundTest, AnnouncesTheDerivedDatagramFrameSizeToQuicGo) {
  RegisterTuic();
  qt::Pki pki;
  qt::QuicGoPeer peer("tuic", pki.pki, {"-alpn", "h3", "-uuid", kUserHex, "-password", "pw"});
  if (peer.BuildFailed()) FAIL() << peer.Why();
  if (!peer.Ready()) GTEST_SKIP() << peer.Why();
  struct Case {
    std::string extra;
    std::string announced;
  };
  // Each size is the payload plus 27 bytes of overhead, at most 1400: the default 1252 gives 1279,
  // 1000 gives 1027, and 2000 is lowered to 1400.
  const std::vector<Case> cases = {
      {"", "params max_datagram_frame_size=1279"},
      {"max-datagram-frame-size: 2000", "params max_datagram_frame_size=1400"},
      {"max-udp-relay-packet-size: 1000", "params max_datagram_frame_size=1027"},
  };
  for (const auto& c : cases) {
    // A new proxy per case means a new connection, so its transport parameters are announced
    // afresh.
    auto p = tuicProxy(peer.Port(), "uuid: " + kUser + ", password: pw, " + c.extra);
    ASSERT_TRUE(p) << p.error().message();
    auto data = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(100));
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::string>> {
      Result<std::string> got = Fail("no attempt");
      for (int i = 0; i < 20; ++i) {
        got = co_await throughProxy(*p, data);
        if (got) break;
        co_await Sleep(200ms);
      }
      co_return got;
    });
    ASSERT_TRUE(r) << c.extra << ": " << r.error().message();
    // The three expected sizes differ, so a line logged for an earlier case cannot satisfy a later
    // one.
    EXPECT_TRUE(peer.WaitFor(c.announced)) << c.extra << ": " << ::testing::PrintToString(peer.Lines());
  }
}

}  // namespace
}  // namespace lunvo::adapter::outbound
