/*
 * Drives the Shadowsocks outbound from outside, first by parsing YAML profiles and comparing the
 * result or the exact error text, then by sending real traffic through it. The traffic tests share
 * one shape: start a peer on a loopback port, fill a ShadowSocksOption that agrees with it, build
 * the outbound, dial or open a packet socket, and compare what comes back. The peers are installed
 * programs such as ss-server, and a test is skipped when one it needs is absent, or small blocking
 * servers defined here that run on their own thread and speak the wire format. Peers must listen
 * before the client dials and must outlive the connection, so they are locals of the test body.
 * Some state is global to the process, namely the CA pool and the clock offset, and guard objects
 * put it back when a test leaves, even through a fatal assertion.
 */
#include "adapter/outbound/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "common/crypto/blake3.h"
#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "component/ca/pool.h"
#include "testing/peers.h"
#include "component/tls/tls_testing.h"
#include "ntp/clock.h"
#include "transport/gost/v2ray_front_testing.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowtls/v3_test_server.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using outbound::testing::EchoRoundTrip;
using outbound::testing::RandomBytes;

// The single executor that RunSync uses in these tests. The in-process servers that read through
// NetConn use it too, so their sockets have to belong to the same runtime.
asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Builds the metadata a dial takes from "host:port" text. The check is an EXPECT because a fatal
// ASSERT can only be used in a function that returns void; a bad address is reported and the
// metadata is still returned.
constant::MetadataPtr dest(const std::string& address, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = net;
  return m;
}

// ---- construction ----

struct BuildCase {
  // Becomes the suffix of the test name, so it has to be unique in the table and made of letters
  // and digits.
  std::string name;
  std::string yaml;
  // Compared with the whole message, not searched for in it, so a change of wording in the adapter
  // has to be repeated here.
  std::string error;  // empty: built
  // The expected SupportUDP(), looked at only when the outbound was built. Rows that leave it out
  // expect no UDP.
  bool udp = false;
};

// Carries only the parameter; each row starts from nothing but the registration done in the test
// body.
class ShadowsocksBuildTest : public ::testing::TestWithParam<BuildCase> {};

// Goes through ParseProxy rather than NewShadowSocks, so the decoding of the YAML keys and the
// choice by "type" are tested along with the constructor. The registration runs once per row and
// therefore has to bear being repeated.
TEST_P(ShadowsocksBuildTest, MatchesTable) {
  RegisterShadowSocks();
  const auto& c = GetParam();
  auto p = ParseProxy(YAML::Load(c.yaml));
  // An error row ends here: there is no proxy to ask for its type or its UDP support.
  if (!c.error.empty()) {
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Shadowsocks);
  EXPECT_EQ((*p)->SupportUDP(), c.udp);
}

// An unfinished YAML flow mapping: each user has to append at least the cipher and the closing
// brace. Its password "pw" suits methods that derive a key from text, but is not the base64 key a
// 2022 method wants.
const std::string kSs = "{type: ss, name: s, server: 1.2.3.4, port: 8388, password: pw, ";

// The 2022 rows that should build spell out the whole mapping because they need a base64 key;
// Method2022ShortKey keeps the shared "pw" and so fails while the key is decoded. Rows without
// plug-in options expect an error that ends in an empty mode, except for kcptun, which builds on
// its defaults. An unknown plug-in name is no error, while the known but unavailable restls is.
// The last row shows that udp-over-tcp alone does not switch UDP on.
INSTANTIATE_TEST_SUITE_P(
    Shadowsocks, ShadowsocksBuildTest,
    ::testing::Values(
        BuildCase{"AeadLowerCase", kSs + "cipher: aes-128-gcm, udp: true}", "", true},
        BuildCase{"AeadCanonicalName", kSs + "cipher: AEAD_CHACHA20_POLY1305}", ""},
        BuildCase{"StreamMethod", kSs + "cipher: chacha20-ietf}", ""},
        BuildCase{"None", kSs + "cipher: none}", ""},
        BuildCase{"UnknownCipher", kSs + "cipher: rot13}",
                  "ss 1.2.3.4:8388 cipher: rot13 initialize error: cipher not supported"},
        BuildCase{"Method2022", "{type: ss, name: s, server: 1.2.3.4, port: 8388, cipher: 2022-blake3-aes-128-gcm, "
                                "password: AAECAwQFBgcICQoLDA0ODw==, udp: true}", "", true},
        BuildCase{"Method2022IdentityKeys", "{type: ss, name: s, server: 1.2.3.4, port: 8388, "
                                            "cipher: 2022-blake3-aes-128-gcm, "
                                            "password: 'AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw=='}", ""},
        BuildCase{"Method2022ShortKey", kSs + "cipher: 2022-blake3-aes-256-gcm}",
                  "ss 1.2.3.4:8388 cipher: 2022-blake3-aes-256-gcm initialize error: shadowsocks 2022: decode key: "
                  "illegal base64 data"},
        BuildCase{"ObfsHttp", kSs + "cipher: aes-256-gcm, plugin: obfs, plugin-opts: {mode: http, host: a.b}}", ""},
        BuildCase{"ObfsBadMode", kSs + "cipher: aes-256-gcm, plugin: obfs, plugin-opts: {mode: xor}}",
                  "ss 1.2.3.4:8388 obfs mode error: xor"},
        BuildCase{"ObfsWithoutOptions", kSs + "cipher: aes-256-gcm, plugin: obfs}", "ss 1.2.3.4:8388 obfs mode error: "},
        BuildCase{"UnknownPluginIsNoPlugin", kSs + "cipher: aes-256-gcm, plugin: foo}", ""},
        BuildCase{"ShadowTls", kSs + "cipher: aes-256-gcm, plugin: shadow-tls, plugin-opts: {host: a.b, password: x}}", ""},
        BuildCase{"ShadowTlsV3", kSs + "cipher: aes-256-gcm, plugin: shadow-tls, plugin-opts: {host: a.b, password: x, version: 3}}", ""},
        BuildCase{"Ss2022Chacha8", "{type: ss, name: s, server: 1.2.3.4, port: 8388, cipher: 2022-blake3-chacha8-poly1305, "
                                   "password: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=}", ""},
        BuildCase{"Ss2022Aes128Ccm", "{type: ss, name: s, server: 1.2.3.4, port: 8388, cipher: 2022-blake3-aes-128-ccm, "
                                     "password: AAAAAAAAAAAAAAAAAAAAAA==}", ""},
        BuildCase{"ShadowTlsBadVersion", kSs + "cipher: aes-256-gcm, plugin: shadow-tls, plugin-opts: {host: a.b, version: x}}",
                  "ss 1.2.3.4:8388 initialize shadow-tls-plugin error: cannot parse 'version' as int: parsing \"x\": "
                  "invalid syntax"},
        BuildCase{"RestlsNamed", kSs + "cipher: aes-256-gcm, plugin: restls}",
                  "ss 1.2.3.4:8388 plugin restls: not available in this build"},
        BuildCase{"UotVersion3", kSs + "cipher: aes-256-gcm, udp-over-tcp-version: 3}",
                  "ss 1.2.3.4:8388 unknown udp over tcp protocol version: 3"},
        BuildCase{"UotVersionNegative", kSs + "cipher: aes-256-gcm, udp-over-tcp: true, udp-over-tcp-version: -1}",
                  "ss 1.2.3.4:8388 unknown udp over tcp protocol version: -1"},
        BuildCase{"UotVersion2", kSs + "cipher: aes-256-gcm, udp: true, udp-over-tcp: true, udp-over-tcp-version: 2}",
                  "", true},
        BuildCase{"GostPlugin", kSs + "cipher: aes-256-gcm, plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true}}", ""},
        BuildCase{"GostPluginBadMode", kSs + "cipher: aes-256-gcm, plugin: gost-plugin, plugin-opts: {mode: quic}}",
                  "ss 1.2.3.4:8388 obfs mode error: quic"},
        BuildCase{"GostPluginWithoutOptions", kSs + "cipher: aes-256-gcm, plugin: gost-plugin}",
                  "ss 1.2.3.4:8388 obfs mode error: "},
        BuildCase{"GostPluginBadMux", kSs + "cipher: aes-256-gcm, plugin: gost-plugin, plugin-opts: {mode: websocket, mux: maybe}}",
                  "ss 1.2.3.4:8388 initialize gost-plugin error: 'mux' expected type 'bool', got unconvertible type 'string'"},
        BuildCase{"V2rayPluginWithoutOptions", kSs + "cipher: aes-256-gcm, plugin: v2ray-plugin}",
                  "ss 1.2.3.4:8388 obfs mode error: "},
        BuildCase{"GostPluginUpgradeKeyIsNotOurs", kSs + "cipher: aes-256-gcm, plugin: gost-plugin, plugin-opts: {mode: websocket, "
                                                         "v2ray-http-upgrade: true}}", ""},
        BuildCase{"Kcptun", kSs + "cipher: aes-256-gcm, udp: true, plugin: kcptun, plugin-opts: {crypt: salsa20, mode: fast2}}",
                  "", true},
        BuildCase{"KcptunWithoutOptions", kSs + "cipher: aes-256-gcm, plugin: kcptun}", ""},
        BuildCase{"KcptunBadNumber", kSs + "cipher: aes-256-gcm, plugin: kcptun, plugin-opts: {mtu: big}}",
                  "ss 1.2.3.4:8388 initialize kcptun-plugin error: cannot parse 'mtu' as int: parsing \"big\": invalid syntax"},
        BuildCase{"KcptunAes128Gcm", kSs + "cipher: aes-256-gcm, plugin: kcptun, plugin-opts: {crypt: aes-128-gcm}}", ""},
        BuildCase{"KcptunConnOutOfRange", kSs + "cipher: aes-256-gcm, plugin: kcptun, plugin-opts: {conn: 70000}}",
                  "ss 1.2.3.4:8388 initialize kcptun-plugin error: kcptun: conn must be between 1 and 65535: 70000"},
        BuildCase{"UotWithoutUdpOffersNoUdp", kSs + "cipher: aes-256-gcm, udp-over-tcp: true}", "", false}),
    [](const auto& info) { return info.param.name; });

