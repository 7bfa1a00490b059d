#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include <atomic>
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

Task<void> writeDatagram(NetPacketConn& pc, std::vector<std::byte> data, uint16_t port, std::atomic<int>& failed,
                         std::atomic<int>& done) {
  auto w = co_await pc.WriteTo(data, Addr::Udp(AddrPort(IpAddr::FromSlice(std::array<uint8_t, 4>{127, 0, 0, 1}), port)));
  if (!w || *w != data.size()) failed.fetch_add(1);
  done.fetch_add(1);
}

// A datagram larger than one piece goes out as several pieces; two writers at once must not mix
// their pieces, even when the connection's buffers fill and each write waits midway.
TEST(SnellPacketConnTest, ConcurrentLargeDatagramsKeepTheirPiecesTogether) {
  auto [client, server] = tcpPair(DefaultRuntime().io());
  aead::Conn srv(std::move(server), NewCipher(psk(), 3));
  srv.SetOneChunkPerRead();
  auto pc = NewPacketConn(StreamConn(std::move(client), psk(), 3));
  constexpr size_t kSize = 12 << 20;  // well past what the socket buffers hold
  std::atomic<int> failed{0}, done{0};
  asio::co_spawn(ex(), writeDatagram(*pc, std::vector<std::byte>(kSize, std::byte{'a'}), 1000, failed, done), logOnError);
  asio::co_spawn(ex(), writeDatagram(*pc, std::vector<std::byte>(kSize, std::byte{'b'}), 2000, failed, done), logOnError);
  // The stream as it arrives; each piece is kind 1, address kind 0, IPv4 (4, then 4 bytes), the
  // port, then at most 16383 bytes of its datagram.
  constexpr size_t kHead = 1 + 2 + 4 + 2, kPiece = 16383;
  std::vector<std::byte> stream, buf(32768);
  (void)srv.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  const size_t pieces = 2 * ((kSize + kPiece - 1) / kPiece);
  while (stream.size() < 2 * kSize + pieces * kHead) {
    auto r = RunSync(ex(), srv.Read(buf));
    ASSERT_TRUE(r) << r.error().message();
    stream.insert(stream.end(), buf.begin(), buf.begin() + long(*r));
  }
  ASSERT_EQ(stream.size(), 2 * kSize + pieces * kHead);
  std::string order;  // which datagram each run of pieces belongs to
  size_t left[2] = {kSize, kSize};
  for (size_t at = 0; at < stream.size();) {
    ASSERT_EQ(stream[at], std::byte{1}) << "at " << at;
    const uint16_t port = uint16_t(uint8_t(stream[at + 7]) << 8 | uint8_t(stream[at + 8]));
    ASSERT_TRUE(port == 1000 || port == 2000) << "at " << at;
    const int d = port == 1000 ? 0 : 1;
    const size_t n = std::min(kPiece, left[d]);
    ASSERT_GT(n, 0u) << "more pieces than the datagram has";
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(stream[at + kHead + i], std::byte(d == 0 ? 'a' : 'b')) << "a piece mixes two datagrams";
    left[d] -= n;
    at += kHead + n;
    const char c = d == 0 ? 'a' : 'b';
    if (order.empty() || order.back() != c) order.push_back(c);
  }
  EXPECT_EQ(order.size(), 2u) << "the pieces of two datagrams interleaved: " << order;
  ASSERT_TRUE(common::base::testing::Eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(failed.load(), 0);
  (void)pc->Close();
}

}  // namespace
}  // namespace lunvo::transport::snell
