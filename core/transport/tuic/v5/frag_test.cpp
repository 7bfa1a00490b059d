#include "transport/tuic/v5/frag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "common/base/async.h"

namespace lunvo::transport::tuic::v5 {
namespace {

using Bytes = std::vector<uint8_t>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

Address ipv4Addr() {
  Address a;
  a.Type = types::kAddrIPv4;
  a.Addr = {198, 51, 100, 7};
  a.Port = 4000;
  return a;
}
Address ipv6Addr() {
  Address a;
  a.Type = types::kAddrIPv6;
  a.Addr.assign(16, 0x20);
  a.Port = 4000;
  return a;
}
Address domainAddr(size_t len) {
  Address a;
  a.Type = types::kAddrDomain;
  a.Addr.push_back(uint8_t(len));
  a.Addr.insert(a.Addr.end(), len, 'd');
  a.Port = 443;
  return a;
}
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

std::vector<PacketCmd> decodeAll(const std::vector<Writer>& dgrams) {
  std::vector<PacketCmd> out;
  for (const auto& d : dgrams) {
    types::SpanReader r(d);
    auto p = RunSync(ex(), ReadPacket(r));
    EXPECT_TRUE(p) << p.error().message();
    EXPECT_EQ(r.Remaining(), 0u);
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

// The worked example: 2500 bytes to an IPv4 address in fragments of 1170.
TEST(TuicV5FragTest, ThreeFragmentsOfTheExample) {
  PacketCmd p = NewPacket(9, ipv4Addr(), pattern(2500));
  auto frags = Fragment(p, kMaxFragmentSize);
  ASSERT_TRUE(frags) << frags.error().message();
  auto got = decodeAll(*frags);
  ASSERT_EQ(got.size(), 3u);
  const std::vector<uint16_t> sizes = {1170, 1170, 160};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].FRAG_TOTAL, 3);
    EXPECT_EQ(got[i].FRAG_ID, i);
    EXPECT_EQ(got[i].SIZE, sizes[i]);
    EXPECT_EQ(got[i].PKT_ID, p.PKT_ID);
    EXPECT_EQ(got[i].ASSOC_ID, 9);
    if (i == 0) {
      EXPECT_EQ(got[i].ADDR, p.ADDR);
    } else {
      EXPECT_EQ(got[i].ADDR.Type, types::kAddrNone);
      EXPECT_EQ((*frags)[i][kPacketFixedHeader], std::byte{0xFF});
    }
  }
}

// No datagram ever exceeds the limit the fragment size was derived from, whatever the address
// in fragment 0; the data survive the trip; a fragment count over 255 or a header that leaves no
// room for data fails instead of wrapping.
TEST(TuicV5FragTest, EveryDatagramWithinTheLimit) {
  struct Case {
    std::string name;
    Address addr;
    size_t len;
    size_t frag;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"ipv4", ipv4Addr(), 2500, 1170, true});
  cases.push_back({"ipv6", ipv6Addr(), 2500, 1170, true});
  cases.push_back({"ipv6 exactly one fragment of data", ipv6Addr(), 1170, 1170, true});
  cases.push_back({"domain of 255", domainAddr(255), 5000, 1170, true});
  cases.push_back({"domain of 255, small fragments", domainAddr(255), 3000, 300, true});
  cases.push_back({"65535 in fragments of 258", ipv4Addr(), 65535, 258, true});
  cases.push_back({"65535 in fragments of 100", ipv4Addr(), 65535, 100, false});
  cases.push_back({"header bigger than the datagram", domainAddr(255), 100, 200, false});
  cases.push_back({"empty payload", ipv6Addr(), 0, 1170, true});
  for (const auto& c : cases) {
    PacketCmd p = NewPacket(1, c.addr, pattern(c.len));
    auto frags = Fragment(p, c.frag);
    ASSERT_EQ(bool(frags), c.ok) << c.name << (frags ? "" : ": " + frags.error().message());
    if (!frags) continue;
    ASSERT_LE(frags->size(), 255u) << c.name;
    Bytes joined;
    for (const auto& d : *frags) EXPECT_LE(d.size(), c.frag + kPacketOverhead) << c.name;
    for (const auto& f : decodeAll(*frags)) {
      EXPECT_EQ(f.FRAG_TOTAL, frags->size()) << c.name;
      joined.insert(joined.end(), f.DATA.begin(), f.DATA.end());
    }
    EXPECT_EQ(joined, p.DATA) << c.name;
  }
}

TEST(TuicV5FragTest, SendStopsAtTheFirstFailure) {
  PacketCmd p = NewPacket(1, ipv4Addr(), pattern(3000));
  int sent = 0;
  auto r = FragWrite(
      [&](std::span<const std::byte>) -> Result<void> {
        if (sent == 1) return Fail("too large");
        ++sent;
        return {};
      },
      p, 1170);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too large");
  EXPECT_EQ(sent, 1);
}

