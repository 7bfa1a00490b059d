// The AnyTLS session: frame headers, the padded layout of a client's first writes, the split of
// long writes, a client and a server session over loopback, and the server's answers to frames
// written by hand.
#include "transport/anytls/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>

#include "transport/anytls/session/session_testing.h"
#include "transport/anytls/session/timers.h"

namespace lunvo::transport::anytls::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::base::testing::bytes;
using common::base::testing::Eventually;
using common::base::testing::tcpPair;
using common::base::testing::text;

// The check is an EXPECT because gtest's ASSERT macros return without a value and so can't stand
// in a function that returns one. A rejected scheme is therefore reported with its text, and the
// test goes on with the holder as it is.
padding::HolderPtr holderOf(std::string_view scheme) {
  auto h = std::make_shared<padding::Holder>();
  EXPECT_TRUE(padding::UpdatePaddingScheme(scheme, *h)) << scheme;
  return h;
}

// The header is 7 bytes: one for the command, four for the stream id, two for the length, high
// byte first. The id 0x01020304 has to appear as 1, 2, 3, 4. Each row is checked in both
// directions, so encoder and parser can't drift apart together unnoticed.
TEST(AnyTLSFrame, HeaderIsBigEndian) {
  struct Case {
    Header h;
    std::vector<int> wire;
  };
  const Case cases[] = {
      {{cmdData, 1, 5}, {2, 0, 0, 0, 1, 0, 5}},
      {{cmdSettings, 0x01020304, 0x0506}, {4, 1, 2, 3, 4, 5, 6}},
      {{255, 0xffffffff, 0xffff}, {255, 255, 255, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    const auto enc = EncodeHeader(c.h);
    std::vector<int> got;
    for (auto b : enc) got.push_back(int(b));
    EXPECT_EQ(got, c.wire);
    EXPECT_EQ(ParseHeader(enc), c.h);
  }
  std::vector<std::byte> pad;
  // A request beyond what 16 bits can hold is cut to 65535 instead of wrapping: 70000 gives 7 +
  // 65535 = 65542 bytes, where a plain cast to 16 bits would put 4464 in the header.
  AppendPadding(pad, 70000);
  ASSERT_EQ(pad.size(), 7u + 65535u);
  EXPECT_EQ(ParseHeader(std::span(pad).first<kHeaderSize>()), (Header{cmdPadding, 0, 65535}));
}

// ---- The first write of a client session: settings, open and data frames in records whose
// sizes the scheme's line for packet 1 gives. The payload is 100 bytes in every row.

struct LayoutCase {
  std::string name;
  std::string scheme;
  std::vector<size_t> records;  // sizes of the writes that reach the connection
};

class FirstWriteTest : public ::testing::TestWithParam<LayoutCase> {};

constexpr std::string_view kClient = "test/1";

// The stream is kept open: its close would add a frame.
Task<Result<StreamPtr>> openAndWrite(SessionPtr s, size_t n) {
  auto st = co_await s->OpenStream();
  if (!st) co_return Fail(st.error());
  std::vector<std::byte> data(n, std::byte{'d'});
  auto w = co_await (*st)->Write(data);
  if (!w) co_return Fail(w.error());
  co_return std::move(*st);
}

TEST_P(FirstWriteTest, RecordsMatchTable) {
  const auto& c = GetParam();
  auto conn = std::make_unique<RecordingConn>();
  // The pointer has to be copied before the connection moves into the session, as the test can't
  // reach the connection afterwards.
  auto records = conn->records_;
  auto holder = holderOf(c.scheme);
  auto s = Session::NewClient(std::move(conn), holder, std::string(kClient));
  s->Start();
  // Settings frame (7 + its text), open frame (7), data frame (7 + n): 100 bytes with n = 17.
  const std::string settings = padding::ToBytes({{"v", "2"}, {"client", std::string(kClient)}, {"padding-md5", holder->Load()->Md5}});
  // The settings text has 62 bytes here (3 for "v=2", 13 for the client, 44 for the digest entry,
  // 2 separators), so n = 100 - 7 - 62 - 14 = 17. The scheme doesn't change this, as the digest
  // has a fixed length. A longer client name eats into n, and past a 79-byte text the unsigned
  // subtraction would wrap.
  const size_t n = 100 - 7 - settings.size() - 7 - 7;
  auto st = RunSync(ex(), openAndWrite(s, n));
  ASSERT_TRUE(st) << st.error().message();
  std::vector<size_t> sizes;
  std::vector<std::byte> all;
  // Sizes are taken per write, but the bytes are joined before they are parsed: in the rows that
  // cut the payload, a frame runs over from one record into the next.
  for (const auto& r : *records) {
    sizes.push_back(r.size());
    all.insert(all.end(), r.begin(), r.end());
  }
  EXPECT_EQ(sizes, c.records);
  auto frames = SplitFrames(all);
  ASSERT_TRUE(frames);
  ASSERT_GE(frames->size(), 3u);
  EXPECT_EQ((*frames)[0], (Frame{cmdSettings, 0, settings}));
  EXPECT_EQ((*frames)[1], (Frame{cmdOpen, 1, ""}));
  EXPECT_EQ((*frames)[2], (Frame{cmdData, 1, std::string(n, 'd')}));
  // Whatever follows the three payload frames may only be padding: on stream 0 and filled with
  // zero bytes.
  for (size_t i = 3; i < frames->size(); ++i) {
    EXPECT_EQ((*frames)[i].cmd, cmdPadding);
    EXPECT_EQ((*frames)[i].sid, 0u);
    EXPECT_EQ((*frames)[i].data, std::string((*frames)[i].data.size(), '\0'));
  }
  (void)s->Close();
}

// While payload is left, a size covers the whole record: 300 is 100 of payload, a 7-byte header
// and 193 zeros. With 105 the 5 spare bytes can't hold that header, so 100 go out. Once the
// payload is used up, a size counts the zeros alone, so 30 becomes a record of 37. A "c" ends the
// line if nothing is left: 150 stops there, while 60 leaves 40 bytes and goes on to a record of
// 200.
INSTANTIATE_TEST_SUITE_P(
    AnyTLS, FirstWriteTest,
    ::testing::Values(LayoutCase{"PaddedUpToSize", "stop=3\n1=300-300", {300}},
                      LayoutCase{"NoRoomForPaddingFrame", "stop=3\n1=105-105", {100}},
                      LayoutCase{"LongerWriteIsCut", "stop=3\n1=60-60", {60, 40}},
                      LayoutCase{"CheckMarkStopsWhenDone", "stop=3\n1=150-150,c,500-500", {150}},
                      LayoutCase{"CheckMarkGoesOnWithPayload", "stop=3\n1=60-60,c,200-200", {60, 200}},
                      LayoutCase{"SizeAfterPayloadIsAPaddingRecord", "stop=3\n1=100-100,30-30", {100, 37}},
                      LayoutCase{"RestAfterAllSizes", "stop=3\n1=30-30,30-30", {30, 30, 40}},
                      LayoutCase{"PaddingFrameClamped", "stop=3\n1=70000-70000", {100 + 7 + 65535}},
                      LayoutCase{"EmptyRecordClamped", "stop=3\n1=100-100,70000-70000", {100, 7 + 65535}},
                      LayoutCase{"StopOneWritesPlain", "stop=1\n1=300-300", {100}},
                      LayoutCase{"NoLineWritesPlain", "stop=3\n2=300-300", {100}}),
    [](const auto& info) { return info.param.name; });

// With the default scheme the first write is packet 1, one record drawn at 100 to 399 bytes:
// padded up to the draw, or left as it is when the draw leaves no room for a padding frame's
// header after the payload.
TEST(AnyTLSSession, DefaultSchemeFirstRecord) {
  // The draw is random, so one round could miss a wrong bound. Each round needs a new session,
  // because only a session's first write is packet 1.
  for (int i = 0; i < 20; ++i) {
    auto conn = std::make_unique<RecordingConn>();
    auto records = conn->records_;
    auto s = Session::NewClient(std::move(conn), padding::NewDefaultHolder(), std::string(kClient));
    s->Start();
    auto st = RunSync(ex(), openAndWrite(s, 10));
    ASSERT_TRUE(st);
    ASSERT_EQ(records->size(), 1u);
    const auto& rec = (*records)[0];
    auto frames = SplitFrames(rec);
    ASSERT_TRUE(frames);
    const bool padded = std::any_of(frames->begin(), frames->end(), [](const Frame& f) { return f.cmd == cmdPadding; });
    // The payload is 93 bytes: 7 + 62 for settings, 7 for open, 7 + 10 for data. A draw of 100
    // leaves just the 7 bytes of a padding header, so the record may stay at 93, and 93 + 7 still
    // meets the lower bound.
    if (padded) EXPECT_GE(rec.size(), 100u);
    else EXPECT_GE(rec.size() + kHeaderSize, 100u);
    EXPECT_LT(rec.size(), 400u);
    (void)s->Close();
  }
}

// Two writes are made so that the settings and open frames leave with the first one and the
// records after it hold nothing but the big write.
Task<Result<StreamPtr>> writeOn(SessionPtr s, std::vector<std::byte> first, std::vector<std::byte> big) {
  auto st = co_await s->OpenStream();
  if (!st) co_return Fail(st.error());
  if (auto w = co_await (*st)->Write(first); !w) co_return Fail(w.error());
  auto w = co_await (*st)->Write(big);
  if (!w) co_return Fail(w.error());
  // The count Write reports must be that of the caller's bytes, without the frame headers added on
  // the way.
  if (*w != big.size()) co_return Fail("short count");
  co_return std::move(*st);
}

// The length field has 16 bits: a longer write becomes several data frames, bytes in order.
// Past the padding, four frames go to the connection in one write.
TEST(AnyTLSSession, LongWriteIsSplitIntoFrames) {
  for (size_t size : {65535u, 65536u, 200000u, 600000u}) {
    SCOPED_TRACE(size);
    auto conn = std::make_unique<RecordingConn>();
    auto records = conn->records_;
    auto s = Session::NewClient(std::move(conn), holderOf("stop=1"), std::string(kClient));
    s->Start();
    std::vector<std::byte> big(size);
    std::mt19937 rng(3);
    for (auto& b : big) b = std::byte(rng());
    auto st = RunSync(ex(), writeOn(s, {std::byte{1}}, big));
    ASSERT_TRUE(st);
    std::vector<std::byte> all;
    for (size_t i = 1; i < records->size(); ++i) all.insert(all.end(), (*records)[i].begin(), (*records)[i].end());
    auto frames = SplitFrames(all);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), (size + 65534) / 65535);
    EXPECT_EQ(records->size() - 1, (frames->size() + 3) / 4);
    std::string joined;
    for (const auto& f : *frames) {
      EXPECT_EQ(f.cmd, cmdData);
      EXPECT_LE(f.data.size(), 65535u);
      joined += f.data;
    }
    EXPECT_EQ(joined, text(big));
    (void)s->Close();
  }
}

