/*
 * Runs HTTP/2 sessions over local TCP pairs, with real tasks on a shared runtime, and checks what
 * a caller sees. The first fixture pairs a client with an echoing server for body transfer,
 * resets, lost connections, pings and cancelled reads. The second starts a server with chosen
 * limits, whose handler drains a stream until its read side ends, and talks to it through a client
 * session or through raw frames. Test bodies are synchronous: RunSync blocks on one coroutine, so
 * work that must overlap is put on another thread or spawned as a future.
 */
#include "component/h2/session.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::component::h2 {
namespace {

using namespace common::base::testing;

// Echoes each request body back in the response; "/reset" resets the stream instead.
Task<void> echo(StreamPtr s) {
  auto head = co_await s->Head();
  if (!head) co_return;
  if (HeaderValue(*head, ":path") == "/reset") {
    s->Reset();
    co_return;
  }
  if (!s->Respond({{":status", "200"}, {"x-path", HeaderValue(*head, ":path")}})) co_return;
  std::vector<std::byte> buf(7000);
  for (;;) {
    // The end of the body and a broken stream both leave the loop here. Since the next read waits
    // for the write below, the echo holds at most 7000 bytes and stops taking input while the
    // client does not read.
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) co_return;
  }
  s->CloseWrite();
}

class H2SessionTest : public testing::Test {
protected:
  // Declared first so that it is destroyed last, after the sessions whose tasks run on its
  // executor.
  Runtime rt{4};
  std::shared_ptr<Session> client, server;
  void SetUp() override {
    auto [c, s] = tcpPair(rt.io());
    server = Session::Server(std::move(s), &echo);
    client = Session::Client(std::move(c));
  }
  void TearDown() override {
    client->Close();
    server->Close();
  }
  Headers req(std::string path) {
    return {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", std::move(path)}};
  }
};

// Takes the stream and the data by value, so the coroutine owns both across its suspensions. For 3
// << 20 (3145728) bytes it makes 62 writes of 50000 and a last one of 45728, then ends the request
// body, without which the echo would never finish.
Task<Result<void>> writeAll(StreamPtr s, std::vector<std::byte> data) {
  for (size_t at = 0; at < data.size(); at += 50000) {
    auto w = co_await s->Write(std::span(data).subspan(at, std::min<size_t>(50000, data.size() - at)));
    if (!w) co_return std::unexpected(w.error());
  }
  s->CloseWrite();
  co_return Result<void>{};
}

Task<Result<std::vector<std::byte>>> readAll(StreamPtr s) {
  std::vector<std::byte> out, buf(9000);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      // Only a clean end yields the collected bytes. Any other error is passed on and the partial
      // body is dropped, so a truncated echo cannot pass as a complete one.
      if (n.error().Is(errors::EOF_())) co_return out;
      co_return std::unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST_F(H2SessionTest, ParallelStreamsEchoPastTheFlowWindow) {
  std::vector<std::pair<StreamPtr, std::vector<std::byte>>> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = client->Open(req("/s" + std::to_string(i)), true);
    ASSERT_TRUE(s);
    std::vector<std::byte> data(3 << 20);  // three stream windows
    // The factors 3, 4 and 5 give the streams different contents, so bytes delivered to the wrong
    // stream show up. At k = 100 the values 300, 400 and 500 wrap to 44, 144 and 244.
    for (size_t k = 0; k < data.size(); ++k) data[k] = std::byte(k * (i + 3));
    streams.emplace_back(*s, data);
  }
  std::vector<std::future<Result<void>>> writers;
  for (auto& [s, d] : streams) {
    // Writers need their own threads: a body exceeds the flow-control window, so writing it all
    // before reading the echo could wait forever. The stream and data are copied into the closure
    // because the loop variables are gone when it runs.
    writers.push_back(std::async(std::launch::async, [&, s = s, d = d] { return RunSync(rt.executor(), writeAll(s, d)); }));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    auto head = RunSync(rt.executor(), streams[i].first->Head());
    ASSERT_TRUE(head);
    EXPECT_EQ(HeaderValue(*head, ":status"), "200");
    EXPECT_EQ(HeaderValue(*head, "x-path"), "/s" + std::to_string(i));
    auto got = RunSync(rt.executor(), readAll(streams[i].first));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == streams[i].second);
  }
  for (auto& w : writers) EXPECT_TRUE(w.get());
}

