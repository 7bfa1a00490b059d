#include "component/lwip/lwip.h"

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace lunvo::component::lwip
