// The server handler's answers to requests that do not fit, sent as raw HTTP/1.1.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/base/testing/testing.h"
#include "transport/xhttp/conn.h"
#include "transport/xhttp/xhttp_testing.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace testing;

const std::string kPad = "Referer: https://h/x/?x_padding=" + std::string(100, 'X') + "\r\n";

std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string bodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

TEST(XhttpServer, AnswersTable) {
  struct Case {
    const char* name;
    std::string mode, host, request;
    std::string status, body;  // body "" : not checked
  };
  const std::string post = "Content-Length: 0\r\n";
  const Case cases[] = {
      {"host_in_capitals_with_port", "auto", "example.com",
       "OPTIONS /x/ HTTP/1.1\r\nHost: EXAMPLE.com:8443\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"other_host", "auto", "example.com", "OPTIONS /x/ HTTP/1.1\r\nHost: other.com\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"path_xy_outside", "auto", "", "OPTIONS /xy HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"path_x_outside", "auto", "", "OPTIONS /x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"no_padding", "auto", "", "POST /x/abc HTTP/1.1\r\nHost: h\r\n" + post + "\r\n", "HTTP/1.1 400 Bad Request",
       "invalid xpadding\n"},
      {"short_padding", "auto", "",
       "POST /x/abc HTTP/1.1\r\nHost: h\r\nReferer: https://h/x/?x_padding=XX\r\n" + post + "\r\n",
       "HTTP/1.1 400 Bad Request", "invalid xpadding\n"},
      {"get_without_session_auto", "auto", "", "GET /x/ HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n", "HTTP/1.1 404 Not Found", ""},
      {"get_without_session_one", "stream-one", "", "GET /x/ HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n",
       "HTTP/1.1 404 Not Found", ""},
      {"packet_up_post_without_session", "packet-up", "", "POST /x/ HTTP/1.1\r\nHost: h\r\n" + kPad + post + "\r\n",
       "HTTP/1.1 404 Not Found", ""},
      {"get_with_seq", "auto", "", "GET /x/abc/1 HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n", "HTTP/1.1 404 Not Found", ""},
      {"seq_with_sign", "auto", "", "POST /x/abc/+1 HTTP/1.1\r\nHost: h\r\n" + kPad + post + "\r\n",
       "HTTP/1.1 400 Bad Request", "invalid xhttp seq\n"},
      {"seq_with_letter", "auto", "", "POST /x/abc/1a HTTP/1.1\r\nHost: h\r\n" + kPad + post + "\r\n",
       "HTTP/1.1 400 Bad Request", "invalid xhttp seq\n"},
      {"declared_too_large", "auto", "",
       "POST /x/abc/0 HTTP/1.1\r\nHost: h\r\n" + kPad + "Content-Length: 1000001\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large",
       "body too large\n"},
      {"bad_header_base64", "auto", "", "POST /x/abc/0 HTTP/1.1\r\nHost: h\r\n" + kPad + "D-0: a*b\r\n" + post + "\r\n",
       "HTTP/1.1 400 Bad Request", "invalid base64 in header's payload\n"},
      {"bad_cookie_base64", "auto", "", "POST /x/abc/0 HTTP/1.1\r\nHost: h\r\n" + kPad + "Cookie: d_0=%%\r\n" + post + "\r\n",
       "HTTP/1.1 400 Bad Request", "invalid base64 in cookies' payload\n"},
      {"packet_ok", "auto", "", "POST /x/abc/0 HTTP/1.1\r\nHost: h\r\n" + kPad + "Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Path = "/x";
    cfg.UplinkDataKey = "d";
    cfg.Mode = c.mode;
    cfg.Host = c.host;
    Server srv(cfg, false);
    auto answer = RunSync(DefaultRuntime().executor(), rawExchange(srv.port, c.request));
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(answer), c.body);
    }
  }
}

}  // namespace
}  // namespace lunvo::transport::xhttp

