// The WebSocket plug-ins (v2ray-plugin, gost-plugin) with ECH against our TLS server that
// serves ECH, and v2ray-plugin's HTTP upgrade with fast open, watched on the wire.
#include <gtest/gtest.h>

#include <future>

#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "common/base/base64.h"
#include "common/base/socket_conn.h"
#include "common/net/buffered_conn.h"
#include "common/net/read_full.h"
#include "component/ca/key_pair_loader.h"
#include "component/ech/ech.h"
#include "component/tls/tls_testing.h"
#include "component/tlsserver/ech_server.h"
#include "component/tlsserver/ech_test_util.h"
#include "transport/httpobfs/http_head.h"
#include "transport/ws/ws_server.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace ts = component::tlsserver::testutil;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Destination metadata for a TCP dial. A bad address fails the test here, but the metadata is
// still returned.
constant::MetadataPtr dest(const std::string& address) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = constant::NetWork::TCP;
  return m;
}

// The request of cipher "none" for 10.1.2.3:80.
const std::vector<uint8_t> kRequest = {1, 10, 1, 2, 3, 0, 80};

// What the server learned from one connection. The test compares it with the client's settings
// after the connection has closed.
struct Seen {
  std::string server_name;
  bool ech_accepted = false;
  std::string path;
  std::vector<uint8_t> request;
};

// One connection: our ECH-serving TLS server, then a WebSocket server; reads the Shadowsocks
// request of cipher "none" and echoes 4 bytes.
Task<Result<Seen>> serveOne(asio::ip::tcp::acceptor& acc, component::tlsserver::ECHServerPtr server) {
  co_await QuietCancellation();
  auto [ec, s] = co_await acc.async_accept(use_result);
  if (ec) co_return Fail(Error::FromCode("accept", ec));
  NetConnPtr raw = std::make_unique<TcpConn>(std::move(s));
  (void)raw->SetDeadline(std::chrono::steady_clock::now() + 20s);
  auto served = co_await server->Handshake(std::move(raw));
  if (!served) co_return Fail(served.error());
  // The name and the ECH result are copied out first, because the connection is moved out of the
  // same object on the next line.
  Seen seen{served->server_name, served->ech_accepted, "", {}};
  // Reading the request head may pull in bytes that follow it. The buffered connection keeps them,
  // and it is passed on to the WebSocket as a whole so they are not lost.
  auto bc = common::net::NewBufferedConn(std::move(served->conn));
  auto req = co_await transport::httpobfs::ReadRequestHead(*bc);
  if (!req) co_return Fail(req.error());
  seen.path = req->Target;
  auto ws = co_await transport::ws::StreamUpgradedWebsocketConn(std::move(bc), *req);
  if (!ws) co_return Fail(ws.error());
  // Seven bytes: one for the address type, four for the IPv4 address and two for the port. Cipher
  // "none" puts neither salt nor encryption around them, so they can be compared as they are.
  seen.request.resize(kRequest.size());
  if (auto r = co_await common::net::ReadFull(**ws, std::as_writable_bytes(std::span(seen.request))); !r) co_return Fail(r.error());
  std::array<std::byte, 4> ping{};
  if (auto r = co_await common::net::ReadFull(**ws, ping); !r) co_return Fail(r.error());
  if (auto w = co_await (*ws)->Write(ping); !w) co_return Fail(w.error());
  // Returning right after the echo would destroy the WebSocket while the client may still be
  // reading, so the server waits here for the client to close.
  std::array<std::byte, 1> end{};
  (void)co_await (*ws)->Read(end);  // until the client goes
  co_return seen;
}

// Builds a fresh certificate chain and an ECH server for each test. The ECH key is a member
// because both ends need it: SetUp loads it into the server, and the test derives the client's
// config list from it.
class PluginEchTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    root = component::tls::tlstest::Issue({.common_name = "Root", .is_ca = true, .dns_names = {}, .ip_addresses = {}});
    // The certificate carries both a secret and a public name, so the same leaf fits whichever of
    // the two the handshake ends up using.
    leaf = component::tls::tlstest::Issue(
        {.common_name = "secret.example", .dns_names = {"secret.example", "public.example"}, .ip_addresses = {}, .issuer = &root});
    component::tls::Config keys;
    // Fills in the key source that is handed to the server below, so it has to come before the
    // server is made.
    ASSERT_TRUE(component::ech::LoadECHKey(ts::KeysPem({&key}), keys));
    auto getter = component::ca::NewTLSKeyPairLoader(leaf.cert_pem, leaf.key_pem);
    ASSERT_TRUE(getter) << getter.error().message();
    component::tls::ServerOptions opts;
    opts.Certificate = std::move(*getter);
    // The WebSocket upgrade that follows is an HTTP/1.1 request, so this is the only protocol
    // offered.
    opts.ALPN = {"http/1.1"};
    opts.SessionIdContext = "plugin-ech";
    auto made = component::tlsserver::ECHServer::New(std::move(opts), keys.GetEncryptedClientHelloKeys);
    ASSERT_TRUE(made) << made.error().message();
    server = std::move(*made);
  }
  component::tls::tlstest::Issued root, leaf;
  ts::EchKey key = ts::NewEchKey(9);
  component::tlsserver::ECHServerPtr server;
};

