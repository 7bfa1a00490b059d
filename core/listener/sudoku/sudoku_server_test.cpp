// The Sudoku server end to end with our own client: 1 MiB from nginx through it in every
// carrier and encoding, UDP round an echo, and the fallback of foreign clients.
#include "listener/sudoku/sudoku.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <expected>
#include <future>
#include <thread>

#include "adapter/outbound/sudoku/sudoku.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/multiplex/multiplex.h"
#include "transport/sudoku/table.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "listener/inbound/registry.h"
#include "listener/kit/auth_log.h"
#include "testing/log_capture.h"
#include "component/dialer/dialer.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sudoku {
namespace {

namespace st = servertest;

// One row of the test matrix. The server and client texts have to describe matching settings, as
// the tests feed them to the two ends separately. The name labels failures through SCOPED_TRACE
// and also becomes part of the gtest name.
struct Mode {
  std::string name;
  std::string server;  // extra settings, as "key: value" pairs of SudokuServer below
  std::string client;  // extra keys of the proxy map
};

// Turns the words of m.server into settings by plain substring search, so their order is free, but
// a new word must not contain or be contained in another one. For example "mode=stream packed
// tables" sets HTTPMaskMode to "stream", EnablePureDownlink to false and two CustomTables, and
// leaves every other field at its default.
SudokuServer serverSettings(const Mode& m) {
  SudokuServer s;
  s.Enable = true;
  // Port 0 lets the system choose a free port, so tests must read the real one back from Address()
  // before they dial.
  s.Listen = "127.0.0.1:0";
  s.Key = "e2e-key";
  auto has = [&](std::string_view k) { return m.server.find(k) != std::string::npos; };
  if (has("aes")) s.AEADMethod = "aes-128-gcm";
  if (has("none")) s.AEADMethod = "none";
  if (has("packed")) s.EnablePureDownlink = false;
  if (has("ascii")) s.TableType = "prefer_ascii";
  if (has("custom")) s.CustomTable = "xpxvvpvv";
  if (has("tables")) s.CustomTables = {"xpxvvpvv", "vxpvxvvp"};
  if (has("nomask")) s.DisableHTTPMask = true;
  // The "mode=" prefix keeps the carrier names apart from the other words. Without such a word
  // HTTPMaskMode keeps its default.
  for (std::string mode : {"stream", "poll", "ws", "auto"}) {
    if (has("mode=" + mode)) s.HTTPMaskMode = mode;
  }
  return s;
}

// Builds the client from a one-line YAML map, so extra has to be written as flow-style "key:
// value" pairs. They go in front with a joining comma: "http-mask: false" gives {http-mask: false,
// name: s, server: ...}. The key is the one serverSettings uses, and must stay so for the
// handshake to pass.
Result<std::shared_ptr<adapter::outbound::Sudoku>> client(uint16_t port, const std::string& extra) {
  return st::OutboundFromYaml<adapter::outbound::SudokuOption>(
      fmt::format("{{{}name: s, server: 127.0.0.1, port: {}, key: e2e-key}}", extra.empty() ? "" : extra + ", ", port),
      [](const adapter::outbound::SudokuOption& o) { return adapter::outbound::NewSudoku(o); });
}

// GET of /1m.bin through the adapter: the body's digest, read up to its Content-Length with
// every read bounded, so a stream that never ends cannot hang the test.
Task<std::string> fetchBody(std::shared_ptr<adapter::outbound::Sudoku> a, uint16_t site) {
  // The target is the web server's own address and the metadata has no host name, so no name
  // lookup takes part in the fetch.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = site;
  auto c = co_await a->DialContext(Context::Background(), m);
  // Every failure comes back as text naming its stage. It can't equal a digest, so the caller's
  // comparison fails and prints the cause.
  if (!c) co_return "dial: " + c.error().message();
  const std::string req = "GET /1m.bin HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return "write: " + w.error().message();
  std::string all;
  std::vector<std::byte> buf(65536);
  // npos stands for "length not known yet" and keeps the loop reading until the response header is
  // complete.
  size_t want = std::string::npos;
  while (want == std::string::npos || all.size() < want) {
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return fmt::format("read after {} bytes: {}", all.size(), n.error().message());
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
    // The length is worked out once, from everything gathered so far, because the header may
    // arrive split over several reads.
    if (want == std::string::npos) {
      const auto at = all.find("\r\n\r\n");
      const auto cl = all.find("Content-Length: ");
      // A Content-Length counts only if it stands before the blank line, so body bytes that look
      // like one are ignored. "Content-Length: " has 16 characters, hence cl + 16. With the blank
      // line at offset 200 and a length of 1048576, want is 200 + 4 + 1048576 = 1048780 bytes.
      if (at != std::string::npos && cl != std::string::npos && cl < at)
        want = at + 4 + std::stoull(all.substr(cl + 16, all.find("\r\n", cl) - cl - 16));
    }
  }
  (void)(*c)->Close();
  // Only the body is hashed, because the header holds values such as the date that differ from run
  // to run.
  co_return st::Sha256(std::string_view(all).substr(all.find("\r\n\r\n") + 4));
}

// The same, then the end of the stream: the destination closed, so the client's next read
// ends (EOF) within 5 s. "eof" or what happened instead.
Task<std::string> fetchThenEnd(std::shared_ptr<adapter::outbound::Sudoku> a, uint16_t site) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = site;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return "dial: " + c.error().message();
  const std::string req = "GET /1m.bin HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return "write: " + w.error().message();
  std::vector<std::byte> buf(65536);
  // Counts what arrived only for the failure text, which shows whether the stream broke early or
  // merely never ended.
  size_t got = 0;
  for (;;) {
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto n = co_await (*c)->Read(buf);
    // Only a real end of stream counts as "eof". A passed deadline or a reset is reported with the
    // byte count, so a carrier that loses the end of the stream fails here even though the data
    // came through.
    if (!n) co_return n.error().Is(errors::EOF_()) ? std::string("eof")
                                                   : fmt::format("after {} bytes: {}", got, n.error().message());
    got += *n;
  }
}