// ---- Client and server sessions over loopback.

struct Pair {
  // The holders are kept beside the sessions so that a test can look at the scheme a side uses
  // after the exchange.
  SessionPtr client, server;
  padding::HolderPtr clientPad, serverPad;
};

Pair startPair(std::string_view serverScheme = padding::kDefaultScheme, StreamHandler h = EchoStream) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  Pair p;
  // Each side gets a holder of its own. With a shared one, a scheme change would show on the
  // client without having crossed the connection.
  p.clientPad = padding::NewDefaultHolder();
  p.serverPad = holderOf(serverScheme);
  p.server = Session::NewServer(std::move(b), p.serverPad, std::move(h));
  auto srv = p.server;
  // Serve runs detached on the server's executor, so startPair returns while the server is still
  // reading; an error from it goes to logOnError instead of the test.
  asio::co_spawn(srv->Executor(), srv->Serve(), logOnError);
  p.client = Session::NewClient(std::move(a), p.clientPad, std::string(kClient));
  p.client->Start();
  return p;
}

// The outcome comes back as text, "ok" or the failing step with its message, because gtest's
// ASSERT macros use a plain return, which a coroutine can't contain. The whole payload is written
// before the first read, so any echo that arrives meanwhile has to be held for the reader.
Task<std::string> echoRoundTrip(SessionPtr s, size_t size, uint32_t seed) {
  auto st = co_await s->OpenStream();
  if (!st) co_return "open: " + st.error().message();
  std::string data(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : data) c = char(rng());
  if (auto w = co_await (*st)->Write(bytes(data)); !w) co_return "write: " + w.error().message();
  std::string got;
  std::vector<std::byte> buf(16384);
  // One Read may return only part of the echo, so the loop goes on until size bytes are there. The
  // deadline is set anew each time round: the 5 s limit the wait for the next piece, not the whole
  // transfer.
  while (got.size() < size) {
    (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto n = co_await (*st)->Read(buf);
    if (!n) co_return "read: " + n.error().message();
    got += text(std::span(buf).first(*n));
  }
  (void)(*st)->Close();
  co_return got == data ? "ok" : "mismatch";
}

TEST(AnyTLSSession, StreamsEchoOverLoopback) {
  auto p = startPair();
  EXPECT_EQ(RunSync(ex(), echoRoundTrip(p.client, 100, 1)), "ok");
  EXPECT_EQ(RunSync(ex(), echoRoundTrip(p.client, 300000, 2)), "ok");
  // A version-2 server answered the settings with its own.
  EXPECT_EQ(p.client->PeerVersion(), 2);
  EXPECT_EQ(p.server->PeerVersion(), 2);
  // Several streams at once on one session.
  std::vector<std::future<std::string>> all;
  // Each task blocks in RunSync, so they need threads of their own to overlap. The seeds 10 to 13
  // give every stream different bytes, and data delivered to the wrong stream ends as "mismatch".
  // The index is captured by value because the loop changes it while the tasks run.
  for (uint32_t i = 0; i < 4; ++i) {
    all.push_back(std::async(std::launch::async, [&, i] { return RunSync(ex(), echoRoundTrip(p.client, 150000, 10 + i)); }));
  }
  for (auto& f : all) EXPECT_EQ(f.get(), "ok");
  EXPECT_TRUE(p.client->Close());
  // Closing is not silent the second time: the first call succeeds and the next one reports an
  // error.
  EXPECT_EQ(p.client->Close().error().message(), "io: read/write on closed pipe");
}

// A server with another scheme sends it once; the client's holder takes it.
TEST(AnyTLSSession, ServerSchemeReplacesClients) {
  const std::string scheme = "stop=2\n0=7-7\n1=50-60";
  auto p = startPair(scheme);
  EXPECT_EQ(RunSync(ex(), echoRoundTrip(p.client, 10, 1)), "ok");
  // There is no wait before this check, so it relies on the client having taken in the new scheme
  // by the time the echo is back.
  EXPECT_EQ(p.clientPad->Load()->RawScheme, scheme);
  (void)p.client->Close();
}

Task<std::string> readAfterPeerClose(SessionPtr s) {
  auto st = co_await s->OpenStream();
  if (!st) co_return "open: " + st.error().message();
  // The close stream handler below ends the stream as soon as it learns of it.
  if (auto w = co_await (*st)->Write(bytes("x")); !w) co_return "write: " + w.error().message();
  std::array<std::byte, 8> buf{};
  (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await (*st)->Read(buf);
  // A read that succeeds is a failure of the test, so it gets a text of its own that can't match
  // the expected message.
  co_return r ? std::string("read data") : r.error().message();
}

void closeAtOnce(StreamPtr s) { (void)s->Close(); }

TEST(AnyTLSSession, PeerCloseEndsPendingRead) {
  auto p = startPair(padding::kDefaultScheme, closeAtOnce);
  // Only the stream was closed by the peer here, yet the reader sees the same message as when the
  // whole connection ends.
  EXPECT_EQ(RunSync(ex(), readAfterPeerClose(p.client)), "use of closed network connection");
  (void)p.client->Close();
}

// The server session is closed only after the client's write has succeeded, so the read that
// follows is the call that meets the end of the connection.
Task<std::string> readUntilSessionEnds(SessionPtr s, SessionPtr server) {
  auto st = co_await s->OpenStream();
  if (!st) co_return "open: " + st.error().message();
  if (auto w = co_await (*st)->Write(bytes("x")); !w) co_return "write: " + w.error().message();
  (void)server->Close();
  std::array<std::byte, 8> buf{};
  (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await (*st)->Read(buf);
  co_return r ? std::string("read data") : r.error().message();
}

// Keeps streams the hand-written server accepted open to the end of the program.
void holdStream(StreamPtr s) {
  static std::mutex mu;
  static std::vector<StreamPtr> kept;
  // The list is shared by all streams the handler passes on, and those may come from different
  // threads.
  std::lock_guard lk(mu);
  kept.push_back(std::move(s));
}

TEST(AnyTLSSession, ConnectionEndClosesStreams) {
  auto p = startPair(padding::kDefaultScheme, [](StreamPtr) {});
  EXPECT_EQ(RunSync(ex(), readUntilSessionEnds(p.client, p.server)), "use of closed network connection");
  // The receive loop ends on the connection's end and closes the session.
  EXPECT_TRUE(Eventually([&] { return p.client->IsClosed(); }));
}

// The connection is taken by reference and has to outlive the coroutine; the caller ensures this
// by waiting in RunSync.
Task<std::string> readErrOf(NetConn& c) {
  std::array<std::byte, 8> buf{};
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await c.Read(buf);
  co_return r ? std::string("data") : r.error().message();
}

// ---- The server's receive loop fed with frames written by hand.

struct ServerCase {
  std::string name;
  // Each entry goes out in a write of its own. An entry need not be exactly one frame: it may hold
  // several joined together, or a header without its data.
  std::vector<std::vector<std::byte>> in;  // frames written one after another
  std::vector<Frame> out;                  // what comes back, in order; "eof" for the end
};

std::string settingsText(std::string v, bool md5Matches) {
  padding::StringMap m{{"v", v}, {"client", "hand/1"}};
  // Without a match the digest entry is left out altogether, not filled with a wrong value, so the
  // row expecting a scheme update covers a client that names no digest.
  if (md5Matches) m["padding-md5"] = padding::NewPaddingFactory(padding::kDefaultScheme)->Md5;
  return padding::ToBytes(m);
}

// A header whose length announces data that is not there.
std::vector<std::byte> headerOnly(uint8_t cmd, uint32_t sid, uint16_t len) {
  const auto h = EncodeHeader({cmd, sid, len});
  return {h.begin(), h.end()};
}

Task<void> ackAndHold(StreamPtr s) {
  (void)co_await s->HandshakeSuccess();
  // The stream is parked instead of closed, since a close could add a frame to answers that are
  // compared in full.
  holdStream(std::move(s));
}

std::vector<std::byte> cat(std::vector<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sends all input first and then collects answers until the connection ends or nothing arrives for
// 400 ms. The silence is part of the check: a frame the table doesn't list, if it comes within
// that time, ends up in the result and fails the comparison.
Task<std::vector<Frame>> driveServer(std::vector<std::vector<std::byte>> in) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto srv = Session::NewServer(std::move(b), padding::NewDefaultHolder(), [](StreamPtr s) {
    // The executor is fetched first because the next call moves the stream away, and the order in
    // which a call's arguments are evaluated is not fixed.
    auto e = s->GetExecutor();
    asio::co_spawn(e, ackAndHold(std::move(s)), logOnError);
  });
  asio::co_spawn(srv->Executor(), srv->Serve(), logOnError);
  std::vector<Frame> got;
  for (auto& f : in) {
    // A failed write ends only the sending. The server may have closed the connection on an
    // earlier frame, and what it sent before that still has to be read.
    if (auto w = co_await a->Write(f); !w) break;
  }
  for (;;) {
    auto f = co_await ReadFrame(*a, 400ms);
    if (!f) break;
    got.push_back(*f);
    // 255 marks the end that ReadFrame reports, after which there is nothing more to read.
    if (f->cmd == 255) break;
  }
  (void)srv->Close();
  co_return got;
}

class ServerFramesTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerFramesTest, AnswersMatchTable) {
  const auto& c = GetParam();
  EXPECT_EQ(RunSync(ex(), driveServer(c.in)), c.out);
}

const Frame kEof{255, 0, "eof"};
const Frame kServerSettings{cmdServerSettings, 0, "v=2"};

// A closing heartbeat shows that the receive loop survived the frames before it: its answer must
// come back with the same id and with nothing ahead of it. In the unknown-command row the
// announced length is 7, the exact size of the heartbeat that follows; a server that skipped that
// many bytes would swallow the heartbeat and answer nothing.
INSTANTIATE_TEST_SUITE_P(
    AnyTLS, ServerFramesTest,
    ::testing::Values(
        ServerCase{"OpenBeforeSettingsIsAlerted",
                   {FrameBytes(cmdOpen, 1, "")},
                   {{cmdAlert, 0, "client did not send its settings"}, kEof}},
        ServerCase{"EmptySettingsDoNotCount",
                   {FrameBytes(cmdSettings, 0, ""), FrameBytes(cmdOpen, 1, "")},
                   {{cmdAlert, 0, "client did not send its settings"}, kEof}},
        ServerCase{"VersionTwoGetsSettingsAndAck",
                   {FrameBytes(cmdSettings, 0, settingsText("2", true)), FrameBytes(cmdOpen, 1, "")},
                   {kServerSettings, {cmdOpenAck, 1, ""}}},
        ServerCase{"VersionOneGetsNeither",
                   {FrameBytes(cmdSettings, 0, settingsText("1", true)), FrameBytes(cmdOpen, 1, ""),
                    FrameBytes(cmdHeartbeat, 5, "")},
                   {{cmdHeartbeatAck, 5, ""}}},
        ServerCase{"OtherDigestGetsScheme",
                   {FrameBytes(cmdSettings, 0, settingsText("1", false))},
                   {{cmdPaddingUpdate, 0, std::string(padding::kDefaultScheme)}}},
        ServerCase{"HeartbeatEchoesItsId",
                   {FrameBytes(cmdHeartbeat, 5, "")},
                   {{cmdHeartbeatAck, 5, ""}}},
        // An unknown command's length is not looked at: its "data" is read as the next header.
        ServerCase{"UnknownCommandSkipsHeaderOnly",
                   {cat({headerOnly(42, 1, 7), FrameBytes(cmdHeartbeat, 9, "")})},
                   {{cmdHeartbeatAck, 9, ""}}},
        ServerCase{"DataForUnknownStreamIsDropped",
                   {FrameBytes(cmdSettings, 0, settingsText("1", true)), FrameBytes(cmdData, 77, "lost"),
                    FrameBytes(cmdPadding, 0, std::string(20, '\0')), FrameBytes(cmdHeartbeat, 3, "")},
                   {{cmdHeartbeatAck, 3, ""}}},
        ServerCase{"EmptyAlertIsIgnored",
                   {FrameBytes(cmdAlert, 0, ""), FrameBytes(cmdHeartbeat, 4, "")},
                   {{cmdHeartbeatAck, 4, ""}}},
        ServerCase{"AlertEndsSession", {FrameBytes(cmdAlert, 0, "bye"), FrameBytes(cmdHeartbeat, 4, "")}, {kEof}}),
    [](const auto& info) { return info.param.name; });

// ---- The server's receive loop fed from a connection that cuts its bytes anywhere.

// Gives the chunks of its script one per read (as far as the read's buffer holds them), then
// waits until Close.
class ScriptedConn final : public common::base::testing::InertConn<> {
public:
  explicit ScriptedConn(std::vector<std::vector<std::byte>> chunks)
      : chunks_(std::move(chunks)), ev_(std::make_shared<common::net::deadline::Event>(ex())) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (next_ < chunks_.size()) {
      const auto& c = chunks_[next_];
      const size_t n = std::min(b.size(), c.size() - off_);
      std::memcpy(b.data(), c.data() + off_, n);
      off_ += n;
      if (off_ == c.size()) {
        ++next_;
        off_ = 0;
      }
      co_return n;
    }
    co_await ev_->Wait();
    co_return Fail(errors::EOF_());
  }
  Result<void> Close() override {
    ev_->Set();
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex(); }

private:
  std::vector<std::vector<std::byte>> chunks_;
  size_t next_ = 0, off_ = 0;
  std::shared_ptr<common::net::deadline::Event> ev_;
};

// What the streams of one session read: their bytes and the error that ended them.
struct ReadLog {
  std::mutex mu;
  std::map<uint32_t, std::pair<std::string, std::string>> done;  // guarded by mu
};

// Reads in small pieces, so a hand-off of several frames is taken over several reads.
Task<void> readToEnd(std::shared_ptr<ReadLog> log, StreamPtr s) {
  std::string got;
  std::vector<std::byte> buf(1000);
  std::string err;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      err = n.error().message();
      break;
    }
    got += text(std::span(buf).first(*n));
  }
  std::lock_guard lk(log->mu);
  log->done[s->ID()] = {std::move(got), std::move(err)};
}

