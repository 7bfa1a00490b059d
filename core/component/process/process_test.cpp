#include "component/process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/base/testing/testing.h"

namespace lunvo::component::process {
namespace {

TEST(FindProcessModeTest, Texts) {
  struct Case {
    const char* text;
    bool ok;
    FindProcessMode want;
  } cases[] = {{"ALWAYS", true, FindProcessMode::Always}, {"off", true, FindProcessMode::Off},
               {"Strict", true, FindProcessMode::Strict}, {"sometimes", false, FindProcessMode::Off}};
  for (const auto& c : cases) {
    FindProcessMode m = FindProcessMode::Off;
    auto r = UnmarshalText(m, c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid find process mode");
    }
    EXPECT_EQ(m, c.want) << c.text;
  }
  EXPECT_EQ(String(FindProcessMode(7)), "strict");
  EXPECT_EQ(MarshalText(FindProcessMode::Always), "always");
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(FindProcessTest, FindsOwnTcpConnection) {
  asio::io_context io;
  auto [client, server] = common::base::testing::tcpPair(io);
  Addr local = client->LocalAddr();
  auto r = FindProcessName("tcp", local.Ip(), local.Port());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, selfPath());
  EXPECT_EQ(r->Uid, ::getuid());
}

TEST(FindProcessTest, FindsOwnUdpSocketBoundToAnyAddress) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const uint16_t port = s.local_endpoint().port();
  // The socket is bound to 0.0.0.0: a specific source address still finds it.
  auto r = FindProcessName("udp", *IpAddr::Parse("192.168.1.10"), port);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, selfPath());
}

TEST(FindProcessTest, ListeningAndTimeWaitSocketsAreNotConnections) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t listenPort = acc.local_endpoint().port();
  auto listening = FindProcessName("tcp", *IpAddr::Parse("127.0.0.1"), listenPort);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message(), "process not found");

  // The side that closes first keeps the connection in TIME_WAIT.
  asio::ip::tcp::socket c(io);
  c.connect(acc.local_endpoint());
  asio::ip::tcp::socket s = acc.accept();
  const uint16_t port = c.local_endpoint().port();
  c.close();
  char b;
  error_code ec;
  s.read_some(asio::buffer(&b, 1), ec);
  s.close();
  auto waiting = FindProcessName("tcp", *IpAddr::Parse("127.0.0.1"), port);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "process not found");
}

TEST(FindProcessTest, OtherNetworksAreInvalid) {
  auto r = FindProcessName("all", *IpAddr::Parse("127.0.0.1"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid network");
  auto pkg = FindPackageName(constant::Metadata{});
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().message(), "not support on this platform");
}

}  // namespace
}  // namespace lunvo::component::process
