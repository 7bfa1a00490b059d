#include "transport/sudoku/httpmask/client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "common/base/base64.h"
#include "common/base/testing/testing.h"
#include "component/http/body_reader.h"
#include "transport/sudoku/httpmask/timer_testing.h"
#include "transport/sudoku/httpmask/tunnel_testing.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::text;
using sudoku::testing::ex;
using testing::EchoServer;

// The context lives in this coroutine's frame, so the ten seconds cover the whole opening. The
// address and options are taken by value because the coroutine may suspend before it uses them.
Task<Result<NetConnPtr>> dial(std::string addr, TunnelDialOptions o) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  co_return co_await DialTunnel(ctx, std::move(addr), std::move(o));
}

// Uses the same default key and root as server(), so a test that names neither gets two ends that
// accept each other.
TunnelDialOptions options(std::string mode, std::string key = "k", std::string root = "") {
  TunnelDialOptions o;
  o.Mode = std::move(mode);
  o.AuthKey = std::move(key);
  o.PathRoot = std::move(root);
  o.DialContext = &testing::TcpDial;
  return o;
}

TunnelServerPtr server(std::string mode, std::string key = "k", std::string root = "") {
  TunnelServerOptions o;
  o.Mode = std::move(mode);
  o.AuthKey = std::move(key);
  o.PathRoot = std::move(root);
  o.PullReadTimeout = 2s;
  return TunnelServer::New(o);
}

// Owns its data, but c must outlive the task. Pieces of 20,000 bytes split 1 MiB into 52 full
// writes and a last one of 8,576, so the tunnel has to join many writes in order.
Task<Result<void>> writeAllTask(NetConn* c, std::vector<uint8_t> data) {
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min<size_t>(20000, data.size() - off);
    auto w = co_await c->Write(std::as_bytes(std::span(data).subspan(off, n)));
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return Result<void>{};
}