// ---- against ss-server ----

struct ServerCase {
  std::string name;
  // Handed unchanged both to ss-server's -m and to the outbound's Cipher, so it has to be a name
  // that both sides know.
  std::string method;
  std::string plugin;  // "", "http" or "tls" (obfs-server), "ws", "ws-tls" (ss-v2ray-plugin, which
                       // always speaks Mux.Cool), "gost-ws", "gost-ws-tls" (a v2ray WebSocket front
                       // that forwards the raw stream, as a gost server does)
  bool customCA = false;  // TLS verified against the test CA, installed as a custom certificate
};

// The certificate of the plug-in servers' TLS (ca.pem, cert.pem for ws.example.test, key.pem),
// issued by a test CA that no system store holds, made once per test program (its folder goes
// when the program ends).
const std::string& certDir() {
  // Declared before dir, so it is built first and the folder exists when the lambda writes into
  // it. Both are function statics, so the certificates are made on the first call and reused by
  // later ones.
  static outbound::testing::TempDir folder;
  // Runs once, and its result is kept even when it fails: an empty string then stays for the rest
  // of the program. Callers that need the files assert that the result is not empty before they
  // start a server with them.
  static const std::string dir = [] {
    namespace tt = component::tls::tlstest;
    const tt::Issued ca = tt::IssueSelfSigned("Lunvo plug-in test CA", true);
    const tt::Issued leaf =
        tt::Issue({.common_name = "ws.example.test", .dns_names = {"ws.example.test"}, .ip_addresses = {}, .issuer = &ca});
    for (const auto& [name, text] : {std::pair{"ca.pem", ca.cert_pem}, std::pair{"cert.pem", leaf.cert_pem},
                                     std::pair{"key.pem", leaf.key_pem}}) {
      std::ofstream f(folder.path + "/" + name);
      f << text;
      // The flush brings out a failed write, such as a full disk, while it can still be reported;
      // the destructor of the stream would swallow it.
      if (!f.flush()) return std::string();
    }
    return folder.path;
  }();
  return dir;
}

// The CA of certDir(), as a profile's custom certificate installs it: after the outbounds are
// built, the engine pool is reset and the certificate added. The pool is reset again when the
// object goes.
struct ProfileCA {
  // The pool is emptied before the certificate is added, so nothing a former test installed can be
  // what makes the next handshake pass. The caller has to look at ok, since a constructor cannot
  // hold a fatal assertion.
  ProfileCA() {
    std::ifstream f(certDir() + "/ca.pem");
    std::stringstream text;
    text << f.rdbuf();
    component::ca::ResetCertificate();
    ok = bool(component::ca::AddCertificate(text.str()));
  }
  // Keeps the test CA from staying trusted in later tests, whose refusal check would otherwise
  // fail.
  ~ProfileCA() { component::ca::ResetCertificate(); }
  bool ok = false;
};

// Before the CA is installed the server is refused (verification is on and nothing else trusts
// the CA); then the profile installs it.
void expectRefusedThenInstall(ShadowSocks& a, uint16_t echoPort, std::optional<ProfileCA>& ca) {
  // Starts from a pool without custom certificates, whatever ran before; otherwise the refusal
  // checked next would prove nothing.
  component::ca::ResetCertificate();
  // Bounds the dial that is meant to fail, so a server that never answers costs twenty seconds and
  // not the whole run.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto refused = RunSync(ex(), a.DialContext(ctx, dest("127.0.0.1:" + std::to_string(echoPort))));
  ASSERT_FALSE(refused) << "the test CA is trusted without being installed";
  // A refused connection or a timeout would also make the dial fail. Looking for "certificate" in
  // the message makes sure that it failed for the reason under test.
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();
  // Filled in the caller's optional so that the CA stays installed after this function returns, up
  // to the end of the test. The assertions here leave only this function, which is why callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE.
  ca.emplace();
  ASSERT_TRUE(ca->ok);
}

class SsServerTest : public ::testing::TestWithParam<ServerCase> {};

