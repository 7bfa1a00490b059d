/*
 * Drives ResponseHeadReader with scripted peers and checks which bytes it takes, keeps and leaves,
 * as well as what it parses. ScriptConn plays a list of pieces and errors, and RunSync runs each
 * coroutine to its result on the executor from ex(). The table covers single heads, good and bad,
 * read from a connection. The tests after it cover going on after a failed read, exact reads,
 * buffered reads and handing the parser on for the body.
 */
#include "component/http/response_head.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include <boost/beast/http/string_body.hpp>

#include "common/base/testing/testing.h"

namespace lunvo::component::http {
namespace {

using common::base::testing::InertConn;
using common::base::testing::text;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Gives its pieces in order (a piece larger than a read is cut where the read ends), an error
// where the script has one, then the end of the stream. Remaining() is what no read took.
class ScriptConn final : public InertConn<> {
public:
  using Step = std::variant<std::string, Error>;
  explicit ScriptConn(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Counts every call, also one that ends in an error or the end of the stream, so a test can
    // tell whether the reader touched the connection at all.
    ++reads;
    if (steps_.empty()) co_return Fail(errors::EOF_());
    if (auto* e = std::get_if<Error>(&steps_.front())) {
      // Copied before pop_front destroys it. A scripted error is given once; the next read goes on
      // with the step after it.
      Error err = *e;
      steps_.pop_front();
      co_return Fail(err);
    }
    auto& s = std::get<std::string>(steps_.front());
    // One read never joins two pieces, so a border between pieces is also a border between reads,
    // however large the buffer is.
    const size_t n = std::min(b.size(), s.size());
    std::memcpy(b.data(), s.data(), n);
    s.erase(0, n);
    // A used-up piece must go, or the next read would return 0 bytes, which the reader takes as
    // the end of the stream.
    if (s.empty()) steps_.pop_front();
    co_return n;
  }
  // Scripted errors still in the queue are passed over, as only bytes count here.
  std::string Remaining() const {
    std::string out;
    for (const auto& s : steps_) {
      if (auto* p = std::get_if<std::string>(&s)) out += *p;
    }
    return out;
  }
  int reads = 0;

private:
  std::deque<Step> steps_;
};

// One row of the table. code decides what is checked: 0 expects a failure described by fault and
// faultLine, any other value expects a head that matches the success fields.
struct HeadCase {
  std::string name = {};
  std::vector<std::string> pieces = {};  // what the peer sends, one read each at most
  size_t max = 4096;
  // On success:
  int code = 0;
  std::string reason = {};
  std::string statusLine = {};
  Header headers = {};
  std::string rest = {};  // bytes the reader kept past the head
  // On failure (code 0):
  std::optional<HeadFault> fault = {};  // nullopt: the stream's own error, errors::UnexpectedEOF()
  std::string faultLine = {};
};

class ResponseHeadTableTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadTableTest, MatchesTable) {
  const HeadCase& c = GetParam();
  std::vector<ScriptConn::Step> steps(c.pieces.begin(), c.pieces.end());
  ScriptConn conn(std::move(steps));
  ResponseHeadReader r(c.max);
  auto got = RunSync(ex(), r.Read(conn));
  if (c.code == 0) {
    ASSERT_FALSE(got) << "read a head that should fail";
    EXPECT_FALSE(r.Done());
    const auto f = FaultOf(got.error());
    if (!c.fault) {
      EXPECT_FALSE(f);
      EXPECT_TRUE(got.error().Is(errors::UnexpectedEOF())) << got.error().message();
      // Nothing more to check: a stream error is not kept by the reader, so the repeated call
      // below applies only to faults.
      return;
    }
    ASSERT_TRUE(f) << got.error().message();
    EXPECT_EQ(f->fault, *c.fault);
    EXPECT_EQ(f->line, c.faultLine);
    // The fault stays: a second call neither reads nor succeeds.
    const int reads = conn.reads;
    auto again = RunSync(ex(), r.Read(conn));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), got.error().message());
    EXPECT_EQ(conn.reads, reads);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(r.Head().StatusCode, c.code);
  EXPECT_EQ(r.Head().Reason, c.reason);
  EXPECT_EQ(r.Head().StatusLine, c.statusLine);
  EXPECT_EQ(r.Head().Headers, c.headers);
  EXPECT_EQ(text(r.Rest()), c.rest);
  // Everything the peer sent is either the head, kept, or still unread.
  std::string all;
  for (const auto& p : c.pieces) all += p;
  // The head's length follows from what is not in it. In BytesAfterTheHeadAreKept the peer sends
  // 35 bytes, 5 are kept ("early") and 5 stay unread ("later"), so the head is 25 bytes long and
  // its last four must be the closing CRLF CRLF.
  const size_t headLen = all.size() - c.rest.size() - conn.Remaining().size();
  EXPECT_EQ(all.substr(headLen), c.rest + conn.Remaining());
  EXPECT_EQ(all.substr(headLen - 4, 4), "\r\n\r\n");
}

