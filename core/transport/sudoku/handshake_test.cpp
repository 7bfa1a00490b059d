/*
 * Checks the handshakes at two levels. Some tests join a client and a server over loopback TCP,
 * with one side spawned in the background because each waits for the other's hello. Others feed
 * prepared bytes to a Wire and run only the server side on a ScriptConn, which makes refusals
 * repeatable. Both start from configPair, which yields a client and a server configuration.
 * Failure tests look beyond the error text: the recorded bytes and the connection handed back must
 * still be of use to a fallback.
 */
#include "transport/sudoku/handshake.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/handshake_testing.h"

namespace lunvo::transport::sudoku {
namespace {

using common::base::testing::tcpPair;
using namespace testing;

// Frames a session message by hand: three letters, the type, then the payload length in two bytes,
// high byte first. A payload of 300 bytes gives 1 and 44, since 256 + 44 = 300. Payloads must stay
// within 65535 bytes, or the length loses its upper bits.
std::vector<uint8_t> kipBytes(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> o{'k', 'i', 'p', type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  for (uint8_t b : payload) o.push_back(b);
  return o;
}

struct PairCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::string aead;
  bool pure;
  Keys keys;
};

class HandshakePair : public ::testing::TestWithParam<PairCase> {};

// Both ends over loopback TCP: the handshake, the session message, then bytes both ways.
TEST_P(HandshakePair, SessionCarriesBytesBothWays) {
  const auto& p = GetParam();
  auto [cc, sc] = configPair(p.keys, p.aead, p.pure);
  auto [a, b] = tcpPair(DefaultRuntime().io());
  // Has to be running before the client starts: ClientHandshake cannot return until the server's
  // hello has arrived.
  auto server = spawn(ServerHandshake(std::move(b), sc));
  auto client = RunSync(ex(), ClientHandshake(std::move(a), cc));
  ASSERT_TRUE(client) << client.error().message();
  auto addr = *EncodeAddress("example.com:443");
  // Sent before the server's result is collected. ServerHandshake ends with its own hello, so this
  // message waits in the stream for ReadServerSession.
  ASSERT_TRUE(RunSync(ex(), WriteKIPMessage(client->get(), KIPTypeOpenTCP, addr)));
  auto sr = await(server);
  ASSERT_TRUE(sr) << sr.error().err.message();
  EXPECT_EQ(sr->zoda.UserHash, UserHashHex(KipUserHashFromKey(cc.Key)));
  auto sess = RunSync(ex(), ReadServerSession(std::move(sr->conn), &sr->zoda));
  ASSERT_TRUE(sess) << sess.error().message();
  EXPECT_EQ(sess->Type, SessionType::TCP);
  EXPECT_EQ(sess->Target, "example.com:443");
  EXPECT_EQ(sess->UserHash, sr->zoda.UserHash);
  const auto up = randomBytes(100000, 3), down = randomBytes(70000, 4);
  // Writes in the background while the main thread reads, since 100000 bytes may exceed what the
  // socket buffers hold and a write awaited first could then block for good. The data is a
  // by-value parameter, so the coroutine frame owns it for as long as the write lasts.
  auto w = spawn([](NetConn* c, std::vector<uint8_t> d) -> Task<Result<size_t>> { co_return co_await c->Write(std::as_bytes(std::span(d))); }(client->get(), up));
  auto gotUp = readN(*sess->Conn, up.size(), 5000);
  ASSERT_TRUE(gotUp) << gotUp.error().message();
  EXPECT_EQ(*gotUp, up);
  ASSERT_TRUE(await(w));
  ASSERT_TRUE(writeAll(*sess->Conn, down));
  auto gotDown = readN(**client, down.size());
  ASSERT_TRUE(gotDown) << gotDown.error().message();
  EXPECT_EQ(*gotDown, down);
}

// Varies the record cipher, the packed or pure downlink and the table keys, as the layers have to
// agree at both ends in each mix. A new table type or cipher needs only another row here.
INSTANTIATE_TEST_SUITE_P(
    Sudoku, HandshakePair,
    ::testing::Values(PairCase{"packed_chacha", "chacha20-poly1305", false, {}},
                      PairCase{"pure_aes", "aes-128-gcm", true, {}},
                      PairCase{"packed_none", "none", false, {}},
                      PairCase{"pure_ascii", "chacha20-poly1305", true, typed("prefer_ascii")},
                      PairCase{"packed_ascii_up_entropy_down", "aes-128-gcm", false,
                               typed("up_ascii_down_entropy")},
                      PairCase{"pure_mixed_directions", "chacha20-poly1305", true,
                               typed("up_entropy_down_ascii")},
                      PairCase{"custom_tables_with_hint", "chacha20-poly1305", false,
                               patterned({"xpxvvpvv", "vxpvxvvp", "pxvvxvpv"})}),
    [](const auto& i) { return i.param.name; });

// A server that answers a client hello with another nonce: the client refuses and closes.
TEST(SudokuHandshake, ClientRefusesServerHelloWithOtherNonce) {
  auto [cc, sc] = configPair({});
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto fake = spawn([](NetConnPtr raw, ProtocolConfig s) -> Task<Result<void>> {
    std::shared_ptr<NetConn> under(std::move(raw));
    // Recording is off because this fake server never hands the client's bytes to a fallback.
    auto stack = BuildServerObfsConn(under, s.Table, ObfsParamsOf(s), false);
    const auto psk = DerivePSKDirectionalBases(ServerAEADSeed(s.Key));
    // For the server the s2c base comes before c2s: it writes under the first and reads under the
    // second. The client's hello could not be read with the two swapped.
    auto rc = std::move(*NewRecordConn(std::move(stack.conn), s.AEADMethod, psk.s2c, psk.c2s));
    auto m = co_await ReadKIPMessage(rc.get());
    if (!m) co_return Fail(m.error());
    auto h = *DecodeKIPClientHelloPayload(m->Payload);
    KIPServerHello sh;
    sh.Nonce = h.Nonce;
    // One flipped bit is enough to make the nonce differ while the hello keeps its form. The
    // public key below is merely the client's own sent back, and the expected message shows that
    // the nonce is what gets refused.
    sh.Nonce[0] ^= 1;
    sh.ServerPub = h.ClientPub;
    const auto payload = sh.EncodePayload();
    if (auto w = co_await WriteKIPMessage(rc.get(), KIPTypeServerHello, payload); !w) co_return Fail(w.error());
    // The client closes: the next read ends.
    std::array<std::byte, 1> one{};
    auto r = co_await rc->Read(one);
    // Turns the result round: a failed read means the client closed, which is success here, while
    // a byte received is the failure.
    co_return r ? Fail("client kept the connection") : Result<void>{};
  }(std::move(b), sc));
  auto client = RunSync(ex(), ClientHandshake(std::move(a), cc));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "handshake nonce mismatch");
  auto f = await(fake);
  EXPECT_TRUE(f) << f.error().message();
}

// The server's checks of a client hello, fed as the bytes a client would send.
struct HelloCase {
  std::string name;
  // Seconds between the hello's clock and the present, negative when the hello is behind. The
  // cases use 58 and 62, not the exact limit of 60, so that a second ticking over between building
  // the hello and checking it cannot change the outcome.
  int64_t skew;
  bool replayTwice;
  std::string want;  // "" = accepted
};
class ServerHello : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ServerHello, ChecksClockAndReplay) {
  const auto& p = GetParam();
  auto [cc, sc] = configPair({});
  // Built once, outside the loop, so that both rounds send the same nonce. A hello built anew with
  // another nonce would not be a replay.
  const auto bytes = clientHelloBytes(cc, cc.Table, HelloSpec{p.skew, std::nullopt, freshNonce(7)});
  Result<void> outcome;
  for (int round = 0; round < (p.replayTwice ? 2 : 1); ++round) {
    auto wire = std::make_shared<Wire>();
    wire->Feed(bytes, 0, round + 1);
    auto r = RunSync(ex(), ServerHandshake(std::make_unique<ScriptConn>(wire), sc));
    // The first round must be accepted, or the second would have no earlier hello to repeat. The
    // outcome judged below is that of the last round.
    if (round == 0 && p.replayTwice) {
      ASSERT_TRUE(r) << r.error().err.message();
    }
    if (!r) {
      // A refusal must carry the hello's bytes unchanged and also return the connection, as a
      // fallback needs both to take over the stream.
      ASSERT_TRUE(r.error().suspicious) << r.error().err.message();
      EXPECT_EQ(r.error().suspicious->Recorded, bytes);
      ASSERT_NE(r.error().conn, nullptr);
      outcome = Fail(r.error().err);
    } else {
      outcome = {};
    }
  }
  if (p.want.empty()) {
    EXPECT_TRUE(outcome) << outcome.error().message();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), p.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Sudoku, ServerHello,
                         ::testing::Values(HelloCase{"on_time", 0, false, ""},
                                           HelloCase{"sixty_ahead", 58, false, ""},
                                           HelloCase{"sixty_behind", -58, false, ""},
                                           HelloCase{"sixty_one_ahead", 62, false, "time skew/replay"},
                                           HelloCase{"sixty_one_behind", -62, false, "time skew/replay"},
                                           HelloCase{"replayed", 0, true, "replay"}),
                         [](const auto& i) { return i.param.name; });

