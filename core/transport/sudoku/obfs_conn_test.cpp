#include <gtest/gtest.h>

#include "transport/sudoku/obfs_conn.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku {
namespace {

using testing::ScriptConn;
using testing::Wire;
using testing::randomBytes;
using testing::readN;
using testing::writeAll;

struct Kind {
  std::string type, pattern;
};
const std::vector<Kind> kKinds = {{"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xpxvvpvv"}};

TablePtr tableOf(const Kind& k) { return *NewTableWithCustom("obfs-test", k.type, k.pattern); }

// Writes payload through a writer of kind W, then reads it back through a reader of kind W on
// the wire bytes split in reads of `step` bytes (0: random).
template <class W>
void roundTrip(const TablePtr& t, const std::vector<uint8_t>& payload, size_t step, int64_t pmin, int64_t pmax) {
  auto out = std::make_shared<Wire>();
  std::unique_ptr<W> w;
  if constexpr (std::is_same_v<W, SudokuConn>) {
    w = NewConn(std::make_unique<ScriptConn>(out), t, pmin, pmax, false);
  } else {
    w = NewPackedConn(std::make_unique<ScriptConn>(out), t, pmin, pmax);
  }
  // Several writes of uneven sizes, so groups and bit groups cross write boundaries.
  for (size_t off = 0, n = 1; off < payload.size(); off += n, n = n * 3 + 1) {
    n = std::min(n, payload.size() - off);
    ASSERT_TRUE(writeAll(*w, std::span(payload).subspan(off, n)));
  }
  auto in = std::make_shared<Wire>();
  in->Feed(out->written, step, static_cast<uint32_t>(payload.size()));
  std::unique_ptr<NetConn> r;
  if constexpr (std::is_same_v<W, SudokuConn>) {
    r = NewConn(std::make_unique<ScriptConn>(in), t, 0, 0, false);
  } else {
    r = NewPackedConn(std::make_unique<ScriptConn>(in), t, 0, 0);
  }
  auto got = readN(*r, payload.size(), step ? step : 7);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, payload);
  // Nothing more than the payload: the stream then ends.
  std::byte extra[1];
  auto end = RunSync(testing::ex(), r->Read(extra));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));
}

TEST(SudokuObfsConn, RoundTripsAcrossSplitReads) {
  const auto payload = randomBytes(3000, 3);
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.type + k.pattern);
    const auto t = tableOf(k);
    for (size_t step : {size_t{1}, size_t{0}, size_t{4096}}) {
      SCOPED_TRACE(step);
      roundTrip<SudokuConn>(t, payload, step, 10, 40);
      roundTrip<PackedConn>(t, payload, step, 10, 40);
      roundTrip<PackedConn>(t, {0x5a}, step, 0, 0);
      roundTrip<SudokuConn>(t, {0x00}, step, 100, 100);
    }
  }
}

TEST(SudokuObfsConn, MixedPairPureAndPackedDownlink) {
  const auto up = *NewTableWithCustom("k", "up_ascii_down_entropy", "xpxvvpvv");
  const auto down = up->Opposite();
  const auto payload = randomBytes(5000, 8);
  roundTrip<SudokuConn>(up, payload, 0, 5, 15);
  roundTrip<SudokuConn>(down, payload, 0, 5, 15);  // pure downlink
  roundTrip<PackedConn>(down, payload, 0, 5, 15);
}

std::vector<uint8_t> encodeUplink(const TablePtr& t, const std::vector<uint8_t>& p, int64_t lo, int64_t hi) {
  auto w = std::make_shared<Wire>();
  auto c = NewConn(std::make_unique<ScriptConn>(w), t, lo, hi, false);
  EXPECT_TRUE(writeAll(*c, p));
  return w->written;
}

