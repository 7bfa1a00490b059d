// The VLESS server end to end with our own client built from proxy maps as a profile writes
// them: plain VLESS over TLS, WebSocket, gRPC and REALITY, and Vision over TLS (with and
// without a browser fingerprint) and over REALITY carrying an inner TLS 1.3 download whose
// direct switch is checked on the client; UDP round trips a socat echo; the refusals and the
// release of every port when a later listen address fails.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <future>
#include <thread>

#include "adapter/outbound/vless/vless.h"
#include "adapter/provider/provider.h"
#include "common/base/testing/testing.h"
#include "component/h2/session.h"
#include "component/http/tls_conn.h"
#include "component/tls/tls_testing.h"
#include "component/tlsclient/peer_test_util.h"
#include "listener/inbound/server_entries.h"
#include "listener/kit/kit.h"
#include "common/crypto/mlkem768.h"
#include "listener/sing_vless/vless.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "transport/vless/encryption/instance.h"
#include "transport/vless/vision/conn.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sing_vless {
namespace {

namespace st = servertest;
namespace tlstest = component::tls::tlstest;
using adapter::outbound::Vless;
using adapter::outbound::VlessOption;

// settings() gives every server both users. This one has an empty flow, so a request with this
// UUID that asks for any flow is refused as a mismatch.
const std::string kPlain = "b831381d-6324-4d53-ad4f-8cda48b30811";
// This user may ask for xtls-rprx-vision; NewConnection also takes it with an empty flow, since
// only a non-empty one is compared.
const std::string kVision = "1d6e7a3c-0f3e-4b0a-9c55-3d7a0e1f2b4c";

// Standard base64 first, then the padding is dropped and the two characters that differ in the URL
// alphabet are swapped. A 32-byte key gives 44 characters with one '=', so 43 remain.
std::string base64url(std::span<const uint8_t> in) {
  // EVP_EncodeBlock writes a NUL after the text, hence the extra byte: 32 input bytes need 4 * 11
  // + 1 = 45.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), int(in.size()));
  // The returned length leaves the NUL out. It has to be cut before the padding loop, which would
  // otherwise find the NUL at the back and stop at once.
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A fresh pair for each object, kept as raw 32-byte keys because both the REALITY options and the
// encryption texts want the bare key in base64url.
struct X25519Pair {
  std::array<uint8_t, 32> priv{}, pub{};
  X25519Pair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t len = 32;
    EVP_PKEY_get_raw_private_key(k, priv.data(), &len);
    // The length goes in as the buffer's size and comes out as the bytes written, so it is set
    // again before the second call.
    len = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
    EVP_PKEY_free(k);
  }
};

// Builds a client node from a YAML flow map. The extra options are pasted in front of the name, so
// the text must be empty or end in ", ". Building does not need a server: the option tests pass
// port 1.
Result<std::shared_ptr<Vless>> client(uint16_t port, const std::string& extra) {
  return st::OutboundFromYaml<VlessOption>(
      fmt::format("{{{}name: v, server: 127.0.0.1, port: {}, udp: true}}", extra, port),
      [](const VlessOption& o) { return adapter::outbound::NewVless(o); });
}

// What a download through the proxy gave, and whether its Vision connection went direct.
struct Got {
  // What FetchDigest returned or, when the dial or the inner handshake failed, a text with the
  // reason, so that a failed comparison with the site's digest prints it.
  std::string digest;
  // Both stay false when the connection's chain holds no Vision layer.
  bool readDirect = false, writeDirect = false;
};

// Fetches /1m.bin from 127.0.0.1:port through a, over an inner TLS 1.3 session when innerTLS.
template <typename Adapter>
Task<Got> fetch(std::shared_ptr<Adapter> a, uint16_t port, bool innerTLS) {
  // The destination is given as an address and a port, so no name has to be resolved on either
  // side of the proxy.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return Got{"dial: " + c.error().message()};
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Found before the pointer is moved into the TLS session. Moving the owner does not move the
  // object, so this stays good as long as conn owns the chain, which it does until the function
  // returns.
  auto* vision = FindInChain<transport::vless::vision::Conn>(static_cast<NetConn*>(c->get()));
  NetConnPtr conn = std::move(*c);
  if (innerTLS) {
    component::tls::Config cfg;
    cfg.ServerName = "localhost";
    cfg.InsecureSkipVerify = true;
    // Vision goes direct only for an inner TLS 1.3 session, so nothing older may be negotiated
    // here.
    cfg.MinVersion = component::tls::VersionTLS13;
    auto t = co_await component::http::ClientHandshake(std::move(conn), cfg);
    if (!t) co_return Got{"inner tls: " + t.error().message()};
    conn = std::move(*t);
  }
  Got g;
  g.digest = co_await st::FetchDigest(conn.get());
  // Asked after the transfer, because the switch comes in mid-stream, with the first application
  // data; right after the dial both answers would be false.
  if (vision) {
    g.readDirect = vision->ReaderReplaceable();
    g.writeDirect = vision->WriterReplaceable();
  }
  (void)conn->Close();
  co_return g;
}

// A datagram to 127.0.0.1:port and back through a.
Task<std::string> udpRoundTrip(std::shared_ptr<Vless> a, uint16_t port, std::string payload) {
  // Failures come back as text naming the step, so a caller that compares the result with its
  // payload sees where the round trip broke.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto pc = co_await a->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return "listen: " + pc.error().message();
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // The destination is named twice: the metadata opens the packet connection for it, and each
  // write carries the address of its own datagram.
  const Addr to = Addr::FromIp("udp", m->DstIP, port);
  auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to);
  if (!w) co_return "write: " + w.error().message();
  std::vector<std::byte> buf(2048);
  auto r = co_await (*pc)->ReadFrom(buf);
  (void)(*pc)->Close();
  if (!r) co_return "read: " + r.error().message();
  // The first part of the result is the datagram's length; the rest is not looked at, so the
  // sender's address goes unchecked.
  co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
}