// 1 MiB out through the tunnel and back from the echo, checked by its digest.
void carryMiB(NetConn& c) {
  const auto data = sudoku::testing::randomBytes(1 << 20, 7);
  std::promise<Result<void>> wrote;
  // Writing runs beside the reading below. If everything were written before the first read, the
  // echoed bytes could fill the buffers on the way back and stall both directions.
  asio::co_spawn(ex(), writeAllTask(&c, data), [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto back = sudoku::testing::readN(c, data.size());
  ASSERT_TRUE(back) << back.error().message();
  // Digests keep a failure message short; comparing the vectors would print a megabyte.
  EXPECT_EQ(testing::Sha256Hex(*back), testing::Sha256Hex(data));
  auto f = wrote.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

struct ModeCase {
  std::string name, clientMode, serverMode, key, root;
};

class TunnelModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TunnelModeTest, CarriesOneMiB) {
  const auto& c = GetParam();
  EchoServer srv(server(c.serverMode, c.key, c.root));
  auto conn = RunSync(ex(), dial(srv.addr(), options(c.clientMode, c.key, c.root)));
  ASSERT_TRUE(conn) << conn.error().message();
  carryMiB(**conn);
  (void)(*conn)->Close();
  // Exactly one tunnel must have been counted, also where auto first fails on stream and then
  // succeeds with poll.
  EXPECT_EQ(srv.st->tunnels.load(), 1);
}

// Reads until the stream fails (bounded): the bytes, then "|eof" or "|" and the error.
Task<std::string> readToEnd(NetConn* c) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  std::string got;
  std::vector<std::byte> buf(4096);
  for (;;) {
    // One context bounds the whole loop, so a stream that never ends gives an error text that
    // fails the comparison instead of hanging the test.
    auto n = co_await WithContext(ctx, c->Read(buf));
    if (!n) co_return got + "|" + (n.error().Is(errors::EOF_()) ? std::string("eof") : n.error().message());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

class TunnelEndTest : public ::testing::TestWithParam<std::string> {};

// The echo closes its tunnel stream once the client half-closes: the client reads every byte
// echoed and then the end of the stream, not a hang until its own time limit.
TEST_P(TunnelEndTest, ServerEndReachesTheClient) {
  EchoServer srv(server(GetParam()));
  auto conn = RunSync(ex(), dial(srv.addr(), options(GetParam())));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(bytes("ping"))));
  // Half-closing is an optional interface of a connection, so the test first proves that the
  // tunnel offers it.
  auto* wc = dynamic_cast<WriteCloser*>(conn->get());
  ASSERT_NE(wc, nullptr);
  ASSERT_TRUE(wc->CloseWrite());
  EXPECT_EQ(RunSync(ex(), readToEnd(conn->get())), "ping|eof");
  // The end stays: a later read reports it again at once.
  EXPECT_EQ(RunSync(ex(), readToEnd(conn->get())), "|eof");
  (void)(*conn)->Close();
}

INSTANTIATE_TEST_SUITE_P(Mask, TunnelEndTest, ::testing::Values("stream", "poll"),
                         [](const auto& i) { return i.param; });

// Each row gives both ends the same key and root. The fallback row pairs an auto client with a
// server that only polls, so its stream attempt has to fail first. The rooted rows spell the root
// with and without slashes, and the row with an empty key runs without request tokens.
INSTANTIATE_TEST_SUITE_P(Mask, TunnelModeTest,
                         ::testing::Values(ModeCase{"stream", "stream", "stream", "k", ""},
                                           ModeCase{"poll", "poll", "poll", "k", ""},
                                           ModeCase{"ws", "ws", "ws", "k", ""},
                                           ModeCase{"auto_on_auto", "auto", "auto", "k", ""},
                                           ModeCase{"auto_falls_back_to_poll", "auto", "poll", "k", ""},
                                           ModeCase{"stream_rooted_no_key", "stream", "auto", "", "edge"},
                                           ModeCase{"ws_rooted", "ws", "auto", "k", "/edge/"}),
                         [](const auto& i) { return i.param.name; });

TEST(MaskClient, WrongKeyIsRefused) {
  EchoServer srv(server("stream", "right"));
  auto conn = RunSync(ex(), dial(srv.addr(), options("stream", "wrong")));
  ASSERT_FALSE(conn);
  // The whole text is compared: a wrong key must look like an ordinary missing page and name the
  // step that failed.
  EXPECT_EQ(conn.error().message(), "stream authorize bad status: 404 Not Found (not found)");
  auto ws = RunSync(ex(), dial(srv.addr(), options("auto", "wrong")));
  ASSERT_FALSE(ws);
  // Both attempts fail here. Only the start is compared, which shows that the stream error was
  // kept in the combined message.
  EXPECT_TRUE(ws.error().message().starts_with("auto tunnel failed: stream: ")) << ws.error().message();
  // Legacy is refused by DialTunnel itself, before any request is sent.
  EXPECT_FALSE(RunSync(ex(), dial(srv.addr(), options("legacy"))));
}

TEST(MaskClient, WriteAndCloseRules) {
  EchoServer srv(server("stream"));
  auto conn = RunSync(ex(), dial(srv.addr(), options("stream")));
  ASSERT_TRUE(conn);
  auto& c = **conn;
  // An empty write succeeds with 0 and must not be taken for an end of the stream: the next write
  // still works.
  auto empty = RunSync(ex(), c.Write({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  ASSERT_TRUE(RunSync(ex(), c.Write(bytes("ping"))));
  ASSERT_TRUE(dynamic_cast<WriteCloser*>(&c)->CloseWrite());
  auto after = RunSync(ex(), c.Write(bytes("x")));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(errors::ClosedPipe()));
  // Reading goes on after the half-close: the echo comes back.
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto back = sudoku::testing::readN(c, 4);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(text(std::as_bytes(std::span(*back))), "ping");
  ASSERT_TRUE(c.Close());
  std::vector<std::byte> b(4);
  auto r = RunSync(ex(), c.Read(b));
  ASSERT_FALSE(r);
  // After a full close a read must report the closed pipe, not an EOF that would look like a
  // normal end from the server.
  EXPECT_TRUE(r.error().Is(errors::ClosedPipe()));
}

// A connection that XORs what passes with one byte per direction, so that a stream wrapped at
// one end only comes back garbled.
class XorConn final : public common::net::ForwardingConn {
public:
  // in is applied to bytes read and out to bytes written, so the peer needs the two values
  // swapped. With the client's out at 0x5a, byte 0x01 travels as 0x5b, and the server's in of 0x5a
  // restores 0x01.
  XorConn(NetConnPtr&& c, uint8_t in, uint8_t out) : common::net::ForwardingConn(std::move(c)), in_(in), out_(out) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await inner_->Read(b);
    if (n) for (size_t i = 0; i < *n; ++i) b[i] ^= std::byte{in_};
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The caller's bytes are const, so a copy is changed. It has the same length, which lets the
    // inner count be returned as it is, and it lives in the frame until the write is done.
    std::vector<std::byte> x(b.begin(), b.end());
    for (auto& v : x) v ^= std::byte{out_};
    auto w = co_await inner_->Write(x);
    co_return w;
  }

private:
  uint8_t in_, out_;
};

// The upgrade of these tests: the tunnel as it is (a function, not a capturing lambda coroutine).
Task<Result<NetConnPtr>> asIs(NetConnPtr c) { co_return std::move(c); }

// A hook's answer, already there when awaited.
template <typename T>
Task<T> completed(T v) {
  co_return std::move(v);
}

struct EarlyCase {
  std::string name, mode;
};
class EarlyHandshakeTest : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(EarlyHandshakeTest, RidesInTheOpeningAndWrapsBothEnds) {
  auto serverSeen = std::make_shared<std::vector<uint8_t>>();
  auto hook = std::make_shared<TunnelServerEarlyHandshake>();
  hook->Prepare = [serverSeen](std::vector<uint8_t> early) {
    serverSeen->assign(early.begin(), early.end());
    PreparedServerEarlyHandshake p;
    p.ResponsePayload = {0x51, 0x52};
    p.UserHash = "0123456789abcdef";
    p.WrapConn = [](NetConnPtr& c) -> Result<NetConnPtr> { return std::make_unique<XorConn>(std::move(c), 0x5a, 0xa5); };
    return completed(Result<PreparedServerEarlyHandshake>(std::move(p)));
  };
  TunnelServerOptions so;
  so.Mode = "auto";
  so.AuthKey = "k";
  so.EarlyHandshake = hook;
  EchoServer srv(TunnelServer::New(so));

  auto early = std::make_shared<ClientEarlyHandshake>();
  auto clientGot = std::make_shared<std::vector<uint8_t>>();
  early->RequestPayload = {1, 2, 3, 250};
  early->HandleResponse = [clientGot](std::vector<uint8_t> p) {
    clientGot->assign(p.begin(), p.end());
    return completed(Result<void>{});
  };
  early->Ready = [clientGot] { return !clientGot->empty(); };
  early->WrapConn = [](NetConnPtr& c) -> Result<NetConnPtr> { return std::make_unique<XorConn>(std::move(c), 0xa5, 0x5a); };
  auto upgraded = std::make_shared<std::atomic<bool>>(false);
  auto o = options(GetParam().mode);
  o.EarlyHandshake = early;
  o.Upgrade = [upgraded](NetConnPtr&& c) {
    upgraded->store(true);
    return asIs(std::move(c));
  };
  auto conn = RunSync(ex(), dial(srv.addr(), o));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(*serverSeen, early->RequestPayload);
  EXPECT_EQ(*clientGot, (std::vector<uint8_t>{0x51, 0x52}));
  EXPECT_FALSE(upgraded->load());
  carryMiB(**conn);
  (void)(*conn)->Close();
}

// Without an answer from the server's hook the client runs its ordinary upgrade instead.
TEST_P(EarlyHandshakeTest, NoServerHookMeansUpgrade) {
  EchoServer srv(server("auto"));
  auto early = std::make_shared<ClientEarlyHandshake>();
  early->RequestPayload = {1, 2, 3};
  early->HandleResponse = [](std::vector<uint8_t>) { return completed(Result<void>(Fail("not expected"))); };
  early->Ready = [] { return false; };
  early->WrapConn = [](NetConnPtr&) -> Result<NetConnPtr> { return Fail("not ready"); };
  auto upgraded = std::make_shared<std::atomic<bool>>(false);
  auto o = options(GetParam().mode);
  o.EarlyHandshake = early;
  o.Upgrade = [upgraded](NetConnPtr&& c) {
    upgraded->store(true);
    return asIs(std::move(c));
  };
  auto conn = RunSync(ex(), dial(srv.addr(), o));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(upgraded->load());
  (void)(*conn)->Close();
}

INSTANTIATE_TEST_SUITE_P(Mask, EarlyHandshakeTest,
                         ::testing::Values(EarlyCase{"stream", "stream"}, EarlyCase{"poll", "poll"},
                                           EarlyCase{"ws", "ws"}),
                         [](const auto& i) { return i.param.name; });

// A server scripted per path: the session opening answers the listed statuses in turn (then
// 200 with a token); pulls answer `pullStatus` and are counted.
struct ScriptedHTTP {
  // Shared with the accept loop and each connection's coroutine, which may still be running when
  // the ScriptedHTTP object is gone.
  struct State {
    // Port 0 lets the system choose a free port, which addr() reads back. The acceptor listens as
    // soon as it is built, so a client may connect before loop has started.
    explicit State(asio::any_io_executor ex) : acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    asio::ip::tcp::acceptor acc;
    std::mutex mu;
    std::vector<int> sessionStatuses;  // guarded by mu
    int pullStatus = 503;
    std::atomic<int> sessions{0}, pulls{0};
    std::vector<std::string> uploads;  // guarded by mu: each upload body

  };
  std::shared_ptr<State> st;
  // Handles one request per connection and tells the kinds apart by the target: session opening,
  // download, and anything else as upload or closing request.
  static Task<void> serve(std::shared_ptr<State> s, NetConnPtr c) {
    common::net::BufReader r(*c);
    auto h = co_await ReadHTTPHeader(r);
    if (!h.head) co_return;
    std::string answer;
    if (h.head->target.starts_with("/session")) {
      ++s->sessions;
      int code = 200;
      {
        // The lock ends with this block, before the next co_await; a mutex must not be held while
        // a coroutine is suspended, since it may resume on another thread.
        std::lock_guard lk(s->mu);
        if (!s->sessionStatuses.empty()) {
          code = s->sessionStatuses.front();
          s->sessionStatuses.erase(s->sessionStatuses.begin());
        }
      }
      answer = code == 200 ? "HTTP/1.1 200 OK\r\nContent-Length: 28\r\nConnection: close\r\n\r\ntoken=AAAAAAAAAAAAAAAAAAAAAA"
                           : SimpleHTTPResponse(code, "busy");
    } else if (h.head->target.starts_with("/stream")) {
      ++s->pulls;
      // A 200 carries an empty chunked body, so the download ends at once without an error.
      answer = s->pullStatus == 200 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                                    : SimpleHTTPResponse(s->pullStatus, "busy");
    } else {
      // Requests marked fin=1 or close=1 are answered but not recorded, so uploads holds data
      // bodies only.
      if (h.head->target.find("fin=1") == std::string::npos && h.head->target.find("close=1") == std::string::npos) {
        // The header read may have taken in the start of the body; h.rest puts it back in front.
        // From here the body reader owns the connection and c is empty, which is why the answer
        // goes through Source() and this branch returns by itself.
        auto body = BodyReader::FromFields(std::make_unique<PreBufferedConn>(std::move(c), h.rest, false),
                                           h.head->Get("transfer-encoding"), h.head->Get("content-length"));
        if (!body) co_return;
        auto data = co_await (*body)->ReadUpTo(4 << 20);
        if (!data) co_return;
        {
          std::lock_guard lk(s->mu);
          s->uploads.push_back(std::move(*data));
        }
        const std::string ok = SimpleHTTPResponse(200, "");
        (void)co_await (*body)->Source().Write(bytes(ok));
        co_return;
      }
      answer = SimpleHTTPResponse(200, "");
    }
    (void)co_await c->Write(bytes(answer));
    (void)c->Close();
  }
  static Task<void> loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acc.async_accept(use_result);
      if (ec) co_return;
      NetConnPtr c = std::make_unique<TcpConn>(std::move(sock));
      // Fetched before the call, because c is moved into serve's arguments and the order in which
      // arguments are evaluated is not fixed.
      auto e = c->GetExecutor();
      asio::co_spawn(e, serve(s, std::move(c)), logOnError);
    }
  }
  explicit ScriptedHTTP(std::vector<int> statuses) {
    st = std::make_shared<State>(NewConnExecutor(DefaultRuntime().ConnIo()));
    st->sessionStatuses = std::move(statuses);
    asio::co_spawn(st->acc.get_executor(), loop(st), logOnError);
  }
  ~ScriptedHTTP() {
    // Closing is posted to the acceptor's own executor, since the accept loop may be using it
    // there. The pending accept then fails and ends the loop; the captured pointer keeps the state
    // alive until this has run.
    asio::post(st->acc.get_executor(), [s = st] {
      error_code ec;
      s->acc.close(ec);
    });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(st->acc.local_endpoint().port()); }
};

