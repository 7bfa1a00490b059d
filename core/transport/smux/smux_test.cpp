/*
 * Checks smux from its wire format up to whole sessions over real TCP pairs. The frame tests
 * compare encoded bytes with hand-written ones and feed a decoder good and bad input without any
 * I/O, and the config tests run VerifyConfig on small variations of the defaults. The session
 * tests build both ends with sessions(), or one end plus a raw socket when a test has to write or
 * read the wire itself. RunSync blocks the calling thread for a result while co_spawn leaves
 * writers and echo servers running beside it, so whatever those refer to must outlive them.
 */
#include "transport/smux/smux.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::transport::smux {
namespace {

using namespace std::chrono_literals;
using common::base::testing::tcpPair;
using common::base::testing::Eventually;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// The caller gives the seed, so a run can be repeated with the same bytes; each draw keeps just
// its low 8 bits.
std::vector<std::byte> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

// The 8-byte header is version, command, a 16-bit payload length, then a 32-bit stream ID. ID
// 0x01020304 therefore goes out as 4, 3, 2, 1.
TEST(SmuxFrame, EncodesHeaderLittleEndian) {
  EXPECT_EQ(EncodeFrame(1, kSYN, 3, {}), bytes({1, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(EncodeFrame(2, kPSH, 0x01020304, bytes({0xaa, 0xbb})),
            bytes({2, 2, 2, 0, 4, 3, 2, 1, 0xaa, 0xbb}));
  // 300 is 0x012c, so the length needs both of its bytes: 0x2c first, then 0x01. A shorter payload
  // would not show a swapped or dropped high byte.
  std::vector<std::byte> big(300);
  auto f = EncodeFrame(1, kPSH, 5, big);
  EXPECT_EQ(uint8_t(f[2]), 0x2c);
  EXPECT_EQ(uint8_t(f[3]), 0x01);
}

TEST(SmuxFrame, DecoderReassemblesAcrossAnySplit) {
  std::vector<std::byte> wire;
  for (auto& f : {EncodeFrame(2, kSYN, 3, {}), EncodeFrame(2, kPSH, 3, bytes({1, 2, 3})),
                  EncodeFrame(2, kUPD, 3, bytes({1, 0, 0, 0, 0, 0, 1, 0})), EncodeFrame(2, kFIN, 3, {})})
    wire.insert(wire.end(), f.begin(), f.end());
  // The four frames take 8 + 11 + 16 + 8 = 43 bytes, so cuts 0 to 43 split inside headers, inside
  // payloads and on frame borders. The two end values also feed the decoder an empty span, which
  // must succeed and add no frame.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    FrameDecoder d(2);
    std::vector<Frame> frames;
    ASSERT_TRUE(d.Feed(std::span(wire).first(cut), frames));
    ASSERT_TRUE(d.Feed(std::span(wire).subspan(cut), frames));
    ASSERT_EQ(frames.size(), 4u) << cut;
    EXPECT_EQ(frames[1].Data, bytes({1, 2, 3}));
    EXPECT_EQ(frames[2].Cmd, kUPD);
    EXPECT_EQ(frames[3].StreamID, 3u);
    EXPECT_EQ(d.Pending(), 0u);
  }
}

struct BadFrame {
  std::string name;
  int version;
  std::vector<std::byte> wire;
  std::string error;
};
class SmuxBadFrameTest : public ::testing::TestWithParam<BadFrame> {};

// Feeds one bad frame to a new decoder and expects the exact error text. The NOP sent afterwards
// carries the decoder's own version, so its refusal can only come from the earlier failure.
TEST_P(SmuxBadFrameTest, EndsDecoding) {
  const auto& c = GetParam();
  FrameDecoder d(c.version);
  std::vector<Frame> frames;
  auto r = d.Feed(c.wire, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error);
  EXPECT_FALSE(d.Feed(EncodeFrame(uint8_t(c.version), kNOP, 0, {}), frames)) << "a failed decoder stays failed";
}

// Each case breaks one rule and keeps the rest valid: WrongVersion, for instance, still uses a
// known command. UpdateInVersion1 announces 8 payload bytes but supplies none, so the decoder has
// to refuse it from the header alone instead of waiting for more.
INSTANTIATE_TEST_SUITE_P(
    Smux, SmuxBadFrameTest,
    ::testing::Values(BadFrame{"WrongVersion", 1, bytes({2, 3, 0, 0, 0, 0, 0, 0}), "smux: invalid protocol: version 2"},
                      BadFrame{"UnknownCommand", 1, bytes({1, 9, 0, 0, 0, 0, 0, 0}), "smux: invalid protocol: command 9"},
                      BadFrame{"UpdateInVersion1", 1, bytes({1, 4, 8, 0, 1, 0, 0, 0}), "smux: invalid protocol: command 4"},
                      BadFrame{"PayloadOnSyn", 2, bytes({2, 0, 1, 0, 1, 0, 0, 0, 7}),
                               "smux: invalid protocol: 1 bytes on control frame 0"},
                      BadFrame{"ShortUpdate", 2, bytes({2, 4, 4, 0, 1, 0, 0, 0, 1, 2, 3, 4}),
                               "smux: invalid protocol: window update of 4 bytes"}),
    [](const auto& info) { return info.param.name; });

struct ConfigCase {
  std::string name;
  Config config;
  std::string error;
};
class SmuxConfigTest : public ::testing::TestWithParam<ConfigCase> {};
TEST_P(SmuxConfigTest, Verifies) {
  auto r = VerifyConfig(GetParam().config);
  // A case without an error text is one that VerifyConfig has to accept.
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().error);
  }
}
// Starts from the default Config, so a case differs from a valid one just in the fields its lambda
// sets.
Config with(auto f) {
  Config c;
  f(c);
  return c;
}
// TimeoutBelowInterval changes the timeout alone and so depends on the default interval being at
// least 5 s. The frame limit of 65535 is the largest value the header's 16-bit length can hold,
// and FrameTooLarge is one above it.
INSTANTIATE_TEST_SUITE_P(
    Smux, SmuxConfigTest,
    ::testing::Values(
        ConfigCase{"Default", Config{}, ""},
        ConfigCase{"Version3", with([](Config& c) { c.Version = 3; }), "unsupported protocol version"},
        ConfigCase{"ZeroInterval", with([](Config& c) { c.KeepAliveInterval = 0ms; }), "keep-alive interval must be positive"},
        ConfigCase{"ZeroIntervalButDisabled", with([](Config& c) { c.KeepAliveInterval = 0ms, c.KeepAliveDisabled = true; }), ""},
        ConfigCase{"TimeoutBelowInterval", with([](Config& c) { c.KeepAliveTimeout = 5s; }),
                   "keep-alive timeout must be larger than keep-alive interval"},
        ConfigCase{"FrameTooLarge", with([](Config& c) { c.MaxFrameSize = 65536; }), "max frame size must not be larger than 65535"},
        ConfigCase{"FrameZero", with([](Config& c) { c.MaxFrameSize = 0; }), "max frame size must be positive"},
        ConfigCase{"StreamBufferAboveSession", with([](Config& c) { c.MaxStreamBuffer = c.MaxReceiveBuffer + 1; }),
                   "max stream buffer must not be larger than max receive buffer"}),
    [](const auto& info) { return info.param.name; });

// ---- sessions over a real stream ----

struct Pair {
  SessionPtr client, server;
};
// Both ends get the same Config, so they agree on the protocol version.
Pair sessions(const Config& c) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto cl = Client(std::move(a), c);
  auto sv = Server(std::move(b), c);
  EXPECT_TRUE(cl && sv);
  return {*cl, *sv};
}