// The nginx site, its certificates and its TLS port are shared by the whole suite, since starting
// them is slow; the listener's certificate and the REALITY key pair are members and so made anew
// for each test. Tests open their own listeners, so no server state passes from one test to the
// next.
class VlessServerTest : public ::testing::Test {
protected:
  // The order counts: the certificate files have to be on disk before nginx starts, because its
  // configuration names their paths.
  static void SetUpTestSuite() {
    dir_ = new tlstest::TempDir();
    pki_ = new component::tlsclient::testutil::Pki(component::tlsclient::testutil::MakePki(*dir_, "ec"));
    tlsPort_ = lunvo::testing::FreePort(false);
    // The same site over TLS 1.3 on a second port: the inner session Vision looks for, and the
    // destination REALITY borrows its handshake from.
    site_ = new st::Site(st::Site::StartWith(fmt::format(
        "    listen 127.0.0.1:{} ssl;\n    ssl_certificate {};\n    ssl_certificate_key {};\n    ssl_protocols TLSv1.3;\n",
        tlsPort_, pki_->cert_file, pki_->key_file)));
  }
  // The reverse of the set-up: nginx goes first, then the directory that holds the files it was
  // given.
  static void TearDownTestSuite() {
    delete site_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    // Port 0 means that nginx did not start. The test is then skipped rather than failed, so the
    // suite can run on a machine without it.
    if (site_->nginx.port == 0) GTEST_SKIP() << "nginx not available";
    // The site's own port says nothing about the extra TLS one, which REALITY and the inner
    // sessions need, so that one is awaited here.
    ASSERT_TRUE(lunvo::testing::WaitTcp(tlsPort_, 5000));
  }
  // A configuration that New accepts as it stands; tests change single fields of it. It sets
  // either REALITY or a certificate, because the two together are refused.
  VlessServer settings(bool reality) const {
    VlessServer s;
    s.Enable = true;
    // Port 0 lets the system choose a free port, so tests must take the real one from AddrList.
    s.Listen = "127.0.0.1:0";
    s.Users = {{"plain", kPlain, ""}, {"vision", kVision, "xtls-rprx-vision"}};
    if (reality) {
      // The client has to agree with these values: realityOpts() names the same short id and the
      // public half of the same key, and the client options give localhost as the server name.
      s.RealityConfig.Dest = fmt::format("127.0.0.1:{}", tlsPort_);
      s.RealityConfig.PrivateKey = base64url(key_.priv);
      s.RealityConfig.ShortID = {"0a0b"};
      s.RealityConfig.ServerNames = {"localhost"};
    } else {
      s.Certificate = leaf_.cert_pem;
      s.PrivateKey = leaf_.key_pem;
    }
    return s;
  }
  // Fits a server made by settings(true) of the same test object, since both draw on key_. The
  // text ends in ", " so that further options can follow.
  std::string realityOpts() const {
    return fmt::format("reality-opts: {{public-key: {}, short-id: 0a0b}}, client-fingerprint: chrome, ", base64url(key_.pub));
  }
  static tlstest::TempDir* dir_;
  static component::tlsclient::testutil::Pki* pki_;
  static st::Site* site_;
  static uint16_t tlsPort_;
  // The certificate our own listeners show; nginx uses the one from pki_.
  tlstest::Issued leaf_ = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  X25519Pair key_;
  listener::testing::ScopedDirect direct_;
};
tlstest::TempDir* VlessServerTest::dir_ = nullptr;
component::tlsclient::testutil::Pki* VlessServerTest::pki_ = nullptr;
st::Site* VlessServerTest::site_ = nullptr;
uint16_t VlessServerTest::tlsPort_ = 0;

// Each row pairs one server front with a client that speaks to it and downloads the file through
// both. An equal digest shows that the body arrived whole. With neither a WebSocket path nor a
// gRPC name, VLESS runs directly on TLS or REALITY.
TEST_F(VlessServerTest, PlainVlessOverEveryFront) {
  struct Case {
    const char* name;
    bool reality;
    std::string ws, grpc;
    // The client's options for this front, ending in ", " because the uuid is appended.
    std::string ours;
  };
  const std::string tls = "tls: true, servername: localhost, skip-cert-verify: true, ";
  const Case cases[] = {
      {"tcp_tls", false, "", "", tls},
      {"ws_tls", false, "/ws", "", tls + "network: ws, ws-opts: {path: /ws}, "},
      {"grpc_tls", false, "", "svc", tls + "network: grpc, grpc-opts: {grpc-service-name: svc}, "},
      {"tcp_reality", true, "", "", "tls: true, servername: localhost, " + realityOpts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(c.reality);
    s.WsPath = c.ws;
    s.GrpcServiceName = c.grpc;
    // The listener lives for one pass of the loop: its destructor closes it before the next row
    // opens its own.
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    auto v = client(st::PortOf((*l)->AddrList()[0]), c.ours + "uuid: " + kPlain + ", ");
    ASSERT_TRUE(v) << v.error().message();
    auto got = RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false));
    EXPECT_EQ(got.digest, site_->digest);
  }
}

