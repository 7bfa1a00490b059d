#include "dns/doh.h"

#include <thread>

#include <gtest/gtest.h>

#include "dns/fake_client_test.h"
#include "dns/peers_test.h"
#include "dns/util.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;
using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;

class DoHTest : public ::testing::Test {
protected:
  Runtime rt{4};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  std::shared_ptr<DnsOverHTTPS> client(const std::string& url, Params p = {}) {
    auto c = NewDoHClient(url, nullptr, false, p, nullptr, "");
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
};

TEST_F(DoHTest, AgainstDnsdist) {
  auto d = StartDnsdist();
  ASSERT_NE(d.http_port, 0) << "dnsdist did not start";
  struct Case {
    std::string url;
    Params params;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(d.http_port) + "/dns-query", {}},
      {"https://127.0.0.1:" + std::to_string(d.https_port) + "/dns-query", {{"skip-cert-verify", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto doh = client(c.url, c.params);
    for (int i = 0; i < 2; ++i) {
      auto q = Query("a.example", type::A);
      q->hdr.id = 0x1234;
      auto r = run(doh->ExchangeContext(Context{}, q));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)->hdr.id, 0x1234) << "the caller's id comes back";
      EXPECT_EQ(q->hdr.id, 0x1234) << "the caller's query is untouched";
      EXPECT_EQ(MsgToIP(**r), (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")}));
    }
    EXPECT_EQ(doh->ClientsMadeForTest(), 1) << "one client serves consecutive queries";
    EXPECT_EQ(doh->UsedH2ForTest(), c.url.starts_with("https")) << "h2 is chosen by ALPN over TLS";
  }
  auto strict = client("https://127.0.0.1:" + std::to_string(d.https_port) + "/dns-query");
  EXPECT_FALSE(run(strict->ExchangeContext(Context{}, Query("a.example", type::A)))) << "unknown root accepted";
}

TEST_F(DoHTest, HttpTwoAgainstUnbound) {
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  auto doh = client("https://127.0.0.1:" + std::to_string(u.https_port) + "/dns-query", {{"skip-cert-verify", "true"}});
  for (const char* name : {"a.example", "b.example", "a.example"}) {
    auto q = Query(name, type::A);
    auto r = run(doh->ExchangeContext(Context{}, q));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->hdr.id, q->hdr.id);
    EXPECT_EQ(MsgToIP(**r).size(), 1u);
  }
  EXPECT_TRUE(doh->UsedH2ForTest());
  EXPECT_EQ(doh->ClientsMadeForTest(), 1);
  // Concurrent questions each take a connection of their own from the transport.
  auto h1 = client("https://127.0.0.1:" + std::to_string(u.https_port) + "/dns-query", {{"skip-cert-verify", "true"}});
  auto many = [](std::shared_ptr<DnsOverHTTPS> c) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<bool>>(ex, 8);
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(ex, [](std::shared_ptr<DnsOverHTTPS> c, std::shared_ptr<Channel<bool>> done) -> Task<void> {
        auto r = co_await c->ExchangeContext(Context{}, Query("b.example", type::A));
        done->try_send(error_code{}, bool(r));
      }(c, done), logOnError);
    }
    int ok = 0;
    for (int i = 0; i < 6; ++i) {
      auto [ec, good] = co_await done->async_receive(use_result);
      ok += !ec && good;
    }
    co_return ok;
  };
  EXPECT_EQ(run(many(h1)), 6) << "concurrent questions over the HTTP/2 transport";
}

