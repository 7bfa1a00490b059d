/*
 * Checks packet framing over a connected stream pair: packets written at one end come out whole
 * and in order at the other, and an oversized packet, an empty frame and the end of the stream
 * each give their own error. Each step is a separate task that runs to completion on one shared
 * io_context before the next begins.
 */
#include "transport/openvpn/packet_io.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::transport::openvpn {
namespace {

using common::base::testing::tcpPair;

template <typename T>
T RunOn(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  // run_for leaves the context stopped once it runs out of work; without restart, the next call on
  // the same context would return at once.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(OpenVPNStreamPacketIO, FramesBothWaysAndZeroLengthFails) {
  asio::io_context io;
  auto [a, b] = tcpPair(io);
  StreamPacketIO client(std::move(a));
  auto raw = b.get();
  StreamPacketIO server(std::move(b));
  // 65535 is the largest length 16 bits can hold, so 65536 below must be refused.
  const Bytes big(65535, 0x11), small{1, 2, 3};
  ASSERT_TRUE(RunOn(io, client.WritePacket(small)));
  ASSERT_TRUE(RunOn(io, client.WritePacket(big)));
  EXPECT_EQ(*RunOn(io, server.ReadPacket()), small);
  EXPECT_EQ(*RunOn(io, server.ReadPacket()), big);
  EXPECT_EQ(RunOn(io, client.WritePacket(Bytes(65536))).error().message(), "openvpn tcp packet too large: 65536");
  // A zero-length frame from the peer.
  const std::array<std::byte, 2> zero{};
  ASSERT_TRUE(RunOn(io, raw->Write(zero)));
  EXPECT_EQ(RunOn(io, client.ReadPacket()).error().message(), "empty openvpn tcp packet");
  // The end of the stream comes through as it is.
  ASSERT_TRUE(server.Close());
  EXPECT_TRUE(RunOn(io, client.ReadPacket()).error().Is(errors::EOF_()));
}

}  // namespace
}  // namespace lunvo::transport::openvpn
