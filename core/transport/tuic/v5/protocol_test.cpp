/*
 * Checks the command encoding byte for byte, the readers on whole, cut and mistyped input, and the
 * token on a live QUIC session. The encoding tests compare a command's output with bytes built by
 * hand, so a mistake shared by writer and reader still shows. The reading tests put bytes behind a
 * SpanReader and run the coroutine to its end with RunSync. In the token test a server and a
 * client coroutine meet in a shared Seen object: the server leaves its token there and the client
 * polls for it.
 */
#include "transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

#include "common/base/async.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::tuic::v5 {
namespace {

using Bytes = std::vector<uint8_t>;
namespace qt = quic::quictest;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

Bytes encode(const auto& cmd) {
  Writer w;
  cmd.WriteTo(w);
  Bytes out;
  out.reserve(w.size());
  for (auto b : w) out.push_back(uint8_t(b));
  return out;
}
// Gives a view into b, not a copy, so b must stay alive and unchanged for as long as the span is
// used.
std::span<const std::byte> asBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// High byte first, as on the wire: 443 is 0x01BB and gives {0x01, 0xBB}.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Address x;
  x.Type = types::kAddrIPv4;
  x.Addr = {a, b, c, d};
  x.Port = port;
  return x;
}
Address ipv6Loop(uint16_t port) {
  Address a;
  a.Type = types::kAddrIPv6;
  a.Addr.assign(16, 0);
  a.Addr[15] = 1;
  a.Port = port;
  return a;
}

TEST(TuicV5Test, CommandBytes) {
  AuthenticateCmd auth;
  for (size_t i = 0; i < 16; ++i) auth.UUID[i] = uint8_t(i);
  for (size_t i = 0; i < 32; ++i) auth.TOKEN[i] = uint8_t(0x80 + i);
  ConnectCmd conn;
  conn.ADDR = ipv6Loop(443);
  PacketCmd pkt = NewPacket(0xBEEF, ipv4(192, 0, 2, 1, 53), {'h', 'i'});
  // NewPacket picks a random PKT_ID, so it is overwritten with a fixed one before the bytes can be
  // compared. The fragment below is copied after this step and shares the number.
  pkt.PKT_ID = 0x1234;
  PacketCmd frag = pkt;
  frag.FRAG_TOTAL = 3;
  frag.FRAG_ID = 2;
  frag.ADDR = Address{types::kAddrNone, {}, 0};
  DissociateCmd dis;
  dis.ASSOC_ID = 0xA55A;

  struct Case {
    std::string name;
    Bytes got, want;
  };
  std::vector<Case> cases;
  // Two head bytes, 16 of UUID and 32 of TOKEN make the 50 bytes checked further down. The
  // differing byte ranges, 0x00 to 0x0F and 0x80 to 0x9F, would expose swapped or shifted fields.
  cases.push_back({"authenticate", encode(auth),
                   cat({{0x05, 0x00}, Bytes(auth.UUID.begin(), auth.UUID.end()), Bytes(auth.TOKEN.begin(), auth.TOKEN.end())})});
  cases.push_back({"connect ipv6", encode(conn), cat({{0x05, 0x01, 0x02}, conn.ADDR.Addr, be16(443)})});
  cases.push_back({"packet whole", encode(pkt),
                   cat({{0x05, 0x02}, be16(0xBEEF), be16(0x1234), {1, 0}, be16(2), {0x01, 192, 0, 2, 1}, be16(53), {'h', 'i'}})});
  // A later fragment's address is the None type byte alone.
  cases.push_back({"packet fragment", encode(frag),
                   cat({{0x05, 0x02}, be16(0xBEEF), be16(0x1234), {3, 2}, be16(2), {0xFF}, {'h', 'i'}})});
  cases.push_back({"dissociate", encode(dis), {0x05, 0x03, 0xA5, 0x5A}});
  cases.push_back({"heartbeat", encode(HeartbeatCmd{}), {0x05, 0x04}});
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(encode(auth).size(), 50u);
  EXPECT_EQ(kPacketOverhead, 27u);
  EXPECT_EQ(kMaxFragmentSize, 1170u);
}

TEST(TuicV5Test, CommandTypeNames) {
  // The number after an unknown type is lower-case hex without padding, so 0x07 prints as 0x7.
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0x00, "Authenticate"}, {0x03, "Dissociate"}, {0x04, "Heartbeat"},
      {0xFF, "UnknowCommand: 0xff"}, {0x07, "UnknowCommand: 0x7"},
  };
  for (const auto& [t, name] : cases) EXPECT_EQ(CommandTypeName(t), name) << int(t);
}