// XHTTP nodes as a profile writes them, through our server's "xhttp-config": every mode over
// HTTP/2 and HTTP/1.1, and stream-up with its download on a separate connection to a second
// listen address of the same server.
// An unknown UUID gets no answer and no close right after the 17 bytes that name it: the server
// drains the connection until the handshake deadline.
TEST_F(VlessServerTest, AnUnknownUuidIsDrainedUntilTheHandshakeDeadline) {
  // Long enough for the TLS handshake to finish first, and short enough to wait for in a test.
  listener::testing::ScopedHandshakeTimeout shortened(std::chrono::milliseconds(1500));
  auto l = Listener::New(settings(false), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // A well-formed UUID that belongs to neither user. ReadRequest therefore succeeds and the lookup
  // in NewConnection refuses it, while the stream is still unwrapped; that is the case in which
  // HandleConn drains instead of closing.
  auto v = client(st::PortOf((*l)->AddrList()[0]),
                  "tls: true, servername: localhost, skip-cert-verify: true, uuid: 0b1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e, ");
  ASSERT_TRUE(v) << v.error().message();
  const auto begun = std::chrono::steady_clock::now();
  auto got = RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_NE(got.digest, site_->digest);
  // The two bounds enclose the 1500 ms deadline: a close right after the header would come in
  // under 1400 ms, and a connection held until the client's own 30 s deadline would go past 5 s.
  EXPECT_GE(took, std::chrono::milliseconds(1400)) << "closed right after the request header: " << got.digest;
  EXPECT_LE(took, std::chrono::seconds(5)) << got.digest;
}

TEST_F(VlessServerTest, XhttpEveryModeFromAProxyMap) {
  struct Case {
    const char* name;
    // The server's mode and the client's options are set apart, so that "auto" servers are tried
    // with several client modes and the named server modes with their own.
    std::string serverMode, opts;
    bool download;
  };
  const Case cases[] = {
      {"stream_one_h2", "auto", "alpn: [h2], xhttp-opts: {path: /xh, mode: stream-one}", false},
      {"stream_up_h2", "stream-up", "alpn: [h2], xhttp-opts: {path: /xh, mode: stream-up}", false},
      {"packet_up_h2", "packet-up", "alpn: [h2], xhttp-opts: {path: /xh, mode: packet-up}", false},
      {"packet_up_auto_h2", "auto", "xhttp-opts: {path: /xh}", false},
      {"stream_one_h1", "stream-one", "alpn: [http/1.1], xhttp-opts: {path: /xh, mode: stream-one}", false},
      {"stream_up_h1", "auto", "alpn: [http/1.1], xhttp-opts: {path: /xh, mode: stream-up}", false},
      {"packet_up_h1", "auto", "alpn: [http/1.1], xhttp-opts: {path: /xh, mode: packet-up, x-padding-bytes: 200-300}",
       false},
      {"stream_up_download_settings", "auto", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(false);
    // Two ports of one Listener. Both lead to the same XHTTP handler, which is what lets an upload
    // on one and a download on the other meet in one session.
    s.Listen = "127.0.0.1:0,127.0.0.1:0";
    s.XHTTPConfig.Path = "/xh";
    s.XHTTPConfig.Mode = c.serverMode;
    // Both sides must agree on the padding: this row's client pads with 200-300, so the server is
    // given the same range.
    if (std::string(c.name) == "packet_up_h1") s.XHTTPConfig.XPaddingBytes = "200-300";
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    const auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), 2u);
    std::string opts = c.opts;
    // This row's options can only be written now, because the second port is not known until the
    // server is up. The download is set to HTTP/1.1, so the two halves of a session also differ in
    // protocol there.
    if (c.download) {
      opts = fmt::format("xhttp-opts: {{path: /xh, mode: stream-up, download-settings: {{port: {}, alpn: [http/1.1]}}}}",
                         st::PortOf(addrs[1]));
    }
    auto v = client(st::PortOf(addrs[0]), "tls: true, servername: localhost, skip-cert-verify: true, network: xhttp, " +
                                                opts + ", uuid: " + kPlain + ", ");
    ASSERT_TRUE(v) << v.error().message();
    // Makes sure that the node really uses XHTTP, since a download over another transport could
    // give the same digest.
    ASSERT_TRUE((*v)->XHTTP());
    auto got = RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false));
    EXPECT_EQ(got.digest, site_->digest);
    EXPECT_TRUE((*v)->Close());
  }
  // The download really goes where download-settings say: to a port nobody listens on, the
  // dial fails although the upload's server is up.
  auto s = settings(false);
  // A path alone is enough for New to build the XHTTP handler; the mode stays empty, which New
  // accepts.
  s.XHTTPConfig.Path = "/xh";
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // Free when asked and not opened by this test, so a dial to it should be refused.
  const uint16_t closed = lunvo::testing::FreePort(false);
  auto v = client(st::PortOf((*l)->AddrList()[0]),
                  fmt::format("tls: true, servername: localhost, skip-cert-verify: true, network: xhttp, xhttp-opts: "
                              "{{path: /xh, mode: stream-up, download-settings: {{port: {}}}}}, uuid: {}, ",
                              closed, kPlain));
  ASSERT_TRUE(v) << v.error().message();
  auto got = RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false));
  EXPECT_NE(got.digest.find("connection refused"), std::string::npos) << got.digest;
}

// XHTTP beside the WebSocket and gRPC routes on one server: each kind of client reaches it,
// XHTTP over HTTP/2 (sharing the sessions gRPC calls use) and over HTTP/1.1.
TEST_F(VlessServerTest, XhttpBesideWsAndGrpcOnOneServer) {
  // With a WebSocket path or a gRPC name beside XHTTP, New takes its other branch: the front keeps
  // its own routes and passes the remaining HTTP requests on, instead of XHTTP getting every
  // stream.
  auto s = settings(false);
  s.XHTTPConfig.Path = "/xh";
  s.WsPath = "/ws";
  s.GrpcServiceName = "svc";
  // One listener for all the rows, made outside the loop, so the routes are shown to work side by
  // side and not merely one at a time.
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->AddrList()[0]);
  const std::string tls = "tls: true, servername: localhost, skip-cert-verify: true, ";
  struct Case {
    const char* name;
    std::string opts;
    bool xhttp;
  } cases[] = {
      {"xhttp_h2", "network: xhttp, alpn: [h2], xhttp-opts: {path: /xh, mode: stream-one}, ", true},
      {"xhttp_h1", "network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /xh, mode: packet-up}, ", true},
      {"ws", "network: ws, ws-opts: {path: /ws}, ", false},
      {"grpc", "network: grpc, grpc-opts: {grpc-service-name: svc}, ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = client(port, tls + c.opts + "uuid: " + kPlain + ", ");
    ASSERT_TRUE(v) << v.error().message();
    // Checked both ways: the WebSocket and gRPC rows must not have an XHTTP transport.
    EXPECT_EQ((*v)->XHTTP() != nullptr, c.xhttp);
    auto got = RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false));
    EXPECT_EQ(got.digest, site_->digest);
    EXPECT_TRUE((*v)->Close());
  }
}

