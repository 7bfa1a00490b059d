#include "listener/inbound/local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "listener/testing/listener_testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::inbound {
namespace {

using listener::testing::Client;

// An entry without a port listens on one the system picks; the UDP ASSOCIATE reply names the TCP
// port, so the relay must be found there too.
TEST(LocalEntryTest, UdpRelayListensOnThePortOfTheTcpListener) {
  adapter::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  for (const bool mixed : {false, true}) {
    listener::testing::FirstDatagram rec;
    auto option = std::make_shared<SocksOption>();
    option->NameStr = mixed ? "m" : "s";
    option->Listen = "127.0.0.1";
    option->UDP = true;
    auto entry = mixed ? NewMixed(option) : NewSocks(option);
    ASSERT_TRUE(entry);
    ASSERT_TRUE((*entry)->Listen(rec));
    const uint16_t port = AddrPort::Parse((*entry)->Address())->Port();
    ASSERT_NE(port, 0);
    Client ctl(port);
    ASSERT_TRUE(ctl.Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string reply = ctl.Recv(12);
    ASSERT_EQ(reply.size(), 12u);
    const uint16_t relay = uint16_t(static_cast<uint8_t>(reply[10]) << 8 | static_cast<uint8_t>(reply[11]));
    ASSERT_EQ(relay, port);
    (void)common::base::testing::Eventually(
        [&] { return socks::AssociationCount(port, *IpAddr::Parse("127.0.0.1")) != 0; }, std::chrono::milliseconds(500));
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(relay);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> datagram = {0, 0, 0, 1, 127, 0, 0, 1, 0, 9, 'h', 'i'};
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    EXPECT_EQ(rec.arrived.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << (mixed ? "mixed" : "socks");
    {
      std::lock_guard lk(rec.mu);
      if (rec.got) {
        EXPECT_EQ(*rec.got, "hi");
      }
    }
    EXPECT_TRUE((*entry)->Close());
  }
}

}  // namespace
}  // namespace lunvo::listener::inbound
