/*
 * Exercises ReliableState without sockets or waiting: packets pass between objects as vectors, and
 * time is a value handed in. One parameterized test runs a client and a server object over a
 * simulated link that can drop, duplicate and shuffle. The others feed hand-made packets from
 * Incoming into a single object and check ids, acknowledgements, resend times and packet sizes.
 */
#include "transport/openvpn/reliable.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

using Clock = ReliableState::Clock;

struct LinkCase {
  std::string name;
  double loss;       // share of packets dropped, both directions
  double duplicate;  // share of packets sent twice
  bool reorder;      // packets of one round arrive shuffled
};

class ReliableLinkTest : public ::testing::TestWithParam<LinkCase> {};

// Client writes 40 messages of different sizes to a peer over a faulty link; the peer's
// delivered bytes must be exactly the written ones, once, in order.
TEST_P(ReliableLinkTest, DeliversEverythingOnceInOrder) {
  const auto& c = GetParam();
  ReliableState client({1, 1, 1, 1, 1, 1, 1, 1}), server({2, 2, 2, 2, 2, 2, 2, 2});
  // Fixed seed, so a failing run can be repeated.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> u(0, 1);
  // Applies the link's faults to one batch. A loss or duplicate share of 0 never triggers, because
  // u(rng) is at least 0 and the comparison is strict.
  auto pass = [&](std::vector<ControlPacket> in) {
    std::vector<ControlPacket> out;
    for (auto& p : in) {
      if (u(rng) < c.loss) continue;
      if (u(rng) < c.duplicate) out.push_back(p);
      out.push_back(std::move(p));
    }
    if (c.reorder) std::shuffle(out.begin(), out.end(), rng);
    return out;
  };
  Bytes sent, got;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<ControlPacket> toServer;
  for (int i = 0; i < 40; ++i) {
    Bytes m(size_t(i * 97 % 300), uint8_t(i));
    // The extra byte keeps every message non-empty. Sizes stay between 1 and 300 bytes, so each
    // write is one packet: ids 0 to 39, within the window of 64 even when shuffled.
    m.push_back(uint8_t(i));
    sent.insert(sent.end(), m.begin(), m.end());
    auto q = client.Queue(Opcode::ControlV1, m, now);
    ASSERT_TRUE(q);
    toServer.insert(toServer.end(), q->begin(), q->end());
  }
  // The cap of 300 rounds ends a run that makes no progress; the Unacknowledged check below then
  // reports it.
  for (int round = 0; round < 300 && (client.Unacknowledged() > 0 || !toServer.empty()); ++round) {
    std::vector<ControlPacket> toClient;
    for (auto& p : pass(std::move(toServer)))
      for (auto& d : server.Receive(std::move(p))) got.insert(got.end(), d.payload.begin(), d.payload.end());
    // One packet acknowledges the whole round; if the link drops it, the client resends and the
    // server acknowledges the repeats.
    if (auto ack = server.TakeAck()) toClient.push_back(*ack);
    for (auto& p : pass(std::move(toClient))) EXPECT_TRUE(client.Receive(std::move(p)).empty());
    // A full timeout per round makes everything still unacknowledged due at once.
    now += kResendTimeout;
    toServer = client.DueResends(now);
  }
  EXPECT_EQ(client.Unacknowledged(), 0u);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(server.Remote(), client.Local());
  EXPECT_EQ(client.Remote(), server.Local());
}

INSTANTIATE_TEST_SUITE_P(OpenVPN, ReliableLinkTest,
                         ::testing::Values(LinkCase{"Clean", 0, 0, false}, LinkCase{"Loss", 0.3, 0, false},
                                           LinkCase{"Duplication", 0, 0.5, false},
                                           LinkCase{"Reordering", 0, 0, true},
                                           LinkCase{"Everything", 0.3, 0.3, true}),
                         [](const auto& info) { return info.param.name; });

ControlPacket Incoming(uint32_t id, Bytes payload = {}) {
  ControlPacket p;
  p.op = Opcode::ControlV1;
  p.localSession = {2, 2, 2, 2, 2, 2, 2, 2};
  p.messageID = id;
  p.payload = std::move(payload);
  return p;
}

