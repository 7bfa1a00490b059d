#include "transport/sudoku/httpmask/server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <regex>

#include "common/base/clock.h"
#include "common/base/testing/testing.h"
#include "transport/sudoku/httpmask/timer_testing.h"
#include "common/net/deadline/pipe.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::text;
using sudoku::testing::ex;

// One accepted connection: the test plays the client on one end of an in-memory pipe while
// HandleConn runs on the other.
struct Call {
  // Filled once by the completion handler in start. wait() takes the value out with get(), so it
  // may be called only once per Call.
  std::future<Result<HandleOutcome>> outcome;
  std::unique_ptr<NetConn> client;

  Result<HandleOutcome> wait() {
    // Turns a handler that never returns into an ordinary failed result. The limit must stay above
    // the 5 s head deadline, which HeadDeadline lets run out inside this wait.
    if (outcome.wait_for(10s) != std::future_status::ready) return Fail("HandleConn did not return");
    return outcome.get();
  }
  // A failed ASSERT here leaves send() alone, not the test that called it, so the test runs on and
  // its later checks fail as well.
  void send(std::string_view s) { ASSERT_TRUE(RunSync(ex(), client->Write(bytes(s)))); }
  // Everything the server writes until it closes (or `limit` passes).
  std::string answer(std::chrono::milliseconds limit = 3s) {
    (void)client->SetReadDeadline(std::chrono::steady_clock::now() + limit);
    std::string out;
    std::vector<std::byte> buf(65536);
    for (;;) {
      // Any read error ends the loop, so a server close and a passed deadline look alike to the
      // caller. Tests that care about a complete answer therefore check how the text ends.
      auto n = RunSync(ex(), client->Read(buf));
      if (!n) break;
      out += text(std::span(buf).first(*n));
    }
    return out;
  }
};

// A hook's answer, already there when awaited.
template <typename T>
Task<T> completed(T v) {
  co_return std::move(v);
}

// Taking the server pointer by value keeps it in the coroutine frame, so the server outlives
// HandleConn even if the test drops its own pointer first.
Task<Result<HandleOutcome>> handle(std::shared_ptr<TunnelServer> ts, NetConnPtr c) {
  co_return co_await ts->HandleConn(std::move(c));
}

// Over loopback TCP: the kernel's buffers let either side write before the other reads.
Call start(const std::shared_ptr<TunnelServer>& ts) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  // Shared with the completion handler, which can run long after start() has returned.
  auto p = std::make_shared<std::promise<Result<HandleOutcome>>>();
  Call c{p->get_future(), std::move(a)};
  asio::co_spawn(ex(), handle(ts, std::move(b)), [p](std::exception_ptr e, Result<HandleOutcome> r) {
    // An exception becomes a failed result too, so wait() reports it instead of finding a promise
    // that was never filled.
    if (e) p->set_value(Fail("threw"));
    else p->set_value(std::move(r));
  });
  return c;
}

// Reads until n bytes have come and returns fewer on an error or when the limit passes, so callers
// compare the text or its size. It clears the read deadline again before returning, because the
// same connection is often read again later.
std::string readSome(NetConn& c, size_t n, std::chrono::milliseconds limit = 3s) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::string out;
  std::vector<std::byte> buf(65536);
  while (out.size() < n) {
    // Asks for no more than is still missing: with n = 5 and 3 bytes in hand it requests 2. Bytes
    // beyond n stay in the connection for the next read.
    auto r = RunSync(ex(), c.Read(std::span(buf).first(std::min(buf.size(), n - out.size()))));
    if (!r) break;
    out += text(std::span(buf).first(*r));
  }
  (void)c.SetReadDeadline(kNoDeadline);
  return out;
}

// The default key matches the one in token(), so tokens made there are accepted unless a test
// names another key. An empty key gives a server that takes requests without a token.
TunnelServerPtr server(std::string mode, std::string key = "secret", bool fallback = false) {
  TunnelServerOptions o;
  o.Mode = std::move(mode);
  o.AuthKey = std::move(key);
  o.PassThroughOnReject = fallback;
  // Short enough that a pull with nothing more to carry ends by itself well within the 3 s that
  // answer() waits.
  o.PullReadTimeout = 300ms;
  return TunnelServer::New(o);
}