const std::string kBig = "HTTP/1.1 200 OK\r\nX: ";  // 20 bytes; with "\r\n\r\n", 24 around the value

// The two rows around the bound differ by one byte. With 76 letters the head is 20 + 76 + 4 = 100
// bytes, just the bound, and "after" stays unread because no read may go past it. With 77 it is
// 101, so the buffer is full before the final LF and the reader reports TooLarge. Rows with
// neither code nor fault expect the stream to end too early. The lambda turns each name into part
// of the test's name, so names must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Http, ResponseHeadTableTest,
    ::testing::Values(
        HeadCase{.name = "Http11WithReason",
                 .pieces = {"HTTP/1.1 200 Connection established\r\n\r\n"},
                 .code = 200,
                 .reason = "Connection established",
                 .statusLine = "HTTP/1.1 200 Connection established"},
        HeadCase{.name = "Http10SwitchingProtocols",
                 .pieces = {"HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
                 .code = 101,
                 .reason = "Switching Protocols",
                 .statusLine = "HTTP/1.0 101 Switching Protocols",
                 .headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}},
        HeadCase{.name = "CodeWithoutReasonOrSpace",
                 .pieces = {"HTTP/1.1 200\r\nX: y\r\n\r\n"},
                 .code = 200,
                 .statusLine = "HTTP/1.1 200",
                 .headers = {{"X", "y"}}},
        HeadCase{.name = "EmptyReasonAfterSpace",
                 .pieces = {"HTTP/1.1 204 \r\n\r\n"},
                 .code = 204,
                 .statusLine = "HTTP/1.1 204 "},
        HeadCase{.name = "NamesKeptAsSentValuesTrimmed",
                 .pieces = {"HTTP/1.1 200 OK\r\nsec-WebSocket-accept:   abc= \r\nX-Two: 1\r\nx-two: 2\r\n\r\n"},
                 .code = 200,
                 .reason = "OK",
                 .statusLine = "HTTP/1.1 200 OK",
                 .headers = {{"sec-WebSocket-accept", "abc="}, {"X-Two", "1"}, {"x-two", "2"}}},
        HeadCase{.name = "SplitAcrossReadsEvenInsideTheEmptyLine",
                 .pieces = {"HTT", "P/1.1 101 Swi", "tching Protocols\r", "\nUpgr", "ade: websocket\r\n\r", "\n"},
                 .code = 101,
                 .reason = "Switching Protocols",
                 .statusLine = "HTTP/1.1 101 Switching Protocols",
                 .headers = {{"Upgrade", "websocket"}}},
        HeadCase{.name = "BytesAfterTheHeadAreKept",
                 .pieces = {"HTTP/1.0 200 OK\r\nX: y\r\n\r\nearly", "later"},
                 .code = 200,
                 .reason = "OK",
                 .statusLine = "HTTP/1.0 200 OK",
                 .headers = {{"X", "y"}},
                 .rest = "early"},
        HeadCase{.name = "ExactlyAtTheBound",
                 .pieces = {kBig + std::string(100 - 24, 'a') + "\r\n\r\nafter"},
                 .max = 100,
                 .code = 200,
                 .reason = "OK",
                 .statusLine = "HTTP/1.1 200 OK",
                 .headers = {{"X", std::string(100 - 24, 'a')}}},
        HeadCase{.name = "OneByteOverTheBound",
                 .pieces = {kBig + std::string(101 - 24, 'a') + "\r\n\r\n"},
                 .max = 100,
                 .fault = HeadFault::TooLarge},
        HeadCase{.name = "NoEndWithinTheBound", .pieces = {kBig, std::string(5000, 'a')}, .fault = HeadFault::TooLarge},
        HeadCase{.name = "EndsInsideTheHead", .pieces = {"HTTP/1.1 200 OK\r\n"}},
        HeadCase{.name = "EndsBeforeAnything", .pieces = {}},
        HeadCase{.name = "NotHttp",
                 .pieces = {"SSH-2.0-OpenSSH\r\n\r\n"},
                 .fault = HeadFault::BadStatusLine,
                 .faultLine = "SSH-2.0-OpenSSH"},
        HeadCase{.name = "UnknownVersion",
                 .pieces = {"HTTP/2.0 200 OK\r\n\r\n"},
                 .fault = HeadFault::BadStatusLine,
                 .faultLine = "HTTP/2.0 200 OK"},
        HeadCase{.name = "CodeNotDigits",
                 .pieces = {"HTTP/1.1 2x0 OK\r\n\r\n"},
                 .fault = HeadFault::BadStatusCode,
                 .faultLine = "HTTP/1.1 2x0 OK"},
        HeadCase{.name = "CodeTooShort",
                 .pieces = {"HTTP/1.1 20 OK\r\n\r\n"},
                 .fault = HeadFault::BadStatusCode,
                 .faultLine = "HTTP/1.1 20 OK"},
        HeadCase{.name = "HeaderWithoutColon",
                 .pieces = {"HTTP/1.1 200 OK\r\nGood: 1\r\nBad line\r\n\r\n"},
                 .fault = HeadFault::BadField,
                 .faultLine = "Bad line"},
        HeadCase{.name = "HeaderAfterReasonlessLine",
                 .pieces = {"HTTP/1.1 200\r\nBad line\r\n\r\n"},
                 .fault = HeadFault::BadField,
                 .faultLine = "Bad line"}),
    [](const auto& info) { return info.param.name; });

