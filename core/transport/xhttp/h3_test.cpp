// The XHTTP client over HTTP/3 against our server handler behind our HTTP/3 server: each mode
// carries 1 MiB both ways, auto mode, reuse of one QUIC connection, a separate download
// connection, and the QUIC settings of the HTTP/3 transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <fmt/ranges.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "transport/xhttp/h3_testing.h"
#include "transport/xhttp/xhttp_testing.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace testing;
using namespace h3testing;

std::shared_ptr<Config> clientConfig(std::string mode) {
  auto cfg = std::make_shared<Config>();
  cfg->Host = "localhost";
  // The server config spells this path "/tunnel"; the client's requests still go out under
  // "/tunnel/", which the auto mode test matches on.
  cfg->Path = "tunnel";
  cfg->Mode = std::move(mode);
  return cfg;
}

Config serverConfig(std::string mode) {
  Config c;
  c.Path = "/tunnel";
  c.Mode = std::move(mode);
  return c;
}

// Writes data while reading the echo; the echo's digest must match.
void echoMiB(NetConn* c, uint32_t seed) {
  const auto data = RandomBytes(1 << 20, seed);
  std::promise<Result<void>> wrote;
  // The write runs beside the read because the echo server sends back each chunk of up to 64 KiB
  // before it reads the next. Writing the whole 1 MiB first could stall both sides once the
  // buffers between them are full.
  asio::co_spawn(DefaultRuntime().ConnIo(), writeAll(c, data),
                 [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  auto back = quic::quictest::RunBounded(20s, [c, n = data.size()] { return readN(c, n); });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Sha256Hex(*back), Sha256Hex(data));
  // The promise may already be set by now, which a future taken later still sees. The wait covers
  // a writer that finishes a little after the last echoed byte has been read.
  auto f = wrote.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

Result<NetConnPtr> dial(Client& cl) {
  return quic::quictest::RunBounded(10s, [&cl] { return cl.Dial(Context::Background()); });
}

// text is taken by value so that it lives in the coroutine frame: the span handed to Write must
// stay valid while the coroutine is suspended.
Task<Result<std::vector<uint8_t>>> writeRead(NetConn* c, std::string text) {
  auto w = co_await c->Write(std::as_bytes(std::span(text)));
  if (!w) co_return Fail(w.error());
  co_return co_await readN(c, text.size());
}

// Tells whether a stream opened towards the client within 500 ms.
Task<void> tryOpen(std::shared_ptr<std::promise<bool>> opened, quic::ConnectionPtr c) {
  using namespace asio::experimental::awaitable_operators;
  auto open = c->OpenStream();
  // Whichever finishes first decides the index: 0 for the open, 1 for the sleep. An open that is
  // still waiting for stream credit after 500 ms therefore gives false, and so does one that
  // finished with an error, through has_value().
  auto r = co_await (std::move(open) || Sleep(500ms));
  opened->set_value(r.index() == 0 && std::get<0>(r).has_value());
  co_await Sleep(200ms);
}

class XhttpH3Modes : public ::testing::TestWithParam<std::string> {};

TEST_P(XhttpH3Modes, CarriesOneMiBBothWaysOnOneQuicConnection) {
  H3XhttpServer srv(serverConfig(GetParam()));
  QuicDialer qd{&srv};
  auto client = Client::New(clientConfig(GetParam()), qd.Maker(), nullptr, false);
  ASSERT_TRUE(client) << client.error().message();
  auto conn = dial(**client);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE((*conn)->RemoteAddr().IsValid());
  echoMiB(conn->get(), 11);
  // Three counters look at different layers: conns counts XHTTP connections handed to the server's
  // callback, Sessions() the QUIC connections it served, and dials the QUIC dials the client made.
  EXPECT_EQ(srv.conns->load(), 1);
  // Both directions of stream-up and packet-up share the upload transport's connection.
  EXPECT_EQ(srv.Sessions(), 1u);
  EXPECT_EQ(qd.dials->load(), 1);
  (void)(*conn)->Close();
  (void)(*client)->Close();
}

INSTANTIATE_TEST_SUITE_P(Xhttp, XhttpH3Modes, ::testing::Values("stream-one", "stream-up", "packet-up"),
                         [](const auto& i) {
                           // GoogleTest does not accept "-" in a parameter name, so "stream-one"
                           // is listed as "stream_one".
                           std::string n = i.param;
                           for (auto& ch : n) if (ch == '-') ch = '_';
                           return n;
                         });

// What the server saw tells the mode: stream-one is one POST on the bare path, stream-up a GET
// and a POST on the session's path, packet-up numbered POSTs.
TEST(XhttpH3, AutoModePicksByRealityAndDownloadSettings) {
  struct Case {
    const char* name;
    bool reality, download;
    std::string want;
  };
  const Case cases[] = {{"no_reality", false, false, "packet-up"},
                        {"reality_download", true, true, "stream-up"},
                        {"reality_alone", true, false, "stream-one"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H3XhttpServer srv(serverConfig("auto"));
    QuicDialer up{&srv}, down{&srv};
    auto cfg = clientConfig("auto");
    // The copy is made before the assignment takes effect, so the download config does not point
    // back to itself.
    if (c.download) cfg->DownloadConfig = std::make_shared<Config>(*cfg);
    auto client = Client::New(cfg, up.Maker(), c.download ? down.Maker() : nullptr, c.reality);
    ASSERT_TRUE(client) << client.error().message();
    auto conn = dial(**client);
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string hello = "hello";
    auto back = quic::quictest::RunBounded(10s, [cn = conn->get(), hello] { return writeRead(cn, hello); });
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::string(back->begin(), back->end()), hello);
    // ServeStream logs a request before it runs the handler, so once the echo is back the requests
    // that carried it are in the log. Logged paths have their query cut off, which lets the bare
    // path be compared exactly.
    const auto reqs = srv.log->Requests();
    std::string seen;
    const bool get = std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.starts_with("GET /tunnel/"); });
    const bool numbered = std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.ends_with("/0"); });
    // The order of these checks matters. In packet-up, "hello" can travel as one GET and one POST
    // ending in "/0", which is two requests, just like stream-up; the numbered path has to be
    // tested before the count. A pattern that fits none leaves seen empty and fails the comparison
    // below, which prints the log.
    if (!get && reqs.size() == 1 && reqs[0] == "POST /tunnel/") seen = "stream-one";
    else if (get && numbered) seen = "packet-up";
    else if (get && reqs.size() == 2) seen = "stream-up";
    EXPECT_EQ(seen, c.want) << fmt::format("{}", fmt::join(reqs, ", "));
    // The second dialer has its own counter, so this shows that the download side dialled through
    // its own maker, and only when download settings were given.
    EXPECT_EQ(down.dials->load(), c.download ? 1 : 0);
    (void)(*conn)->Close();
    (void)(*client)->Close();
  }
}