// Only the client is tested here and no server is started. The first table fails while the node is
// being built, the second builds the node and fails when it dials.
TEST_F(VlessServerTest, XhttpOptionRefusals) {
  struct Case {
    const char* name;
    std::string opts, error;
  };
  const Case cases[] = {
      {"stream_one_with_download", "xhttp-opts: {mode: stream-one, download-settings: {server: 127.0.0.1}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"unknown_mode", "xhttp-opts: {mode: stream}", "xhttp mode stream is not implemented yet"},
      {"bad_post_size", "xhttp-opts: {sc-max-each-post-bytes: \"0\"}",
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"bad_reuse", "xhttp-opts: {reuse-settings: {max-connections: x}}",
       "invalid max-connections: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = client(1, "network: xhttp, " + c.opts + ", uuid: " + kPlain + ", ");
    ASSERT_FALSE(v);
    // The whole message is compared, so a change in its wording shows up here.
    EXPECT_EQ(v.error().message(), c.error);
  }
  // HTTP/3 without TLS or with REALITY is refused at each dial, naming why.
  struct Dial {
    const char* name;
    std::string opts, error;
  };
  const Dial dials[] = {
      {"h3_without_tls", "alpn: [h3], ", "xhttp HTTP/3 requires TLS"},
      {"h3_with_reality", "alpn: [h3], tls: true, " + realityOpts(), "xhttp HTTP/3 does not support reality"},
  };
  for (const auto& d : dials) {
    SCOPED_TRACE(d.name);
    auto v = client(1, "network: xhttp, " + d.opts + "uuid: " + kPlain + ", ");
    ASSERT_TRUE(v) << v.error().message();
    auto got = RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false));
    // fetch puts "dial: " in front of the error, hence the search for a part instead of a
    // comparison of the whole.
    EXPECT_NE(got.digest.find(d.error), std::string::npos) << got.digest;
  }
}

// Vision nodes carry 1 MiB of an inner TLS 1.3 download, and both directions of the client
// leave the outer layer; a plain-text download through the same node stays framed-then-ended.
// The handshake deadline shortened for one test, restored after it.
struct ShortHandshake {
  explicit ShortHandshake(std::chrono::milliseconds d) { kit::SetHandshakeTimeout(d); }
  // Puts back the default and not the value that held before, so two of these must not be nested.
  ~ShortHandshake() { kit::SetHandshakeTimeout(kit::kDefaultHandshakeTimeout); }
};

// A bare TLS connection offering a single ALPN protocol, with no VLESS client on top, so that the
// test decides by itself what the server gets to see.
Task<Result<NetConnPtr>> tlsDial(uint16_t port, std::string alpn) {
  asio::ip::tcp::socket sock(NewConnExecutor(DefaultRuntime().ConnIo()));
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(SysError("connect", ec.value()));
  component::tls::Config cfg;
  cfg.ServerName = "localhost";
  cfg.InsecureSkipVerify = true;
  cfg.NextProtos = {std::move(alpn)};
  co_return co_await component::http::ClientHandshake(std::make_unique<TcpConn>(std::move(sock)), std::move(cfg));
}

// Whether the server ends the connection within 5 s, as seen from its client end.
bool serverEnds(NetConn& c) {
  (void)c.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Whatever the server sends, such as a response head, is read and dropped; only an error ends
  // the loop. The deadline is set once, so the 5 s cover all the reads together.
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = RunSync(DefaultRuntime().executor(), c.Read(buf));
    // Running into our own deadline means that the server still held the connection; any other
    // error, an end of stream or a reset, means that it let go.
    if (!n) return !n.error().Is(errors::DeadlineExceeded());
  }
}