// The token is computed from mode, method, path and the current time, so a test has to pass the
// same three values that its request line and mode field will carry.
std::string token(std::string_view mode, std::string_view method, std::string_view path, std::string key = "secret") {
  return TunnelAuth::New(key, 0s)->Token(mode, method, path, ProcessClock().UnixSeconds());
}

// One row of the table. Which of the later fields count depends on want: rejected and replay are
// read for PassThrough, answer for Done, and StartTunnel uses none of them.
struct ClassifyCase {
  std::string name;
  std::string mode;
  std::string key;
  bool fallback;
  std::string sent;     // what the client sends (then waits)
  bool closeAfter;      // the client closes after sending
  HandleResult want;
  bool rejected;        // PassThrough marked rejected
  std::string replay;   // what the passed-on connection yields first ("" : sent)
  std::string answer;   // regex of the plain answer (Done)
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

// Sends the row's bytes and then checks by outcome: a tunnel must have begun its upgrade answer, a
// Done must have written the expected reply, and a pass-through must replay what was read from the
// client.
TEST_P(ClassifyTest, Table) {
  const auto& c = GetParam();
  auto ts = server(c.mode, c.key, c.fallback);
  auto call = start(ts);
  call.send(c.sent);
  if (c.closeAfter) (void)call.client->Close();
  // The pipe is synchronous: a plain answer is read before HandleConn can return.
  const std::string answer = c.want == HandleResult::Done ? call.answer() : "";
  auto r = call.wait();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->result, c.want);
  if (c.want == HandleResult::StartTunnel) {
    // Twelve bytes are just the length of "HTTP/1.1 101", enough to tell an accepted upgrade
    // without depending on the fields that follow.
    const std::string a = readSome(*call.client, 12);
    EXPECT_EQ(a, "HTTP/1.1 101");
    return;
  }
  if (c.want == HandleResult::Done) {
    // regex_search accepts a match anywhere, so a pattern such as "404 Not Found" checks the
    // status alone, while the rows with ^ and $ also pin the start and the end of the answer.
    EXPECT_TRUE(std::regex_search(answer, std::regex(c.answer))) << answer;
    return;
  }
  // A passed-on connection has to be a PreBufferedConn, since the next handler must see the bytes
  // that were consumed while the request was being sorted.
  auto* pb = dynamic_cast<PreBufferedConn*>(r->conn.get());
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->IsHTTPMaskRejected(), c.rejected);
  const std::string want = c.replay.empty() ? c.sent : c.replay;
  // The record is compared before the read and again after it, which shows that replaying the
  // bytes does not use the record up.
  EXPECT_EQ(text(pb->GetBufferedAndRecorded()), want);
  EXPECT_EQ(readSome(*r->conn, want.size()), want);
  EXPECT_EQ(text(pb->GetBufferedAndRecorded()), want) << "the record survives reads";
}

// Names the ws mode but carries no Upgrade field. The rows that send it to a server of another
// mode expect 404 or a pass-through, not the 400 that a ws server gives for a faulty upgrade.
const std::string kWsHead = "GET /ws HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: ws\r\n\r\n";

