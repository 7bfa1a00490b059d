// CONNECT over HTTP/3: the extended form (":protocol", RFC 9220) that tunnels such as
// CONNECT-IP use, and the plain form (":authority" alone) of TCP tunnels, each with a body that
// streams both ways for as long as the tunnel lasts.
#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/h3/settings.h"
#include "transport/quic/h3/h3_testing_test.h"
#include "transport/quic/h3/session.h"

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using quic::quictest::RunBounded;
using quic::quictest::Sha256;

// Answers every CONNECT with 200 and the head it saw (as "seen-<name>" fields), then echoes the
// tunnel's bytes until the client ends them.
Task<void> tunnelHandler(StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  if (HeaderValue(*head, ":method") != "CONNECT") {
    Headers no = {{":status", "405"}};
    if (co_await s->Respond(std::move(no))) s->CloseWrite();
    co_return;
  }
  Headers ok = {{":status", "200"}};
  for (const auto& [k, v] : *head) {
    if (k.starts_with(":")) ok.emplace_back("seen-" + k.substr(1), v);
  }
  if (!co_await s->Respond(std::move(ok))) co_return;
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) co_return;
  }
  s->CloseWrite();
}

Task<void> pushAll(StreamPtr st, std::vector<std::byte> body, std::shared_ptr<Channel<bool>> done) {
  co_await QuietCancellation();
  bool ok = true;
  for (size_t at = 0; ok && at < body.size(); at += 20'000) {
    ok = bool(co_await st->Write(std::span(body).subspan(at, std::min<size_t>(20'000, body.size() - at))));
  }
  st->CloseWrite();
  done->try_send(error_code{}, ok);
}

struct Tunnel {
  Headers head;                // the answer's
  std::vector<std::byte> back;  // the tunnel's bytes from the server
};

// Opens the tunnel, reads the answer's head before sending anything (a tunnel is up once it is
// answered), then sends body while reading the echo.
Task<Result<Tunnel>> openTunnel(SessionPtr s, Headers request, std::vector<std::byte> body) {
  auto st = co_await s->Open(std::move(request), true);
  if (!st) co_return Fail(st.error());
  auto head = co_await (*st)->Head();
  if (!head) co_return Fail(head.error());
  Tunnel t;
  t.head = *head;
  if (HeaderValue(*head, ":status") != "200") co_return t;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Channel<bool>>(ex, 1);
  asio::co_spawn(ex, pushAll(*st, std::move(body), done), logOnError);
  auto back = co_await ReadBody(**st);
  auto [ec, wrote] = co_await done->async_receive(use_result);
  if (!back) co_return Fail(back.error());
  if (ec || !wrote) co_return Fail("writing the tunnel failed");
  t.back = std::move(*back);
  co_return t;
}

Headers extended(std::string protocol) {
  return {{":method", "CONNECT"},
          {":protocol", std::move(protocol)},
          {":scheme", "https"},
          {":path", "/.well-known/masque/ip/*/*/"},
          {":authority", "proxy.example"},
          {"capsule-protocol", "?1"}};
}

TEST(H3ConnectTest, TunnelsOfBothFormsCarryAMebibyteEachWay) {
  struct Case {
    const char* name;
    bool serverEnables;  // the server announces extended CONNECT
    Headers request;
    std::vector<std::pair<std::string, std::string>> seen;  // what the server's handler saw
  };
  const std::vector<Case> cases = {
      {"extended",
       true,
       extended("cf-connect-ip"),
       {{"seen-method", "CONNECT"},
        {"seen-protocol", "cf-connect-ip"},
        {"seen-scheme", "https"},
        {"seen-path", "/.well-known/masque/ip/*/*/"},
        {"seen-authority", "proxy.example"}}},
      {"plain",
       false,
       {{":method", "CONNECT"}, {":authority", "example.com:443"}, {"proxy-authorization", "Basic dTpw"}},
       {{"seen-method", "CONNECT"}, {"seen-authority", "example.com:443"}}},
      {"plain to a server that takes extended ones",
       true,
       {{":method", "CONNECT"}, {":authority", "_udp2"}},
       {{"seen-method", "CONNECT"}, {"seen-authority", "_udp2"}}},
  };
  const auto body = quic::quictest::RandomBytes(size_t{1} << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions so;
    if (c.serverEnables) so.Settings = {{component::h3::kSettingsEnableConnectProtocol, 1}};
    TestServer srv(tunnelHandler, {}, so);
    ASSERT_TRUE(srv.server);
    auto r = RunBounded(30s, [&]() -> Task<Result<Tunnel>> {
      auto s = co_await DialSession(srv);
      if (!s) co_return Fail(s.error());
      co_return co_await openTunnel(*s, c.request, body);
    });
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(HeaderValue(r->head, ":status"), "200");
    Headers seen;
    for (const auto& [k, v] : r->head) {
      if (k.starts_with("seen-")) seen.emplace_back(k, v);
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(Sha256(r->back), Sha256(body));
  }
}

// nghttp3 checks the head of every CONNECT it receives; a refused one is that request's failure
// alone, and the connection serves the next.
TEST(H3ConnectTest, MalformedOrUnannouncedConnectIsRefused) {
  struct Case {
    const char* name;
    bool serverEnables;
    Headers request;
  };
  const std::vector<Case> cases = {
      {"extended to a server that did not announce it", false, extended("connect-ip")},
      {"extended without a path",
       true,
       {{":method", "CONNECT"}, {":protocol", "connect-ip"}, {":scheme", "https"}, {":authority", "proxy.example"}}},
      {"extended without an authority",
       true,
       {{":method", "CONNECT"}, {":protocol", "connect-ip"}, {":scheme", "https"}, {":path", "/"}}},
      {"plain with a path", true, {{":method", "CONNECT"}, {":authority", "example.com:443"}, {":path", "/"}}},
      {"plain without an authority", false, {{":method", "CONNECT"}}},
  };
  const Headers plain = {{":method", "CONNECT"}, {":authority", "example.com:443"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions so;
    if (c.serverEnables) so.Settings = {{component::h3::kSettingsEnableConnectProtocol, 1}};
    TestServer srv(tunnelHandler, {}, so);
    ASSERT_TRUE(srv.server);
    auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
      auto s = co_await DialSession(srv);
      if (!s) co_return Fail(s.error());
      auto refused = co_await openTunnel(*s, c.request, Pattern(10));
      EXPECT_FALSE(refused) << "answered " << (refused ? HeaderValue(refused->head, ":status") : "");
      if (!refused) {
        EXPECT_TRUE(refused.error().Is(quic::ErrStreamReset())) << refused.error().message();
      }
      auto next = co_await openTunnel(*s, plain, Pattern(5000));
      if (!next) co_return Fail(next.error());
      EXPECT_EQ(next->back, Pattern(5000));
      co_return (*s)->Alive();
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
  }
}

// A tunnel stays open as long as both sides go on: each piece comes back before the next one is
// written, and the server ending its side first ends the client's reads with the end.
TEST(H3ConnectTest, TunnelBytesFlowBeforeEitherSideEnds) {
  SessionOptions so;
  so.Settings = {{component::h3::kSettingsEnableConnectProtocol, 1}};
  TestServer srv(tunnelHandler, {}, so);
  ASSERT_TRUE(srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto st = co_await (*s)->Open(extended("cf-connect-ip"), true);
    if (!st) co_return Fail(st.error());
    auto head = co_await (*st)->Head();
    if (!head) co_return Fail(head.error());
    EXPECT_EQ(HeaderValue(*head, ":status"), "200");
    for (int i = 0; i < 5; ++i) {
      auto piece = quic::quictest::RandomBytes(1000 + static_cast<size_t>(i) * 7919);
      if (!co_await (*st)->Write(piece)) co_return Fail("write failed");
      std::vector<std::byte> back, buf(piece.size());
      while (back.size() < piece.size()) {
        auto n = co_await (*st)->Read(std::span(buf).first(piece.size() - back.size()));
        if (!n) co_return Fail(n.error());
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      if (back != piece) co_return Fail("echo differs");
    }
    (*st)->CloseWrite();
    auto rest = co_await ReadBody(**st);
    if (!rest) co_return Fail(rest.error());
    co_return rest->empty();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace lunvo::transport::quic::h3
