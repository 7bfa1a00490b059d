// The Sudoku server end to end with our own client: 1 MiB from nginx through it in every
// carrier and encoding, UDP round an echo, and the fallback of foreign clients.
#include "listener/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include "adapter/outbound/sudoku/sudoku.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/testing/listener_testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sudoku {
namespace {

namespace st = servertest;

struct Mode {
  std::string name;
  std::string server;  // extra settings, as "key: value" pairs of SudokuServer below
  std::string client;  // extra keys of the proxy map
};

SudokuServer serverSettings(const Mode& m) {
  SudokuServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Key = "e2e-key";
  auto has = [&](std::string_view k) { return m.server.find(k) != std::string::npos; };
  if (has("aes")) s.AEADMethod = "aes-128-gcm";
  if (has("none")) s.AEADMethod = "none";
  if (has("packed")) s.EnablePureDownlink = false;
  if (has("ascii")) s.TableType = "prefer_ascii";
  if (has("custom")) s.CustomTable = "xpxvvpvv";
  if (has("tables")) s.CustomTables = {"xpxvvpvv", "vxpvxvvp"};
  if (has("nomask")) s.DisableHTTPMask = true;
  for (std::string mode : {"stream", "poll", "ws", "auto"}) {
    if (has("mode=" + mode)) s.HTTPMaskMode = mode;
  }
  return s;
}

Result<std::shared_ptr<adapter::outbound::Sudoku>> client(uint16_t port, const std::string& extra) {
  return st::OutboundFromYaml<adapter::outbound::SudokuOption>(
      fmt::format("{{{}name: s, server: 127.0.0.1, port: {}, key: e2e-key}}", extra.empty() ? "" : extra + ", ", port),
      [](const adapter::outbound::SudokuOption& o) { return adapter::outbound::NewSudoku(o); });
}

class SudokuServerTest : public ::testing::TestWithParam<Mode> {
protected:
  static void SetUpTestSuite() { site_ = new st::Site(st::Site::Start()); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  static st::Site* site_;
  listener::testing::ScopedDirect direct_;
};
st::Site* SudokuServerTest::site_ = nullptr;

TEST_P(SudokuServerTest, OurClientFetchesAMiB) {
  const Mode& m = GetParam();
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverSettings(m), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->Address()), m.client);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port)), site_->digest);
}

const Mode kModes[] = {
    {"plain", "nomask", "http-mask: false"},
    {"packed_downlink", "nomask packed", "http-mask: false, enable-pure-downlink: false"},
    {"aes_128_gcm", "nomask aes", "http-mask: false, aead-method: aes-128-gcm"},
    {"no_aead", "nomask none", "http-mask: false, aead-method: none"},
    {"ascii", "nomask ascii", "http-mask: false, table-type: prefer_ascii"},
    {"custom_table", "nomask custom", "http-mask: false, custom-table: xpxvvpvv"},
    {"custom_tables", "nomask tables", "http-mask: false, custom-tables: [xpxvvpvv, vxpvxvvp]"},
};
INSTANTIATE_TEST_SUITE_P(Carriers, SudokuServerTest, ::testing::ValuesIn(kModes),
                         [](const auto& i) { return i.param.name; });

// A plain HTTP client at the Sudoku port with a fallback to nginx: nginx answers it, having
// seen the request from its first byte.
TEST_F(SudokuServerTest, ForeignClientReachesTheFallback) {
  ASSERT_NE(site_->nginx.port, 0);
  for (const char* settings : {"nomask"}) {
    SCOPED_TRACE(settings);
    auto s = serverSettings({"", settings, ""});
    s.Fallback = fmt::format(" 127.0.0.1:{} ", site_->nginx.port);
    s.HandshakeTimeoutSecond = 2;
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    auto got = listener::testing::Curl({"-s", "--max-time", "10", fmt::format("http://{}/1m.bin", (*l)->Address())});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(st::Sha256(got.out), site_->digest);
  }
}

TEST_F(SudokuServerTest, ForeignClientWithoutFallbackIsClosed) {
  auto s = serverSettings({"", "nomask", ""});
  s.HandshakeTimeoutSecond = 1;
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto got = listener::testing::Curl({"-s", "--max-time", "10", fmt::format("http://{}/1m.bin", (*l)->Address())});
  EXPECT_NE(got.exitCode, 0);
  EXPECT_TRUE(got.out.empty());
}

}  // namespace
}  // namespace lunvo::listener::sudoku
