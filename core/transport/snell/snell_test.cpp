#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "transport/shadowsocks/shadowaead/conn.h"

namespace lunvo::transport::snell {
namespace {

using common::base::testing::tcpPair;
namespace aead = shadowsocks::shadowaead;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

const std::string kPsk = "datagram-psk";
std::span<const uint8_t> psk() { return {reinterpret_cast<const uint8_t*>(kPsk.data()), kPsk.size()}; }

// A server-to-client datagram: IPv4 source 127.0.0.1, the port, then the payload.
std::vector<std::byte> serverPacket(uint16_t port, std::string_view payload) {
  std::vector<std::byte> p = {std::byte{4}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1},
                              std::byte(port >> 8), std::byte(port & 0xff)};
  for (char c : payload) p.push_back(std::byte(c));
  return p;
}

// Each datagram rides in a chunk of its own; the server's reply and several datagrams can reach
// the client in one segment, and every ReadFrom must still give exactly one of them.
TEST(SnellPacketConnTest, DatagramsThatArriveTogetherStaySeparate) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  aead::Conn srv(std::move(server), NewCipher(psk(), 3));

  auto s = StreamConn(std::move(client), psk(), 3);
  ASSERT_TRUE(RunSync(ex(), WriteUDPHeader(*s, 3)));
  std::array<std::byte, 3> head{};
  ASSERT_TRUE(RunSync(ex(), common::net::ReadFull(srv, head)));
  EXPECT_EQ(head[1], std::byte{6});

  // Everything is on the wire before the client reads anything.
  const std::byte ok[1] = {std::byte{0}};
  ASSERT_TRUE(RunSync(ex(), srv.Write(ok)));
  const std::vector<std::string> payloads = {"first datagram", "second", "the third and last one"};
  for (size_t i = 0; i < payloads.size(); ++i) ASSERT_TRUE(RunSync(ex(), srv.Write(serverPacket(uint16_t(5000 + i), payloads[i]))));

  auto pc = NewPacketConn(std::move(s));
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  for (size_t i = 0; i < payloads.size(); ++i) {
    std::array<std::byte, 2048> buf{};
    auto r = RunSync(ex(), pc->ReadFrom(buf));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), payloads[i]);
    EXPECT_EQ(r->second.String(), "127.0.0.1:" + std::to_string(5000 + i));
  }
  (void)pc->Close();
}

}  // namespace
}  // namespace lunvo::transport::snell
