// The VMess, VLESS and Trojan outbounds, built from proxy maps, against real servers on
// loopback (v2ray, and Debian's trojan): each case pushes 1 MiB through the adapter to a socat
// echo and compares SHA-256 digests; UDP round-trips a socat UDP echo where the protocol
// carries it. The servers' certificate comes from a test CA that only a profile's custom
// certificates make trusted: every TLS road, SOCKS5 and HTTP over TLS too, is tried with it.

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "adapter/outbound/protocols/protocols.h"
#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "common/base/testing/testing.h"
#include "component/ca/pool.h"
#include "component/tls/tls_testing.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using outbound::testing::EchoRoundTrip;
using outbound::testing::RandomBytes;

// The VMess inbounds register this id with alterId 0 and the next one with alterId 4, so a case
// must send the alterId that belongs to its uuid. The VLESS inbounds know only this id.
constexpr std::string_view kUuid0 = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kUuid4 = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr std::string_view kPassword = "trojan-password";

// The values index Servers::port. kTrojanServer belongs to the separate trojan program and must
// stay right after the v2ray inbounds, because startServers waits for every index below it, 0 to
// 10, once v2ray is launched. kInbounds stays last, since it sizes the array.
enum Inbound { kVmessTcp, kVmessHttp, kVmessWs, kVmessWss, kVmessH2, kVlessTls, kVlessWss, kTrojanTls, kTrojanWss,
               kSocksTls, kHttpTls, kTrojanServer, kInbounds };

// Members are destroyed in reverse order, so the process and echo members go before dir, which
// holds the certificate, key and configuration files the servers were started with.
struct Servers {
  std::array<uint16_t, kInbounds> port{};
  component::tls::tlstest::TempDir dir;
  component::tls::tlstest::Issued ca;  // issued the servers' certificate; in no system store
  lunvo::testing::Process v2ray, trojan;
  lunvo::testing::SocatTcpEcho echo;
  lunvo::testing::UdpEcho uecho;
  // Stays false on each early return of startServers, and SetUp then skips every case.
  bool ok = false;
};