struct SplitCase {
  std::string name;
  std::vector<size_t> sizes;  // the reads' sizes, over and over
};

class FrameSplitTest : public ::testing::TestWithParam<SplitCase> {};

// Two streams' data frames, interleaved with control and padding frames, reach each stream
// whole and in order however the connection cuts them; a close acts after the data before it.
TEST_P(FrameSplitTest, StreamsGetTheirBytesInOrder) {
  std::string big(65535, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = char(rng());
  const auto all = cat({FrameBytes(cmdSettings, 0, settingsText("1", true)), FrameBytes(cmdOpen, 1, ""),
                        FrameBytes(cmdOpen, 3, ""), FrameBytes(cmdData, 1, "hello"), FrameBytes(cmdData, 3, "abc"),
                        FrameBytes(cmdData, 1, big), FrameBytes(cmdPadding, 0, std::string(10000, '\0')),
                        FrameBytes(cmdData, 1, "tail"), FrameBytes(cmdData, 3, "def"), FrameBytes(cmdHeartbeat, 9, ""),
                        FrameBytes(cmdData, 1, ""), FrameBytes(cmdData, 1, "end"), FrameBytes(cmdClose, 1, ""),
                        FrameBytes(cmdData, 3, "after"), FrameBytes(cmdData, 1, "lost"), FrameBytes(cmdClose, 3, "")});
  std::vector<std::vector<std::byte>> chunks;
  for (size_t at = 0, i = 0; at < all.size(); ++i) {
    const size_t n = std::min(GetParam().sizes[i % GetParam().sizes.size()], all.size() - at);
    chunks.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + n));
    at += n;
  }
  auto log = std::make_shared<ReadLog>();
  auto srv = Session::NewServer(std::make_unique<ScriptedConn>(std::move(chunks)), padding::NewDefaultHolder(),
                                [log](StreamPtr s) {
                                  auto e = s->GetExecutor();
                                  asio::co_spawn(e, readToEnd(log, std::move(s)), logOnError);
                                });
  asio::co_spawn(srv->Executor(), srv->Serve(), logOnError);
  EXPECT_TRUE(common::base::testing::Eventually([&] {
    std::lock_guard lk(log->mu);
    return log->done.size() == 2;
  }));
  {
    std::lock_guard lk(log->mu);
    const std::string closed = "use of closed network connection";
    EXPECT_EQ(log->done[1].first, "hello" + big + "tailend");
    EXPECT_EQ(log->done[1].second, closed);
    EXPECT_EQ(log->done[3].first, "abcdefafter");
    EXPECT_EQ(log->done[3].second, closed);
  }
  (void)srv->Close();
}

