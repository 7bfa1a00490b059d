#include "transport/hysteria/obfs.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/base/testing/testing.h"

namespace lunvo::transport::hysteria {
namespace {

using common::base::testing::InertPacketConn;

Bytes hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(std::byte((nib(clean[i]) << 4) | nib(clean[i + 1])));
  return out;
}
Bytes raw(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return Bytes(b.begin(), b.end());
}

std::array<std::byte, 16> countingSalt() {
  std::array<std::byte, 16> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = std::byte(i);
  return s;
}

TEST(HysteriaXPlus, MatchesTheWorkedValues) {
  XPlusObfuscator x(raw("obfs-password"));
  const auto salt = countingSalt();
  const auto ks = x.KeyStream(salt);
  EXPECT_EQ(Bytes(ks.begin(), ks.end()), hex("dc8d3eed4c5bede5e2bb803260dd36ae86f9e6b77faec1c4b76acf7a6017892d"));
  Bytes out(64);
  const size_t n = x.ObfuscateWithSalt(salt, raw("hello quic"), out);
  out.resize(n);
  EXPECT_EQ(out, hex("000102030405060708090a0b0c0d0e0f b4e85281237b9c908bd8"));
  Bytes back(64);
  ASSERT_EQ(x.Deobfuscate(out, back), 10u);
  back.resize(10);
  EXPECT_EQ(back, raw("hello quic"));
}

TEST(HysteriaXPlus, KeyStreamRepeatsEvery32Bytes) {
  XPlusObfuscator x(raw("k"));
  const Bytes zeros(70);
  Bytes out(86);
  ASSERT_EQ(x.Obfuscate(zeros, out), 86u);
  // XOR with zeros shows the key stream itself: byte i and byte i + 32 agree.
  for (size_t i = 0; i + 32 < 70; ++i) EXPECT_EQ(out[16 + i], out[16 + i + 32]) << i;
  std::array<std::byte, 16> salt;
  std::copy(out.begin(), out.begin() + 16, salt.begin());
  const auto ks = x.KeyStream(salt);
  EXPECT_TRUE(std::equal(ks.begin(), ks.end(), out.begin() + 16));
}

TEST(HysteriaXPlus, SizesAndFreshSalt) {
  XPlusObfuscator x(raw("pw"));
  Bytes out(100);
  // 16 bytes are a salt alone: nothing to give, the datagram is dropped; 17 give one byte.
  EXPECT_EQ(x.Deobfuscate(Bytes(16), out), 0u);
  EXPECT_EQ(x.Deobfuscate(Bytes(5), out), 0u);
  EXPECT_EQ(x.Deobfuscate(Bytes(17), out), 1u);
  // A payload that does not fit the caller's buffer is not given.
  Bytes small(3);
  EXPECT_EQ(x.Deobfuscate(Bytes(20), small), 0u);
  EXPECT_EQ(x.Deobfuscate(Bytes(19), small), 3u);
  // The output must hold the salt too.
  Bytes tight(16 + 4);
  EXPECT_EQ(x.Obfuscate(raw("abcde"), tight), 0u);
  EXPECT_EQ(x.Obfuscate(raw("abcd"), tight), 20u);

  Bytes a(30), b(30);
  ASSERT_EQ(x.Obfuscate(raw("same payload"), a), 28u);
  ASSERT_EQ(x.Obfuscate(raw("same payload"), b), 28u);
  EXPECT_NE(a, b) << "two datagrams of one payload look the same on the wire";
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));

  // Another key gives other bytes (no check of its own: QUIC refuses them).
  XPlusObfuscator other(raw("px"));
  Bytes back(30);
  ASSERT_EQ(other.Deobfuscate(std::span(a).first(28), back), 12u);
  EXPECT_NE(Bytes(back.begin(), back.begin() + 12), raw("same payload"));
}