// Returns a heap object that is never null and that the caller deletes; failure shows only in ok.
// The steps depend on each other: the ports go into the configurations, the certificate files must
// exist before a server reads them, and trojan needs the port of the TCP echo.
Servers* startServers() {
  auto* s = new Servers;
  if (!lunvo::testing::HaveProgram("v2ray")) return s;
  s->echo = outbound::testing::StartTcpEcho();
  s->uecho = outbound::testing::StartUdpEcho();
  // Picked before any configuration text is built, because the lambda below copies the numbers out
  // of this array.
  for (auto& p : s->port) p = outbound::testing::DaemonPort();
  // Kept in the result rather than in a local, because TrustsCustomCA later installs its PEM as a
  // custom certificate.
  s->ca = component::tls::tlstest::IssueSelfSigned("Lunvo peers test CA", true);
  // Both names are needed: cases with servername or sni localhost match the DNS entry, while the
  // SOCKS5 case names no host and is checked against 127.0.0.1.
  auto cert = component::tls::tlstest::Issue(
      {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}, .issuer = &s->ca});
  const auto certFile = s->dir.Write("cert.pem", cert.cert_pem);
  const auto keyFile = s->dir.Write("key.pem", cert.key_pem);
  // A fragment without outer braces, so that it can be joined to a network setting inside one
  // streamSettings object. The doubled braces are fmt escapes for single ones.
  const std::string tls = fmt::format(
      R"("security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})", certFile, keyFile);
  const std::string vmessUsers =
      fmt::format(R"({{"clients":[{{"id":"{}","alterId":0}},{{"id":"{}","alterId":4}}]}})", kUuid0, kUuid4);
  const std::string vlessUsers = fmt::format(R"({{"clients":[{{"id":"{}"}}],"decryption":"none"}})", kUuid0);
  const std::string trojanUsers = fmt::format(R"({{"clients":[{{"password":"{}"}}]}})", kPassword);
  // Ties an enumerator to its port. The users and stream arguments must already be complete JSON
  // objects; braces inside them are safe from fmt, which interprets only the format string.
  auto in = [&](Inbound i, std::string_view proto, const std::string& users, const std::string& stream) {
    return fmt::format(R"({{"listen":"127.0.0.1","port":{},"protocol":"{}","settings":{},"streamSettings":{}}})",
                       s->port[i], proto, users, stream);
  };
  // Not a format string, so its braces are single. The path must equal the one in the ws-opts of
  // the cases.
  const std::string ws = R"("network":"ws","wsSettings":{"path":"/ws"})";
  const std::vector<std::string> inbounds = {
      in(kVmessTcp, "vmess", vmessUsers, R"({"network":"tcp"})"),
      in(kVmessHttp, "vmess", vmessUsers,
         R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/obfs"]}}}})"),
      in(kVmessWs, "vmess", vmessUsers, "{" + ws + "}"),
      in(kVmessWss, "vmess", vmessUsers, "{" + ws + "," + tls + "}"),
      in(kVmessH2, "vmess", vmessUsers, R"({"network":"http","httpSettings":{"path":"/h2","host":["h2.example"]},)" + tls + "}"),
      in(kVlessTls, "vless", vlessUsers, R"({"network":"tcp",)" + tls + "}"),
      in(kVlessWss, "vless", vlessUsers, "{" + ws + "," + tls + "}"),
      in(kTrojanTls, "trojan", trojanUsers, R"({"network":"tcp",)" + tls + "}"),
      in(kTrojanWss, "trojan", trojanUsers, "{" + ws + "," + tls + "}"),
      in(kSocksTls, "socks", R"({"auth":"noauth","udp":false})", R"({"network":"tcp",)" + tls + "}"),
      in(kHttpTls, "http", "{}", R"({"network":"tcp",)" + tls + "}"),
  };
  std::string list;
  // The comma goes before each entry except the first, as JSON allows no trailing one.
  for (const auto& i : inbounds) list += (list.empty() ? "" : ",") + i;
  const auto cfg = s->dir.Write(
      "v2ray.json",
      fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", list));
  // The timeout program ends v2ray after 300 seconds even if this process dies without cleaning
  // up, so one suite has to finish within that time.
  s->v2ray = lunvo::testing::Process({"timeout", "300", "v2ray", "-config", cfg});
  // A single inbound that does not accept connections returns with ok still false, which skips the
  // whole suite and not just the cases of that inbound.
  for (int i = 0; i < kTrojanServer; ++i) {
    if (!lunvo::testing::WaitTcp(s->port[i])) return s;
  }
  if (lunvo::testing::HaveProgram("trojan") && s->echo.port != 0) {
    // remote_addr and remote_port are where trojan sends connections that do not speak its
    // protocol. They point at the TCP echo, whose port the condition above has checked.
    const auto tcfg = s->dir.Write(
        "trojan.json",
        fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",)"
                    R"("remote_port":{},"password":["{}"],"log_level":5,"ssl":{{"cert":"{}","key":"{}"}}}})",
                    s->port[kTrojanServer], s->echo.port, kPassword, certFile, keyFile));
    s->trojan = lunvo::testing::Process({"timeout", "300", "trojan", "-c", tcfg});
    // Port 0 is the mark SetUp looks for: a trojan that was launched but does not answer costs
    // only its own case, and the v2ray cases still run.
    if (!lunvo::testing::WaitTcp(s->port[kTrojanServer])) s->port[kTrojanServer] = 0;
  }
  // The UDP echo does not count here; the UDP test checks its port itself and skips.
  s->ok = s->echo.port != 0;
  return s;
}

// One row of a test table. The options are pasted into a YAML flow map, so they are
// comma-separated pairs without outer braces, and they must agree with what startServers
// configured for the inbound.
struct PeerCase {
  const char* name;
  Inbound inbound;
  std::string options;  // the proxy map without name, server and port
  bool udp;             // the protocol carries UDP on this road
};

class AdapterAgainstPeers : public ::testing::TestWithParam<PeerCase> {
protected:
  // Runs once for each suite built on this fixture, so the derived suites start servers of their
  // own, with new ports and a new CA.
  static void SetUpTestSuite() {
    RegisterProtocols();
    servers_ = startServers();
  }
  static void TearDownTestSuite() {
    delete servers_;
    // Cleared because the next suite uses the same static pointer.
    servers_ = nullptr;
  }
  // The order matters: with ok false the ports may be numbers nobody listens on, so they say
  // nothing until ok is known to be true.
  void SetUp() override {
    if (!servers_->ok) GTEST_SKIP() << "v2ray or socat could not be started";
    if (servers_->port[GetParam().inbound] == 0) GTEST_SKIP() << "server not started";
  }
  constant::ProxyPtr build() {
    const auto& c = GetParam();
    auto p = ParseProxy(YAML::Load(fmt::format("{{name: p, server: 127.0.0.1, port: {}, udp: true, {}}}",
                                               servers_->port[c.inbound], c.options)));
    // EXPECT and not ASSERT, since a fatal assertion can only return from a void function. Callers
    // must therefore check the result for null.
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  // The derived fixtures inherit this one pointer rather than having one each.
  static inline Servers* servers_ = nullptr;
};

// Comparing digests keeps a failure message down to 32 bytes a side instead of the whole payload.
std::array<unsigned char, 32> sha256(const std::vector<std::byte>& b) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d.data());
  return d;
}

