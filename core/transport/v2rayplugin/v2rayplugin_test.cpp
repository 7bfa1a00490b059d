#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/forwarding_conn.h"
#include "common/net/testing/timing_out_reads.h"
#include "common/net/helpers.h"
#include "common/net/read_full.h"
#include "transport/v2rayplugin/mux.h"
#include "transport/v2rayplugin/websocket.h"

namespace lunvo::transport::v2rayplugin {
namespace {

using common::net::ReadFull;
using common::net::testing::ReadThroughTimeouts;
using common::net::testing::TimingOutReads;

using common::base::testing::bytes;
using common::base::testing::Eventually;
using common::base::testing::tcpPair;
using common::base::testing::text;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

std::vector<std::byte> B(std::initializer_list<int> l) {
  std::vector<std::byte> v;
  for (int x : l) v.push_back(std::byte(x));
  return v;
}

std::vector<std::byte> cat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

std::string readAll(NetConn& c) {
  std::string s;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto r = RunSync(ex(), c.Read(buf));
    if (!r || *r == 0) break;
    s += text(std::span(buf).first(*r));
  }
  return s;
}

TEST(MuxTest, NewFrameForms) {
  EXPECT_EQ(MuxNewFrame({0, 0, "127.0.0.1", ""}), B({0, 12, 0, 0, 1, 0, 1, 0, 0, 1, 127, 0, 0, 1}));
  auto domain = MuxNewFrame({0, 443, "example.com", "udp"});
  EXPECT_EQ(std::vector<std::byte>(domain.begin(), domain.begin() + 11), B({0, 20, 0, 0, 1, 0, 2, 1, 187, 2, 11}));
  EXPECT_EQ(MuxNewFrame({0, 0, "::1", ""}).size(), 2u + 8 + 16);
}

// The first write carries the New frame, and Close ends the session with an End frame before
// the carrier closes; a session that wrote nothing was never opened, and Close sends nothing.
TEST(MuxTest, FirstWriteCarriesTheNewFrameAndCloseSendsEnd) {
  const auto end = B({0, 4, 0, 7, 3, 0});
  struct Case {
    std::string name;
    std::string write;  // empty: none
    std::vector<std::byte> want;
  } cases[] = {
      {"after a write", "hello",
       cat({MuxNewFrame({7, 0, "127.0.0.1", ""}), B({0, 4, 0, 7, 2, 1, 0, 5, 'h', 'e', 'l', 'l', 'o'}), end})},
      {"without a write", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto m = NewMux(std::move(a), {7, 0, "127.0.0.1", ""});
    if (!c.write.empty()) {
      auto n = RunSync(ex(), m->Write(bytes(c.write)));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.write.size());
    }
    ASSERT_TRUE(m->Close());
    ASSERT_TRUE(m->Close());
    EXPECT_FALSE(RunSync(ex(), m->Write(bytes("late"))));
    EXPECT_EQ(readAll(*b), text(c.want));
  }
}

// A write longer than a Keep frame's 16-bit length goes as several whole frames, the first after
// the New frame.
TEST(MuxTest, LongWritesGoAsSeveralKeepFrames) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto m = NewMux(std::move(a), {3, 0, "127.0.0.1", ""});
  std::vector<std::byte> data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7);
  auto w = asio::co_spawn(ex(), m->Write(data), asio::use_future);
  auto keep = [](size_t n) { return B({0, 4, 0, 3, 2, 1, int(n >> 8), int(n & 0xff)}); };
  std::vector<std::byte> want = MuxNewFrame({3, 0, "127.0.0.1", ""});
  for (size_t off = 0; off < data.size(); off += 65535) {
    const size_t n = std::min<size_t>(65535, data.size() - off);
    want = cat({want, keep(n), std::vector<std::byte>(data.begin() + long(off), data.begin() + long(off + n))});
  }
  std::vector<std::byte> got(want.size());
  ASSERT_TRUE(RunSync(ex(), ReadFull(*b, got)));
  EXPECT_TRUE(got == want);
  auto n = w.get();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, data.size());
}