// Holds one web site for a whole suite and a fresh ScopedDirect for each test. TEST_P and TEST_F
// both use this fixture, and gtest runs them as separate suites, so the site is started and torn
// down for each of them. The TEST_F cases have no parameter and must not call GetParam(); they
// pick rows of kModes themselves.
class SudokuServerTest : public ::testing::TestWithParam<Mode> {
protected:
  static void SetUpTestSuite() { site_ = new st::Site(st::Site::Start()); }
  static void TearDownTestSuite() {
    delete site_;
    // Cleared because the other suite on this fixture sets the pointer anew.
    site_ = nullptr;
  }
  static st::Site* site_;
  listener::testing::ScopedDirect direct_;
};
st::Site* SudokuServerTest::site_ = nullptr;

// Runs once for each row of kModes, with a new server and a new client each time, so no session or
// pool carries over between rows.
TEST_P(SudokuServerTest, OurClientFetchesAMiB) {
  const Mode& m = GetParam();
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverSettings(m), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->Address()), m.client);
  ASSERT_TRUE(c) << c.error().message();
  // RunSync blocks the test thread until the coroutine is done. The digest covers the whole body,
  // so lost, repeated or reordered bytes show up as well as a short read.
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchBody(*c, site_->nginx.port)), site_->digest);
}

// Server words and client keys of a row must agree on cipher, tables, downlink form and carrier.
// The row legacy_server_maskless_client differs on purpose: its server keeps the mask enabled
// while the client turns it off. Keep "plain" first, as several tests use kModes[0] as their
// simplest setup. Other tests select rows by name, so a renamed row changes what they cover
// without any failure.
const Mode kModes[] = {
    {"plain", "nomask", "http-mask: false"},
    {"packed_downlink", "nomask packed", "http-mask: false, enable-pure-downlink: false"},
    {"aes_128_gcm", "nomask aes", "http-mask: false, aead-method: aes-128-gcm"},
    {"no_aead", "nomask none", "http-mask: false, aead-method: none"},
    {"ascii", "nomask ascii", "http-mask: false, table-type: prefer_ascii"},
    {"custom_table", "nomask custom", "http-mask: false, custom-table: xpxvvpvv"},
    {"custom_tables", "nomask tables", "http-mask: false, custom-tables: [xpxvvpvv, vxpvxvvp]"},
    {"legacy_mask", "", ""},
    {"legacy_server_maskless_client", "", "http-mask: false"},
    {"legacy_packed_tables", "packed tables", "enable-pure-downlink: false, custom-tables: [xpxvvpvv, vxpvxvvp]"},
    {"stream", "mode=stream", "http-mask-mode: stream"},
    {"poll", "mode=poll", "http-mask-mode: poll"},
    {"ws", "mode=ws", "http-mask-mode: ws"},
    {"auto", "mode=auto", "http-mask-mode: auto"},
    {"stream_packed_tables", "mode=stream packed tables",
     "http-mask-mode: stream, enable-pure-downlink: false, custom-tables: [xpxvvpvv, vxpvxvvp]"},
    {"stream_pooled", "mode=stream", "http-mask-mode: stream, http-mask-multiplex: auto"},
    {"poll_pooled", "mode=poll", "httpmask: {mode: poll, multiplex: auto}"},
    {"ws_multiplexed", "mode=ws", "http-mask-mode: ws, http-mask-multiplex: 'on'"},
    {"stream_multiplexed", "mode=stream aes", "http-mask-mode: stream, http-mask-multiplex: 'on', aead-method: aes-128-gcm"},
};
// The generator uses the row name as the test suffix, so names must be unique and hold only
// letters, digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Carriers, SudokuServerTest, ::testing::ValuesIn(kModes),
                         [](const auto& i) { return i.param.name; });