// The address is one the proxy server dials, not the test; loopback works because the servers run
// on the same host.
constant::MetadataPtr dest(uint16_t port, constant::NetWork net) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress("127.0.0.1:" + std::to_string(port)));
  m->NetWork = net;
  return m;
}

TEST_P(AdapterAgainstPeers, OneMebibyteThroughTheAdapter) {
  auto p = build();
  ASSERT_TRUE(p);
  auto ex = DefaultRuntime().executor();
  // The 20 seconds are for the dial. The transfer gets a deadline of its own, set on the
  // connection once it exists.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto conn = RunSync(ex, p->DialContext(ctx, dest(servers_->echo.port, constant::NetWork::TCP)));
  ASSERT_TRUE(conn) << conn.error().message();
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  const auto data = RandomBytes(1 << 20);
  auto got = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(sha256(*got), sha256(data));
}

// The roads whose protocol carries UDP.
class UdpAgainstPeers : public AdapterAgainstPeers {};

// v2ray 4.34 on a loaded machine now and then never forwards the first reply of a new UDP
// session (the echo answers, nothing comes back on the stream), so a session whose first
// datagram draws no reply within 5 s is tried again on a fresh one, at most three times.
TEST_P(UdpAgainstPeers, RoundTrip) {
  const auto& c = GetParam();
  if (servers_->uecho.port == 0) GTEST_SKIP() << "no UDP echo";
  auto p = build();
  ASSERT_TRUE(p);
  auto ex = DefaultRuntime().executor();
  auto m = dest(servers_->uecho.port, constant::NetWork::UDP);
  // Both datagrams must go to exactly the address the session was opened for, as a plain VMess
  // stream refuses another.
  const Addr to = *m->UDPAddr();
  // The loop has no condition of its own: it ends at the break below or when an ASSERT returns
  // from the test. If attempts 1 and 2 get no first reply they are retried; on attempt 3 the same
  // miss reaches ASSERT_TRUE(r) and fails.
  for (int attempt = 1;; ++attempt) {
    auto pc = RunSync(ex, p->ListenPacketContext(Context::Background(), m));
    ASSERT_TRUE(pc) << pc.error().message();
    (void)(*pc)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // This reads the option text, so a VMess case must begin with exactly "type: vmess" to be
    // checked. Cases with a packet-encoding are left out, and retries do not repeat the check.
    if (attempt == 1 && c.options.starts_with("type: vmess") && c.options.find("packet-encoding") == std::string::npos) {
      // One VMess UDP stream serves one destination: another is refused, the stream stays usable.
      auto other = RunSync(ex, (*pc)->WriteTo(common::base::testing::bytes("x"), Addr::Socks("127.0.0.1", 9)));
      ASSERT_FALSE(other);
      // The text is compared whole, so rewording the adapter's error breaks this test.
      EXPECT_EQ(other.error().message(), "udp packet dropped due to mismatched remote address");
    }
    bool retry = false;
    bool first = true;
    // 14 bytes, then 1200 on the same session, which shows that it survives its first exchange.
    // The read deadline was set once as a point in time, so both replies share those 5 seconds.
    for (std::string msg : {std::string("first datagram"), std::string(1200, 'u')}) {
      auto w = RunSync(ex, (*pc)->WriteTo(common::base::testing::bytes(msg), to));
      ASSERT_TRUE(w) << w.error().message();
      std::vector<std::byte> buf(4096);
      auto r = RunSync(ex, (*pc)->ReadFrom(buf));
      // Only a missing first reply is forgiven. Once one has arrived, a failed read is a real
      // failure, whatever the attempt.
      if (!r && first && attempt < 3) {
        retry = true;
        break;
      }
      ASSERT_TRUE(r) << r.error().message();
      // r->first is the number of bytes read. The buffer is larger than either message, so a reply
      // with extra bytes would show up as a difference.
      EXPECT_EQ(common::base::testing::text(std::span(buf).first(r->first)), msg);
      first = false;
    }
    (void)(*pc)->Close();
    if (!retry) break;
  }
}

// Verification is off because these cases run without the test CA installed. It must stay above
// kCases, whose initializer reads it: such globals in one file are initialized in order of
// definition.
const std::string kTlsOpts = "tls: true, skip-cert-verify: true, servername: localhost";