INSTANTIATE_TEST_SUITE_P(AnyTLS, FrameSplitTest,
                         ::testing::Values(SplitCase{"AllInOneRead", {1 << 20}}, SplitCase{"ByteByByte", {1}},
                                           SplitCase{"HeadersCut", {3}}, SplitCase{"HeaderSized", {7}},
                                           SplitCase{"Uneven", {5, 4093, 70000, 11}},
                                           SplitCase{"LargerThanTheSmallBuffer", {5000}}),
                         [](const auto& info) { return info.param.name; });

// Gives the settings, an open of stream 1 and then stream 1's data without end, and keeps the
// most it had given beyond what the reader took at the start of any read.
class FloodConn final : public common::base::testing::InertConn<> {
public:
  explicit FloodConn(std::shared_ptr<std::atomic<uint64_t>> taken) : taken_(std::move(taken)) {
    head_ = cat({FrameBytes(cmdSettings, 0, settingsText("1", true)), FrameBytes(cmdOpen, 1, "")});
    frame_ = FrameBytes(cmdData, 1, std::string(kMaxFrameData, 'x'));
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Yields first, so a loop that read on regardless of its reader would run far ahead.
    co_await asio::post(ex(), asio::use_awaitable);
    maxAhead = std::max(maxAhead.load(), given_ - taken_->load());
    if (given_ >= (uint64_t(64) << 20)) co_return Fail(errors::EOF_());
    size_t n = 0;
    if (given_ < head_.size()) {
      n = std::min(b.size(), head_.size() - size_t(given_));
      std::memcpy(b.data(), head_.data() + given_, n);
    } else {
      while (n < b.size()) {
        const size_t k = std::min(b.size() - n, frame_.size() - off_);
        std::memcpy(b.data() + n, frame_.data() + off_, k);
        n += k;
        off_ = (off_ + k) % frame_.size();
      }
    }
    given_ += n;
    co_return n;
  }
  asio::any_io_executor GetExecutor() const override { return ex(); }
  std::atomic<uint64_t> maxAhead{0};

private:
  std::shared_ptr<std::atomic<uint64_t>> taken_;
  std::vector<std::byte> head_, frame_;
  uint64_t given_ = 0;
  size_t off_ = 0;
};

