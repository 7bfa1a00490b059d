// The VMess codec and the stream transports against v2ray as the server, on loopback: each
// case pushes 1 MiB through v2ray to a socat echo and checks the SHA-256 of what comes back.

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "testing/peers.h"
#include "component/tls/tls_testing.h"
#include "transport/h2/h2_conn.h"
#include "transport/httpobfs/http_obfs.h"
#include "transport/tls/tls.h"
#include "transport/vmess/vmess_client.h"
#include "transport/ws/ws_client.h"

namespace lunvo::transport::vmess {
namespace {

constexpr std::string_view kUuid0 = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kUuid4 = "27848739-7e62-4138-9fd3-098a63964b6b";

// Ports of the one server process, one for each carrier. tcp doubles as the sign of success: it
// stays 0 when the program is not installed and is set back to 0 when a port does not open, and
// SetUp skips the case on that value.
struct V2ray {
  uint16_t tcp = 0, ws = 0, http = 0, wss = 0, h2 = 0;
  std::string dir;
  lunvo::testing::Process proc;
};

// Failure is not returned as an error. A caller has to look at tcp first, because the other ports
// may be filled in even when the server did not come up.
V2ray startV2ray() {
  V2ray v;
  if (!lunvo::testing::HaveProgram("v2ray")) return v;
  // The process id in the name gives test binaries running at the same time separate directories,
  // so they do not overwrite each other's config and key.
  v.dir = (std::filesystem::temp_directory_path() / ("v2ray-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(v.dir);
  v.tcp = lunvo::testing::FreePort(false);
  v.ws = lunvo::testing::FreePort(false);
  v.http = lunvo::testing::FreePort(false);
  v.wss = lunvo::testing::FreePort(false);
  v.h2 = lunvo::testing::FreePort(false);
  auto cert = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}});
  // The stream is a temporary, so the file is flushed and closed at the end of the statement, well
  // before the server starts and reads it. The key and the config below depend on the same thing.
  std::ofstream(v.dir + "/cert.pem") << cert.cert_pem;
  std::ofstream(v.dir + "/key.pem") << cert.key_pem;
  // Doubled braces are fmt's escape for one literal brace. The result is two bare JSON members
  // with no object around them, which is why the wss and h2 inbounds splice it in after a comma
  // and add the closing brace themselves.
  const std::string tls = fmt::format(R"("security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})",
                                      v.dir + "/cert.pem", v.dir + "/key.pem");
  // The alterId given here for each id has to agree with the alter_id in the case table: 0 for
  // kUuid0 and 4 for kUuid4.
  const std::string clients = fmt::format(R"({{"clients":[{{"id":"{}","alterId":0}},{{"id":"{}","alterId":4}}]}})", kUuid0, kUuid4);
  // The stream text is an argument rather than part of the format string, so fmt does not parse
  // its braces and the callers write them singly.
  auto inbound = [&](uint16_t port, std::string stream) {
    return fmt::format(R"({{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{},"streamSettings":{}}})", port,
                       clients, stream);
  };
  // The freedom outbound connects to whatever destination the VMess request names, which is how
  // the echo ports handed to dial are reached.
  const std::string cfg = fmt::format(
      R"({{"log":{{"loglevel":"none"}},"inbounds":[{},{},{},{},{}],"outbounds":[{{"protocol":"freedom"}}]}})",
      inbound(v.tcp, R"({"network":"tcp"})"), inbound(v.ws, R"({"network":"ws","wsSettings":{"path":"/ws"}})"),
      inbound(v.http, R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/obfs"]}}}})"),
      inbound(v.wss, R"({"network":"ws","wsSettings":{"path":"/ws"},)" + tls + "}"),
      inbound(v.h2, R"({"network":"http","httpSettings":{"path":"/h2","host":["h2.example"]},)" + tls + "}"));
  const std::string path = v.dir + "/config.json";
  std::ofstream(path) << cfg;
  // The timeout ends the server after 120 seconds even if the test process dies before its
  // teardown. As the server is started once for the suite, all cases together have to fit in that
  // time.
  v.proc = lunvo::testing::Process({"timeout", "120", "v2ray", "-config", path});
  // One port that does not open discards the whole server, so cases on the other carriers are
  // skipped too.
  for (uint16_t p : {v.tcp, v.ws, v.http, v.wss, v.h2}) {
    if (!lunvo::testing::WaitTcp(p)) {
      v.tcp = 0;
      return v;
    }
  }
  return v;
}