// The opening is tried three times at most: 503, 503, 200 succeeds on the third attempt, while
// three times 503 gives up. A 404 is final after one.
TEST(MaskClient, SessionOpeningRetries) {
  struct Case {
    std::string name;
    std::vector<int> statuses;
    bool ok;
    int attempts;
  };
  for (const Case& c : {Case{"two_503_then_ok", {503, 503}, true, 3}, Case{"three_503", {503, 503, 503}, false, 3},
                        Case{"404_final", {404}, false, 1}}) {
    ScriptedHTTP srv(c.statuses);
    srv.st->pullStatus = 404;
    // The key is empty because the scripted server does not check tokens.
    auto conn = RunSync(ex(), dial(srv.addr(), options("stream", "")));
    EXPECT_EQ(static_cast<bool>(conn), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(conn.error().message().starts_with("stream authorize bad status: ")) << conn.error().message();
    }
    EXPECT_EQ(srv.st->sessions.load(), c.attempts) << c.name;
    if (conn) (void)(*conn)->Close();
  }
}

// A download answered 503 again and again is asked again with a growing pause (10 ms doubling
// to 250 ms), not every 10 ms; no request goes out before its pause is over.
TEST(MaskClient, RefusedDownloadBacksOff) {
  ScriptedHTTP srv({});
  auto timer = std::make_shared<testing::FakeTimer>();
  auto o = options("stream", "");
  o.Timer = timer;
  auto conn = RunSync(ex(), dial(srv.addr(), o));
  ASSERT_TRUE(conn) << conn.error().message();
  const std::vector<Duration> want = {10ms, 20ms, 40ms, 80ms, 160ms, 250ms, 250ms, 250ms};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(common::base::testing::Eventually([&] { return timer->Waiting() == 1; })) << "pause " << i;
    const auto asked = timer->Asked();
    ASSERT_EQ(asked.size(), i + 1);
    EXPECT_EQ(asked.back(), want[i]) << "pause " << i;
    EXPECT_EQ(srv.st->pulls.load(), static_cast<int>(i + 1));
    // Short of the pause the download waits; at its end it asks again.
    timer->Advance(asked.back() - 1ms);
    EXPECT_EQ(timer->Waiting(), 1u) << "pause " << i << " ended early";
    timer->Advance(1ms);
    ASSERT_TRUE(common::base::testing::Eventually([&] { return srv.st->pulls.load() == static_cast<int>(i + 2); }))
        << "pause " << i;
  }
  (void)(*conn)->Close();
  // Closing ends the pause the download is in.
  EXPECT_TRUE(common::base::testing::Eventually([&] { return timer->Waiting() == 0; }));
}

