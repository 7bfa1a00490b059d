// Packet-up through nginx as a plain reverse proxy in front of our server: the numbered
// uploads and the streamed download are ordinary HTTP/1.1 a site's proxy passes on.
#include <gtest/gtest.h>

#include <future>

#include "transport/sudoku/httpmask/tunnel_testing.h"
#include "transport/xhttp/xhttp_testing.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace testing;

// Sends 1 MiB through the proxy and expects the same bytes back, which covers the upload and the
// download direction in one run.
TEST(XhttpNginx, PacketUpCarriesOneMiBThroughReverseProxy) {
  Config server;
  server.Path = "/edge";
  server.Mode = "packet-up";
  server.Host = "www.example.com";
  Server srv(server, false);
  sudoku::httpmask::testing::Nginx nginx(srv.port);
  ASSERT_TRUE(nginx.Ready()) << "nginx did not start";
  const std::string addr = nginx.addr();
  // The port is whatever follows the last colon of the proxy's address; the client dials that and
  // not the server directly.
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto cfg = std::make_shared<Config>();
  cfg->Host = "www.example.com";
  cfg->Path = "/edge";
  cfg->Mode = "packet-up";
  // With at most 300000 bytes in each upload, the 1048576 bytes need at least four, so their order
  // matters.
  cfg->ScMaxEachPostBytes = "300000";
  auto client = Client::New(cfg, MakerFor(port, Carrier::H1), nullptr, false);
  ASSERT_TRUE(client) << client.error().message();
  auto conn = RunSync(DefaultRuntime().executor(), (*client)->Dial(Context::Background()));
  ASSERT_TRUE(conn) << conn.error().message();
  const auto data = RandomBytes(1 << 20, 3);
  std::promise<Result<void>> wrote;
  // The writer runs alongside the reader below, so neither direction has to wait for the other to
  // finish.
  asio::co_spawn(DefaultRuntime().ConnIo(), writeAll(conn->get(), data),
                 [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + 30s);
  auto back = RunSync(DefaultRuntime().executor(), readN(conn->get(), data.size()));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing digests keeps a failure message short, where comparing the buffers could print a
  // megabyte.
  EXPECT_EQ(Sha256Hex(*back), Sha256Hex(data));
  auto f = wrote.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // However many requests the proxy passed on, the server must have joined them into one
  // connection.
  EXPECT_EQ(srv.st->conns.load(), 1);
  (void)(*conn)->Close();
  (void)(*client)->Close();
}

}  // namespace
}  // namespace lunvo::transport::xhttp