// v2ray 4.34 does not read early data on its server side, so the early-data road is checked
// against our own server (ws_test.cpp) only.
enum class Carrier { kTcp, kWs, kHttp, kWsTls, kH2Tls };

// One row of the table. The name becomes part of the gtest name, so it has to be unique and made
// of letters, digits or underscores; alter_id has to match the server's entry for uuid.
struct Case {
  const char* name;
  Carrier carrier;
  std::string_view uuid;
  int alter_id;
  const char* security;
  // The authenticated-length option is newer than the v2ray here; its bytes are checked
  // against the independent computation in vmess_test.cpp.
  bool padding = false;
};

class VmessAgainstV2ray : public ::testing::TestWithParam<Case> {
protected:
  // Runs once for the suite, so the wait for the server's ports is paid once and not for each
  // case. The pointers are static because gtest builds a new fixture object for each test.
  static void SetUpTestSuite() {
    v2ray_ = new V2ray(startV2ray());
    echo_ = new lunvo::testing::SocatTcpEcho(lunvo::testing::SocatTcpEcho::Start());
    uecho_ = new lunvo::testing::UdpEcho(lunvo::testing::UdpEcho::Start());
  }
  static void TearDownTestSuite() {
    delete v2ray_;
    delete echo_;
    delete uecho_;
    v2ray_ = nullptr;
  }
  void SetUp() override {
    // The UDP echo is left out here and checked by the UDP test itself, so its absence does not
    // skip the TCP round trips.
    if (v2ray_->tcp == 0 || echo_->port == 0) GTEST_SKIP() << "v2ray or socat could not be started";
  }