// The destination's end reaches the client as the end of its stream, in every carrier.
TEST_F(SudokuServerTest, DestinationEndReachesTheClient) {
  ASSERT_NE(site_->nginx.port, 0);
  for (const Mode& m : kModes) {
    // Runs a chosen subset, since each row costs another full download. A new carrier is tested
    // here only once its name is added to this condition.
    if (m.name != "plain" && m.name != "legacy_mask" && m.name != "ws" && m.name != "stream" && m.name != "poll" &&
        m.name != "stream_multiplexed")
      continue;
    SCOPED_TRACE(m.name);
    auto l = Listener::New(serverSettings(m), *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    auto c = client(st::PortOf((*l)->Address()), m.client);
    ASSERT_TRUE(c) << c.error().message();
    // nginx closes the connection after an HTTP/1.0 response, and that close has to travel through
    // the server and the carrier to end the client's read.
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchThenEnd(*c, site_->nginx.port)), "eof");
  }
}

// A plain HTTP client at the Sudoku port with a fallback to nginx: nginx answers it, having
// seen the request from its first byte.
TEST_F(SudokuServerTest, ForeignClientReachesTheFallback) {
  ASSERT_NE(site_->nginx.port, 0);
  // The variants change how the server looks at the first bytes: without the mask, with several
  // candidate tables, and behind the HTTP tunnel front. A plain GET has to reach the fallback from
  // each of them.
  for (const char* settings : {"nomask", "", "tables", "mode=stream"}) {
    SCOPED_TRACE(settings);
    auto s = serverSettings({"", settings, ""});
    // The blanks around the address are deliberate: the relay must work even when New is given an
    // untrimmed fallback.
    s.Fallback = fmt::format(" 127.0.0.1:{} ", site_->nginx.port);
    // Keeps the handshake's wait well below curl's limit of 10 s, so there is time left for the
    // relay and the download.
    s.HandshakeTimeoutSecond = 2;
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    auto got = listener::testing::Curl({"-s", "--max-time", "10", fmt::format("http://{}/1m.bin", (*l)->Address())});
    EXPECT_EQ(got.exitCode, 0);
    // A matching digest shows that nginx received a complete request, including the bytes the
    // handshake had already read.
    EXPECT_EQ(st::Sha256(got.out), site_->digest);
  }
}

// The counterpart of the fallback test: the foreign client must get no byte of an answer, so
// nothing tells it what listens on the port.
TEST_F(SudokuServerTest, ForeignClientWithoutFallbackIsClosed) {
  auto s = serverSettings({"", "nomask", ""});
  s.HandshakeTimeoutSecond = 1;
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto got = listener::testing::Curl({"-s", "--max-time", "10", fmt::format("http://{}/1m.bin", (*l)->Address())});
  EXPECT_NE(got.exitCode, 0);
  EXPECT_TRUE(got.out.empty());
}

// A socat UDP echo on loopback (one peer: the first sender's datagrams come back).
struct SocatEcho {
  // Stays 0 when socat is not installed. Callers must check it before they use the echo.
  uint16_t port = 0;
  lunvo::testing::Process proc;
  static SocatEcho Start() {
    SocatEcho e;
    if (!lunvo::testing::HaveProgram("/usr/bin/socat")) return e;
    // The port is picked before socat binds it, so the echo isn't ready at once when Start
    // returns. udpRoundTrip makes up for that by sending again.
    e.port = lunvo::testing::FreePort(true);
    // The wrapping timeout ends socat after 60 s even if nothing else stops it. PIPE makes socat
    // write back what it receives.
    e.proc = lunvo::testing::Process(
        {"timeout", "60", "socat", fmt::format("UDP4-LISTEN:{},bind=127.0.0.1", e.port), "PIPE"});
    return e;
  }
};

// Sends the payload until a reply comes, at most 10 times with up to 500 ms of waiting each, so a
// dead path costs about 5 s. The result is the reply, an error text, or nothing when no try was
// answered.
Task<std::string> udpRoundTrip(std::shared_ptr<adapter::outbound::Sudoku> c, uint16_t port, std::string payload) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto pc = co_await c->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return "listen: " + pc.error().message();
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), port));
  std::string got;
  std::vector<std::byte> buf(2048);
  // The echo may not be bound yet when the first datagram comes.
  for (int i = 0; i < 10 && got.empty(); ++i) {
    // Repeating is harmless because each try sends the same bytes: a late reply to an earlier try
    // is as good as the current one.
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to);
    if (!w) co_return "write: " + w.error().message();
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    auto r = co_await (*pc)->ReadFrom(buf);
    // A failed read is not reported, since a timeout is expected while the echo is still starting.
    // Only the first r->first bytes of the buffer belong to the datagram.
    if (r) got.assign(reinterpret_cast<const char*>(buf.data()), r->first);
  }
  (void)(*pc)->Close();
  co_return got;
}