// The exact edge: a fixed process clock, a hello 60 s and one 61 s off.
TEST(SudokuHandshake, SkewEdgeIsSixtySeconds) {
  // The limit itself is allowed in both directions: 1060 - 1000 = 60 passes, and 61 does not.
  EXPECT_FALSE(HelloTimeSkewed(1000, 1060));
  EXPECT_FALSE(HelloTimeSkewed(1060, 1000));
  EXPECT_TRUE(HelloTimeSkewed(1000, 1061));
  EXPECT_TRUE(HelloTimeSkewed(1061, 1000));
  // The hello's time is unsigned and the clock signed, so this value has no int64_t equivalent. It
  // must count as skewed whatever the conversion.
  EXPECT_TRUE(HelloTimeSkewed(UINT64_MAX, 1000));
}

// A non-Sudoku client: the failure is suspicious, the bytes given back and the rest of the
// stream together are what the client sent.
TEST(SudokuHandshake, ForeignClientBytesComeBackForTheFallback) {
  // With several tables the server must first probe for the one that fits, a separate path from
  // the single-table read, so both are tried.
  for (bool several : {false, true}) {
    SCOPED_TRACE(several);
    auto [cc, sc] = configPair(several ? patterned({"xpxvvpvv", "vxpvxvvp"}) : Keys{});
    // The request is 37 + 40000 = 40037 bytes long. Where the server gives up does not matter: had
    // it recorded 1400 bytes, the connection would have to yield the other 38637.
    const std::string req = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n" + std::string(40000, 'z');
    auto wire = std::make_shared<Wire>();
    wire->Feed(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()), 700);
    auto r = RunSync(ex(), ServerHandshake(std::make_unique<ScriptConn>(wire), sc));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().suspicious) << r.error().err.message();
    std::vector<uint8_t> all = r.error().suspicious->Recorded;
    std::array<std::byte, 4096> buf{};
    for (;;) {
      auto n = RunSync(ex(), r.error().conn->Read(buf));
      // Any read error ends the loop, the end of data included. Bytes lost, doubled or reordered
      // where the recording meets the rest would show in the comparison.
      if (!n) break;
      const auto* q = reinterpret_cast<const uint8_t*>(buf.data());
      all.insert(all.end(), q, q + *n);
    }
    EXPECT_EQ(std::string(all.begin(), all.end()), req);
  }
}