// Sends one payload through the plug-in and back, then checks what the server saw: client, TLS
// with ECH, WebSocket, Shadowsocks request, payload.
TEST_P(PluginEchTest, InnerNameReachesTheServer) {
  // Port 0 lets the system pick a free port, which is read back for the client's option below.
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<Result<Seen>> done;
  auto f = done.get_future();
  // The server runs on the runtime while the test thread acts as the client. An exception in it is
  // turned into a failed result, so the future is fulfilled either way.
  asio::co_spawn(acc.get_executor(), serveOne(acc, server),
                 [&done](std::exception_ptr e, Result<Seen> r) { done.set_value(e ? Fail("threw") : std::move(r)); });
  // The client's ECH config list, made from the key the server has loaded. With any other key the
  // server could not open the inner hello.
  const auto list = ts::ListOf({&key});
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = acc.local_endpoint().port();
  o.Cipher = "none";
  o.Plugin = GetParam();
  // The doubled braces are escapes of the formatter and come out as single ones. Multiplexing is
  // off because the server reads the Shadowsocks request directly from the WebSocket stream.
  o.PluginOpts = YAML::Load(fmt::format(
      "{{mode: websocket, host: secret.example, path: /e, tls: true, skip-cert-verify: true, mux: false, "
      "ech-opts: {{enable: true, config: '{}'}}}}",
      EncodeBase64(std::span<const uint8_t>(list))));
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("10.1.2.3:80")));
  ASSERT_TRUE(conn) << conn.error().message();
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + 20s);
  const std::string ping = "ping";
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(ping)))));
  std::string back(4, '\0');
  auto r = RunSync(ex(), common::net::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(back, ping);
  (void)(*conn)->Close();
  // Closing the client above ends the server's last read, which lets it finish and deliver its
  // result.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto seen = f.get();
  ASSERT_TRUE(seen) << seen.error().message();
  // The name check alone would also pass with a plain hello that carries the secret name in the
  // open. Only together with this flag does it show that the name came from the encrypted hello.
  EXPECT_TRUE(seen->ech_accepted);
  EXPECT_EQ(seen->server_name, "secret.example");
  EXPECT_EQ(seen->path, "/e");
  EXPECT_EQ(seen->request, kRequest);
}

