#include "transport/gun/transport.h"

#include <openssl/sha.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "component/ca/pool.h"
#include "component/tls/tls_testing.h"
#include "testing/peers.h"
#include "transport/gun/server.h"

namespace lunvo::transport::gun {
namespace {

using namespace common::base::testing;
namespace h2 = component::h2;

TEST(GunPath, ServiceNames) {
  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("svc"), "/svc/Tun");
  EXPECT_EQ(ServicePath("/custom/path"), "/custom/path");
}

// Streams placed one after another (none closed): the pool size after each.
TEST(GunPool, Placement) {
  struct Case {
    const char* name;
    int max_conn, min_streams, max_streams;
    std::vector<size_t> pool_after;  // pool size after dial 1, 2, ...
  } cases[] = {
      {"AllUnset", 0, 0, 0, {1, 2, 3, 4}},
      {"OneConnection", 1, 0, 0, {1, 1, 1, 1, 1}},
      {"TwoConnectionsMinThree", 2, 3, 0, {1, 1, 1, 2, 2, 2, 2}},
      {"MaxStreamsFour", 0, 0, 4, {1, 1, 1, 1, 2, 2, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> counts;
    for (size_t want : c.pool_after) {
      const int i = ChooseTransport(counts, c.max_conn, c.min_streams, c.max_streams);
      if (i < 0) counts.push_back(1);
      else ++counts[size_t(i)];
      EXPECT_EQ(counts.size(), want);
    }
  }
  // After the first transport holds 3 and the second 1, the less loaded one takes the stream.
  EXPECT_EQ(ChooseTransport({3, 1}, 2, 3, 0), 1);
  EXPECT_EQ(ChooseTransport({2, 0, 5}, 0, 0, 0), 1) << "a transport without streams is reused";
  EXPECT_EQ(ChooseTransport({2, 2}, 0, 0, 0), -1);
}

// A loopback HTTP/2 listener serving the tunnel with our server handler. Its accept task owns
// the listener's state, so it may outlive the object.
class GunServer {
public:
  GunServer(Runtime& rt, h2::Session::Handler handler)
      : st_(std::make_shared<State>(rt.io())), port_(st_->acc.local_endpoint().port()) {
    asio::co_spawn(rt.io(), accept(st_, std::move(handler)), asio::detached);
  }
  ~GunServer() {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    asio::post(st_->acc.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->acc.close(ec);
    });
    for (auto& s : st_->sessions) s->Close();
  }
  uint16_t port() const { return port_; }

private:
  struct State {
    explicit State(asio::io_context& io) : acc(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    asio::ip::tcp::acceptor acc;
    std::mutex mu;
    bool stopped = false;                                // guarded by mu
    std::vector<std::shared_ptr<h2::Session>> sessions;  // guarded by mu
  };
  static Task<void> accept(std::shared_ptr<State> st, h2::Session::Handler handler) {
    for (;;) {
      auto [ec, sock] = co_await st->acc.async_accept(use_result);
      if (ec) co_return;
      auto s = h2::Session::Server(std::make_unique<TcpConn>(std::move(sock)), handler);
      std::lock_guard lk(st->mu);
      if (st->stopped) s->Close();
      else st->sessions.push_back(s);
    }
  }
  std::shared_ptr<State> st_;
  uint16_t port_;
};

Task<void> echoConn(NetConnPtr c) {
  std::vector<std::byte> buf(10000);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (!co_await c->Write(std::span(buf).first(*n))) co_return;
  }
}

DialFn dialPort(asio::io_context& io, uint16_t port) {
  return [&io, port](Context, std::string, std::string) -> Task<Result<NetConnPtr>> {
    asio::ip::tcp::socket s(io);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
    if (ec) co_return std::unexpected(FromErrorCode(ec));
    co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
  };
}

std::array<unsigned char, 32> sha(std::span<const std::byte> b) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d.data());
  return d;
}

Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> data) {
  for (size_t at = 0; at < data.size(); at += 20000) {
    auto w = co_await c.Write(data.subspan(at, std::min<size_t>(20000, data.size() - at)));
    if (!w) co_return std::unexpected(w.error());
  }
  co_return Result<void>{};
}