// Pure downlink with ASCII both ways: a hint that names another candidate cannot switch the
// downlink (one encoder carries both directions).
TEST(SudokuHandshake, HintToOtherAsciiTableCannotSwitchDownlink) {
  auto [cc, sc] = configPair(typed("prefer_ascii"), "chacha20-poly1305", true);
  auto other = *NewTableWithCustom(ServerAEADSeed("another-key"), "prefer_ascii", "");
  sc.Tables = {sc.Table, other};
  // The hello is encoded with the client's own table, so the server can decode it, but its hint
  // names the other one. The refusal therefore comes from the downlink switch and not from
  // decoding.
  const auto bytes = clientHelloBytes(cc, cc.Table, HelloSpec{0, other->Hint(), freshNonce(9)});
  auto wire = std::make_shared<Wire>();
  wire->Feed(bytes, 0);
  auto r = RunSync(ex(), ServerHandshake(std::make_unique<ScriptConn>(wire), sc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.message(), "switch downlink writer failed");
  EXPECT_TRUE(r.error().suspicious);
}

// A client that sends nothing: the read deadline ends the handshake (suspicious), and the
// connection given back has no deadline left.
TEST(SudokuHandshake, SilentClientTimesOutAndDeadlineIsCleared) {
  for (bool several : {false, true}) {
    SCOPED_TRACE(several);
    auto [cc, sc] = configPair(several ? patterned({"xpxvvpvv", "vxpvxvvp"}) : Keys{});
    // Shorter than the 5 s default to keep the test quick, and shorter than the 1.3 s pause
    // further down, which relies on that.
    sc.HandshakeTimeoutSeconds = 1;
    auto [a, b] = tcpPair(DefaultRuntime().io());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = RunSync(ex(), ServerHandshake(std::move(b), sc));
    ASSERT_FALSE(r);
    // The lower bound shows that the server waited for its deadline and did not refuse at once. It
    // is 900 ms, not 1000, to leave some room for timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    ASSERT_TRUE(r.error().suspicious) << r.error().err.message();
    EXPECT_TRUE(r.error().err.Is(errors::DeadlineExceeded())) << r.error().err.message();
    // The prefix tells which path timed out: the probe with several tables, the plain read with
    // one.
    EXPECT_EQ(r.error().err.message().starts_with(several ? "handshake probe read failed" : "handshake read failed"), true)
        << r.error().err.message();
    // 1.3 s later the peer writes: the read succeeds, no deadline cut it.
    auto late = spawn([](NetConn* c) -> Task<Result<size_t>> {
      // A deadline left over from the handshake would already have passed and fail the read below
      // immediately. One newly set for 1 s would also expire before these bytes arrive.
      co_await Sleep(std::chrono::milliseconds(1300));
      std::array<std::byte, 3> x{std::byte{1}, std::byte{2}, std::byte{3}};
      co_return co_await c->Write(x);
    }(a.get()));
    auto got = readN(*r.error().conn, 3);
    EXPECT_TRUE(got) << got.error().message();
    // Must be awaited before the scope ends, because the coroutine holds only a raw pointer to the
    // connection owned by a.
    EXPECT_TRUE(await(late));
  }
}

// Session messages: ignored ones skipped, each kind, and the failures.
struct SessionCase {
  std::string name;
  std::vector<std::vector<uint8_t>> messages;
  // Left empty when the read must fail, in which case err holds the complete message and target is
  // not checked.
  std::optional<SessionType> type;
  std::string target;
  std::string err;
};
class ServerSessionRead : public ::testing::TestWithParam<SessionCase> {};

TEST_P(ServerSessionRead, Table) {
  const auto& p = GetParam();
  auto wire = std::make_shared<Wire>();
  // Messages are fed unencrypted and with no handshake before them, since ReadServerSession reads
  // from whatever connection it is given.
  for (const auto& m : p.messages) wire->Feed(m, 5);
  // The stream does not contain this hash. It comes from the caller and must appear unchanged in
  // the session.
  HandshakeZoda z{"0011223344556677"};
  auto s = RunSync(ex(), ReadServerSession(std::make_unique<ScriptConn>(wire), &z));
  if (!p.type) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), p.err);
    return;
  }
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Type, *p.type);
  EXPECT_EQ(s->Target, p.target);
  EXPECT_EQ(s->UserHash, "0011223344556677");
}