INSTANTIATE_TEST_SUITE_P(Shadowsocks, PluginEchTest, ::testing::Values("v2ray-plugin", "gost-plugin"),
                         [](const auto& info) {
                           // Test names may not contain hyphens, so v2ray-plugin becomes
                           // v2rayplugin.
                           std::string n = info.param;
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

// The ECH config is decoded while the outbound is built, so bad base64 is reported at construction
// and no dial is needed to find it. The message also carries the server address and the plug-in's
// name.
TEST(PluginEch, BadConfigFailsConstruction) {
  for (const std::string plugin : {"v2ray-plugin", "gost-plugin"}) {
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "1.2.3.4";
    o.Port = 8388;
    o.Cipher = "none";
    o.Plugin = plugin;
    o.PluginOpts = YAML::Load("{mode: websocket, tls: true, ech-opts: {enable: true, config: '%%%'}}");
    auto a = NewShadowSocks(o);
    ASSERT_FALSE(a) << plugin;
    EXPECT_EQ(a.error().message(), "ss 1.2.3.4:8388 initialize " + plugin +
                                       " error: base64 decode ech config string failed: illegal base64 data");
  }
}

// ---- v2ray-plugin HTTP upgrade with fast open ----

struct FastOpenCase {
  // One row of the test: whether fast open is on, the raw bytes the server answers with, and the
  // expected outcome.
  std::string name;
  bool fastOpen;
  std::string answer;
  std::string readError;  // empty: the answer's tail "world" is read
};

class FastOpenTest : public ::testing::TestWithParam<FastOpenCase> {};

// Plays the server by hand on a blocking socket, without TLS, so the exact bytes and their order
// can be checked. With fast open the dial must finish before any answer; without it the dial must
// wait for one.
TEST_P(FastOpenTest, UpgradeAndPayloadOnTheWire) {
  const auto& c = GetParam();
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = acc.local_endpoint().port();
  o.Cipher = "none";
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = YAML::Load(fmt::format(
      "{{mode: websocket, host: up.test, path: /u, mux: false, v2ray-http-upgrade: true, "
      "v2ray-http-upgrade-fast-open: {}}}",
      c.fastOpen));
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  std::promise<Result<constant::ConnPtr>> dialed;
  auto df = dialed.get_future();
  // Spawned and not run to its end here, because this thread still has to accept the connection
  // and, without fast open, answer it before the dial can finish.
  asio::co_spawn(ex(), (*a)->DialContext(Context::Background(), dest("10.1.2.3:80")),
                 [&dialed](std::exception_ptr e, Result<constant::ConnPtr> r) {
                   dialed.set_value(e ? Fail("threw") : std::move(r));
                 });
  asio::ip::tcp::socket s = acc.accept();
  asio::streambuf sb;
  asio::read_until(s, sb, "\r\n\r\n");
  // read_until may take more than the head, so whatever was received is kept. With fast open the
  // bytes after the head already belong to the Shadowsocks request.
  std::string wire(asio::buffers_begin(sb.data()), asio::buffers_end(sb.data()));
  const size_t headEnd = wire.find("\r\n\r\n") + 4;
  const std::string head = wire.substr(0, headEnd);
  EXPECT_TRUE(head.starts_with("GET /u HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: up.test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
  // The HTTP upgrade only borrows the look of a WebSocket handshake. It sends no key, and raw
  // bytes without WebSocket frames follow.
  EXPECT_EQ(head.find("Sec-Websocket-Key"), std::string::npos) << head;
  const std::string payload = "hello";
  constant::ConnPtr conn;
  if (c.fastOpen) {
    // Without any answer yet the dial is done and the first payload follows the request.
    ASSERT_EQ(df.wait_for(5s), std::future_status::ready) << "the dial waited for the server's answer";
    auto r = df.get();
    ASSERT_TRUE(r) << r.error().message();
    conn = std::move(*r);
    ASSERT_TRUE(RunSync(ex(), conn->Write(std::as_bytes(std::span(payload)))));
    // Starts with the bytes that came along with the head and reads only the remainder. The total
    // is 7 + 5 = 12 bytes, so if 7 arrived early, 5 are still read from the socket.
    std::string rest = wire.substr(headEnd);
    rest.resize(kRequest.size() + payload.size());
    asio::read(s, asio::buffer(rest.data() + (wire.size() - headEnd), rest.size() - (wire.size() - headEnd)));
    EXPECT_EQ(rest, std::string(kRequest.begin(), kRequest.end()) + payload);
    asio::write(s, asio::buffer(c.answer));
  } else {
    // The dial waits for the answer; nothing follows the request before it.
    EXPECT_EQ(df.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(s.available(), 0u);
    asio::write(s, asio::buffer(c.answer));
    ASSERT_EQ(df.wait_for(5s), std::future_status::ready);
    auto r = df.get();
    if (!c.readError.empty()) {
      ASSERT_FALSE(r);
      return;
    }
    ASSERT_TRUE(r) << r.error().message();
    conn = std::move(*r);
    // Only after the answer does the Shadowsocks request follow, and it comes before any payload,
    // since the test has written none in this branch.
    std::array<char, 7> req{};
    asio::read(s, asio::buffer(req));
    EXPECT_EQ(std::string(req.data(), req.size()), std::string(kRequest.begin(), kRequest.end()));
  }
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + 10s);
  // The answer's "world" was sent in one write with the response head, so the client has to hand
  // on the bytes it read past that head.
  std::string back(5, '\0');
  auto r = RunSync(ex(), common::net::ReadFull(*conn, std::as_writable_bytes(std::span(back))));
  if (c.readError.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(back, "world");
  } else {
    // With fast open the dial has already succeeded when the refusal arrives, so the error can
    // only come out of the first read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.readError);
    // The failed check stays: every later read fails too.
    auto again = RunSync(ex(), conn->Read(std::as_writable_bytes(std::span(back))));
    EXPECT_FALSE(again);
  }
  (void)conn->Close();
}

// A complete upgrade response with five bytes of payload directly behind its head.
const std::string kUpgraded = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nworld";

// The refused row expects the code and reason from the status line inside the read error; the
// other two differ only in fast open and must read the same payload.
INSTANTIATE_TEST_SUITE_P(
    Shadowsocks, FastOpenTest,
    ::testing::Values(FastOpenCase{"FastOpen", true, kUpgraded, ""},
                      FastOpenCase{"FastOpenRefused", true, "HTTP/1.1 403 Forbidden\r\n\r\n", "unexpected status: 403 Forbidden"},
                      FastOpenCase{"WithoutFastOpen", false, kUpgraded, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::adapter::outbound