class GunEndToEnd : public ::testing::Test {
protected:
  Runtime rt{4};
  void roundTrip(Client& client, size_t streams) {
    std::vector<NetConnPtr> conns;
    for (size_t i = 0; i < streams; ++i) conns.push_back(client.Dial());
    std::vector<std::byte> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte((i * 7919) >> 5);
    std::vector<std::future<Result<void>>> writers;
    for (auto& c : conns) {
      writers.push_back(std::async(std::launch::async, [&, raw = c.get()] { return RunSync(rt.executor(), writeAll(*raw, data)); }));
    }
    for (auto& c : conns) {
      std::vector<std::byte> got(data.size());
      auto r = RunSync(rt.executor(), common::net::ReadFull(*c, got));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(sha(got), sha(data));
    }
    for (auto& w : writers) EXPECT_TRUE(w.get());
  }
};

TEST_F(GunEndToEnd, OurClientAgainstOurServer) {
  GunServer server(rt, NewServerHandler("svc", &echoConn));
  std::vector<TransportPtr> made;
  Client client([&] {
    made.push_back(Transport::New(dialPort(rt.io(), server.port()), std::nullopt, {"svc", "", "example.com", 0}, rt.executor()));
    return made.back();
  }, 1, 0, 0);
  roundTrip(client, 3);
  EXPECT_EQ(client.Transports(), 1u) << "maximum connections 1: the streams share one transport";
  ASSERT_TRUE(client.Close());
  EXPECT_EQ(client.Transports(), 0u);
}

TEST_F(GunEndToEnd, ClosedStreamsLeaveTheCount) {
  GunServer server(rt, NewServerHandler("svc", &echoConn));
  auto t = Transport::New(dialPort(rt.io(), server.port()), std::nullopt, {"svc", "", "h", 0}, rt.executor());
  // Dialled first, so no dial is still under way when the test ends.
  ASSERT_TRUE(RunSync(rt.executor(), t->Connection()));
  auto a = t->Dial();
  auto b = t->Dial();
  EXPECT_EQ(t->Count(), 2);
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(a->Close()) << "a second close succeeds";
  EXPECT_EQ(t->Count(), 1);
  b.reset();
  EXPECT_EQ(t->Count(), 0);
}

TEST_F(GunEndToEnd, DialFailureShowsOnTheStream) {
  auto t = Transport::New(dialPort(rt.io(), 1), std::nullopt, {"svc", "", "h", 0}, rt.executor());
  auto c = t->Dial();
  std::array<std::byte, 4> b{};
  auto r = RunSync(rt.executor(), c->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasCode(std::errc::connection_refused)) << r.error().message();
}

