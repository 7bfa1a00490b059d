#include "transport/openvpn/packet_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "common/base/testing/testing.h"
#include "common/net/forwarding_conn.h"
#include "transport/openvpn/framing.h"
#include "transport/openvpn/link.h"

namespace lunvo::transport::openvpn {
namespace {

using common::base::testing::InertConn;
using common::base::testing::intOpt;
using common::base::testing::tcpPair;

// A stream whose reads give the scripted pieces, one piece per read (cut to the reader's
// buffer), then its end; it counts the reads.
struct ScriptedConn final : InertConn<> {
  std::deque<Bytes> pieces;
  int reads = 0;
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    ++reads;
    if (pieces.empty()) co_return std::unexpected(errors::EOF_());
    Bytes& p = pieces.front();
    const size_t n = std::min(b.size(), p.size());
    std::memcpy(b.data(), p.data(), n);
    p.erase(p.begin(), p.begin() + long(n));
    if (p.empty()) pieces.pop_front();
    co_return n;
  }
};

Bytes Frames(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    auto f = EncodeTCPFrame(p);
    out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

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


// A read that brings several frames serves them all; a frame spread over reads comes whole.
TEST(OpenVPNStreamPacketIO, ReadsManyFramesPerReadAndJoinsSplitOnes) {
  asio::io_context io;
  const std::vector<Bytes> packets{Bytes(1500, 1), Bytes{2}, Bytes(80, 3), Bytes(1400, 4)};
  const Bytes all = Frames(packets);
  // Where the stream is cut into reads: none, inside a length, after a length, inside a body,
  // at a frame boundary, and byte by byte.
  const std::vector<std::vector<size_t>> cuts{{}, {1}, {2}, {700}, {1502, 1505}, {1503, 1504, 1505, 1506}};
  for (const auto& cut : cuts) {
    auto conn = std::make_unique<ScriptedConn>();
    auto* raw = conn.get();
    size_t from = 0;
    for (size_t c : cut) {
      raw->pieces.emplace_back(all.begin() + long(from), all.begin() + long(c));
      from = c;
    }
    raw->pieces.emplace_back(all.begin() + long(from), all.end());
    StreamPacketIO pio(std::move(conn));
    for (size_t i = 0; i < packets.size(); ++i) {
      auto p = RunOn(io, pio.ReadPacket());
      ASSERT_TRUE(p) << cut.size() << " " << p.error().message();
      EXPECT_EQ(*p, packets[i]) << cut.size();
    }
    EXPECT_EQ(raw->reads, int(cut.size() + 1));  // one read per piece, none per frame
    EXPECT_TRUE(RunOn(io, pio.ReadPacket()).error().Is(errors::EOF_()));
  }
}

TEST(OpenVPNStreamPacketIO, EndInsideAFrameAndZeroLengthAfterPackets) {
  asio::io_context io;
  {
    auto conn = std::make_unique<ScriptedConn>();
    Bytes s = Frames({Bytes{7}, Bytes(10, 8)});
    s.resize(s.size() - 1);  // the stream ends one byte short
    conn->pieces.push_back(s);
    StreamPacketIO pio(std::move(conn));
    EXPECT_EQ(*RunOn(io, pio.ReadPacket()), Bytes{7});
    EXPECT_TRUE(RunOn(io, pio.ReadPacket()).error().Is(errors::UnexpectedEOF()));
  }
  {
    auto conn = std::make_unique<ScriptedConn>();
    auto* raw = conn.get();
    Bytes s = Frames({Bytes{7}, Bytes{8}});
    s.insert(s.end(), {0, 0, 0, 1, 9});
    conn->pieces.push_back(s);
    StreamPacketIO pio(std::move(conn));
    EXPECT_EQ(*RunOn(io, pio.ReadPacket()), Bytes{7});
    EXPECT_EQ(*RunOn(io, pio.ReadPacket()), Bytes{8});
    EXPECT_EQ(raw->reads, 1);
    EXPECT_EQ(RunOn(io, pio.ReadPacket()).error().message(), "empty openvpn tcp packet");
    // What followed the empty frame in that read is not taken for frames.
    EXPECT_TRUE(RunOn(io, pio.ReadPacket()).error().Is(errors::EOF_()));
  }
}

// The link's frames leave at once: Nagle's coalescing would hold a small frame (an
// acknowledgement of the tunnel) until the server acknowledges what went before.
TEST(OpenVPNStreamLink, TurnsOffCoalescingOnTheSocket) {
  asio::io_context io;
  for (bool wrapped : {false, true}) {
    auto [a, b] = tcpPair(io);
    const int fd = a->NativeHandle();
    ASSERT_EQ(intOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    NetConnPtr conn = std::move(a);
    if (wrapped) conn = std::make_unique<common::net::ForwardingConn>(std::move(conn));
    auto link = NewStreamLink(std::move(conn));
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1) << wrapped;
  }
}

}  // namespace
}  // namespace lunvo::transport::openvpn
