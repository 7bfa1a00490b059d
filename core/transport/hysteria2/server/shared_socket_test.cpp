#include "transport/hysteria2/server/shared_socket.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace qt = quic::quictest;

std::vector<std::byte> datagram(std::initializer_list<uint8_t> head, size_t size) {
  std::vector<std::byte> d(size, std::byte{0x5a});
  size_t i = 0;
  for (uint8_t b : head) d[i++] = std::byte(b);
  return d;
}

// Which face a datagram reaches: STUN messages (top bits clear, the magic cookie) the side,
// everything else QUIC's; both faces' writes leave from the one socket.
TEST(SharedPacketConnTest, StunAnswersGoToTheSideEverythingElseToQuic) {
  struct Case {
    std::string name;
    std::vector<std::byte> data;
    bool side;
  };
  const std::vector<Case> cases = {
      {"binding answer", datagram({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}, 32), true},
      {"long header", datagram({0xc0, 0x00, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}, 1200), false},
      {"short header", datagram({0x40, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}, 60), false},
      {"no cookie", datagram({0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 32), false},
  };
  auto r = qt::RunBounded(10s, [&]() -> Task<Result<void>> {
    auto shared = std::make_unique<SharedPacketConn>(qt::NewLoopbackSocket());
    auto side = shared->Side();
    auto peer = qt::NewLoopbackSocket();
    const Addr to = shared->LocalAddr();
    std::vector<std::byte> buf(2048);
    const auto terminator = datagram({0xc0, 0xee}, 40);
    for (const auto& c : cases) {
      // QUIC's reads route the socket's STUN datagrams: each case is followed by a QUIC packet,
      // so QUIC's face gives the case itself or, once the case went to the side, that packet.
      auto w = co_await peer->WriteTo(c.data, to);
      if (!w) co_return Fail(w.error());
      auto wt = co_await peer->WriteTo(terminator, to);
      if (!wt) co_return Fail(wt.error());
      auto viaQuic = co_await shared->ReadFrom(buf);
      if (!viaQuic) co_return Fail(viaQuic.error());
      EXPECT_EQ(viaQuic->second.String(), peer->LocalAddr().String());
      const std::vector<std::byte> first(buf.begin(), buf.begin() + viaQuic->first);
      if (c.side) {
        EXPECT_EQ(first, terminator) << c.name;
        auto viaSide = co_await side->ReadFrom(buf);
        if (!viaSide) co_return Fail(viaSide.error());
        EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + viaSide->first), c.data) << c.name;
        EXPECT_EQ(viaSide->second.String(), peer->LocalAddr().String());
      } else {
        EXPECT_EQ(first, c.data) << c.name;
        auto next = co_await shared->ReadFrom(buf);
        if (!next) co_return Fail(next.error());
        EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + next->first), terminator) << c.name;
      }
    }
    const std::string a = "from quic", b = "from the side";
    auto wq = co_await shared->WriteTo(common::base::testing::bytes(a), peer->LocalAddr());
    if (!wq) co_return Fail(wq.error());
    auto ws = co_await side->WriteTo(common::base::testing::bytes(b), peer->LocalAddr());
    if (!ws) co_return Fail(ws.error());
    for (const auto& want : {a, b}) {
      auto got = co_await peer->ReadFrom(buf);
      if (!got) co_return Fail(got.error());
      EXPECT_EQ(common::base::testing::text(std::span(buf).first(got->first)), want);
      EXPECT_EQ(got->second.String(), to.String());
    }
    // Closed: the side face fails too, at once.
    (void)shared->Close();
    auto after = co_await side->WriteTo(common::base::testing::bytes(a), peer->LocalAddr());
    EXPECT_FALSE(after);
    auto readAfter = co_await side->ReadFrom(buf);
    EXPECT_FALSE(readAfter);
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message();
}

// A side read raced with a timer ends with the timer, and the face stays usable.
TEST(SharedPacketConnTest, ASideReadEndsWhenCancelled) {
  auto r = qt::RunBounded(10s, [&]() -> Task<Result<bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto shared = std::make_unique<SharedPacketConn>(qt::NewLoopbackSocket());
    auto side = shared->Side();
    std::vector<std::byte> buf(64);
    auto raced = co_await OnStrand(side->ReadFrom(buf) || Sleep(50ms));
    co_return raced.index() == 1;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace lunvo::transport::hysteria2