TEST_F(DoHTest, StatusErrorResetsTheClient) {
  auto d = StartDnsdist();
  ASSERT_NE(d.http_port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(d.http_port) + "/other";
  auto doh = client(url);
  auto r = run(doh->ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected status 200, got 404 from " + url + " (resErr:<nil>)");
  EXPECT_EQ(doh->ClientsMadeForTest(), 2) << "the failed client was replaced";
  (void)run(doh->ExchangeContext(Context{}, Query("a.example", type::A)));
  EXPECT_EQ(doh->ClientsMadeForTest(), 3);
}

std::vector<uint8_t> base64urlDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = val(c);
    if (v < 0) return {};
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// A one-request HTTP server that records the request and answers the DNS query it carries
// (with the id it received, or another one when asked).
struct RecordingServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string request;
  uint16_t reply_id_offset = 0;
  std::thread th;
  uint16_t Port() { return acc.local_endpoint().port(); }
  void Start() {
    th = std::thread([this] {
      asio::ip::tcp::socket s(io);
      acc.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const size_t at = request.find("?dns=") + 5;
      const size_t end = request.find(' ', at);
      auto q = Unpack(base64urlDecode(request.substr(at, end - at)));
      Msg r = q ? Reply(*q, {A(*q, "7.7.7.7")}) : Msg{};
      r.hdr.id = static_cast<uint16_t>(r.hdr.id + reply_id_offset);
      auto body = *Pack(r);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      asio::write(s, asio::buffer(head));
      asio::write(s, asio::buffer(body));
    });
  }
  ~RecordingServer() {
    if (th.joinable()) th.join();
  }
};

TEST_F(DoHTest, RequestShape) {
  RecordingServer srv;
  srv.Start();
  const std::string url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(srv.Port()) + "/q";
  auto doh = client(url);
  EXPECT_EQ(doh->Address(), "http://us%40er:xxxxx@127.0.0.1:" + std::to_string(srv.Port()) + "/q");
  auto q = Query("a.example", type::A);
  q->hdr.id = 0xbeef;
  auto r = run(doh->ExchangeContext(Context{}, q));
  srv.th.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->hdr.id, 0xbeef);
  EXPECT_TRUE(srv.request.starts_with("GET /q?dns=")) << srv.request;
  EXPECT_NE(srv.request.find("\r\nAccept: application/dns-message\r\n"), std::string::npos);
  EXPECT_EQ(srv.request.find("User-Agent"), std::string::npos) << "no user agent is sent";
  // "us@er:p:ss" in basic authorization.
  EXPECT_NE(srv.request.find("\r\nAuthorization: Basic dXNAZXI6cDpzcw==\r\n"), std::string::npos) << srv.request;
  const size_t at = srv.request.find("?dns=") + 5;
  auto sent = Unpack(base64urlDecode(srv.request.substr(at, srv.request.find(' ', at) - at)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->hdr.id, 0) << "id 0 on the wire";
  EXPECT_EQ(sent->question, q->question);
}

TEST_F(DoHTest, ForeignIdIsRefused) {
  RecordingServer srv;
  srv.reply_id_offset = 1;
  srv.Start();
  auto doh = client("http://127.0.0.1:" + std::to_string(srv.Port()) + "/q");
  auto r = run(doh->ExchangeContext(Context{}, Query("a.example", type::A)));
  srv.th.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("id mismatch")) << r.error().message();
  EXPECT_EQ(doh->ClientsMadeForTest(), 2) << "the client is reset";
}

TEST(DoHText, Base64URLAndRedaction) {
  EXPECT_EQ(Base64URL(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(Base64URL(std::vector<uint8_t>{0xfb, 0xef, 0xbe}), "----");
  EXPECT_EQ(Base64URL(std::vector<uint8_t>{}), "");
  EXPECT_EQ(RedactURL("https://u:secret@h/p"), "https://u:xxxxx@h/p");
  EXPECT_EQ(RedactURL("https://u@h/p"), "https://u@h/p");
  EXPECT_EQ(RedactURL("https://h/p?x=a@b"), "https://h/p?x=a@b");
}

TEST_F(DoHTest, OnlyHttp3AllowedFails) {
  auto doh = client("https://127.0.0.1:1/dns-query", {{"h3", "true"}});
  auto r = run(doh->ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("HTTP1/1 and HTTP2 are not supported by this upstream"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace lunvo::dns