TEST(SudokuObfsConn, UplinkPaddingLimits) {
  const auto t = tableOf(kKinds[1]);
  const auto p = randomBytes(200, 5);
  const auto& hint = t->Layout().hintTable;
  auto pads = [&](const std::vector<uint8_t>& wire) {
    return std::count_if(wire.begin(), wire.end(), [&](uint8_t b) { return !hint[b]; });
  };
  // 0/0: hint bytes only; 100/100 (and above): every one of the 5 opportunities per byte
  // plus the last one pads.
  EXPECT_EQ(encodeUplink(t, p, 0, 0).size(), 4 * p.size());
  EXPECT_EQ(encodeUplink(t, p, -5, 0).size(), 4 * p.size());
  for (auto [lo, hi] : {std::pair<int64_t, int64_t>{100, 100}, {150, 300}}) {
    const auto w = encodeUplink(t, p, lo, hi);
    EXPECT_EQ(w.size(), 9 * p.size() + 1);
    EXPECT_EQ(pads(w), static_cast<std::ptrdiff_t>(5 * p.size() + 1));
  }
  // Limits 50 and 20 both become 50: the threshold is exactly half of 2^32.
  SudokuRand rng(7);
  EXPECT_EQ(Padding(rng, 50, 20).Threshold(), uint64_t{1} << 31);
  EXPECT_EQ(Padding(rng, 0, 0).Threshold(), 0u);
  EXPECT_EQ(Padding(rng, 100, 100).Threshold(), uint64_t{1} << 32);
  const auto mid = Padding(rng, 10, 20).Threshold();
  EXPECT_GE(mid, 10 * (uint64_t{1} << 31) / 50);
  EXPECT_LT(mid, 20 * (uint64_t{1} << 31) / 50);
  // Every padding byte comes from the table's pool.
  for (uint8_t b : encodeUplink(t, p, 100, 100)) {
    if (!hint[b]) {
      ASSERT_NE(std::find(t->PaddingPool.begin(), t->PaddingPool.end(), b), t->PaddingPool.end());
    }
  }
}

TEST(SudokuObfsConn, SplitMix) {
  // SplitMix64 from state 0: the seed 0 is replaced by the increment, so the first draw is
  // the generator's second output from state 0.
  SudokuRand r(0);
  EXPECT_EQ(r.Uint64(), 0x6E789E6AA1B965F4ull);
  SudokuRand a(42), b(42);
  EXPECT_EQ(a.Uint32(), static_cast<uint32_t>(b.Uint64() >> 32));
  EXPECT_EQ(a.Intn(1), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(a.Intn(24), 24);
}

std::vector<uint8_t> packed(const TablePtr& t, const std::vector<uint8_t>& p, int64_t lo = 0, int64_t hi = 0) {
  auto w = std::make_shared<Wire>();
  auto c = NewPackedConn(std::make_unique<ScriptConn>(w), t, lo, hi);
  EXPECT_TRUE(writeAll(*c, p));
  auto f = RunSync(testing::ex(), c->Flush());
  EXPECT_TRUE(f);
  return w->written;
}

// The wire without padding bytes (pool bytes other than the marker).
std::vector<uint8_t> withoutPadding(const TablePtr& t, const std::vector<uint8_t>& w) {
  std::vector<uint8_t> out;
  const uint8_t marker = t->Layout().padMarker;
  for (uint8_t b : w) {
    if (t->Layout().hintTable[b] || b == marker) out.push_back(b);
  }
  return out;
}

TEST(SudokuObfsConn, PackedLayout) {
  const auto ascii = tableOf(kKinds[0]);
  EXPECT_EQ(withoutPadding(ascii, packed(ascii, {0x00, 0x10, 0x83})), (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43}));
  for (const auto& k : kKinds) {
    const auto t = tableOf(k);
    const auto w = withoutPadding(t, packed(t, {0xA5}));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], t->Layout().encodeGroup[0xA5 >> 2]);
    EXPECT_EQ(w[1], t->Layout().encodeGroup[(0xA5 & 3) << 4]);
    EXPECT_EQ(w[2], t->Layout().padMarker);
    // Padding 0/0: the protected prefix still pads (one or two leading pads at least).
    const auto raw = packed(t, {0xA5});
    EXPECT_GE(raw.size(), 4u);
  }
}