// Neighbouring rows differ in one point to isolate a rule. With fallback on, the refused ws
// request is passed on and marked rejected instead of answered with 404. "keep-alive, Upgrade" is
// accepted as a list while "keep-alive" alone gives 400. In first_field_wins the poll value counts
// and the stream server answers 404; had the later stream value counted, the same request would
// have opened a session.
INSTANTIATE_TEST_SUITE_P(
    Mask, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"tls_record", "auto", "secret", false, "\x16\x03\x01\x02\x00\x01\x00", false,
                     HandleResult::PassThrough, false, "\x16\x03\x01\x02", ""},
        ClassifyCase{"two_bytes_then_close", "auto", "secret", false, "GE", true, HandleResult::PassThrough, false, "",
                     ""},
        ClassifyCase{"plain_get", "auto", "secret", false, "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\nMORE", false,
                     HandleResult::PassThrough, false, "", ""},
        ClassifyCase{"two_part_request_line", "auto", "secret", false, "GET /\r\n\r\nxyz", false,
                     HandleResult::PassThrough, false, "", ""},
        ClassifyCase{"ws_on_poll_server", "poll", "secret", false, kWsHead, false, HandleResult::Done, false, "",
                     "^HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                     "Connection: close\r\n\r\nnot found$"},
        ClassifyCase{"ws_on_poll_server_fallback", "poll", "secret", true, kWsHead + "tail", false,
                     HandleResult::PassThrough, true, "", ""},
        ClassifyCase{"legacy_server_refuses_tunnel", "legacy", "", false, kWsHead, false, HandleResult::Done, false,
                     "", "404 Not Found"},
        ClassifyCase{"ws_without_field_not_inferred", "auto", "secret", false,
                     "GET /ws?auth=AAAA HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false, HandleResult::PassThrough,
                     false, "", ""},
        ClassifyCase{"ws_connection_list", "ws", "", false,
                     "GET /ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     false, HandleResult::StartTunnel, false, "", ""},
        ClassifyCase{"ws_keepalive_only", "ws", "", false,
                     "GET /ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
                     false, HandleResult::Done, false, "", "^HTTP/1.1 400 Bad Request\r\n[^]*bad request$"},
        ClassifyCase{"ws_post", "ws", "", false,
                     "POST /ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                     false, HandleResult::Done, false, "", "400 Bad Request"},
        ClassifyCase{"ws_wrong_token", "ws", "secret", false,
                     "GET /ws?auth=AAAA HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                     false, HandleResult::Done, false, "", "404 Not Found"},
        ClassifyCase{"first_field_wins", "stream", "", false,
                     "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\nnocolon\r\nX-Sudoku-Tunnel: stream\r\n\r\n",
                     false, HandleResult::Done, false, "", "404 Not Found"}),
    [](const auto& i) { return i.param.name; });

TEST(MaskServer, FieldAnyCaseAndBlanksSelectsStream) {
  auto ts = server("stream", "");
  auto call = start(ts);
  call.send("GET /session HTTP/1.1\r\nHost: a\r\nx-sudoku-tunnel:   StReAm  \r\n\r\n");
  const std::string a = call.answer();
  auto r = call.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, HandleResult::StartTunnel);
  // The token has 22 characters because 16 bytes are 128 bits, and at 6 bits per character that
  // takes 22 when no padding is written.
  EXPECT_TRUE(std::regex_search(a, std::regex("\r\n\r\ntoken=[A-Za-z0-9_-]{22}$")));
}

TEST(MaskServer, TokenInfersModeOnlyWithKey) {
  // With a key, a token for "poll" alone makes the request a poll tunnel request.
  {
    auto ts = server("poll");
    auto call = start(ts);
    call.send("GET /session HTTP/1.1\r\nAuthorization: Bearer " + token("poll", "GET", "/session") + "\r\n\r\n");
    (void)call.answer();
    auto r = call.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, HandleResult::StartTunnel);
  }
  // Without a key nothing is inferred: the same request is passed on.
  {
    auto ts = server("poll", "");
    auto call = start(ts);
    const std::string head = "GET /session HTTP/1.1\r\nAuthorization: Bearer " + token("poll", "GET", "/session") + "\r\n\r\n";
    call.send(head);
    // There is no answer() here: a passed-on request gets no reply from the server, so reading for
    // one would merely wait out the limit.
    auto r = call.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, HandleResult::PassThrough);
  }
}