Task<std::string> readSlowly(std::shared_ptr<std::atomic<uint64_t>> taken, Stream& s, uint64_t total) {
  std::vector<std::byte> buf(1024);
  while (taken->load() < total) {
    auto n = co_await s.Read(buf);
    if (!n) co_return n.error().message();
    *taken += *n;
  }
  co_return "ok";
}

// The protocol has no window: a slow reader holds up the session, which then reads no more
// from its connection than its buffer holds, however much the peer sends.
TEST(AnyTLSSession, SlowReaderBoundsWhatTheSessionReads) {
  auto taken = std::make_shared<std::atomic<uint64_t>>(0);
  auto conn = std::make_unique<FloodConn>(taken);
  auto* flood = conn.get();
  std::promise<StreamPtr> got;
  auto srv = Session::NewServer(std::move(conn), padding::NewDefaultHolder(),
                                [&got](StreamPtr s) { got.set_value(std::move(s)); });
  asio::co_spawn(srv->Executor(), srv->Serve(), logOnError);
  auto st = got.get_future().get();
  // The stream stays open throughout: a closed one's data is dropped, and the loop reads on.
  EXPECT_EQ(RunSync(ex(), readSlowly(taken, *st, uint64_t(8) << 20)), "ok");
  // The read buffer (256 KiB) and the headers of the frames read so far.
  EXPECT_LT(flood->maxAhead.load(), uint64_t(320) << 10);
  (void)srv->Close();
  st.reset();
}

