#include "transport/hysteria2/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "component/dialer/dialer.h"
#include "common/net/relay.h"
#include "testing/peers.h"
#include "transport/hysteria2/auth.h"
#include "transport/hysteria2/frame.h"
#include "transport/hysteria2/padding.h"
#include "transport/quic/varint/varint.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/server/testing/hy2_testing.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace qt = quic::quictest;
namespace h3 = quic::h3;

// A service with one user ("alice", password "secret") on a loopback socket, served until the
// fixture ends.
struct Running {
  ServicePtr service;
  ServerPtr server;
  AddrPort addr;
  ~Running() {
    if (server) (void)server->Close();
  }
};

std::unique_ptr<Running> start(ServiceOptions opt) {
  opt.Tls = hy2test::TestPki().ServerTls({"h3"});
  auto svc = Service::New(std::move(opt));
  if (!svc) {
    ADD_FAILURE() << svc.error().message();
    return nullptr;
  }
  (*svc)->UpdateUsers({{"secret", "alice"}});
  auto srv = (*svc)->Listen(qt::NewLoopbackSocket());
  if (!srv) {
    ADD_FAILURE() << srv.error().message();
    return nullptr;
  }
  auto r = std::make_unique<Running>();
  r->service = *svc;
  r->server = *srv;
  r->addr = *AddrPort::Parse(r->server->ListenAddr().String());
  asio::co_spawn(DefaultRuntime().ConnIo(), r->server->Serve(), [](std::exception_ptr, Error) {});
  return r;
}

using hy2test::Answer;
using hy2test::Client;
using hy2test::Received;

Task<Result<quic::ConnectionPtr>> dial(AddrPort to, std::string salamander = "",
                                       std::chrono::milliseconds handshake = 10s) {
  return hy2test::Dial(to, std::move(salamander), handshake);
}
Task<Result<Answer>> ask(h3::SessionPtr s, h3::Headers request, std::string body = "") {
  return hy2test::Ask(std::move(s), std::move(request), std::move(body));
}
h3::Headers authRequest(std::string password, uint64_t rx = 0) { return hy2test::AuthRequest(std::move(password), rx); }
Task<Result<Client>> authenticated(AddrPort to, uint64_t rx = 0) { return hy2test::Authenticate(to, "secret", rx); }

TEST(Hysteria2NegotiateTest, BrutalAtTheClientsRateCappedByOursElseTheHook) {
  struct Case {
    std::string name;
    uint64_t clientRx, send, recv;
    bool ignore;
    uint64_t brutal, rx;
    bool rxAuto;
  };
  const std::vector<Case> cases = {
      {"client rate under our cap", 1'000'000, 5'000'000, 7'000'000, false, 1'000'000, 7'000'000, false},
      {"client rate over our cap", 9'000'000, 5'000'000, 0, false, 5'000'000, 0, false},
      {"no cap of ours", 9'000'000, 0, 0, false, 9'000'000, 0, false},
      {"client gave no rate", 0, 5'000'000, 3, false, 0, 3, false},
      {"client rates ignored", 9'000'000, 5'000'000, 3, true, 0, 3, true},
  };
  for (const auto& c : cases) {
    ServiceOptions o;
    o.SendBps = c.send;
    o.RecvBps = c.recv;
    o.IgnoreClientBandwidth = c.ignore;
    const auto n = Negotiate(c.clientRx, o);
    EXPECT_EQ(n.brutalBps, c.brutal) << c.name;
    EXPECT_EQ(n.rx, c.rx) << c.name;
    EXPECT_EQ(n.rxAuto, c.rxAuto) << c.name;
    EXPECT_TRUE(n.udp) << c.name;
  }
  ServiceOptions noUdp;
  noUdp.UDP = false;
  EXPECT_FALSE(Negotiate(0, noUdp).udp);
}