TEST_F(SudokuServerTest, UdpRoundTripsASocatEcho) {
  for (const Mode& m : kModes) {
    if (m.name == "custom_table" || m.name == "ascii" || m.name == "aes_128_gcm") continue;  // covered by TCP
    SCOPED_TRACE(m.name);
    // socat answers the first peer only: one echo per session.
    auto echo = SocatEcho::Start();
    // Fails here when socat is missing, instead of after the retries of udpRoundTrip.
    ASSERT_NE(echo.port, 0);
    auto l = Listener::New(serverSettings(m), *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    auto c = client(st::PortOf((*l)->Address()), m.client);
    ASSERT_TRUE(c) << c.error().message();
    // The row's name is part of the payload, so a datagram from another row's session could not
    // pass for this one's reply.
    const std::string payload = "datagram over sudoku " + m.name;
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), udpRoundTrip(*c, echo.port, payload)), payload);
  }
}

// Wraps an error text as the whole result. The caller expects four entries, so a single one marks
// an early failure and can be printed.
std::vector<std::string> one(std::string s) {
  std::vector<std::string> v;
  v.push_back(std::move(s));
  return v;
}

// A multiplex session with the server on port server, or what failed ("dial: ...", "handshake:
// ...", "mux: ...").
Task<std::expected<transport::sudoku::multiplex::MultiplexClientPtr, std::string>> startMux(
    transport::sudoku::ProtocolConfig cfg, uint16_t server) {
  auto raw = co_await component::dialer::DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", server));
  if (!raw) co_return std::unexpected("dial: " + raw.error().message());
  auto hs = co_await transport::sudoku::ClientHandshake(std::move(*raw), cfg);
  if (!hs) co_return std::unexpected("handshake: " + hs.error().message());
  auto mux = co_await transport::sudoku::multiplex::StartMultiplexClient(std::move(*hs));
  if (!mux) co_return std::unexpected("mux: " + mux.error().message());
  co_return std::move(*mux);
}

// Three streams of one multiplex session fetch at once; closing the session's connection
// ends every stream.
Task<std::vector<std::string>> threeStreams(transport::sudoku::ProtocolConfig cfg, uint16_t server, uint16_t site) {
  std::vector<std::string> out;
  auto mux = co_await startMux(std::move(cfg), server);
  if (!mux) co_return one(mux.error());
  std::vector<NetConnPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = co_await (*mux)->Dial(Context::Background(), fmt::format("127.0.0.1:{}", site));
    if (!s) co_return one("open: " + s.error().message());
    streams.push_back(std::move(*s));
  }
  for (auto& s : streams) out.push_back(co_await st::FetchDigest(s.get()));
  // A fourth stream, left open, ends when the session's connection closes.
  auto open = co_await (*mux)->Dial(Context::Background(), fmt::format("127.0.0.1:{}", site));
  if (!open) co_return one("open 4: " + open.error().message());
  (*mux)->Close();
  std::array<std::byte, 16> one{};
  auto r = co_await (*open)->Read(one);
  out.push_back(r ? "fourth stream still open" : "ended");
  co_return out;
}

TEST_F(SudokuServerTest, MultiplexSessionCarriesThreeStreams) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverSettings(kModes[0]), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->Address()), kModes[0].client);
  ASSERT_TRUE(c) << c.error().message();
  // Borrows the protocol settings from a normal client, so the hand-made handshake matches the
  // server without listing key and tables again.
  auto cfg = (*c)->BaseConfig();
  // Only a filler for the configuration: each stream names its own target when it is dialed, and
  // the test fetches from those.
  cfg.TargetAddress = "127.0.0.1:1";
  auto got = RunSync(DefaultRuntime().executor(), threeStreams(cfg, st::PortOf((*l)->Address()), site_->nginx.port));
  // Must be an ASSERT, because the lines below index up to got[3]. On an early failure the single
  // entry is the error text and gets printed.
  ASSERT_EQ(got.size(), 4u) << (got.empty() ? "" : got[0]);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], site_->digest) << i;
  EXPECT_EQ(got[3], "ended");
}