namespace lunvo::transport::xhttp {
namespace {

using namespace testing;

Task<Result<NetConnPtr>> openWith(uint16_t port, std::string request) {
  auto c = co_await tcpDial(port);
  if (!c) co_return Fail(c.error());
  auto w = co_await (*c)->Write(std::as_bytes(std::span(request)));
  if (!w) co_return Fail(w.error());
  co_return std::move(*c);
}

// Reads until want appears in what came (or 5 s pass); gives all that came.
Task<std::string> readUntil(NetConn* c, std::string want) {
  (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::string out;
  std::vector<std::byte> buf(4096);
  while (out.find(want) == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

TEST(XhttpServer, SecondStreamUpUploadOfASessionIsRefused) {
  Config cfg;
  cfg.Path = "/x";
  Server srv(cfg, false);
  const std::string head = "POST /x/sess HTTP/1.1\r\nHost: h\r\n" + kPad + "Transfer-Encoding: chunked\r\n\r\n";
  auto first = RunSync(DefaultRuntime().executor(), openWith(srv.port, head));
  ASSERT_TRUE(first) << first.error().message();
  auto answer = RunSync(DefaultRuntime().executor(), readUntil(first->get(), "\r\n\r\n"));
  EXPECT_EQ(statusOf(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Content-Type: text/event-stream"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_NE(answer.find("X-Padding: "), std::string::npos);
  auto second = RunSync(DefaultRuntime().executor(), rawExchange(srv.port, head + "0\r\n\r\n"));
  EXPECT_EQ(statusOf(second), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(bodyOf(second), "uploadQueue.reader already exists\n");
  EXPECT_EQ(srv.st->handler->SessionCount(), 1u);
  (void)(*first)->Close();
}

TEST(XhttpServer, AutoPacketPayloadIsHeaderPartThenBodyPart) {
  Config cfg;
  cfg.Path = "/x";
  cfg.UplinkDataKey = "d";
  Server srv(cfg, false);
  // "head" in base64url pieces, then "tail" in the body; the download echoes what the session
  // reads back to us.
  const std::string post = "POST /x/s1/0 HTTP/1.1\r\nHost: h\r\n" + kPad + "D-0: aGV\r\nD-1: hZA\r\nContent-Length: 4\r\n\r\ntail";
  auto posted = RunSync(DefaultRuntime().executor(), rawExchange(srv.port, post));
  EXPECT_EQ(statusOf(posted), "HTTP/1.1 200 OK");
  auto down = RunSync(DefaultRuntime().executor(), openWith(srv.port, "GET /x/s1 HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n"));
  ASSERT_TRUE(down) << down.error().message();
  auto got = RunSync(DefaultRuntime().executor(), readUntil(down->get(), "headtail"));
  EXPECT_NE(got.find("\r\n8\r\nheadtail\r\n"), std::string::npos) << got;
  (void)(*down)->Close();
}

}  // namespace
}  // namespace lunvo::transport::xhttp

namespace lunvo::transport::xhttp {
namespace {

using namespace testing;

std::string postOf(const std::string& id, int seq, size_t n, char fill) {
  return "POST /x/" + id + "/" + std::to_string(seq) + " HTTP/1.1\r\nHost: h\r\n" + kPad +
         "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, fill);
}

TEST(XhttpServer, SessionWithoutDownloadIsRemovedAfterTheWait) {
  Config cfg;
  cfg.Path = "/x";
  Server srv(cfg, false);
  srv.st->handler->SetSessionWaitForTest(300ms);
  // A GET with a sequence number is answered 404, but its session is made all the same.
  auto answer = RunSync(DefaultRuntime().executor(), rawExchange(srv.port, "GET /x/lone/3 HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n"));
  EXPECT_EQ(statusOf(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(srv.st->handler->SessionCount(), 1u);
  // A session whose download came stays past the wait.
  auto down = RunSync(DefaultRuntime().executor(), openWith(srv.port, "GET /x/kept HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n"));
  ASSERT_TRUE(down);
  auto head = RunSync(DefaultRuntime().executor(), readUntil(down->get(), "\r\n\r\n"));
  EXPECT_EQ(statusOf(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(srv.st->handler->SessionCount(), 2u);
  // A second lone session, made after the kept one: its removal proves the kept one's wait
  // passed too.
  answer = RunSync(DefaultRuntime().executor(), rawExchange(srv.port, "GET /x/later/3 HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n"));
  EXPECT_EQ(statusOf(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(srv.st->handler->SessionCount(), 3u);
  EXPECT_TRUE(common::base::testing::Eventually([&] { return srv.st->handler->SessionCount() == 1; }));
  // The one left is the kept session: a post to it comes back through its download.
  EXPECT_EQ(statusOf(RunSync(DefaultRuntime().executor(), rawExchange(srv.port, postOf("kept", 0, 3, 'k')))),
            "HTTP/1.1 200 OK");
  auto echoed = RunSync(DefaultRuntime().executor(), readUntil(down->get(), "kkk"));
  EXPECT_NE(echoed.find("kkk"), std::string::npos);
  EXPECT_EQ(srv.st->handler->SessionCount(), 1u);
  // Closing the download ends its session.
  (void)(*down)->Close();
  EXPECT_TRUE(common::base::testing::Eventually([&] { return srv.st->handler->SessionCount() == 0; }));
}


// Whether the answer to a request on c comes within d (it is read into *answer).
bool answeredWithin(NetConn* c, std::chrono::steady_clock::duration d, std::string* answer) {
  (void)c->SetReadDeadline(std::chrono::steady_clock::now() + d);
  std::vector<std::byte> buf(4096);
  auto n = RunSync(DefaultRuntime().executor(), c->Read(buf));
  if (!n) return false;
  answer->assign(reinterpret_cast<const char*>(buf.data()), *n);
  return true;
}

// A session's queue takes room for a post before its body is read: past the byte bound a post
// waits unread (the one the reader needs next always goes in), and goes in once the reader
// has taken what came before.
TEST(XhttpServer, PostsPastTheByteBoundWaitUntilTheReaderTakesRoom) {
  Config cfg;
  cfg.Path = "/x";
  Server srv(cfg, false, ServerLimits{.MaxBufferedBytes = 1000});
  auto ex = DefaultRuntime().executor();
  auto one = RunSync(ex, rawExchange(srv.port, postOf("s", 1, 600, 'b')));
  EXPECT_EQ(statusOf(one), "HTTP/1.1 200 OK");
  auto two = RunSync(ex, openWith(srv.port, postOf("s", 2, 600, 'c')));
  ASSERT_TRUE(two);
  std::string answer;
  EXPECT_FALSE(answeredWithin(two->get(), 300ms, &answer)) << "past the bound: " << answer;
  EXPECT_EQ(srv.st->handler->BufferedBytesForTest("s"), 600) << "the waiting post holds nothing";
  auto zero = RunSync(ex, rawExchange(srv.port, postOf("s", 0, 600, 'a')));
  EXPECT_EQ(statusOf(zero), "HTTP/1.1 200 OK") << "the next in order always goes in";
  EXPECT_EQ(srv.st->handler->BufferedBytesForTest("s"), 1200);
  // The download's reader takes 0 and 1; the waiting post then goes in and is read too.
  auto down = RunSync(ex, openWith(srv.port, "GET /x/s HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n"));
  ASSERT_TRUE(down);
  ASSERT_TRUE(answeredWithin(two->get(), 5s, &answer));
  EXPECT_EQ(statusOf(answer), "HTTP/1.1 200 OK");
  auto got = RunSync(ex, readUntil(down->get(), std::string(600, 'c')));
  EXPECT_NE(got.find(std::string(600, 'a')), std::string::npos);
  EXPECT_LT(got.find(std::string(600, 'b')), got.find(std::string(600, 'c')));
  (void)(*two)->Close();
  (void)(*down)->Close();
}

// Sessions and stream-one connections not yet accepted count against the bound. A new one past
// it ends the oldest still waiting, so clients that never authenticate cannot keep a new client
// out; requests of a session that exists are served without ending anything.
TEST(XhttpServer, NewSessionsPastTheBoundEndTheOldestInProgress) {
  Config cfg;
  cfg.Path = "/x";
  Server srv(cfg, false, ServerLimits{.MaxInProgress = 2});
  srv.st->handler->SetSessionWaitForTest(1500ms);
  auto ex = DefaultRuntime().executor();
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(statusOf(RunSync(ex, rawExchange(srv.port, postOf(id, 0, 3, 'x')))), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(srv.st->handler->InProgressCount(), 2u);
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> present, gone;  // sessions after the request
    bool stillOpen;  // the request's own session outlives its answer (a stream-one ends with it)
  };
  const Case cases[] = {
      {"existing_session_ends_nothing", postOf("a", 1, 3, 'y'), {"a", "b"}, {}, true},
      {"new_session_ends_the_oldest", postOf("c", 0, 3, 'x'), {"b", "c"}, {"a"}, true},
      {"stream_one_ends_the_next_oldest", "POST /x/ HTTP/1.1\r\nHost: h\r\n" + kPad + "Content-Length: 0\r\n\r\n",
       {"c"}, {"a", "b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = RunSync(ex, rawExchange(srv.port, c.request));
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200 OK") << answer;
    for (const auto& id : c.present) EXPECT_GE(srv.st->handler->BufferedBytesForTest(id), 0) << id;
    for (const auto& id : c.gone) EXPECT_EQ(srv.st->handler->BufferedBytesForTest(id), -1) << id;
    if (c.stillOpen) {
      EXPECT_EQ(srv.st->handler->InProgressCount(), 2u);
    } else {
      EXPECT_LE(srv.st->handler->InProgressCount(), 2u);
    }
  }
  (void)common::base::testing::Eventually([&] { return srv.st->handler->InProgressCount() == 0; });
  EXPECT_EQ(srv.st->handler->InProgressCount(), 0u) << "removed sessions count no more";
  EXPECT_EQ(statusOf(RunSync(ex, rawExchange(srv.port, postOf("c", 0, 3, 'x')))), "HTTP/1.1 200 OK");
}


// A reader with nothing to give until its queue closes.
class QueueSide final : public StreamReader, public StreamWriter {
public:
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return q_.Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return q_.Close(); }

private:
  UploadQueue q_{30};
};

// The deadline the server gives a connection it hands on closes it when it comes, and clearing
// it (as the inbound does once it accepted the client) tells the handler so, once.
TEST(XhttpConn, DeadlineClosesTheConnectionAndClearingItIsReported) {
  auto ex = DefaultRuntime().IoExecutors().front();
  auto side = std::make_shared<QueueSide>();
  Conn conn(side, side, nullptr, ex);
  int cleared = 0;
  conn.SetOnDeadlineCleared([&cleared] { ++cleared; });
  ASSERT_TRUE(conn.SetDeadline(std::chrono::steady_clock::now() + 100ms));
  auto read = [](Conn* c) -> Task<bool> {
    std::array<std::byte, 8> b{};
    auto r = co_await c->Read(b);
    co_return !r;
  };
  auto f = asio::co_spawn(ex, read(&conn), asio::use_future);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the deadline never closed the connection";
  EXPECT_TRUE(f.get());
  EXPECT_EQ(cleared, 0);

  auto side2 = std::make_shared<QueueSide>();
  Conn kept(side2, side2, nullptr, ex);
  kept.SetOnDeadlineCleared([&cleared] { ++cleared; });
  ASSERT_TRUE(kept.SetDeadline(std::chrono::steady_clock::now() + 100ms));
  ASSERT_TRUE(kept.SetDeadline(kNoDeadline));
  ASSERT_TRUE(kept.SetDeadline(kNoDeadline));
  EXPECT_EQ(cleared, 1);
  auto g = asio::co_spawn(ex, read(&kept), asio::use_future);
  EXPECT_EQ(g.wait_for(300ms), std::future_status::timeout) << "a cleared deadline closes nothing";
  (void)kept.Close();
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
}


// A download whose connection moves nothing either way ends at the idle deadline; one that
// carries bytes in time does not.
TEST(XhttpServer, IdleDownloadEndsAtTheIdleDeadline) {
  Config cfg;
  cfg.Path = "/x";
  Server srv(cfg, false, ServerLimits{.IdleTimeout = 1s});
  auto ex = DefaultRuntime().executor();
  auto down = RunSync(ex, openWith(srv.port, "GET /x/quiet HTTP/1.1\r\nHost: h\r\n" + kPad + "\r\n"));
  ASSERT_TRUE(down);
  auto head = RunSync(ex, readUntil(down->get(), "\r\n\r\n"));
  EXPECT_EQ(statusOf(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(srv.st->handler->SessionCount(), 1u);
  // Bytes in time keep it: each post is echoed back through the download.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statusOf(RunSync(ex, rawExchange(srv.port, postOf("quiet", i, 3, char('a' + i))))), "HTTP/1.1 200 OK");
    auto got = RunSync(ex, readUntil(down->get(), std::string(3, char('a' + i))));
    EXPECT_NE(got.find(std::string(3, char('a' + i))), std::string::npos);
    std::this_thread::sleep_for(200ms);  // pacing under the idle deadline, not synchronisation
  }
  EXPECT_EQ(srv.st->handler->SessionCount(), 1u) << "a session moving bytes is not idle";
  auto rest = RunSync(ex, readUntil(down->get(), "0\r\n\r\n"));
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the idle download was not ended";
  (void)common::base::testing::Eventually([&] { return srv.st->handler->SessionCount() == 0; });
  EXPECT_EQ(srv.st->handler->SessionCount(), 0u);
  (void)(*down)->Close();
}

}  // namespace
}  // namespace lunvo::transport::xhttp