// TCP is checked for all rows: 1 MiB goes through the outbound, the optional plug-in and ss-server
// to an echo and back. UDP follows only without a plug-in.
TEST_P(SsServerTest, TcpAndUdpRoundTrip) {
  const auto& c = GetParam();
  // The two prefixes exclude each other. "gost-ws-tls" sets gost but not ws, because it does not
  // start with "ws"; "ws-tls" sets only ws; "http" and "tls" set neither and so pick obfs-server.
  const bool gost = c.plugin.starts_with("gost-");
  const bool ws = c.plugin.starts_with("ws");
  const char* pluginProgram = gost ? "v2ray" : ws ? "ss-v2ray-plugin" : "obfs-server";
  if (!lunvo::testing::HaveProgram("ss-server") || (!c.plugin.empty() && !lunvo::testing::HaveProgram(pluginProgram)))
    GTEST_SKIP() << "ss-server or its plugin is missing";
  const uint16_t port = outbound::testing::DaemonPort();
  // Running under "timeout" ends the server after 120 seconds even if the test program dies
  // without cleaning up. The -u turns on ss-server's UDP relay, which the second half of the test
  // needs.
  std::vector<std::string> argv = {"timeout", "120", "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port),
                                   "-k", "test-password", "-m", c.method, "-u"};
  if (ws) {
    std::string opts = "server;host=ws.example.test;path=/tunnel";
    if (c.plugin.ends_with("ws-tls")) {
      ASSERT_FALSE(certDir().empty());
      opts += ";tls;cert=" + certDir() + "/cert.pem;key=" + certDir() + "/key.pem";
    }
    // ss-server starts the plug-in itself and the plug-in takes over the public port, so the wait
    // for that port below also shows that the plug-in is up.
    argv.insert(argv.end(), {"--plugin", pluginProgram, "--plugin-opts", opts});
  } else if (!c.plugin.empty() && !gost) {
    argv.insert(argv.end(), {"--plugin", pluginProgram, "--plugin-opts", "obfs=" + c.plugin});
  }
  lunvo::testing::Process server(argv);
  ASSERT_TRUE(lunvo::testing::WaitTcp(port));
  // The port the client dials. It is ss-server's own port, except in the gost rows, where a
  // separate front listens on another port and forwards to ss-server.
  uint16_t serverPort = port;
  // Declared outside the branch because the front has to keep running until the test ends, not
  // just until the branch does.
  transport::gost::testing::V2rayFront front;
  if (gost) {
    serverPort = outbound::testing::DaemonPort();
    if (c.plugin == "gost-ws-tls") {
      ASSERT_FALSE(certDir().empty());
      front = transport::gost::testing::StartV2rayFront(serverPort, port, "/tunnel", certDir() + "/cert.pem",
                                                        certDir() + "/key.pem");
    } else {
      front = transport::gost::testing::StartV2rayFront(serverPort, port, "/tunnel");
    }
    ASSERT_TRUE(front.proc.Running());
  }
  // The final destination. ss-server connects to it on the client's behalf, so an echo shows that
  // the address in the Shadowsocks request arrived whole.
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);

  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = serverPort;
  o.Password = "test-password";
  o.Cipher = c.method;
  o.UDP = true;
  if (gost) {
    // The gost plug-in's WebSocket road is v2ray-plugin's without Mux.Cool; header names in any
    // case are sent in canonical form.
    o.Plugin = "gost-plugin";
    // The front passes on the raw stream, so mux has to be turned off here; left out, the gost
    // plug-in would start an smux session that ss-server cannot read.
    std::string opts = "{mode: websocket, host: ws.example.test, path: /tunnel, mux: false, headers: {x-test-HEADER: 1}";
    // The certificate comes from a CA that no store holds. A row therefore either skips
    // verification or keeps it on and installs the CA first, as customCA tells.
    if (c.plugin == "gost-ws-tls") opts += c.customCA ? ", tls: true" : ", tls: true, skip-cert-verify: true";
    o.PluginOpts = YAML::Load(opts + "}");
  } else if (ws) {
    o.Plugin = "v2ray-plugin";
    std::string opts = "{mode: websocket, host: ws.example.test, path: /tunnel";
    if (c.plugin == "ws-tls") opts += c.customCA ? ", tls: true" : ", tls: true, skip-cert-verify: true";
    o.PluginOpts = YAML::Load(opts + "}");
  } else if (!c.plugin.empty()) {
    o.Plugin = "obfs";
    o.PluginOpts = YAML::Load("{mode: " + c.plugin + ", host: www.example.org}");
  }
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  // Lives in the test's scope so that the CA is still trusted during the dial below. It stays
  // empty, and its destructor then does nothing, unless the row asks for a custom CA.
  std::optional<ProfileCA> profileCA;
  if (c.customCA) {
    ASSERT_NO_FATAL_FAILURE(expectRefusedThenInstall(**a, echo.port, profileCA));
  }

  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_TRUE(conn) << conn.error().message();
  // Large enough to need many cipher chunks: an AEAD chunk holds at most 16383 bytes, so 1048576
  // bytes take at least 65 of them. That exercises the nonce counting in both directions and not
  // just the first chunk.
  const auto data = RandomBytes(1 << 20, 5);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  (void)(*conn)->Close();

  if (!c.plugin.empty()) return;  // the plugins carry TCP only
  auto uecho = outbound::testing::StartUdpEcho();
  ASSERT_NE(uecho.port, 0);
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), uecho.port));
  // The packet socket is opened for one destination, but each WriteTo names its target again, and
  // that is the address the reply must carry.
  auto pc = RunSync(ex(), (*a)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  const auto payload = RandomBytes(1000, 9);
  std::array<std::byte, 4096> buf{};
  bool ok = false;
  for (int i = 0; i < 5 && !ok; ++i) {  // a datagram may be lost: a few bounded tries
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
    // A read that ran into its one-second deadline goes back to send the payload again. With five
    // tries the loop ends after about five seconds if nothing ever comes back.
    if (!r) continue;
    EXPECT_EQ(r->second.String(), to.String());
    // Needs the right length as well as the right bytes, because buf is larger than the payload
    // and comparing the bytes alone would let a longer reply pass.
    ok = r->first == payload.size() && std::equal(payload.begin(), payload.end(), buf.begin());
  }
  EXPECT_TRUE(ok);
}

// Covers AEAD and stream methods, first bare and then behind the plug-ins. Only the rows with an
// empty plugin go on to the UDP half. The two rows that end in true repeat a TLS road with
// verification on, so they dial twice: once to be refused, once after the CA is installed.
INSTANTIATE_TEST_SUITE_P(Shadowsocks, SsServerTest,
                         ::testing::Values(ServerCase{"Aes128Gcm", "aes-128-gcm", ""},
                                           ServerCase{"Aes256Gcm", "aes-256-gcm", ""},
                                           ServerCase{"Chacha20IetfPoly1305", "chacha20-ietf-poly1305", ""},
                                           ServerCase{"XChacha20IetfPoly1305", "xchacha20-ietf-poly1305", ""},
                                           ServerCase{"StreamAes256Cfb", "aes-256-cfb", ""},
                                           ServerCase{"StreamChacha20Ietf", "chacha20-ietf", ""},
                                           ServerCase{"StreamAes128Ctr", "aes-128-ctr", ""},
                                           ServerCase{"StreamRc4Md5", "rc4-md5", ""},
                                           ServerCase{"StreamChacha20", "chacha20", ""},
                                           ServerCase{"Aes256GcmObfsHttp", "aes-256-gcm", "http"},
                                           ServerCase{"Aes128GcmObfsTls", "aes-128-gcm", "tls"},
                                           ServerCase{"Chacha20ObfsTls", "chacha20-ietf-poly1305", "tls"},
                                           ServerCase{"StreamAes256CfbObfsHttp", "aes-256-cfb", "http"},
                                           ServerCase{"Aes128GcmV2rayWs", "aes-128-gcm", "ws"},
                                           ServerCase{"Chacha20V2rayWs", "chacha20-ietf-poly1305", "ws"},
                                           ServerCase{"Aes256GcmV2rayWsTls", "aes-256-gcm", "ws-tls"},
                                           ServerCase{"XChachaV2rayWsTls", "xchacha20-ietf-poly1305", "ws-tls"},
                                           ServerCase{"StreamAes256CfbV2rayWs", "aes-256-cfb", "ws"},
                                           ServerCase{"Aes128GcmGostWs", "aes-128-gcm", "gost-ws"},
                                           ServerCase{"Chacha20GostWsTls", "chacha20-ietf-poly1305", "gost-ws-tls"},
                                           ServerCase{"Aes256GcmV2rayWsTlsCustomCA", "aes-256-gcm", "ws-tls", true},
                                           ServerCase{"Aes128GcmGostWsTlsCustomCA", "aes-128-gcm", "gost-ws-tls", true}),
                         [](const auto& info) { return info.param.name; });

