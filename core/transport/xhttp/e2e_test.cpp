// Each mode of the XHTTP client against our own server handler, over HTTP/1.1 with TLS, HTTP/2
// with TLS and HTTP/2 in clear text: 1 MiB echoed with its SHA-256 checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/base/testing/testing.h"
#include "transport/xhttp/xhttp_testing.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace testing;

// One point of the mode and carrier grid; client and server are both set to the same mode.
struct ModeCase {
  std::string mode;
  Carrier carrier;
};

class XhttpModes : public ::testing::TestWithParam<ModeCase> {};

// The writer and reader run at the same time, as an echo of this size could stall if everything
// had to be written before the first read.
TEST_P(XhttpModes, CarriesOneMiBBothWays) {
  const auto& c = GetParam();
  Config server;
  server.Path = "/tunnel";
  server.Mode = c.mode;
  // The second argument turns TLS on; of the carriers listed for this suite only H2C runs in clear
  // text.
  Server srv(server, c.carrier != Carrier::H2C);
  auto cfg = std::make_shared<Config>();
  cfg->Host = "localhost";
  // Written without the leading slash on purpose: both ends normalise their path to "/tunnel/", so
  // the two spellings must meet.
  cfg->Path = "tunnel";
  cfg->Mode = c.mode;
  auto client = Client::New(cfg, MakerFor(srv.port, c.carrier), nullptr, false);
  ASSERT_TRUE(client) << client.error().message();
  auto conn = RunSync(DefaultRuntime().executor(), (*client)->Dial(Context::Background()));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE((*conn)->RemoteAddr().IsValid());
  // 1 MiB is 1048576 bytes, just above the default post size of 1000000, so packet-up needs at
  // least two posts and has to put them back in order.
  const auto data = RandomBytes(1 << 20, 7);
  std::promise<Result<void>> wrote;
  asio::co_spawn(DefaultRuntime().ConnIo(), writeAll(conn->get(), data),
                 [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  auto back = RunSync(DefaultRuntime().executor(), readN(conn->get(), data.size()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Sha256Hex(*back), Sha256Hex(data));
  auto f = wrote.get_future();
  // All bytes are back by now, so the write should finish promptly; the time limit turns a stuck
  // writer into a failure instead of a hang.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The server must count one connection in all modes, even though packet-up spreads it over
  // several requests.
  EXPECT_EQ(srv.st->conns.load(), 1);
  (void)(*conn)->Close();
  (void)(*conn)->Close();  // twice is harmless
  (void)(*client)->Close();
}

std::vector<ModeCase> modeCases() {
  std::vector<ModeCase> out;
  for (auto m : {"stream-one", "stream-up", "packet-up"}) {
    // Three modes times three carriers make nine cases. HTTP/1.1 in clear text is left to the
    // close test further down.
    for (auto c : {Carrier::H1TLS, Carrier::H2TLS, Carrier::H2C}) out.push_back({m, c});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Xhttp, XhttpModes, ::testing::ValuesIn(modeCases()), [](const auto& i) {
  std::string n = i.param.mode + "_" + CarrierName(i.param.carrier);
  // GoogleTest allows only letters, digits and underscores in these names, so the dashes of
  // "stream-one" have to go.
  for (auto& ch : n) if (ch == '-') ch = '_';
  return n;
});

// Creation has to report bad settings itself, so that they do not first surface in a later Dial.
TEST(XhttpClient, ModeChoiceAndCreationErrors) {
  Config c;
  EXPECT_EQ(EffectiveMode(c, false), "packet-up");
  EXPECT_EQ(EffectiveMode(c, true), "stream-one");
  // A separate download config turns the automatic choice from stream-one into stream-up. It stays
  // set below, where the explicit mode still wins over it.
  c.DownloadConfig = std::make_shared<Config>();
  EXPECT_EQ(EffectiveMode(c, true), "stream-up");
  c.Mode = "stream-one";
  EXPECT_EQ(EffectiveMode(c, false), "stream-one");
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    bool withDownloadMaker;
    std::string err;
  };
  const Case cases[] = {
      {"unknown_mode", [](Config& c) { c.Mode = "stream"; }, false, "xhttp mode stream is not implemented yet"},
      {"post_size", [](Config& c) { c.ScMaxEachPostBytes = "0"; }, false,
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"interval", [](Config& c) { c.ScMinPostsIntervalMs = "a"; }, false,
       "invalid sc-min-posts-interval-ms: strconv.ParseInt: parsing \"a\": invalid syntax"},
      {"download_needs_maker",
       [](Config& c) {
         // With reuse enabled, a separate download side needs a manager of its own, which cannot
         // be built because this row passes no download maker.
         c.Reuse = ReuseConfig{};
         c.DownloadConfig = std::make_shared<Config>();
       },
       false, "xhttp: download manager requires download transport maker"},
      {"reuse_text", [](Config& c) { c.Reuse = ReuseConfig{.MaxConnections = "x"}; }, false,
       "invalid max-connections: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto cfg = std::make_shared<Config>();
    cs.set(*cfg);
    // No row goes on to dial, so nothing has to listen on port 1.
    auto cl = Client::New(cfg, MakerFor(1, Carrier::H2C), cs.withDownloadMaker ? MakerFor(1, Carrier::H2C) : nullptr, false);
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().message(), cs.err);
  }
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = NewSessionID();
    // Thirty-two hex digits hold 128 bits, which makes a repeat among 50 identifiers practically
    // impossible by chance.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

// Whether a connection to port on loopback is refused (nothing listens there).
bool connectRefused(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int e = errno;
  ::close(fd);
  return r != 0 && e == ECONNREFUSED;
}

TEST(XhttpClient, RefusedConnectionFailsDialBadStatusFailsFirstRead) {
  // Nothing listens on a port just freed: Dial itself fails.
  uint16_t closed = 0;
  {
    Config any;
    Server tmp(any, false);
    closed = tmp.port;
  }
  // The listener closes on its own executor.
  ASSERT_TRUE(common::base::testing::Eventually([&] { return connectRefused(closed); }));
  auto cfg = std::make_shared<Config>();
  cfg->Host = "localhost";
  cfg->Mode = "stream-one";
  auto refused = Client::New(cfg, MakerFor(closed, Carrier::H2C), nullptr, false);
  ASSERT_TRUE(refused);
  auto d = RunSync(DefaultRuntime().executor(), (*refused)->Dial(Context::Background()));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().HasCode(std::errc::connection_refused)) << d.error().message();
  // A server whose path is elsewhere answers 404: Dial succeeds, the first read fails.
  Config server;
  server.Path = "/elsewhere";
  Server srv(server, false);
  for (auto mode : {"stream-one", "packet-up", "stream-up"}) {
    SCOPED_TRACE(mode);
    auto c2 = std::make_shared<Config>(*cfg);
    c2->Mode = mode;
    auto cl = Client::New(c2, MakerFor(srv.port, Carrier::H2C), nullptr, false);
    ASSERT_TRUE(cl);
    auto conn = RunSync(DefaultRuntime().executor(), (*cl)->Dial(Context::Background()));
    ASSERT_TRUE(conn) << conn.error().message();
    std::vector<std::byte> b(16);
    auto r = RunSync(DefaultRuntime().executor(), (*conn)->Read(b));
    ASSERT_FALSE(r);
    const std::string want = std::string(mode == std::string("stream-one") ? "xhttp stream-one bad status: "
                                         : mode == std::string("packet-up")  ? "xhttp packet-up download bad status: "
                                                                             : "xhttp stream-up download bad status: ") +
                             "404 Not Found";
    EXPECT_EQ(r.error().message(), want);
    (void)(*conn)->Close();
  }
}

TEST(XhttpClient, ReuseSettingsShareOneHttp2Connection) {
  Config server;
  Server srv(server, false);
  auto cfg = std::make_shared<Config>();
  cfg->Host = "localhost";
  cfg->Mode = "stream-one";
  cfg->Reuse = ReuseConfig{.MaxConnections = "1"};
  // The maker shares this counter and raises it per underlying connection, not per XHTTP
  // connection.
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto cl = Client::New(cfg, MakerFor(srv.port, Carrier::H2C, dials), nullptr, false);
  ASSERT_TRUE(cl);
  ASSERT_TRUE((*cl)->UploadManager());
  std::vector<NetConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = RunSync(DefaultRuntime().executor(), (*cl)->Dial(Context::Background()));
    ASSERT_TRUE(c) << c.error().message();
    const std::string msg = "ping" + std::to_string(i);
    ASSERT_TRUE(RunSync(DefaultRuntime().executor(), writeAll(c->get(), std::vector<uint8_t>(msg.begin(), msg.end()))));
    auto back = RunSync(DefaultRuntime().executor(), readN(c->get(), msg.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), msg);
    // Keeping the connections open matters: all three are then live at once, so a single dial
    // proves real sharing and not just reuse after a close.
    conns.push_back(std::move(*c));
  }
  EXPECT_EQ(dials->load(), 1);  // three XHTTP connections, one HTTP/2 connection
  for (auto& c : conns) (void)c->Close();
  // Without reuse limits every XHTTP connection has its own.
  auto plainCfg = std::make_shared<Config>(*cfg);
  // Removing the settings differs from leaving their limits empty; without them the client opens a
  // connection per Dial, even though the first one is closed before the second starts.
  plainCfg->Reuse.reset();
  auto plainDials = std::make_shared<std::atomic<int>>(0);
  auto plain = Client::New(plainCfg, MakerFor(srv.port, Carrier::H2C, plainDials), nullptr, false);
  ASSERT_TRUE(plain);
  for (int i = 0; i < 2; ++i) {
    auto c = RunSync(DefaultRuntime().executor(), (*plain)->Dial(Context::Background()));
    ASSERT_TRUE(c);
    (void)(*c)->Close();
  }
  EXPECT_EQ(plainDials->load(), 2);
}

Task<Result<size_t>> readSome(NetConn* c) {
  // The buffer lives in the coroutine frame, so it stays valid for as long as the read is pending.
  std::vector<std::byte> b(64);
  co_return co_await c->Read(b);
}

// Closing from another thread has to wake a read that would otherwise wait for data forever. It is
// tried on HTTP/2 and HTTP/1.1 in clear text, since the two carriers end a request differently.
TEST(XhttpClient, CloseEndsAPendingRead) {
  Config server;
  Server srv(server, false);
  for (auto carrier : {Carrier::H2C, Carrier::H1}) {
    for (auto mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(std::string(mode) + " " + CarrierName(carrier));
      auto cfg = std::make_shared<Config>();
      cfg->Host = "localhost";
      cfg->Mode = mode;
      auto cl = Client::New(cfg, MakerFor(srv.port, carrier), nullptr, false);
      ASSERT_TRUE(cl);
      auto conn = RunSync(DefaultRuntime().executor(), (*cl)->Dial(Context::Background()));
      ASSERT_TRUE(conn) << conn.error().message();
      std::promise<bool> done;
      asio::co_spawn(DefaultRuntime().ConnIo(), readSome(conn->get()),
                     [&done](std::exception_ptr, Result<size_t> r) { done.set_value(r.has_value()); });
      auto f = done.get_future();
      // The timeout proves that the read is really waiting; without it, a read that failed early
      // would pass the checks after Close.
      EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);  // the echo has nothing to send
      (void)(*conn)->Close();
      ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
      // The woken read must report an error, not a successful read of zero bytes.
      EXPECT_FALSE(f.get());
    }
  }
}

// A past deadline closes inside SetDeadline itself, so the write that follows needs no waiting
// before it is expected to fail.
TEST(XhttpClient, DeadlineInThePastClosesTheConnection) {
  Config server;
  Server srv(server, false);
  auto cfg = std::make_shared<Config>();
  cfg->Host = "localhost";
  cfg->Mode = "stream-one";
  auto cl = Client::New(cfg, MakerFor(srv.port, Carrier::H2C), nullptr, false);
  ASSERT_TRUE(cl);
  auto conn = RunSync(DefaultRuntime().executor(), (*cl)->Dial(Context::Background()));
  ASSERT_TRUE(conn) << conn.error().message();
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() - 1s);
  const std::string hi = "hi";
  auto w = RunSync(DefaultRuntime().executor(), (*conn)->Write(std::as_bytes(std::span(hi))));
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace lunvo::transport::xhttp

namespace lunvo::transport::xhttp {
namespace {

using namespace testing;

// The placements and padding schemes both ends agree on, each carrying data both ways.
TEST(XhttpPlacements, EverySchemeRoundTrips) {
  struct Case {
    const char* name;
    // Applied to the server's and the client's Config alike, because neither side can discover the
    // other's scheme.
    std::function<void(Config&)> set;
  };
  const Case cases[] = {
      {"padding_header_tokenish",
       [](Config& c) {
         // The placement, key, header and method of the padding take effect only in this mode;
         // without it the padding goes under x_padding in the Referer.
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "header";
         c.XPaddingHeader = "X-Trace";
         c.XPaddingMethod = "tokenish";
       }},
      {"padding_cookie",
       [](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "cookie";
         c.XPaddingKey = "pref";
       }},
      {"padding_query",
       [](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "query";
         c.XPaddingKey = "q";
       }},
      {"padding_query_in_header",
       [](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "queryInHeader";
         c.XPaddingKey = "pad";
         c.XPaddingHeader = "X-Url";
       }},
      {"uplink_in_headers",
       [](Config& c) {
         c.UplinkDataPlacement = "header";
         c.UplinkDataKey = "x-data";
         // A full post of 6000 bytes becomes 8000 base64 characters, which pieces of 500 to 900
         // spread over 9 to 16 headers.
         c.UplinkChunkSize = "500-900";
         c.ScMaxEachPostBytes = "6000";  // headers are no place for large posts
       }},
      {"uplink_in_cookies",
       [](Config& c) {
         c.UplinkDataPlacement = "cookie";
         c.UplinkDataKey = "d";
         // No chunk size is set here, so the cookie default of 2048-3072 applies and the 8000
         // characters of a full post fill 3 or 4 cookies.
         c.ScMaxEachPostBytes = "6000";
       }},
      {"session_query_seq_header",
       [](Config& c) {
         c.SessionPlacement = "query";
         c.SeqPlacement = "header";
         c.SeqKey = "X-N";
       }},
      {"session_cookie_seq_query",
       [](Config& c) {
         c.SessionPlacement = "cookie";
         c.SeqPlacement = "query";
       }},
      {"put_method", [](Config& c) { c.UplinkHTTPMethod = "PUT"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config server;
    server.Path = "/p";
    server.Mode = "packet-up";
    c.set(server);
    // Rows that choose no data placement run the server on "auto", while the client keeps the
    // empty setting, which means the body.
    if (server.UplinkDataPlacement.empty()) server.UplinkDataPlacement = "auto";
    Server srv(server, false);
    auto cfg = std::make_shared<Config>();
    cfg->Host = "localhost";
    cfg->Path = "/p";
    cfg->Mode = "packet-up";
    c.set(*cfg);
    if (cfg->UplinkDataPlacement == "auto") cfg->UplinkDataPlacement.clear();
    auto client = Client::New(cfg, MakerFor(srv.port, Carrier::H2C), nullptr, false);
    ASSERT_TRUE(client) << client.error().message();
    auto conn = RunSync(DefaultRuntime().executor(), (*client)->Dial(Context::Background()));
    ASSERT_TRUE(conn) << conn.error().message();
    // 64 KiB is enough to need several posts in the rows limited to 6000 bytes: 65536 bytes take
    // at least 11, so sequence numbers reach two digits.
    const auto data = RandomBytes(64 << 10, 5);
    std::promise<Result<void>> wrote;
    asio::co_spawn(DefaultRuntime().ConnIo(), writeAll(conn->get(), data),
                   [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
    (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + 20s);
    // The deadline set just before closes the connection after 20 seconds, so a scheme that loses
    // data ends this read with an error instead of blocking the run.
    auto back = RunSync(DefaultRuntime().executor(), readN(conn->get(), data.size()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Sha256Hex(*back), Sha256Hex(data));
    auto f = wrote.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace lunvo::transport::xhttp