TEST(Hysteria2ServiceTest, RefusesWhatCannotServe) {
  ServiceOptions noCert;
  auto r = Service::New(noCert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hysteria2: the server needs a certificate");
}

// Who gets status 233 and who gets the web site. The masquerade of the test answers 200 with the
// path it saw and the body it read.
TEST(Hysteria2ServerTest, OnlyTheRightPasswordAuthenticatesTheRestSeeTheMasquerade) {
  ServiceOptions o;
  o.RecvBps = 12'500'000;
  o.Masquerade = [](h3::StreamPtr s) -> Task<void> {
    auto head = co_await s->Head();
    if (!head) co_return;
    std::string body;
    std::array<std::byte, 1024> buf{};
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    h3::Headers ok{{":status", "200"}};
    auto r = co_await s->Respond(std::move(ok));
    if (!r) co_return;
    const std::string text = "masquerade " + h3::HeaderValue(*head, ":method") + " " +
                             h3::HeaderValue(*head, ":path") + " " + body;
    auto w = co_await s->Write(std::as_bytes(std::span(text.data(), text.size())));
    (void)w;
    s->CloseWrite();
  };
  auto srv = start(std::move(o));
  ASSERT_TRUE(srv);

  auto with = [](h3::Headers h, std::string_view name, std::string value) {
    for (auto& [k, v] : h) {
      if (k == name) v = value;
    }
    return h;
  };
  auto without = [](h3::Headers h, std::string_view name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  struct Case {
    std::string name;
    h3::Headers request;
    std::string body;
    std::string wantStatus, wantBody;
  };
  const std::vector<Case> cases = {
      {"good password", authRequest("secret"), "", "233", ""},
      {"wrong password", authRequest("Secret"), "", "200", "masquerade POST /auth "},
      {"password prefix", authRequest("secre"), "", "200", "masquerade POST /auth "},
      {"missing auth header", without(authRequest("secret"), "hysteria-auth"), "", "200", "masquerade POST /auth "},
      {"wrong path", with(authRequest("secret"), ":path", "/auth2"), "", "200", "masquerade POST /auth2 "},
      {"wrong host", with(authRequest("secret"), ":authority", "example.com"), "", "200", "masquerade POST /auth "},
      {"wrong method", with(authRequest("secret"), ":method", "PUT"), "", "200", "masquerade PUT /auth "},
      {"a browser", {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}}, "", "200",
       "masquerade GET / "},
      {"a form", {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/f"}}, "a=1",
       "200", "masquerade POST /f a=1"},
  };
  for (const auto& c : cases) {
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<Answer>> {
      auto conn = co_await dial(srv->addr);
      if (!conn) co_return Fail(conn.error());
      auto s = co_await h3::Session::Client(*conn);
      if (!s) co_return Fail(s.error());
      co_return co_await ask(*s, c.request, c.body);
    });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status(), c.wantStatus) << c.name;
    EXPECT_EQ(r->body, c.wantBody) << c.name;
    if (c.wantStatus == "233") {
      EXPECT_EQ(h3::HeaderValue(r->head, "hysteria-udp"), "true");
      EXPECT_EQ(h3::HeaderValue(r->head, "hysteria-cc-rx"), "12500000");
      EXPECT_GE(h3::HeaderValue(r->head, "hysteria-padding").size(), kAuthResponsePadding.min);
      auto parsed = ParseAuthResponse(r->head);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->rx, 12'500'000u);
    } else {
      EXPECT_EQ(h3::HeaderValue(r->head, "hysteria-udp"), "") << c.name;
    }
  }
}

TEST(Hysteria2ServerTest, WithoutMasqueradeEveryOtherRequestIsAPlain404) {
  auto srv = start({});
  ASSERT_TRUE(srv);
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::pair<Answer, Answer>>> {
    auto conn = co_await dial(srv->addr);
    if (!conn) co_return Fail(conn.error());
    auto s = co_await h3::Session::Client(*conn);
    if (!s) co_return Fail(s.error());
    auto wrong = co_await ask(*s, authRequest("nope"));
    if (!wrong) co_return Fail(wrong.error());
    // The same connection may still authenticate afterwards.
    auto right = co_await ask(*s, authRequest("secret"));
    if (!right) co_return Fail(right.error());
    co_return std::pair{*wrong, *right};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first.status(), "404");
  EXPECT_EQ(r->first.body, "404 page not found\n");
  EXPECT_EQ(r->second.status(), "233");
  EXPECT_EQ(h3::HeaderValue(r->second.head, "hysteria-cc-rx"), "0");
}