  // Builds the connection from the inside out: TCP to the carrier's inbound, then its transport
  // layers, then VMess on top. Each layer takes the one below by move, so conn is the outermost so
  // far. c and dst are held by reference across suspensions and must outlive the task; a temporary
  // dst works because RunSync finishes within the same expression.
  Task<Result<NetConnPtr>> dial(const Case& c, const Addr& dst, uint8_t cmd) {
    uint16_t port = v2ray_->ws;
    if (c.carrier == Carrier::kTcp) port = v2ray_->tcp;
    if (c.carrier == Carrier::kHttp) port = v2ray_->http;
    if (c.carrier == Carrier::kWsTls) port = v2ray_->wss;
    if (c.carrier == Carrier::kH2Tls) port = v2ray_->h2;
    asio::ip::tcp::socket s(rt.io());
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) co_return std::unexpected(FromErrorCode(ec));
    NetConnPtr conn = std::make_unique<TcpConn>(std::move(s));
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (c.carrier == Carrier::kH2Tls) {
      tls::TLSConfig tc;
      tc.Host = "localhost";
      tc.SkipCertVerify = true;
      // HTTP/2 over TLS is agreed through ALPN, so h2 is the one protocol offered.
      tc.NextProtos = {"h2"};
      auto t = co_await tls::StreamTLSConn(Context::Background(), std::move(conn), tc);
      if (!t) co_return std::unexpected(t.error());
      h2::H2Config hc;
      // Host and path repeat the httpSettings of the h2 inbound in startV2ray and have to change
      // together with them.
      hc.Hosts = {"h2.example"};
      hc.Path = "/h2";
      auto h = co_await h2::StreamH2Conn(Context::Background(), std::move(*t), hc);
      if (!h) co_return std::unexpected(h.error());
      conn = std::move(*h);
    } else if (c.carrier == Carrier::kWs || c.carrier == Carrier::kWsTls) {
      ws::WebsocketConfig ws;
      ws.Host = "localhost";
      ws.Port = std::to_string(port);
      ws.Path = "/ws";
      if (c.carrier == Carrier::kWsTls) {
        // The WebSocket layer does the TLS handshake itself, so it receives the bare TCP
        // connection, whereas the h2 branch wraps conn in TLS first. ALPN offers http/1.1 because
        // the upgrade request is an HTTP/1.1 one.
        ws.TLS = true;
        component::tls::Config tc;
        tc.ServerName = "localhost";
        tc.InsecureSkipVerify = true;
        tc.NextProtos = {"http/1.1"};
        ws.TLSConfig = tc;
      }
      auto w = co_await ws::StreamWebsocketConn(Context::Background(), std::move(conn), ws);
      if (!w) co_return std::unexpected(w.error());
      conn = std::move(*w);
    } else if (c.carrier == Carrier::kHttp) {
      httpobfs::HTTPConfig hc;
      hc.Host = "www.example.com";
      hc.Path = {"/obfs"};
      conn = std::make_unique<httpobfs::HttpObfsConn>(std::move(conn), hc);
    }
    auto sec = ParseSecurity(c.security);
    if (!sec) co_return std::unexpected(sec.error());
    auto req = NewRequest(*sec, cmd, dst);
    if (!req) co_return std::unexpected(req.error());
    // Changes the request, so it has to come before VmessConn is built from it.
    if (c.padding) SetGlobalPadding(*req);
    User user{*ParseUUID(c.uuid), c.alter_id};
    co_return NetConnPtr(std::make_unique<VmessConn>(std::move(conn), user, *req));
  }

  // The connections bound to this runtime are locals of the test body, so they are gone before the
  // fixture destroys it.
  Runtime rt{4};
  static inline V2ray* v2ray_ = nullptr;
  static inline lunvo::testing::SocatTcpEcho* echo_ = nullptr;
  static inline lunvo::testing::UdpEcho* uecho_ = nullptr;
};

// Sends data in slices of at most 64 KiB; 1 MiB makes exactly 16 writes. The first failing write
// ends the loop, and empty data succeeds without a write.
Task<Result<void>> writeAll(NetConn& c, const std::vector<std::byte>& data) {
  for (size_t at = 0; at < data.size(); at += 65536) {
    auto w = co_await c.Write(std::span(data).subspan(at, std::min<size_t>(65536, data.size() - at)));
    if (!w) co_return std::unexpected(w.error());
  }
  co_return Result<void>{};
}

TEST_P(VmessAgainstV2ray, OneMebibyteRoundTrip) {
  const auto& c = GetParam();
  auto conn = RunSync(rt.executor(), dial(c, Addr::Socks("127.0.0.1", echo_->port), kCmdTCP));
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<std::byte> data(1 << 20);
  // A varying pattern, so that lost, repeated or swapped chunks change the hash. Only the low 8
  // bits after the shift are kept: i = 0 gives 0, i = 1 gives 324027, which is stored as 187.
  for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte((i * 2654435761u) >> 13);
  // Writing runs beside the reading because the echo returns data while more is being sent; with
  // nobody reading, the buffers could fill and stall both directions. If an assertion below
  // returns early, the future's destructor waits for the writer, and it runs before data and conn
  // are destroyed.
  auto writer = std::async(std::launch::async, [&] { return RunSync(rt.executor(), writeAll(**conn, data)); });
  std::vector<std::byte> got(data.size());
  auto r = RunSync(rt.executor(), common::net::ReadFull(**conn, got));
  ASSERT_TRUE(r) << r.error().message();
  auto wr = writer.get();
  ASSERT_TRUE(wr) << wr.error().message();
  std::array<unsigned char, 32> a{}, b{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), a.data());
  SHA256(reinterpret_cast<const unsigned char*>(got.data()), got.size(), b.data());
  EXPECT_EQ(a, b);
}