// The first bytes and the head must come within 5 s; a silent client gets the deadline error,
// and a passed-on connection carries no deadline of the front's.
TEST(MaskServer, HeadDeadline) {
  auto ts = server("auto");
  auto silent = start(ts);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = silent.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  auto raw = start(ts);
  raw.send("\x01\x02\x03\x04");
  auto p = raw.wait();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->result, HandleResult::PassThrough);
  EXPECT_EQ(readSome(*p->conn, 4), "\x01\x02\x03\x04");
  // A silent connection taken after that one times out only once the passed-on connection's
  // head deadline, had it been kept, would have passed too.
  auto later = start(ts);
  auto lr = later.wait();
  ASSERT_FALSE(lr);
  ASSERT_TRUE(lr.error().Timeout()) << lr.error().message();
  raw.send("late");
  EXPECT_EQ(readSome(*p->conn, 4), "late") << "no deadline left on the passed-on connection";
}

// A head past 32 KiB used to be passed on without the line that overflowed it; now the
// connection is closed.
TEST(MaskServer, OversizedHeadClosesConnection) {
  auto ts = server("auto");
  auto call = start(ts);
  // Adds whole lines of 1,009 bytes until the limit is passed by at least 100. With a limit of
  // 32,768 the 26-byte request line needs 33 of them, which makes 33,323 bytes before the closing
  // blank line.
  std::string head = "GET /index.html HTTP/1.1\r\n";
  while (head.size() < kMaxRecordedHead + 100) head += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  head += "\r\n";
  call.send(head);
  auto r = call.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHeaderTooLarge()));
  std::vector<std::byte> b(16);
  (void)call.client->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  auto n = RunSync(ex(), call.client->Read(b));
  ASSERT_FALSE(n) << "the server end is closed";
  // A timeout would mean that the connection is still open and merely silent, so the failed read
  // has to be of another kind.
  EXPECT_FALSE(n.error().Timeout());
}

// A session opened, fed by pushes, read by pulls, half-closed and closed.
class SessionTest : public ::testing::Test {
protected:
  // Mode "auto" lets one server hold both stream and poll sessions, which the tests that call
  // open("poll") need.
  TunnelServerPtr ts = server("auto");
  NetConnPtr tunnel;
  // request() puts this into the query of each request it builds, so a test that changes it must
  // put the old value back before it addresses its own session again.
  std::string id;

  void SetUp() override { open(); }
  // May be called again within a test: tunnel and id then belong to the new session. A failed
  // ASSERT stops the test body when it happens in SetUp, but a direct call from a test just
  // returns.
  void open(const std::string& mode = "stream") {
    auto call = start(ts);
    call.send("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: " + mode + "\r\nAuthorization: " + token(mode, "GET", "/session") +
              "\r\n\r\n");
    const std::string a = call.answer();
    auto r = call.wait();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->result, HandleResult::StartTunnel);
    tunnel = std::move(r->conn);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(a, m, std::regex("token=([A-Za-z0-9_-]{22})$"))) << a;
    id = m[1];
  }
  // The token covers the path without its query, so the same path works with &fin=1 or &close=1
  // added. A caller that sends a body must give its Content-Length or Transfer-Encoding in extra,
  // because a zero length is filled in only when both body and extra are empty.
  std::string request(const std::string& method, const std::string& path, const std::string& query,
                      const std::string& extra, const std::string& body, const std::string& mode = "stream") {
    return method + " " + path + "?token=" + id + query + " HTTP/1.1\r\nX-Sudoku-Tunnel: " + mode +
           "\r\nAuthorization: " + token(mode, method, path) + "\r\n" + extra +
           (body.empty() && extra.empty() ? "Content-Length: 0\r\n" : "") + "\r\n" + body;
  }
  // Sends one request and gives the server's whole answer.
  std::string exchange(const std::string& req, Result<HandleOutcome>* out = nullptr) {
    // Each request gets a connection of its own, as the server closes it after answering. A push
    // with data for an open session does not fit here: it waits for someone to read the tunnel,
    // and nobody would while answer() blocks.
    auto call = start(ts);
    call.send(req);
    std::string a = call.answer();
    auto r = call.wait();
    if (out) *out = std::move(r);
    return a;
  }
};