TEST_F(GunEndToEnd, ServerWithoutH2AlpnFailsEveryStream) {
  namespace tlstest = component::tls::tlstest;
  tlstest::TempDir dir;
  auto pki = tlstest::MakePki();
  auto server = tlstest::OpenSslServer::Start(
      {dir.Write("leaf.pem", pki.leaf.cert_pem), dir.Write("key.pem", pki.leaf.key_pem), "", ""});
  if (!server) GTEST_SKIP() << server.error().message();
  tls::TLSConfig tls;
  tls.Host = "localhost";
  tls.SkipCertVerify = true;
  auto t = Transport::New(dialPort(rt.io(), (*server)->port()), tls, {"svc", "", "localhost", 0}, rt.executor());
  for (int i = 0; i < 2; ++i) {
    auto c = t->Dial();
    std::array<std::byte, 4> b{};
    auto r = RunSync(rt.executor(), c->Read(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "http2: unexpected ALPN protocol , want h2");
  }
}

TEST_F(GunEndToEnd, ServerRoutesOnlyTunnelCalls) {
  std::promise<NetConnPtr> kept;
  auto keep = [&kept](NetConnPtr c) -> Task<void> {
    kept.set_value(std::move(c));  // the handler returns at once, leaving the connection behind
    co_return;
  };
  GunServer server(rt, NewServerHandler("svc", keep));
  auto session = RunSync(rt.executor(), [](asio::io_context& io, uint16_t port) -> Task<Result<std::shared_ptr<h2::Session>>> {
    auto c = co_await dialPort(io, port)(Context::Background(), "tcp", "");
    if (!c) co_return std::unexpected(c.error());
    co_return h2::Session::Client(std::move(*c));
  }(rt.io(), server.port()));
  ASSERT_TRUE(session);
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    std::string status;
  } cases[] = {
      {"GET", "/svc/Tun", "application/grpc", "404"},
      {"POST", "/other/Tun", "application/grpc", "404"},
      {"POST", "/svc/Tun", "text/plain", "404"},
      {"POST", "/svc/Tun", "application/grpc+proto", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.type);
    auto s = (*session)->Open({{":method", c.method}, {":scheme", "http"}, {":authority", "h"}, {":path", c.path},
                               {"content-type", c.type}},
                              true);
    ASSERT_TRUE(s);
    auto head = RunSync(rt.executor(), (*s)->Head());
    ASSERT_TRUE(head);
    EXPECT_EQ(h2::HeaderValue(*head, ":status"), c.status);
  }
  auto conn = kept.get_future().get();
  auto w = RunSync(rt.executor(), conn->Write(bytes("late")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "use of closed network connection");
  (*session)->Close();
}

// A client that sends its whole request and ends it before reading any echo: the server still
// echoes every byte, in order, and then ends the response cleanly (no reset).
TEST_F(GunEndToEnd, EveryEchoArrivesAfterTheClientEndedItsRequest) {
  GunServer server(rt, NewServerHandler("GunService", &echoConn));
  auto session = RunSync(rt.executor(), [](asio::io_context& io, uint16_t port) -> Task<Result<std::shared_ptr<h2::Session>>> {
    auto c = co_await dialPort(io, port)(Context::Background(), "tcp", "");
    if (!c) co_return std::unexpected(c.error());
    co_return h2::Session::Client(std::move(*c));
  }(rt.io(), server.port()));
  ASSERT_TRUE(session);
  auto s = (*session)->Open({{":method", "POST"}, {":scheme", "http"}, {":authority", "h"}, {":path", "/GunService/Tun"},
                             {"content-type", "application/grpc"}},
                            true);
  ASSERT_TRUE(s);
  // Messages of many sizes (several longer than the echo's 10000-byte reads), 189450 bytes.
  std::vector<std::byte> sent;
  for (int i = 0; i < 20; ++i) {
    const std::vector<std::byte> payload(size_t(1 + i * 997 % 20000), std::byte(i % 251));
    std::vector<std::byte> frame(kFrontHeadroom + payload.size());
    const size_t hn = EncodeHeader(frame, payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + hn);
    ASSERT_TRUE(RunSync(rt.executor(), (*s)->Write(std::span(frame).first(hn + payload.size()))));
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  (*s)->CloseWrite();

  // The response body, read only now, decoded by a client-side tunnel stream.
  struct Body final : common::base::testing::InertConn<NetConn> {
    explicit Body(h2::StreamPtr s) : s(std::move(s)) {}
    Task<Result<size_t>> Read(std::span<std::byte> b) override { return s->Read(b); }
    h2::StreamPtr s;
  };
  Conn reader([s = *s](common::httputils::NetAddr&) -> Task<Result<NetConnPtr>> { co_return std::make_unique<Body>(s); },
              std::make_unique<common::base::testing::InertConn<NetConn>>(), rt.executor());
  std::vector<std::byte> got;
  Error end;
  for (std::array<std::byte, 4096> b{};;) {
    auto n = RunSync(rt.executor(), reader.Read(b));
    if (!n) {
      end = n.error();
      break;
    }
    got.insert(got.end(), b.begin(), b.begin() + *n);
  }
  EXPECT_TRUE(end.Is(errors::EOF_())) << end.message();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the echo differs from what was sent";
  (*session)->Close();
}

// Real gRPC peers (python3-grpcio) speaking the tunnel's service.
std::string runClient(const std::string& args) {
  const std::string cmd = "timeout 60 /usr/bin/python3 testdata/tunnel_grpc.py " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A server that takes the call, reads one byte of it and then neither answers nor reads on
// until the gate opens.
Task<void> silentAfterOneByte(std::shared_ptr<std::promise<void>> got, std::shared_ptr<Signal> gate, h2::StreamPtr s) {
  if (!co_await s->Head()) co_return;
  std::array<std::byte, 1> one{};
  if (auto n = co_await s->Read(one); !n) co_return;
  got->set_value();
  (void)co_await gate->async_receive(use_result);
}

// Close ends a write that flow control holds back on a call the server never answered.
TEST_F(GunEndToEnd, CloseEndsAWriteHeldOnAnUnansweredCall) {
  auto got = std::make_shared<std::promise<void>>();
  auto gate = std::make_shared<Signal>(rt.executor(), 1);
  GunServer server(rt, [got, gate](h2::StreamPtr s) { return silentAfterOneByte(got, gate, std::move(s)); });
  auto t = Transport::New(dialPort(rt.io(), server.port()), std::nullopt, {"svc", "", "h", 0}, rt.executor());
  auto c = t->Dial();
  std::vector<std::byte> big(4 << 20, std::byte{7});  // well past the stream's flow-control window
  auto writer = asio::co_spawn(rt.executor(), c->Write(big), asio::use_future);
  ASSERT_EQ(got->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(c->Close());
  const bool ended = writer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ASSERT_TRUE(gate->try_send(error_code{}));  // lets the server's handler end in any case
  ASSERT_TRUE(ended) << "the write still waits after Close";
  EXPECT_FALSE(writer.get());
  ASSERT_TRUE(t->Close());
}

// Dials `first` for the first connection and `then` for every later one, counting the dials.
DialFn firstThen(DialFn first, DialFn then, std::shared_ptr<std::atomic<int>> dials) {
  return [first, then, dials](Context ctx, std::string network, std::string address) {
    return dials->fetch_add(1) == 0 ? first(std::move(ctx), std::move(network), std::move(address))
                                    : then(std::move(ctx), std::move(network), std::move(address));
  };
}

// Writes msg on c, a stream of t, and reads as many bytes back from an echo, bounded to 5 s.
Result<std::string> echoed(Runtime& rt, Transport& t, NetConn& c, std::string msg) {
  auto roundTrip = [](NetConn& c, std::string msg) -> Task<Result<std::string>> {
    auto w = co_await c.Write(bytes(msg));
    if (!w) co_return std::unexpected(w.error());
    std::vector<std::byte> got(msg.size());
    auto r = co_await common::net::ReadFull(c, got);
    if (!r) co_return std::unexpected(r.error());
    co_return std::string(reinterpret_cast<const char*>(got.data()), got.size());
  };
  auto f = asio::co_spawn(rt.executor(), roundTrip(c, std::move(msg)), asio::use_future);
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    (void)t.Close();  // ends every stream, so the exchange ends before its connection goes
    f.wait();
    return Fail("the exchange still waits after 5 s");
  }
  return f.get();
}

// One HTTP/2 frame as bytes.
std::vector<uint8_t> h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::vector<uint8_t> payload) {
  std::vector<uint8_t> f{uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8), uint8_t(payload.size()), type,
                         flags, uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<uint8_t> kPing = h2Frame(6, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8});

// An HTTP/2 server on one connection that plays a script: `greeting` after the client's
// preface, `after_first_call` once the HEADERS of the first call (stream 1) arrived; it never
// answers any call and keeps the connection open. Scripts end `after_first_call` with a PING:
// `seen` is set when the client answers it, so the client has read everything before it.
class ScriptedServer {
public:
  ScriptedServer(asio::io_context& io, std::vector<uint8_t> greeting, std::vector<uint8_t> after_first_call)
      : st_(std::make_shared<State>(io)), port_(st_->acc.local_endpoint().port()) {
    asio::co_spawn(io, serve(st_, std::move(greeting), std::move(after_first_call)), asio::detached);
  }
  ~ScriptedServer() {
    asio::post(st_->acc.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->acc.close(ec);
      st->sock.close(ec);
    });
  }
  uint16_t port() const { return port_; }
  std::future<void> seen() { return st_->seen.get_future(); }
  // Ready once the accepted connection has ended (the client closed it).
  std::future<void> ended() { return st_->ended.get_future(); }

private:
  struct State {
    explicit State(asio::io_context& io) : acc(io, {asio::ip::make_address("127.0.0.1"), 0}), sock(io) {}
    asio::ip::tcp::acceptor acc;
    asio::ip::tcp::socket sock;
    std::promise<void> seen, ended;
  };
  static Task<void> serve(std::shared_ptr<State> st, std::vector<uint8_t> greeting, std::vector<uint8_t> after_first_call) {
    auto [ec, sock] = co_await st->acc.async_accept(use_result);
    if (ec) co_return;
    st->sock = std::move(sock);
    struct Ended {
      State* st;
      ~Ended() { st->ended.set_value(); }
    } ended{st.get()};
    std::vector<uint8_t> preface(24);
    if (auto [e, n] = co_await asio::async_read(st->sock, asio::buffer(preface), use_result); e) co_return;
    if (auto [e, n] = co_await asio::async_write(st->sock, asio::buffer(greeting), use_result); e) co_return;
    for (bool sent = false, acked = false;;) {
      std::array<uint8_t, 9> h{};
      if (auto [e, n] = co_await asio::async_read(st->sock, asio::buffer(h), use_result); e) co_return;
      std::vector<uint8_t> payload((size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2]);
      if (auto [e, n] = co_await asio::async_read(st->sock, asio::buffer(payload), use_result); e) co_return;
      const uint32_t stream = (uint32_t(h[5] & 0x7F) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8];
      if (h[3] == 1 && stream == 1 && !sent) {
        sent = true;
        if (auto [e, n] = co_await asio::async_write(st->sock, asio::buffer(after_first_call), use_result); e) co_return;
      } else if (h[3] == 6 && (h[4] & 1) && sent && !acked) {
        acked = true;
        st->seen.set_value();
      }
    }
  }
  std::shared_ptr<State> st_;
  uint16_t port_;
};

// A transport whose first connection goes to the port `first` and every later one to an echo
// server, with the dials counted.
struct FirstThenEcho {
  FirstThenEcho(Runtime& rt, uint16_t first, int pingInterval = 0)
      : echo(rt, NewServerHandler("svc", &echoConn)),
        t(Transport::New(firstThen(dialPort(rt.io(), first), dialPort(rt.io(), echo.port()), dials), std::nullopt,
                         {"svc", "", "h", pingInterval}, rt.executor())) {}
  // Dials a stream that goes over the second connection and echoes `text` there: the stream,
  // or null when the echo failed.
  NetConnPtr echoOverSecond(Runtime& rt, const std::string& text) {
    auto second = t->Dial();
    auto r = echoed(rt, *t, *second, text);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return nullptr;
    EXPECT_EQ(*r, text);
    EXPECT_EQ(dials->load(), 2);
    return second;
  }
  GunServer echo;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  TransportPtr t;
};

// SETTINGS_MAX_CONCURRENT_STREAMS 1: a server that takes one call at a time.
const std::vector<uint8_t> kOneCallAtATime = h2Frame(4, 0, 0, {0, 3, 0, 0, 0, 1});

// A server that drains its connection (GOAWAY) while one of our calls stays open on it: the
// next stream goes over a new connection instead of being refused on the draining one.
TEST_F(GunEndToEnd, StreamsAfterGoawayUseANewConnection) {
  // GOAWAY naming the first call as the last one served, NO_ERROR.
  ScriptedServer draining(rt.io(), h2Frame(4, 0, 0, {}), h2Frame(7, 0, 0, {0, 0, 0, 1, 0, 0, 0, 0}) + kPing);
  auto drained = draining.seen();
  FirstThenEcho fte(rt, draining.port());
  auto& t = fte.t;
  auto first = t->Dial();  // kept open on the draining connection
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  auto second = fte.echoOverSecond(rt, "after goaway");
  ASSERT_TRUE(second);
  (void)second->Close();
  (void)first->Close();
  ASSERT_TRUE(t->Close());
}

// A server that takes one call at a time (SETTINGS_MAX_CONCURRENT_STREAMS 1) while one of our
// calls is open on it: the next stream goes over a new connection instead of waiting for that
// call to end.
TEST_F(GunEndToEnd, StreamsPastTheServersLimitUseANewConnection) {
  ScriptedServer limited(rt.io(), kOneCallAtATime, kPing);
  auto seen = limited.seen();
  FirstThenEcho fte(rt, limited.port());
  auto& t = fte.t;
  auto& dials = fte.dials;
  auto first = t->Dial();  // holds the one call the server takes
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  auto second = fte.echoOverSecond(rt, "one more call");
  ASSERT_TRUE(second);
  // The replaced connection is closed once the call it kept has ended, not left open idle:
  // later streams find it so.
  auto ended = limited.ended();
  (void)first->Close();
  for (int i = 0; i < 50 && ended.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    auto later = t->Dial();
    auto e = echoed(rt, *t, *later, "later");
    ASSERT_TRUE(e) << e.error().message();
    (void)later->Close();
  }
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the replaced connection stays open";
  EXPECT_EQ(dials->load(), 2);
  (void)second->Close();
  ASSERT_TRUE(t->Close());
}

// The transport's close also ends a replaced connection that still carries a call.
TEST_F(GunEndToEnd, CloseEndsReplacedConnections) {
  ScriptedServer limited(rt.io(), kOneCallAtATime, kPing);
  auto seen = limited.seen();
  auto ended = limited.ended();
  FirstThenEcho fte(rt, limited.port());
  auto& t = fte.t;
  auto& dials = fte.dials;
  auto first = t->Dial();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto second = t->Dial();
  auto r = echoed(rt, *t, *second, "replaces it");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(dials->load(), 2);
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the replaced connection stays open";
  (void)first->Close();
  (void)second->Close();
}

// With keep-alive pings on, a connection whose server stopped answering is ended once a ping
// goes unanswered: its stream fails instead of waiting for ever, and the next stream goes over
// a new connection.
TEST_F(GunEndToEnd, UnansweredPingEndsTheConnection) {
  // SETTINGS, then not a byte more, as a peer behind a path that vanished: pings go unanswered.
  ScriptedServer silent(rt.io(), h2Frame(4, 0, 0, {}), {});
  FirstThenEcho fte(rt, silent.port(), 1);
  auto& t = fte.t;
  t->SetPingTimeout(std::chrono::milliseconds(500));
  auto first = t->Dial();
  std::array<std::byte, 4> b{};
  auto read = asio::co_spawn(rt.executor(), first->Read(b), asio::use_future);
  const bool ended = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    (void)t->Close();  // lets the read end before the test leaves
    read.wait();
  }
  ASSERT_TRUE(ended) << "the stream of a connection that stopped answering still waits";
  EXPECT_FALSE(read.get());

  auto second = fte.echoOverSecond(rt, "fresh");
  ASSERT_TRUE(second);
  (void)second->Close();
  (void)first->Close();
  ASSERT_TRUE(t->Close());
}