// The congestion hook runs when the client gives no rate or the server ignores rates, and only
// then (Brutal takes the connection otherwise); the answer says "auto" when rates are ignored.
TEST(Hysteria2ServerTest, TheHookRunsOnlyWhenBrutalHasNoRate) {
  struct Case {
    std::string name;
    bool ignore;
    uint64_t clientRx;
    int hookRuns;
    std::string ccRx;
  };
  const std::vector<Case> cases = {
      {"client rate", false, 10'000'000, 0, "0"},
      {"no client rate", false, 0, 1, "0"},
      {"rates ignored", true, 10'000'000, 1, "auto"},
  };
  for (const auto& c : cases) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    ServiceOptions o;
    o.IgnoreClientBandwidth = c.ignore;
    o.SendBps = 50'000'000;
    o.BBR = [runs](quic::ConnectionPtr) -> Task<void> {
      ++*runs;
      co_return;
    };
    auto srv = start(std::move(o));
    ASSERT_TRUE(srv);
    auto r = qt::RunBounded(20s, [&] { return authenticated(srv->addr, c.clientRx); });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->answer.status(), "233") << c.name;
    EXPECT_EQ(h3::HeaderValue(r->answer.head, "hysteria-cc-rx"), c.ccRx) << c.name;
    // The hook is awaited before the answer is sent.
    EXPECT_EQ(runs->load(), c.hookRuns) << c.name;
  }
}

// A pipe end that hands out what was written in the given pieces.
Task<Result<void>> writeInSteps(NetConn& c, std::span<const std::byte> data, size_t step) {
  for (size_t at = 0; at < data.size();) {
    const size_t n = step == 0 ? data.size() - at : std::min(step, data.size() - at);
    auto w = co_await c.Write(data.subspan(at, n));
    if (!w) co_return Fail(w.error());
    at += n;
  }
  co_return Result<void>{};
}

// The stream after its request ID, read in every split: the handler gets the target and the
// user, the client reads OK first and then the relayed bytes.
TEST(Hysteria2ServerTest, TcpStreamReadsTheRequestInAnySplitAndAnswersBeforeRelaying) {
  for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
    SCOPED_TRACE(step);
    auto r = qt::RunBounded(10s, [&]() -> Task<Result<std::string>> {
      auto [client, server] = common::base::testing::tcpPair(DefaultRuntime().io());
      auto seen = std::make_shared<std::pair<std::string, std::string>>();
      TcpHandler echo = [seen](NetConnPtr c, std::string address, std::string user) -> Task<void> {
        seen->first = address;
        seen->second = user;
        std::array<std::byte, 64> buf{};
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          auto w = co_await c->Write(std::span(buf).first(*n));
          if (!w) break;
        }
        (void)c->Close();
      };
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, ServeTcpStream(NetConnPtr(std::move(server)), "alice", echo), logOnError);
      auto req = EncodeTcpRequest("example.com:443", RandomPaddingBytes(kTcpRequestPadding));
      if (!req) co_return Fail(req.error());
      std::vector<std::byte> wire(req->begin() + 2, req->end());  // the ID was read by the caller
      const std::string hello = "hello";
      for (char ch : hello) wire.push_back(std::byte(ch));
      auto w = co_await writeInSteps(*client, wire, step);
      if (!w) co_return Fail(w.error());
      auto resp = co_await ReadTcpResponse(*client);
      if (!resp) co_return Fail(resp.error());
      if (!resp->ok) co_return Fail("refused");
      std::array<std::byte, 5> back{};
      auto got = co_await common::net::ReadFull(*client, back);
      if (!got) co_return Fail(got.error());
      (void)client->Close();
      co_return seen->first + " " + seen->second + " " + std::string(reinterpret_cast<const char*>(back.data()), 5);
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "example.com:443 alice hello");
  }
}

