#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::transport::trojan {
namespace {

using namespace common::base::testing;

std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}
std::vector<std::byte> cat(std::vector<std::byte> a, std::span<const std::byte> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TrojanKey, Sha224Hex) {
  // Digests computed with Python's hashlib.
  const std::pair<std::string, std::string> cases[] = {
      {"password", "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01"},
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"trojan-\xF0\x9F\x99\x82", "62f84b46b9bad688e94eab6f471d51d6526dd080089cd1ffb078737c"},
  };
  for (const auto& [pw, want] : cases) EXPECT_EQ(Key(pw), want);
}

struct AddrCase {
  const char* name;
  Addr addr;
  std::vector<std::byte> want;  // empty: fails
};

class TrojanSocksAddr : public testing::TestWithParam<AddrCase> {};

TEST_P(TrojanSocksAddr, Encodes) {
  const auto& c = GetParam();
  auto a = SocksAddr(c.addr);
  if (c.want.empty()) {
    EXPECT_FALSE(a);
    return;
  }
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TrojanSocksAddr,
    testing::Values(AddrCase{"IPv4", Addr::Socks("1.2.3.4", 80), B({1, 1, 2, 3, 4, 0, 80})},
                    AddrCase{"IPv4Mapped", Addr::Socks("::ffff:1.2.3.4", 443), B({1, 1, 2, 3, 4, 1, 0xBB})},
                    AddrCase{"IPv6", Addr::Socks("2001:db8::1", 53),
                             B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53})},
                    AddrCase{"Name", Addr::Socks("a.bc", 443), B({3, 4, 'a', '.', 'b', 'c', 1, 0xBB})},
                    AddrCase{"Name256", Addr::Socks(std::string(256, 'x'), 1), {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TrojanSocksAddr, LongestNameFits) {
  auto a = SocksAddr(Addr::Socks(std::string(255, 'x'), 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1 + 1 + 255 + 2u);
}

class TrojanStream : public testing::Test {
protected:
  Runtime rt{2};
  std::unique_ptr<TcpConn> a, b;
  void SetUp() override { std::tie(a, b) = tcpPair(rt.io()); }
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  std::vector<std::byte> readN(NetConn& c, size_t n) {
    std::vector<std::byte> v(n);
    EXPECT_TRUE(run(common::net::ReadFull(c, v)));
    return v;
  }
};

TEST_F(TrojanStream, RequestHeaderBytes) {
  const std::string key = Key("pw");
  auto addr = SocksAddr(Addr::Socks("example.com", 443));
  ASSERT_TRUE(addr);
  ASSERT_TRUE(run(WriteHeader(*a, key, kCommandTCP, *addr)));
  auto got = readN(*b, 56 + 2 + 1 + 1 + 1 + 11 + 2 + 2);
  std::vector<std::byte> want;
  for (char c : key) want.push_back(std::byte(c));
  want = cat(want, B({'\r', '\n', 1, 3, 11}));
  for (char c : std::string("example.com")) want.push_back(std::byte(c));
  want = cat(want, B({1, 0xBB, '\r', '\n'}));
  EXPECT_EQ(got, want);
}

TEST_F(TrojanStream, PacketChunking) {
  const auto addr = B({1, 9, 8, 7, 6, 0x12, 0x34});
  for (size_t total : {size_t(0), size_t(100), size_t(8192), size_t(8193), size_t(20000)}) {
    SCOPED_TRACE(total);
    std::vector<std::byte> payload(total);
    for (size_t i = 0; i < total; ++i) payload[i] = std::byte(i * 7);
    auto n = run(WritePacket(*a, addr, payload));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, total);
    std::vector<size_t> sizes;
    std::vector<std::byte> joined;
    do {
      auto head = readN(*b, addr.size() + 4);
      EXPECT_TRUE(std::equal(addr.begin(), addr.end(), head.begin())) << "every frame carries the address";
      EXPECT_EQ(uint8_t(head[addr.size() + 2]), '\r');
      const size_t len = (size_t(uint8_t(head[addr.size()])) << 8) | uint8_t(head[addr.size() + 1]);
      sizes.push_back(len);
      auto body = readN(*b, len);
      joined.insert(joined.end(), body.begin(), body.end());
    } while (joined.size() < total);
    EXPECT_EQ(joined, payload);
    std::vector<size_t> want;
    if (total == 0) want = {0};
    for (size_t left = total; left > 0; left -= std::min<size_t>(left, 8192)) want.push_back(std::min<size_t>(left, 8192));
    EXPECT_EQ(sizes, want);
  }
}

std::vector<std::byte> frame(std::vector<std::byte> addr, size_t len, size_t body_len) {
  auto f = cat(std::move(addr), B({int(len >> 8), int(len & 0xFF), '\r', '\n'}));
  for (size_t i = 0; i < body_len; ++i) f.push_back(std::byte(i));
  return f;
}

TEST_F(TrojanStream, ReadFromSplitsLongFramesAndChecksThem) {
  const auto v4 = B({1, 10, 0, 0, 1, 0, 53});
  PacketConn pc(std::move(a));
  ASSERT_TRUE(run(b->Write(frame(v4, 700, 700))));
  std::vector<std::byte> small(100), buf(300);
  auto r = run(pc.ReadFrom(small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read addr error") << "a buffer under 259 bytes cannot hold the address";

  // A fresh stream for the 300-byte reads.
  auto [c, d] = tcpPair(rt.io());
  PacketConn pc2(std::move(c));
  ASSERT_TRUE(run(d->Write(frame(v4, 700, 700))));
  std::vector<size_t> got;
  for (int i = 0; i < 3; ++i) {
    auto x = run(pc2.ReadFrom(buf));
    ASSERT_TRUE(x) << x.error().message();
    got.push_back(x->first);
    EXPECT_EQ(x->second.String(), "10.0.0.1:53");
  }
  EXPECT_EQ(got, (std::vector<size_t>{300, 300, 100}));
}

TEST_F(TrojanStream, FrameChecksOfBothReaders) {
  const auto v6 = B({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x00});
  const auto name = B({3, 1, 'x', 0, 80});
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
    std::string read_from;  // "" = ok
    std::string wait;       // "" = ok
    size_t wait_len;
  } cases[] = {
      {"NameAddress", frame(name, 1, 1), "parse addr error", "parse addr error", 0},
      {"Length9000", frame(v6, 9000, 9000), "packet invalid", "", 9000},
      {"Empty", frame(v6, 0, 0), "", "", 0},
      {"Length16385", frame(v6, 16385, 0), "packet invalid", "packet invalid", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool wait : {false, true}) {
      auto [x, y] = tcpPair(rt.io());
      PacketConn pc(std::move(x));
      ASSERT_TRUE(run(y->Write(c.wire)));
      const std::string& want = wait ? c.wait : c.read_from;
      if (wait) {
        auto r = run(pc.WaitReadFrom());
        if (want.empty()) {
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->data.Len(), c.wait_len);
          EXPECT_EQ(r->from.String(), "[fe80::1]:256");
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), want);
        }
      } else {
        std::vector<std::byte> buf(65535);
        auto r = run(pc.ReadFrom(buf));
        if (want.empty()) {
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->first, 0u);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), want);
        }
      }
      (void)y->Close();
      (void)pc.Close();
    }
  }
}

TEST_F(TrojanStream, WriteToUsesTheDatagramAddress) {
  PacketConn pc(std::move(a));
  ASSERT_TRUE(run(pc.WriteTo(bytes("hey"), Addr::Udp(*AddrPort::Parse("[::ffff:8.8.4.4]:53")))));
  EXPECT_EQ(readN(*b, 7 + 4 + 3), cat(B({1, 8, 8, 4, 4, 0, 53, 0, 3, '\r', '\n'}), bytes("hey")));
  const Addr long_name = Addr::Socks(std::string(300, 'n'), 1);
  EXPECT_FALSE(run(pc.WriteTo(bytes("x"), long_name)));
}

}  // namespace
}  // namespace lunvo::transport::trojan
