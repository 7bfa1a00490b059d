/*
 * Exercises the WebSocket transport from the single frame header up to whole client and server
 * connections. The codec and request tests call plain functions on fixed inputs. The connection
 * tests join two ends of a socket pair, put the code under test on one or both, and compare what
 * comes out with the bytes sent. Where a client handshake needs an answer, the peer task is
 * launched first with start and its future collected later, since run blocks the calling thread
 * until its own task is done. Tests of frame handling skip the handshake and build WebsocketConn
 * directly on one end, so the other end can send and inspect raw bytes.
 */
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "common/base/testing/testing.h"
#include "common/net/forwarding_conn.h"
#include "common/net/testing/timing_out_reads.h"
#include "common/net/helpers.h"
#include "common/net/read_full.h"
#include "log/log.h"
#include "transport/ws/ws_client.h"
#include "transport/ws/ws_conn.h"
#include "transport/ws/ws_frame.h"
#include "transport/ws/ws_server.h"

namespace lunvo::transport::ws {
namespace {

using common::net::testing::ReadThroughTimeouts;
using common::net::testing::TimingOutReads;

using namespace common::base::testing;
using httpobfs::HeaderGet;
using httpobfs::ReadRequestHead;
using httpobfs::ReadResponseHead;
using httpobfs::RequestHead;

// The generator is seeded explicitly, so equal arguments give equal bytes and a failure can be
// repeated. Different seeds keep payloads sent in one test apart, so that swapped or repeated data
// shows up in a comparison. The cast to std::byte keeps the low eight bits of each number.
std::vector<std::byte> pattern(size_t n, unsigned seed = 1) {
  std::vector<std::byte> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

// Launches the task without waiting for it, so the test can act as the other party meanwhile. The
// completion handler shares ownership of the promise, which therefore outlives this function and
// is still there when the task ends. An exception thrown in the task comes out of get() on the
// future.
template <typename T>
std::future<T> start(asio::any_io_executor ex, Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex, std::move(t), [p](std::exception_ptr e, T v) {
    if (e) p->set_exception(e);
    else p->set_value(std::move(v));
  });
  return f;
}

// ---- frame codec ----

struct LengthCase {
  uint64_t len;
  bool masked;
  // Whole header size in bytes: two fixed bytes, then 0, 2 or 8 bytes of extended length, then 4
  // for the key if masked. A masked frame of 65536 bytes needs 2 + 8 + 4 = 14.
  size_t header;
  uint8_t code;  // the 7-bit length code in byte 1
};

class FrameLength : public testing::TestWithParam<LengthCase> {};

// Encodes a header, checks its bytes, then decodes it again. Neither the final flag nor the opcode
// is set here, so the 0x82 in the first byte (final bit 0x80 plus binary opcode 2) also pins the
// defaults of FrameHeader.
TEST_P(FrameLength, HeaderSizeCodeAndRoundTrip) {
  const auto c = GetParam();
  FrameHeader h;
  h.length = c.len;
  h.masked = c.masked;
  h.key = 0x44332211;
  ASSERT_EQ(HeaderSize(c.len, c.masked), c.header);
  // 14 bytes is the longest header there is, so one array serves all the cases.
  std::array<std::byte, 14> out{};
  ASSERT_EQ(EncodeHeader(out, h), c.header);
  EXPECT_EQ(uint8_t(out[0]), 0x82);
  EXPECT_EQ(uint8_t(out[1]) & 0x7F, c.code);
  EXPECT_EQ(bool(uint8_t(out[1]) & 0x80), c.masked);
  if (c.masked) {  // the key travels first octet least significant
    EXPECT_EQ(uint8_t(out[c.header - 4]), 0x11);
    EXPECT_EQ(uint8_t(out[c.header - 1]), 0x44);
  }
  // HeaderRest tells from the first two bytes how many more belong to the header, which lets a
  // reader fetch two bytes and then exactly the remainder. For a masked length of 65535 it has to
  // give 6: two of length and four of key.
  ASSERT_EQ(2 + HeaderRest(out[0], out[1]), c.header);
  auto d = DecodeHeader(std::span(out).first(c.header), c.masked);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->length, c.len);
  EXPECT_EQ(d->opcode, kOpBinary);
  EXPECT_TRUE(d->fin);
  if (c.masked) {
    EXPECT_EQ(d->key, h.key);
  }
}

// The lengths sit on both sides of the points where the encoding changes: 125 is the last that
// fits the 7-bit field, 126 the first with 16 bits, 65535 the last of those and 65536 the first
// with 64 bits.
INSTANTIATE_TEST_SUITE_P(Boundaries, FrameLength,
                         testing::Values(LengthCase{0, false, 2, 0}, LengthCase{125, false, 2, 125},
                                         LengthCase{125, true, 6, 125}, LengthCase{126, false, 4, 126},
                                         LengthCase{126, true, 8, 126}, LengthCase{65535, false, 4, 126},
                                         LengthCase{65535, true, 8, 126}, LengthCase{65536, false, 10, 127},
                                         LengthCase{65536, true, 14, 127}),
                         [](const auto& i) {
                           // The suffix is needed because 125 and others occur both masked and
                           // plain, and googletest requires distinct names within a suite.
                           return "len" + std::to_string(i.param.len) + (i.param.masked ? "Masked" : "Plain");
                         });

struct BadHeader {
  const char* name;
  std::vector<uint8_t> bytes;
  // Which side is reading: true stands for a server, which must get masked frames, false for a
  // client, which must get plain ones.
  bool expect_masked;
};

class FrameRejects : public testing::TestWithParam<BadHeader> {};

// The size check comes first so that a rejection can be put down to the header's content and not
// to bytes missing from it.
TEST_P(FrameRejects, Fails) {
  const auto& c = GetParam();
  auto b = std::as_bytes(std::span(c.bytes));
  ASSERT_EQ(2 + HeaderRest(b[0], b[1]), b.size()) << "fixture must be one whole header";
  EXPECT_FALSE(DecodeHeader(b, c.expect_masked));
}

// Each entry breaks one rule. 0xC2 is a good 0x82 with bit 0x40 added; 0x09 is a ping without the
// final bit; the long ping declares 126 bytes where control frames may have at most 125. The short
// form cases put 125 into 16 bits and 65535 into 64 bits, though a smaller field would hold them.
INSTANTIATE_TEST_SUITE_P(
    Malformed, FrameRejects,
    testing::Values(BadHeader{"ReservedBit", {0xC2, 0x00}, false}, BadHeader{"UnknownOpcode", {0x83, 0x00}, false},
                    BadHeader{"UnknownControlOpcode", {0x8B, 0x00}, false},
                    BadHeader{"MaskedFromServer", {0x82, 0x80, 1, 2, 3, 4}, false},
                    BadHeader{"UnmaskedFromClient", {0x82, 0x05}, true},
                    BadHeader{"FragmentedPing", {0x09, 0x00}, false},
                    BadHeader{"LongPing", {0x89, 0x7E, 0x00, 0x7E}, false},
                    BadHeader{"ShortFormIn16", {0x82, 0x7E, 0x00, 0x7D}, false},
                    BadHeader{"ShortFormIn64", {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, false},
                    BadHeader{"TopBitIn64", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, false}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- early data settings and the request ----

struct PathCase {
  const char* name;
  std::string path;
  int max_early;
  std::string header;
  std::string new_path;
};

class EarlyDataPath : public testing::TestWithParam<PathCase> {};

// ApplyEarlyDataPath changes the config in place, so the test looks at the three fields it may
// touch: the size taken from the ed parameter, the header name set along with it, and the path
// with ed removed.
TEST_P(EarlyDataPath, Rewrite) {
  const auto& c = GetParam();
  WebsocketConfig cfg;
  cfg.Path = c.path;
  ApplyEarlyDataPath(cfg);
  EXPECT_EQ(cfg.MaxEarlyData, c.max_early);
  EXPECT_EQ(cfg.EarlyDataHeaderName, c.header);
  EXPECT_EQ(cfg.Path, c.new_path);
}

// When ed is an integer the rest of the query is encoded afresh: z=1 and a=b%20c come back sorted
// by key, with the space as a plus sign. When ed is no integer, or missing, the path stays exactly
// as written and the other two fields keep their defaults. A negative number counts as an integer
// and is stored as it is.
INSTANTIATE_TEST_SUITE_P(
    Paths, EarlyDataPath,
    testing::Values(PathCase{"Plain", "/ws?ed=2048", 2048, "Sec-WebSocket-Protocol", "/ws"},
                    PathCase{"OthersSorted", "/ws?z=1&ed=10&a=b%20c", 10, "Sec-WebSocket-Protocol", "/ws?a=b+c&z=1"},
                    PathCase{"NotInteger", "/ws?ed=big", 0, "", "/ws?ed=big"},
                    PathCase{"Empty", "/ws?ed=", 0, "", "/ws?ed="}, PathCase{"NoQuery", "/ws", 0, "", "/ws"},
                    PathCase{"Negative", "/p?ed=-5", -5, "Sec-WebSocket-Protocol", "/p"}),
    [](const auto& i) { return std::string(i.param.name); });

// Builds several requests from one config that is altered step by step, so later checks depend on
// the earlier assignments, such as the header name and Host set for the second request.
TEST(WebsocketRequest, EarlyDataPlacementAndHost) {
  WebsocketConfig cfg;
  cfg.Host = "2001:db8::1";
  cfg.Port = "443";
  // There is no leading slash here; the builder has to add it, as the target checked below begins
  // with /ws.
  cfg.Path = "ws?x=1";
  cfg.Headers["user-agent"] = {"ua"};
  auto r = BuildWebsocketRequest(cfg, "KEY", std::optional<std::string>("EARLY"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Target, "/wsEARLY?x=1") << "without a header name the text follows the path directly";
  EXPECT_EQ(r->Host, "2001:db8::1");
  EXPECT_EQ(httpobfs::HeaderGet(r->Headers, "User-Agent"), "ua");
  EXPECT_EQ(httpobfs::HeaderGet(r->Headers, "Sec-Websocket-Key"), "KEY");
  EXPECT_EQ(httpobfs::HeaderGet(r->Headers, "Sec-Websocket-Version"), "13");

  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // A Host header set by the user takes the place of cfg.Host. It is moved to the request's own
  // Host field and must be gone from the header map, or the head would carry it twice.
  cfg.Headers["Host"] = {"front.example"};
  r = BuildWebsocketRequest(cfg, "", std::optional<std::string>("EARLY"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Target, "/ws?x=1");
  EXPECT_EQ(r->Headers.at("Sec-Websocket-Protocol"), std::vector<std::string>{"EARLY"});
  EXPECT_EQ(r->Host, "front.example");
  EXPECT_FALSE(r->Headers.contains("Host"));
  EXPECT_FALSE(r->Headers.contains("Sec-Websocket-Key")) << "HTTP upgrade sends no key";
  const std::string head = r->Encode();
  EXPECT_TRUE(head.starts_with("GET /ws?x=1 HTTP/1.1\r\nHost: front.example\r\n")) << head;

  // A space in the path would end the request target: it goes escaped, the query as written.
  cfg.Path = "/my path?x=1";
  r = BuildWebsocketRequest(cfg, "", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Target, "/my%20path?x=1");

  // %zz is not a valid percent escape, so the path can't be parsed and the builder returns an
  // error that quotes it.
  cfg.Path = "/a%zz";
  r = BuildWebsocketRequest(cfg, "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse url /a%zz error: ")) << r.error().message();
}

// A peer may send early data in the URL alphabet without padding or in the standard one with it.
// 100 bytes leave one over after groups of three, so the standard text ends in two padding signs
// (136 characters against 134) and the padding is really put to the test.
TEST(WebsocketBase64, EarlyDataDecodesBothAlphabets) {
  auto raw = pattern(100, 7);
  const std::string url = EncodeBase64(raw, Base64Alphabet::URL, false);
  const std::string std_ = EncodeBase64(raw);
  EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
  for (const auto& s : {url, std_}) {
    httpobfs::RequestHead req;
    req.Headers["Sec-Websocket-Protocol"] = {s};
    auto d = DecodeEarlyData(req);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, text(raw));
  }
  httpobfs::RequestHead bad;
  bad.Headers["Sec-Websocket-Protocol"] = {"not base64!"};
  EXPECT_FALSE(DecodeEarlyData(bad));
}

// ---- connections ----

class WebsocketConnTest : public testing::Test {
protected:
  Runtime rt{2};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // Our server: reads the request and upgrades; gives the stream and the request it read.
  static Task<Result<std::pair<NetConnPtr, httpobfs::RequestHead>>> serve(NetConnPtr raw) {
    // The same buffered connection goes from reading the request to the upgrade. Reading the head
    // may pull in bytes that follow it, such as the client's first frames, and those would be lost
    // if the upgrade started from a new wrapper.
    auto bc = common::net::NewBufferedConn(std::move(raw));
    auto req = co_await httpobfs::ReadRequestHead(*bc);
    if (!req) co_return std::unexpected(req.error());
    auto s = co_await StreamUpgradedWebsocketConn(std::move(bc), *req);
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_pair(std::move(*s), *req);
  }
  // A client connection whose server has sent bytes and closed.
  std::unique_ptr<WebsocketConn> clientAfter(const std::vector<uint8_t>& bytes) {
    auto [a, b] = tcpPair(rt.io());
    auto client = std::make_unique<WebsocketConn>(std::move(a), WsSide::kClient);
    EXPECT_TRUE(run(b->Write(std::as_bytes(std::span(bytes)))));
    (void)b->Close();
    return client;
  }
  // Gives exactly n bytes or an error, however the connection splits them. The connection is taken
  // by reference, so it has to stay alive until the task has ended, which matters when the task is
  // launched with start.
  static Task<Result<std::vector<std::byte>>> readN(NetConn& c, size_t n) {
    std::vector<std::byte> v(n);
    auto r = co_await common::net::ReadFull(c, v);
    if (!r) co_return std::unexpected(r.error());
    co_return v;
  }
};

struct EarlyCase {
  const char* name;
  std::string path;
  std::string header_name;
  bool http_upgrade;
  size_t first_write;
};

class WebsocketEndToEnd : public WebsocketConnTest, public testing::WithParamInterface<EarlyCase> {};

// Runs both real ends against each other, in both directions. The first write is checked apart
// from the second because with early data its beginning travels inside the request and the rest as
// ordinary stream data; the reader must see no seam between them.
TEST_P(WebsocketEndToEnd, FirstWriteArrivesWholeAndEchoes) {
  const auto& c = GetParam();
  auto [cl, sv] = tcpPair(rt.io());
  auto server = start(rt.executor(), serve(std::move(sv)));
  WebsocketConfig cfg;
  cfg.Host = "example.com";
  cfg.Port = "80";
  cfg.Path = c.path;
  cfg.EarlyDataHeaderName = c.header_name;
  cfg.V2rayHttpUpgrade = c.http_upgrade;
  auto conn = run(StreamWebsocketConn(Context::Background(), std::move(cl), cfg));
  ASSERT_TRUE(conn) << conn.error().message();
  const auto first = pattern(c.first_write, 3);
  const auto second = pattern(70000, 4);
  ASSERT_TRUE(run((*conn)->Write(first)));
  // Must come after the first write. With ed in the path the client holds its request back until
  // there is data to put into it, so waiting for the server any earlier would block for good.
  auto s = server.get();
  ASSERT_TRUE(s) << s.error().message();
  auto& [stream, req] = *s;
  ASSERT_TRUE(run((*conn)->Write(second)));
  auto got = run(readN(*stream, first.size() + second.size()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got->begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), got->begin() + first.size()));
  // With ed the server must see the path without that parameter, and the early data in the header
  // that the parameter selects by default.
  if (c.path.find("ed=") != std::string::npos) {
    EXPECT_EQ(req.Target, "/ws");
    EXPECT_FALSE(httpobfs::HeaderGet(req.Headers, "Sec-WebSocket-Protocol").empty());
  }
  // And back: the server's frames reach the client.
  const auto reply = pattern(65536, 5);
  ASSERT_TRUE(run(stream->Write(reply)));
  auto back = run(readN(**conn, reply.size()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, reply);
  // The upgrade mode has to be recognisable from the request alone, since the server is given
  // nothing else to tell the two modes apart.
  EXPECT_EQ(IsV2rayHttpUpdate(req), c.http_upgrade);
}

// The first write is chosen against the early data limit. 3000 bytes with ed=2048 overrun it by
// 952, 100 bytes fit whole, and 500 bytes with ed=64 overrun it in HTTP upgrade mode too.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebsocketEndToEnd,
    testing::Values(EarlyCase{"NoEarlyData", "/ws", "", false, 3000},
                    EarlyCase{"EdLongerFirstWrite", "/ws?ed=2048", "", false, 3000},
                    EarlyCase{"EdShorterFirstWrite", "/ws?ed=2048", "", false, 100},
                    EarlyCase{"HttpUpgrade", "/up", "", true, 500},
                    EarlyCase{"HttpUpgradeWithEd", "/ws?ed=64", "", true, 500}),
    [](const auto& i) { return std::string(i.param.name); });

// A server streaming small frames (as v2ray writes a download) to a client whose socket reads
// in batches: frames cut anywhere by the batches come out whole and in order, and the last
// frames, less than a batch, arrive without another write behind them.
TEST_F(WebsocketConnTest, SmallFramesStreamThroughBatchedReads) {
  auto [cl, sv] = tcpPair(rt.io());
  auto server = start(rt.executor(), serve(std::move(sv)));
  WebsocketConfig cfg;
  cfg.Host = "example.com";
  cfg.Port = "80";
  cfg.Path = "/ws";
  auto conn = run(StreamWebsocketConn(Context::Background(), std::move(cl), cfg));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(run((*conn)->Write(pattern(10, 1))));
  auto s = server.get();
  ASSERT_TRUE(s) << s.error().message();
  NetConn& stream = *s->first;
  // 1049353 bytes in writes of 2011 make 521 full ones and a last one of 1622. 2011 is odd, so
  // frame edges keep shifting against batches of a round size.
  const auto body = pattern(4 * 256 * 1024 + 777, 6);
  // Writing needs a thread of its own: run blocks, and more than a megabyte may not fit into the
  // socket buffers, so a writer with no reader beside it could wait without end. The lambda uses
  // the locals by reference and is joined before they go away.
  std::thread writer([&] {
    for (size_t at = 0; at < body.size(); at += 2011) {
      const size_t n = std::min<size_t>(2011, body.size() - at);
      ASSERT_TRUE(RunSync(rt.executor(), stream.Write(std::span(body).subspan(at, n))));
    }
  });
  std::vector<std::byte> got;
  std::vector<std::byte> buf(64 * 1024);
  while (got.size() < body.size()) {
    // The deadline is set anew before each read, so it limits the wait for the next bytes and not
    // the whole transfer. If the last frames were held back, the read would fail after five
    // seconds and not hang.
    ASSERT_TRUE((*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    auto n = run((*conn)->Read(buf));
    ASSERT_TRUE(n) << n.error().message() << " after " << got.size() << " bytes";
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  writer.join();
  EXPECT_EQ(got, body);
}

TEST_F(WebsocketConnTest, EarlyDataInPathWithoutHeaderName) {
  auto [cl, sv] = tcpPair(rt.io());
  auto server = start(rt.executor(), serve(std::move(sv)));
  WebsocketConfig cfg;
  cfg.Host = "h";
  cfg.Path = "/ws";
  // The limit is set directly and no header name is given, so the encoded bytes are appended to
  // the path. Of the 19 bytes written, 16 go there and the last three follow in a frame.
  cfg.MaxEarlyData = 16;
  auto conn = run(StreamWebsocketConn(Context::Background(), std::move(cl), cfg));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run((*conn)->Write(bytes("0123456789abcdefXYZ"))));
  auto s = server.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second.Target, "/ws" + EncodeBase64(bytes("0123456789abcdef"), Base64Alphabet::URL, false));
  auto got = run(readN(*s->first, 3));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "XYZ") << "the part past the early data comes as a frame";
}

// With ed in the path the handshake is deferred to the first write. A read issued before that has
// no stream to read from yet, so it has to wait, then carry on once the write has completed the
// handshake.
TEST_F(WebsocketConnTest, DeferredReadWaitsForFirstWriteAndCloseWakesIt) {
  auto [cl, sv] = tcpPair(rt.io());
  auto server = start(rt.executor(), serve(std::move(sv)));
  WebsocketConfig cfg;
  cfg.Host = "h";
  cfg.Path = "/ws?ed=8";
  auto conn = run(StreamWebsocketConn(Context::Background(), std::move(cl), cfg));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(common::net::NeedHandshake(**conn));
  auto pending = start(rt.executor(), readN(**conn, 2));
  // The timeout is the expected outcome: the read must still be pending, since neither the request
  // nor any answer has been sent.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(run((*conn)->Write(bytes("hi"))));
  EXPECT_FALSE(common::net::NeedHandshake(**conn));
  auto s = server.get();
  ASSERT_TRUE(s);
  ASSERT_TRUE(run(s->first->Write(bytes("yo"))));
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "yo");

  // A second deferred connection closed before its first write: the waiting read ends.
  auto [cl2, sv2] = tcpPair(rt.io());
  auto conn2 = run(StreamWebsocketConn(Context::Background(), std::move(cl2), cfg));
  ASSERT_TRUE(conn2);
  auto pending2 = start(rt.executor(), readN(**conn2, 1));
  ASSERT_TRUE((*conn2)->Close());
  auto r2 = pending2.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(errors::ClosedPipe()));
  // A write after Close must not start the deferred handshake; it reports the same closed pipe
  // error as the read.
  auto w2 = run((*conn2)->Write(bytes("x")));
  ASSERT_FALSE(w2);
  EXPECT_TRUE(w2.error().Is(errors::ClosedPipe()));
}

// A scripted HTTP peer: reads the request head, writes a canned answer.
Task<Result<std::string>> cannedAnswer(NetConnPtr raw, std::string answer) {
  auto bc = common::net::NewBufferedConn(std::move(raw));
  auto req = co_await httpobfs::ReadRequestHead(*bc);
  if (!req) co_return std::unexpected(req.error());
  (void)co_await bc->Write(bytes(answer));
  co_return httpobfs::HeaderGet(req->Headers, "Sec-Websocket-Key");
}

// A 101 status is not enough: the Upgrade header must name websocket, in whatever case. The accept
// value is compared only at debug log level, so the same wrong 28-character value passes at Info
// and fails at Debug, and one of another length gets its own message.
TEST_F(WebsocketConnTest, RefusedUpgradeAnswers) {
  struct Case {
    const char* answer;
    bool debug;
    std::string want;  // "" = accepted
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", false,
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Accept: "
       "wrongwrongwrongwrongwrong123\r\n\r\n",
       false, ""},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Accept: "
       "wrongwrongwrongwrongwrong123\r\n\r\n",
       true, "unexpected Sec-Websocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: short\r\n\r\n",
       true, "unexpected Sec-Websocket-Accept length: 5"},
  };
  // The log level is shared by the whole process and changes what the handshake checks, so it is
  // put back for the tests that follow.
  const auto saved = log::Level();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    log::SetLevel(c.debug ? log::LogLevel::Debug : log::LogLevel::Info);
    auto [cl, sv] = tcpPair(rt.io());
    auto peer = start(rt.executor(), cannedAnswer(std::move(sv), c.answer));
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Path = "/";
    auto conn = run(StreamWebsocketConn(Context::Background(), std::move(cl), cfg));
    ASSERT_TRUE(peer.get());
    if (c.want.empty()) {
      EXPECT_TRUE(conn);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.want);
    }
  }
  log::SetLevel(saved);
}