// Refused settings: New fails with the reason and leaves no socket bound behind it.
TEST(SudokuListener, RefusalsLeaveThePortFree) {
  // One refused setting: set spoils an otherwise valid configuration, and want is compared with
  // starts_with, so the rest of the message may change freely.
  struct Case {
    std::string name;
    std::function<void(SudokuServer&)> set;
    std::string want;  // prefix of the error
  };
  const std::vector<Case> cases = {
      {"blank_key", [](SudokuServer& s) { s.Key = " \t "; }, "sudoku inbound requires key"},
      {"bad_table_type", [](SudokuServer& s) { s.TableType = "diagonal"; }, "table-type must be"},
      {"bad_custom_table", [](SudokuServer& s) { s.CustomTable = "zzzz"; }, ""},
      {"bad_listen", [](SudokuServer& s) { s.Listen = "127.0.0.1:99999"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = lunvo::testing::FreePort(false);
    auto s = serverSettings(kModes[0]);
    s.Listen = fmt::format("127.0.0.1:{}", port);
    // Applied after Listen is filled in, so that the bad_listen row can replace the address.
    c.set(s);
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().message().starts_with(c.want)) << l.error().message();
    auto again = serverSettings(kModes[0]);
    again.Listen = fmt::format("127.0.0.1:{}", port);
    // A valid server on the same port is the proof of release: it could not bind if the refused
    // one had left a listening socket behind.
    auto ok = Listener::New(again, *tunnel::DefaultTunnel());
    EXPECT_TRUE(ok) << ok.error().message();
  }
}

// A server whose settings no handshake can pass (padding bounds reversed) refuses every client
// with an ordinary error and without a fallback relay.
TEST_F(SudokuServerTest, BadSettingsFailAtHandshake) {
  ASSERT_NE(site_->nginx.port, 0);
  auto s = serverSettings(kModes[0]);
  // 40 as the lower bound and 20 as the upper leave no valid padding range. New still succeeds, as
  // the next assertion demands, so the refusal has to come with each handshake.
  s.PaddingMin = 40;
  s.PaddingMax = 20;
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->Address()), kModes[0].client);
  ASSERT_TRUE(c);
  // FetchThrough may fail in whatever way it likes; the test only requires that the site's content
  // does not get through.
  EXPECT_NE(RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port)), site_->digest);
}

// A listener whose accepts fail with a temporary error (descriptor exhaustion): the loop waits
// between tries instead of spinning, and ends once the listener reports closed.
class FailingListener final : public NetListener {
public:
  Task<Result<NetConnPtr>> Accept() override {
    // The closed error is the one AcceptLoop treats as the end. It is checked before counting, so
    // calls holds only the tries that failed with EMFILE.
    if (closed.load()) co_return Fail(errors::NetClosed());
    ++calls;
    co_return Fail(SysError("accept", EMFILE));
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  Addr ListenAddr() const override { return {}; }
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }
  // Atomic, like closed, because the loop runs on the runtime's threads while the test thread
  // reads the count and closes the listener.
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
};

TEST(SudokuListener, AcceptLoopBacksOffOnTemporaryErrors) {
  auto ln = std::make_shared<FailingListener>();
  // Shared with the completion handler, so the promise stays alive even if the test returns before
  // the loop has ended.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  // closed() answers false throughout, so only the NetClosed error from Accept can end the loop.
  // The serve callback is never reached, since no accept succeeds.
  asio::co_spawn(DefaultRuntime().executor(), AcceptLoop(ln, [] { return false; }, [](NetConnPtr) {}),
                 [done](std::exception_ptr) { done->set_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // 5 ms doubling: about 7 tries in half a second; a spinning loop makes millions.
  EXPECT_LE(ln->calls.load(), 12);
  // With doubling waits the tries fall at about 0, 5, 15, 35, 75, 155 and 315 ms, and the next
  // would come at 635 ms. The lower bound of 3 shows that the loop goes on after an error and
  // leaves room for a slow machine.
  EXPECT_GE(ln->calls.load(), 3);
  (void)ln->Close();
  // The loop may be in the middle of a wait when the listener closes and notices only at its next
  // try. Waits are capped at 1 s, so 3 s is enough.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

// Notes what reaches the dispatcher.
class RecordingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    // Recorded before the connection is closed: the tests take their snapshot as soon as the
    // client's read ends, and by then the entry has to be there.
    seen.push_back(*m);
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    seen.push_back(*m);
    // Nothing is relayed here, so the packet is given up at once.
    p->Drop();
  }
  // The interface demands a table, so the default tunnel's is lent out; these tests do not look at
  // it.
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  // Returns a copy made under the lock, so a test can examine it while further connections are
  // still being recorded.
  std::vector<constant::Metadata> snapshot() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

// Without additions every stream carries the inbound name "DEFAULT-SUDOKU", kind Sudoku, and
// the target the client asked for.
TEST(SudokuListener, DefaultInboundName) {
  // Declared before the listener, so it is destroyed after it: the listener holds a reference to
  // this tunnel.
  RecordingTunnel rec;
  auto l = Listener::New(serverSettings(kModes[0]), rec);
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->Address()), kModes[0].client);
  ASSERT_TRUE(c);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  // The name needs no lookup, because the recording tunnel never dials. It has to arrive as a
  // name, just as the client sent it.
  m->Host = "site.example";
  m->DstPort = 8443;
  auto conn = RunSync(DefaultRuntime().executor(), (*c)->DialContext(Context::Background(), m));
  ASSERT_TRUE(conn) << conn.error().message();
  std::array<std::byte, 1> one{};
  (void)RunSync(DefaultRuntime().executor(), (*conn)->Read(one));  // ends once the tunnel closed it
  auto seen = rec.snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].InName, "DEFAULT-SUDOKU");
  EXPECT_EQ(seen[0].Type, constant::Type::Sudoku);
  EXPECT_EQ(seen[0].Host, "site.example");
  EXPECT_EQ(seen[0].DstPort, 8443);
}