TEST(XhttpH3, ReuseSettingsShareOneQuicConnection) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no_reuse");
    H3XhttpServer srv(serverConfig("stream-up"));
    QuicDialer qd{&srv};
    auto cfg = clientConfig("stream-up");
    // A ReuseConfig with its default values is enough to turn sharing on; without one, each dial
    // below makes a new QUIC connection.
    if (reuse) cfg->Reuse = ReuseConfig{};
    auto client = Client::New(cfg, qd.Maker(), nullptr, false);
    ASSERT_TRUE(client) << client.error().message();
    std::vector<NetConnPtr> conns;
    for (int i = 0; i < 3; ++i) {
      auto conn = dial(**client);
      ASSERT_TRUE(conn) << conn.error().message();
      // Each connection gets its own seed (20, 21, 22) and so its own payload, so bytes delivered
      // to the wrong stream of a shared connection would change the digest.
      echoMiB(conn->get(), 20 + i);
      // Connections stay open until the counts are checked, so with reuse all three share one live
      // QUIC connection at the same time rather than taking over an idle one.
      conns.push_back(std::move(*conn));
    }
    EXPECT_EQ(srv.conns->load(), 3);
    EXPECT_EQ(srv.Sessions(), reuse ? 1u : 3u);
    EXPECT_EQ(qd.dials->load(), reuse ? 1 : 3);
    for (auto& c : conns) (void)c->Close();
    (void)(*client)->Close();
  }
}

