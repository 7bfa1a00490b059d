#include "transport/hysteria2/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/testing/testing.h"

namespace lunvo::transport::hysteria2 {
namespace {

using common::base::testing::bytes;

std::vector<std::byte> hex(std::string_view h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::byte> cat(std::vector<std::byte> a, std::span<const std::byte> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Serves its bytes `step` at a time (0: as much as each read asks), then ends the stream.
class ChunkConn final : public common::base::testing::InertConn<> {
public:
  ChunkConn(std::vector<std::byte> in, size_t step) : in_(std::move(in)), step_(step) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (pos_ >= in_.size()) co_return Fail(errors::EOF_());
    size_t n = std::min(b.size(), in_.size() - pos_);
    if (step_) n = std::min(n, step_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  size_t pos_ = 0;

private:
  std::vector<std::byte> in_;
  size_t step_;
};

class Hysteria2FrameTest : public testing::Test {
protected:
  Runtime rt{1};
};

// A worked value published for the Hysteria 2 protocol.
constexpr std::string_view kExampleRequest = "4401 0f 6578616d706c652e636f6d3a343433 00";

TEST_F(Hysteria2FrameTest, TcpRequestMatchesTheWorkedValue) {
  const auto got = EncodeTcpRequest("example.com:443", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hex(kExampleRequest));
}

TEST_F(Hysteria2FrameTest, TcpRequestReadsInAnySplitAndLeavesTheRelayedBytes) {
  const auto padding = std::vector<std::byte>(1500, std::byte{0xab});  // a two-byte length, read in chunks
  for (const auto& [name, wire] : {std::pair{"worked_value", hex(kExampleRequest)},
                                   std::pair{"long_padding", *EncodeTcpRequest("example.com:443", padding)}}) {
    for (size_t step : {0, 1, 2, 3, 7}) {
      ChunkConn conn(cat(wire, bytes("data")), step);
      const auto got = RunSync(rt.executor(), ReadTcpRequest(conn));
      ASSERT_TRUE(got) << name << " step " << step << ": " << got.error().message();
      EXPECT_EQ(*got, "example.com:443") << name << " step " << step;
      EXPECT_EQ(conn.pos_, wire.size()) << name << " step " << step;
    }
  }
}

struct BadStreamCase {
  std::string_view name;
  std::string_view wire;
  std::string_view error;  // "EOF", "unexpected EOF" or the exact text
  size_t most_read;        // a bound on what was taken before failing
};

class TcpRequestErrorTest : public Hysteria2FrameTest, public testing::WithParamInterface<BadStreamCase> {};

TEST_P(TcpRequestErrorTest, Fails) {
  const auto& c = GetParam();
  // A long tail the reader must not go into once the lengths are known to be bad.
  ChunkConn conn(cat(hex(c.wire), std::vector<std::byte>(5000, std::byte{0x20})), 1);
  const auto got = RunSync(rt.executor(), ReadTcpRequest(conn));
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().message(), c.error);
  EXPECT_LE(conn.pos_, c.most_read);
}

INSTANTIATE_TEST_SUITE_P(
    Hysteria2, TcpRequestErrorTest,
    testing::Values(
        BadStreamCase{"other_request_id", "4402 0f", "hysteria2: unknown request ID 0x402", 2},
        BadStreamCase{"one_byte_request_id", "01", "hysteria2: unknown request ID 0x1", 1},
        BadStreamCase{"address_over_limit", "4401 4801", "hysteria2: address length 2049 over the limit of 2048", 4},
        BadStreamCase{"address_length_eight_bytes", "4401 c000000000100000",
                      "hysteria2: address length 1048576 over the limit of 2048", 10},
        BadStreamCase{"padding_over_limit", "4401 01 41 5001", "hysteria2: padding length 4097 over the limit of 4096", 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hysteria2FrameTest, TruncatedTcpMessagesFailAsTruncated) {
  const auto request = *EncodeTcpRequest("example.com:443", std::vector<std::byte>(300, std::byte{1}));
  const auto response = *EncodeTcpResponse({true, "hello"}, std::vector<std::byte>(300, std::byte{2}));
  for (size_t cut = 0; cut < request.size(); ++cut) {
    ChunkConn conn(std::vector(request.begin(), request.begin() + cut), 2);
    const auto got = RunSync(rt.executor(), ReadTcpRequest(conn));
    ASSERT_FALSE(got) << cut;
    EXPECT_TRUE(got.error().Is(cut == 0 ? errors::EOF_() : errors::UnexpectedEOF())) << cut << ": " << got.error().message();
  }
  for (size_t cut = 0; cut < response.size(); ++cut) {
    ChunkConn conn(std::vector(response.begin(), response.begin() + cut), 3);
    const auto got = RunSync(rt.executor(), ReadTcpResponse(conn));
    ASSERT_FALSE(got) << cut;
    EXPECT_TRUE(got.error().Is(cut == 0 ? errors::EOF_() : errors::UnexpectedEOF())) << cut << ": " << got.error().message();
  }
}

TEST_F(Hysteria2FrameTest, TcpResponseRoundTripsAndOnlyZeroIsOk) {
  const auto ok = EncodeTcpResponse({true, ""}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, hex("00 00 00"));
  const auto refused = EncodeTcpResponse({false, "no route"}, std::vector<std::byte>(70, std::byte{9}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector(refused->begin(), refused->begin() + 10), hex("01 08 6e6f20726f757465"));
  struct Case {
    std::vector<std::byte> wire;
    bool ok;
    std::string message;
  };
  for (const auto& c : {Case{*ok, true, ""}, Case{*refused, false, "no route"}, Case{hex("02 02 6869 00"), false, "hi"},
                        Case{hex("ff 00 00"), false, ""}}) {
    ChunkConn conn(cat(c.wire, bytes("relayed")), 1);
    const auto got = RunSync(rt.executor(), ReadTcpResponse(conn));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ok, c.ok);
    EXPECT_EQ(got->message, c.message);
    EXPECT_EQ(conn.pos_, c.wire.size());
  }
  ChunkConn overLong(hex("00 4801"), 1);
  const auto got = RunSync(rt.executor(), ReadTcpResponse(overLong));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "hysteria2: message length 2049 over the limit of 2048");
}

TEST_F(Hysteria2FrameTest, EncodersRefuseWhatPeersWouldRefuse) {
  EXPECT_TRUE(EncodeTcpRequest(std::string(kMaxAddressLength, 'a'), std::vector<std::byte>(kMaxPaddingLength)));
  EXPECT_FALSE(EncodeTcpRequest(std::string(kMaxAddressLength + 1, 'a'), {}));
  EXPECT_FALSE(EncodeTcpRequest("a:1", std::vector<std::byte>(kMaxPaddingLength + 1)));
  EXPECT_FALSE(EncodeTcpResponse({false, std::string(kMaxMessageLength + 1, 'm')}, {}));
  EXPECT_FALSE(EncodeTcpResponse({true, ""}, std::vector<std::byte>(kMaxPaddingLength + 1)));
  UdpMessage m{1, 0, 0, 1, std::string(kMaxAddressLength + 1, 'a'), {}};
  EXPECT_FALSE(EncodeUdpMessage(m));
  EXPECT_FALSE(FragmentUdpMessage(m, 1200));
  m.address = "1.1.1.1:53";
  m.frag_count = 0;
  EXPECT_FALSE(EncodeUdpMessage(m));
  m.frag_count = 3;
  m.frag_id = 3;
  EXPECT_FALSE(EncodeUdpMessage(m));
}

// A worked value published for the Hysteria 2 protocol.
constexpr std::string_view kExampleUdp = "00000001 0000 00 01 0a 312e312e312e313a3533 6162";

TEST_F(Hysteria2FrameTest, UdpMessageMatchesTheWorkedValue) {
  const UdpMessage m{1, 0, 0, 1, "1.1.1.1:53", hex("6162")};
  const auto wire = EncodeUdpMessage(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, hex(kExampleUdp));
  EXPECT_EQ(UdpHeaderSize(m), wire->size() - 2);
  const auto back = DecodeUdpMessage(hex("a1b2c3d4 beef 02 05 0a 312e312e312e313a3533"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->session_id, 0xa1b2c3d4u);
  EXPECT_EQ(back->packet_id, 0xbeef);
  EXPECT_EQ(back->frag_id, 2);
  EXPECT_EQ(back->frag_count, 5);
  EXPECT_EQ(back->address, "1.1.1.1:53");
  EXPECT_TRUE(back->payload.empty());
  const auto example = DecodeUdpMessage(hex(kExampleUdp));
  ASSERT_TRUE(example);
  EXPECT_EQ(example->payload, hex("6162"));
}

struct BadDatagramCase {
  std::string_view name;
  std::string_view wire;
  std::string_view error;
};

class UdpDecodeErrorTest : public testing::TestWithParam<BadDatagramCase> {};

TEST_P(UdpDecodeErrorTest, Fails) {
  const auto& c = GetParam();
  const auto got = DecodeUdpMessage(hex(c.wire));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Hysteria2, UdpDecodeErrorTest,
    testing::Values(
        BadDatagramCase{"empty", "", "hysteria2: UDP message of 0 bytes is shorter than its header"},
        BadDatagramCase{"inside_header", "00000001 0000 00", "hysteria2: UDP message of 7 bytes is shorter than its header"},
        BadDatagramCase{"fragment_count_zero", "00000001 0000 00 00 0a 312e312e312e313a3533",
                        "hysteria2: UDP message with fragment count 0"},
        BadDatagramCase{"fragment_id_at_count", "00000001 0000 03 03 00", "hysteria2: UDP fragment 3 of 3"},
        BadDatagramCase{"no_address_length", "00000001 0000 00 01",
                        "hysteria2: UDP message ends inside its address length"},
        BadDatagramCase{"address_length_cut", "00000001 0000 00 01 c0000000",
                        "hysteria2: UDP message ends inside its address length"},
        BadDatagramCase{"address_cut", "00000001 0000 00 01 0a 312e31", "hysteria2: UDP message ends inside its address"},
        BadDatagramCase{"address_over_limit", "00000001 0000 00 01 8000ffff 31",
                        "hysteria2: address length 65535 over the limit of 2048"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(i * 7 + i / 251);
  return out;
}

TEST_F(Hysteria2FrameTest, FragmentsFitTheDatagramAndJoinInAnyOrder) {
  const UdpMessage m{9, 77, 0, 1, "example.com:5353", pattern(10000)};
  const size_t header = UdpHeaderSize(m);
  struct Case {
    size_t max_datagram;
    size_t count;
  };
  for (const auto& c : {Case{header + 10000, 1}, Case{header + 9999, 2}, Case{1200, (10000 + 1200 - header - 1) / (1200 - header)},
                        Case{header + 1, 255 + 1}}) {
    const auto frags = FragmentUdpMessage(m, c.max_datagram);
    if (c.count > 255) {
      ASSERT_FALSE(frags) << c.max_datagram;
      EXPECT_EQ(frags.error().message(), "hysteria2: a UDP packet of 10000 bytes needs 10000 fragments, over 255");
      continue;
    }
    ASSERT_TRUE(frags) << frags.error().message();
    ASSERT_EQ(frags->size(), c.count);
    std::vector<std::vector<std::byte>> wires;
    for (size_t i = 0; i < frags->size(); ++i) {
      const auto& f = (*frags)[i];
      EXPECT_EQ(f.packet_id, 77);
      EXPECT_EQ(f.frag_id, i);
      EXPECT_EQ(f.frag_count, c.count);
      EXPECT_EQ(f.address, m.address);
      auto w = EncodeUdpMessage(f);
      ASSERT_TRUE(w);
      EXPECT_LE(w->size(), c.max_datagram);
      wires.push_back(*std::move(w));
    }
    std::shuffle(wires.begin(), wires.end(), std::mt19937(c.max_datagram));
    Defragmenter d;
    std::optional<UdpMessage> whole;
    for (size_t i = 0; i < wires.size(); ++i) {
      auto f = DecodeUdpMessage(wires[i]);
      ASSERT_TRUE(f);
      whole = d.Feed(*std::move(f));
      if (i + 1 < wires.size()) {
        ASSERT_FALSE(whole) << i;
      }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->payload, m.payload);
    EXPECT_EQ(whole->address, m.address);
    EXPECT_EQ(whole->session_id, 9u);
    EXPECT_EQ(whole->frag_count, 1);
    EXPECT_EQ(d.Buffered(), 0u);
  }
}

TEST_F(Hysteria2FrameTest, FragmentingNeedsRoomAndAtMost255Fragments) {
  UdpMessage m{1, 2, 0, 1, "1.1.1.1:53", pattern(255 * 10)};
  const size_t header = UdpHeaderSize(m);
  const auto exact = FragmentUdpMessage(m, header + 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 255u);
  m.payload.push_back(std::byte{1});
  const auto over = FragmentUdpMessage(m, header + 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "hysteria2: a UDP packet of 2551 bytes needs 256 fragments, over 255");
  const auto noRoom = FragmentUdpMessage(m, header);
  ASSERT_FALSE(noRoom);
  EXPECT_EQ(noRoom.error().message(), "hysteria2: a datagram of 19 bytes cannot hold a UDP header of 19");
}

UdpMessage frag(uint16_t packet, uint8_t id, uint8_t count, std::string_view payload) {
  const auto b = bytes(payload);
  return UdpMessage{1, packet, id, count, "h:1", std::vector(b.begin(), b.end())};
}

std::string payloadOf(const std::optional<UdpMessage>& m) {
  return m ? common::base::testing::text(m->payload) : std::string("<none>");
}

TEST(Hysteria2DefragmenterTest, OnePacketInFlight) {
  Defragmenter d;
  // A duplicate is ignored; an unfragmented packet passes without disturbing the one gathered.
  EXPECT_EQ(payloadOf(d.Feed(frag(5, 1, 3, "B"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(5, 1, 3, "X"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(9, 0, 1, "solo"))), "solo");
  EXPECT_EQ(payloadOf(d.Feed(frag(5, 2, 3, "C"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(5, 0, 3, "A"))), "ABC");
  EXPECT_EQ(d.Buffered(), 0u);
  // Another packet ID abandons the first: its last fragment completes nothing.
  EXPECT_EQ(payloadOf(d.Feed(frag(6, 0, 2, "a"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(7, 0, 2, "x"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(6, 1, 2, "b"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(7, 1, 2, "y"))), "<none>");  // 6 took 7's place, so 7 is gone too
  // The same packet ID with another count starts over.
  EXPECT_EQ(payloadOf(d.Feed(frag(8, 0, 3, "p"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(8, 1, 2, "q"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(8, 0, 2, "P"))), "Pq");
  // Fragment fields a decoder would refuse never reach a packet.
  EXPECT_EQ(payloadOf(d.Feed(frag(3, 0, 0, "z"))), "<none>");
  EXPECT_EQ(payloadOf(d.Feed(frag(3, 4, 2, "z"))), "<none>");
}

TEST(Hysteria2DefragmenterTest, ALostFragmentDropsOnlyItsPacket) {
  // Two packets cut into fragments, the second's arriving out of order; one fragment of the first
  // is lost on the way.
  UdpMessage first{4, 100, 0, 1, "1.1.1.1:53", pattern(3000)};
  UdpMessage second{4, 101, 0, 1, "1.1.1.1:53", pattern(2500)};
  auto f1 = *FragmentUdpMessage(first, 1000);
  auto f2 = *FragmentUdpMessage(second, 1000);
  ASSERT_EQ(f1.size(), 4u);
  ASSERT_EQ(f2.size(), 3u);
  f1.erase(f1.begin() + 2);
  std::swap(f2[0], f2[2]);
  Defragmenter d;
  std::vector<std::vector<std::byte>> out;
  for (auto* list : {&f1, &f2}) {
    for (auto& f : *list) {
      auto wire = EncodeUdpMessage(f);
      ASSERT_TRUE(wire);
      auto back = DecodeUdpMessage(*wire);
      ASSERT_TRUE(back);
      if (auto whole = d.Feed(*std::move(back))) out.push_back(whole->payload);
    }
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], second.payload);
  EXPECT_EQ(d.Buffered(), 0u);
}

TEST(Hysteria2DefragmenterTest, APacketOverTheBoundIsDroppedAndFreed) {
  Defragmenter d;
  const std::string big(Defragmenter::kMaxPacketSize / 2 + 1, 'x');
  EXPECT_FALSE(d.Feed(frag(1, 0, 3, big)));
  EXPECT_EQ(d.Buffered(), big.size());
  EXPECT_FALSE(d.Feed(frag(1, 1, 3, big)));
  EXPECT_EQ(d.Buffered(), 0u);
  EXPECT_FALSE(d.Feed(frag(1, 2, 3, "end")));  // the dropped packet never completes
  // Exactly at the bound is a packet.
  const std::string half(Defragmenter::kMaxPacketSize / 2, 'y');
  EXPECT_FALSE(d.Feed(frag(2, 0, 2, half)));
  const auto whole = d.Feed(frag(2, 1, 2, half + "y"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload.size(), Defragmenter::kMaxPacketSize);
}

}  // namespace
}  // namespace lunvo::transport::hysteria2