TEST(SudokuObfsConn, PackedForcedPaddingOnlyInPrefix) {
  const auto t = tableOf(kKinds[1]);
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const auto w = packed(t, randomBytes(300, seed));
    // With padding 0/0 every pad is forced, and forced pads stand only among the groups of
    // the first 14 bytes (at most 19 groups with the alignment byte), at most 2 + 14 of them.
    size_t groups = 0, pads = 0, lastPadAt = 0;
    for (uint8_t b : w) {
      if (t->Layout().hintTable[b]) {
        ++groups;
      } else if (b != t->Layout().padMarker) {
        ++pads;
        lastPadAt = groups;
      }
    }
    EXPECT_EQ(groups, 400u);
    EXPECT_GE(pads, 8u);
    EXPECT_LE(pads, 16u);
    EXPECT_LE(lastPadAt, 19u);
  }
}

TEST(SudokuObfsConn, FlushAfterWriteSendsAtMostPadding) {
  const auto t = tableOf(kKinds[1]);
  for (int64_t pad : {0, 100}) {
    auto w = std::make_shared<Wire>();
    auto c = NewPackedConn(std::make_unique<ScriptConn>(w), t, pad, pad);
    ASSERT_TRUE(writeAll(*c, randomBytes(10, 1)));
    const size_t before = w->written.size();
    ASSERT_TRUE(RunSync(testing::ex(), c->Flush()));
    EXPECT_EQ(w->written.size() - before, pad == 0 ? 0u : 1u);
  }
}

TEST(SudokuObfsConn, MapMissAndRecording) {
  const auto t = tableOf(kKinds[0]);
  auto in = std::make_shared<Wire>();
  const auto good = encodeUplink(t, {1, 2, 3}, 30, 30);
  const std::vector<uint8_t> bad = {0x41, 0x41, 0x41, 0x41};  // one hint byte four times: no group
  std::vector<uint8_t> wire = good;
  wire.insert(wire.end(), bad.begin(), bad.end());
  // The bad group in a read of its own: a read that meets it fails at once, and bytes decoded
  // before it in the same read would wait behind that error.
  in->Feed(good, 5);
  in->Feed(bad, 4);
  auto c = NewConn(std::make_unique<ScriptConn>(in), t, 0, 0, true);
  auto first = readN(*c, 3);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (std::vector<uint8_t>{1, 2, 3}));
  std::byte b[8];
  auto miss = RunSync(testing::ex(), c->Read(b));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "INVALID_SUDOKU_MAP_MISS");
  EXPECT_TRUE(miss.error().Is(ErrMapMiss()));
  auto again = RunSync(testing::ex(), c->Read(b));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrMapMiss()));
  // Recording kept every raw byte read, padding included.
  EXPECT_EQ(c->GetBufferedAndRecorded(), wire);
  c->StopRecording();
  EXPECT_TRUE(c->GetBufferedAndRecorded().empty());

  auto plain = std::make_shared<Wire>();
  plain->Feed(good, 0);
  auto n = NewConn(std::make_unique<ScriptConn>(plain), t, 0, 0, false);
  ASSERT_TRUE(readN(*n, 3));
  EXPECT_TRUE(n->GetBufferedAndRecorded().empty());
}

TEST(SudokuObfsConn, WriteErrorsAndBufferForms) {
  const auto t = tableOf(kKinds[1]);
  auto w = std::make_shared<Wire>();
  auto c = NewConn(std::make_unique<ScriptConn>(w), t, 0, 0, false);
  // The buffer form goes through the encoding, not around it.
  auto bb = buf::Buffer::Owned(16);
  bb.Write(std::as_bytes(std::span("ab", 2)));
  ASSERT_TRUE(RunSync(testing::ex(), c->WriteBuffer(std::move(bb))));
  EXPECT_EQ(w->written.size(), 8u);
  ASSERT_TRUE(c->Close());
  auto r = RunSync(testing::ex(), c->Write(std::as_bytes(std::span("x", 1))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed()));
}

}  // namespace
}  // namespace lunvo::transport::sudoku