TEST_F(H2SessionTest, ResetAndLostConnectionReachReaders) {
  auto s = client->Open(req("/reset"), true);
  ASSERT_TRUE(s);
  std::array<std::byte, 4> b{};
  // Reads without asking for the head first: the handler resets before responding, so the reset
  // has to surface from the body read itself.
  auto r2 = RunSync(rt.executor(), (*s)->Read(b));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with("h2: stream reset")) << r2.error().message();
  EXPECT_EQ(StreamResetCode(r2.error().wrap("outer")), 8u) << "CANCEL, found through wrapping";

  auto t = client->Open(req("/echo"), true);
  ASSERT_TRUE(t);
  // Waiting for the head proves that the exchange was established, so the failure below comes from
  // closing the server and not from a stream that never started.
  ASSERT_TRUE(RunSync(rt.executor(), (*t)->Head()));
  server->Close();
  auto r3 = RunSync(rt.executor(), (*t)->Read(b));
  ASSERT_FALSE(r3);
  EXPECT_FALSE(r3.error().Is(errors::EOF_())) << "a lost connection is no clean end";
  EXPECT_FALSE(StreamResetCode(r3.error())) << "no reset: the connection went";
  // The client learns of the loss on its own tasks. Waiting for Done settles its state before
  // Alive and Open are checked.
  RunSync(rt.executor(), client->Done());
  EXPECT_FALSE(client->Alive());
  EXPECT_FALSE(client->Open(req("/late"), true));
}

TEST_F(H2SessionTest, PingReplyIsReceptionAndPeerLimitsAreKnown) {
  // A finished exchange means the server's SETTINGS have arrived.
  auto s = client->Open(req("/echo"), true);
  ASSERT_TRUE(s);
  (*s)->CloseWrite();
  ASSERT_TRUE(RunSync(rt.executor(), readAll(*s)));
  EXPECT_EQ(client->PeerMaxConcurrentStreams(), Session::kServerMaxConcurrentStreams) << "what our server session advertises";
  EXPECT_TRUE(client->Accepting());

  const auto before = client->LastReceived();
  // The quiet interval is the baseline: with no stray traffic in it, a later advance can be
  // credited to the PING reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(client->LastReceived(), before) << "nothing arrived while idle";
  client->Ping();
  // Ping gives nothing to wait on, so the timestamp is polled until the reply has come in.
  const bool advanced = Eventually([&] { return client->LastReceived() > before; });
  EXPECT_TRUE(advanced) << "the PING acknowledgement counts as reception";

  server->Close();
  RunSync(rt.executor(), client->Done());
  EXPECT_FALSE(client->Accepting());
}

TEST_F(H2SessionTest, WaitingReadEndsWhenItsAwaiterIsCancelled) {
  auto s = client->Open(req("/echo"), true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(RunSync(rt.executor(), (*s)->Head()));
  // The stream is a parameter and not a capture, so the coroutine frame keeps it alive.
  auto race = [](StreamPtr s) -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    std::array<std::byte, 16> b{};
    auto read = s->Read(b);
    auto sleep = Sleep(std::chrono::milliseconds(50));
    // The || operator cancels the loser and waits for it to finish. A read that ignored
    // cancellation would therefore hold up the result even after the timer fired. Index 0 is the
    // read, 1 the timer.
    auto r = co_await OnStrand(std::move(read) || std::move(sleep));
    co_return static_cast<int>(r.index());
  };
  auto done = asio::co_spawn(rt.executor(), race(*s), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read kept waiting";
  EXPECT_EQ(done.get(), 1) << "the timer won: nothing was sent";
  // The stream still works after the cancelled read.
  const std::string text = "ping";
  ASSERT_TRUE(RunSync(rt.executor(), (*s)->Write(std::as_bytes(std::span(text.data(), text.size())))));
  (*s)->CloseWrite();
  auto got = RunSync(rt.executor(), readAll(*s));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), text);
}

