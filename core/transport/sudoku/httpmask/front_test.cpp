/*
 * Checks the front from both sides: which settings create a tunnel server, which dials are
 * refused, and what a tunnelled stream is paired with. The first tests use in-memory pipes or fail
 * before any network use. The last one runs a real client and server over loopback TCP, with an
 * acceptor thread feeding connections to the front and a promise carrying the first outcome back
 * to the test.
 */
#include "transport/sudoku/httpmask/front.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "transport/sudoku/httpmask/tunnel_testing.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using sudoku::testing::ex;

// The key is fixed, so a client and a server built from this helper agree on it.
std::shared_ptr<ProtocolConfig> config(std::string mode, int64_t timeout = 0) {
  auto c = std::make_shared<ProtocolConfig>();
  c->Key = "front-key";
  c->HTTPMaskMode = std::move(mode);
  c->HandshakeTimeoutSeconds = timeout;
  return c;
}

// Takes the connection by value so that it lives in the coroutine frame. The front is a bare
// pointer and must outlive the task.
Task<Result<HTTPMaskTunnelServer::Outcome>> wrap(HTTPMaskTunnelServer* f, NetConnPtr c) {
  co_return co_await f->WrapConn(std::move(c));
}

TEST(MaskFront, NoTunnelServerPassesConnectionsUnchanged) {
  // Two modes that are not tunnel modes, then a tunnel mode with the mask switched off: each takes
  // the constructor's early return.
  for (auto cfg : {config("legacy"), config(""), [] {
         auto c = config("stream");
         c->DisableHTTPMask = true;
         return c;
       }()}) {
    HTTPMaskTunnelServer front(cfg, false, nullptr);
    EXPECT_EQ(front.Server(), nullptr);
    auto [a, b] = common::net::deadline::Pipe(ex());
    // The address is kept before b is moved away, to prove that the same object comes back and not
    // a wrapper.
    NetConn* raw = b.get();
    auto out = RunSync(ex(), wrap(&front, std::move(b)));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->conn.get(), raw);
    EXPECT_EQ(out->cfg, cfg);
    EXPECT_FALSE(out->handled);
  }
  // The null connection is refused before the missing tunnel server is considered, so this gives
  // an error and not a pass-through outcome.
  HTTPMaskTunnelServer none(nullptr, false, nullptr);
  auto nil = RunSync(ex(), wrap(&none, nullptr));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "nil conn");
}

TEST(MaskFront, ModeAsWrittenMakesTunnelServer) {
  // Spaces and capitals must survive both IsTunnelMode and the tunnel server's own reading of the
  // mode, since the front forwards the text uncleaned.
  HTTPMaskTunnelServer front(config(" WS "), false, nullptr);
  ASSERT_NE(front.Server(), nullptr);
  EXPECT_EQ(front.Server()->Mode(), TunnelMode::WS);
}

Task<Result<NetConnPtr>> dialFront(std::string addr, std::shared_ptr<const ProtocolConfig> cfg, UpgradeFunc up,
                                   ClientEarlyHandshakeFactory early) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  co_return co_await DialHTTPMaskTunnel(ctx, std::move(addr), std::move(cfg), &testing::TcpDial, std::move(up),
                                        std::move(early));
}

// An upgrade that does no handshake and returns the tunnel as it came, so the test needs no Sudoku
// peer.
Task<Result<NetConnPtr>> asIs(NetConnPtr c) { co_return std::move(c); }

TEST(MaskFront, DialRefusals) {
  // Nothing has to listen on this port: the settings are checked before DialTunnel is called.
  auto legacy = RunSync(ex(), dialFront("127.0.0.1:1", config("legacy"), nullptr, nullptr));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message(), "http-mask-mode=\"legacy\" does not use http tunnel");
  auto off = config("stream");
  off->DisableHTTPMask = true;
  auto disabled = RunSync(ex(), dialFront("127.0.0.1:1", off, nullptr, nullptr));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "http mask is disabled");
  auto none = RunSync(ex(), dialFront("127.0.0.1:1", nullptr, nullptr, nullptr));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "config is required");
}

// The tunnelled stream comes out of the front with the mask switched off and a handshake time
// of at least 15 s; the client proves it holds the configured key.
TEST(MaskFront, TunnelledConnectionGetsTunnelSettings) {
  // A timeout of 5 is below the minimum and is raised to 15, while 30 is above it and must stay.
  for (auto [given, want] : {std::pair<int64_t, int64_t>{5, 15}, {30, 30}}) {
    auto cfg = config("auto", given);
    // Shared ownership lets the coroutines spawned below keep the front alive after this iteration
    // ends.
    auto front = std::make_shared<HTTPMaskTunnelServer>(cfg, false, nullptr);
    auto accepted = std::make_shared<std::promise<Result<HTTPMaskTunnelServer::Outcome>>>();
    // A plain acceptor that runs the front on its one connection.
    asio::ip::tcp::acceptor acc(DefaultRuntime().ConnIo(), {asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor was bound to port 0, so the system chose the port and it has to be read back.
    const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    std::thread t([&] {
      auto s = acc.accept();
      NetConnPtr c = std::make_unique<TcpConn>(std::move(s));
      // Only the first connection's outcome is reported. This thread waits for it before accepting
      // more, while later connections run as separate coroutines.
      accepted->set_value(RunSync(ex(), wrap(front.get(), std::move(c))));
      // The pulls and pushes of this session need their own acceptances.
      for (;;) {
        error_code ec;
        auto more = acc.accept(ec);
        // The shutdown at the end of the test makes the waiting accept fail, which ends this loop.
        if (ec) break;
        NetConnPtr mc = std::make_unique<TcpConn>(std::move(more));
        // The front and the connection are parameters, not captures: captures would live in the
        // temporary lambda object, which is gone while the coroutine still runs, but parameters
        // are kept in its frame.
        asio::co_spawn(ex(), [](std::shared_ptr<HTTPMaskTunnelServer> f, NetConnPtr c) -> Task<void> {
          (void)co_await f->WrapConn(std::move(c));
        }(front, std::move(mc)), logOnError);
      }
    });
    auto conn = RunSync(ex(), dialFront(addr, cfg, &asIs, nullptr));
    ASSERT_TRUE(conn) << conn.error().message();
    // The promise holds its value even if it was set before this call, so taking the future late
    // loses nothing.
    auto f = accepted->get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto out = f.get();
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->conn);
    ASSERT_TRUE(out->cfg);
    EXPECT_TRUE(out->cfg->DisableHTTPMask);
    EXPECT_EQ(out->cfg->HandshakeTimeoutSeconds, want);
    EXPECT_FALSE(cfg->DisableHTTPMask) << "the server's own settings are untouched";
    (void)(*conn)->Close();
    ::shutdown(acc.native_handle(), SHUT_RDWR);
    // The thread uses acc and other locals by reference, so it must finish before acc is closed
    // and they go out of scope.
    t.join();
    error_code ec;
    acc.close(ec);
    front->Server()->CloseAllSessions();
  }
}

}  // namespace
}  // namespace lunvo::transport::sudoku::httpmask