// Waits for the session's end from outside its coroutines. The bound of 5 s lies far above the
// shortened deadline, so a false result means that the session was being kept.
bool sessionEnds(component::h2::Session& s) {
  auto f = asio::co_spawn(DefaultRuntime().executor(), s.Done(), asio::use_future);
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Connections that never carry a request the server accepts: a held XHTTP download, HTTP/2
// connections with no stream or with a tunnel call that sends nothing. Each ends at the
// (shortened) handshake deadline.
TEST_F(VlessServerTest, UnacceptedXhttpAndGrpcConnectionsEndAtTheHandshakeDeadline) {
  ShortHandshake shortened(std::chrono::milliseconds(400));
  // XHTTP requests carry their padding in the query of the Referer; 200 characters are given here
  // so that the handwritten requests look like a client's.
  const std::string pad = "Referer: https://localhost/xh/?x_padding=" + std::string(200, 'X') + "\r\n";
  struct Case {
    const char* name;
    bool xhttp;
    // Also picks the way the row is driven: for http/1.1 the request is written as raw text, for
    // h2 a client session is opened on the connection.
    std::string alpn;
    std::string request;  // HTTP/1.1 request, or the path of an HTTP/2 stream; "": none
  };
  // In none of these rows does a VLESS request arrive: the held GET waits for an upload that never
  // comes, the chunked POST announces a body and sends none of it, and the HTTP/2 rows have no
  // stream or a silent one.
  const Case cases[] = {
      {"xhttp_h1_held_download", true, "http/1.1", "GET /xh/held HTTP/1.1\r\nHost: localhost\r\n" + pad + "\r\n"},
      {"xhttp_h1_stream_one_silent", true, "http/1.1",
       "POST /xh/ HTTP/1.1\r\nHost: localhost\r\n" + pad + "Transfer-Encoding: chunked\r\n\r\n"},
      {"xhttp_h2_no_stream", true, "h2", ""},
      {"grpc_no_stream", false, "h2", ""},
      {"grpc_call_without_request", false, "h2", "/svc/Tun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(false);
    // XHTTP and gRPC are never on together here. XHTTP alone puts New on the branch that gives
    // ServeHTTP the handshake deadline, while the gRPC rows leave it to the front to end the
    // connection.
    if (c.xhttp) s.XHTTPConfig.Path = "/xh";
    else s.GrpcServiceName = "svc";
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    auto conn = RunSync(DefaultRuntime().executor(), tlsDial(st::PortOf((*l)->AddrList()[0]), c.alpn));
    ASSERT_TRUE(conn) << conn.error().message();
    if (c.alpn == "http/1.1") {
      ASSERT_TRUE(RunSync(DefaultRuntime().executor(), (*conn)->Write(std::as_bytes(std::span(c.request)))));
      EXPECT_TRUE(serverEnds(**conn));
      continue;
    }
    auto h2 = component::h2::Session::Client(std::move(*conn));
    // Declared outside the block so that the opened stream is still held while the session's end
    // is awaited.
    component::h2::StreamPtr call;
    if (!c.request.empty()) {
      // The path is the service name set above followed by the method Tun, so the call matches the
      // gRPC route and then stays silent in it.
      auto opened = h2->Open({{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", c.request},
                              {"content-type", "application/grpc"}},
                             true);
      ASSERT_TRUE(opened);
      call = *opened;
    }
    EXPECT_TRUE(sessionEnds(*h2));
    h2->Close();
  }
}

// Writes the request for /1m.bin, waits past the handshake deadline, then reads the answer.
template <typename Adapter>
Task<std::string> fetchAfterAWhile(std::shared_ptr<Adapter> a, uint16_t port, std::chrono::milliseconds wait) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return "dial: " + c.error().message();
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // With HTTP/1.0 and no keep-alive the site closes after the body, which is what ends the read
  // loop.
  const std::string req = "GET /1m.bin HTTP/1.0\r\nHost: x\r\n\r\n";
  // Written before the pause, so that the server has the VLESS request, and can accept the client,
  // before its deadline comes.
  auto w = co_await (*c)->Write(std::as_bytes(std::span(req)));
  if (!w) co_return "write: " + w.error().message();
  (void)co_await Sleep(wait);
  std::string all;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    // An error and a plain end both stop the loop, so a body that was cut short shows up as a
    // different digest and not as an error text.
    if (!n || *n == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  // The body starts four bytes after the first blank line; the head must be left out because the
  // site's digest covers the file alone.
  auto at = all.find("\r\n\r\n");
  // The length in the text tells a connection that gave nothing from one that broke off within the
  // head.
  if (at == std::string::npos) co_return "no response head, got " + std::to_string(all.size());
  co_return st::Sha256(std::string_view(all).substr(at + 4));
}

// A client the server accepted keeps its connection past the handshake deadline, over gRPC and
// over XHTTP on HTTP/2 and HTTP/1.1.
TEST_F(VlessServerTest, AcceptedClientsOutliveTheHandshakeDeadline) {
  // Room for a first TLS handshake on a slow (sanitized, busy) machine; the fetch starts well
  // past the deadline.
  ShortHandshake shortened(std::chrono::milliseconds(1500));
  struct Case {
    const char* name;
    bool xhttp;
    std::string opts;
  };
  const std::string tls = "tls: true, servername: localhost, skip-cert-verify: true, ";
  const Case cases[] = {
      {"grpc", false, tls + "network: grpc, grpc-opts: {grpc-service-name: svc}, "},
      {"xhttp_packet_up_h2", true, tls + "network: xhttp, alpn: [h2], xhttp-opts: {path: /xh, mode: packet-up}, "},
      {"xhttp_stream_up_h2", true, tls + "network: xhttp, alpn: [h2], xhttp-opts: {path: /xh, mode: stream-up}, "},
      {"xhttp_stream_one_h1", true, tls + "network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /xh, mode: stream-one}, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(false);
    if (c.xhttp) s.XHTTPConfig.Path = "/xh";
    else s.GrpcServiceName = "svc";
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    auto v = client(st::PortOf((*l)->AddrList()[0]), c.opts + "uuid: " + kPlain + ", ");
    ASSERT_TRUE(v) << v.error().message();
    // The pause of 3500 ms is more than twice the 1500 ms deadline, so a connection still held to
    // it would be gone before the answer is read.
    auto got = RunSync(DefaultRuntime().executor(), fetchAfterAWhile(*v, site_->nginx.port, std::chrono::milliseconds(3500)));
    EXPECT_EQ(got, site_->digest);
    EXPECT_TRUE((*v)->Close());
  }
}

TEST_F(VlessServerTest, VisionSwitchesToDirectCopyOverTlsAndReality) {
  struct Case {
    const char* name;
    bool reality;
    // The server side of a row follows from its REALITY flag alone; the two TLS rows differ only
    // in the client hello that the outer handshake sends.
    std::string ours;
  };
  const std::string tls = "tls: true, servername: localhost, skip-cert-verify: true, ";
  const Case cases[] = {
      {"tls_plain_hello", false, tls},
      {"tls_chrome_hello", false, tls + "client-fingerprint: chrome, "},
      {"reality", true, "tls: true, servername: localhost, " + realityOpts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::New(settings(c.reality), *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    // The flow and the UUID belong together: with the plain user's UUID, NewConnection would
    // refuse this flow as a mismatch.
    auto v = client(st::PortOf((*l)->AddrList()[0]), c.ours + "flow: xtls-rprx-vision, uuid: " + kVision + ", ");
    ASSERT_TRUE(v) << v.error().message();
    // The inner session goes to the site's TLS 1.3 port, which gives Vision the traffic it can
    // switch on.
    auto inner = RunSync(DefaultRuntime().executor(), fetch(*v, tlsPort_, true));
    EXPECT_EQ(inner.digest, site_->digest);
    EXPECT_TRUE(inner.readDirect) << "the server's direct frame was taken up";
    EXPECT_TRUE(inner.writeDirect) << "the client's first application data went direct";
    // The same node again, now with plain HTTP inside: there is no inner TLS session to find, so
    // neither direction may leave the outer layer.
    auto plain = RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false));
    EXPECT_EQ(plain.digest, site_->digest);
    EXPECT_FALSE(plain.readDirect);
    EXPECT_FALSE(plain.writeDirect);
  }
}

TEST_F(VlessServerTest, UdpRoundTripsAnEcho) {
  auto echo = lunvo::testing::UdpEcho::Start();
  // Port 0 means that the echo did not start; without this check every row would fail with a
  // timeout that says nothing about the server.
  ASSERT_NE(echo.port, 0);
  auto l = Listener::New(settings(false), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const std::string tls = "tls: true, servername: localhost, skip-cert-verify: true, ";
  // The multiplex command (XUDP, the default), the UDP command (packet-address encoding), and
  // the multiplex command of a Vision node, which is served over Vision.
  for (const auto& node : {"uuid: " + kPlain + ", ", "uuid: " + kPlain + ", packet-encoding: packetaddr, ",
                                 "uuid: " + kVision + ", flow: xtls-rprx-vision, "}) {
    SCOPED_TRACE(node);
    // NewConnection refuses the UDP command once a flow is set, so the Vision row can pass only
    // because its client sends the multiplex command instead.
    auto v = client(st::PortOf((*l)->AddrList()[0]), tls + node);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), udpRoundTrip(*v, echo.port, "ping over vless")), "ping over vless");
  }
}

// v2ray's own VLESS client over TLS: a download and a UDP round trip through our server.
TEST_F(VlessServerTest, V2rayFetchesAndEchoesThroughIt) {
  // A client that shares no code with our server: a mistake made alike in our own client and
  // server would cancel out in the other tests, but not here.
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0);
  auto l = Listener::New(settings(false), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // The doubled braces are fmt's escape for single ones. The placeholders take the server's port
  // and the plain user's UUID.
  const std::string outbound = fmt::format(
      R"({{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},
 "streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"allowInsecure":true,"serverName":"localhost"}}}}}})",
      st::PortOf((*l)->AddrList()[0]), kPlain);
  // Local entries of the v2ray process: what reaches the TCP one goes to the site, what reaches
  // the UDP one goes to the echo, both through our server.
  const uint16_t tcpPort = lunvo::testing::FreePort(false), udpPort = lunvo::testing::FreePort(true);
  auto v2 = st::V2ray::Start(st::V2rayClientConfig(tcpPort, site_->nginx.port, udpPort, echo.port, outbound));
  ASSERT_TRUE(lunvo::testing::WaitTcp(tcpPort, 5000));
  auto got = listener::testing::Curl({"-s", fmt::format("http://127.0.0.1:{}/1m.bin", tcpPort)});
  // Checked apart from the digest, so that a failed transfer is told from one that brought the
  // wrong bytes.
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(st::Sha256(got.out), site_->digest);
  EXPECT_EQ(st::UdpRoundTrip(udpPort, "ping over vless"), "ping over vless");
}

// Each row spoils one thing in a configuration that works otherwise, so the message can be traced
// to that one change.
TEST_F(VlessServerTest, Refusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas capture nothing.
    void (*edit)(VlessServer&);
    std::string error;
  };
  const Case cases[] = {
      {"nothing to protect it",
       [](VlessServer& s) {
         // New counts TLS as set up only when the certificate and the key are both there. With
         // both gone, and neither a REALITY key nor a decryption layer, nothing protects the
         // stream.
         s.Certificate.clear();
         s.PrivateKey.clear();
       },
       "disallow using Vless without any certificates/reality/decryption config"},
      {"reality with certificate",
       [](VlessServer& s) {
         // The certificate from settings(false) is still in place, so this makes the conflict.
         // New's own checks let it through; the refusal comes from the front.
         s.RealityConfig.Dest = "127.0.0.1:1";
         s.RealityConfig.PrivateKey = "SMsXd3GW3uLRTmB0djvRUHSKO7NWLK-bEtm9kqInjCP";
       },
       "certificate is unavailable in reality"},
      {"unknown xhttp mode", [](VlessServer& s) { s.XHTTPConfig.Mode = "stream"; }, "unsupported xhttp mode"},
      {"xhttp padding range",
       [](VlessServer& s) {
         // The path is needed for the bad range to be read: without a path, host or mode New makes
         // no XHTTP handler.
         s.XHTTPConfig.Path = "/x";
         s.XHTTPConfig.XPaddingBytes = "9-1";
       },
       "invalid x-padding-bytes: invalid range: 9-1"},
      {"xhttp buffered posts",
       [](VlessServer& s) {
         // As above, the path makes New build the handler, which is where the limit is checked.
         s.XHTTPConfig.Path = "/x";
         s.XHTTPConfig.ScMaxBufferedPosts = "0";
       },
       "invalid sc-max-buffered-posts: must be greater than zero"},
      {"decryption without keys", [](VlessServer& s) { s.Decryption = "mlkem768x25519plus.native.600s.x"; },
       "failed to use decryption: empty nfsSKeysBytes"},
      {"decryption key redacted",
       [](VlessServer& s) { s.Decryption = "mlkem768x25519plus.native.soon.SMsXd3GW3uLRTmB0djvRUHSKO7NWLK-bEtm9kqInjCP"; },
       "invaild vless decryption value: mlkem768x25519plus.native.soon.43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(false);
    c.edit(s);
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_FALSE(l);
    // Compared whole, so the last row also proves that the key stays out of the message: its 43
    // characters appear as the number 43.
    EXPECT_EQ(l.error().message(), c.error);
  }
  auto s = settings(false);
  // The certificate is still set, so this must give an ordinary TLS server; without it New would
  // refuse, as "none" protects nothing.
  s.Decryption = "none";
  EXPECT_TRUE(Listener::New(s, *tunnel::DefaultTunnel())) << "\"none\" is no layer";
}

// A later listen address that cannot be opened fails New, and the listener already opened for
// the earlier address is closed with it: nothing is served there any more, and its port can be
// bound again (its descriptors close on their io threads, so within moments).
TEST_F(VlessServerTest, FailedNewClosesWhatItOpened) {
  asio::io_context io;
  // This constructor binds and listens, so the port stays taken until the end of the test.
  asio::ip::tcp::acceptor held(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t busy = held.local_endpoint().port();
  const uint16_t first = lunvo::testing::FreePort(false);
  auto s = settings(false);
  // The free port has to come first: only then is a listener already open when the busy address
  // fails.
  s.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", first, busy);
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_FALSE(l);
  asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), first}, ec);
  // A refused connection proves that no socket listens. Had the listener stayed open without
  // serving, the system would still complete the connect.
  EXPECT_EQ(ec, asio::error::connection_refused) << "the first address serves nobody";
  const bool bound = common::base::testing::Eventually(
      [&] {
        // Every try starts with a new acceptor, as an earlier one may be left open after a failed
        // bind.
        asio::ip::tcp::acceptor again(io);
        again.open(asio::ip::tcp::v4(), ec);
        // This overwrites the result of the open, yet a failed open still shows, because binding a
        // closed acceptor fails too.
        again.bind({asio::ip::make_address("127.0.0.1"), first}, ec);
        return !ec;
      },
      std::chrono::seconds(2));
  EXPECT_TRUE(bound) << "the first address is free again: " << ec.message();
}