TEST(TuicV5Test, ReadBackAndShortInput) {
  // The encoded packet is 106 bytes: 10 of fixed header, 19 of IPv6 address (type, 16 bytes, port)
  // and 77 of data.
  PacketCmd pkt = NewPacket(3, ipv6Loop(5353), Bytes(77, 0x42));
  pkt.FRAG_TOTAL = 2;
  pkt.FRAG_ID = 1;
  const Bytes full = encode(pkt);
  types::SpanReader r(asBytes(full));
  auto got = RunSync(ex(), ReadPacket(r));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ASSOC_ID, 3);
  EXPECT_EQ(got->PKT_ID, pkt.PKT_ID);
  EXPECT_EQ(got->FRAG_TOTAL, 2);
  EXPECT_EQ(got->FRAG_ID, 1);
  EXPECT_EQ(got->SIZE, 77);
  EXPECT_EQ(got->ADDR, pkt.ADDR);
  EXPECT_EQ(got->DATA, pkt.DATA);
  // Tries each proper prefix, from 0 to 105 bytes, so the input ends once at every position in the
  // header, address and data. None may pass as a packet. With no input at all only EOF is
  // accepted; a later cut may report either EOF or UnexpectedEOF.
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(n));
    types::SpanReader rc(asBytes(cut));
    auto short_ = RunSync(ex(), ReadPacket(rc));
    ASSERT_FALSE(short_) << n;
    EXPECT_TRUE(short_.error().Is(n == 0 ? errors::EOF_() : errors::UnexpectedEOF()) ||
                short_.error().Is(errors::EOF_()))
        << n;
  }

  AuthenticateCmd auth;
  auth.UUID.fill(7);
  auth.TOKEN.fill(9);
  const Bytes ab = encode(auth);
  types::SpanReader ra(asBytes(ab));
  auto h = RunSync(ex(), ReadCommandHead(ra));
  ASSERT_TRUE(h);
  // Goes on with the same reader, which now stands just behind the two head bytes. The head is
  // passed in because it can't be read from the stream again.
  auto gotAuth = RunSync(ex(), ReadAuthenticateWithHead(*h, ra));
  ASSERT_TRUE(gotAuth);
  EXPECT_EQ(gotAuth->UUID, auth.UUID);
  EXPECT_EQ(gotAuth->TOKEN, auth.TOKEN);

  // A head of another type.
  const Bytes hb = {0x05, 0x04};
  types::SpanReader rh(asBytes(hb));
  // ReadPacket reads the head itself and must refuse it by its type. The input has nothing after
  // the head, so a reader that went on to the body would give an end-of-input error instead of
  // this message.
  auto wrong = RunSync(ex(), ReadPacket(rh));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "error command type: Heartbeat");
}

TEST(TuicV5Test, AddressNoneAndUnknown) {
  struct Case {
    std::string name;
    Bytes in;
    uint8_t type;
    size_t consumed;
  };
  std::vector<Case> cases;
  cases.push_back({"none is the type byte alone", {0xFF, 0xAA, 0xBB}, 0xFF, 1});
  cases.push_back({"unknown type reads a port", {0x07, 0xAA, 0xBB}, 0x07, 3});
  for (const auto& c : cases) {
    types::SpanReader r(asBytes(c.in));
    auto got = RunSync(ex(), ReadAddress(r));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Type, c.type) << c.name;
    EXPECT_EQ(c.in.size() - r.Remaining(), c.consumed) << c.name;
    // None has no port on the wire, so the field stays 0 and the two following bytes are left
    // unread. The unknown type takes them as the big-endian port 0xAABB.
    EXPECT_EQ(got->Port, c.consumed == 1 ? 0 : 0xAABB) << c.name;
  }
}

// Shared by the server and client coroutines; mu guards tokens, which one appends to while the
// other polls.
struct Seen {
  std::mutex mu;
  std::vector<std::array<uint8_t, 32>> tokens;
};

Task<void> serverToken(quic::ConnectionPtr c, std::shared_ptr<Seen> seen, std::array<uint8_t, 16> uuid) {
  std::string secret = "secret";
  auto t = co_await GenToken(*c, uuid, secret);
  if (t) {
    std::lock_guard lk(seen->mu);
    seen->tokens.push_back(*t);
  }
  // Waits until the connection ends, so this coroutine holds its reference to it while the client
  // is still at work.
  auto done = co_await c->Done();
  (void)done;
}

Task<Result<bool>> clientTokens(const qt::Pki& pki, AddrPort server, std::shared_ptr<Seen> seen, std::array<uint8_t, 16> uuid) {
  quic::Config cfg;
  auto tls = pki.ClientTls({"h3"});
  auto sock = qt::NewLoopbackSocket();
  auto c = co_await quic::Dial(std::move(sock), server, std::move(tls), cfg);
  if (!c) co_return Fail(c.error());
  std::string secret = "secret", secret2 = "secret2";
  auto mine = co_await GenToken(**c, uuid, secret);
  if (!mine) co_return Fail(mine.error());
  auto other = co_await GenToken(**c, uuid, secret2);
  if (!other) co_return Fail(other.error());
  auto otherUuid = uuid;
  // Flips a single bit, 0x10 to 0x11 in the first byte, so even the smallest change of UUID has to
  // give another token.
  otherUuid[0] ^= 1;
  auto third = co_await GenToken(**c, otherUuid, secret);
  if (!third) co_return Fail(third.error());
  // Polls up to 200 times with 10 ms between, about 2 seconds, which stays well inside the
  // 10-second bound of the whole run. The inner block releases the lock before the sleep, so the
  // mutex is not held while the coroutine is suspended.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(seen->mu);
      if (!seen->tokens.empty()) break;
    }
    co_await Sleep(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(seen->mu);
  if (seen->tokens.empty()) co_return Fail("server computed no token");
  (void)(*c)->CloseWithError(0, "");
  co_return seen->tokens[0] == *mine && *other != *mine && *third != *mine;
}

// Both ends of one session export the same token; another password or UUID gives another one.
TEST(TuicV5Test, TokenFromBothEndsOfOneSession) {
  qt::Pki pki;
  quic::Config cfg;
  auto seen = std::make_shared<Seen>();
  std::array<uint8_t, 16> uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = uint8_t(0x10 + i);
  // serverToken takes its arguments by value, so its coroutine owns the connection pointer, the
  // Seen reference and the UUID and does not depend on the lambda.
  auto srv = qt::StartServer(pki.ServerTls({"h3"}), cfg, [seen, uuid](quic::ConnectionPtr c) { return serverToken(std::move(c), seen, uuid); });
  auto r = qt::RunBounded(std::chrono::seconds(10), [&] { return clientTokens(pki, srv->addr, seen, uuid); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace lunvo::transport::tuic::v5