TEST_F(SessionTest, PushThenRead) {
  // A push waits until the tunnel takes its bytes: the test reads beside it.
  auto call = start(ts);
  call.send(request("POST", "/api/v1/upload", "", "Content-Length: 5\r\n", "hello"));
  EXPECT_EQ(readSome(*tunnel, 5), "hello");
  const std::string a = call.answer();
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
  EXPECT_TRUE(a.ends_with("\r\n\r\nOK"));
  auto chunked = start(ts);
  // The two chunks of 3 and 2 bytes must reach the tunnel as "abcde", without the sizes and line
  // ends around them.
  chunked.send(request("POST", "/api/v1/upload", "", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(readSome(*tunnel, 5), "abcde");
  EXPECT_TRUE(chunked.answer().starts_with("HTTP/1.1 200 OK"));
}

// The three bytes written to the tunnel come out as one chunk. After 300 ms without more data the
// pull ends its body with the zero chunk, and the session itself stays open.
TEST_F(SessionTest, PullStreamsChunksThenEndsWhenIdle) {
  auto call = start(ts);
  call.send(request("GET", "/stream", "", "", ""));
  ASSERT_TRUE(sudoku::testing::writeAll(*tunnel, std::vector<uint8_t>{'x', 'y', 'z'}));
  const std::string a = call.answer();
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                            "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
                            "X-Accel-Buffering: no\r\n\r\n"));
  EXPECT_TRUE(a.ends_with("\r\n\r\n3\r\nxyz\r\n0\r\n\r\n")) << a;
}

TEST_F(SessionTest, PollPullEndsWithEmptyLine) {
  open("poll");
  auto call = start(ts);
  call.send(request("GET", "/stream", "", "", "", "poll"));
  ASSERT_TRUE(sudoku::testing::writeAll(*tunnel, std::vector<uint8_t>{'x', 'y', 'z'}));
  const std::string a = call.answer();
  // "xyz" is "eHl6" in base64, and the line end makes it 5 bytes, hence the size 5. The one-byte
  // chunk after it is the lone line end a poll pull sends when it stops for lack of data.
  EXPECT_TRUE(a.ends_with("\r\n\r\n5\r\neHl6\n\r\n1\r\n\n\r\n0\r\n\r\n")) << a;
}

TEST_F(SessionTest, PushLimitIsOneMiB) {
  const std::string exact(kMaxPushBody, 'a');
  auto call = start(ts);
  call.send(request("POST", "/api/v1/upload", "", "Content-Length: " + std::to_string(exact.size()) + "\r\n", exact));
  // The whole body has to be drained here before the answer is read, because the server sends its
  // 200 only after the tunnel has taken the bytes.
  EXPECT_EQ(readSome(*tunnel, exact.size(), 5s).size(), exact.size());
  EXPECT_TRUE(call.answer().starts_with("HTTP/1.1 200 OK"));
  // One byte over the limit is the smallest body that must be refused, so together with the exact
  // size above it pins the border from both sides.
  const std::string over(kMaxPushBody + 1, 'b');
  const std::string a =
      exchange(request("POST", "/api/v1/upload", "", "Content-Length: " + std::to_string(over.size()) + "\r\n", over));
  EXPECT_TRUE(a.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << a.substr(0, 60);
  EXPECT_TRUE(a.ends_with("too large"));
  EXPECT_EQ(readSome(*tunnel, 1, 200ms), "") << "nothing of a refused push is delivered";
}

TEST_F(SessionTest, PollPushStopsAtBadLine) {
  open("poll");
  auto call = start(ts);
  // The first line decodes to "abc" and is delivered before the second is looked at; the third,
  // "def", is never reached. A 400 for a poll push therefore does not mean that nothing arrived.
  const std::string body = "YWJj\n*not base64*\nZGVm\n";
  call.send(request("POST", "/api/v1/upload", "", "Content-Length: " + std::to_string(body.size()) + "\r\n", body,
                    "poll"));
  EXPECT_EQ(readSome(*tunnel, 3), "abc");
  const std::string a = call.answer();
  EXPECT_TRUE(a.starts_with("HTTP/1.1 400 Bad Request")) << a;
  EXPECT_EQ(readSome(*tunnel, 1, 200ms), "");
}

// fin closes the direction towards the tunnel, whose reader gets EOF, but the session stays in the
// table and a pull still carries what the tunnel writes.
TEST_F(SessionTest, FinEndsUpstreamKeepsDownstream) {
  EXPECT_TRUE(exchange(request("POST", "/api/v1/upload", "&fin=1", "", "")).starts_with("HTTP/1.1 200 OK"));
  std::vector<std::byte> b(8);
  auto r = RunSync(ex(), tunnel->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::EOF_()));
  auto call = start(ts);
  call.send(request("GET", "/stream", "", "", ""));
  ASSERT_TRUE(sudoku::testing::writeAll(*tunnel, std::vector<uint8_t>{'o', 'k'}));
  EXPECT_NE(call.answer().find("2\r\nok\r\n"), std::string::npos);
}

