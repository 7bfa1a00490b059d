// PacketAdapter: the NAT key comes from the client's address; everything else goes to the
// wrapped packet unchanged.

#include "constant/packet_adapter.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::constant {
namespace {

// A packet that records what the adapter forwards to it.
class RecordingPacket final : public UDPPacket {
public:
  explicit RecordingPacket(Addr client) : client_(std::move(client)) {}
  // The span points into this object, so it is valid only while the packet lives.
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override { ++drops; }
  Addr LocalAddr() const override { return client_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    written.assign(b.begin(), b.end());
    written_from = from;
    co_return b.size() + 1000;  // distinct from the input so forwarding of results shows
  }

  int drops = 0;
  std::vector<std::byte> written;
  Addr written_from;

private:
  Addr client_;
  std::array<std::byte, 3> payload_{std::byte{1}, std::byte{2}, std::byte{3}};
};

// ip must be a valid address, since the result of Parse is dereferenced at once.
Addr udp(std::string_view ip, uint16_t port) { return Addr::Udp(AddrPort(*IpAddr::Parse(ip), port)); }

TEST(PacketAdapterTest, KeyIsTheClientAddressAndPort) {
  struct Row {
    Addr a, b;
    bool same;
  };
  // The second row differs only in the port and the third only in the address, so each part alone
  // must change the key.
  const std::vector<Row> rows = {
      {udp("10.0.0.2", 5000), udp("10.0.0.2", 5000), true},
      {udp("10.0.0.2", 5000), udp("10.0.0.2", 5001), false},
      {udp("10.0.0.2", 5000), udp("10.0.0.3", 5000), false},
      {udp("2001:db8::1", 53), udp("2001:db8::1", 53), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a.String() + " vs " + row.b.String());
    auto pa = NewPacketAdapter(std::make_shared<RecordingPacket>(row.a), std::make_shared<Metadata>());
    auto pb = NewPacketAdapter(std::make_shared<RecordingPacket>(row.b), std::make_shared<Metadata>());
    EXPECT_EQ(pa->Key(), row.a.String());
    EXPECT_EQ(pa->Key() == pb->Key(), row.same);
  }
  // Fixes the exact IPv6 text, with brackets before the port. Null metadata works here because the
  // adapter stores it without reading it.
  EXPECT_EQ(NewPacketAdapter(std::make_shared<RecordingPacket>(udp("2001:db8::1", 53)), nullptr)->Key(),
            "[2001:db8::1]:53");
}

TEST(PacketAdapterTest, ForwardsToThePacketAndSharesTheMetadata) {
  // Kept as RecordingPacket, so the test can read the counters after sharing the packet with the
  // adapter.
  auto packet = std::make_shared<RecordingPacket>(udp("10.0.0.2", 5000));
  auto metadata = std::make_shared<Metadata>();
  auto adapter = NewPacketAdapter(packet, metadata);

  EXPECT_EQ(adapter->Metadata().get(), metadata.get());
  EXPECT_EQ(adapter->LocalAddr(), udp("10.0.0.2", 5000));
  ASSERT_EQ(adapter->Data().size(), 3u);
  EXPECT_EQ(adapter->Data().data(), packet->Data().data()) << "the payload is not copied";

  Runtime rt(1);
  // reply and from are named variables because WriteBack takes a view and a reference, which must
  // stay valid until the task has finished.
  const std::vector<std::byte> reply{std::byte{9}, std::byte{8}};
  const Addr from = udp("1.1.1.1", 53);
  auto n = RunSync(rt.executor(), adapter->WriteBack(reply, from));
  ASSERT_TRUE(n.has_value());
  // 2 reply bytes plus the packet's added 1000: a result of 2 would mean the adapter had returned
  // its own count.
  EXPECT_EQ(*n, 1002u);
  EXPECT_EQ(packet->written, reply);
  EXPECT_EQ(packet->written_from, from);

  adapter->Drop();
  EXPECT_EQ(packet->drops, 1);
}

}  // namespace
}  // namespace lunvo::constant
