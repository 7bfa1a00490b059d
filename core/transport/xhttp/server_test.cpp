// The server handler's answers to requests that do not fit, sent as raw HTTP/1.1.
#include <gtest/gtest.h>

#include <thread>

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
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(srv.st->handler->SessionCount(), 1u);
  // Closing the download ends its session.
  (void)(*down)->Close();
  for (int i = 0; i < 100 && srv.st->handler->SessionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.st->handler->SessionCount(), 0u);
}

}  // namespace
}  // namespace lunvo::transport::xhttp