TEST_F(GunEndToEnd, OurClientAgainstGrpcioServer) {
  const uint16_t port = lunvo::testing::FreePort(false);
  lunvo::testing::Process server(
      {"timeout", "120", "/usr/bin/python3", "testdata/tunnel_grpc.py", "server", "GunService", std::to_string(port)});
  if (!server.Running() || !lunvo::testing::WaitTcp(port, 10000)) GTEST_SKIP() << "python3-grpcio server did not start";
  Client client([&] {
    return Transport::New(dialPort(rt.io(), port), std::nullopt, {"", "", "127.0.0.1", 0}, rt.executor());
  }, 0, 0, 0);
  roundTrip(client, 2);
  (void)client.Close();
}

// gRPC over TLS checks the server against the engine pool, custom certificates included: a
// grpcio server whose chain comes from a root only the pool holds is refused until the root is
// installed, then carries the streams.
TEST_F(GunEndToEnd, OurClientTrustsCustomCertificatesOfAGrpcioServer) {
  namespace tlstest = component::tls::tlstest;
  tlstest::TempDir dir;
  const auto pki = tlstest::MakePki();
  const uint16_t port = lunvo::testing::FreePort(false);
  lunvo::testing::Process server({"timeout", "120", "/usr/bin/python3", "testdata/tunnel_grpc.py", "server", "GunService",
                                  std::to_string(port), dir.Write("chain.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem),
                                  dir.Write("key.pem", pki.leaf.key_pem)});
  if (!server.Running() || !lunvo::testing::WaitTcp(port, 10000)) GTEST_SKIP() << "python3-grpcio server did not start";
  tls::TLSConfig tls;
  tls.Host = "localhost";
  component::ca::ResetCertificate();
  auto refusing = Transport::New(dialPort(rt.io(), port), tls, {"GunService", "", "localhost", 0}, rt.executor());
  auto c = refusing->Dial();
  std::array<std::byte, 4> b{};
  auto refused = RunSync(rt.executor(), c->Read(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tls: failed to verify certificate: x509: unable to get local issuer certificate");
  (void)c->Close();

  ASSERT_TRUE(component::ca::AddCertificate(pki.root.cert_pem));
  // The same transport, made before the root was installed, dials again.
  Client client([&] { return refusing; }, 0, 0, 0);
  roundTrip(client, 2);
  (void)client.Close();
  component::ca::ResetCertificate();
}

TEST_F(GunEndToEnd, GrpcioClientAgainstOurServer) {
  GunServer server(rt, NewServerHandler("GunService", &echoConn));
  const std::string out = runClient("client " + std::to_string(server.port()) + " 20 GunService");
  if (out.empty()) GTEST_SKIP() << "python3-grpcio is not available";
  EXPECT_EQ(out, "ok");
}

}  // namespace
}  // namespace lunvo::transport::gun
