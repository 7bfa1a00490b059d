// Our HTTP/3 client against ngtcp2's example HTTP/3 server (gtlsserver, nghttp3 inside).

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "transport/quic/h3/h3_testing_test.h"

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using quic::quictest::RunBounded;
using quic::quictest::Sha256;

// Runs a real gtlsserver process over a temporary directory and fetches files from it through
// Transport. The first request is retried until the server answers; the dial count taken then is
// the baseline that the later requests, four of them concurrent, must not raise.
TEST(H3PeersTest, Ngtcp2ServerAnswersConcurrentGetsOverOurTransport) {
  if (!std::filesystem::exists("/usr/sbin/gtlsserver")) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is missing";
  quic::quictest::Pki pki;
  component::tls::tlstest::TempDir dir;
  auto key = dir.Write("key.pem", pki.pki.leaf.key_pem);
  // The file holds the leaf first and the intermediate after it, the order a TLS server sends its
  // chain in, so the client can build a path from the leaf upwards.
  auto cert = dir.Write("cert.pem", pki.pki.leaf.cert_pem + pki.pki.intermediate.cert_pem);
  std::filesystem::create_directories(dir.path() + "/htdocs");
  auto big = quic::quictest::RandomBytes(size_t{1} << 20);
  auto small = quic::quictest::RandomBytes(1000);
  // The pairs hold pointers, so the loop writes the test's own buffers without copying the
  // megabyte, and the same buffers serve for the hash checks below.
  for (auto& [name, data] : {std::pair{"big", &big}, std::pair{"small", &small}}) {
    std::ofstream f(dir.path() + "/htdocs/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  }
  const uint16_t port = lunvo::testing::FreePort(true);
  lunvo::testing::Process server({"/usr/sbin/gtlsserver", "-q", "-d", dir.path() + "/htdocs", "127.0.0.1",
                                  std::to_string(port), key, cert});
  const auto addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(port));
  TransportOptions o;
  // The hook ignores the host it is asked for and dials the loopback address. It holds pki by
  // reference, so pki has to outlive t; being declared earlier, it is destroyed later.
  o.Dial = [&pki, addr](Context, std::string) -> Task<Result<quic::ConnectionPtr>> {
    quic::Config cfg;
    // While the server is not yet listening, a dial gets no answer and ends only by this timeout.
    // One second leaves room for several attempts in the ten seconds of retrying below.
    cfg.HandshakeIdleTimeout = 1000ms;
    return quic::Dial(quic::quictest::NewLoopbackSocket(), addr, pki.ClientTls({"h3"}), cfg);
  };
  Transport t(std::move(o));
  // A blocking GET, with its own 30 second bound. It touches nothing shared except t,
  // addr-independent state being local to the call, which is what lets several threads call it at
  // once below.
  auto get = [&](std::string path) -> Result<http::Response> {
    http::Request req;
    req.Url = *http::ParseURL("https://localhost:" + std::to_string(port) + path);
    return RunBounded(30s, [&]() -> Task<Result<http::Response>> { co_return co_await t.RoundTrip(Context{}, req); });
  };
  // The server may still be starting.
  Result<http::Response> first = Fail("no attempt");
  (void)lunvo::common::base::testing::Eventually([&] {
    first = get("/small");
    return bool(first);
  }, 10s);
  ASSERT_TRUE(first) << first.error().message();
  const int dials = t.DialsForTest();  // the attempts while the server started included
  EXPECT_EQ(first->StatusCode, 200);
  // Body holds chars while Sha256 is given a vector of bytes, so the content is copied into one
  // first, here and for the big file below.
  EXPECT_EQ(Sha256(std::vector<std::byte>(reinterpret_cast<const std::byte*>(first->Body.data()),
                                          reinterpret_cast<const std::byte*>(first->Body.data()) + first->Body.size())),
            Sha256(small));
  // Four at once on the one connection, the big file each time.
  std::vector<std::future<Result<http::Response>>> all;
  // The async policy forces a thread for each call, where the default policy could put the calls
  // off until get() and run them one by one. If an assertion below returns early, the futures'
  // destructors still wait for their threads, and t, declared before them, is still there.
  for (int i = 0; i < 4; ++i) all.push_back(std::async(std::launch::async, get, std::string("/big")));
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StatusCode, 200);
    std::vector<std::byte> body(reinterpret_cast<const std::byte*>(r->Body.data()),
                                reinterpret_cast<const std::byte*>(r->Body.data()) + r->Body.size());
    EXPECT_EQ(Sha256(body), Sha256(big));
  }
  // An HTTP error status is an answer, not a failed round trip: the result must hold a response,
  // and the 404 is found in its status code.
  auto missing = get("/nothing-here");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(t.DialsForTest(), dials) << "every request was a stream of the one connection";
}

}  // namespace
}  // namespace lunvo::transport::quic::h3

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using quic::quictest::RunBounded;
using quic::quictest::Sha256;