TEST(XhttpH3, DownloadSettingsUseAConnectionOfTheirOwn) {
  H3XhttpServer srv(serverConfig("stream-up"));
  QuicDialer up{&srv}, down{&srv};
  auto cfg = clientConfig("stream-up");
  cfg->Reuse = ReuseConfig{};
  auto dcfg = std::make_shared<Config>(*cfg);
  dcfg->Reuse = ReuseConfig{};
  cfg->DownloadConfig = dcfg;
  auto client = Client::New(cfg, up.Maker(), down.Maker(), false);
  ASSERT_TRUE(client) << client.error().message();
  for (int i = 0; i < 2; ++i) {
    auto conn = dial(**client);
    ASSERT_TRUE(conn) << conn.error().message();
    echoMiB(conn->get(), 40 + i);
    (void)(*conn)->Close();
  }
  // The first XHTTP connection is closed before the second is dialled, yet each side dials once:
  // the QUIC connections outlive the XHTTP connections they carry. The server counts one for
  // upload and one for download, 2 in all.
  EXPECT_EQ(up.dials->load(), 1);
  EXPECT_EQ(down.dials->load(), 1);
  EXPECT_EQ(srv.Sessions(), 2u);
  (void)(*client)->Close();
}

TEST(XhttpH3, QuicSettingsOfTheTransport) {
  struct Case {
    int64_t keepAlive;
    std::chrono::milliseconds want;
  };
  // Zero selects the default of 10 s, a negative value turns keep-alive off (0 ms), and a positive
  // one is taken as seconds, so 25 gives 25 s.
  for (const auto& c : {Case{0, 10s}, Case{-1, 0ms}, Case{25, 25s}}) {
    SCOPED_TRACE(c.keepAlive);
    const auto q = H3QUICConfig(std::chrono::seconds(c.keepAlive));
    EXPECT_EQ(q.KeepAlivePeriod, c.want);
    EXPECT_EQ(q.MaxIdleTimeout, std::chrono::milliseconds(300s));
    // A negative limit is what leaves the peer without bidirectional stream credit;
    // PeerMayOpenNoBidirectionalStream below checks the effect on a real connection.
    EXPECT_LT(q.MaxIncomingStreams, 0);
  }
  // The dial is handed those settings.
  H3XhttpServer srv(serverConfig("stream-one"));
  QuicDialer qd{&srv};
  // 7 s differs from the 10 s default, so a keep-alive lost on the way from the maker to the dial
  // would show up below.
  auto client = Client::New(clientConfig("stream-one"), qd.Maker(std::chrono::seconds(7)), nullptr, false);
  ASSERT_TRUE(client) << client.error().message();
  auto conn = dial(**client);
  ASSERT_TRUE(conn) << conn.error().message();
  {
    // The dial function stores its config in seen under this mutex, so the test takes it before
    // reading.
    std::lock_guard lk(*qd.mu);
    EXPECT_EQ(qd.seen->KeepAlivePeriod, std::chrono::milliseconds(7s));
    EXPECT_EQ(qd.seen->MaxIdleTimeout, std::chrono::milliseconds(300s));
    EXPECT_LT(qd.seen->MaxIncomingStreams, 0);
  }
  (void)(*conn)->Close();
  (void)(*client)->Close();
}

// A server trying to open a request stream towards a client with the transport's settings gets
// no stream credit; with the default settings it does.
TEST(XhttpH3, PeerMayOpenNoBidirectionalStream) {
  // The second pass, with default settings, shows that the server's attempt can succeed at all;
  // without it, a false in the first pass could just as well come from a broken setup.
  for (bool h3Settings : {true, false}) {
    SCOPED_TRACE(h3Settings ? "h3_settings" : "defaults");
    quic::quictest::Pki pki;
    // The promise is shared because the server's coroutine holds it too and may still be running
    // when this iteration ends.
    auto opened = std::make_shared<std::promise<bool>>();
    auto srv = quic::quictest::StartServer(pki.ServerTls({"h3"}), quic::Config{},
                                           [opened](quic::ConnectionPtr c) { return tryOpen(opened, std::move(c)); });
    ASSERT_TRUE(srv);
    const auto cfg = h3Settings ? H3QUICConfig(std::chrono::seconds(0)) : quic::Config{};
    auto conn = quic::quictest::RunBounded(10s, [&]() {
      return quic::Dial(quic::quictest::NewLoopbackSocket(), srv->addr, pki.ClientTls({"h3"}), cfg);
    });
    ASSERT_TRUE(conn) << conn.error().message();
    auto f = opened->get_future();
    // The server's verdict comes at the latest about 500 ms after its handler starts, so 5 s
    // leaves ample room.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), !h3Settings);
    (void)(*conn)->CloseWithError(0, "");
  }
}

}  // namespace
}  // namespace lunvo::transport::xhttp