// A request that cannot be read closes the stream without a word and without the handler.
TEST(Hysteria2ServerTest, AnUnreadableTcpRequestClosesTheStream) {
  struct Case {
    std::string name;
    std::vector<std::byte> wire;
  };
  std::vector<std::byte> overLong;
  (void)quic::AppendVarint(overLong, kMaxAddressLength + 1);
  std::vector<std::byte> cut{std::byte{5}, std::byte{'a'}};
  const std::vector<Case> cases = {{"address over the limit", overLong}, {"ends inside the address", cut}};
  for (const auto& c : cases) {
    auto r = qt::RunBounded(10s, [&]() -> Task<Result<bool>> {
      auto [client, server] = common::base::testing::tcpPair(DefaultRuntime().io());
      auto called = std::make_shared<std::atomic<bool>>(false);
      TcpHandler h = [called](NetConnPtr conn, std::string, std::string) -> Task<void> {
        *called = true;
        (void)conn->Close();
        co_return;
      };
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, ServeTcpStream(NetConnPtr(std::move(server)), "alice", h), logOnError);
      auto w = co_await client->Write(c.wire);
      if (!w) co_return Fail(w.error());
      (void)client->CloseWrite();
      std::array<std::byte, 16> buf{};
      auto n = co_await client->Read(buf);
      // The server's end closed: nothing came back.
      co_return !n && !called->load();
    });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(*r) << c.name;
  }
}

// The test's dispatcher for packets: each goes to its target (the UDP echo) from a socket of
// its own, and the answer is written back through the packet.
Task<void> relayToEcho(UdpPacketPtr p, std::string target) {
  std::vector<std::byte> d(p->Data().begin(), p->Data().end());
  p->Drop();
  auto to = AddrPort::Parse(target);
  if (!to) co_return;
  auto pc = qt::NewLoopbackSocket();
  auto w = co_await pc->WriteTo(d, Addr::Udp(*to));
  if (!w) co_return;
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::vector<std::byte> buf(70000);
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return;
  auto wb = p->WriteBack(std::span(buf).first(r->first), r->second);
  (void)wb;
  (void)pc->Close();
}

struct UdpSeen {
  std::mutex mu;
  std::vector<std::string> users, targets;
  std::vector<UdpPacketPtr> kept;
};

UdpHandler echoHandler(std::shared_ptr<UdpSeen> seen, bool keep = false) {
  return [seen, keep](std::string target, UdpPacketPtr p, std::string user) {
    {
      std::lock_guard lk(seen->mu);
      seen->users.push_back(user);
      seen->targets.push_back(target);
      if (keep) seen->kept.push_back(p);
    }
    asio::co_spawn(DefaultRuntime().ConnIo(), relayToEcho(std::move(p), std::move(target)), logOnError);
  };
}

