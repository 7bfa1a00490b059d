#include "component/lwip/lwip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "lunvo_checksum.h"

namespace lunvo::component::lwip {
namespace {

err_t initNetif(netif*) { return ERR_OK; }

// Each copy has globals of its own: an interface or a socket made in one is seen by no other.
TEST(LwipCopies, EachCopyHasItsOwnState) {
  std::vector<Copy*> copies;
  std::set<void*> lists;
  for (int i = 0; i < 3; ++i) {
    auto c = LoadCopy();
    ASSERT_TRUE(c) << c.error().message();
    (*c)->api.lwip_init();
    (*c)->started = true;
    copies.push_back(*c);
    lists.insert(static_cast<void*>((*c)->api.netif_list));
  }
  EXPECT_EQ(lists.size(), 3u) << "the copies share their globals";
  static netif nif{};
  const Api& a = copies[0]->api;
  ASSERT_NE(a.netif_add_noaddr(&nif, nullptr, &initNetif, a.ip_input), nullptr);
  udp_pcb* u = copies[1]->api.udp_new_ip_type(IPADDR_TYPE_ANY);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(copies[1]->api.udp_bind(u, copies[1]->api.ip_addr_any_type, 5353), ERR_OK);
  EXPECT_EQ(*copies[0]->api.netif_list, &nif);
  EXPECT_EQ(*copies[1]->api.netif_list, nullptr);
  EXPECT_EQ(*copies[2]->api.netif_list, nullptr);
  EXPECT_EQ(*copies[0]->api.udp_pcbs, nullptr);
  EXPECT_EQ(*copies[2]->api.udp_pcbs, nullptr);
  EXPECT_FALSE(IsClean(*copies[0]));
  EXPECT_FALSE(IsClean(*copies[1]));
  EXPECT_TRUE(IsClean(*copies[2]));
  a.netif_remove(&nif);
  copies[1]->api.udp_remove(u);
  EXPECT_TRUE(IsClean(*copies[0]));
  EXPECT_TRUE(IsClean(*copies[1]));
}

// A released clean copy is handed to the next stack; a copy released with state in it is not.
TEST(LwipCopies, PoolReusesOnlyCleanCopies) {
  const size_t pooled = PooledCopies();
  Copy* first;
  {
    auto l = AcquireFromPool();
    ASSERT_TRUE(l) << l.error().message();
    first = l->get();
  }
  EXPECT_EQ(PooledCopies(), pooled + 1);
  auto again = AcquireFromPool();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first);
  Copy* dirty = again->get();
  if (!dirty->started) {
    dirty->api.lwip_init();
    dirty->started = true;
  }
  udp_pcb* u = dirty->api.udp_new_ip_type(IPADDR_TYPE_ANY);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(dirty->api.udp_bind(u, dirty->api.ip_addr_any_type, 5353), ERR_OK);
  const size_t before = PooledCopies();
  again->reset();
  EXPECT_EQ(PooledCopies(), before) << "a copy with a socket in it went back to the pool";
  auto next = AcquireFromPool();
  ASSERT_TRUE(next);
  EXPECT_NE(next->get(), dirty);
  dirty->api.udp_remove(u);
}

// Many copies load side by side (one per adapter of a large configuration).
TEST(LwipCopies, ManyCopiesLoad) {
  std::vector<Lease> held;
  for (int i = 0; i < 40; ++i) {
    auto l = AcquireFromPool();
    ASSERT_TRUE(l) << i << ": " << l.error().message();
    held.push_back(*l);
  }
  std::set<Copy*> distinct;
  for (auto& l : held) distinct.insert(l.get());
  EXPECT_EQ(distinct.size(), held.size());
}

// The folded network-order sum of 16-bit words, two bytes at a time (the plain definition).
uint16_t plainSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (i < n) sum += uint32_t(p[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// lwIP's checksums all go through this sum: every length's tail (odd bytes, words short of
// eight), every alignment, carries that wrap more than once, and the sums that fold to 0xffff.
TEST(LwipChecksum, SumsLikeThePlainDefinition) {
  std::mt19937 rng(7);
  std::vector<uint8_t> random(70000), ones(70000, 0xff), zeros(70000, 0);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  // 0x0001 0xfffe ...: each pair sums to 0xffff, so the whole never carries into zero.
  std::vector<uint8_t> complement(70000);
  for (size_t i = 0; i < complement.size(); i += 4) {
    complement[i] = 0, complement[i + 1] = 1, complement[i + 2] = 0xff, complement[i + 3] = 0xfe;
  }
  struct Data {
    const char* name;
    const std::vector<uint8_t>* bytes;
  };
  for (const auto& [name, bytes] : {Data{"random", &random}, Data{"ones", &ones}, Data{"zeros", &zeros},
                                    Data{"complement", &complement}}) {
    for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1500, 8960, 65535}) {
      for (size_t off = 0; off < 8; ++off) {
        const uint8_t* p = bytes->data() + off;
        const uint16_t got = ntohs(lunvo_lwip_chksum(p, static_cast<int>(len)));
        EXPECT_EQ(got, plainSum(p, len)) << name << " length " << len << " offset " << off;
      }
    }
  }
  EXPECT_EQ(lunvo_lwip_chksum(ones.data(), 64), 0xffff) << "a non-zero sum folded to zero";
  EXPECT_EQ(lunvo_lwip_chksum(zeros.data(), 64), 0);
  EXPECT_EQ(lunvo_lwip_chksum(random.data(), -1), 0) << "a negative length read memory";
}

// A real header: IPv4's checksum over the header with the checksum in it sums to 0xffff.
TEST(LwipChecksum, VerifiesAnIpv4Header) {
  const uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(lunvo_lwip_chksum(header, 20), 0xffff);
  uint8_t zeroed[20];
  std::memcpy(zeroed, header, 20);
  zeroed[10] = zeroed[11] = 0;
  const uint16_t sum = static_cast<uint16_t>(~ntohs(lunvo_lwip_chksum(zeroed, 20)));
  EXPECT_EQ(sum, 0xb861);
}

}  // namespace
}  // namespace lunvo::component::lwip