// What the rules see of each target a client can name: a plain stream, a datagram over UDP and a
// stream of a multiplex session. The port names the case, as the records may arrive in any order.
const std::vector<listener::testing::DestinationForm>& kDestinations = listener::testing::DestinationForms();
// Stream, datagram and multiplex cases on ports apart.
uint16_t casePort(size_t kind, size_t i) { return uint16_t(4000 + 100 * kind + i); }

struct Opened {
  std::vector<NetConnPtr> streams;
  std::vector<NetPacketConnPtr> packets;
  transport::sudoku::multiplex::MultiplexClientPtr mux;
  std::string failed;
};

Task<std::shared_ptr<Opened>> openEvery(std::shared_ptr<adapter::outbound::Sudoku> c, uint16_t server) {
  auto out = std::make_shared<Opened>();
  auto fail = [&](std::string why) {
    out->failed = std::move(why);
    return out;
  };
  const std::string hi = "hi";
  // The packet connection's own record is only where its session goes; each datagram names its
  // target.
  auto pm = std::make_shared<constant::Metadata>();
  pm->NetWork = constant::NetWork::UDP;
  pm->DstIP = *IpAddr::Parse("127.0.0.1");
  pm->DstPort = 9;
  auto pc = co_await c->ListenPacketContext(Context::Background(), pm);
  if (!pc) co_return fail("listen: " + pc.error().message());
  out->packets.push_back(std::move(*pc));
  for (size_t i = 0; i < kDestinations.size(); ++i) {
    const auto& d = kDestinations[i];
    auto m = std::make_shared<constant::Metadata>(d.Metadata(casePort(0, i)));
    m->NetWork = constant::NetWork::TCP;
    auto conn = co_await c->DialContext(Context::Background(), m);
    if (!conn) co_return fail("dial: " + conn.error().message());
    out->streams.push_back(std::move(*conn));
    auto w = co_await out->packets[0]->WriteTo(std::as_bytes(std::span(hi)), d.DatagramTarget(casePort(1, i)));
    if (!w) co_return fail("write: " + w.error().message());
  }
  auto cfg = c->BaseConfig();
  cfg.TargetAddress = "127.0.0.1:1";
  auto mux = co_await startMux(std::move(cfg), server);
  if (!mux) co_return fail(mux.error());
  out->mux = std::move(*mux);
  for (size_t i = 0; i < kDestinations.size(); ++i) {
    const auto& d = kDestinations[i];
    auto st = co_await out->mux->Dial(Context::Background(), d.Metadata(casePort(2, i)).RemoteAddress());
    if (!st) co_return fail("open: " + st.error().message());
    out->streams.push_back(std::move(*st));
  }
  co_return out;
}

