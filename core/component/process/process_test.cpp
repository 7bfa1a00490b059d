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

// Given the remote end of the program's socket, the socket is asked for by its four-tuple; a
// remote end that is not the socket's still finds it through the table walk; whatever the way,
// a listener or a time-wait socket is never the answer.
TEST(FindProcessTest, FindsOwnTcpConnectionByItsFourTuple) {
  using tcp = asio::ip::tcp;
  asio::io_context io;
  struct Case {
    const char* name;
    const char* listen;      // listener address
    const char* clientBind;  // the program's socket: bound to this address of the same family
    bool v6Client;           // the program's socket is IPv6 (dual-stack) toward an IPv4 listener
  } cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", false},
      {"IPv6", "::1", "::1", false},
      {"IPv4 reached from a dual-stack IPv6 socket", "127.0.0.1", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_code ec;
    tcp::acceptor acc(io);
    tcp::endpoint lep(asio::ip::make_address(c.listen), 0);
    acc.open(lep.protocol(), ec);
    if (!ec) acc.bind(lep, ec);
    if (ec) {
      if (std::string(c.listen) == "::1") continue;  // no IPv6 loopback here
      FAIL() << ec.message();
    }
    acc.listen();
    {
      // The listener alone, asked with a four-tuple the kernel answers with the listener.
      auto l = AddrPort::FromAsio(acc.local_endpoint());
      auto listening = FindProcessName("tcp", l.Addr().Unmap(), l.Port(), AddrPort(l.Addr(), 1));
      ASSERT_FALSE(listening);
      EXPECT_EQ(listening.error().message(), "process not found");
    }
    // The program's socket is bound before it connects: a port a socket was bound to is its own,
    // where one the kernel picks at connect may also be the local port of another program's
    // connection elsewhere, which the table walk (it matches the local end) could find first.
    tcp::socket client(io);
    if (c.v6Client) {
      client.open(tcp::v6());
      client.set_option(asio::ip::v6_only(false));
      client.bind({asio::ip::address_v6::any(), 0});
      client.connect({asio::ip::make_address("::ffff:127.0.0.1"), acc.local_endpoint().port()});
    } else {
      client.open(lep.protocol());
      client.bind({asio::ip::make_address(c.clientBind), 0});
      client.connect(acc.local_endpoint());
    }
    tcp::socket server = acc.accept();
    // What a listener learns: the client's address (unmapped) and its own local address.
    auto src = AddrPort::FromAsio(server.remote_endpoint());
    auto in = AddrPort::FromAsio(server.local_endpoint());
    IpAddr srcIp = src.Addr().Unmap();
    for (auto peer : {std::optional<AddrPort>(in), std::optional<AddrPort>(AddrPort(in.Addr(), uint16_t(in.Port() ^ 1)))}) {
      auto r = FindProcessName("tcp", srcIp, src.Port(), peer);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Path, selfPath());
      EXPECT_EQ(r->Uid, ::getuid());
    }
    // Asked only where the kernel answers netlink socket diagnostics.
    const bool diagnostics = HasTcpConnection(src, in).has_value();
    if (diagnostics) {
      EXPECT_EQ(HasTcpConnection(src, in), std::optional<bool>(true));
      EXPECT_EQ(HasTcpConnection(src, AddrPort(in.Addr(), uint16_t(in.Port() ^ 1))), std::optional<bool>(false));
      EXPECT_EQ(HasTcpConnection(in, src), std::optional<bool>(true)) << "the listener's side is a connection too";
    }
    // The client closes first: its socket waits in TIME_WAIT and is no longer a connection.
    client.close();
    char b;
    server.read_some(asio::buffer(&b, 1), ec);
    server.close();
    auto waiting = FindProcessName("tcp", srcIp, src.Port(), in);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message(), "process not found");
    if (diagnostics) {
      EXPECT_EQ(HasTcpConnection(src, in), std::optional<bool>(false));
    }
  }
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
