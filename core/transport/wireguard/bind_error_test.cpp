// The engine tells its owner of socket failures: a datagram the socket refuses reaches the
// error sink, and closing the device is not reported as one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/noise.h"

namespace lunvo::transport::wireguard {
namespace {

std::string hexOf(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) s += d[c >> 4], s += d[c & 15];
  return s;
}

// A minimal IPv4 packet from 10.0.0.1 to 10.0.0.2.
std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[15] = 1;
  p[16] = 10, p[19] = 2;
  return p;
}

TEST(BindErrors, RefusedWriteReachesTheSinkAndCloseDoesNot) {
  // An IPv4 socket cannot send to an IPv6 endpoint: every handshake initiation fails.
  asio::ip::udp::socket s(DefaultRuntime().io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto conn = std::make_unique<UdpConn>(std::move(s));
  auto tun = std::make_shared<MemoryPacketDevice>(conn->GetExecutor());
  std::mutex mu;
  std::vector<std::string> errors;
  BindOptions b;
  b.conn = std::move(conn);
  b.connect = *AddrPort::Parse("[fd00::1]:51820");
  b.on_error = [&](const Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.message());
  };
  auto dev = Device::Create(tun, std::move(b));
  ASSERT_TRUE(dev->IpcSet("private_key=" + hexOf(GeneratePrivate()) + "\npublic_key=" +
                          hexOf(PublicFromPrivate(GeneratePrivate())) + "\nallowed_ip=10.0.0.0/24\n"));
  ASSERT_TRUE(tun->Send(packet()));
  (void)common::base::testing::Eventually([&] {
    std::lock_guard lk(mu);
    return !errors.empty();
  });
  std::size_t before;
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(errors.empty()) << "the refused initiation is reported";
    before = errors.size();
  }
  // The device's tasks hold it: once it is gone, its receive loop has seen the closed socket.
  std::weak_ptr<Device> gone = dev;
  dev->Close();
  dev.reset();
  ASSERT_TRUE(common::base::testing::Eventually([&] { return gone.expired(); })) << "the device's tasks did not end";
  std::lock_guard lk(mu);
  EXPECT_EQ(errors.size(), before) << "closing is no socket failure: " << errors.back();
}

}  // namespace
}  // namespace lunvo::transport::wireguard