// A client session against a hand-written version-2 server: the second open must be
// acknowledged within 3 s, or the session closes.
Task<Result<StreamPtr>> openAndSend(SessionPtr s) {
  auto st = co_await s->OpenStream();
  if (!st) co_return Fail(st.error());
  if (auto w = co_await (*st)->Write(bytes("x")); !w) co_return Fail(w.error());
  co_return std::move(*st);
}

// The bytes are taken by value so that the coroutine owns them until the write is done.
Task<void> writeRaw(NetConn& c, std::vector<std::byte> b) { (void)co_await c.Write(b); }

// Watchers the test fires by hand: each start is kept with its time, and whether it was stopped.
class HandWatchers {
public:
  WatcherStarter Starter() {
    return [st = st_](const asio::any_io_executor&, std::chrono::steady_clock::duration d, std::function<void()> f) {
      std::lock_guard lk(st->mu);
      st->entries.push_back(std::make_shared<Entry>(Entry{d, std::move(f)}));
      return std::function<void()>([st, e = st->entries.back()] {
        std::lock_guard lk(st->mu);
        e->stopped = true;
      });
    };
  }
  size_t Started() const {
    std::lock_guard lk(st_->mu);
    return st_->entries.size();
  }
  std::chrono::steady_clock::duration TimeOf(size_t i) const {
    std::lock_guard lk(st_->mu);
    return st_->entries.at(i)->d;
  }
  bool Stopped(size_t i) const {
    std::lock_guard lk(st_->mu);
    return st_->entries.at(i)->stopped;
  }
  // The time of every watcher passes: each one not stopped runs, once.
  void PassAll() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(st_->mu);
      for (auto& e : st_->entries)
        if (!e->stopped) {
          e->stopped = true;
          due.push_back(std::move(e->f));
        }
    }
    for (auto& f : due) f();
  }