// Server deadlines and stream cap. The handler holds each stream open until the test ends it;
// "/auth" streams tell the session they carried an accepted client first.
struct Held {
  std::mutex mu;
  int started = 0;  // guarded by mu
};

// The order matters to the tests: the stream is counted and, for "/auth", authenticated before the
// response goes out. A client that has the response head can rely on both having happened.
Task<void> hold(std::shared_ptr<Held> held, StreamPtr s) {
  auto head = co_await s->Head();
  if (!head) co_return;
  {
    // Scoped to this block so that the mutex is released before the next co_await, after which the
    // coroutine may resume on another thread.
    std::lock_guard lk(held->mu);
    ++held->started;
  }
  if (HeaderValue(*head, ":path") == "/auth") s->Authenticated();
  if (!s->Respond({{":status", "200"}})) co_return;
  std::array<std::byte, 512> buf{};
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
  }
  s->CloseWrite();
}

class H2ServerLimitsTest : public testing::Test {
protected:
  Runtime rt{2};
  std::shared_ptr<Held> held = std::make_shared<Held>();
  std::shared_ptr<Session> client, server;
  std::unique_ptr<TcpConn> raw;  // the client end when no client session speaks on it
  // Called by the tests and not by SetUp, since the options differ. The client end of the
  // connection goes either to a client session or to raw, never to both.
  void start(Session::ServerOptions opts, bool withClient = true) {
    auto [c, s] = tcpPair(rt.io());
    auto h = held;
    server = Session::Server(std::move(s), [h](StreamPtr st) { return hold(h, std::move(st)); }, opts);
    if (withClient) client = Session::Client(std::move(c));
    else raw = std::move(c);
  }
  void TearDown() override {
    if (client) client->Close();
    if (server) server->Close();
    if (raw) (void)raw->Close();
  }
  // On a timeout the spawned wait is left pending and completes when the session ends later, so a
  // test may call this repeatedly.
  bool endsWithin(std::chrono::steady_clock::duration d) {
    auto f = asio::co_spawn(rt.executor(), server->Done(), asio::use_future);
    return f.wait_for(d) == std::future_status::ready;
  }
  // Returns after the response head has arrived. A failed Open gives nullptr; a missing head only
  // records a test failure and the stream is still returned.
  StreamPtr open(std::string path) {
    auto s = client->Open({{":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", std::move(path)}}, true);
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    auto head = RunSync(rt.executor(), (*s)->Head());
    EXPECT_TRUE(head);
    return *s;
  }
};

TEST_F(H2ServerLimitsTest, SessionWithoutAnAuthenticatedStreamEndsAtTheHandshakeDeadline) {
  for (bool withStream : {false, true}) {
    SCOPED_TRACE(withStream ? "a stream that is never authenticated" : "no stream at all");
    start({.HandshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300)});
    StreamPtr s;
    if (withStream) s = open("/plain");
    EXPECT_TRUE(endsWithin(std::chrono::seconds(5)));
    EXPECT_FALSE(server->Alive());
    // The next round's start replaces both sessions, and TearDown closes only the last pair.
    client->Close();
  }
}

TEST_F(H2ServerLimitsTest, AuthenticatedSessionOutlivesTheHandshakeDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // IdleTimeout stays zero, so the handshake deadline is the only timer that could end this
  // session. The 800 ms watch begins after the stream is open and so runs at least 500 ms past the
  // deadline.
  start({.HandshakeDeadline = deadline});
  auto s = open("/auth");
  ASSERT_TRUE(s);
  // Watch the session over the deadline and some more: it must stay.
  EXPECT_FALSE(endsWithin(std::chrono::milliseconds(800)));
  EXPECT_TRUE(server->Alive());
  auto second = open("/plain");
  ASSERT_TRUE(second) << "the session still serves streams";
}