// Packets of every size round-trip to the echo; what does not fit one datagram travels in
// fragments both ways, the server's each within its UDP MTU.
TEST(Hysteria2ServerTest, UdpRoundTripsToTheEchoInFragmentsBothWays) {
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0) << "UDP echo did not start";
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  struct Case {
    size_t mtu, size;
    size_t wantDatagrams;  // the answer's
  };
  // The server's fragments carry the 8-byte head, the varint and the 15-character address.
  const std::vector<Case> cases = {{0, 5, 1}, {0, 1100, 1}, {0, 3000, 3}, {600, 3000, 6}, {0, 20000, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mtu " << c.mtu << " size " << c.size);
    auto seen = std::make_shared<UdpSeen>();
    ServiceOptions o;
    o.UdpMTU = c.mtu;
    o.HandleUdp = echoHandler(seen);
    auto srv = start(std::move(o));
    ASSERT_TRUE(srv);
    auto data = qt::RandomBytes(c.size);
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<Received>> {
      auto cl = co_await authenticated(srv->addr);
      if (!cl) co_return Fail(cl.error());
      if (cl->answer.status() != "233") co_return Fail("not authenticated");
      co_return co_await hy2test::UdpRoundTrip(cl->conn, 77, 9, target, data);
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(qt::Sha256(r->payload), qt::Sha256(data));
    EXPECT_EQ(r->address, target);
    EXPECT_EQ(r->datagrams, c.wantDatagrams);
    EXPECT_LE(r->largest, c.mtu == 0 ? kDefaultUdpMTU : c.mtu);
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->users, std::vector<std::string>{"alice"});
    EXPECT_EQ(seen->targets, std::vector<std::string>{target});
  }
}

// Datagrams of a connection that has not authenticated never reach the handler: the ones sent
// before the answer are gone, and the session works once the client has its 233.
TEST(Hysteria2ServerTest, DatagramsOfAnUnauthenticatedClientAreDropped) {
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0) << "UDP echo did not start";
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  auto seen = std::make_shared<UdpSeen>();
  ServiceOptions o;
  o.HandleUdp = echoHandler(seen);
  auto srv = start(std::move(o));
  ASSERT_TRUE(srv);
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<Received>> {
    auto c = co_await dial(srv->addr);
    if (!c) co_return Fail(c.error());
    auto s = co_await h3::Session::Client(*c);
    if (!s) co_return Fail(s.error());
    // A wrong password authenticates nothing; a datagram sent after its answer is dropped.
    auto wrong = co_await ask(*s, authRequest("wrong"));
    if (!wrong) co_return Fail(wrong.error());
    auto early = EncodeUdpMessage(UdpMessage{.session_id = 1, .address = target, .payload = qt::RandomBytes(10)});
    if (auto sd = (*c)->SendDatagram(*early); !sd) co_return Fail(sd.error());
    auto right = co_await ask(*s, authRequest("secret"));
    if (!right) co_return Fail(right.error());
    co_return co_await hy2test::UdpRoundTrip(*c, 2, 0, target, qt::RandomBytes(10));
  });
  ASSERT_TRUE(r) << r.error().message();
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->targets.size(), 1u);
}

// A session idle for the time-out is forgotten: replies through its packets are refused, which
// ends the dispatcher's association for it.
TEST(Hysteria2ServerTest, AnIdleUdpSessionIsForgotten) {
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0) << "UDP echo did not start";
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  auto seen = std::make_shared<UdpSeen>();
  ServiceOptions o;
  o.UdpIdleTimeout = 1s;
  o.HandleUdp = echoHandler(seen, true);
  auto srv = start(std::move(o));
  ASSERT_TRUE(srv);
  std::optional<Client> keep;
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<Received>> {
    auto cl = co_await authenticated(srv->addr);
    if (!cl) co_return Fail(cl.error());
    keep = *cl;
    co_return co_await hy2test::UdpRoundTrip(cl->conn, 5, 0, target, qt::RandomBytes(10));
  });
  ASSERT_TRUE(r) << r.error().message();
  UdpPacketPtr p;
  {
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->kept.size(), 1u);
    p = seen->kept[0];
  }
  EXPECT_EQ(srv->server->UdpSessionsForTest(), 1u);
  EXPECT_TRUE(common::base::testing::Eventually([&] { return srv->server->UdpSessionsForTest() == 0; }, 5s));
  const std::string hi = "hi";
  auto w = p->WriteBack(common::base::testing::bytes(hi), Addr::Udp(*AddrPort::Parse(target)));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errors::NetClosed())) << w.error().message();
  EXPECT_NE(p->LocalAddr().String().find("hysteria2-"), std::string::npos);
  EXPECT_TRUE(p->LocalAddr().String().ends_with("-5")) << p->LocalAddr().String();
  keep.reset();
}