// Goes the whole way from a listener entry through the registered kind to runVless. It needs no
// nginx, so it stands outside the fixture and is not skipped without it.
TEST(VlessRegister, TheListenerKindStartsTheServer) {
  Register();
  auto o = std::make_shared<inbound::VlessOption>();
  o->NameStr = "v";
  o->Listen = "127.0.0.1";
  o->Port = std::to_string(lunvo::testing::FreePort(false));
  // This is the listener entry's user type, not this package's own VlessUser; runVless copies it
  // over field by field.
  o->Users = {inbound::VlessUser{"alice", kPlain, ""}};
  auto e = inbound::NewVless(o);
  ASSERT_TRUE(e);
  // Started without a certificate on purpose: the refusal of Listener::New has to come up through
  // runVless and the entry with its text unchanged.
  auto r = (*e)->Listen(*tunnel::DefaultTunnel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disallow using Vless without any certificates/reality/decryption config");
  auto leaf = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  // The entry shares this option object, so the certificate set now is seen by the next start
  // without a new entry.
  o->Certificate = leaf.cert_pem;
  o->PrivateKey = leaf.key_pem;
  // The same entry is started again, which also shows that a failed start leaves it usable.
  r = (*e)->Listen(*tunnel::DefaultTunnel());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*e)->Address(), "127.0.0.1:" + o->Port);
  EXPECT_TRUE((*e)->Close());
}