// Every row runs the TCP test, and rows ending in true run the UDP test too. Names become part of
// the test names, so they must be unique here and hold only letters, digits and underscores. The
// row with network WS in capitals aims at the plain TCP inbound, so it passes only if the adapter
// does not speak WebSocket for that spelling.
const std::vector<PeerCase> kCases = {
        PeerCase{"VmessTcpAeadAuto", kVmessTcp, fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto", kUuid0), true},
        PeerCase{"VmessTcpLegacyChacha", kVmessTcp,
                 fmt::format("type: vmess, uuid: {}, alterId: 4, cipher: chacha20-poly1305", kUuid4), true},
        PeerCase{"VmessTcpNone", kVmessTcp, fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: none", kUuid0), true},
        PeerCase{"VmessTcpZero", kVmessTcp, fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: zero", kUuid0), false},
        PeerCase{"VmessHttpObfs", kVmessHttp,
                 fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: aes-128-gcm, network: http, "
                             "http-opts: {{path: [/obfs]}}", kUuid0), false},
        PeerCase{"VmessWs", kVmessWs,
                 fmt::format("type: vmess, uuid: {}, alterId: 4, cipher: aes-128-gcm, network: ws, "
                             "ws-opts: {{path: /ws}}", kUuid4), true},
        PeerCase{"VmessWsTls", kVmessWss,
                 fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto, network: ws, ws-opts: {{path: /ws}}, {}",
                             kUuid0, kTlsOpts), true},
        PeerCase{"VmessWsTlsChromeHello", kVmessWss,
                 fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto, network: ws, ws-opts: {{path: /ws}}, "
                             "client-fingerprint: chrome, {}", kUuid0, kTlsOpts), false},
        PeerCase{"VmessUpperCaseWsIsPlainStream", kVmessTcp,
                 fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto, network: WS", kUuid0), false},
        PeerCase{"VlessTlsFirefoxHello", kVlessTls,
                 fmt::format("type: vless, uuid: {}, client-fingerprint: firefox, {}", kUuid0, kTlsOpts), false},
        PeerCase{"TrojanTlsSafariHello", kTrojanTls,
                 fmt::format("type: trojan, password: {}, sni: localhost, skip-cert-verify: true, "
                             "client-fingerprint: safari", kPassword), false},
        PeerCase{"VmessH2Tls", kVmessH2,
                 fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: aes-128-gcm, network: h2, "
                             "h2-opts: {{host: [h2.example], path: /h2}}, {}", kUuid0, kTlsOpts), false},
        // UDP over VLESS rides XUDP unless the packet-address encoding is chosen; this server
        // reads the multiplexing frames and sends every datagram to the session's destination.
        PeerCase{"VlessTls", kVlessTls, fmt::format("type: vless, uuid: {}, {}", kUuid0, kTlsOpts), true},
        PeerCase{"VlessWsTls", kVlessWss,
                 fmt::format("type: vless, uuid: {}, network: ws, ws-opts: {{path: /ws}}, {}", kUuid0, kTlsOpts), true},
        PeerCase{"VmessTcpXudp", kVmessTcp,
                 fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto, packet-encoding: xudp", kUuid0), true},
        PeerCase{"VmessWsTlsLegacyXudp", kVmessWss,
                 fmt::format("type: vmess, uuid: {}, alterId: 4, cipher: chacha20-poly1305, network: ws, "
                             "ws-opts: {{path: /ws}}, packet-encoding: xudp, {}", kUuid4, kTlsOpts), true},
        PeerCase{"VmessTcpCfb", kVmessTcp, fmt::format("type: vmess, uuid: {}, alterId: 4, cipher: AES-128-CFB", kUuid4),
                 true},
        PeerCase{"TrojanTls", kTrojanTls,
                 fmt::format("type: trojan, password: {}, sni: localhost, skip-cert-verify: true", kPassword), true},
        PeerCase{"TrojanWsTls", kTrojanWss,
                 fmt::format("type: trojan, password: {}, sni: localhost, skip-cert-verify: true, network: ws, "
                             "ws-opts: {{path: /ws}}", kPassword), true},
        PeerCase{"TrojanServer", kTrojanServer,
                 fmt::format("type: trojan, password: {}, sni: localhost, skip-cert-verify: true", kPassword), false}};

// Keeps the rows whose last field is true: VmessTcpNone stays, for example, and VmessTcpZero is
// dropped.
std::vector<PeerCase> udpCases() {
  std::vector<PeerCase> out;
  for (const auto& c : kCases) {
    if (c.udp) out.push_back(c);
  }
  return out;
}

// The roads over TLS with verification on. A profile is applied in this order: its outbounds
// are built, then the engine pool is reset and the profile's custom certificates go in.
class TrustsCustomCA : public AdapterAgainstPeers {
protected:
  // Runs even after a failed ASSERT. Without it the CA would remain installed after the test, and
  // trust would leak into whatever runs next.
  void TearDown() override { component::ca::ResetCertificate(); }
};

// One outbound makes both dials and is built before the CA is installed, so the test fails if an
// outbound fixes its trusted roots when it is built.
TEST_P(TrustsCustomCA, ConnectsOnceTheProfileInstallsTheCA) {
  auto p = build();
  ASSERT_TRUE(p);
  auto ex = DefaultRuntime().executor();
  // Each call makes a new context, so the second dial has its full 20 seconds however long the
  // first took.
  auto dial = [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    return RunSync(ex, p->DialContext(ctx, dest(servers_->echo.port, constant::NetWork::TCP)));
  };
  // Starts from a pool without custom certificates, whatever ran before.
  component::ca::ResetCertificate();
  auto refused = dial();
  ASSERT_FALSE(refused) << "the test CA is trusted without being installed";
  // The refusal must be about the certificate; a closed port or a timeout would also fail the dial
  // but prove nothing about trust.
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();

  ASSERT_TRUE(component::ca::AddCertificate(servers_->ca.cert_pem));
  auto conn = dial();
  ASSERT_TRUE(conn) << conn.error().message();
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // 65,536 bytes are enough to show that the connection carries data.
  const auto data = RandomBytes(64 << 10);
  auto got = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(sha256(*got), sha256(data));
}

// Differs from kTlsOpts in leaving out skip-cert-verify, so the server's chain and name are really
// checked.
const std::string kVerifiedTls = "tls: true, servername: localhost";

// Only inbounds that speak TLS belong here, since the first dial must fail on the certificate. No
// row may set skip-cert-verify for the same reason. The udp flag is not read by this suite.
const std::vector<PeerCase> kCustomCACases = {
    PeerCase{"VmessWsTls", kVmessWss,
             fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto, network: ws, ws-opts: {{path: /ws}}, {}",
                         kUuid0, kVerifiedTls), false},
    PeerCase{"VmessWsTlsChromeHello", kVmessWss,
             fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto, network: ws, ws-opts: {{path: /ws}}, "
                         "client-fingerprint: chrome, {}", kUuid0, kVerifiedTls), false},
    PeerCase{"VmessH2Tls", kVmessH2,
             fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: aes-128-gcm, network: h2, "
                         "h2-opts: {{host: [h2.example], path: /h2}}, {}", kUuid0, kVerifiedTls), false},
    PeerCase{"VlessTls", kVlessTls, fmt::format("type: vless, uuid: {}, {}", kUuid0, kVerifiedTls), false},
    PeerCase{"VlessTlsFirefoxHello", kVlessTls,
             fmt::format("type: vless, uuid: {}, client-fingerprint: firefox, {}", kUuid0, kVerifiedTls), false},
    PeerCase{"VlessWsTls", kVlessWss,
             fmt::format("type: vless, uuid: {}, network: ws, ws-opts: {{path: /ws}}, {}", kUuid0, kVerifiedTls), false},
    PeerCase{"TrojanTls", kTrojanTls, fmt::format("type: trojan, password: {}, sni: localhost", kPassword), false},
    PeerCase{"TrojanTlsSafariHello", kTrojanTls,
             fmt::format("type: trojan, password: {}, sni: localhost, client-fingerprint: safari", kPassword), false},
    PeerCase{"TrojanWsTls", kTrojanWss,
             fmt::format("type: trojan, password: {}, sni: localhost, network: ws, ws-opts: {{path: /ws}}", kPassword),
             false},
    PeerCase{"TrojanServer", kTrojanServer, fmt::format("type: trojan, password: {}, sni: localhost", kPassword), false},
    // SOCKS5 checks the server's address itself (the certificate names 127.0.0.1); HTTP its sni.
    PeerCase{"Socks5Tls", kSocksTls, "type: socks5, tls: true", false},
    PeerCase{"HttpTls", kHttpTls, "type: http, tls: true, sni: localhost", false}};

// The lambda replaces gtest's numeric suffix with the row's name, so a case can be picked by name
// in a filter.
INSTANTIATE_TEST_SUITE_P(Peers, TrustsCustomCA, ::testing::ValuesIn(kCustomCACases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Peers, AdapterAgainstPeers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
// The fixture derives from AdapterAgainstPeers but does not inherit its TEST_P, so only the round
// trip runs for these rows.
INSTANTIATE_TEST_SUITE_P(Peers, UdpAgainstPeers, ::testing::ValuesIn(udpCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::adapter::outbound