TEST(HysteriaDummyObfuscator, CopiesUnchanged) {
  DummyObfuscator d;
  Bytes out(4);
  EXPECT_EQ(d.Obfuscate(raw("abcdef"), out), 4u);
  EXPECT_EQ(out, raw("abcd"));
  EXPECT_EQ(d.Deobfuscate(raw("abcdef"), out), 0u) << "does not fit";
  EXPECT_EQ(d.Deobfuscate(raw("xyz"), out), 3u);
  EXPECT_EQ(out[0], std::byte('x'));
}

// A packet connection of scripted datagrams that records what is written.
struct ScriptedPacketConn final : InertPacketConn<> {
  std::deque<Bytes>* in;
  std::vector<Bytes>* out;
  ScriptedPacketConn(std::deque<Bytes>* i, std::vector<Bytes>* o) : in(i), out(o) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    if (in->empty()) co_return std::unexpected(errors::EOF_());
    Bytes d = std::move(in->front());
    in->pop_front();
    const size_t n = std::min(d.size(), b.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return std::pair{n, Addr::Udp(*AddrPort::Parse("192.0.2.1:443"))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override {
    out->emplace_back(b.begin(), b.end());
    co_return b.size();
  }
};

template <typename T>
T run(Task<T> t) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(HysteriaObfsUDPConn, DropsWhatDoesNotDeobfuscateAndReadsOn) {
  auto x = std::make_shared<XPlusObfuscator>(raw("obfs-password"));
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  Bytes good(64);
  good.resize(x->ObfuscateWithSalt(countingSalt(), raw("hello quic"), good));
  in.push_back(Bytes(16));      // a salt alone
  in.push_back(Bytes(3));       // too short
  in.push_back(Bytes(16 + 40)); // larger than the reader's buffer below
  in.push_back(good);
  ObfsUDPConn c(std::make_unique<ScriptedPacketConn>(&in, &out), x);
  std::array<std::byte, 20> buf;
  auto r = run(c.ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, 10u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), raw("hello quic"));
  EXPECT_EQ(r->second.String(), "192.0.2.1:443");
  EXPECT_TRUE(in.empty());
  // The end of the connection below passes through.
  auto end = run(c.ReadFrom(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));

  // An empty datagram is given as it is, with no error.
  in.push_back(Bytes());
  auto empty = run(c.ReadFrom(buf));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 0u);
}

TEST(HysteriaObfsUDPConn, WritesTheWireFormAndReportsThePayloadLength) {
  auto x = std::make_shared<XPlusObfuscator>(raw("obfs-password"));
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  ObfsUDPConn c(std::make_unique<ScriptedPacketConn>(&in, &out), x);
  const Addr to = Addr::Udp(*AddrPort::Parse("192.0.2.1:443"));
  auto w = run(c.WriteTo(raw("hello quic"), to));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 10u);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 26u);
  Bytes back(10);
  ASSERT_EQ(x->Deobfuscate(out[0], back), 10u);
  EXPECT_EQ(back, raw("hello quic"));
  // The largest payload that fits 65,535 bytes with its salt, and one byte more.
  EXPECT_TRUE(run(c.WriteTo(Bytes(65519), to)));
  EXPECT_EQ(out.back().size(), 65535u);
  EXPECT_FALSE(run(c.WriteTo(Bytes(65520), to)));
  EXPECT_EQ(out.size(), 2u);
}