// Writes data in pieces of changing size, so that writes fall below, across and above the frame
// size. The sizes run 1000, 7001, 49008, 63057 and stay within 1 to 70000; the last piece is cut
// to what is left. Both c and the memory behind data must stay alive until the task ends.
Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> data) {
  size_t off = 0, step = 1000;
  while (off < data.size()) {
    const size_t n = std::min(step, data.size() - off);
    auto w = co_await c.Write(data.subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
    step = step * 7 % 70000 + 1;
  }
  co_return Result<void>{};
}

Task<Result<std::vector<std::byte>>> readN(NetConn& c, size_t n) {
  std::vector<std::byte> got(n);
  auto r = co_await common::net::ReadFull(c, got);
  if (!r) co_return Fail(r.error());
  co_return got;
}

// Echo on every stream the server accepts.
Task<void> echoServer(SessionPtr s) {
  // The loop ends when AcceptStream fails, as it does once the session is closed.
  for (;;) {
    auto st = co_await s->AcceptStream();
    if (!st) co_return;
    // The stream is passed as a parameter, which the coroutine frame keeps. A capture would live
    // in the temporary lambda and be gone by the time the coroutine resumes.
    asio::co_spawn(ex(), [](NetConnPtr c) -> Task<void> {
      std::vector<std::byte> b(20000);
      for (;;) {
        auto r = co_await c->Read(b);
        if (!r) co_return;
        auto w = co_await c->Write(std::span(b).first(*r));
        if (!w) co_return;
      }
    }(std::move(*st)), logOnError);
  }
}

struct FlowCase {
  std::string name;
  int version;
  int streamBuffer;
  int frameSize;
  size_t bytes = 1 << 20;
};
class SmuxFlowTest : public ::testing::TestWithParam<FlowCase> {};

// Several streams at once echo their data (1 MiB by default); with version 2 and a stream buffer far below the data
// the sender must wait for window updates and carry on after them.
TEST_P(SmuxFlowTest, ConcurrentStreamsEcho) {
  Config c;
  c.Version = GetParam().version;
  c.MaxStreamBuffer = GetParam().streamBuffer;
  c.MaxFrameSize = GetParam().frameSize;
  auto p = sessions(c);
  asio::co_spawn(ex(), echoServer(p.server), logOnError);
  constexpr int kStreams = 3;
  // RunSync blocks its caller, so each stream gets a thread of its own; otherwise the streams
  // would run one after another.
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kStreams; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      auto st = RunSync(ex(), p.client->OpenStream());
      if (!st) return false;
      (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
      const auto data = randomBytes(GetParam().bytes, uint32_t(i));
      // The writer runs in the background while this thread reads. Writing everything first could
      // stall for good: with nobody reading the echo, the buffers fill in both directions.
      std::promise<Result<void>> wrote;
      auto wf = wrote.get_future();
      asio::co_spawn(ex(), writeAll(**st, data), [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
      auto back = RunSync(ex(), readN(**st, data.size()));
      // wf.get() stands first so that it runs even when the read failed. The writer still uses
      // data, the stream and the promise, which all go away when this lambda returns.
      const bool ok = wf.get() && back && *back == data;
      (void)(*st)->Close();
      return ok;
    }));
  }
  // Waits for the threads before the sessions close; they also hold references to p.
  for (auto& d : done) EXPECT_TRUE(d.get());
  (void)p.client->Close();
  (void)p.server->Close();
}

