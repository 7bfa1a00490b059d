#include "transport/hysteria2/salamander.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/async.h"
#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"

namespace lunvo::transport::hysteria2 {
namespace {

using common::base::testing::bytes;
using common::base::testing::text;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct ReadOutcome {
  bool finished = false;
  bool threw = false;
  Result<std::pair<size_t, Addr>> got = Fail("not run");
};

// Records how a read ended, so an exception in the branch that loses a race is seen.
Task<void> recordRead(SalamanderPacketConn* c, std::span<std::byte> buf, std::shared_ptr<ReadOutcome> out) {
  try {
    out->got = co_await c->ReadFrom(buf);
  } catch (...) {
    out->threw = true;
  }
  out->finished = true;
}

Task<size_t> raceReadAgainstTimer(SalamanderPacketConn* c, std::span<std::byte> buf, std::shared_ptr<ReadOutcome> out) {
  auto r = co_await OnStrand(recordRead(c, buf, out) || Sleep(30ms));
  co_return r.index();
}

std::vector<std::byte> hex(std::string_view h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Worked values published for the Hysteria 2 protocol.
constexpr std::string_view kKey = "obfs-password";
const auto kSalt = hex("0102030405060708");

Salamander salamander() { return *Salamander::New(kKey); }

TEST(SalamanderTest, MatchesTheWorkedValues) {
  const auto s = salamander();
  const auto hash = s.Hash(std::span<const std::byte, 8>(kSalt.data(), 8));
  EXPECT_EQ(std::vector(hash.begin(), hash.end()), hex("066ab48848e0632f300f54e8207420bbca8856af548c4549f97357813c22504e"));
  std::vector<std::byte> out(8 + 10);
  s.Obfuscate(bytes("hello quic"), std::span<const std::byte, 8>(kSalt.data(), 8), out);
  EXPECT_EQ(out, hex("01020304050607086e0fd8e427c0125a596c"));
  std::vector<std::byte> back(10);
  ASSERT_EQ(s.Deobfuscate(out, back), 10u);
  EXPECT_EQ(text(back), "hello quic");
}

TEST(SalamanderTest, KeyStreamRepeatsPastItsLengthAndWorksInPlace) {
  const auto s = salamander();
  std::vector<std::byte> packet(100);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = std::byte(i);
  std::vector<std::byte> wire(8 + packet.size());
  s.Obfuscate(packet, wire);
  const auto hash = s.Hash(std::span<const std::byte, 8>(wire.data(), 8));
  for (size_t i = 0; i < packet.size(); ++i) ASSERT_EQ(wire[8 + i], packet[i] ^ hash[i % 32]) << i;
  // Two datagrams of one packet differ: the salt is fresh each time.
  std::vector<std::byte> again(wire.size());
  s.Obfuscate(packet, again);
  EXPECT_NE(wire, again);
  ASSERT_EQ(s.Deobfuscate(wire, wire), packet.size());
  EXPECT_EQ(std::vector(wire.begin(), wire.begin() + 100), packet);
}

TEST(SalamanderTest, RefusesAnEmptyKeyAndDatagramsWithNothingPastTheSalt) {
  EXPECT_FALSE(Salamander::New(""));
  const auto s = salamander();
  std::vector<std::byte> out(16);
  for (size_t n : {0, 1, 7, 8}) EXPECT_FALSE(s.Deobfuscate(std::vector<std::byte>(n), out)) << n;
  EXPECT_EQ(s.Deobfuscate(std::vector<std::byte>(9), out), 1u);
  // Another key reads other bytes: nothing of the packet shows.
  std::vector<std::byte> wire(8 + 10);
  s.Obfuscate(bytes("hello quic"), wire);
  std::vector<std::byte> wrong(10);
  ASSERT_TRUE(Salamander::New("other")->Deobfuscate(wire, wrong));
  EXPECT_NE(text(wrong), "hello quic");
}

class SalamanderConnTest : public testing::Test {
protected:
  std::unique_ptr<UdpConn> socket() {
    return std::make_unique<UdpConn>(udp::socket(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  }
  Runtime rt{2};
};

TEST_F(SalamanderConnTest, RoundTripsOverLoopbackAndDropsForeignDatagrams) {
  SalamanderPacketConn a(socket(), salamander());
  SalamanderPacketConn b(socket(), salamander());
  auto plain = socket();
  const Addr bAddr = b.LocalAddr();
  const Addr aAddr = a.LocalAddr();

  // What a sends is salted and hidden on the wire: a plain socket sees the obfuscated form.
  ASSERT_TRUE(RunSync(rt.executor(), a.WriteTo(bytes("to plain"), plain->LocalAddr())));
  std::vector<std::byte> raw(64);
  auto seen = RunSync(rt.executor(), plain->ReadFrom(raw));
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->first, 8u + 8u);
  EXPECT_EQ(text(std::span(raw).subspan(8, 8)).find("plain"), std::string::npos);
  std::vector<std::byte> clear(8);
  ASSERT_EQ(salamander().Deobfuscate(std::span(raw).first(16), clear), 8u);
  EXPECT_EQ(text(clear), "to plain");

  // Datagrams no longer than the salt are not handed on: b's read gives the valid one after them.
  ASSERT_TRUE(RunSync(rt.executor(), plain->WriteTo(bytes("tiny"), bAddr)));
  ASSERT_TRUE(RunSync(rt.executor(), plain->WriteTo(bytes("12345678"), bAddr)));
  ASSERT_TRUE(RunSync(rt.executor(), a.WriteTo(bytes("hello quic"), bAddr)));
  std::vector<std::byte> buf(2048);
  auto got = RunSync(rt.executor(), b.ReadFrom(buf));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(text(std::span(buf).first(got->first)), "hello quic");
  EXPECT_EQ(got->second, aAddr);

  // And back, with a datagram of QUIC's usual size, through the buffer forms as well.
  std::vector<std::byte> big(1350);
  for (size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 31);
  ASSERT_TRUE(RunSync(rt.executor(), b.WritePacket(buf::As(std::span<const std::byte>(big)), aAddr)));
  auto read = RunSync(rt.executor(), a.WaitReadFrom());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::vector(read->data.Bytes().begin(), read->data.Bytes().end()), big);
  EXPECT_EQ(read->from, bAddr);

  // A packet longer than the caller's buffer is cut to it, as a socket cuts a datagram.
  ASSERT_TRUE(RunSync(rt.executor(), a.WriteTo(bytes("0123456789"), bAddr)));
  std::vector<std::byte> small(4);
  got = RunSync(rt.executor(), b.ReadFrom(small));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(std::span(small).first(got->first)), "0123");
  // Even an empty buffer takes one datagram (cut to nothing) rather than dropping every one.
  ASSERT_TRUE(RunSync(rt.executor(), a.WriteTo(bytes("gone"), bAddr)));
  ASSERT_TRUE(RunSync(rt.executor(), a.WriteTo(bytes("kept"), bAddr)));
  got = RunSync(rt.executor(), b.ReadFrom({}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 0u);
  got = RunSync(rt.executor(), b.ReadFrom(small));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(std::span(small).first(got->first)), "kept");
}

TEST_F(SalamanderConnTest, ReadDeadlineAndCloseAreTheInnerConnections) {
  SalamanderPacketConn a(socket(), salamander());
  ASSERT_TRUE(a.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  std::vector<std::byte> buf(64);
  auto got = RunSync(rt.executor(), a.ReadFrom(buf));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Timeout());
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(a.SetReadDeadline(kNoDeadline));
  got = RunSync(rt.executor(), a.ReadFrom(buf));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::NetClosed())) << got.error().message();
}

TEST_F(SalamanderConnTest, ACancelledReadEndsPromptlyAndLeavesTheConnectionUsable) {
  SalamanderPacketConn a(socket(), salamander());
  SalamanderPacketConn b(socket(), salamander());
  std::vector<std::byte> buf(64);
  auto out = std::make_shared<ReadOutcome>();
  EXPECT_EQ(RunSync(rt.executor(), raceReadAgainstTimer(&b, buf, out)), 1u);  // the timer won
  ASSERT_TRUE(out->finished);
  EXPECT_FALSE(out->threw);
  ASSERT_FALSE(out->got);
  EXPECT_TRUE(out->got.error().Is(errors::Canceled())) << out->got.error().message();
  ASSERT_TRUE(RunSync(rt.executor(), a.WriteTo(bytes("after"), b.LocalAddr())));
  auto got = RunSync(rt.executor(), b.ReadFrom(buf));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(text(std::span(buf).first(got->first)), "after");
}

}  // namespace
}  // namespace lunvo::transport::hysteria2