// With fast open the handshake succeeds before the server's answer has been looked at, so a
// refusal can only surface later, on a read.
TEST_F(WebsocketConnTest, FastOpenReportsRefusalOnFirstRead) {
  auto [cl, sv] = tcpPair(rt.io());
  auto peer = start(rt.executor(), cannedAnswer(std::move(sv), "HTTP/1.1 404 Not Found\r\n\r\n"));
  WebsocketConfig cfg;
  cfg.Host = "h";
  cfg.Path = "/";
  cfg.V2rayHttpUpgrade = cfg.V2rayHttpUpgradeFastOpen = true;
  auto conn = run(StreamWebsocketConn(Context::Background(), std::move(cl), cfg));
  ASSERT_TRUE(conn) << "fast open returns before the answer";
  ASSERT_TRUE(peer.get());
  std::array<std::byte, 4> b{};
  // The second round shows that the refusal is remembered: reading again gives the same error, not
  // an end of stream or leftover bytes.
  for (int i = 0; i < 2; ++i) {
    auto r = run((*conn)->Read(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected status: 404 Not Found");
  }
}

// Raw frames: the client masks with a fresh key, the server does not.
TEST_F(WebsocketConnTest, ClientMasksServerDoesNot) {
  // These sizes cover the three length forms at their edges, so the payload is also checked to
  // start at the right offset behind headers of different size.
  for (size_t n : {size_t(5), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
    SCOPED_TRACE(n);
    auto [a, b] = tcpPair(rt.io());
    WebsocketConn client(std::move(a), WsSide::kClient);
    const auto payload = pattern(n, unsigned(n));
    ASSERT_TRUE(run(client.Write(payload)));
    const size_t hs = HeaderSize(n, true);
    auto wire = run(readN(*b, hs + n));
    ASSERT_TRUE(wire);
    auto h = DecodeHeader(std::span(*wire).first(hs), true);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->length, n);
    std::vector<std::byte> body(wire->begin() + hs, wire->end());
    EXPECT_NE(body, payload) << "masked on the wire";
    // Masking is an XOR with the repeated key, so applying it once more with the key from the
    // header restores the payload in place.
    common::net::MaskWebSocket(h->key, body);
    EXPECT_EQ(body, payload);

    // Server state writes plainly, and reads the client's masked frame back across reads of
    // odd sizes (the mask position carries over between reads).
    auto [c, d] = tcpPair(rt.io());
    WebsocketConn server(std::move(c), WsSide::kServer);
    ASSERT_TRUE(run(server.Write(payload)));
    auto plain = run(readN(*d, HeaderSize(n, false) + n));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), plain->begin() + HeaderSize(n, false)));
    // The bytes captured from the client are replayed unchanged, so the server has to unmask a
    // frame the client really produced.
    ASSERT_TRUE(run(d->Write(*wire)));
    std::vector<std::byte> got;
    // Seven is no multiple of the four-byte key. Successive full reads start at key positions 0,
    // 3, 2 and 1, so forgetting the position between reads would garble the payload from the
    // second read on.
    std::array<std::byte, 7> chunk{};
    while (got.size() < n) {
      auto r = run(server.Read(chunk));
      ASSERT_TRUE(r);
      got.insert(got.end(), chunk.begin(), chunk.begin() + *r);
    }
    EXPECT_EQ(got, payload);
  }
}