// With Salamander on the listener only a client with the same key gets a connection.
TEST(Hysteria2ServerTest, SalamanderOnTheListenerAdmitsOnlyTheSameKey) {
  ServiceOptions o;
  o.SalamanderPassword = "obfs-password";
  auto srv = start(std::move(o));
  ASSERT_TRUE(srv);
  struct Case {
    std::string name, key;
    bool connects;
  };
  const std::vector<Case> cases = {{"same key", "obfs-password", true}, {"no key", "", false}, {"other key", "obfs", false}};
  for (const auto& c : cases) {
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::string>> {
      auto conn = co_await dial(srv->addr, c.key, 1500ms);
      if (!conn) co_return Fail(conn.error());
      auto s = co_await h3::Session::Client(*conn);
      if (!s) co_return Fail(s.error());
      auto a = co_await ask(*s, authRequest("secret"));
      if (!a) co_return Fail(a.error());
      co_return a->status();
    });
    if (c.connects) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, "233") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(quic::ErrHandshakeTimeout())) << c.name << ": " << r.error().message();
    }
  }
}

// The test's dispatcher for streams: a TCP connection to the target, relayed both ways.
TcpHandler relayTo(std::shared_ptr<std::vector<std::string>> seen) {
  return [seen](NetConnPtr c, std::string target, std::string user) -> Task<void> {
    seen->push_back(target + " " + user);
    auto out = co_await component::dialer::DialContext(Context::Background(), "tcp", target);
    if (!out) {
      (void)c->Close();
      co_return;
    }
    co_await common::net::Relay(std::move(c), std::move(*out));
  };
}

// A proxied stream on a raw QUIC stream beside HTTP/3, its request written in pieces of every
// size, carries 1 MiB to the TCP echo and back.
TEST(Hysteria2ServerTest, TcpStreamsCarryAMebibyteToTheEcho) {
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0) << "socat did not start";
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  auto seen = std::make_shared<std::vector<std::string>>();
  ServiceOptions o;
  o.HandleTcp = relayTo(seen);
  auto srv = start(std::move(o));
  ASSERT_TRUE(srv);
  for (size_t step : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(step);
    auto data = qt::RandomBytes(step == 0 ? size_t{1} << 20 : 1000);
    auto r = qt::RunBounded(30s, [&]() -> Task<Result<std::vector<std::byte>>> {
      auto c = co_await authenticated(srv->addr);
      if (!c) co_return Fail(c.error());
      auto s = co_await hy2test::OpenTcp(c->conn, target, step);
      if (!s) co_return Fail(s.error());
      co_return co_await hy2test::EchoThrough(std::move(*s), data);
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(qt::Sha256(*r), qt::Sha256(data));
  }
  EXPECT_EQ(*seen, std::vector<std::string>(3, target + " alice"));
}

// A proxied stream of a client that has not authenticated is reset and reaches no handler; the
// connection stays an HTTP/3 server.
TEST(Hysteria2ServerTest, AProxiedStreamBeforeTheAuthenticationIsRefused) {
  auto seen = std::make_shared<std::vector<std::string>>();
  ServiceOptions o;
  o.HandleTcp = relayTo(seen);
  auto srv = start(std::move(o));
  ASSERT_TRUE(srv);
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::string>> {
    auto c = co_await dial(srv->addr);
    if (!c) co_return Fail(c.error());
    auto session = co_await h3::Session::Client(*c);
    if (!session) co_return Fail(session.error());
    auto s = co_await hy2test::OpenTcp(*c, "127.0.0.1:9");
    if (s) co_return Fail("a stream was served");
    const std::string why = s.error().message();
    auto page = co_await ask(*session, authRequest("wrong"));
    if (!page) co_return Fail(page.error());
    co_return why + " / " + page->status();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ends_with(" / 404")) << *r;
  EXPECT_TRUE(seen->empty());
}

}  // namespace
}  // namespace lunvo::transport::hysteria2