// The session's own read deadline ends a read and moves no byte: the data after it comes whole.
TEST(MuxTest, PassedReadDeadlineLeavesTheSessionInStep) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto m = NewMux(std::move(a), {0, 0, "127.0.0.1", ""});
  ASSERT_TRUE(m->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  std::array<std::byte, 16> buf{};
  auto r = RunSync(ex(), m->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded()));
  ASSERT_TRUE(RunSync(ex(), b->Write(B({0, 4, 0, 0, 2, 1, 0, 2, 'h', 'i'}))));
  ASSERT_TRUE(m->SetReadDeadline(kNoDeadline));
  auto got = RunSync(ex(), ReadFull(*m, std::span(buf).first(2)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(text(std::span(buf).first(2)), "hi");
}

// A carrier that fails at once (here: already closed) still gives a session whose reads and
// writes fail, however early its reader task finds out.
TEST(MuxTest, DeadCarrierGivesAFailingSession) {
  for (int i = 0; i < 20; ++i) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    ASSERT_TRUE(a->Close());
    auto m = NewMux(std::move(a), {0, 0, "127.0.0.1", ""});
    std::array<std::byte, 4> buf{};
    EXPECT_FALSE(RunSync(ex(), m->Read(buf)));
    EXPECT_FALSE(RunSync(ex(), m->Write(bytes("x"))));
    EXPECT_TRUE(m->Close());
  }
}

struct ReadCase {
  std::string name;
  std::vector<std::byte> wire;
  std::string want;   // what reads give before the end
  std::string error;  // the error that ends the reading
};

class MuxReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MuxReadTest, MatchesTable) {
  const auto& c = GetParam();
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto m = NewMux(std::move(a), {0, 0, "127.0.0.1", ""});
  ASSERT_TRUE(RunSync(ex(), b->Write(c.wire)));
  (void)b->Close();
  std::string got;
  std::array<std::byte, 2> small{};  // smaller than the frames: the rest comes without new headers
  Result<size_t> r;
  while ((r = RunSync(ex(), m->Read(small))) && *r > 0) got += text(std::span(small).first(*r));
  EXPECT_EQ(got, c.want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Mux, MuxReadTest,
    ::testing::Values(
        ReadCase{"KeepWithoutDataSkipped", cat({B({0, 4, 0, 0, 2, 0}), B({0, 4, 0, 0, 2, 1, 0, 3, 'a', 'b', 'c'})}), "abc",
                 "EOF"},
        ReadCase{"KeepAliveWithDataSkipped", cat({B({0, 4, 0, 0, 4, 1, 0, 2, 'z', 'z'}), B({0, 4, 0, 0, 2, 1, 0, 1, 'k'})}),
                 "k", "EOF"},
        // Longer metadata is skipped by its declared length and never read as data.
        ReadCase{"LongMetadataSkipped", B({0, 8, 0, 0, 2, 1, 9, 9, 9, 9, 0, 2, 'o', 'k'}), "ok", "EOF"},
        ReadCase{"EndFrameEnds", cat({B({0, 4, 0, 0, 2, 1, 0, 1, 'x'}), B({0, 4, 0, 0, 3, 0}), B({0, 4, 0, 0, 2, 1, 0, 1, 'y'})}),
                 "x", "EOF"},
        ReadCase{"MetaTooLong", B({2, 1}), "", "invalid metalen"},
        ReadCase{"CutInsideData", B({0, 4, 0, 0, 2, 1, 0, 10, 'a', 'b'}), "ab", "unexpected EOF"}),
    [](const auto& info) { return info.param.name; });

// A scripted WebSocket server on the other end of a pair.
struct WsCase {
  std::string name;
  bool rightAccept;
  std::string status;
  std::string error;  // empty: the stream works
};

// The request head a client sends, read a byte at a time so nothing after it is taken; empty
// when the connection ends first.
std::string readRequestHead(NetConn& c) {
  std::string head;
  std::array<std::byte, 1> one{};
  while (!head.ends_with("\r\n\r\n")) {
    auto r = RunSync(ex(), c.Read(one));
    if (!r || *r == 0) return {};
    head += char(one[0]);
  }
  return head;
}

// The key a request head carries, answered as the handshake asks.
std::string acceptFor(const std::string& head) {
  auto at = head.find("Sec-WebSocket-Key: ") + 19;
  return common::net::GetWebSocketSecAccept(head.substr(at, head.find("\r\n", at) - at));
}

// One frame as a client sends it (masked, short): its first byte and its unmasked payload.
// A frame that never comes fails after 20 s instead of holding the test.
Result<std::pair<int, std::string>> readClientFrame(NetConn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  std::array<std::byte, 2> h{};
  if (auto r = RunSync(ex(), ReadFull(c, h)); !r) return Fail(r.error());
  if (!(uint8_t(h[1]) & 0x80) || (uint8_t(h[1]) & 0x7f) > 125) return Fail("not a short masked frame");
  std::vector<std::byte> rest(4 + (uint8_t(h[1]) & 0x7f));
  if (auto r = RunSync(ex(), ReadFull(c, rest)); !r) return Fail(r.error());
  std::string payload;
  for (size_t i = 4; i < rest.size(); ++i) payload += char(rest[i] ^ rest[(i - 4) & 3]);
  return std::pair{int(uint8_t(h[0])), payload};
}

// The stream ends (EOF) with nothing more on it.
void expectEnd(NetConn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  std::array<std::byte, 1> one{};
  auto r = RunSync(ex(), c.Read(one));
  ASSERT_FALSE(r) << "a byte more: " << int(one[0]);
  EXPECT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
}

// A client WebSocket on a, after the handshake answered on b.
NetConnPtr dialedWebsocket(NetConnPtr&& a, NetConn& b, bool httpUpgrade = false) {
  std::thread server([&] {
    std::string head = readRequestHead(b);
    if (head.empty()) return;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + acceptFor(head) + "\r\n\r\n";
    (void)RunSync(ex(), b.Write(bytes(answer)));
  });
  auto ws = RunSync(ex(), DialWebsocket(std::move(a), {.Host = "h", .Path = "/", .Headers = {}, .HttpUpgrade = httpUpgrade}));
  server.join();
  if (!ws) {
    ADD_FAILURE() << ws.error().message();
    return nullptr;
  }
  return std::move(*ws);
}

class WebsocketTest : public ::testing::TestWithParam<WsCase> {};

TEST_P(WebsocketTest, HandshakeAndFrames) {
  const auto& c = GetParam();
  auto [a, b] = tcpPair(DefaultRuntime().io());
  std::string request;
  std::thread server([&, b = b.get()] {
    std::string head = readRequestHead(*b);
    if (head.empty()) return;
    request = head;
    std::string accept = c.rightAccept ? acceptFor(head) : "wrong";
    std::string answer = c.status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                         "\r\n\r\n";
    auto frames = cat({B({0x89, 2, 'p', 'q'}), B({0x82, 3, 'o', 'n', 'e'}), B({0x02, 1, 't'}), B({0x80, 2, 'w', 'o'})});
    std::string all = answer + text(frames);
    (void)RunSync(ex(), b->Write(bytes(all)));
  });
  auto ws = RunSync(ex(), DialWebsocket(std::move(a), {.Host = "h.example", .Path = "/p q", .Headers = {{"X-K", "v"}}}));
  server.join();
  // A space in the path would end the request target: it goes escaped.
  EXPECT_TRUE(request.starts_with("GET /p%20q HTTP/1.1\r\nHost: h.example\r\n")) << request;
  EXPECT_NE(request.find("X-K: v\r\n"), std::string::npos);
  if (!c.error.empty()) {
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(ws) << ws.error().message();
  std::string got;
  std::array<std::byte, 16> buf{};
  while (got.size() < 6) {
    auto r = RunSync(ex(), (*ws)->Read(buf));
    ASSERT_TRUE(r) << r.error().message();
    got += text(std::span(buf).first(*r));
  }
  EXPECT_EQ(got, "onetwo");  // the ping carried no data for us; a fragmented message reads as one
  // The ping was answered with a pong carrying its payload; our frames are masked.
  auto pong = readClientFrame(*b);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->second, "pq");
  ASSERT_TRUE(RunSync(ex(), (*ws)->Write(bytes("hi"))));
  auto data = readClientFrame(*b);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first, 0x82);
  EXPECT_EQ(data->second, "hi");
}

INSTANTIATE_TEST_SUITE_P(Ws, WebsocketTest,
                         ::testing::Values(WsCase{"Ok", true, "HTTP/1.1 101 Switching Protocols", ""},
                                           WsCase{"WrongAccept", false, "HTTP/1.1 101 Switching Protocols",
                                                  "websocket: wrong Sec-WebSocket-Accept"},
                                           WsCase{"NotUpgraded", true, "HTTP/1.1 403 Forbidden",
                                                  "websocket: unexpected answer: HTTP/1.1 403 Forbidden"},
                                           WsCase{"Http10", true, "HTTP/1.0 101 Switching Protocols", ""},
                                           WsCase{"NotHttp", true, "SSH-2.0-OpenSSH_9.2",
                                                  "websocket: unexpected answer: SSH-2.0-OpenSSH_9.2"}),
                         [](const auto& info) { return info.param.name; });