// V2SmallWindow sends 200000 bytes through a 4096-byte stream buffer, close to 49 buffers' worth,
// so the sender depends on repeated window updates. V1SmallFrames needs at least 2000 frames of
// 100 bytes for each direction of a stream.
INSTANTIATE_TEST_SUITE_P(Smux, SmuxFlowTest,
                         ::testing::Values(FlowCase{"V1", 1, 65536, 32768}, FlowCase{"V2", 2, 65536, 32768},
                                           FlowCase{"V2SmallWindow", 2, 4096, 1024, 200000},
                                           FlowCase{"V1SmallFrames", 1, 65536, 100, 200000}),
                         [](const auto& info) { return info.param.name; });

// The writer closes before the reader has read anything, so the four bytes must still be delivered
// ahead of the end of stream.
TEST(SmuxSession, FinEndsTheStreamAfterItsData) {
  Config c;
  auto p = sessions(c);
  auto a = RunSync(ex(), p.client->OpenStream());
  ASSERT_TRUE(a);
  auto b = RunSync(ex(), p.server->AcceptStream());
  ASSERT_TRUE(b);
  const auto msg = bytes({1, 2, 3, 4});
  ASSERT_TRUE(RunSync(ex(), (*a)->Write(msg)));
  (void)(*a)->Close();
  auto got = RunSync(ex(), readN(**b, 4));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, msg);
  std::array<std::byte, 8> buf{};
  auto r = RunSync(ex(), (*b)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::EOF_()));
  // The client's own Close takes the stream out of its session, although the server has not closed
  // its side.
  EXPECT_EQ(p.client->NumStreams(), 0u);
}