// The 13-byte header with the sequence number big-endian at offset 2, counting up and wrapping
// after the largest 32-bit value; without obfuscation the payload follows unchanged, with XPlus
// it follows in XPlus form.
TEST(HysteriaWeChat, HeaderSequenceAndPayload) {
  const Addr to = Addr::Udp(*AddrPort::Parse("192.0.2.1:443"));
  auto x = std::make_shared<XPlusObfuscator>(raw("obfs-password"));
  for (bool obfs : {false, true}) {
    std::deque<Bytes> in;
    std::vector<Bytes> out;
    ObfsWeChatUDPConn c(std::make_unique<ScriptedPacketConn>(&in, &out),
                        obfs ? std::shared_ptr<const Obfuscator>(x) : nullptr);
    EXPECT_LE(c.NextSequence(), 65535u) << "starts within 16 random bits";
    c.SetNextSequence(0xFFFFFFFEu);
    for (int i = 0; i < 3; ++i) {
      auto w = run(c.WriteTo(raw("hello quic"), to));
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(*w, 10u);
    }
    ASSERT_EQ(out.size(), 3u);
    const std::vector<Bytes> seq = {hex("fffffffe"), hex("ffffffff"), hex("00000000")};
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].size(), 13u + 10u + (obfs ? 16u : 0u)) << obfs;
      EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + 2), hex("a108")) << obfs;
      EXPECT_EQ(Bytes(out[i].begin() + 2, out[i].begin() + 6), seq[i]) << obfs << " datagram " << i;
      EXPECT_EQ(Bytes(out[i].begin() + 6, out[i].begin() + 13), hex("00101118302230")) << obfs;
      Bytes payload(out[i].begin() + 13, out[i].end());
      if (obfs) {
        Bytes back(10);
        ASSERT_EQ(x->Deobfuscate(payload, back), 10u);
        EXPECT_EQ(back, raw("hello quic"));
      } else {
        EXPECT_EQ(payload, raw("hello quic"));
      }
    }
    // Read back: the header is skipped unchecked; 13 bytes or fewer give 0 bytes and no error.
    in.push_back(Bytes(13));
    Bytes other = out[0];
    other[0] = std::byte{0};  // header bytes are not checked
    in.push_back(other);
    std::array<std::byte, 64> buf{};
    auto shortOne = run(c.ReadFrom(buf));
    ASSERT_TRUE(shortOne) << shortOne.error().message();
    EXPECT_EQ(shortOne->first, 0u);
    auto r = run(c.ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->first, 10u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), raw("hello quic"));
  }
  // The largest payloads that fit 65,535 bytes with the header (and salt).
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  ObfsWeChatUDPConn plain(std::make_unique<ScriptedPacketConn>(&in, &out), nullptr);
  EXPECT_TRUE(run(plain.WriteTo(Bytes(65522), to)));
  EXPECT_FALSE(run(plain.WriteTo(Bytes(65523), to)));
  ObfsWeChatUDPConn xplus(std::make_unique<ScriptedPacketConn>(&in, &out), x);
  EXPECT_TRUE(run(xplus.WriteTo(Bytes(65506), to)));
  EXPECT_FALSE(run(xplus.WriteTo(Bytes(65507), to)));
}

TEST(HysteriaObfsUDPConn, TwoEndsOverLoopback) {
  auto x = std::make_shared<XPlusObfuscator>(raw("secret"));
  asio::ip::udp::socket sa(DefaultRuntime().io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket sb(DefaultRuntime().io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Addr bAddr = Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(sb.local_endpoint().port())));
  const uint16_t aPort = sa.local_endpoint().port();
  ObfsUDPConn a(std::make_unique<UdpConn>(std::move(sa)), x);
  auto plainB = std::make_unique<UdpConn>(std::move(sb));
  UdpConn* plain = plainB.get();
  ObfsUDPConn b(std::move(plainB), x);
  auto r = RunSync(DefaultRuntime().executor(), [](ObfsUDPConn* a, ObfsUDPConn* b, Addr to) -> Task<Result<std::string>> {
    auto w = co_await a->WriteTo(std::as_bytes(std::span("ping over xplus", 15)), to);
    if (!w) co_return std::unexpected(w.error());
    std::array<std::byte, 100> buf;
    auto got = co_await b->ReadFrom(buf);
    if (!got) co_return std::unexpected(got.error());
    co_return std::string(reinterpret_cast<const char*>(buf.data()), got->first) + "|" + got->second.String();
  }(&a, &b, bAddr));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ping over xplus|127.0.0.1:" + std::to_string(aPort));
  EXPECT_EQ(b.Upstream(), plain);
  a.Close();
  b.Close();
}

}  // namespace
}  // namespace lunvo::transport::hysteria