// ---- shadow-tls in front of ss-server ----

// A ShadowTLS server written from the wire format, in front of ss-server: it answers the TLS
// handshake itself (OpenSSL over memory BIOs, remembering what it sent), then for version 2
// checks the client's proof in the first application-data record and relays the records'
// payloads; for version 1 it relays the raw stream. One connection, blocking, on its own thread.
class ShadowTlsRelay {
public:
  // The acceptor is bound to port 0 and already listening when the constructor returns. port() can
  // therefore be read at once, and a client that connects before the thread reaches accept()
  // simply waits in the backlog.
  ShadowTlsRelay(int version, std::string password, uint16_t upstream)
      : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, version, password = std::move(password), upstream] {
      try {
        // An exception that left the thread's function would end the whole program, so it is kept
        // as text for the test to print.
        serve(version, password, upstream);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  // The thread works on the members of this object, so it is joined before they go. Destroying a
  // std::thread that is still joinable would also end the program.
  ~ShadowTlsRelay() {
    boost::system::error_code ec;
    acc_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  // For version 1 this says only that the handshake was completed, since that version carries no
  // proof and the flag is set without a check.
  bool proofChecked() const { return proofOk_; }
  std::string error() const { return error_; }

private:
  void serve(int version, const std::string& password, uint16_t upstream) {
    asio::ip::tcp::socket c = acc_.accept();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, (certDir() + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (certDir() + "/key.pem").c_str(), SSL_FILETYPE_PEM);
    // A TLS 1.3 server sends session tickets after the client's Finished. Without them sent ends
    // with what the client needed for its handshake, so both sides compute the proof over the same
    // bytes.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Hands both BIOs over to ssl, so SSL_free below releases them and they must not be freed
    // separately.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    // The bytes written to the client during the handshake, in order. Version 2's proof is
    // computed over exactly these, record headers included.
    std::vector<uint8_t> sent;
    char buf[16384];
    while (true) {
      const int r = SSL_do_handshake(ssl);
      int n;
      // Whatever the handshake step produced has to go out before the result is looked at. After
      // the last step the loop is left, and before a read the client may be waiting for just these
      // bytes, which would leave both sides waiting.
      while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
        sent.insert(sent.end(), buf, buf + n);
        asio::write(c, asio::buffer(buf, size_t(n)));
      }
      if (r == 1) break;
      // With an empty memory BIO an unfinished handshake reports WANT_READ, which only means that
      // more bytes are needed from the socket. Any other result is a real failure.
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) throw std::runtime_error("handshake failed");
      const size_t got = c.read_some(asio::buffer(buf));
      BIO_write(in, buf, int(got));
    }
    // The TLS state is dropped without a close_notify, and the TCP connection stays open. What
    // follows on it is not encrypted by TLS: a raw stream in version 1, payloads dressed as
    // records in version 2.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    asio::ip::tcp::socket u(io_);
    u.connect({asio::ip::make_address("127.0.0.1"), upstream});
    if (version == 1) {
      proofOk_ = true;
      // pump blocks on one direction, so the other needs a thread of its own. When the client is
      // done, the pump below shuts down the sending side of u; the upstream can then finish, which
      // ends this thread and lets the join return.
      std::thread down([&] { pump(u, c, false); });
      pump(c, u, false);
      down.join();
      return;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    // HMAC-SHA1 over the server's handshake bytes, keyed with the password. It gives 20 bytes, of
    // which the client sends the first eight.
    HMAC(EVP_sha1(), password.data(), int(password.size()), sent.data(), sent.size(), mac, &macLen);
    std::vector<uint8_t> first = readRecord(c);
    // The length is tested first, because a record shorter than eight bytes has no full proof to
    // compare. A client with another password, or one that saw other handshake bytes, fails here.
    if (first.size() < 8 || !std::equal(first.begin(), first.begin() + 8, mac)) throw std::runtime_error("bad proof");
    proofOk_ = true;
    // The proof shares its record with the start of the Shadowsocks stream. A first record of 108
    // bytes, for example, passes 100 on to ss-server; dropping the rest would cut off the start of
    // the request.
    asio::write(u, asio::buffer(first.data() + 8, first.size() - 8));
    std::thread down([&] { pump(u, c, true); });
    try {
      // Has no exit of its own: the end of the client's stream makes asio::read throw inside
      // readRecord, and a record of another type throws as well. Both mean that the client is
      // done, not that the test failed.
      while (true) {
        auto rec = readRecord(c);
        asio::write(u, asio::buffer(rec));
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    // Uses the form that takes an error code, since throwing here would destroy down while it is
    // still joinable. The half-close tells ss-server that no more is coming, so the other
    // direction can drain and end.
    u.shutdown(asio::socket_base::shutdown_send, ec);
    down.join();
  }
  // Reads one record: type, two version bytes that are not looked at, and a big-endian length,
  // then that many bytes. The header 23 3 3 1 8, for example, announces 1 * 256 + 8 = 264 bytes.
  // The header is dropped and only the payload returned.
  static std::vector<uint8_t> readRecord(asio::ip::tcp::socket& c) {
    uint8_t h[5];
    asio::read(c, asio::buffer(h));
    if (h[0] != 23) throw std::runtime_error("not application data");
    std::vector<uint8_t> p(size_t(h[3]) << 8 | h[4]);
    asio::read(c, asio::buffer(p));
    return p;
  }
  // Copies from one socket to the other until the end, as records when wrap is set.
  static void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, bool wrap) {
    // Five bytes are kept free in front of the data, so a record header can be written there and
    // sent together with the payload without moving it. 16384 is also the largest plaintext a TLS
    // record may hold.
    std::vector<uint8_t> b(5 + 16384);
    boost::system::error_code ec;
    while (true) {
      const size_t n = from.read_some(asio::buffer(b.data() + 5, 16384), ec);
      if (ec) break;
      if (wrap) {
        // Type 23 is application data and 3 3 the version, followed by the length. For n = 1000
        // the header is 23 3 3 3 232, since 3 * 256 + 232 = 1000.
        b[0] = 23, b[1] = 3, b[2] = 3, b[3] = uint8_t(n >> 8), b[4] = uint8_t(n);
        asio::write(to, asio::buffer(b.data(), n + 5), ec);
      } else {
        asio::write(to, asio::buffer(b.data() + 5, n), ec);
      }
      if (ec) break;
    }
    // Passes the end of one direction on and leaves the other open, so data still on its way back
    // is not lost.
    to.shutdown(asio::socket_base::shutdown_send, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::thread thread_;
  // Atomic because the test asks for it while the relay's thread may still be pumping.
  std::atomic<bool> proofOk_{false};
  std::string error_;
};

// Takes the echoed and the sent buffer whatever containers they are. The elements must be one byte
// wide, because size() is passed on as a number of bytes.
template <typename Buf>
std::vector<uint8_t> sha256Of(const Buf& b) {
  std::vector<uint8_t> out(32);
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

struct ShadowTlsCase {
  std::string name;
  std::string method;
  // As written into the plug-in options. 1 and 2 choose ShadowTlsRelay as the peer, 3 chooses
  // V3Server.
  int version;
  std::string relayPassword = "relay-secret";  // the client always says "relay-secret"
  bool customCA = false;  // the handshake server verified against the test CA, a custom certificate
};
class ShadowTlsServerTest : public ::testing::TestWithParam<ShadowTlsCase> {};

// The whole stack: our ShadowTLS client, then the Shadowsocks request sent with the first data
// in the first record, to a real ss-server behind the relay; 1 MiB echoed back.
TEST_P(ShadowTlsServerTest, EchoThroughRelay) {
  const auto& c = GetParam();
  if (!lunvo::testing::HaveProgram("ss-server")) GTEST_SKIP() << "ss-server is missing";
  // Needed in all versions: the handshake is answered with this certificate, by the relay itself
  // or by the TLS server behind V3Server.
  ASSERT_FALSE(certDir().empty());
  const uint16_t port = outbound::testing::DaemonPort();
  lunvo::testing::Process server({"timeout", "120", "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                  "test-password", "-m", c.method});
  ASSERT_TRUE(lunvo::testing::WaitTcp(port));
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  // Version 3 relays the handshake to a real TLS server; the older ones answer it themselves.
  std::unique_ptr<component::tls::tlstest::OpenSslServer> handshakeServer;
  std::unique_ptr<transport::shadowtls::testing::V3Server> v3;
  // Exactly one of v3 and relay is set, and the code below chooses by whether v3 is null. The
  // relay accepts a single connection, so the customCA row, which dials twice, has to be a version
  // 3 one.
  std::optional<ShadowTlsRelay> relay;
  if (c.version == 3) {
    auto hs = component::tls::tlstest::OpenSslServer::Start(
        {.cert_file = certDir() + "/cert.pem", .key_file = certDir() + "/key.pem", .chain_file = "", .client_ca_file = ""});
    ASSERT_TRUE(hs) << hs.error().message();
    handshakeServer = std::move(*hs);
    // Takes the row's password and not the client's fixed one; the wrong-password case comes from
    // this difference.
    v3 = std::make_unique<transport::shadowtls::testing::V3Server>(c.relayPassword, handshakeServer->port(), port);
  } else {
    relay.emplace(c.version, c.relayPassword, port);
  }

  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = v3 ? v3->port() : relay->port();
  o.Password = "test-password";
  o.Cipher = c.method;
  o.Plugin = "shadow-tls";
  // The option skip-cert-verify is the opposite of customCA: rows that do not install the test CA
  // could not complete a verified handshake.
  o.PluginOpts = YAML::Load("{host: ws.example.test, password: relay-secret, skip-cert-verify: " +
                            std::string(c.customCA ? "false" : "true") + ", version: " + std::to_string(c.version) + "}");
  o.ClientFingerprint = "chrome";
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  std::optional<ProfileCA> profileCA;
  if (c.customCA) {
    ASSERT_NO_FATAL_FAILURE(expectRefusedThenInstall(**a, echo.port, profileCA));
  }
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  // Only a version 3 row has another password, so v3 can be used below without a test for null.
  if (c.relayPassword != "relay-secret") {
    // The wrong password: the server only relays the real TLS server, and the client refuses.
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("traffic hijacked or TLS1.3 is not supported"), std::string::npos)
        << conn.error().message();
    // Counts the connection the server could not authenticate and passed to the real TLS server,
    // which shows that the refusal came from the password and not from a failed start.
    EXPECT_EQ(v3->fallbacks(), 1);
    return;
  }
  ASSERT_TRUE(conn) << conn.error().message();
  const auto data = RandomBytes(1 << 20, 7);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message() << " relay: " << (v3 ? v3->error() : relay->error());
  // The SHA-256 of what came back is that of what went out.
  EXPECT_EQ(sha256Of(*back), sha256Of(data));
  (void)(*conn)->Close();
  if (v3) {
    // Exactly one, even in the customCA row: its first dial broke off at the certificate and must
    // not count as authorized.
    EXPECT_EQ(v3->authorized(), 1) << v3->error();
  } else {
    EXPECT_TRUE(relay->proofChecked()) << relay->error();
  }
}

// The version 1 row gives the relay a password that is never compared, so it tests the handshake
// and the raw relay only. V3WrongPassword is the one row that expects the dial to fail.
INSTANTIATE_TEST_SUITE_P(Shadowsocks, ShadowTlsServerTest,
                         ::testing::Values(ShadowTlsCase{"V2Aes256Gcm", "aes-256-gcm", 2},
                                           ShadowTlsCase{"V2Chacha20", "chacha20-ietf-poly1305", 2},
                                           ShadowTlsCase{"V1Aes128Gcm", "aes-128-gcm", 1},
                                           ShadowTlsCase{"V2StreamAes256Cfb", "aes-256-cfb", 2},
                                           ShadowTlsCase{"V3Aes256Gcm", "aes-256-gcm", 3},
                                           ShadowTlsCase{"V3Chacha20", "chacha20-ietf-poly1305", 3},
                                           ShadowTlsCase{"V3WrongPassword", "aes-128-gcm", 3, "other-secret"},
                                           ShadowTlsCase{"V3CustomCA", "aes-128-gcm", 3, "relay-secret", true}),
                         [](const auto& info) { return info.param.name; });

// ---- 2022 datagrams ----

std::vector<uint8_t> aesGcm(bool seal, const std::vector<uint8_t>& key, const uint8_t* nonce, const std::vector<uint8_t>& in) {
  // The tag sits behind the ciphertext: sealing 300 bytes gives 316, and opening takes the last 16
  // off again. The nonce must be 12 bytes, GCM's default length, and input to be opened must hold
  // at least the 16 bytes of the tag. A failed opening is reported as an empty vector.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key's length chooses the cipher: 16 bytes mean AES-128, any other length is taken as
  // AES-256 and so has to be 32.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  int n = 0;
  std::vector<uint8_t> out;
  if (seal) {
    out.resize(in.size() + 16);
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    // The tag exists only after the final call, so it is fetched last and stored right behind the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
  } else {
    out.resize(in.size() - 16);
    EVP_DecryptInit_ex(ctx, c, nullptr, key.data(), nonce);
    EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), int(out.size()));
    // The expected tag has to be set before the final call, which is the one that compares it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in.data() + out.size()));
    // The update above has already written plaintext that nothing has vouched for yet. When the
    // tag does not match it is thrown away, so a caller never sees it.
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) out.clear();
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One AES block without chaining, as the 2022 format uses for the 16-byte header of a datagram.
// Both in and out must have room for 16 bytes.
void aesBlock(bool enc, const std::vector<uint8_t>& key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(), nullptr, enc);
  // With padding on, decryption would hold the only block back until a final call, which is never
  // made here, and out would stay unwritten.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out, &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
}

// Derives the key of one session with BLAKE3's key derivation from the preshared key followed by
// the 8-byte session id. For a 16-byte key that is 24 bytes of input and, as the result has the
// key's own length, 16 bytes of output.
std::vector<uint8_t> sessionKey(const std::vector<uint8_t>& psk, const uint8_t* id8) {
  std::vector<uint8_t> m = psk;
  m.insert(m.end(), id8, id8 + 8);
  std::vector<uint8_t> out(psk.size());
  common::crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", m, out);
  return out;
}

// The adapter's 2022 datagram socket against a server written from the wire format: the
// destination goes out inside the sealed body, and the reply's source address (which the server
// writes as a different address than it was sent to) comes back as the reply's source. The
// server's clock runs skew seconds off the system clock, as the engine clock does: the request's
// timestamp must be on the server's time, and the server's reply carries its own time.
void exchange2022Datagram(int64_t skew) {
  const std::vector<uint8_t> psk = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  asio::io_context io;
  asio::ip::udp::socket srv(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Starts as a failure and is cleared only once the reply has been sent, so each early return of
  // the thread leaves a reason behind. The thread writes it and the test reads it after the join.
  std::string failure = "no datagram";
  std::thread th([&] {
    std::vector<uint8_t> d(65536);
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = srv.receive_from(asio::buffer(d), from, 0, ec);
    // Sixteen bytes of header and a 16-byte tag are the least a datagram can have; aesGcm relies
    // on this to take its tag off.
    if (ec || n < 16 + 16) return;
    d.resize(n);
    uint8_t hdr[16];
    aesBlock(false, psk, d.data(), hdr);
    // The decrypted header is an 8-byte session id and an 8-byte packet id. The key comes from the
    // session id; the nonce is the header's last 12 bytes, so it changes with the packet id.
    auto body = aesGcm(false, sessionKey(psk, hdr), hdr + 4, std::vector<uint8_t>(d.begin() + 16, d.end()));
    if (body.empty()) return void(failure = "body does not open");
    // type, timestamp, padding length, padding, address, payload
    if (body[0] != 0) return void(failure = "bad type");
    uint64_t sent = 0;
    // The timestamp is big-endian and fills bytes 1 to 8, behind the type byte.
    for (int i = 1; i < 9; ++i) sent = sent << 8 | body[i];
    const int64_t serverNow = int64_t(std::time(nullptr)) + skew;
    // Two seconds leave room for a tick between sending and checking. With a skew of 3600, a
    // request stamped from the system clock would be 3600 seconds off and fail here.
    if (std::abs(int64_t(sent) - serverNow) > 2) return void(failure = "request timestamp off the server's clock");
    // The padding may have any length, so the positions that follow are counted from it. Without
    // padding the address is at byte 11 and the payload at byte 18.
    const size_t pad = size_t(body[9]) << 8 | body[10];
    std::vector<uint8_t> addr(body.begin() + 11 + pad, body.begin() + 11 + pad + 7);
    if (addr != std::vector<uint8_t>{1, 10, 9, 8, 7, 0x01, 0xbb}) return void(failure = "bad address");
    std::vector<uint8_t> payload(body.begin() + 11 + pad + 7, body.end());
    // The reply carries the payload backwards, so the client's own bytes cannot pass for an
    // answer.
    std::reverse(payload.begin(), payload.end());
    // The server's own header: a session id of eight nines and the packet id 0. It is unlike the
    // client's, as each side seals under its own session.
    uint8_t sh[16] = {9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> rb{1};
    const uint64_t ts = uint64_t(serverNow);
    // Writes the timestamp with its highest byte first: the shift is 56 for i = 0 and 0 for i = 7.
    for (int i = 0; i < 8; ++i) rb.push_back(uint8_t(ts >> (56 - 8 * i)));
    rb.insert(rb.end(), hdr, hdr + 8);  // the client's session id
    rb.insert(rb.end(), {0, 0, 1, 10, 9, 8, 6, 0x01, 0xbb});
    rb.insert(rb.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out(16);
    aesBlock(true, psk, sh, out.data());
    // Key and nonce come from the plain header sh, not from its encrypted form in out. The
    // receiver decrypts the header first and derives the same values from it.
    auto sealed = aesGcm(true, sessionKey(psk, sh), sh + 4, rb);
    out.insert(out.end(), sealed.begin(), sealed.end());
    srv.send_to(asio::buffer(out), from);
    failure.clear();
  });
  // Ends the server's wait (a shut-down UDP socket wakes its receiver) when the test leaves early.
  struct Joiner {
    // Declared after the thread and therefore destroyed before it, so a failed assertion cannot
    // destroy a joinable std::thread. On the normal path the join has already happened and only
    // the shutdown is left.
    asio::ip::udp::socket& s;
    std::thread& t;
    ~Joiner() {
      boost::system::error_code ec;
      s.shutdown(asio::socket_base::shutdown_receive, ec);
      if (t.joinable()) t.join();
    }
  } joiner{srv, th};
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = srv.local_endpoint().port();
  o.Cipher = "2022-blake3-aes-128-gcm";
  // Has to stand for the same sixteen bytes as psk, from which the server's thread derives its
  // keys.
  o.Password = "AAECAwQFBgcICQoLDA0ODw==";
  o.UDP = true;
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("10.9.8.7"), 443));
  auto pc = RunSync(ex(), (*a)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  const auto payload = RandomBytes(300, 3);
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  std::array<std::byte, 4096> buf{};
  auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
  // Joined before failure is read, since the thread writes to it.
  th.join();
  // Checked before the read's own result, so when the server rejected the request its reason is
  // printed and not just the client's timeout.
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second.String(), "10.9.8.6:443");
  ASSERT_EQ(r->first, payload.size());
  EXPECT_TRUE(std::equal(payload.rbegin(), payload.rend(), buf.begin()));
}

TEST(Shadowsocks2022Udp, RoundTripsWithReferenceServer) { exchange2022Datagram(0); }

// With the time-sync service's correction in place, 2022 timestamps are on the corrected time
// both ways, whatever the machine's own clock says.
TEST(Shadowsocks2022Udp, TimestampsFollowTheEngineClock) {
  // The offset is global to the engine, so it is put back by a destructor, which also runs when an
  // assertion leaves the test early.
  struct OffsetBack {
    ~OffsetBack() { ntp::SetOffset(Duration::zero()); }
  } back;
  // One clock ahead and one behind, both far beyond the two seconds the server allows. A fatal
  // failure inside the helper leaves only the helper, so the second value is still tried.
  for (const int64_t skew : {int64_t(3600), int64_t(-600)}) {
    SCOPED_TRACE(skew);
    ntp::SetOffset(std::chrono::seconds(skew));
    exchange2022Datagram(skew);
  }
}

// ---- UDP over a stream ----

// A UDP-over-TCP server written from the wire format, behind a Shadowsocks stream of the given
// method: it checks the reserved destination name of the request, reads the version-2 request
// when there is one, then relays each datagram frame to its destination over a real UDP socket
// and frames the reply back with its source. One connection, on its own thread.
class UotReferenceServer {
public:
  // The acceptor belongs to the shared runtime because the accepted socket is wrapped in a
  // NetConn, whose reads and writes are run on ex(). The server relays exactly the given number of
  // packets and then closes, so the count must match what the client sends.
  UotReferenceServer(std::string method, int version, int packets)
      : acc_(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, method = std::move(method), version, packets] {
      try {
        serve(method, version, packets);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~UotReferenceServer() {
    boost::system::error_code ec;
    acc_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  // Valid after the client saw its replies.
  std::string error() const { return error_; }
  std::string requestName() const { return requestName_; }
  std::string v2Destination() const { return v2Destination_; }

private:
  // Waits on the server's own thread while the read runs on the shared executor. A stream that
  // ends early becomes an exception, which ends serve and is kept in error_.
  std::vector<uint8_t> readN(NetConn& c, size_t n) {
    std::vector<uint8_t> b(n);
    auto r = RunSync(ex(), common::net::ReadFull(c, std::as_writable_bytes(std::span(b))));
    if (!r) throw std::runtime_error("read: " + r.error().message());
    return b;
  }
  // A SOCKS address (1 IPv4, 3 name, 4 IPv6) as host:port text.
  std::string readSocksAddr(NetConn& c) {
    const uint8_t atyp = readN(c, 1)[0];
    std::string host;
    if (atyp == 1) {
      auto b = readN(c, 4);
      host = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    } else if (atyp == 3) {
      auto n = readN(c, 1)[0];
      auto b = readN(c, n);
      host.assign(b.begin(), b.end());
    } else {
      // Type 4 ends up here as well: the tests use only IPv4 addresses and names.
      throw std::runtime_error("unexpected address type " + std::to_string(atyp));
    }
    auto p = readN(c, 2);
    // The port is big-endian and always written out, so the reserved name with port 0 reads as
    // "sp.udp-over-tcp.arpa:0".
    return host + ":" + std::to_string(p[0] << 8 | p[1]);
  }
  void serve(const std::string& method, int version, int packets) {
    asio::ip::tcp::socket s = acc_.accept();
    // The configuration's "none" goes by the name "dummy" in PickCipher, so it is translated here.
    auto cipher = transport::shadowsocks::core::PickCipher(method == "none" ? "dummy" : method, {}, "uot-password");
    if (!cipher) throw std::runtime_error("cipher");
    // From here on readN returns decrypted bytes, and the first of them are the destination of the
    // Shadowsocks request.
    NetConnPtr c = (*cipher)->StreamConn(std::make_unique<TcpConn>(std::move(s)));
    requestName_ = readSocksAddr(*c);
    if (version == 2) {
      // The flag must be 0, which means that each frame carries its own address. With 1 the frames
      // would come without one and the loop below would misread them.
      if (readN(*c, 1)[0] != 0) throw std::runtime_error("connect flag set");
      v2Destination_ = readSocksAddr(*c);
    }
    asio::io_context io;
    // Used only with blocking calls on this thread, so it has a private io_context that nobody
    // needs to run.
    asio::ip::udp::socket u(io, {asio::ip::make_address("127.0.0.1"), 0});
    timeval tv{5, 0};
    ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < packets; ++i) {
      // Frames number their address families differently from the SOCKS form read above: IPv4 is 0
      // here and 1 there.
      const uint8_t family = readN(*c, 1)[0];
      if (family != 0) throw std::runtime_error("expected an IPv4 packet address, got family " + std::to_string(family));
      auto a = readN(*c, 6);
      auto l = readN(*c, 2);
      auto payload = readN(*c, size_t(l[0]) << 8 | l[1]);
      asio::ip::udp::endpoint to(asio::ip::address_v4({a[0], a[1], a[2], a[3]}), uint16_t(a[4] << 8 | a[5]));
      u.send_to(asio::buffer(payload), to);
      std::vector<uint8_t> back(65536);
      asio::ip::udp::endpoint from;
      const size_t n = u.receive_from(asio::buffer(back), from);
      // Builds the reply frame: family, four address bytes, port and length, 9 bytes in all, then
      // the data. A 700-byte reply has the length bytes 2 and 188 and makes a frame of 709 bytes.
      std::vector<uint8_t> frame{0};
      auto fb = from.address().to_v4().to_bytes();
      frame.insert(frame.end(), fb.begin(), fb.end());
      frame.insert(frame.end(), {uint8_t(from.port() >> 8), uint8_t(from.port()), uint8_t(n >> 8), uint8_t(n)});
      frame.insert(frame.end(), back.begin(), back.begin() + n);
      auto w = RunSync(ex(), c->Write(std::as_bytes(std::span(frame))));
      if (!w) throw std::runtime_error("write: " + w.error().message());
    }
    (void)c->Close();
  }

  asio::ip::tcp::acceptor acc_;
  std::thread thread_;
  std::string error_, requestName_, v2Destination_;
};

struct UotCase {
  std::string name;
  std::string method;
  int version;  // as configured; 0 means the default
};
class ShadowsocksUotTest : public ::testing::TestWithParam<UotCase> {};

// Datagrams of a UDP session travel on a Shadowsocks stream opened to the reserved name of the
// version, through a reference server that relays them to a UDP echo and back.
TEST_P(ShadowsocksUotTest, RelaysDatagramsOverTheStream) {
  const auto& c = GetParam();
  auto uecho = outbound::testing::StartUdpEcho();
  ASSERT_NE(uecho.port, 0);
  const int packets = 3;
  // The server has to know the real version, so the configured 0 is turned into 1, the default
  // this case expects.
  UotReferenceServer server(c.method, c.version == 2 ? 2 : 1, packets);
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = server.port();
  o.Password = "uot-password";
  o.Cipher = c.method;
  o.UDP = true;
  o.UDPOverTCP = true;
  o.UDPOverTCPVersion = c.version;
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE((*a)->SupportUOT());
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), uecho.port));
  auto pc = RunSync(ex(), (*a)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  for (int i = 0; i < packets; ++i) {
    // The sizes are 700, 1000 and 1300 bytes, each with its own content, so a frame cut at the
    // wrong place or a repeated reply shows up. No sending is retried, unlike in the plain UDP
    // test, since the road to the server is a stream.
    const auto payload = RandomBytes(size_t(700 + 300 * i), uint32_t(11 + i));
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::array<std::byte, 4096> buf{};
    auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message() << " server: " << server.error();
    EXPECT_EQ(r->second.String(), to.String());
    ASSERT_EQ(r->first, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
  }
  (void)(*pc)->Close();
  EXPECT_EQ(server.error(), "");
  EXPECT_EQ(server.requestName(), c.version == 2 ? "sp.v2.udp-over-tcp.arpa:0" : "sp.udp-over-tcp.arpa:0");
  // Version 2 names the target once more in its own request; version 1 has no such field, so the
  // string stays empty.
  EXPECT_EQ(server.v2Destination(), c.version == 2 ? to.String() : "");
}

INSTANTIATE_TEST_SUITE_P(Shadowsocks, ShadowsocksUotTest,
                         ::testing::Values(UotCase{"V1None", "none", 1}, UotCase{"DefaultIsV1Aes128Gcm", "aes-128-gcm", 0},
                                           UotCase{"V2None", "none", 2},
                                           UotCase{"V2Chacha20", "chacha20-ietf-poly1305", 2}),
                         [](const auto& info) { return info.param.name; });

// ---- gost-plugin's multiplexing ----

// Without a "mux" key the gost road opens an smux session on its WebSocket: behind a real
// WebSocket peer the first bytes are the session's SYN for stream 3; with "mux": false they are
// the Shadowsocks stream itself.
TEST(ShadowsocksGost, MuxIsOnUnlessTurnedOff) {
  if (!lunvo::testing::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is missing";
  for (const std::string extra : {"", ", mux: false"}) {
    // Stands where ss-server would be, behind the front, so the test sees the bytes just as they
    // leave the WebSocket.
    asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t frontPort = outbound::testing::DaemonPort();
    auto front = transport::gost::testing::StartV2rayFront(frontPort, acc.local_endpoint().port(), "/g");
    ASSERT_TRUE(front.proc.Running());
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = frontPort;
    o.Password = "x";
    o.Cipher = "none";
    o.Plugin = "gost-plugin";
    o.PluginOpts = YAML::Load("{mode: websocket, path: /g" + extra + "}");
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().message();
    auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("10.1.2.3:80")));
    ASSERT_TRUE(conn) << conn.error().message();
    asio::ip::tcp::socket s = acc.accept();
    // Seven bytes are there in both cases. Asking for the full eight of a frame header would wait
    // forever in the unframed one, as no more data is sent.
    std::array<uint8_t, 7> head{};  // the request of cipher "none" is 7 bytes; a frame header 8
    asio::read(s, asio::buffer(head));
    if (extra.empty()) {
      // The frame is version 1, command 0, a two-byte length of 0, then the stream number with its
      // lowest byte first, of which three bytes are read.
      EXPECT_EQ(head, (std::array<uint8_t, 7>{1, 0, 0, 0, 3, 0, 0})) << "smux SYN, version 1, stream 3";
    } else {
      // Type 1 for IPv4, the four address bytes and the port 0 * 256 + 80.
      EXPECT_EQ(head, (std::array<uint8_t, 7>{1, 10, 1, 2, 3, 0, 80})) << "the request itself, unframed";
    }
    (void)(*conn)->Close();
  }
}

// ---- the kcptun plug-in ----

TEST(ShadowsocksKcptun, ForcesUdpOverTcp) {
  RegisterShadowSocks();
  // The profile turns udp-over-tcp off explicitly, so a true SupportUOT() can only come from the
  // plug-in.
  auto p = ParseProxy(YAML::Load(kSs + "cipher: aes-128-gcm, udp: true, udp-over-tcp: false, plugin: kcptun}"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE((*p)->SupportUOT());
}

// kcptun-server on a free UDP port forwarding to target.
lunvo::testing::Process startKcptunServer(uint16_t port, uint16_t target, const std::vector<std::string>& extra) {
  // The server listens on UDP, so WaitTcp cannot tell when it is ready and callers check only that
  // it is running. KCP sends unacknowledged packets again, which covers a client that is a little
  // early.
  std::vector<std::string> argv = {"timeout", "120", "kcptun-server", "-l", "127.0.0.1:" + std::to_string(port),
                                   "-t", "127.0.0.1:" + std::to_string(target), "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return lunvo::testing::Process(argv);
}

struct KcptunCase {
  std::string name;
  std::string method;
  // Has to agree with serverArgs on key, cipher, compression and smux version, or the two ends
  // cannot understand each other. The row with "{}" gives the key only to the server, so it also
  // tests the adapter's default.
  std::string pluginOpts;
  std::vector<std::string> serverArgs;
};
class ShadowsocksKcptunTest : public ::testing::TestWithParam<KcptunCase> {};

// The whole stack against real peers: our Shadowsocks stream inside a kcptun stream, through
// kcptun-server to ss-server and a TCP echo; 1 MiB each way on two dials (one kcptun session).
TEST_P(ShadowsocksKcptunTest, EchoThroughKcptunServer) {
  const auto& c = GetParam();
  if (!lunvo::testing::HaveProgram("ss-server") || !lunvo::testing::HaveProgram("kcptun-server"))
    GTEST_SKIP() << "ss-server or kcptun-server is missing";
  const uint16_t ssPort = outbound::testing::DaemonPort();
  lunvo::testing::Process ss({"timeout", "120", "ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k",
                              "test-password", "-m", c.method});
  ASSERT_TRUE(lunvo::testing::WaitTcp(ssPort));
  const uint16_t kcpPort = outbound::testing::DaemonPort();
  auto kcp = startKcptunServer(kcpPort, ssPort, c.serverArgs);
  ASSERT_TRUE(kcp.Running());
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);

  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = kcpPort;
  o.Password = "test-password";
  o.Cipher = c.method;
  o.Plugin = "kcptun";
  o.PluginOpts = YAML::Load(c.pluginOpts);
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  // The first connection is closed before the second dial, so this also shows that closing one
  // stream does not spoil the road for the next. Each round has its own data.
  for (uint32_t i = 0; i < 2; ++i) {
    auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
    ASSERT_TRUE(conn) << conn.error().message();
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    const auto data = RandomBytes(1 << 20, 21 + i);
    auto back = EchoRoundTrip(**conn, data);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == data);
    (void)(*conn)->Close();
  }
  // Closes the outbound itself, beyond the single connections, and expects that to succeed after
  // use.
  EXPECT_TRUE((*a)->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Shadowsocks, ShadowsocksKcptunTest,
    ::testing::Values(KcptunCase{"DefaultCrypt", "aes-256-gcm", "{}", {"--key", "my plain words"}},
                      KcptunCase{"NoneNoComp", "chacha20-ietf-poly1305", "{key: k1, crypt: none, nocomp: true}",
                                 {"--key", "k1", "--crypt", "none", "--nocomp"}},
                      KcptunCase{"Salsa20Fast3SmuxV2", "aes-128-gcm", "{key: k2, crypt: salsa20, mode: fast3, smuxver: 2}",
                                 {"--key", "k2", "--crypt", "salsa20", "--mode", "fast3", "--smuxver", "2"}}),
    [](const auto& info) { return info.param.name; });

// UDP with the kcptun plug-in rides a stream even though udp-over-tcp is off: kcptun-server hands
// the stream to a reference UDP-over-TCP server, which sees the reserved name.
TEST(ShadowsocksKcptun, UdpRidesAKcptunStream) {
  if (!lunvo::testing::HaveProgram("kcptun-server")) GTEST_SKIP() << "kcptun-server is missing";
  auto uecho = outbound::testing::StartUdpEcho();
  ASSERT_NE(uecho.port, 0);
  // Takes the place of ss-server behind kcptun-server. Its two packets match the two rounds of the
  // loop below, and its method and password match the options.
  UotReferenceServer server("aes-128-gcm", 1, 2);
  const uint16_t kcpPort = outbound::testing::DaemonPort();
  auto kcp = startKcptunServer(kcpPort, server.port(), {"--key", "k3", "--crypt", "aes-128"});
  ASSERT_TRUE(kcp.Running());
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = kcpPort;
  o.Password = "uot-password";
  o.Cipher = "aes-128-gcm";
  // UDPOverTCP is not set here, so the reserved name checked at the end can come only from the
  // plug-in.
  o.UDP = true;
  o.Plugin = "kcptun";
  o.PluginOpts = YAML::Load("{key: k3, crypt: aes-128}");
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), uecho.port));
  auto pc = RunSync(ex(), (*a)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  for (uint32_t i = 0; i < 2; ++i) {
    const auto payload = RandomBytes(900, 31 + i);
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    std::array<std::byte, 2048> buf{};
    auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message() << " server: " << server.error();
    EXPECT_EQ(r->second.String(), to.String());
    ASSERT_EQ(r->first, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
  }
  (void)(*pc)->Close();
  // The name of version 1, which is thus what the plug-in uses when no version is configured.
  EXPECT_EQ(server.requestName(), "sp.udp-over-tcp.arpa:0");
}

TEST(ShadowsocksObfsTest, HttpDisguiseNamesTheDefaultHostAndServerPort) {
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = acc.local_endpoint().port();
  o.Cipher = "aes-128-gcm";
  o.Password = "x";
  o.Plugin = "obfs";
  // Leaves the host out on purpose, so the Host header has to come from the adapter's default.
  o.PluginOpts = YAML::Load("{mode: http}");
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a);
  // The request goes out at once; then the caller reads and waits for the server's answer.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  // The dial has to succeed although nobody has accepted or answered yet: the kernel completes the
  // connection from the backlog, and accept() below picks it up with the request waiting in it.
  auto c = RunSync(ex(), (*a)->DialContext(ctx, dest("10.0.0.1:80")));
  ASSERT_TRUE(c) << c.error().message();
  asio::ip::tcp::socket s = acc.accept();
  asio::streambuf sb;
  // The Shadowsocks bytes may follow the blank line in the same read, so head can hold more than
  // the HTTP header. That is why only its start is compared.
  asio::read_until(s, sb, "\r\n\r\n");
  std::string head(asio::buffers_begin(sb.data()), asio::buffers_end(sb.data()));
  EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\nHost: bing.com:")) << head;
}

}  // namespace
}  // namespace lunvo::adapter::outbound