// Once the tunnel stream has finished writing and its bytes were pulled, a later pull is told
// the downstream is over (410) instead of streaming nothing; pushes still reach the tunnel.
TEST_F(SessionTest, EndedDownstreamAnswersGone) {
  for (const std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    open(mode);
    auto call = start(ts);
    call.send(request("GET", "/stream", "", "", "", mode));
    ASSERT_TRUE(sudoku::testing::writeAll(*tunnel, std::vector<uint8_t>{'x', 'y', 'z'}));
    auto* wc = dynamic_cast<WriteCloser*>(tunnel.get());
    ASSERT_NE(wc, nullptr);
    // Ending the writes makes the waiting pull see EOF instead of its idle timeout. That is why
    // the poll answer below lacks the one-byte chunk that PollPullEndsWithEmptyLine expects.
    ASSERT_TRUE(wc->CloseWrite());
    const std::string a = call.answer();
    EXPECT_TRUE(a.ends_with(mode == "stream" ? "\r\n\r\n3\r\nxyz\r\n0\r\n\r\n" : "\r\n\r\n5\r\neHl6\n\r\n0\r\n\r\n"))
        << a;
    // The first pull recorded the end in the session, so this one is refused before any streaming
    // head goes out.
    const std::string again = exchange(request("GET", "/stream", "", "", "", mode));
    EXPECT_TRUE(again.starts_with("HTTP/1.1 410 Gone\r\n")) << again;
    EXPECT_TRUE(again.ends_with("gone"));
    auto push = start(ts);
    // "bW9y" is base64 for "mor", so the poll round expects three bytes where the stream round
    // expects the four of "more".
    const std::string body = mode == "stream" ? "more" : "bW9y\n";
    push.send(request("POST", "/api/v1/upload", "", "Content-Length: " + std::to_string(body.size()) + "\r\n", body,
                      mode));
    EXPECT_EQ(readSome(*tunnel, mode == "stream" ? 4 : 3), mode == "stream" ? "more" : "mor");
    EXPECT_TRUE(push.answer().starts_with("HTTP/1.1 200 OK"));
  }
}

