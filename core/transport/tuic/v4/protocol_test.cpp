/*
 * Checks the version 4 commands from both sides: encoded bytes against layouts written by hand,
 * then decoding of whole, cut-off and mistyped input. The readers are coroutines, so the tests run
 * each one to its end with RunSync, over a SpanReader that needs no connection. encode turns a
 * command into plain bytes, while cat, be16 and be32 put together expected ones without the code
 * under test. A SpanReader borrows its bytes, so the buffer behind it has to stay alive until the
 * last read.
 */
#include "transport/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/base/async.h"

namespace lunvo::transport::tuic::v4 {
namespace {

using Bytes = std::vector<uint8_t>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Takes any command that has WriteTo. Writer holds std::byte, so the bytes are converted one by
// one to compare with the uint8_t tables.
Bytes encode(const auto& cmd) {
  Writer w;
  cmd.WriteTo(w);
  Bytes out;
  for (auto b : w) out.push_back(uint8_t(b));
  return out;
}
std::span<const std::byte> asBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// High byte first: 443 is 0x01BB, so this gives {0x01, 0xBB}.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return {types::kAddrIPv4, {a, b, c, d}, port}; }
// Fills the record directly, length byte first: "a.example" gives 10 stored bytes, the first of
// them 9.
Address domain(std::string_view name, uint16_t port) {
  Address a;
  a.Type = types::kAddrDomain;
  a.Port = port;
  a.Addr.reserve(name.size() + 1);
  a.Addr.push_back(uint8_t(name.size()));
  for (char c : name) a.Addr.push_back(uint8_t(c));
  return a;
}
// The loopback address ::1 is fifteen zero bytes and a final 1.
Address ipv6Loop(uint16_t port) {
  Address a{types::kAddrIPv6, Bytes(16, 0), port};
  a.Addr[15] = 1;
  return a;
}

// Every command's bytes, laid out by hand from the wire tables: head, then the body in order.
TEST(TuicV4Test, CommandBytes) {
  std::array<uint8_t, 32> tkn{};
  // Gives 0xA0 to 0xBF, 32 different values, so a shifted or dropped byte would show.
  for (size_t i = 0; i < tkn.size(); ++i) tkn[i] = uint8_t(0xA0 + i);
  AuthenticateCmd auth;
  auth.TKN = tkn;

  ConnectCmd conn;
  conn.ADDR = domain("example.com", 443);
  PacketCmd pkt = NewPacket(0x01020304, ipv4(10, 1, 2, 3, 53), {'a', 'b', 'c'});
  PacketCmd pkt6 = NewPacket(7, ipv6Loop(8080), {});
  DissociateCmd dis;
  dis.ASSOC_ID = 0xDEADBEEF;
  ResponseCmd ok, fail;
  fail.REP = 0xFF;

  struct Case {
    std::string name;
    Bytes got, want;
  };
  std::vector<Case> cases = {
      {"authenticate", encode(auth), cat({{0x04, 0x00}, Bytes(tkn.begin(), tkn.end())})},
      {"connect domain", encode(conn), cat({{0x04, 0x01, 0x00, 11}, Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, be16(443)})},
      {"packet ipv4", encode(pkt), cat({{0x04, 0x02}, be32(0x01020304), be16(3), {0x01, 10, 1, 2, 3}, be16(53), {'a', 'b', 'c'}})},
      {"packet ipv6 empty", encode(pkt6), cat({{0x04, 0x02}, be32(7), be16(0), {0x02}, pkt6.ADDR.Addr, be16(8080)})},
      {"dissociate", encode(dis), cat({{0x04, 0x03}, be32(0xDEADBEEF)})},
      {"heartbeat", encode(HeartbeatCmd{}), {0x04, 0x04}},
      {"response ok", encode(ok), {0x04, 0xFF, 0x00}},
      {"response failed", encode(fail), {0x04, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(encode(auth).size(), 34u);
  // Head 2, ASSOC_ID 4, LEN 2, address 1 + 4 + 2 and data 3 make 18.
  EXPECT_EQ(encode(pkt).size(), 18u);
  // The overhead is the empty IPv6 packet's length.
  EXPECT_EQ(encode(pkt6).size(), kPacketOverhead);
}

TEST(TuicV4Test, CommandTypeNames) {
  // 0x07 and 0x10 match no command and pin down the number format: a 0x prefix and no zero
  // padding.
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0x00, "Authenticate"}, {0x01, "Connect"}, {0x02, "Packet"}, {0x03, "Dissociate"},
      {0x04, "Heartbeat"}, {0xFF, "Response"}, {0x07, "UnknowCommand: 0x7"}, {0x10, "UnknowCommand: 0x10"},
  };
  for (const auto& [t, name] : cases) EXPECT_EQ(CommandTypeName(t), name) << int(t);
}

// Encode then read back through the in-memory reader; the record comes back equal.
TEST(TuicV4Test, ReadBackEveryRecord) {
  // 300 is 0x012C and needs both bytes of LEN, so a reader that lost the high one would fail here.
  PacketCmd pkt = NewPacket(42, domain("a.example", 9), Bytes(300, 0x5A));
  const Bytes r1Bytes = encode(pkt);
  types::SpanReader r1(asBytes(r1Bytes));
  auto gotPkt = RunSync(ex(), ReadPacket(r1));
  ASSERT_TRUE(gotPkt) << gotPkt.error().message();
  EXPECT_EQ(gotPkt->ASSOC_ID, 42u);
  EXPECT_EQ(gotPkt->LEN, 300);
  EXPECT_EQ(gotPkt->ADDR, pkt.ADDR);
  EXPECT_EQ(gotPkt->DATA, pkt.DATA);
  // Nothing may be left over: on a stream, a wrong count would shift the start of the next
  // command.
  EXPECT_EQ(r1.Remaining(), 0u);

  ConnectCmd conn;
  conn.ADDR = ipv6Loop(22);
  const Bytes r2Bytes = encode(conn);
  types::SpanReader r2(asBytes(r2Bytes));
  auto gotConn = RunSync(ex(), ReadConnect(r2));
  ASSERT_TRUE(gotConn);
  EXPECT_EQ(gotConn->ADDR, conn.ADDR);

  ResponseCmd fail;
  fail.REP = 0xFF;
  const Bytes r3Bytes = encode(fail);
  types::SpanReader r3(asBytes(r3Bytes));
  auto gotResp = RunSync(ex(), ReadResponse(r3));
  ASSERT_TRUE(gotResp);
  EXPECT_FALSE(gotResp->IsSucceed());

  AuthenticateCmd auth;
  auth.TKN = GenTKN("t");
  const Bytes r4Bytes = encode(auth);
  types::SpanReader r4(asBytes(r4Bytes));
  // Both calls share r4: reading the head moves it by 2 bytes, and the body read goes on from
  // there.
  auto h = RunSync(ex(), ReadCommandHead(r4));
  ASSERT_TRUE(h);
  auto gotAuth = RunSync(ex(), ReadAuthenticateWithHead(*h, r4));
  ASSERT_TRUE(gotAuth);
  EXPECT_EQ(gotAuth->TKN, auth.TKN);

  DissociateCmd dis;
  dis.ASSOC_ID = 0xFFFFFFFF;
  const Bytes r5Bytes = encode(dis);
  types::SpanReader r5(asBytes(r5Bytes));
  auto h5 = RunSync(ex(), ReadCommandHead(r5));
  ASSERT_TRUE(h5);
  auto gotDis = RunSync(ex(), ReadDissociateWithHead(*h5, r5));
  ASSERT_TRUE(gotDis);
  EXPECT_EQ(gotDis->ASSOC_ID, 0xFFFFFFFFu);
}

// Every strict prefix of a command fails to read: at its start with EOF, inside it with the
// unexpected-EOF error; nothing partial is delivered.
TEST(TuicV4Test, ShortInputFails) {
  const std::vector<Bytes> commands = {
      encode(NewPacket(1, domain("host.example", 80), {'x', 'y'})),
      encode(NewPacket(1, ipv4(1, 2, 3, 4, 5), {})),
      encode(NewPacket(1, ipv6Loop(5), {'z'})),
  };
  for (const auto& full : commands) {
    // Stops one short of full.size(), since the complete command would be read successfully.
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(n));
      types::SpanReader r(asBytes(cut));
      auto got = RunSync(ex(), ReadPacket(r));
      ASSERT_FALSE(got) << "prefix " << n << " of " << full.size();
      if (n == 0) {
        EXPECT_TRUE(got.error().Is(errors::EOF_())) << got.error().message();
      } else {
        // The error depends on where the cut falls. With n = 2 the head is complete and ASSOC_ID
        // finds nothing, which gives EOF; with n = 3 one of its four bytes is there, which gives
        // UnexpectedEOF.
        EXPECT_TRUE(got.error().Is(errors::UnexpectedEOF()) || got.error().Is(errors::EOF_())) << n;
      }
    }
  }
}

TEST(TuicV4Test, WrongTypeNamesTheType) {
  // The last two inputs are a bare head, which is enough because the type is checked before any
  // body is read; the first has a valid Connect body that stays unread.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x04, 0x01, 0x01, 1, 2, 3, 4, 0, 80}, "error command type: Connect"},
      {{0x04, 0x09}, "error command type: UnknowCommand: 0x9"},
      {{0x04, 0x04}, "error command type: Heartbeat"},
  };
  for (const auto& [in, want] : cases) {
    types::SpanReader r(asBytes(in));
    auto got = RunSync(ex(), ReadPacket(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(TuicV4Test, AddressReading) {
  struct Case {
    std::string name;
    Bytes in;
    Address want;
    std::string text;
  };
  // 255 is the largest value the length byte can hold. The port bytes 0x01, 0xBB follow straight
  // after the name and read as 443.
  Bytes long255 = {0x00, 255};
  long255.insert(long255.end(), 255, 'h');
  long255.insert(long255.end(), {0x01, 0xBB});
  Address want255{types::kAddrDomain, {255}, 443};
  want255.Addr.insert(want255.Addr.end(), 255, 'h');
  std::vector<Case> cases = {
      {"empty domain", {0x00, 0x00, 0x00, 0x35}, {types::kAddrDomain, {0}, 53}, ":53"},
      {"ipv4", {0x01, 127, 0, 0, 1, 0x1F, 0x90}, ipv4(127, 0, 0, 1, 8080), "127.0.0.1:8080"},
      {"ipv6", cat({{0x02}, ipv6Loop(0).Addr, {0, 22}}), ipv6Loop(22), "[::1]:22"},
      // Version 4 has no None: 0xFF is an unknown type, read as the type and a port.
      {"0xff is unknown", {0xFF, 0x12, 0x34}, {0xFF, {}, 0x1234}, ":4660"},
  };
  cases.push_back(Case{"domain of 255", long255, want255, std::string(255, 'h').append(":443")});
  for (const auto& c : cases) {
    types::SpanReader r(asBytes(c.in));
    auto got = RunSync(ex(), ReadAddress(r));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(r.Remaining(), 0u) << c.name;
    EXPECT_EQ(got->String(), c.text) << c.name;
    // And written back, the same bytes.
    Writer w;
    // false selects version 4, where type 0xFF still writes its port. With true the record would
    // stop after the type byte and the last fixed row would not match.
    got->WriteTo(w, false);
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data()) + w.size()), c.in) << c.name;
  }
}

// The token is the standard 32-byte BLAKE3 hash of the text (published test values).
TEST(TuicV4Test, TokenIsBlake3) {
  auto hex = [](const std::array<uint8_t, 32>& b) {
    std::string s;
    // Two digits for each byte keep the leading zeros, so 32 bytes give 64 characters.
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  EXPECT_EQ(hex(GenTKN("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(GenTKN("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_NE(GenTKN("token-a"), GenTKN("token-b"));
}

}  // namespace
}  // namespace lunvo::transport::tuic::v4