// Data left unread in a closed stream goes back to the session's receive buffer: a session
// whose buffer once filled that way still carries other streams.
TEST(SmuxSession, UnreadDataOfAClosedStreamFreesTheBuffer) {
  Config c;
  c.MaxReceiveBuffer = 65536;
  c.MaxStreamBuffer = 65536;
  auto p = sessions(c);
  auto a = RunSync(ex(), p.client->OpenStream());
  ASSERT_TRUE(a);
  auto sa = RunSync(ex(), p.server->AcceptStream());
  ASSERT_TRUE(sa);
  const auto flood = randomBytes(200000, 4);
  // The writer's callback refers to this promise, so the test waits for the future at its end,
  // after closing the sessions has given a blocked writer a reason to fail.
  std::promise<Result<void>> flooded;
  auto ff = flooded.get_future();
  asio::co_spawn(ex(), writeAll(**sa, flood), [&flooded](std::exception_ptr, Result<void> r) { flooded.set_value(r); });
  // Once the client's receive buffer is full of the stream's data, the client drops the stream.
  Eventually([&] { return p.client->Buffered() >= c.MaxReceiveBuffer; }, 20s);
  // Repeats the condition because the result of Eventually is not used. The comparison is not for
  // equality, as a last frame may carry the count past the limit.
  ASSERT_GE(p.client->Buffered(), c.MaxReceiveBuffer);
  (void)(*a)->Close();
  // Read without waiting: Close itself has to return the bytes, and what the flood still delivers
  // to the closed stream must not be counted.
  EXPECT_EQ(p.client->Buffered(), 0);
  // Started only now because the flooded stream had to be accepted by hand; an echo server running
  // earlier would have competed for it.
  asio::co_spawn(ex(), echoServer(p.server), logOnError);
  auto b = RunSync(ex(), p.client->OpenStream());
  ASSERT_TRUE(b);
  (void)(*b)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  const auto msg = randomBytes(1000, 5);
  ASSERT_TRUE(RunSync(ex(), (*b)->Write(msg)));
  auto back = RunSync(ex(), readN(**b, msg.size()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, msg);
  (void)p.client->Close();
  (void)p.server->Close();
  (void)ff.wait_for(10s);
}

// Only the server closes, yet the client's blocked read has to fail well before its 10 s deadline.
// By then the client session must count as closed too and refuse new streams.
TEST(SmuxSession, ClosedSessionFailsItsStreamsAndOpens) {
  auto p = sessions(Config{});
  auto a = RunSync(ex(), p.client->OpenStream());
  ASSERT_TRUE(a);
  (void)p.server->Close();
  std::array<std::byte, 8> buf{};
  (void)(*a)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto r = RunSync(ex(), (*a)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Timeout()) << "the carrier's end must wake the reader";
  EXPECT_TRUE(p.client->IsClosed());
  EXPECT_FALSE(RunSync(ex(), p.client->OpenStream()));
}

// A passed deadline is an error of this one read; the session under it has to stay open.
TEST(SmuxSession, ReadDeadlinePassesOnAQuietStream) {
  auto p = sessions(Config{});
  auto a = RunSync(ex(), p.client->OpenStream());
  ASSERT_TRUE(a);
  (void)(*a)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  std::array<std::byte, 8> buf{};
  auto r = RunSync(ex(), (*a)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().message();
  EXPECT_FALSE(p.client->IsClosed());
}

// The raw end b stays open but never answers, so the read cannot end through a closed connection.
// With a timeout of 100 ms against a read deadline of 10 s, the expected message shows which of
// the two fired.
TEST(SmuxSession, SilentPeerEndsByKeepAliveTimeout) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  Config c;
  c.KeepAliveInterval = 20ms;
  c.KeepAliveTimeout = 100ms;
  auto s = Client(std::move(a), c);
  ASSERT_TRUE(s);
  auto st = RunSync(ex(), (*s)->OpenStream());
  ASSERT_TRUE(st);
  std::array<std::byte, 8> buf{};
  (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto r = RunSync(ex(), (*st)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "smux: keep-alive timeout");
  EXPECT_TRUE((*s)->IsClosed());
}

TEST(SmuxSession, MalformedFrameFromPeerClosesSession) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto s = Client(std::move(a), Config{});
  ASSERT_TRUE(s);
  auto st = RunSync(ex(), (*s)->OpenStream());
  ASSERT_TRUE(st);
  // Version 1, command 7, length 0, stream 3: the unknown command is the sole fault. The reader of
  // the open stream must receive the decoder's own message, not a general "closed" error.
  const auto bad = bytes({1, 7, 0, 0, 3, 0, 0, 0});
  ASSERT_TRUE(RunSync(ex(), b->Write(bad)));
  std::array<std::byte, 8> buf{};
  (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto r = RunSync(ex(), (*st)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "smux: invalid protocol: command 7");
}

TEST(SmuxSession, ClientStreamIdsAreOddAndSynGoesFirst) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto s = Client(std::move(a), Config{});
  ASSERT_TRUE(s);
  auto s1 = RunSync(ex(), (*s)->OpenStream());
  auto s2 = RunSync(ex(), (*s)->OpenStream());
  ASSERT_TRUE(s1 && s2);
  // Two SYN frames of 8 bytes each. No data is written, so OpenStream alone must put them on the
  // wire, with IDs 3 and 5: the first is 3, and the step is 2.
  auto wire = RunSync(ex(), readN(*b, 16));
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, bytes({1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}));
}

}  // namespace
}  // namespace lunvo::transport::smux
