#include "transport/sudoku/probe.h"

#include <gtest/gtest.h>

#include "transport/sudoku/handshake_testing.h"

namespace lunvo::transport::sudoku {
namespace {

using namespace testing;

struct Probed {
  ProbeOutcome out;
  std::shared_ptr<Wire> wire;
};

Probed probe(const ProtocolConfig& sc, std::span<const uint8_t> bytes, size_t step, std::vector<TablePtr> cands) {
  Probed p;
  p.wire = std::make_shared<Wire>();
  p.wire->Feed(bytes, step);
  ScriptConn conn(p.wire);
  common::net::BufReader reader(conn);
  p.out = RunSync(ex(), SelectTableByProbe(reader, sc, std::move(cands), ex()));
  return p;
}

// A hello sent in small pieces to a server with two tables: both wait for more bytes while the
// probe is short, and the client's table wins; the probe holds every byte taken.
TEST(SudokuProbe, HelloInPiecesFindsTheClientsTable) {
  auto [cc, sc] = configPair(patterned({"xpxvvpvv", "vxpvxvvp"}));
  for (size_t idx : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(idx);
    const auto bytes = clientHelloBytes(cc, cc.Tables[idx], HelloSpec{0, cc.Tables[idx]->Hint(), freshNonce(3)});
    auto p = probe(sc, bytes, 13, sc.Tables);
    ASSERT_FALSE(p.out.err) << p.out.err.message();
    EXPECT_EQ(p.out.table, sc.Tables[idx]);
    // Taken bytes plus what is still unread are what was sent.
    std::vector<uint8_t> rest;
    for (auto& c : p.wire->reads) rest.insert(rest.end(), c.begin(), c.end());
    auto all = p.out.probe;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, bytes);
  }
}

struct FailCase {
  std::string name;
  int64_t skew;
  size_t tables;
  std::string want;
};
class ProbeFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ProbeFails, Table) {
  const auto& c = GetParam();
  auto [cc, sc] = configPair(patterned({"xpxvvpvv", "vxpvxvvp"}));
  std::vector<TablePtr> cands;
  for (size_t i = 0; i < c.tables; ++i) cands.push_back(sc.Tables[i % 2]);
  const auto bytes = clientHelloBytes(cc, cc.Tables[0], HelloSpec{c.skew, cc.Tables[0]->Hint(), freshNonce(4)});
  auto p = probe(sc, bytes, 0, cands);
  ASSERT_TRUE(p.out.err);
  EXPECT_EQ(p.out.err.message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Sudoku, ProbeFails,
                         ::testing::Values(FailCase{"no_candidates", 0, 0, "no table candidates"},
                                           FailCase{"too_many", 0, 256, "too many table candidates: 256"}),
                         [](const auto& i) { return i.param.name; });

// A client clock 2 minutes off: its table drops out in the first round, and the handshake
// ends as suspicious.
TEST(SudokuProbe, SkewedClientLosesItsTable) {
  auto [cc, sc] = configPair(patterned({"xpxvvpvv", "vxpvxvvp"}));
  const auto bytes = clientHelloBytes(cc, cc.Tables[0], HelloSpec{120, cc.Tables[0]->Hint(), freshNonce(6)});
  // The hello arrives whole: the round that sees it drops the client's table.
  auto p = probe(sc, bytes, bytes.size(), sc.Tables);
  EXPECT_TRUE(p.out.err || p.out.table != sc.Tables[0]);
  auto wire = std::make_shared<Wire>();
  wire->Feed(bytes, 0);
  auto r = RunSync(ex(), ServerHandshake(std::make_unique<ScriptConn>(wire), sc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().suspicious) << r.error().err.message();
}

TEST(SudokuProbe, TwoHundredFiftyFiveTablesAreServed) {
  auto [cc, sc] = configPair(patterned({"xpxvvpvv", "vxpvxvvp"}));
  std::vector<TablePtr> cands(254, sc.Tables[1]);
  cands.push_back(sc.Tables[0]);
  const auto bytes = clientHelloBytes(cc, cc.Tables[0], HelloSpec{0, cc.Tables[0]->Hint(), freshNonce(5)});
  auto p = probe(sc, bytes, 0, cands);
  ASSERT_FALSE(p.out.err) << p.out.err.message();
  EXPECT_EQ(p.out.table, sc.Tables[0]);
}

// Bytes that every table reads as padding (an incomplete hello forever) are cut off at 64 KiB.
TEST(SudokuProbe, EndlessIncompleteInputIsCutOff) {
  auto [cc, sc] = configPair(patterned({"xpxvvpvv", "vxpvxvvp"}));
  const auto& p0 = sc.Tables[0]->PaddingPool;
  const auto& p1 = sc.Tables[1]->PaddingPool;
  uint8_t pad = 0;
  bool found = false;
  for (uint8_t b : p0) {
    if (std::find(p1.begin(), p1.end(), b) != p1.end()) {
      pad = b;
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  std::vector<uint8_t> flood(100000, pad);
  auto p = probe(sc, flood, 0, sc.Tables);
  ASSERT_TRUE(p.out.err);
  EXPECT_EQ(p.out.err.message(), "handshake probe exceeded 65536 bytes");
  EXPECT_GE(p.out.probe.size(), 65536u);
  EXPECT_LT(p.out.probe.size(), 65536u + 4096u + 1);
}

}  // namespace
}  // namespace lunvo::transport::sudoku