// v2ray 4.34 on a loaded machine now and then never forwards the first reply of a new UDP
// session: the echo answers its socket, yet it writes nothing back on the stream. A session
// whose first datagram draws no reply within 5 s is therefore tried again on a fresh
// connection, at most three times; every reply must still come back intact.
TEST_P(VmessAgainstV2ray, UdpRoundTrip) {
  const auto& c = GetParam();
  if (uecho_->port == 0) GTEST_SKIP() << "no UDP echo";
  // The loop has no bound of its own: it ends at the break below or when a failed assertion
  // returns from the test.
  for (int attempt = 1;; ++attempt) {
    auto conn = RunSync(rt.executor(), dial(c, Addr::Socks("127.0.0.1", uecho_->port), kCmdUDP));
    ASSERT_TRUE(conn) << conn.error().message();
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    bool retry = false;
    bool first = true;
    // The 5 s read deadline is set once for each attempt, so it covers both replies. Each reply
    // has to arrive whole from a single Read.
    for (std::string msg : {std::string("first datagram"), std::string(1200, 'u')}) {
      ASSERT_TRUE(RunSync(rt.executor(), (*conn)->Write(common::base::testing::bytes(msg))));
      std::vector<std::byte> buf(4096);
      auto n = RunSync(rt.executor(), (*conn)->Read(buf));
      // Only the first datagram on attempts 1 and 2 may go unanswered. On attempt 3, or once a
      // reply has been seen, a failed read falls through to the assertion.
      if (!n && first && attempt < 3) {
        retry = true;
        break;
      }
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(common::base::testing::text(std::span(buf).first(*n)), msg);
      first = false;
    }
    if (!retry) break;
  }
}

// Both tests run for each of the 19 rows, which makes 38 tests. The lambda at the end names them
// after the row instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Transports, VmessAgainstV2ray,
    ::testing::Values(Case{"TcpAeadAes", Carrier::kTcp, kUuid0, 0, "aes-128-gcm"},
                    Case{"TcpAeadChacha", Carrier::kTcp, kUuid0, 0, "chacha20-poly1305"},
                    Case{"TcpAeadNone", Carrier::kTcp, kUuid0, 0, "none"},
                    Case{"TcpAeadZero", Carrier::kTcp, kUuid0, 0, "zero"},
                    Case{"TcpAeadAuto", Carrier::kTcp, kUuid0, 0, "auto"},
                    Case{"TcpLegacyAes", Carrier::kTcp, kUuid4, 4, "aes-128-gcm"},
                    Case{"TcpLegacyChacha", Carrier::kTcp, kUuid4, 4, "chacha20-poly1305"},
                    Case{"TcpLegacyNone", Carrier::kTcp, kUuid4, 4, "none"},
                    Case{"WsAes", Carrier::kWs, kUuid0, 0, "aes-128-gcm"},
                    Case{"HttpObfsAes", Carrier::kHttp, kUuid0, 0, "aes-128-gcm"},
                    Case{"WsTlsAes", Carrier::kWsTls, kUuid0, 0, "aes-128-gcm"},
                    Case{"WsTlsLegacy", Carrier::kWsTls, kUuid4, 4, "none"},
                    Case{"H2TlsAes", Carrier::kH2Tls, kUuid0, 0, "aes-128-gcm"},
                    Case{"H2TlsChacha", Carrier::kH2Tls, kUuid4, 4, "chacha20-poly1305"},
                    Case{"HttpObfsLegacy", Carrier::kHttp, kUuid4, 4, "chacha20-poly1305"},
                    Case{"TcpAeadCfb", Carrier::kTcp, kUuid0, 0, "aes-128-cfb"},
                    Case{"TcpLegacyCfb", Carrier::kTcp, kUuid4, 4, "aes-128-cfb"},
                    Case{"WsTlsLegacyCfb", Carrier::kWsTls, kUuid4, 4, "aes-128-cfb"},
                    Case{"TcpNonePadded", Carrier::kTcp, kUuid0, 0, "none", true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lunvo::transport::vmess