TEST(OpenVPNReliable, HoldsLaterIdsDropsRepeatsAcksBoth) {
  ReliableState s({1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_TRUE(s.Receive(Incoming(1, {'b'})).empty());
  EXPECT_TRUE(s.Receive(Incoming(2, {'c'})).empty());
  auto d = s.Receive(Incoming(0, {'a'}));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].payload, Bytes{'a'});
  EXPECT_EQ(d[2].payload, Bytes{'c'});
  EXPECT_TRUE(s.Receive(Incoming(1, {'b'})).empty());  // repeat: not delivered again
  auto ack = s.TakeAck();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->op, Opcode::AckV1);
  // Arrival order, not id order; the repeat of 1 found its id still waiting and added nothing.
  EXPECT_EQ(ack->ackIDs, (std::vector<uint32_t>{1, 2, 0}));  // each id once
  EXPECT_EQ(ack->ackRemoteSession, (SessionID{2, 2, 2, 2, 2, 2, 2, 2}));
  EXPECT_FALSE(s.TakeAck());
  // The repeat after the acknowledgement went out is acknowledged again.
  EXPECT_TRUE(s.Receive(Incoming(2)).empty());
  EXPECT_EQ(s.TakeAck()->ackIDs, std::vector<uint32_t>{2});
  // Beyond the window: neither held nor acknowledged.
  EXPECT_TRUE(s.Receive(Incoming(3 + kReceiveWindow)).empty());
  // Ids 0 to 2 were delivered, so 3 is expected next and 67 is 64 ahead, the first id outside the
  // window; 66 would have been held.
  EXPECT_FALSE(s.TakeAck());
}

TEST(OpenVPNReliable, ResendsOnlyUnacknowledgedAfterTimeout) {
  ReliableState s({1, 1, 1, 1, 1, 1, 1, 1});
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  auto q = s.Queue(Opcode::ControlHardResetClientV2, {}, t0);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q)[0].messageID, 0u);
  ASSERT_TRUE(s.Queue(Opcode::ControlV1, Bytes{1}, t0));
  EXPECT_EQ(s.NextResend(), t0 + kResendTimeout);
  // One millisecond early nothing is due; at exactly the timeout it is, as DueResends skips on a
  // strict less-than.
  EXPECT_TRUE(s.DueResends(t0 + kResendTimeout - std::chrono::milliseconds(1)).empty());
  auto ackOf0 = Incoming(0);
  // As an acknowledgement, the packet has its own message id ignored, so just ackIDs count.
  ackOf0.op = Opcode::AckV1;
  ackOf0.ackIDs = {0, 99};  // an unknown id changes nothing
  s.Receive(ackOf0);
  EXPECT_EQ(s.Unacknowledged(), 1u);
  auto r = s.DueResends(t0 + kResendTimeout);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].messageID, 1u);
  EXPECT_EQ(r[0].payload, Bytes{1});
  EXPECT_TRUE(s.DueResends(t0 + kResendTimeout).empty());  // its clock restarted
  EXPECT_EQ(s.Queue(Opcode::AckV1, {}, t0).error().message(), "opcode P_ACK_V1 cannot carry a reliable message");
  EXPECT_EQ(s.Queue(Opcode::DataV2, {}, t0).error().message(), "opcode P_DATA_V2 cannot carry a reliable message");
  EXPECT_EQ(s.Queue(Opcode::ControlV1, {}, t0)->front().messageID, 2u);  // failures took no id
}

TEST(OpenVPNReliable, LongWriteIsSplitUnderThePeersLimit) {
  ReliableState s({1, 1, 1, 1, 1, 1, 1, 1});
  // Twenty ids spread as 8, 8, 4, 0 and 0 over the five packets, so the first two are full-size
  // with the most acknowledgements a queued packet takes.
  for (uint32_t i = 0; i < 20; ++i) s.Receive(Incoming(i));  // acknowledgements to piggyback
  auto tc = TLSCrypt::New(Bytes(256, 1), true);
  ASSERT_TRUE(tc);
  Bytes big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  auto q = s.Queue(Opcode::ControlV1, big, Clock::now());
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 5u);
  Bytes joined;
  for (size_t i = 0; i < q->size(); ++i) {
    EXPECT_EQ((*q)[i].messageID, i);
    // Encoded to measure the size, so repeating packet id 1 does not matter here.
    auto wire = (*q)[i].Encode(&*tc, 1, 1);
    ASSERT_TRUE(wire);
    EXPECT_LE(wire->size(), 1250u);  // the server refuses packets above 1,768 bytes
    joined.insert(joined.end(), (*q)[i].payload.begin(), (*q)[i].payload.end());
  }
  EXPECT_EQ(joined, big);
}

}  // namespace
}  // namespace lunvo::transport::openvpn
