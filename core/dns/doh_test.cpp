#include "dns/doh.h"

#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "component/ca/config.h"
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

// A TCP relay in front of a server that counts the connections it accepts. Frozen, it holds
// the server's bytes back until thawed: a connection that went silent.
class CountingRelay {
public:
  CountingRelay(Runtime& rt, uint16_t target) : st_(std::make_shared<State>(rt.io())) {
    st_->target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), target);
    st_->acceptor.open(asio::ip::tcp::v4());
    st_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    st_->acceptor.listen();
    asio::co_spawn(rt.executor(), acceptLoop(st_), logOnError);
  }
  // Sockets are shut, not closed: their tasks may be waiting on them on other threads, and the
  // last task to let go closes them.
  ~CountingRelay() {
    std::lock_guard lk(st_->mu);
    ::shutdown(st_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& s : st_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  uint16_t Port() const { return st_->acceptor.local_endpoint().port(); }
  int Accepted() const { return st_->accepted.load(); }
  void Freeze(bool v) { st_->frozen = v; }

private:
  using Socket = asio::ip::tcp::socket;
  struct State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::endpoint target;
    std::atomic<int> accepted{0};
    std::atomic<bool> frozen{false};
    std::mutex mu;
    std::vector<std::shared_ptr<Socket>> sockets;  // guarded by mu
  };
  static Task<void> pipe(std::shared_ptr<State> st, std::shared_ptr<Socket> from, std::shared_ptr<Socket> to,
                         bool from_server) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use_result);
      if (ec) break;
      while (from_server && st->frozen) {
        asio::steady_timer t(from->get_executor(), std::chrono::milliseconds(10));
        (void)co_await t.async_wait(use_result);
      }
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use_result);
      if (wec) break;
    }
    ::shutdown(from->native_handle(), SHUT_RDWR);
    ::shutdown(to->native_handle(), SHUT_RDWR);
  }
  static Task<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(use_result);
      if (ec) co_return;
      ++st->accepted;
      auto down = std::make_shared<Socket>(std::move(sock));
      auto up = std::make_shared<Socket>(down->get_executor());
      auto [cec] = co_await up->async_connect(st->target, use_result);
      if (cec) continue;
      {
        std::lock_guard lk(st->mu);
        st->sockets.push_back(down);
        st->sockets.push_back(up);
      }
      asio::co_spawn(down->get_executor(), pipe(st, down, up, false), logOnError);
      asio::co_spawn(down->get_executor(), pipe(st, up, down, true), logOnError);
    }
  }
  std::shared_ptr<State> st_;
};

// n queries for b.example started at once; the number that succeeded.
Task<void> oneQuery(std::shared_ptr<DnsOverHTTPS> c, std::shared_ptr<Channel<bool>> done) {
  auto r = co_await c->ExchangeContext(Context{}, Query("b.example", type::A));
  // A count alone would not say why a query failed.
  if (!r) std::fprintf(stderr, "query failed: %s\n", r.error().message().c_str());
  done->try_send(error_code{}, r && MsgToIP(**r).size() == 1);
}
Task<int> concurrentQueries(std::shared_ptr<DnsOverHTTPS> c, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Channel<bool>>(ex, n);
  for (int i = 0; i < n; ++i) asio::co_spawn(ex, oneQuery(c, done), logOnError);
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto [ec, good] = co_await done->async_receive(use_result);
    ok += !ec && good;
  }
  co_return ok;
}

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
}

TEST_F(DoHTest, ConcurrentQueriesShareOneHttpTwoConnection) {
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  CountingRelay relay(rt, u.https_port);
  auto doh = client("https://127.0.0.1:" + std::to_string(relay.Port()) + "/dns-query", {{"skip-cert-verify", "true"}});
  EXPECT_EQ(run(concurrentQueries(doh, 40)), 40);
  EXPECT_TRUE(doh->UsedH2ForTest());
  EXPECT_EQ(relay.Accepted(), 1) << "every query of the burst is a stream on the one connection";
  EXPECT_EQ(run(concurrentQueries(doh, 40)), 40);
  EXPECT_EQ(relay.Accepted(), 1) << "a later burst reuses it";
  EXPECT_EQ(doh->ClientsMadeForTest(), 1);
}

TEST_F(DoHTest, FullConnectionOpensASecondOneAndNoMore) {
  auto u = StartUnbound(30000, 2);
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  CountingRelay relay(rt, u.https_port);
  auto doh = client("https://127.0.0.1:" + std::to_string(relay.Port()) + "/dns-query", {{"skip-cert-verify", "true"}});
  // The server's limit is known once its SETTINGS arrived with the first answer.
  ASSERT_EQ(run(concurrentQueries(doh, 1)), 1);
  EXPECT_EQ(run(concurrentQueries(doh, 24)), 24) << "queries past both limits wait for a stream";
  EXPECT_EQ(relay.Accepted(), 2) << "two streams per connection: a second connection, never a third";
}