std::vector<PacketCmd> fragments(const PacketCmd& p, size_t f) {
  auto frags = Fragment(p, f);
  EXPECT_TRUE(frags);
  return frags ? decodeAll(*frags) : std::vector<PacketCmd>{};
}

TEST(TuicV5FragTest, ReassemblyInAnyOrder) {
  PacketCmd p = NewPacket(5, ipv6Addr(), pattern(2500));
  auto fr = fragments(p, 1170);
  ASSERT_EQ(fr.size(), 3u);
  std::vector<size_t> order = {0, 1, 2};
  do {
    Defragger d;
    std::optional<PacketCmd> whole;
    for (size_t k = 0; k < order.size(); ++k) {
      auto out = d.Feed(fr[order[k]]);
      if (k + 1 < order.size()) {
        EXPECT_FALSE(out) << "early at " << k;
      } else {
        whole = std::move(out);
      }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->DATA, p.DATA);
    EXPECT_EQ(whole->SIZE, 2500);
    EXPECT_EQ(whole->FRAG_TOTAL, 1);
    EXPECT_EQ(whole->FRAG_ID, 0);
    EXPECT_EQ(whole->ADDR, p.ADDR);
    EXPECT_EQ(whole->PKT_ID, p.PKT_ID);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(TuicV5FragTest, DuplicateMissingInvalidAndRestart) {
  PacketCmd p = NewPacket(5, ipv4Addr(), pattern(2500));
  auto fr = fragments(p, 1170);
  ASSERT_EQ(fr.size(), 3u);

  {  // A duplicate does not count twice; a missing fragment keeps the packet back.
    Defragger d;
    EXPECT_FALSE(d.Feed(fr[1]));
    EXPECT_FALSE(d.Feed(fr[1]));
    EXPECT_FALSE(d.Feed(fr[2]));
    auto whole = d.Feed(fr[0]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->DATA, p.DATA);
    // A late duplicate opens a new bag that never completes on its own.
    EXPECT_FALSE(d.Feed(fr[1]));
  }
  {  // FRAG_ID beyond FRAG_TOTAL is dropped; FRAG_TOTAL 0 or 1 is whole at once.
    Defragger d;
    PacketCmd bad = fr[0];
    bad.FRAG_ID = 3;
    EXPECT_FALSE(d.Feed(bad));
    PacketCmd zero = NewPacket(1, ipv4Addr(), pattern(10));
    zero.FRAG_TOTAL = 0;
    auto z = d.Feed(zero);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->DATA, zero.DATA);
  }
  {  // The same PKT_ID with another count restarts the bag: the earlier fragment is lost.
    Defragger d;
    EXPECT_FALSE(d.Feed(fr[0]));
    PacketCmd other = fr[1];
    other.FRAG_TOTAL = 2;
    other.FRAG_ID = 1;
    EXPECT_FALSE(d.Feed(other));
    EXPECT_FALSE(d.Feed(fr[1]));  // restarts again with 3 slots
    EXPECT_FALSE(d.Feed(fr[2]));
    auto whole = d.Feed(fr[0]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->DATA, p.DATA);
  }
}

// Fragments older than 10 s since the bag's last lookup are forgotten.
TEST(TuicV5FragTest, IncompletePacketsExpire) {
  auto clock = std::make_shared<FakeClock>();
  PacketCmd p = NewPacket(5, ipv4Addr(), pattern(2500));
  auto fr = fragments(p, 1170);
  ASSERT_EQ(fr.size(), 3u);

  Defragger d(clock);
  EXPECT_FALSE(d.Feed(fr[0]));
  clock->Advance(std::chrono::seconds(9));
  EXPECT_FALSE(d.Feed(fr[1]));  // renews the age
  clock->Advance(std::chrono::seconds(9));
  EXPECT_TRUE(d.Feed(fr[2]));

  Defragger d2(clock);
  EXPECT_FALSE(d2.Feed(fr[0]));
  EXPECT_FALSE(d2.Feed(fr[1]));
  clock->Advance(std::chrono::seconds(10));
  EXPECT_FALSE(d2.Feed(fr[2]));  // the bag expired: this fragment starts a new one
  EXPECT_FALSE(d2.Feed(fr[1]));
  EXPECT_TRUE(d2.Feed(fr[0]));
}

// Several tasks feeding one association at once still give exactly one whole packet each.
TEST(TuicV5FragTest, ConcurrentFeeds) {
  Defragger d;
  constexpr int kPackets = 200;
  std::vector<std::vector<PacketCmd>> all;
  for (int i = 0; i < kPackets; ++i) {
    PacketCmd p = NewPacket(1, ipv4Addr(), pattern(3000));
    p.PKT_ID = uint16_t(i);
    all.push_back(fragments(p, 1000));
  }
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (auto& frags : all) {
        if (d.Feed(frags[t])) ++whole;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(whole.load(), kPackets);
}

}  // namespace
}  // namespace lunvo::transport::tuic::v5