// The encryption layer's keys: an X25519 pair and an ML-KEM-768 seed with its encapsulation key,
// in the two texts' forms.
struct EncryptionKeys {
  // Fresh for each object, unlike the seed below, so server and client texts must come from the
  // same EncryptionKeys.
  X25519Pair x;
  std::array<uint8_t, 64> seed{};
  // Held already in base64url, as the client's text needs it.
  std::string ek;
  EncryptionKeys() {
    // A fixed pattern, cut to a byte: 3, 10, 17 and so on, and at index 37 the value 262 becomes
    // 6. The ML-KEM key is therefore the same in every run.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 3);
    common::crypto::mlkem768::Seed d, z;
    // The 64 bytes are d followed by z, the two 32-byte seeds of ML-KEM key generation. The
    // server's text carries them joined, so the split must keep this order for the public key to
    // match.
    std::copy(seed.begin(), seed.begin() + 32, d.begin());
    std::copy(seed.begin() + 32, seed.end(), z.begin());
    ek = base64url(common::crypto::mlkem768::DecapsulationKey::FromSeeds(d, z).PublicKey());
  }
  // The server's text, with the private halves. The parts are joined by dots, which base64url does
  // not use, so a key cannot run into its neighbour.
  std::string decryption(const std::string& mode, const std::string& life) const {
    return "mlkem768x25519plus." + mode + "." + life + "." + base64url(x.priv) + "." + base64url(seed);
  }
  // The client's text, with the public halves of the same keys. Its third part is the round-trip
  // mode, where the server's has the life; the callers give both sides the same mode.
  std::string encryption(const std::string& mode, const std::string& rtt) const {
    return "mlkem768x25519plus." + mode + "." + rtt + "." + base64url(x.pub) + "." + ek;
  }
};

// A VLESS node with "encryption" through our server with "decryption": alone on plain TCP and
// under TLS, in each mode; each carries 1 MiB twice (the second time resumed when 0-RTT is on),
// and Vision over the layer alone switches to direct copy for an inner TLS 1.3 download.
TEST_F(VlessServerTest, EncryptionThroughDecryption) {
  struct Case {
    const char* name;
    bool tls;
    // The life goes into the server's text and the round-trip mode into the client's; the life "0"
    // is paired with "1rtt", the longer ones with "0rtt".
    std::string mode, life, rtt;
    bool vision;
  };
  const Case cases[] = {
      {"plain_native_1rtt", false, "native", "0", "1rtt", false},
      {"plain_xorpub_0rtt", false, "xorpub", "600s", "0rtt", false},
      {"tls_random_0rtt", true, "random", "300-600", "0rtt", false},
      {"plain_random_vision", false, "random", "600s", "0rtt", true},
  };
  const EncryptionKeys k;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(false);
    // Without certificate and key the decryption layer alone has to satisfy New's demand for some
    // protection.
    if (!c.tls) {
      s.Certificate.clear();
      s.PrivateKey.clear();
    }
    s.Decryption = k.decryption(c.mode, c.life);
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    std::string node = "encryption: " + k.encryption(c.mode, c.rtt) + ", ";
    if (c.tls) node += "tls: true, servername: localhost, skip-cert-verify: true, ";
    node += c.vision ? "flow: xtls-rprx-vision, uuid: " + kVision + ", " : "uuid: " + kPlain + ", ";
    auto v = client(st::PortOf((*l)->AddrList()[0]), node);
    ASSERT_TRUE(v) << v.error().message();
    // Both rounds use the same node, so the second can resume from what the first was given; a new
    // node each time would always start from nothing.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // One flag picks both the port and the inner session: the Vision row needs the site's TLS
      // port, the others fetch over plain HTTP.
      auto got = RunSync(DefaultRuntime().executor(), fetch(*v, c.vision ? tlsPort_ : site_->nginx.port, c.vision));
      EXPECT_EQ(got.digest, site_->digest);
      if (c.vision) {
        EXPECT_TRUE(got.readDirect);
        EXPECT_TRUE(got.writeDirect);
      }
    }
    // Closed by hand to check the result. The destructor calls Close once more, so it has to bear
    // a second call.
    EXPECT_TRUE((*l)->Close());
  }
}

TEST_F(VlessServerTest, UdpThroughEncryption) {
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0);
  const EncryptionKeys k;
  auto s = settings(false);
  s.Certificate.clear();
  s.PrivateKey.clear();
  s.Decryption = k.decryption("random", "600s");
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // Two ways to carry UDP inside the layer: the default multiplex command, and the UDP command
  // with packet-address encoding.
  for (const auto& node : {"uuid: " + kPlain + ", ", "uuid: " + kPlain + ", packet-encoding: packetaddr, "}) {
    SCOPED_TRACE(node);
    auto v = client(st::PortOf((*l)->AddrList()[0]), "encryption: " + k.encryption("random", "0rtt") + ", " + node);
    ASSERT_TRUE(v) << v.error().message();
    // Each round opens a packet connection of its own on the same node, so the second can make use
    // of 0-RTT.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(RunSync(DefaultRuntime().executor(), udpRoundTrip(*v, echo.port, "ping over encryption")),
                "ping over encryption");
    }
  }
  EXPECT_TRUE((*l)->Close());
}