TEST_F(DoHTest, CancelledQueryLeavesTheSharedConnectionInUse) {
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  CountingRelay relay(rt, u.https_port);
  auto doh = client("https://127.0.0.1:" + std::to_string(relay.Port()) + "/dns-query", {{"skip-cert-verify", "true"}});
  ASSERT_EQ(run(concurrentQueries(doh, 1)), 1);
  relay.Freeze(true);
  auto [ctx, cancel] = Context::WithCancel(Context{});
  auto pending = asio::co_spawn(rt.executor(), doh->ExchangeContext(ctx, Query("a.example", type::A)), asio::use_future);
  std::this_thread::sleep_for(100ms);
  cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "the cancellation did not end the query";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::Canceled())) << r.error().message();
  relay.Freeze(false);
  EXPECT_EQ(run(concurrentQueries(doh, 4)), 4);
  EXPECT_EQ(relay.Accepted(), 1) << "the stream was dropped, not the connection";
  EXPECT_EQ(doh->ClientsMadeForTest(), 1) << "a cancellation resets nothing";
}

class H2TransportTest : public DoHTest {
protected:
  std::shared_ptr<H2Transport> transport(H2Options o) {
    component::tls::Config base;
    base.InsecureSkipVerify = true;
    base.NextProtos = {"h2"};
    component::ca::Option opt;
    opt.TLSConfig = base;
    auto cfg = component::ca::GetTLSConfig(opt);
    EXPECT_TRUE(cfg);
    auto dialer = newDNSDialer(nullptr, nullptr, "");
    component::http::DialFunc dial = [dialer](Context ctx, std::string network, std::string address) {
      return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
    };
    return std::make_shared<H2Transport>(dial, *cfg, std::nullopt, o);
  }
  Result<component::http::Response> get(const std::shared_ptr<H2Transport>& t, uint16_t port) {
    component::http::Request req;
    req.Method = "GET";
    req.Url = *component::http::ParseURL("https://127.0.0.1:" + std::to_string(port) + "/dns-query");
    auto q = Query("a.example", type::A);
    q->hdr.id = 0;
    req.Url.RawQuery = "dns=" + Base64URL(*Pack(*q));
    req.Headers = {{"Accept", "application/dns-message"}};
    return run(t->Do(Context{}, std::move(req)));
  }
};

TEST_F(H2TransportTest, PingsKeepALiveConnectionAndDropADeadOne) {
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  CountingRelay relay(rt, u.https_port);
  H2Options o;
  o.read_idle_timeout = 100ms;
  o.ping_timeout = 300ms;
  auto t = transport(o);
  auto r = get(t, relay.Port());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StatusCode, 200);
  std::this_thread::sleep_for(700ms);  // several quiet periods, each ended by an answered ping
  EXPECT_EQ(t->ConnectionsForTest(), 1u);
  ASSERT_TRUE(get(t, relay.Port()));
  EXPECT_EQ(relay.Accepted(), 1) << "the pinged connection stayed in use";

  relay.Freeze(true);  // the server's bytes, ping answers included, are held back
  EXPECT_TRUE(Eventually([&] { return t->ConnectionsForTest() == 0; })) << "an unanswered ping closes it";
  relay.Freeze(false);
  auto again = get(t, relay.Port());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(relay.Accepted(), 2);
}

TEST_F(H2TransportTest, IdleConnectionIsClosed) {
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  CountingRelay relay(rt, u.https_port);
  H2Options o;
  o.idle_conn_timeout = 300ms;
  auto t = transport(o);
  ASSERT_TRUE(get(t, relay.Port()));
  EXPECT_EQ(t->ConnectionsForTest(), 1u);
  EXPECT_TRUE(Eventually([&] { return t->ConnectionsForTest() == 0; })) << "idle past its limit";
  ASSERT_TRUE(get(t, relay.Port()));
  EXPECT_EQ(relay.Accepted(), 2);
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
  size_t body_short_by = 0;  // announces this many bytes more than it sends, then closes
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
                         std::to_string(body.size() + body_short_by) + "\r\nConnection: close\r\n\r\n";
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

TEST_F(DoHTest, BodyCutShortIsAReadingError) {
  RecordingServer srv;
  srv.body_short_by = 20;
  srv.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/q";
  auto doh = client(url);
  auto r = run(doh->ExchangeContext(Context{}, Query("a.example", type::A)));
  srv.th.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + url + ": unexpected EOF (resErr:<nil>)");
  EXPECT_TRUE(r.error().Is(errors::UnexpectedEOF()));
}

TEST(DoHText, Base64URLAndRedaction) {
  EXPECT_EQ(Base64URL(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(Base64URL(std::vector<uint8_t>{0xfb, 0xef, 0xbe}), "----");
  EXPECT_EQ(Base64URL(std::vector<uint8_t>{}), "");
  EXPECT_EQ(RedactURL("https://u:secret@h/p"), "https://u:xxxxx@h/p");
  EXPECT_EQ(RedactURL("https://u@h/p"), "https://u@h/p");
  EXPECT_EQ(RedactURL("https://h/p?x=a@b"), "https://h/p?x=a@b");
}

TEST_F(DoHTest, OnlyHttp3AllowedNeverFallsBackToTls) {
  // A TLS server on the port: with HTTP/3 alone it is never tried.
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(u.https_port) + "/dns-query";
  auto doh = client(url, {{"h3", "true"}, {"skip-cert-verify", "true"}});
  auto r = run(doh->ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("requesting " + url + ": ")) << r.error().message();
  EXPECT_FALSE(doh->UsedH2ForTest());
}

}  // namespace
}  // namespace lunvo::dns