// A read that times out inside a control frame takes none of it: the next read goes on from
// the same place and the data after it comes out whole.
TEST(WebsocketTest, TimedOutReadInsideAControlFrameKeepsTheStreamInStep) {
  struct Case {
    std::string name;
    std::vector<std::byte> control;
    std::vector<size_t> fail;  // the reads of the connection below that time out
  } cases[] = {
      {"between a ping's header and payload", B({0x89, 2, 'p', 'q'}), {2}},
      {"inside a ping's payload", B({0x89, 2, 'p', 'q'}), {3}},
      {"inside a pong's payload", B({0x8A, 3, 'p', 'q', 'r'}), {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto flaky = std::make_unique<TimingOutReads>(std::move(a));
    TimingOutReads* reads = flaky.get();
    std::thread server([&, b = b.get()] {
      std::string head = readRequestHead(*b);
      if (head.empty()) return;
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + acceptFor(head) + "\r\n\r\n";
      (void)RunSync(ex(), b->Write(bytes(answer)));
    });
    auto ws = RunSync(ex(), DialWebsocket(std::move(flaky), {.Host = "h.example", .Path = "/", .Headers = {}, .HttpUpgrade = false}));
    server.join();
    ASSERT_TRUE(ws) << ws.error().message();
    reads->Arm(c.fail);
    ASSERT_TRUE(RunSync(ex(), b->Write(cat({c.control, B({0x82, 3, 'a', 'b', 'c'})}))));
    auto r = RunSync(ex(), ReadThroughTimeouts(**ws, 3, c.fail.size()));
    EXPECT_FALSE(r.other) << r.other->message();
    EXPECT_EQ(r.timeouts, c.fail.size());
    EXPECT_EQ(r.got, "abc");
  }
}

// What the server sends after the handshake, read as the engine's frame codec reads a server's
// frames: every length form, a control frame between the fragments of a message, and the
// headers a client must refuse.
TEST(WebsocketTest, ServerFramesReadAsTheCodecDecodes) {
  const std::vector<std::byte> long200 = [] {
    std::vector<std::byte> v = B({0x82, 0x7e, 0x00, 200});
    for (int i = 0; i < 200; ++i) v.push_back(std::byte('a' + i % 26));
    return v;
  }();
  std::string want200;
  for (int i = 0; i < 200; ++i) want200 += char('a' + i % 26);
  struct Case {
    std::string name;
    std::vector<std::byte> frames;
    std::string data;   // what the reads give before they end
    std::string error;  // "" when the stream ends cleanly (the server's close frame)
  } cases[] = {
      {"ext16 length", cat({long200, B({0x88, 0})}), want200, ""},
      {"ping between fragments", cat({B({0x01, 2, 'a', 'b'}), B({0x89, 1, 'p'}), B({0x80, 2, 'c', 'd'}), B({0x88, 0})}),
       "abcd", ""},
      {"masked server frame", cat({B({0x82, 2, 'o', 'k'}), B({0x82, 0x82, 1, 2, 3, 4, 'x' ^ 1, 'y' ^ 2})}), "ok",
       "websocket: masked frame from server"},
      {"reserved bit", cat({B({0x82, 1, 'z'}), B({0xC2, 1, 'z'})}), "z", "websocket: reserved bits set"},
      {"unknown opcode", B({0x83, 1, 'z'}), "", "websocket: unknown opcode 3"},
      {"fragmented ping", B({0x09, 1, 'p'}), "", "websocket: invalid control frame"},
      {"long ping", cat({B({0x89, 0x7e, 0x00, 126}), std::vector<std::byte>(126, std::byte{'p'})}), "",
       "websocket: invalid control frame"},
      {"length not in shortest form", B({0x82, 0x7e, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'}), "",
       "websocket: length not in shortest form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto ws = dialedWebsocket(std::move(a), *b);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(RunSync(ex(), b->Write(c.frames)));
    (void)ws->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::string got;
    std::array<std::byte, 64> buf{};
    Result<size_t> r = size_t(0);
    while ((r = RunSync(ex(), ws->Read(buf))) && *r > 0) got += text(std::span(buf).first(*r));
    EXPECT_EQ(got, c.data);
    ASSERT_FALSE(r) << "the stream went on after the frames";
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Close sends a close frame with status 1000 and then closes the stream below, from any thread,
// also while a read waits; an HTTP upgrade without frames sends nothing.
// Counts the reads asked of the carrier, so a test knows when a read of the layer above waits.
class ReadProbe final : public common::net::ForwardingConn {
public:
  ReadProbe(NetConnPtr&& c, std::shared_ptr<std::atomic<int>> reads)
      : BasicForwardingConn(std::move(c)), reads_(std::move(reads)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    ++*reads_;
    return inner_->Read(b);
  }

private:
  std::shared_ptr<std::atomic<int>> reads_;
};

TEST(WebsocketTest, CloseSendsACloseFrame) {
  struct Case {
    std::string name;
    bool readPending;
    bool httpUpgrade;
  } cases[] = {{"idle", false, false}, {"while a read waits", true, false}, {"http upgrade", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto ws = dialedWebsocket(std::make_unique<ReadProbe>(std::move(a), reads), *b, c.httpUpgrade);
    ASSERT_TRUE(ws);
    std::optional<Result<size_t>> read;
    std::thread reader;
    if (c.readPending) {
      const int before = reads->load();
      reader = std::thread([&] {
        std::array<std::byte, 8> buf{};
        read = RunSync(ex(), ws->Read(buf));
      });
      EXPECT_TRUE(Eventually([&] { return reads->load() > before; })) << "the read never reached the carrier";
    }
    std::thread([&] { ASSERT_TRUE(ws->Close()); }).join();
    ASSERT_TRUE(ws->Close());
    if (!c.httpUpgrade) {
      auto f = readClientFrame(*b);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->first, 0x88);
      EXPECT_EQ(f->second, "\x03\xE8");
    }
    expectEnd(*b);
    if (reader.joinable()) reader.join();
    if (c.readPending) {
      ASSERT_TRUE(read.has_value());
      EXPECT_FALSE(*read);
    }
    EXPECT_FALSE(RunSync(ex(), ws->Write(bytes("late"))));
  }
}

// A close frame from the server is answered with one close frame carrying its status (none
// for a close without one); reads then end, writes fail, and our own Close sends nothing more.
TEST(WebsocketTest, PeerCloseIsAnsweredOnce) {
  struct Case {
    std::string name;
    std::vector<std::byte> close;
    std::string echo;
  } cases[] = {{"with a status", B({0x88, 4, 0x03, 0xE9, 'b', 'y'}), "\x03\xE9"},
               {"without a status", B({0x88, 0}), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto ws = dialedWebsocket(std::move(a), *b);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(RunSync(ex(), b->Write(cat({B({0x82, 2, 'h', 'i'}), c.close}))));
    std::array<std::byte, 8> buf{};
    auto got = RunSync(ex(), ws->Read(buf));
    ASSERT_TRUE(got);
    EXPECT_EQ(text(std::span(buf).first(*got)), "hi");
    auto end = RunSync(ex(), ws->Read(buf));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(errors::EOF_()));
    auto f = readClientFrame(*b);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->first, 0x88);
    EXPECT_EQ(f->second, c.echo);
    EXPECT_FALSE(RunSync(ex(), ws->Write(bytes("late"))));
    ASSERT_TRUE(ws->Close());
    expectEnd(*b);
  }
}

// The v2ray-plugin stack (a Mux.Cool session in a WebSocket) ends in order on Close: the End
// frame in a binary frame, then the close frame, then the end of the stream.
TEST(WebsocketTest, MuxOverWebsocketClosesInOrder) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto ws = dialedWebsocket(std::move(a), *b);
  ASSERT_TRUE(ws);
  auto m = NewMux(std::move(ws), {0, 0, "127.0.0.1", ""});
  ASSERT_TRUE(RunSync(ex(), m->Write(bytes("x"))));
  auto first = readClientFrame(*b);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->second, text(cat({MuxNewFrame({0, 0, "127.0.0.1", ""}), B({0, 4, 0, 0, 2, 1, 0, 1, 'x'})})));
  ASSERT_TRUE(m->Close());
  auto end = readClientFrame(*b);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->first, 0x82);
  EXPECT_EQ(end->second, text(B({0, 4, 0, 0, 3, 0})));
  auto close = readClientFrame(*b);
  ASSERT_TRUE(close) << close.error().message();
  EXPECT_EQ(close->first, 0x88);
  expectEnd(*b);
}

// Records when the connection below is closed.
class ClosingProbe final : public common::net::ForwardingConn {
public:
  ClosingProbe(NetConnPtr&& c, std::shared_ptr<std::atomic<bool>> closed)
      : BasicForwardingConn(std::move(c)), closed_(std::move(closed)) {}
  Result<void> Close() override {
    *closed_ = true;
    return inner_->Close();
  }

private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Whatever its closing message, a layer whose peer reads nothing still closes its carrier: the
// message is given up at its deadline, and Close itself never waits for it.
TEST(CloseTest, AStuckCarrierIsStillClosed) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    NetConnPtr (*layer)(NetConnPtr&&, NetConn& peer);
  } cases[] = {
      {"mux", [](NetConnPtr&& c, NetConn&) { return NewMux(std::move(c), {0, 0, "127.0.0.1", ""}); }},
      {"websocket", [](NetConnPtr&& c, NetConn& peer) { return dialedWebsocket(std::move(c), peer); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    a->RawTcpSocket()->set_option(asio::socket_base::send_buffer_size(4096));
    b->RawTcpSocket()->set_option(asio::socket_base::receive_buffer_size(4096));
    auto closed = std::make_shared<std::atomic<bool>>(false);
    NetConn* raw = a.get();
    auto layer = c.layer(std::make_unique<ClosingProbe>(std::move(a), closed), *b);
    ASSERT_TRUE(layer);
    // Fill the carrier until the peer's window and our send buffer are full: small fixed
    // buffers (which the kernel then never grows), and writes until two in a row time out.
    std::vector<std::byte> chunk(1 << 16);
    for (int timeouts = 0; timeouts < 2;) {
      ASSERT_TRUE(raw->SetWriteDeadline(std::chrono::steady_clock::now() + 200ms));
      timeouts = RunSync(ex(), raw->Write(chunk)) ? 0 : timeouts + 1;
    }
    ASSERT_TRUE(raw->SetWriteDeadline(kNoDeadline));
    ASSERT_TRUE(layer->Close());
    EXPECT_TRUE(Eventually([&] { return closed->load(); }, 30s)) << "the carrier stayed open";
  }
}

// A read that times out inside a frame's head, or inside data being skipped, takes none of it:
// the next read goes on from the same place and the data after it comes out whole.
TEST(MuxTest, TimedOutReadInsideAFrameHeadKeepsTheSessionInStep) {
  // Read by read (one byte each): 0-1 metadata length, 2-9 metadata, 10-11 data length, 12-14
  // data; 15-22 a keep-alive's head, 23-25 its data; 26-35 the last head, 36-37 its data.
  const auto wire = cat({B({0, 8, 0, 0, 2, 1, 9, 9, 9, 9, 0, 3, 'a', 'b', 'c'}), B({0, 4, 0, 0, 4, 1, 0, 3, 'z', 'z', 'z'}),
                         B({0, 6, 0, 0, 2, 1, 5, 5, 0, 2, 'd', 'e'})});
  struct Case {
    std::string name;
    std::vector<size_t> fail;  // the reads of the carrier that time out
  } cases[] = {
      {"inside the metadata length", {1}},
      {"inside the metadata", {5}},
      {"inside the data length", {11}},
      {"inside a keep-alive's data", {24}},
      {"in two heads", {16, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto m = NewMux(std::make_unique<TimingOutReads>(std::move(a), c.fail), {0, 0, "127.0.0.1", ""});
    ASSERT_TRUE(RunSync(ex(), b->Write(wire)));
    (void)b->Close();  // a reader out of step ends rather than waits
    auto r = RunSync(ex(), ReadThroughTimeouts(*m, 5, c.fail.size()));
    EXPECT_FALSE(r.other) << r.other->message();
    EXPECT_EQ(r.timeouts, c.fail.size());
    EXPECT_EQ(r.got, "abcde");
  }
}

}  // namespace
}  // namespace lunvo::transport::v2rayplugin