TEST_F(SessionTest, UnknownIdAnswers) {
  const std::string saved = id;
  // Has the length of a real token but names no session. A push to it is refused with 403, while
  // close and fin answer 200, so a client may repeat them after the session has gone.
  id = "AAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_TRUE(exchange(request("POST", "/api/v1/upload", "", "Content-Length: 1\r\n", "x")).starts_with("HTTP/1.1 403 Forbidden"));
  EXPECT_TRUE(exchange(request("POST", "/api/v1/upload", "&close=1", "", "")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(exchange(request("POST", "/api/v1/upload", "&fin=1", "", "")).starts_with("HTTP/1.1 200 OK"));
  id = saved;
  EXPECT_TRUE(exchange(request("POST", "/api/v1/upload", "&close=1", "", "")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(ts->SessionCount(), 0u);
  std::vector<std::byte> b(8);
  EXPECT_FALSE(RunSync(ex(), tunnel->Read(b)));
}

TEST_F(SessionTest, SessionOpeningRejects) {
  // Holds a valid token for GET /session, so the first three requests fail for one spoiled part
  // each: undecodable ed data, a session token on the opening path, and an unknown path. The last
  // request signs with another key and gets the same 404 as the unknown path.
  const std::string base = "X-Sudoku-Tunnel: stream\r\nAuthorization: " + token("stream", "GET", "/session") + "\r\n\r\n";
  EXPECT_TRUE(exchange("GET /session?ed=*** HTTP/1.1\r\n" + base).starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(exchange("GET /session?token=abc HTTP/1.1\r\n" + base).starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(exchange("GET /nope HTTP/1.1\r\n" + base).starts_with("HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(exchange("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " +
                       token("stream", "GET", "/session", "wrong") + "\r\n\r\n")
                  .starts_with("HTTP/1.1 404 Not Found"));
}

// A session nobody touches is dropped once its time to live has passed, not before.
TEST(MaskServerSessions, IdleSessionIsReaped) {
  auto timer = std::make_shared<testing::FakeTimer>();
  TunnelServerOptions o;
  o.Mode = "stream";
  o.SessionTTL = 200ms;
  o.Timer = timer;
  auto ts = TunnelServer::New(o);
  auto call = start(ts);
  call.send("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  (void)call.answer();
  auto r = call.wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result, HandleResult::StartTunnel);
  ASSERT_TRUE(common::base::testing::Eventually([&] { return timer->Waiting() == 1; }));
  EXPECT_EQ(timer->Asked(), std::vector<Duration>{200ms});
  timer->Advance(199ms);
  EXPECT_EQ(timer->Waiting(), 1u);
  EXPECT_EQ(ts->SessionCount(), 1u);
  timer->Advance(1ms);
  std::vector<std::byte> b(8);
  (void)r->conn->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  auto n = RunSync(ex(), r->conn->Read(b));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(errors::EOF_())) << n.error().message();
  EXPECT_EQ(ts->SessionCount(), 0u);
}

// The session table is bounded: past 1,024 open sessions a new one is refused.
TEST(MaskServerSessions, TableIsCapped) {
  auto ts = server("stream", "");
  std::vector<NetConnPtr> tunnels;
  for (size_t i = 0; i < kMaxSessions; ++i) {
    auto call = start(ts);
    call.send("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
    (void)call.answer();
    auto r = call.wait();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->result, HandleResult::StartTunnel) << i;
    tunnels.push_back(std::move(r->conn));
  }
  EXPECT_EQ(ts->SessionCount(), kMaxSessions);
  auto call = start(ts);
  call.send("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  // The refusal comes as a plain 503 with outcome Done, and the count afterwards shows that the
  // attempt left no entry behind.
  EXPECT_TRUE(call.answer().starts_with("HTTP/1.1 503 Service Unavailable"));
  auto r = call.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, HandleResult::Done);
  EXPECT_EQ(ts->SessionCount(), kMaxSessions);
  ts->CloseAllSessions();
}

// A pull whose client went away stops reading the session at its first failed write, so the
// bytes that follow wait for the next pull instead of being read and dropped.
TEST(MaskServerSessions, PullStopsAtFirstWriteFailure) {
  TunnelServerOptions o;
  o.Mode = "stream";
  o.PullReadTimeout = 10s;
  auto ts = TunnelServer::New(o);
  auto open = start(ts);
  open.send("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  const std::string a = open.answer();
  auto r = open.wait();
  ASSERT_TRUE(r && r->result == HandleResult::StartTunnel);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a, m, std::regex("token=([A-Za-z0-9_-]{22})$")));
  auto pull = start(ts);
  pull.send("GET /stream?token=" + m[1].str() + " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_FALSE(readSome(*pull.client, 177, 2s).empty());
  (void)pull.client->Close();
  // Each write must be taken by a reader; count how many the vanished pull still takes.
  // Written again at the helper's pace, which leaves room for the reset that the first write
  // to the closed socket brings back.
  int taken = 0;
  EXPECT_TRUE(common::base::testing::Eventually([&] {
    (void)r->conn->SetWriteDeadline(std::chrono::steady_clock::now() + 150ms);
    if (!RunSync(ex(), r->conn->Write(bytes("z")))) return true;
    return ++taken >= 20;
  }));
  // A TCP write to a peer that left succeeds once more before the reset comes back.
  EXPECT_LE(taken, 3) << "the pull went on reading after its client was gone";
  ts->CloseAllSessions();
  ASSERT_TRUE(pull.wait());
}

TEST(MaskServerSessions, SingleRequestTunnel) {
  auto ts = server("stream", "");
  auto call = start(ts);
  call.send("POST /data/sync HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The client has sent no body yet, so the full 177-byte head has to arrive on the strength of
  // the request head alone.
  EXPECT_TRUE(readSome(*call.client, 177).starts_with("HTTP/1.1 200 OK\r\n")) << "head before any body byte";
  auto r = call.wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result, HandleResult::StartTunnel);
  call.send("4\r\nping\r\n");
  EXPECT_EQ(readSome(*r->conn, 4), "ping");
  // The pipe under the answer is synchronous: the write completes as the client reads.
  auto wrote = std::async(std::launch::async, [&] { return RunSync(ex(), r->conn->Write(bytes("pong"))); });
  // Nine bytes are the whole chunk around "pong": the size digit, two line ends of 2 bytes each
  // and 4 bytes of data.
  EXPECT_EQ(readSome(*call.client, 9), "4\r\npong\r\n");
  EXPECT_TRUE(wrote.get());
  call.send("0\r\n\r\n");
  std::vector<std::byte> b(4);
  auto n = RunSync(ex(), r->conn->Read(b));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(errors::EOF_()));
  (void)r->conn->Close();
  // Closing the tunnel sends the zero chunk and then closes the connection, which is what ends
  // this read.
  EXPECT_EQ(call.answer(), "0\r\n\r\n");
}

// The early-handshake hook gets the "ed" bytes, its answer rides back as "ed=", and the tunnel
// comes back wrapped and marked with the user.
TEST(MaskServerSessions, EarlyHandshakeHook) {
  auto seen = std::make_shared<std::vector<uint8_t>>();
  auto hook = std::make_shared<TunnelServerEarlyHandshake>();
  hook->Prepare = [seen](std::vector<uint8_t> early) {
    using Prepared = Result<PreparedServerEarlyHandshake>;
    if (early.size() == 1 && early[0] == 0xee) return completed(Prepared(Fail("refused")));
    seen->assign(early.begin(), early.end());
    PreparedServerEarlyHandshake p;
    p.ResponsePayload = {9, 8, 7};
    p.UserHash = "00112233445566aa";
    p.WrapConn = [](NetConnPtr& c) -> Result<NetConnPtr> { return std::move(c); };
    return completed(Prepared(std::move(p)));
  };
  TunnelServerOptions o;
  o.Mode = "stream";
  o.EarlyHandshake = hook;
  auto ts = TunnelServer::New(o);
  auto call = start(ts);
  call.send("GET /session?ed=AQID HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  const std::string a = call.answer();
  auto r = call.wait();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result, HandleResult::StartTunnel);
  EXPECT_EQ(*seen, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(std::regex_search(a, std::regex("\r\n\r\ntoken=[A-Za-z0-9_-]{22}\ned=CQgH$"))) << a;
  auto [hash, ok] = EarlyHandshakeUserHash(r->conn.get());
  EXPECT_TRUE(ok);
  EXPECT_EQ(hash, "00112233445566aa");
  auto refused = start(ts);
  refused.send("GET /session?ed=7g HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_TRUE(refused.answer().starts_with("HTTP/1.1 404 Not Found"));
  ts->CloseAllSessions();
}

}  // namespace
}  // namespace lunvo::transport::sudoku::httpmask