// A read that fails inside the head (a deadline, a lost race) keeps what came: the next call
// goes on and the head comes out whole.
TEST(ResponseHeadReaderTest, AFailedReadInsideTheHeadKeepsWhatCame) {
  // The error sits in the middle of a header value, so the second call succeeds only if "w" was
  // kept and "ebsocket" is appended to it. The first result must be the stream's error unchanged
  // and carry no fault.
  ScriptConn conn({std::string("HTTP/1.1 101 Switching\r\nUpgrade: w"), errors::DeadlineExceeded(),
                   std::string("ebsocket\r\n\r\ndata")});
  ResponseHeadReader r(4096);
  auto first = RunSync(ex(), r.Read(conn));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(errors::DeadlineExceeded()));
  EXPECT_FALSE(FaultOf(first.error()));
  auto second = RunSync(ex(), r.Read(conn));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(r.Head().Get("upgrade"), "websocket");
  EXPECT_EQ(text(r.Rest()), "data");
}

// A connection that cannot take bytes back: not one byte past the head is read.
TEST(ResponseHeadReaderTest, ExactReadsStopAtTheHeadsEnd) {
  // The last two values look like more of the head's end, so a reader that matched the end too
  // late or asked for too much would swallow them.
  for (const std::string& after : {std::string("data"), std::string("\r\n\r\n"), std::string("\n")}) {
    SCOPED_TRACE(after);
    ScriptConn conn({"HTTP/1.1 200 OK\r\nA: b\r\n\r\n" + after});
    ResponseHeadReader r(4096);
    // The reads here ask for 4, 4, 4, 4, 3, 4 and 2 bytes. After 16 bytes the buffer ends in CR,
    // so three more could finish the head; after 23 it ends in CR LF, so two could. That makes 25,
    // exactly the head, and what follows is never requested.
    auto got = RunSync(ex(), r.ReadExact(conn));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(r.Head().Get("A"), "b");
    EXPECT_TRUE(r.Rest().empty());
    EXPECT_EQ(conn.Remaining(), after);
  }
}

// From a buffered reader only the head's bytes are taken, also when the head is larger than
// the reader's buffer; what follows is read from it afterwards.
TEST(ResponseHeadReaderTest, BufferedReaderKeepsWhatFollowsTheHead) {
  // Three times the buffered reader's own size, so the head has to be put together over several
  // rounds of Peek and Consume. The bound given to the head reader must still exceed the whole
  // head.
  const std::string value(3 * common::net::BufReader::kSize, 'v');
  ScriptConn conn({"HTTP/1.1 101 Switching Protocols\r\nLong: " + value + "\r\n\r\nframe", std::string("more")});
  common::net::BufReader br(conn);
  ResponseHeadReader r(64 * 1024);
  auto got = RunSync(ex(), r.Read(br));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(r.Head().Get("long"), value);
  EXPECT_TRUE(r.Rest().empty());
  std::string after;
  std::array<std::byte, 64> buf{};
  // "framemore" is 9 bytes from two pieces, and one read may give only part of them. The ASSERT
  // inside ends the loop if the stream fails first.
  while (after.size() < 9) {
    auto n = RunSync(ex(), br.Read(buf));
    ASSERT_TRUE(n) << n.error().message();
    after += text(std::span(buf).first(*n));
  }
  EXPECT_EQ(after, "framemore");
}