// nghttp3 on the other end reads our SETTINGS frame (with entries it does not know) and we read
// its own: the entries are the ones its example server sets.
TEST(H3PeersTest, Ngtcp2ServerTakesOurSettingsAndWeReadItsOwn) {
  if (!std::filesystem::exists("/usr/sbin/gtlsserver")) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is missing";
  quic::quictest::Pki pki;
  component::tls::tlstest::TempDir dir;
  auto key = dir.Write("key.pem", pki.pki.leaf.key_pem);
  auto cert = dir.Write("cert.pem", pki.pki.leaf.cert_pem + pki.pki.intermediate.cert_pem);
  std::filesystem::create_directories(dir.path() + "/htdocs");
  auto small = quic::quictest::RandomBytes(1000);
  {
    std::ofstream f(dir.path() + "/htdocs/small", std::ios::binary);
    f.write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
  }
  const uint16_t port = lunvo::testing::FreePort(true);
  lunvo::testing::Process server({"/usr/sbin/gtlsserver", "-q", "-d", dir.path() + "/htdocs", "127.0.0.1",
                                  std::to_string(port), key, cert});
  const auto addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(port));
  const auto tls = pki.ClientTls({"h3"});
  SessionOptions opts;
  // Entries added to the session's own SETTINGS. The exchange below succeeding is the evidence
  // that the peer accepted them.
  opts.Settings = {{component::h3::kSettingsH3Datagram, 1}, {0x276, 1}};
  // One complete attempt: a new connection, a session, a GET with its body, then the peer's
  // settings. Any failing step gives an error and the next attempt starts from nothing, so no
  // state of a half-made connection carries over.
  auto once = [&]() -> Result<component::h3::Settings> {
    return RunBounded(10s, [&]() -> Task<Result<component::h3::Settings>> {
      quic::Config cfg;
      cfg.HandshakeIdleTimeout = 1000ms;
      // HTTP/3 datagrams travel in QUIC datagrams, so a session that announces the setting needs
      // them enabled on the connection beneath it.
      cfg.EnableDatagrams = true;
      auto conn = co_await quic::Dial(quic::quictest::NewLoopbackSocket(), addr, tls, cfg);
      if (!conn) co_return Fail(conn.error());
      auto s = co_await Session::Client(*conn, opts);
      if (!s) co_return Fail(s.error());
      Headers h = {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/small"}};
      // The false says that the request has no body, so its sending side ends with the head and
      // nothing needs to be written or closed here.
      auto st = co_await (*s)->Open(std::move(h), false);
      if (!st) co_return Fail(st.error());
      auto head = co_await (*st)->Head();
      if (!head) co_return Fail(head.error());
      auto body = co_await ReadBody(**st);
      if (!body) co_return Fail(body.error());
      if (Sha256(*body) != Sha256(small)) co_return Fail("the body differs");
      auto peer = co_await (*s)->PeerSettings();
      if (!peer) co_return Fail(peer.error());
      // Still up: nghttp3 found nothing wrong with our control stream.
      if (!(*s)->Alive()) co_return Fail("the session ended");
      co_return *peer;
    });
  };
  // The server may still be starting.
  Result<component::h3::Settings> got = Fail("no attempt");
  (void)lunvo::common::base::testing::Eventually([&] {
    got = once();
    return bool(got);
  }, 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Get(0x01).has_value()) << "no QPACK table capacity";
  // The datagram entry is one we sent, so its absence here also shows that the result holds the
  // peer's entries and not an echo of our own.
  EXPECT_FALSE(got->Get(component::h3::kSettingsH3Datagram).has_value());
  EXPECT_FALSE(got->Enabled(component::h3::kSettingsEnableConnectProtocol));
}

// ngtcp2's example client (nghttp3 inside) against our server, whose SETTINGS carry the
// datagram, extended-CONNECT and service entries.
TEST(H3PeersTest, Ngtcp2ClientTakesOurServersSettings) {
  if (!std::filesystem::exists("/usr/bin/gtlsclient")) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is missing";
  SessionOptions opts;
  opts.Settings = {{component::h3::kSettingsEnableConnectProtocol, 1}, {component::h3::kSettingsH3Datagram, 1},
                   {0x276, 1}};
  quic::Config cfg;
  cfg.EnableDatagrams = true;
  TestServer srv({}, cfg, opts);
  ASSERT_TRUE(srv.server);
  component::tls::tlstest::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/down");
  const std::string port = std::to_string(srv.addr.Port());
  // The timeout program ends a client that hangs after 20 seconds with a non-zero status, so a
  // stall fails the check on the exit status below instead of blocking the test run.
  const std::string cmd = "/usr/bin/timeout 20 /usr/bin/gtlsclient -q --exit-on-all-streams-close --download=" +
                          dir.path() + "/down 127.0.0.1 " + port + " https://localhost:" + port +
                          "/bytes?n=300000 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The client names the downloaded file after the last part of the request path, query included,
  // hence the question mark in the name.
  std::ifstream f(dir.path() + "/down/bytes?n=300000", std::ios::binary);
  ASSERT_TRUE(f) << "nothing downloaded";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> got(reinterpret_cast<const std::byte*>(raw.data()),
                             reinterpret_cast<const std::byte*>(raw.data()) + raw.size());
  EXPECT_EQ(Sha256(got), Sha256(Pattern(300000)));
  EXPECT_EQ(srv.stats->requests.load(), 1);
}

}  // namespace
}  // namespace lunvo::transport::quic::h3