TEST_F(H2ServerLimitsTest, SessionWithNoOpenStreamEndsAtTheIdleDeadline) {
  start({.IdleTimeout = std::chrono::milliseconds(300)});
  auto s = open("/auth");
  ASSERT_TRUE(s);
  EXPECT_FALSE(endsWithin(std::chrono::seconds(1))) << "an open stream is no idle session";
  // Ending the request body makes the handler's read fail, upon which it ends its side too. Only
  // then is the stream gone and the idle time starts to run.
  s->CloseWrite();
  EXPECT_TRUE(endsWithin(std::chrono::seconds(5))) << "the last stream ended: idle from then on";
}

// A client that ignores the server's SETTINGS: raw frames, HEADERS for streams 1, 3 and 5 (GET /
// over http from the static table, :authority a) against a limit of 2.
TEST_F(H2ServerLimitsTest, StreamPastTheConcurrentLimitIsRefused) {
  start({.MaxConcurrentStreams = 2}, false);
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The explicit length is needed because the frame contains zero bytes, at which a plain C string
  // would stop.
  out += std::string("\0\0\0\x04\0\0\0\0\0", 9);  // empty SETTINGS
  for (uint8_t id : {1, 3, 5}) {
    // These 8 bytes and the low byte of the stream number form the 9-byte frame header. The length
    // 6 must match the header block appended below.
    out += std::string("\0\0\x06\x01\x05\0\0\0", 8);  // HEADERS, END_STREAM | END_HEADERS
    out += char(id);
    // The literal is split because "\x01a" would be read as a single hex escape. The first 0x01
    // names :authority, the second is the length of its value.
    out += "\x82\x86\x84\x01\x01" "a";  // :authority "a", not indexed
  }
  ASSERT_TRUE(RunSync(rt.executor(), raw->Write(bytes(out))));
  (void)raw->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::optional<uint32_t> refusedCode;
  std::set<uint32_t> answered;
  std::vector<std::byte> in;
  std::array<std::byte, 4096> buf{};
  // The refusal and the two responses may arrive in any order. If one never comes, the read
  // deadline fails the assertion inside the loop.
  while (!refusedCode || answered.size() < 2) {
    auto n = RunSync(rt.executor(), raw->Read(buf));
    ASSERT_TRUE(n) << n.error().message();
    in.insert(in.end(), buf.begin(), buf.begin() + *n);
    size_t at = 0;
    while (in.size() - at >= 9) {
      const auto* p = reinterpret_cast<const uint8_t*>(in.data() + at);
      const size_t len = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
      // A frame cut off by the end of the read stays in the buffer until more bytes arrive.
      if (in.size() - at < 9 + len) break;
      // The top bit is reserved and not part of the stream number, hence the mask.
      const uint32_t sid = ((uint32_t(p[5]) & 0x7f) << 24) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 8) | p[8];
      if (p[3] == 0x03 && sid == 5 && len == 4) {
        refusedCode = (uint32_t(p[9]) << 24) | (uint32_t(p[10]) << 16) | (uint32_t(p[11]) << 8) | p[12];
      }
      EXPECT_FALSE(p[3] == 0x03 && sid != 5) << "stream " << sid << " was within the limit";
      if (p[3] == 0x01) answered.insert(sid);
      at += 9 + len;
    }
    // Drops the parsed frames only. With 20 bytes buffered and a 13-byte RST_STREAM in front, 7
    // bytes remain, too few for a header, and the next read is appended to them.
    in.erase(in.begin(), in.begin() + at);
  }
  // Refused before the client acknowledged our SETTINGS; a protocol error after.
  EXPECT_TRUE(*refusedCode == kRefusedStream || *refusedCode == 1) << *refusedCode;
  EXPECT_EQ(answered, (std::set<uint32_t>{1, 3}));
  // Handlers update the count on the runtime's threads. Both accepted streams are already in it,
  // since they are counted before their responses are sent.
  std::lock_guard lk(held->mu);
  EXPECT_EQ(held->started, 2) << "the third stream reached no handler";
}

}  // namespace
}  // namespace lunvo::component::h2
