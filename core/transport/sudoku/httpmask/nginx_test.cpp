// Every tunnel mode that is meant to pass a plain reverse proxy, through nginx in front of our
// server: the client dials nginx, nginx forwards to the server.
#include <gtest/gtest.h>

#include <future>

#include "transport/sudoku/httpmask/client.h"
#include "transport/sudoku/httpmask/tunnel_testing.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using sudoku::testing::ex;

// The buffer is taken by value so the coroutine owns its bytes across suspensions, while c is only
// borrowed and must outlive the task. Data goes out in slices of at most 16384 bytes, so 1 MiB
// takes 64 writes.
Task<Result<void>> writeAll(NetConn* c, std::vector<uint8_t> data) {
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min<size_t>(16384, data.size() - off);
    auto w = co_await c->Write(std::as_bytes(std::span(data).subspan(off, n)));
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return Result<void>{};
}

Task<Result<NetConnPtr>> dial(std::string addr, TunnelDialOptions o) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  co_return co_await DialTunnel(ctx, std::move(addr), std::move(o));
}

class NginxTest : public ::testing::TestWithParam<std::string> {};

// The server runs in auto mode, so one configuration serves every parameter. Key and path root are
// set to the same values on both ends.
TEST_P(NginxTest, CarriesOneMiBThroughReverseProxy) {
  TunnelServerOptions so;
  so.Mode = "auto";
  so.AuthKey = "proxy-key";
  so.PathRoot = "edge";
  testing::EchoServer srv(TunnelServer::New(so));
  testing::Nginx nginx(srv.port);
  ASSERT_TRUE(nginx.Ready()) << "nginx did not start";
  TunnelDialOptions o;
  o.Mode = GetParam();
  o.AuthKey = "proxy-key";
  o.PathRoot = "edge";
  o.HostOverride = "www.example.com";
  o.DialContext = &testing::TcpDial;
  auto conn = RunSync(ex(), dial(nginx.addr(), o));
  ASSERT_TRUE(conn) << conn.error().message();
  const auto data = sudoku::testing::randomBytes(1 << 20, 11);
  std::promise<Result<void>> wrote;
  // Writing runs alongside the read below because the server echoes while the upload is still
  // going; sending everything first could stall once the buffers between the ends fill up.
  asio::co_spawn(ex(), writeAll(conn->get(), data), [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto back = sudoku::testing::readN(**conn, data.size());
  ASSERT_TRUE(back) << back.error().message();
  // Comparing digests keeps a failure message short instead of printing a mebibyte of bytes.
  EXPECT_EQ(testing::Sha256Hex(*back), testing::Sha256Hex(data));
  auto f = wrote.get_future();
  // The bounded wait turns a stalled writer into a test failure rather than a hang.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  (void)(*conn)->Close();
  EXPECT_EQ(srv.st->tunnels.load(), 1);
}

// The mode doubles as the test name's suffix, so a failing transport is visible in the test
// report.
INSTANTIATE_TEST_SUITE_P(Mask, NginxTest, ::testing::Values("stream", "poll", "ws"),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace lunvo::transport::sudoku::httpmask