TEST(ResponseHeadReaderTest, BufferedReaderBoundAndEnd) {
  {
    // 220 bytes without an empty line against a bound of 100: the fault comes from the bound, not
    // from the stream's end.
    ScriptConn conn({kBig + std::string(200, 'a')});
    common::net::BufReader br(conn);
    ResponseHeadReader r(100);
    auto got = RunSync(ex(), r.Read(br));
    ASSERT_FALSE(got);
    ASSERT_TRUE(FaultOf(got.error()));
    EXPECT_EQ(FaultOf(got.error())->fault, HeadFault::TooLarge);
  }
  {
    // 18 bytes and then the end of the stream, well within the bound, so the buffered path has to
    // turn the end into UnexpectedEOF as the connection path does.
    ScriptConn conn({std::string("HTTP/1.1 200 OK\r\nX")});
    common::net::BufReader br(conn);
    ResponseHeadReader r(100);
    auto got = RunSync(ex(), r.Read(br));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errors::UnexpectedEOF())) << got.error().message();
  }
}

// A caller that wants the body goes on with Beast's parser: the bytes kept past the head are
// the body's first bytes, the connection gives the rest.
Task<Result<std::string>> readBody(NetConn& conn, ResponseHeadReader& r) {
  if (auto h = co_await r.Read(conn); !h) co_return Fail(h.error());
  namespace bh = boost::beast::http;
  // Moving the parser carries over the parsed header and options such as skip, and changes only
  // the body type. r.BodyParser() must not be used afterwards; r.Head() and the kept bytes are
  // separate and remain.
  bh::response_parser<bh::string_body> p(std::move(r.BodyParser()));
  // The head reader turned this off; with it on, one put can go through several parts of the body,
  // such as a chunk's size line and its data.
  p.eager(true);
  std::vector<std::byte> pending = r.TakeRest();
  std::array<std::byte, 7> buf{};
  while (!p.is_done()) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      const size_t used = p.put(asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(pending.begin(), pending.begin() + long(used));
      // need_more is no failure: the bytes not used stay in pending until a read adds to them.
      if (ec && ec != bh::error::need_more) co_return Failf("body: {}", ec.message());
      if (p.is_done()) break;
      // While put makes progress and bytes are left, it is called again before reading, because
      // the connection may have nothing more to give.
      if (used > 0 && !pending.empty() && !ec) continue;
    }
    // With a buffer of 7 bytes, longer pieces arrive in several reads, which also cuts chunk lines
    // at odd places.
    auto n = co_await conn.Read(buf);
    if (!n) {
      if (!n.error().Is(errors::EOF_())) co_return Fail(n.error());
      boost::system::error_code ec;
      // The end of the stream is what finishes a body with neither a length nor chunks; if a
      // length or a last chunk is still outstanding, Beast reports an error here.
      p.put_eof(ec);
      if (ec) co_return Failf("body: {}", ec.message());
      break;
    }
    // Appended behind the unused bytes, so the parser sees the body in the order it was sent.
    pending.insert(pending.end(), buf.begin(), buf.begin() + long(*n));
  }
  co_return std::move(p.get().body());
}

// One case for each way a body's end is known: a length, chunks, the end of the stream, and a
// status that has no body. In the first, 5 of the 11 bytes arrive with the head and come out of
// TakeRest(), and the other 6 come from the connection.
TEST(ResponseHeadReaderTest, TheCallerReadsTheBodyAfterTheHead) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {"ContentLengthPartlyInTheHeadsRead", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", " world"}, "hello world"},
      {"Chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n6\r\n world\r\n0\r\n\r\n"},
       "hello world"},
      {"UntilTheEnd", {"HTTP/1.0 200 OK\r\n\r\nto the ", "end"}, "to the end"},
      {"NoContent", {"HTTP/1.1 204 No Content\r\n\r\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptConn::Step> steps(c.pieces.begin(), c.pieces.end());
    ScriptConn conn(std::move(steps));
    ResponseHeadReader r(4096);
    auto body = RunSync(ex(), readBody(conn, r));
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, c.body);
    EXPECT_EQ(conn.Remaining(), "");
  }
}

TEST(ResponseHeadReaderTest, HeadAnswerHasNoBodyWhateverItsLength) {
  ScriptConn conn({std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")});
  ResponseHeadReader r(4096);
  // Has to be set before the head is parsed, because Beast decides at the end of the header
  // whether a body follows. Without it the parser would wait for 5 bytes, and the end of the
  // stream would make readBody fail.
  r.BodyParser().skip(true);
  auto body = RunSync(ex(), readBody(conn, r));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "");
  EXPECT_EQ(r.Head().Get("content-length"), "5");
}

}  // namespace
}  // namespace lunvo::component::http
