/*
 * Checks the header names, the TLS settings and the WebSocket dial, first with tables and then
 * over loopback sockets. In the request test the test itself is the raw peer: it reads the request
 * head and hangs up, so the dial has to fail. In the mux test the client's data passes through a
 * v2ray process to an smux server on threads of this program and comes back as an echo. The client
 * closes each connection before the server thread is joined, because the workers end only with
 * their streams.
 */
#include "transport/gost/gost.h"

#include <gtest/gtest.h>

#include <random>

#include "common/base/socket_conn.h"
#include "common/net/read_full.h"
#include "testing/peers.h"
#include "transport/gost/v2ray_front_testing.h"
#include "transport/smux/smux.h"

namespace lunvo::transport::gost {
namespace {

using namespace std::chrono_literals;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

TEST(GostHeaders, CanonicalKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host", "Host"},           {"x-forwarded-FOR", "X-Forwarded-For"}, {"USER-AGENT", "User-Agent"},
      {"a--b", "A--B"},           {"x_y", "X_y"},                         {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(GostTls, ServerNameFromHostHeaderInAnyCase) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string want;
  };
  // An empty Host header counts as none, and "X-Host" must not be taken for "Host".
  const std::vector<Case> cases = {
      {{}, "origin.test"},
      {{{"HOST", "front.test"}}, "front.test"},
      {{{"hOsT", "front.test"}}, "front.test"},
      {{{"Host", ""}}, "origin.test"},
      {{{"X-Host", "other.test"}}, "origin.test"},
  };
  for (const auto& c : cases) {
    Option o{.Host = "origin.test", .Port = "", .Path = "/", .Headers = c.headers, .TLS = std::nullopt, .ECHConfig = nullptr, .Mux = false};
    auto cfg = BaseTLSConfig(o, true);
    EXPECT_EQ(cfg.ServerName, c.want);
    EXPECT_TRUE(cfg.InsecureSkipVerify);
    EXPECT_EQ(cfg.NextProtos, std::vector<std::string>{"http/1.1"});
  }
}

// The upgrade request as a raw peer sees it: header names in canonical case, the Host given.
TEST(GostWebsocket, RequestCarriesCanonicalHeaders) {
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(DefaultRuntime().io());
  // Connecting before accepting works on one thread, because the listening socket completes the
  // connection from its backlog.
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server = acc.accept();
  Option o{.Host = "ws.test", .Port = "", .Path = "/p", .Headers = {{"x-custom-NAME", "v"}}, .TLS = std::nullopt, .ECHConfig = nullptr, .Mux = false};
  std::promise<Result<NetConnPtr>> done;
  auto f = done.get_future();
  asio::co_spawn(ex(), NewGostWebsocket(std::make_unique<TcpConn>(std::move(client)), o),
                 [&done](std::exception_ptr, Result<NetConnPtr> r) { done.set_value(std::move(r)); });
  asio::streambuf sb;
  // The dial runs on the runtime's executor while this thread blocks here for the blank line that
  // ends the request head.
  asio::read_until(server, sb, "\r\n\r\n");
  const std::string head(asio::buffers_begin(sb.data()), asio::buffers_end(sb.data()));
  EXPECT_TRUE(head.starts_with("GET /p HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: ws.test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Custom-Name: v\r\n"), std::string::npos) << head;
  // The dial is still waiting for its answer; hanging up is what lets it finish, so this must come
  // before the result is fetched.
  server.close();
  EXPECT_FALSE(f.get()) << "no answer: the upgrade fails";
}

// With Mux on, each call makes its own smux session over its own WebSocket and opens exactly one
// stream on it. A real WebSocket peer (v2ray) strips the framing and hands the raw stream to an
// smux server here, which echoes.
TEST(GostWebsocket, MuxRunsOneSmuxStreamPerConnection) {
  if (!lunvo::testing::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is missing";
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t frontPort = lunvo::testing::FreePort(false);
  auto front = testing::StartV2rayFront(frontPort, acc.local_endpoint().port(), "/mux");
  ASSERT_TRUE(front.proc.Running());

  constexpr int kConns = 2;
  std::atomic<int> streamsSeen{0}, extraStreams{0};
  std::thread server([&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < kConns; ++i) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s = acc.accept(ec);
      if (ec) break;
      // Each connection is echoed on a thread of its own, which leaves the accept loop free for
      // the next one.
      workers.emplace_back([&, sock = std::make_shared<asio::ip::tcp::socket>(std::move(s))]() mutable {
        auto sess = smux::Server(std::make_unique<TcpConn>(std::move(*sock)), smux::Config{});
        if (!sess) return;
        auto st = RunSync(ex(), (*sess)->AcceptStream());
        if (!st) return;
        ++streamsSeen;
        std::vector<std::byte> b(16384);
        for (;;) {
          auto r = RunSync(ex(), (*st)->Read(b));
          if (!r) break;
          if (!RunSync(ex(), (*st)->Write(std::span(b).first(*r)))) break;
        }
        // Reached only after the echo loop has ended; a session that holds more than one stream at
        // that point adds 1.
        extraStreams += int((*sess)->NumStreams() > 1);
      });
    }
    for (auto& w : workers) w.join();
  });

  std::mt19937 rng(3);
  for (int i = 0; i < kConns; ++i) {
    asio::ip::tcp::socket sock(DefaultRuntime().io());
    sock.connect({asio::ip::make_address("127.0.0.1"), frontPort});
    Option o{.Host = "127.0.0.1", .Port = "", .Path = "/mux", .Headers = {}, .TLS = std::nullopt, .ECHConfig = nullptr, .Mux = true};
    auto c = RunSync(ex(), NewGostWebsocket(std::make_unique<TcpConn>(std::move(sock)), o));
    ASSERT_TRUE(c) << c.error().message();
    std::vector<std::byte> data(1 << 20);
    for (auto& b : data) b = std::byte(rng());
    std::promise<bool> wrote;
    auto wf = wrote.get_future();
    // The write runs beside the read below. Sending the full 1 MiB before reading could stall both
    // ends once the echoed bytes fill the buffers between them.
    asio::co_spawn(ex(), (*c)->Write(data), [&wrote](std::exception_ptr, Result<size_t> r) { wrote.set_value(bool(r)); });
    std::vector<std::byte> back(data.size());
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    auto r = RunSync(ex(), common::net::ReadFull(**c, back));
    ASSERT_TRUE(r) << r.error().message();
    // Waits for the write's completion, which refers to the promise and the data of this round,
    // before they go out of scope.
    EXPECT_TRUE(wf.get());
    EXPECT_TRUE(back == data);
    (void)(*c)->Close();  // ends the session, and with it the server's stream
  }
  // Returns once both connections have been accepted and their workers have seen the streams end,
  // so the counters are final below.
  server.join();
  EXPECT_EQ(streamsSeen.load(), kConns);
  EXPECT_EQ(extraStreams.load(), 0);
}

}  // namespace
}  // namespace lunvo::transport::gost