TEST(SudokuListener, EveryTargetReachesTheRulesAsSent) {
  listener::testing::MetadataRecorder rec;
  auto l = Listener::New(serverSettings(kModes[0]), rec);
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t server = st::PortOf((*l)->Address());
  auto c = client(server, kModes[0].client);
  ASSERT_TRUE(c) << c.error().message();
  auto opened = RunSync(DefaultRuntime().executor(), openEvery(*c, server));
  ASSERT_EQ(opened->failed, "");
  auto seen = rec.WaitFor(3 * kDestinations.size());
  ASSERT_EQ(seen.size(), 3 * kDestinations.size());
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.DstPort < b.DstPort; });
  for (size_t j = 0; j < seen.size(); ++j) {
    const size_t kind = j / kDestinations.size(), i = j % kDestinations.size();
    const auto& d = kDestinations[i];
    const auto& m = seen[j];
    SCOPED_TRACE(std::string(d.name) + (kind == 0 ? " stream" : kind == 1 ? " datagram" : " multiplexed"));
    EXPECT_EQ(m.DstPort, casePort(kind, i));
    EXPECT_EQ(m.NetWork, kind == 1 ? constant::NetWork::UDP : constant::NetWork::TCP);
    EXPECT_EQ(m.Host, d.wantHost);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", d.wantIP);
    EXPECT_EQ(m.Type, constant::Type::Sudoku);
    EXPECT_EQ(m.InName, "DEFAULT-SUDOKU");
  }
  RunSync(DefaultRuntime().executor(), [](std::shared_ptr<Opened> o) -> Task<void> {
    for (auto& s : o->streams) (void)s->Close();
    for (auto& p : o->packets) (void)p->Close();
    if (o->mux) o->mux->Close();
    co_return;
  }(opened));
}

// A "sudoku" entry with a port list starts one server per address, each reachable, and logs
// the addresses it listens at.
TEST(SudokuListener, EntryWithAPortListStartsOneServerPerAddress) {
  ASSERT_TRUE(inbound::RegisterServerKinds() || inbound::FindListenerKind("sudoku"));
  // Called again even if the kind is already known, so the lookup below finds the builder of this
  // listener.
  Register();
  const uint16_t p1 = lunvo::testing::FreePort(false), p2 = lunvo::testing::FreePort(false);
  auto build = inbound::FindListenerKind("sudoku");
  ASSERT_TRUE(build);
  // The port list is quoted because a bare comma would end the value inside a YAML flow map.
  auto e = build(YAML::Load(fmt::format("{{type: sudoku, name: s, key: e2e-key, listen: 127.0.0.1, port: '{},{}'}}", p1, p2)));
  ASSERT_TRUE(e) << e.error().message();
  // Must exist before Listen, which writes the line that is counted below.
  lunvo::testing::LogCapture logs;
  RecordingTunnel rec;
  auto r = (*e)->Listen(rec);
  ASSERT_TRUE(r) << r.error().message();
  const std::string addrs = fmt::format("127.0.0.1:{},127.0.0.1:{}", p1, p2);
  EXPECT_EQ((*e)->Address(), addrs);
  EXPECT_EQ(logs.Count("Sudoku[s] inbound listening at: " + addrs), 1);
  for (uint16_t port : {p1, p2}) {
    auto c = client(port, kModes[0].client);
    ASSERT_TRUE(c);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Host = "site.example";
    // The target port repeats the port of the server dialed. Nothing connects to it; it only marks
    // which server handled the request.
    m->DstPort = port;
    auto conn = RunSync(DefaultRuntime().executor(), (*c)->DialContext(Context::Background(), m));
    ASSERT_TRUE(conn) << port << ": " << conn.error().message();
    std::array<std::byte, 1> one{};
    (void)RunSync(DefaultRuntime().executor(), (*conn)->Read(one));  // ends once the tunnel closed it
  }
  auto seen = rec.snapshot();
  // Each dial is finished and recorded before the next begins, so the entries follow the order of
  // the port list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].DstPort, p1);
  EXPECT_EQ(seen[1].DstPort, p2);
  EXPECT_TRUE((*e)->Close());
}

// The "httpmask" block over the flat keys: a blank "path-root" or "mode" there keeps the flat one.
TEST(SudokuListener, HttpMaskBlockOverTheFlatKeys) {
  // In the block's initializer the values are the disable flag, the mode and the path root, in
  // that order. The flat keys and the block differ wherever a row has to show which one wins.
  struct Case {
    std::string name, flatRoot, flatMode;
    std::optional<inbound::SudokuHTTPMaskOptions> block;
    std::string wantRoot, wantMode;
    bool wantDisable;
  } cases[] = {
      {"no_block", " top ", "poll", std::nullopt, "top", "poll", true},
      {"blank_block_root", "top", "poll", inbound::SudokuHTTPMaskOptions{false, "", " \t "}, "top", "poll", false},
      {"block_root", "top", "poll", inbound::SudokuHTTPMaskOptions{false, "ws", " inner "}, "inner", "ws", false},
  };
  for (const auto& c : cases) {
    inbound::SudokuOption o;
    o.Key = "k";
    // The flat flag is true in every row, so a result of false can only come from the block. The
    // disable flag thus follows the block whenever there is one, while mode and root need a value
    // that is not blank.
    o.DisableHTTPMask = true;
    o.PathRoot = c.flatRoot;
    o.HTTPMaskMode = c.flatMode;
    o.Fallback = " 127.0.0.1:80 ";
    o.HTTPMask = c.block;
    const auto s = SettingsOf(o, "127.0.0.1:1");
    EXPECT_EQ(s.PathRoot, c.wantRoot) << c.name;
    EXPECT_EQ(s.HTTPMaskMode, c.wantMode) << c.name;
    EXPECT_EQ(s.DisableHTTPMask, c.wantDisable) << c.name;
    EXPECT_EQ(s.Fallback, "127.0.0.1:80") << c.name;
    EXPECT_EQ(s.Listen, "127.0.0.1:1") << c.name;
  }
}

