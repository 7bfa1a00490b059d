#include "component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include "adapter/outbound/builtin.h"
#include "tunnel/tunnel.h"

namespace lunvo::component::proxydialer {
namespace {

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

TEST(ByNameTest, UnknownNameFails) {
  // NewByName looks the name up at dial time, so the table is emptied first and the error surfaces
  // from DialContext.
  tunnel::UpdateProxies({}, {});
  auto d = NewByName("nowhere");
  auto c = RunSync(ex(), d->DialContext(Context::Background(), "tcp", "127.0.0.1:1"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "proxyName[nowhere] not found");
}

// Connections through a proxy dialer with statistics are listed but move no traffic counters.
TEST(ProxyDialerTest, TrackedWithoutCounters) {
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  statistic::Manager m;
  tunnel::SetTrafficManagerForTest(&m);
  auto d = New(adapter::outbound::NewDirect(), true);
  auto c = RunSync(ex(), d->DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
  ASSERT_TRUE(c) << c.error().message();
  std::array<std::byte, 3> b{std::byte{1}, std::byte{2}, std::byte{3}};
  ASSERT_TRUE(RunSync(ex(), (*c)->Write(b)));
  auto snap = m.GetSnapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0]->UploadTotal.load(), 3);
  EXPECT_EQ(snap.Connections[0]->Metadata->Type, constant::Type::Inner);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
  c->reset();
  tunnel::SetTrafficManagerForTest(nullptr);
}

TEST(SocksAddrTest, Text) {
  EXPECT_EQ((SocksAddr{"example.com", IpAddr(), 443}.String()), "example.com:443");
  EXPECT_EQ((SocksAddr{"", *IpAddr::Parse("2001:db8::1"), 53}.String()), "[2001:db8::1]:53");
}

}  // namespace
}  // namespace lunvo::component::proxydialer
