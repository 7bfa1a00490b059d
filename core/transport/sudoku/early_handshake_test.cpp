/*
 * Runs the early key exchange from memory and checks both its results and its refusals. A client
 * state produces the request, the server function answers it, and the client processes that answer
 * before either side wraps a stream. The cases vary the cipher, the downlink mode and the tables,
 * and read the wire bytes directly where the encoding matters. Replay memory is created per test,
 * so a nonce is remembered only where a test reuses the same check.
 */
#include "transport/sudoku/early_handshake.h"

#include <gtest/gtest.h>

#include "transport/sudoku/handshake_testing.h"

namespace lunvo::transport::sudoku {
namespace {

using common::base::testing::tcpPair;
using namespace testing;

EarlyCodecConfig codec(const ProtocolConfig& c, bool client) {
  return EarlyCodecConfig{client ? ClientAEADSeed(c.Key) : ServerAEADSeed(c.Key), c.AEADMethod, c.EnablePureDownlink,
                          c.PaddingMin, c.PaddingMax};
}

std::unique_ptr<EarlyClientState> newClient(const ProtocolConfig& cc, const TablePtr& t, bool hint) {
  auto s = RunSync(ex(), NewEarlyClientState(codec(cc, true), t, t->Hint(), hint, KipUserHashFromKey(cc.Key), 0x17));
  // The ASSERT macros need a function returning void, so a failed setup is thrown and fails the
  // running test.
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// A local nonce memory so the cases do not see each other's nonces.
ReplayCheck localReplay() {
  // The lambda shares ownership of the protector, so copies of the check use one memory, which
  // lives as long as the last of them. Allow takes the nonce before the time, the reverse of the
  // check's own order.
  auto p = std::make_shared<HandshakeReplayProtector>();
  return [p](std::string_view u, WallTime now, const HelloNonce& n) { return p->Allow(u, n, now); };
}

struct ExchangeCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string aead;
  bool pure;
  Keys keys;
};
class EarlyExchange : public ::testing::TestWithParam<ExchangeCase> {};

// The whole exchange from memory, then both ends wrap a TCP pair and carry bytes both ways
// with no handshake message in between. The server holds the client's table second.
TEST_P(EarlyExchange, WrapsTunnelStreams) {
  const auto& p = GetParam();
  auto [cc, sc] = configPair(p.keys, p.aead, p.pure);
  std::vector<TablePtr> ctables = cc.Tables.empty() ? std::vector<TablePtr>{cc.Table} : cc.Tables;
  std::vector<TablePtr> stables = sc.Tables.empty() ? std::vector<TablePtr>{sc.Table} : sc.Tables;
  // Picks the last table. With two tables this is index 1 and a hint is sent, so the server has to
  // get past its first table before it answers; with one table it is index 0 and no hint is sent.
  const size_t pick = ctables.size() - 1;
  auto client = newClient(cc, ctables[pick], ctables.size() > 1);
  auto server = RunSync(ex(), ProcessEarlyClientPayload(codec(sc, false), localReplay(), stables, client->RequestPayload));
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->UserHash, UserHashHex(KipUserHashFromKey(cc.Key)));
  // Has to come before WrapConn on the client, which refuses until a response has been accepted.
  ASSERT_TRUE(RunSync(ex(), client->ProcessResponse((*server)->ResponsePayload)));
  ASSERT_TRUE(client->Ready());
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto cs = client->WrapConn(std::move(a));
  auto ss = (*server)->WrapConn(std::move(b));
  ASSERT_TRUE(cs && ss);
  const auto up = randomBytes(50000, 1), down = randomBytes(50000, 2);
  ASSERT_TRUE(writeAll(**cs, up));
  EXPECT_EQ(*readN(**ss, up.size()), up);
  ASSERT_TRUE(writeAll(**ss, down));
  EXPECT_EQ(*readN(**cs, down.size()), down);
}

INSTANTIATE_TEST_SUITE_P(Sudoku, EarlyExchange,
                         ::testing::Values(ExchangeCase{"pure_chacha", "chacha20-poly1305", true, {}},
                                           ExchangeCase{"packed_aes", "aes-128-gcm", false, {}},
                                           ExchangeCase{"none", "none", false, {}},
                                           ExchangeCase{"ascii_pure", "chacha20-poly1305", true, typed("prefer_ascii")},
                                           ExchangeCase{"second_of_two_tables", "chacha20-poly1305", false,
                                                        patterned({"xpxvvpvv", "vxpvxvvp"})}),
                         [](const auto& i) { return i.param.name; });

// Pure downlink off: what the server writes through its wrapped stream is the packed encoding
// of the downlink table (a packed reader over those bytes decodes records).
TEST(SudokuEarly, PackedDownlinkOnTheWire) {
  // The cipher has to be "none" here: the packed reader below returns whatever the record layer
  // wrote, and that is compared directly with the message.
  auto [cc, sc] = configPair({}, "none", false);
  auto client = newClient(cc, cc.Table, false);
  auto server = RunSync(ex(), ProcessEarlyClientPayload(codec(sc, false), localReplay(), {sc.Table}, client->RequestPayload));
  ASSERT_TRUE(server);
  auto wire = std::make_shared<Wire>();
  auto ss = (*server)->WrapConn(std::make_unique<ScriptConn>(wire));
  const std::string msg = "downlink bytes, packed";
  ASSERT_TRUE(writeAll(**ss, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  auto back = std::make_shared<Wire>();
  back->Feed(wire->written, 0);
  // Uses the same Opposite() table that the downlink is encoded with; the uplink table would not
  // match when the two differ.
  auto reader = NewPackedConn(std::make_unique<ScriptConn>(back), sc.Table->Opposite(), 0, 0);
  auto got = readN(*reader, msg.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), msg);
}

TEST(SudokuEarly, ServerRefusals) {
  auto [cc, sc] = configPair({});
  // Shared by all the cases below, so the hello accepted first is still remembered when it is sent
  // again.
  auto check = localReplay();
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> request;
    std::string want;
  };
  auto fresh = [&] { return newClient(cc, cc.Table, false)->RequestPayload; };
  auto old = [&](int64_t secs) {
    return [&cc, secs] {
      // The wall time is read before the fake clock takes over. The clock is replaced only while
      // the hello is built, so the server judges the old timestamp by the current time.
      ScopedClock clk(std::make_shared<FakeClock>(ProcessClock().Wall() - std::chrono::seconds(secs)));
      return newClient(cc, cc.Table, false)->RequestPayload;
    };
  };
  // This hello must be accepted once before the table runs; otherwise the "replayed" case would be
  // its first use and succeed.
  const auto replayed = fresh();
  ASSERT_TRUE(RunSync(ex(), ProcessEarlyClientPayload(codec(sc, false), check, {sc.Table}, replayed)));
  // An empty want means success. The ages of 62 and 58 seconds lie two seconds either side of 60,
  // which leaves the accepted hello some room for the time the test itself takes.
  const std::vector<Case> cases = {
      {"empty", [] { return std::vector<uint8_t>{}; }, "empty early payload"},
      {"replayed", [&] { return replayed; }, "replay detected"},
      {"sixty_one_seconds_old", old(62), "time skew/replay"},
      {"sixty_seconds_old", old(58), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunSync(ex(), ProcessEarlyClientPayload(codec(sc, false), check, {sc.Table}, c.request()));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // A fresh hello is used so that the empty table list is the only possible ground for refusal.
  auto none = RunSync(ex(), ProcessEarlyClientPayload(codec(sc, false), check, {}, fresh()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no tables configured");
}

// A response made for another request: refused, Ready stays false, WrapConn refuses.
TEST(SudokuEarly, ResponseWithOtherNonceIsRefused) {
  auto [cc, sc] = configPair({});
  // Both clients share keys and table, so the answer to the other one decodes normally here. Only
  // the nonce inside it shows that it belongs to another request.
  auto mine = newClient(cc, cc.Table, false);
  auto other = newClient(cc, cc.Table, false);
  auto server = RunSync(ex(), ProcessEarlyClientPayload(codec(sc, false), localReplay(), {sc.Table}, other->RequestPayload));
  ASSERT_TRUE(server);
  auto r = RunSync(ex(), mine->ProcessResponse((*server)->ResponsePayload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "early handshake nonce mismatch");
  EXPECT_FALSE(mine->Ready());
  auto w = mine->WrapConn(std::make_unique<ScriptConn>(std::make_shared<Wire>()));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "early handshake not completed");
}

}  // namespace
}  // namespace lunvo::transport::sudoku