TEST_F(WebsocketConnTest, ControlFramesAndFragments) {
  auto [a, b] = tcpPair(rt.io());
  WebsocketConn client(std::move(a), WsSide::kClient);
  // ping "p1", a text fragment "ab", a pong, the continuation "cd", a stray empty frame, a
  // close 1001 "bye".
  const std::vector<uint8_t> script = {0x89, 0x02, 'p', '1', 0x01, 0x02, 'a', 'b', 0x8A, 0x00, 0x80, 0x02, 'c', 'd',
                                       0x82, 0x00, 0x88, 0x05, 0x03, 0xE9, 'b', 'y', 'e'};
  ASSERT_TRUE(run(b->Write(std::as_bytes(std::span(script)))));
  std::array<std::byte, 16> buf{};
  // The ping in front is answered inside this read and does not end it; the caller sees just the
  // fragment's payload. The pong after it separates "ab" from "cd", which the next read returns.
  auto r = run(client.Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(text(std::span(buf).first(*r)), "ab");
  r = run(client.Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(text(std::span(buf).first(*r)), "cd");
  // The empty data frame is passed over and not reported as a read of zero bytes, so this read
  // goes on to the close frame. Its payload is 0x03E9, which is 1001, followed by the reason.
  r = run(client.Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(WsCloseCode(r.error()), 1001);
  EXPECT_EQ(r.error().message(), "websocket closed: 1001 bye");
  // The pong for the ping and the close answer, both masked.
  for (auto [op, body] : {std::pair<uint8_t, std::string>{0x8A, "p1"}, {0x88, "\x03\xE9"}}) {
    auto hdr = run(readN(*b, 6));
    ASSERT_TRUE(hdr);
    EXPECT_EQ(uint8_t((*hdr)[0]), op);
    auto h = DecodeHeader(*hdr, true);
    ASSERT_TRUE(h);
    auto p = run(readN(*b, h->length));
    ASSERT_TRUE(p);
    common::net::MaskWebSocket(h->key, *p);
    EXPECT_EQ(text(*p), body);
  }
}

// Data frames already received go out together, split only by the caller's array; a control
// frame ends the batch and is handled by the next read.
TEST_F(WebsocketConnTest, ReceivedFramesGoOutTogether) {
  struct Case {
    size_t array;
    // With room for 16 bytes the first read joins three frames and stops at the ping. With room
    // for 3 it returns "abc", crossing from the first frame into the second, and the one byte left
    // of that frame opens the next read.
    std::vector<std::string> reads;
  } cases[] = {{16, {"abcdef", "gh"}}, {3, {"abc", "def", "gh"}}};
  const std::vector<uint8_t> script = {0x82, 0x02, 'a', 'b', 0x82, 0x02, 'c', 'd', 0x82, 0x02, 'e', 'f',
                                       0x89, 0x00, 0x82, 0x02, 'g', 'h', 0x88, 0x02, 0x03, 0xE8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array);
    auto [a, b] = tcpPair(rt.io());
    WebsocketConn client(std::move(a), WsSide::kClient);
    ASSERT_TRUE(run(b->Write(std::as_bytes(std::span(script)))));
    std::vector<std::byte> buf(c.array);
    for (const auto& want : c.reads) {
      auto r = run(client.Read(buf));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(text(std::span(buf).first(*r)), want);
    }
    auto end = run(client.Read(buf));
    ASSERT_FALSE(end);
    EXPECT_EQ(WsCloseCode(end.error()), 1000);
    auto pong = run(readN(*b, 6));
    ASSERT_TRUE(pong);
    EXPECT_EQ(uint8_t((*pong)[0]), 0x8A) << "the ping was answered";
  }
}

// Hands the wrapped connection's bytes over in reads of 1, 2, 3, 5, 8, 13 and 4096 bytes in
// turn, starting at a given place in that cycle, so frame headers arrive cut at every place.
class CappedReads final : public common::net::ForwardingConn {
public:
  CappedReads(NetConnPtr&& inner, size_t start) : BasicForwardingConn(std::move(inner)), next_(start) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    static constexpr size_t kCaps[] = {1, 2, 3, 5, 8, 13, 4096};
    // Counting goes on across calls, so the cap depends on how many reads came before. Starting at
    // 6, the first read may take 4096 bytes and the next just 1. As no cap is zero, a caller with
    // room is not handed an empty span.
    const size_t cap = kCaps[next_++ % std::size(kCaps)];
    co_return co_await inner_->Read(b.first(std::min(b.size(), cap)));
  }

private:
  size_t next_;
};

// Frames with each length form (7-bit, 16-bit, 64-bit) and a ping between them read the same
// whatever size the reads of the connection have.
TEST_F(WebsocketConnTest, HeadersCutAcrossReads) {
  const auto small = pattern(5, 1), mid = pattern(300, 2), big = pattern(70000, 3);
  std::vector<std::byte> wire, want;
  // Appends one unmasked frame to the wire and, for binary frames, its payload to the expected
  // stream. The ping is left out of the latter because its payload must not reach the reader.
  auto frame = [&](uint8_t opcode, const std::vector<std::byte>& payload) {
    FrameHeader h;
    h.opcode = opcode;
    h.length = payload.size();
    std::vector<std::byte> hdr(HeaderSize(h.length, false));
    EncodeHeader(hdr, h);
    wire.insert(wire.end(), hdr.begin(), hdr.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
    if (opcode == kOpBinary) want.insert(want.end(), payload.begin(), payload.end());
  };
  frame(kOpBinary, small);
  frame(kOpBinary, mid);
  frame(kOpPing, {});
  frame(kOpBinary, big);
  frame(kOpBinary, small);
  // Seven starting points, one for each entry in the cycle of caps, so that the same headers are
  // cut at different places from round to round.
  for (size_t start = 0; start < 7; ++start) {
    SCOPED_TRACE(start);
    auto [a, b] = tcpPair(rt.io());
    WebsocketConn client(std::make_unique<CappedReads>(std::move(a), start), WsSide::kClient);
    ASSERT_TRUE(run(b->Write(wire)));
    std::vector<std::byte> got, buf(4096);
    while (got.size() < want.size()) {
      auto r = run(client.Read(buf));
      ASSERT_TRUE(r) << r.error().message();
      got.insert(got.end(), buf.begin(), buf.begin() + long(*r));
    }
    EXPECT_TRUE(got == want);
  }
}

// A read that times out inside a frame header, a control frame or a skipped frame loses its
// place in none of them: the next read goes on from there and the payload comes out whole.
TEST_F(WebsocketConnTest, TimedOutReadInsideAHeaderKeepsTheStreamInStep) {
  // 3 + 123 = 126 bytes, the 0x7E in the 16-bit length of the second case and the smallest payload
  // that uses this form.
  const std::string payload126 = "abc" + std::string(123, 'd');
  struct Case {
    const char* name;
    std::vector<uint8_t> head;  // the bytes in front of the data frame's payload
    std::string payload;
    std::vector<size_t> fail;  // the reads of the connection below that time out
  } cases[] = {
      {"after the first header byte", {0x82, 0x03}, "abc", {1}},
      {"inside a 16-bit length", {0x82, 0x7E, 0x00, 0x7E}, payload126, {2, 4}},
      {"between a ping's header and payload", {0x89, 0x02, 'p', 'q', 0x82, 0x03}, "abc", {2}},
      {"inside a ping's payload", {0x89, 0x02, 'p', 'q', 0x82, 0x03}, "abc", {3}},
      // A continuation with no message begun is skipped, also when a read times out inside it.
      {"inside a stray continuation", {0x80, 0x02, 'x', 'y', 0x82, 0x03}, "abc", {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> wire = c.head;
    wire.insert(wire.end(), c.payload.begin(), c.payload.end());
    auto [a, b] = tcpPair(rt.io());
    WebsocketConn client(std::make_unique<TimingOutReads>(std::move(a), c.fail), WsSide::kClient);
    ASSERT_TRUE(run(b->Write(std::as_bytes(std::span(wire)))));
    auto r = run(ReadThroughTimeouts(client, c.payload.size(), c.fail.size()));
    EXPECT_FALSE(r.other) << r.other->message();
    // As many timeouts must reach the caller as were set up: none may be swallowed inside the
    // connection, and none may turn into a lasting error.
    EXPECT_EQ(r.timeouts, c.fail.size());
    EXPECT_EQ(r.got, c.payload);
  }
}

// The two cut cases promise more than arrives: a 64-bit length with two of its eight bytes, and
// five bytes of payload with two sent. The end of the socket there has to be told apart from an
// orderly end, or a truncated stream would pass for a complete one.
TEST_F(WebsocketConnTest, MalformedFrameEndsTheStreamWithAnError) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"reserved bit", {0xF2, 0x01, 'x'}},
      {"masked from server", {0x82, 0x81, 1, 2, 3, 4, 'x'}},
      {"cut inside header", {0x82, 0x7F, 0, 0}},
      {"cut inside payload", {0x82, 0x05, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = clientAfter(c.bytes);
    std::array<std::byte, 2> buf{};
    Result<size_t> r;
    for (int i = 0; i < 3; ++i) {  // "cut inside payload" first yields its two bytes
      r = run(client->Read(buf));
      if (!r) break;
    }
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(errors::EOF_())) << "a broken frame is no clean end: " << r.error().message();
  }
}

// Payload a read has already taken from a good frame is handed out even when what follows it
// in the same segment is broken: the fault shows on the next read.
TEST_F(WebsocketConnTest, PayloadBeforeABrokenFrameIsDelivered) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"reserved bit", {0x82, 0x02, 'a', 'b', 0xF2, 0x01, 'x'}},
      {"masked from server", {0x82, 0x02, 'a', 'b', 0x82, 0x81, 1, 2, 3, 4, 'x'}},
      {"unknown opcode", {0x82, 0x02, 'a', 'b', 0x83, 0x01, 'x'}},
      {"length not in shortest form", {0x82, 0x02, 'a', 'b', 0x82, 0x7E, 0x00, 0x05, 'x'}},
      {"stray continuation cut by the end", {0x82, 0x02, 'a', 'b', 0x80, 0x05, 'x'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = clientAfter(c.bytes);
    std::array<std::byte, 16> buf{};
    auto r = run(client->Read(buf));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) continue;
    EXPECT_EQ(text(std::span(buf).first(*r)), "ab");
    auto next = run(client->Read(buf));
    ASSERT_FALSE(next);
    EXPECT_FALSE(next.error().Is(errors::EOF_())) << next.error().message();
  }
}