private:
  struct Entry {
    std::chrono::steady_clock::duration d;
    std::function<void()> f;
    bool stopped = false;
  };
  struct State {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

TEST(AnyTLSSession, UnacknowledgedSecondOpenClosesTheSession) {
  struct Side {
    SessionPtr client;
    std::unique_ptr<TcpConn> raw;
    StreamPtr first, second;
  };
  HandWatchers watchers;
  Timers timers;
  timers.watcher = watchers.Starter();
  std::vector<Side> sides(2);  // [0] never acknowledges, [1] does
  for (auto& side : sides) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    side.raw = std::move(b);
    side.client = Session::NewClient(std::move(a), padding::NewDefaultHolder(), "test/1", timers);
    side.client->Start();
    auto first = RunSync(ex(), openAndSend(side.client));
    ASSERT_TRUE(first);
    side.first = std::move(*first);
    RunSync(ex(), writeRaw(*side.raw, FrameBytes(cmdServerSettings, 0, "v=2")));
    ASSERT_TRUE(Eventually([&] { return side.client->PeerVersion() == 2; }));
    auto second = RunSync(ex(), openAndSend(side.client));
    ASSERT_TRUE(second);
    side.second = std::move(*second);
  }
  // Only the second opens are watched, each for the acknowledgement time.
  ASSERT_EQ(watchers.Started(), 2u);
  EXPECT_EQ(watchers.TimeOf(0), 3s);
  EXPECT_EQ(watchers.TimeOf(1), 3s);
  RunSync(ex(), writeRaw(*sides[1].raw, FrameBytes(cmdOpenAck, 2, "")));
  ASSERT_TRUE(Eventually([&] { return watchers.Stopped(1); })) << "the acknowledgement did not stop its watcher";
  EXPECT_FALSE(watchers.Stopped(0));
  EXPECT_FALSE(sides[0].client->IsClosed()) << "closed before its watcher's time passed";
  watchers.PassAll();
  EXPECT_TRUE(sides[0].client->IsClosed());
  EXPECT_FALSE(sides[1].client->IsClosed());
  // An acknowledgement with a text closes that stream only.
  RunSync(ex(), writeRaw(*sides[1].raw, FrameBytes(cmdOpenAck, 2, "refused")));
  EXPECT_EQ(RunSync(ex(), readErrOf(*sides[1].second)), "remote: refused");
  EXPECT_FALSE(sides[1].client->IsClosed());
  (void)sides[1].client->Close();
}

TEST(AnyTLSTimers, WatcherRunsOnceUnlessStopped) {
  // Shared with the callbacks, which may outlive a failed test.
  auto ran = std::make_shared<std::atomic<int>>(0), stoppedRan = std::make_shared<std::atomic<int>>(0);
  // The stopped watcher's time is the shorter one, so the other one's run proves it passed.
  auto stop2 = NewDeadlineWatcher(ex(), 5ms, [stoppedRan] { ++*stoppedRan; });
  auto stop = NewDeadlineWatcher(ex(), 50ms, [ran] { ++*ran; });
  stop2();
  stop2();
  ASSERT_TRUE(Eventually([&] { return ran->load() == 1; }));
  EXPECT_EQ(stoppedRan->load(), 0);
  stop();  // after it ran: nothing
  EXPECT_EQ(ran->load(), 1);
}

}  // namespace
}  // namespace lunvo::transport::anytls::session