// With no payload kipBytes gives just its six header bytes, the length being 0.
const std::vector<uint8_t> kEmpty;
// Type 20 is skipped however often it comes and whatever it carries, whereas 19 is refused by
// number. In cut_address the frame itself is complete, with a length of 4, and only the address
// inside ends early, hence the decoding error. With stream_ends nothing is fed, so the very first
// read reports the end of data.
INSTANTIATE_TEST_SUITE_P(
    Sudoku, ServerSessionRead,
    ::testing::Values(
        SessionCase{"mux_after_three_ignored",
                    {kipBytes(20, kEmpty), kipBytes(20, std::vector<uint8_t>{1, 2}), kipBytes(20, kEmpty), kipBytes(17, kEmpty)},
                    SessionType::Multiplex, "", ""},
        SessionCase{"uot_payload_ignored", {kipBytes(18, std::vector<uint8_t>{9})}, SessionType::UoT, "", ""},
        SessionCase{"tcp_domain", {kipBytes(16, *EncodeAddress("example.com:8080"))}, SessionType::TCP, "example.com:8080", ""},
        SessionCase{"tcp_ipv6", {kipBytes(16, *EncodeAddress("[2001:db8::1]:53"))}, SessionType::TCP, "[2001:db8::1]:53", ""},
        SessionCase{"unknown_type", {kipBytes(19, kEmpty)}, std::nullopt, "", "unknown kip message: 19"},
        SessionCase{"cut_address", {kipBytes(16, std::vector<uint8_t>{3, 11, 'e', 'x'})}, std::nullopt, "",
                    "decode target address failed: unexpected EOF"},
        SessionCase{"stream_ends", {}, std::nullopt, "", "EOF"}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace lunvo::transport::sudoku