// Close has to send its status frame before the socket goes down. The second call succeeds as well
// but adds nothing to the wire: the end of the stream follows directly after the first frame's
// payload, 0x03E8, which is 1000.
TEST_F(WebsocketConnTest, CloseSendsStatus1000) {
  auto [a, b] = tcpPair(rt.io());
  auto client = std::make_unique<WebsocketConn>(std::move(a), WsSide::kClient);
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(client->Close());
  auto hdr = run(readN(*b, 6));
  ASSERT_TRUE(hdr);
  auto h = DecodeHeader(*hdr, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->opcode, kOpClose);
  auto p = run(readN(*b, 2));
  ASSERT_TRUE(p);
  common::net::MaskWebSocket(h->key, *p);
  EXPECT_EQ(uint8_t((*p)[0]), 0x03);
  EXPECT_EQ(uint8_t((*p)[1]), 0xE8);
  std::array<std::byte, 1> one{};
  auto end = run(b->Read(one));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));
  auto w = run(client->Write(bytes("x")));
  EXPECT_FALSE(w);
}

// Tells whether a connection was still alive whenever it was closed.
struct CloseProbe {
  std::atomic<bool> destroyed{false};
  std::atomic<int> closes{0};
  std::atomic<int> closes_after_free{0};
};

// Refuses every write at once, as a connection whose peer has gone does.
class RefusingConn final : public InertConn<> {
public:
  RefusingConn(std::shared_ptr<CloseProbe> p, asio::any_io_executor ex) : p_(std::move(p)), ex_(std::move(ex)) {}
  ~RefusingConn() override { p_->destroyed = true; }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return std::unexpected(errors::ClosedPipe()); }
  Result<void> Close() override {
    if (p_->destroyed) ++p_->closes_after_free;
    ++p_->closes;
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  std::shared_ptr<CloseProbe> p_;
  asio::any_io_executor ex_;
};