// Uploads are batched: one write of 600,000 bytes goes out whole in stream mode, and in poll
// mode as 32 lines of 16,384 bytes (524,288) and then the other 5 lines at the next tick.
TEST(MaskClient, UploadBatching) {
  for (const std::string mode : {"stream", "poll"}) {
    ScriptedHTTP srv({});
    srv.st->pullStatus = 200;
    auto conn = RunSync(ex(), dial(srv.addr(), options(mode, "")));
    ASSERT_TRUE(conn) << conn.error().message();
    const auto data = sudoku::testing::randomBytes(600000, 3);
    ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(data)))));
    std::vector<std::string> ups;
    EXPECT_TRUE(common::base::testing::Eventually([&] {
      std::lock_guard lk(srv.st->mu);
      size_t total = 0;
      for (const auto& u : srv.st->uploads) total += u.size();
      if (total < (mode == "stream" ? 600000u : 800000u)) return false;
      ups = srv.st->uploads;
      return true;
    })) << mode;
    (void)(*conn)->Close();
    if (mode == "stream") {
      ASSERT_EQ(ups.size(), 1u);
      EXPECT_EQ(ups[0].size(), 600000u);
      EXPECT_EQ(ups[0], std::string(reinterpret_cast<const char*>(data.data()), data.size()));
      continue;
    }
    ASSERT_EQ(ups.size(), 2u);
    auto lines = [](const std::string& b) { return std::count(b.begin(), b.end(), '\n'); };
    EXPECT_EQ(lines(ups[0]), 32);
    EXPECT_EQ(lines(ups[1]), 5);
    std::string raw;
    for (const auto& u : ups) {
      std::string_view all = u;
      while (!all.empty()) {
        const auto nl = all.find('\n');
        raw += *DecodeBase64(all.substr(0, nl), {});
        all.remove_prefix(nl + 1);
      }
    }
    EXPECT_EQ(raw, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }
}

}  // namespace
}  // namespace lunvo::transport::sudoku::httpmask