// A connection that fails the decryption handshake is closed without an answer; the server keeps
// serving the next client.
TEST_F(VlessServerTest, FailedDecryptionClosesThatConnectionOnly) {
  const EncryptionKeys k;
  auto s = settings(false);
  s.Certificate.clear();
  s.PrivateKey.clear();
  s.Decryption = k.decryption("native", "0");
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->AddrList()[0]);
  {
    // A raw socket instead of our client, so that what arrives is no handshake at all.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string junk(16 + 1152 + 18, 'j');
    asio::write(sock, asio::buffer(junk));
    sock.non_blocking(false);
    struct timeval tv{5, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    boost::system::error_code ec;
    const size_t n = sock.read_some(asio::buffer(b), ec);
    // HandleConn returns once the decryption handshake has failed and never reaches NewConnection,
    // so this path does not go through the drain that an unknown UUID gets.
    EXPECT_EQ(n, 0u) << "nothing is answered";
    // Closed with our junk unread, the socket may end with a reset instead of a FIN.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // The good client uses the port that has just received the junk, so it needs the same listener
  // to be still accepting.
  auto v = client(port, "encryption: " + k.encryption("native", "1rtt") + ", uuid: " + kPlain + ", ");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetch(*v, site_->nginx.port, false)).digest, site_->digest);
  EXPECT_TRUE((*l)->Close());
}

// The count covers the whole process, not one server, and is polled for up to 3 s because a
// clean-up may end a little after its instance was closed.
bool cleanupsReach(size_t n) {
  return common::base::testing::Eventually([n] { return transport::vless::encryption::ServerInstance::RunningCleanups() == n; },
                                           std::chrono::seconds(3));
}

// The decryption instance's ticket clean-up runs until the instance is closed: by Close, and by
// every failure of New after the instance was made.
TEST_F(VlessServerTest, DecryptionInstanceIsClosedByCloseAndByFailedNew) {
  // Waits for instances of earlier tests to end first; one still running would put every later
  // count off by one.
  ASSERT_TRUE(cleanupsReach(0));
  const EncryptionKeys k;
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* name;
    // Only the busy address row uses the port.
    void (*edit)(VlessServer&, uint16_t busy);
  };
  // The rows fail at three depths of New: at its check of the mode, in the making of the XHTTP
  // handler, and in the front's opening of addresses. By then the decryption instance exists in
  // each of them.
  const Case failing[] = {
      {"unknown xhttp mode", [](VlessServer& s, uint16_t) { s.XHTTPConfig.Mode = "stream"; }},
      {"xhttp padding range", [](VlessServer& s, uint16_t) { s.XHTTPConfig.Path = "/x"; s.XHTTPConfig.XPaddingBytes = "9-1"; }},
      {"busy address", [](VlessServer& s, uint16_t busy) { s.Listen = fmt::format("127.0.0.1:0,127.0.0.1:{}", busy); }},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto s = settings(false);
    s.Decryption = k.decryption("native", "600s");
    c.edit(s, held.local_endpoint().port());
    ASSERT_FALSE(Listener::New(s, *tunnel::DefaultTunnel()));
    EXPECT_TRUE(cleanupsReach(0)) << "the failed New closed its decryption instance";
  }
  auto s = settings(false);
  s.Decryption = k.decryption("native", "600s");
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // Shows that this decryption text does start a clean-up; without that, the zeros in the loop
  // above would prove nothing.
  EXPECT_TRUE(cleanupsReach(1));
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE(cleanupsReach(0)) << "Close closed it";
}

// A subscription's provider holding the three kinds of VLESS node of today's profiles, each
// through a server of ours made for it: Vision over REALITY, XHTTP over TLS, and the encryption
// layer alone on plain TCP. The provider loads whole and every node carries 1 MiB.
TEST_F(VlessServerTest, AProviderOfVisionXhttpAndEncryptionNodesCarriesEach) {
  // The provider makes its nodes by their type name, so the vless type must be known before the
  // payload is parsed.
  adapter::outbound::RegisterVless();
  const EncryptionKeys k;
  // The three servers stay up together for the whole test, each on a port of its own, because the
  // provider's nodes are used one after another.
  auto reality = Listener::New(settings(true), *tunnel::DefaultTunnel());
  ASSERT_TRUE(reality) << reality.error().message();
  auto xs = settings(false);
  xs.XHTTPConfig.Path = "/xh";
  auto xhttp = Listener::New(xs, *tunnel::DefaultTunnel());
  ASSERT_TRUE(xhttp) << xhttp.error().message();
  auto es = settings(false);
  es.Certificate.clear();
  es.PrivateKey.clear();
  es.Decryption = k.decryption("xorpub", "600s");
  auto encrypted = Listener::New(es, *tunnel::DefaultTunnel());
  ASSERT_TRUE(encrypted) << encrypted.error().message();
  // The last two characters of realityOpts, a comma and a space, are cut because it ends its map
  // here. The node names matter too: the loop below picks the inner session by the name "vision".
  const std::string payload = fmt::format(
      "type: inline\npayload:\n"
      "  - {{name: vision, type: vless, server: 127.0.0.1, port: {}, uuid: {}, flow: xtls-rprx-vision, tls: true, "
      "servername: localhost, {}}}\n"
      "  - {{name: xhttp, type: vless, server: 127.0.0.1, port: {}, uuid: {}, tls: true, servername: localhost, "
      "skip-cert-verify: true, network: xhttp, xhttp-opts: {{path: /xh, mode: packet-up}}}}\n"
      "  - {{name: encrypted, type: vless, server: 127.0.0.1, port: {}, uuid: {}, encryption: {}}}\n",
      st::PortOf((*reality)->AddrList()[0]), kVision, realityOpts().substr(0, realityOpts().size() - 2),
      st::PortOf((*xhttp)->AddrList()[0]), kPlain, st::PortOf((*encrypted)->AddrList()[0]), kPlain,
      k.encryption("xorpub", "0rtt"));
  auto provider = adapter::provider::ParseProxyProvider("subscription", YAML::Load(payload), nullptr);
  ASSERT_TRUE(provider) << provider.error().message();
  const auto proxies = (*provider)->Proxies();
  // The count comes first, so that a node lost in parsing is not passed over in silence by the
  // loop.
  ASSERT_EQ(proxies.size(), 3u);
  for (const auto& p : proxies) {
    SCOPED_TRACE(p->Name());
    const bool vision = p->Name() == "vision";
    // This hands fetch a proxy of the provider instead of a Vless, which is why fetch is a
    // template; the Vision layer must still be found in the chain of the connection it dials.
    auto got = RunSync(DefaultRuntime().executor(), fetch(p, vision ? tlsPort_ : site_->nginx.port, vision));
    EXPECT_EQ(got.digest, site_->digest);
    if (vision) EXPECT_TRUE(got.readDirect && got.writeDirect) << "Vision went direct";
  }
}

}  // namespace
}  // namespace lunvo::listener::sing_vless