// A handshake whose context has ended is tied to it: the context's close of the connection
// runs while the connection still exists, also when the handshake fails on its own first.
TEST_F(WebsocketConnTest, EndedContextClosesTheConnectionWhileItExists) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto probe = std::make_shared<CloseProbe>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Path = "/ws";
    auto r = run(StreamWebsocketConn(ctx, std::make_unique<RefusingConn>(probe, rt.executor()), cfg));
    ASSERT_FALSE(r);
    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(probe->closes.load(), 1) << "the context's close ran before the handshake returned";
    EXPECT_EQ(probe->closes_after_free.load(), 0) << "the connection was closed after it was freed";
  }
}

// The null connection stands for a request that has no raw socket to take over. It must be refused
// with an error before anything is read or written through it.
TEST_F(WebsocketConnTest, ServerRefusesAnHttp2Request) {
  httpobfs::RequestHead req;
  auto r = run(StreamUpgradedWebsocketConn(nullptr, req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid connection, maybe HTTP/2");
}

// The request is written by hand because the client would send its own spelling and a key. The
// server must match the Upgrade value whatever its case and, with no key header present, compute
// the accept value from an empty key instead of refusing.
TEST_F(WebsocketConnTest, ServerAnswersWebSocketCaseVariantWithAcceptOfEmptyKey) {
  auto [cl, sv] = tcpPair(rt.io());
  auto server = start(rt.executor(), serve(std::move(sv)));
  const std::string req = "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n";
  ASSERT_TRUE(run(cl->Write(bytes(req))));
  auto bc = common::net::NewBufferedConn(std::move(cl));
  auto resp = run(httpobfs::ReadResponseHead(*bc));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 101);
  EXPECT_EQ(httpobfs::HeaderGet(resp->Headers, "Sec-Websocket-Accept"), common::net::GetWebSocketSecAccept(""));
  ASSERT_TRUE(server.get());
}

}  // namespace
}  // namespace lunvo::transport::ws