// A dial whose caller already gave up fails with the caller's error and leaves the shared
// multiplex session alone: a stream opened on it before keeps working.
Task<std::string> cancelledDialKeepsSession(std::shared_ptr<adapter::outbound::Sudoku> c, uint16_t site) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = site;
  // Opens the shared session along with its first stream. It has to come before the cancelled
  // dial, or there would be no session for that dial to harm.
  auto first = co_await c->DialContext(Context::Background(), m);
  if (!first) co_return "first: " + first.error().message();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the dial starts, so the outcome does not depend on timing.
  cancel();
  auto second = co_await c->DialContext(ctx, m);
  if (second) co_return std::string("cancelled dial succeeded");
  // The error has to be the context's own. Another one would mean that the dial had failed on the
  // session itself.
  if (!second.error().Is(errors::Canceled())) co_return "cancelled dial: " + second.error().message();
  // The request is sent only now, so the stream must have survived the cancelled dial to deliver
  // the digest.
  co_return co_await st::FetchDigest(first->get());  // ends: multiplexed streams carry the end
}

TEST_F(SudokuServerTest, CancelledDialKeepsTheMultiplexSession) {
  ASSERT_NE(site_->nginx.port, 0);
  // Multiplexing is switched on at the client alone; the server only needs the stream carrier.
  auto l = Listener::New(serverSettings({"", "mode=stream", ""}), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->Address()), "http-mask-mode: stream, http-mask-multiplex: 'on'");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), cancelledDialKeepsSession(*c, site_->nginx.port)), site_->digest);
}

// After Close the port refuses; a connection accepted before keeps running.
TEST_F(SudokuServerTest, CloseStopsAcceptingOnly) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverSettings(kModes[0]), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->Address());
  auto c = client(port, kModes[0].client);
  ASSERT_TRUE(c) << c.error().message();
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = site_->nginx.port;
  // Dialed before Close but not used until afterwards, so the whole download runs while the
  // listener is already closed.
  auto conn = RunSync(DefaultRuntime().executor(), (*c)->DialContext(Context::Background(), m));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*l)->Close());
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), st::FetchDigest(conn->get())), site_->digest);
  // The same client and metadata as before, so the closed port is all that has changed for this
  // dial.
  auto again = RunSync(DefaultRuntime().executor(), (*c)->DialContext(Context::Background(), m));
  EXPECT_FALSE(again);
}

// A prober's failed handshakes cost one warning per source per window, not one each: 100 probes
// from 127.0.0.1 give one line, and the first probe after the window says how many were held.
TEST(SudokuListener, OneWarningPerProbingSourcePerWindow) {
  // The log window is driven by this clock, which moves only on Advance. All 100 probes therefore
  // fall into one window, however long they really take.
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  lunvo::testing::LogCapture logs;
  auto s = serverSettings({"", "nomask", ""});
  s.HandshakeTimeoutSecond = 1;
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->Address());
  const std::string probe = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Matches the address up to the colon before the port, as each probe comes from a port of its
  // own.
  auto warnings = [&logs] {
    std::vector<std::string> out;
    for (auto& line : logs.Lines(log::LogLevel::Warning))
      if (line.starts_with("[Sudoku] suspicious handshake from 127.0.0.1:")) out.push_back(line);
    return out;
  };
  {
    listener::testing::SlowClients probes(port, 100, probe);
    ASSERT_EQ(probes.Connected(), 100u);
    // The server closes each probe after its warning (or its holding back).
    ASSERT_TRUE(probes.WaitAllClosed(std::chrono::seconds(8)));
  }
  EXPECT_EQ(warnings().size(), 1u);
  // Steps over exactly one window, using the limiter's own constant so that the test follows if
  // its length changes.
  clock->Advance(kit::kFailedAuthLogWindow);
  {
    listener::testing::SlowClients late(port, 1, probe);
    ASSERT_TRUE(late.WaitAllClosed(std::chrono::seconds(5)));
  }
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 2u);
  // Of the 100 probes the first was logged and 99 were held back. The count comes out with the
  // next probe's line, so without the late probe it would not be seen here.
  EXPECT_TRUE(lines[1].ends_with(" (99 more from 127.0.0.1 in the last 10s)")) << lines[1];
}

}  // namespace
}  // namespace lunvo::listener::sudoku
