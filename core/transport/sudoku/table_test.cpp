/*
 * Checks the table code stage by stage: the seeded draws and shuffle, the list of 288 grids, the
 * byte layouts, whole tables, and the sets of tables made from patterns. Expected values are
 * either fixed constants or worked out here by a separate route: gridOf repeats the shuffle from
 * the key, expectedHint repeats the hash, and one test finds a byte's groups by brute force.
 * checkTable holds the properties a table must have whatever its key and layout, and several tests
 * run it on tables they build. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "transport/sudoku/grid_order.h"
#include "transport/sudoku/table.h"

namespace lunvo::transport::sudoku {
namespace {

// Fixed outputs for seed 1. Two peers agree on a table only if they shuffle the grids alike, so a
// change in these draws would make a table unreadable to a peer that still draws the old way.
TEST(SudokuGridOrder, CheckValues) {
  GridOrderSource s(1);
  EXPECT_EQ(s.Next63(), 0x4d65822107fcfd52ull);
  EXPECT_EQ(s.Next63(), 0x78629a0f5f3f164full);
  EXPECT_EQ(s.Next63(), 0x55104dc76695721dull);

  // A fresh source, since the three draws above have already moved s on.
  GridOrderSource sh(1);
  std::vector<std::pair<int, int>> ex;
  sh.Shuffle(288, [&](int i, int j) { ex.emplace_back(i, j); });
  // Shuffling 288 items takes 287 swaps: i runs from 287 down to 1, and position 0 has no partner
  // left to swap with.
  ASSERT_EQ(ex.size(), 287u);
  EXPECT_EQ(ex[0], std::pair(287, 174));
  EXPECT_EQ(ex[1], std::pair(286, 269));
  EXPECT_EQ(ex[2], std::pair(285, 190));
  EXPECT_EQ(ex.back().first, 1);
}

// Seeds count modulo 2147483647, so 2147483647 acts like 0 and -1 like 2147483646. A seed that
// reduces to 0 gives the same draws as 89482311.
TEST(SudokuGridOrder, SeedEquivalencesAndBelow) {
  const auto firstDraws = [](int64_t seed) {
    GridOrderSource s(seed);
    std::vector<uint64_t> v;
    for (int i = 0; i < 700; ++i) v.push_back(s.Next63());
    return v;
  };
  EXPECT_EQ(firstDraws(0), firstDraws(89482311));
  EXPECT_EQ(firstDraws(2147483647), firstDraws(89482311));
  EXPECT_EQ(firstDraws(-1), firstDraws(2147483646));
  EXPECT_NE(firstDraws(1), firstDraws(2));

  // Below(1) is 0 and still takes one draw.
  GridOrderSource a(5), b(5);
  EXPECT_EQ(a.Below(1), 0u);
  b.Next32();
  EXPECT_EQ(a.Next63(), b.Next63());

  // Below(288) stays in range and redraws only on the rare rejected low words (threshold 256).
  GridOrderSource c(9), d(9);
  int redraws = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t v = c.Below(288);
    ASSERT_LT(v, 288u);
    // Replay with d to see whether this draw was rejected once or more.
    uint64_t p = uint64_t{d.Next32()} * 288;
    // The high word of draw * 288 is the result, the low word decides whether the draw is kept.
    // 256 is 2^32 mod 288, and refusing low words below it leaves the same number of draws for
    // each result. A draw of 1 gives 288 and is kept with result 0; a draw of 0 gives 0 and is
    // drawn again.
    while (static_cast<uint32_t>(p) < 256) {
      ++redraws;
      p = uint64_t{d.Next32()} * 288;
    }
    // One redraw more or fewer inside Below would put c and d out of step, so the comparisons
    // after it would fail as well.
    ASSERT_EQ(static_cast<uint32_t>(p >> 32), v);
  }
  // At those odds 200000 draws give about 0.012 redraws on average, which leaves 50 a very wide
  // margin.
  EXPECT_LT(redraws, 50);  // a rejected draw has odds 256 / 2^32
}

// The order matters as much as the content: the shuffle moves list positions, so the same key on a
// list in another order would give the bytes other grids.
TEST(SudokuGrids, AllGrids) {
  const auto& g = AllGrids();
  ASSERT_EQ(g.size(), 288u);
  EXPECT_EQ(g.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(g.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
  for (const auto& grid : g) {
    for (int i = 0; i < 4; ++i) {
      std::set<int> row, col, box;
      for (int j = 0; j < 4; ++j) {
        row.insert(grid[static_cast<size_t>(4 * i + j)]);
        col.insert(grid[static_cast<size_t>(4 * j + i)]);
        // Here i names the 2x2 box and j the cell inside it. For i = 3, j = 2 the row is 2 + 1 = 3
        // and the column 2 + 0 = 2, so the index is 14, the lower left cell of the last box.
        box.insert(grid[static_cast<size_t>(4 * ((i / 2) * 2 + j / 2) + (i % 2) * 2 + j % 2)]);
      }
      ASSERT_EQ(row.size(), 4u);
      ASSERT_EQ(col.size(), 4u);
      ASSERT_EQ(box.size(), 4u);
    }
  }
}

TEST(SudokuLayout, Layouts) {
  const auto ascii = NewASCIILayout();
  const auto entropy = NewEntropyLayout();
  auto custom = NewCustomLayout("xpxvvpvv");
  ASSERT_TRUE(custom);
  // The clue (value 3, cell 5) is symbol 37.
  EXPECT_EQ(ascii.EncodeHint(2, 5), 0x65);
  // The cell stays in bits 0 to 3 and value - 1 moves up to bits 5 and 6, with bit 4 left clear.
  // Symbol 37 is 0x25: the 5 stays, 0x20 becomes 0x40, and the byte is 0x45.
  EXPECT_EQ(entropy.EncodeHint(2, 5), 0x45);
  // The pattern is read from the top bit down. The x bits 7 and 5 are set, the p bits 6 and 2 take
  // value - 1 = 2 (binary 10), and the v bits 4, 3, 1 and 0 take cell 5 (binary 0101). Together
  // that is 1110 1001, or 0xE9.
  EXPECT_EQ(custom->EncodeHint(2, 5), 0xE9);
  // Adding 0x40 to the symbol, as for 0x65 above, would give 0x7F here, which is not printable, so
  // symbol 63 travels as a line feed.
  EXPECT_EQ(ascii.encodeGroup[63], 0x0A);
  EXPECT_EQ(custom->padMarker, 0x2F);
  EXPECT_EQ(custom->name, "custom(xpxvvpvv)");
  EXPECT_EQ(custom->paddingPool.size(), 44u);
  EXPECT_EQ(ascii.paddingPool.size(), 32u);
  EXPECT_EQ(ascii.padMarker, 0x3F);
  EXPECT_EQ(entropy.padMarker, 0x80);
  EXPECT_EQ(entropy.paddingPool, (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14,
                                                       0x85, 0x15, 0x86, 0x16, 0x87, 0x17}));
  for (const ByteLayout* l : std::initializer_list<const ByteLayout*>{&ascii, &entropy, &*custom}) {
    SCOPED_TRACE(l->name);
    int hints = 0;
    for (int b = 0; b < 256; ++b) hints += l->hintTable[static_cast<size_t>(b)];
    // The ASCII count is 64 bytes from 0x40 to 0x7F, 64 from 0xC0 to 0xFF, and the line feed.
    EXPECT_EQ(hints, l == &ascii ? 129 : 64);
    // Goes from symbol to byte and back, since the other way is not one to one: the ASCII layout
    // reads both 0x45 and 0xC5 as symbol 5.
    for (int s = 0; s < 64; ++s) {
      const uint8_t b = l->encodeGroup[static_cast<size_t>(s)];
      ASSERT_TRUE(l->hintTable[b]);
      ASSERT_EQ(l->decodeGroup[b], s);
    }
    // A padding byte that also counted as a hint would be taken for a clue, and the groups after
    // it would be cut at the wrong places.
    for (uint8_t p : l->paddingPool) ASSERT_FALSE(l->hintTable[p]) << int(p);
    EXPECT_EQ(l->hintTable, l->groupValid);
  }
  // 0x7F and 0xC0..0xFF are read in the ASCII layout though never written.
  EXPECT_TRUE(ascii.hintTable[0x7F]);
  EXPECT_EQ(ascii.decodeGroup[0xC5], 5);
  // Every valid pattern gives a pool of 44.
  EXPECT_EQ(NewCustomLayout(" VV PP XX VV ")->paddingPool.size(), 44u);
}

TEST(SudokuLayout, CustomErrors) {
  // The wrong lengths use valid letters only, and the last pattern with eight letters has no
  // invalid one, so just its tally of 3 x, 1 p and 4 v can reject it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xpxvvpv", "custom table must have 8 symbols, got 7"},
      {"xpxvvpvvv", "custom table must have 8 symbols, got 9"},
      {"xpxvvpva", "invalid char 'a' in custom table"},
      {"xxxvvpvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
      {"", "custom table must have 8 symbols, got 0"},
  };
  for (const auto& [p, want] : cases) {
    auto r = NewCustomLayout(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), want);
  }
}

// Repeats the hint calculation: SHA-256 over a label and four fields, then the first four digest
// bytes as a big-endian number. The zero byte before each field marks where it starts, so key "ab"
// with type "c" does not hash like key "a" with type "bc".
uint32_t expectedHint(const std::string& key, const std::string& type, const std::string& up, const std::string& down) {
  std::string in = "sudoku-table-hint";
  // The zero byte is built with a count, because the literal "\0" would convert to an empty string
  // and add nothing.
  for (const auto& s : {key, type, up, down}) in += std::string(1, '\0') + s;
  uint8_t d[32];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
}

// The grid a key gives to byte b, from the Part's recipe: SHA-256 of the key, the first 8
// bytes as a big-endian seed, the grid list shuffled.
Grid gridOf(const std::string& key, int b) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = seed << 8 | d[i];
  // A copy, because the shuffle works in place and AllGrids() returns a shared constant list.
  auto grids = AllGrids();
  // A digest whose first byte is 0x80 or more makes this seed negative, which the source accepts.
  GridOrderSource s(static_cast<int64_t>(seed));
  s.Shuffle(288, [&](int i, int j) { std::swap(grids[static_cast<size_t>(i)], grids[static_cast<size_t>(j)]); });
  // b ends at 255, so the grids shuffled into the last 32 of the 288 positions belong to no byte.
  return grids[static_cast<size_t>(b)];
}

// Takes a table of any key and layout and tests that each group leads back to its byte. A failing
// ASSERT leaves only this helper; the calling test carries on.
void checkTable(const Table& t) {
  size_t groups = 0;
  for (int b = 0; b < 256; ++b) {
    const auto& e = t.EncodeTable[static_cast<size_t>(b)];
    ASSERT_TRUE(e.size() == 12 || e.size() == 128) << b << " " << e.size();
    groups += e.size();
    for (const auto& g : e) {
      std::array<uint8_t, 4> perm = g;
      // std::next_permutation stops after the highest order, so only a sorted start with four
      // distinct bytes takes the loop through all 24 orders.
      std::sort(perm.begin(), perm.end());
      ASSERT_EQ(std::adjacent_find(perm.begin(), perm.end()), perm.end());  // distinct bytes
      do {
        auto d = t.Decode(perm[0], perm[1], perm[2], perm[3]);
        ASSERT_TRUE(d);
        ASSERT_EQ(*d, b);
        for (uint8_t h : perm) ASSERT_TRUE(t.Layout().hintTable[h]);
      } while (std::next_permutation(perm.begin(), perm.end()));
    }
  }
  EXPECT_EQ(t.DecodeMap.size(), groups);  // no key collides
  // 96 of the 288 grids have 12 groups and 192 have 128, together 25728, and 32 grids go unused.
  // If those are all large ones the total is 25728 - 4096 = 21632; if all small, 25728 - 384 =
  // 25344.
  EXPECT_GE(groups, 21632u);
  EXPECT_LE(groups, 25344u);
}

TEST(SudokuTable, PropertiesAndKnownSeed) {
  auto t = NewTableWithCustom("seed-one", "prefer_entropy", "");
  ASSERT_TRUE(t);
  checkTable(**t);
  EXPECT_EQ((*t)->Opposite().get(), t->get());
  EXPECT_EQ((*t)->Layout().name, "entropy");
  EXPECT_EQ((*t)->Hint(), expectedHint("seed-one", "prefer_entropy", "", ""));

  // Byte 7's groups are exactly the four-cell clue sets, in lexicographic order of the cells,
  // that only its grid satisfies, each clue written as hint byte 16*(value-1)+cell.
  const Grid g = gridOf("seed-one", 7);
  std::vector<Table::Group> want;
  // With a < b < c < d the loops visit each of the 1820 cell sets once, in the order the table has
  // to list them. The final comparison covers the whole vector, so a right set in the wrong place
  // fails too.
  for (int a = 0; a < 16; ++a)
    for (int b = a + 1; b < 16; ++b)
      for (int c = b + 1; c < 16; ++c)
        for (int d = c + 1; d < 16; ++d) {
          const std::array<int, 4> cells{a, b, c, d};
          int n = 0;
          for (const auto& o : AllGrids()) {
            bool same = true;
            for (int x : cells) same = same && o[static_cast<size_t>(x)] == g[static_cast<size_t>(x)];
            n += same;
          }
          // The grid itself is in the list, so n is at least 1, and exactly 1 means these four
          // clues fit no other grid.
          if (n != 1) continue;
          Table::Group grp;
          for (size_t k = 0; k < 4; ++k) {
            const int s = 16 * (g[static_cast<size_t>(cells[k])] - 1) + cells[k];
            // Written out rather than taken from EncodeHint, so this check does not depend on the
            // layout's own tables.
            grp[k] = static_cast<uint8_t>((s & 0x0F) | ((s & 0x30) << 1));
          }
          want.push_back(grp);
        }
  EXPECT_EQ((*t)->EncodeTable[7], want);
}

TEST(SudokuTable, DeterministicAndKeyed) {
  auto a = NewTableWithCustom("k", "prefer_ascii", "");
  auto b = NewTableWithCustom("k", "prefer_ascii", "");
  auto c = NewTableWithCustom("k2", "prefer_ascii", "");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->EncodeTable, (*b)->EncodeTable);
  EXPECT_EQ((*a)->DecodeMap, (*b)->DecodeMap);
  EXPECT_EQ((*a)->Hint(), (*b)->Hint());
  EXPECT_NE((*a)->EncodeTable, (*c)->EncodeTable);
  EXPECT_NE((*a)->Hint(), (*c)->Hint());
  EXPECT_TRUE((*a)->IsASCII);
  checkTable(**a);
  // Everything an ASCII table writes is printable or a line feed.
  for (const auto& e : (*a)->EncodeTable)
    for (const auto& g : e)
      for (uint8_t h : g) ASSERT_TRUE((h >= 0x40 && h < 0x7F) || h == 0x0A);
  // An ASCII table ignores even an invalid pattern.
  EXPECT_TRUE(NewTableWithCustom("k", "prefer_ascii", "nonsense"));
  EXPECT_EQ(NewTableWithCustom("k", "bogus", "").error().message(), "invalid ascii mode: bogus");
  // In an entropy direction the pattern is used, so here a bad one does fail the call.
  EXPECT_EQ(NewTableWithCustom("k", "prefer_entropy", "xx").error().message(), "custom table must have 8 symbols, got 2");
}

TEST(SudokuTable, MixedPairAndHints) {
  // The outer blanks and the capitals are gone from both the layout name and the hashed pattern
  // checked below.
  auto t = NewTableWithCustom("key", "up_ascii_down_entropy", " XPXVVPVV ");
  ASSERT_TRUE(t);
  const auto down = (*t)->Opposite();
  ASSERT_NE(down.get(), t->get());
  EXPECT_EQ(down->Opposite().get(), t->get());
  EXPECT_EQ((*t)->Layout().name, "ascii");
  EXPECT_EQ(down->Layout().name, "custom(xpxvvpvv)");
  // The ASCII direction enters the hash with an empty pattern. The hint covers both directions,
  // which is why both tables report the same one.
  EXPECT_EQ((*t)->Hint(), expectedHint("key", "up_ascii_down_entropy", "", "xpxvvpvv"));
  EXPECT_EQ(down->Hint(), (*t)->Hint());
  checkTable(*down);
  // The downlink table lives as long as someone holds it, also when the uplink is dropped.
  std::weak_ptr<const Table> weakUp = *t;
  t->reset();
  EXPECT_FALSE(weakUp.expired());
  // The downlink table reaches its uplink through a plain pointer, valid here because holding down
  // keeps the whole pair alive.
  EXPECT_EQ(down->Opposite()->Layout().name, "ascii");

  // A blank inside a pattern changes the hint but not the layout.
  auto p1 = NewTableWithCustom("key", "prefer_entropy", "xpxv vpvv");
  auto p2 = NewTableWithCustom("key", "prefer_entropy", "xpxvvpvv");
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ((*p1)->EncodeTable, (*p2)->EncodeTable);
  EXPECT_NE((*p1)->Hint(), (*p2)->Hint());
  // Only outer blanks are trimmed before hashing. Two peers that write the same pattern with and
  // without an inner blank hold equal tables but different hints.
  EXPECT_EQ((*p1)->Hint(), expectedHint("key", "prefer_entropy", "xpxv vpvv", "xpxv vpvv"));
  // A blank pattern with prefer_entropy: the entropy layout, its own opposite.
  auto blank = NewTableWithCustom("key", "prefer_entropy", "   ");
  EXPECT_EQ((*blank)->Layout().name, "entropy");
  EXPECT_EQ((*blank)->Opposite().get(), blank->get());
}

// Decode answers exactly what the group map holds: every group in every order, and nothing else
// for four bytes of the alphabet (repeats, groups naming several grids or none) or outside it.
TEST(SudokuTable, DecodeAgreesWithTheGroupMap) {
  for (const auto& [type, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "xpxvvpvv"}, {"up_ascii_down_entropy", ""}}) {
    SCOPED_TRACE(type + " " + pattern);
    auto up = NewTableWithCustom("decode-key", type, pattern);
    ASSERT_TRUE(up);
    // Where both directions share a layout, Opposite() is the table itself and is simply checked
    // twice; the mixed type brings in a separate downlink table.
    for (const TablePtr& t : {*up, (*up)->Opposite()}) {
      for (const auto& [key, byte] : t->DecodeMap) {
        // Keys hold their bytes sorted ascending from the top, so h starts in the lowest order and
        // the loop below reaches every other one.
        std::array<uint8_t, 4> h{uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
        do {
          ASSERT_EQ(t->Decode(h[0], h[1], h[2], h[3]), std::optional<uint8_t>(byte));
        } while (std::next_permutation(h.begin(), h.end()));
      }
      std::vector<uint8_t> alphabet(t->Layout().encodeGroup.begin(), t->Layout().encodeGroup.end());
      alphabet.push_back(t->Layout().padMarker);
      alphabet.push_back(0x00);
      // The ASCII layout reads 0xFF as a hint but writes it in no group, so Decode has to refuse
      // it there just as the map does.
      alphabet.push_back(0xFF);
      uint64_t x = 0x9E3779B97F4A7C15ull;
      size_t hits = 0;
      for (int i = 0; i < 200000; ++i) {
        // A xorshift generator with a fixed start, so a failure repeats on the next run. The state
        // must not be zero, or it would stay zero.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        uint8_t b[4];
        for (int k = 0; k < 4; ++k) b[k] = alphabet[(x >> (16 * k)) % alphabet.size()];
        const auto it = t->DecodeMap.find(PackHintsToKey(b[0], b[1], b[2], b[3]));
        const auto want = it == t->DecodeMap.end() ? std::nullopt : std::optional<uint8_t>(it->second);
        hits += want.has_value();
        ASSERT_EQ(t->Decode(b[0], b[1], b[2], b[3]), want) << int(b[0]) << " " << int(b[1]) << " " << int(b[2]) << " " << int(b[3]);
      }
      // Both outcomes have to occur, otherwise the comparison above would have tested only matches
      // or only refusals.
      EXPECT_GT(hits, 0u);
      EXPECT_LT(hits, 200000u);
    }
  }
}

TEST(SudokuTable, TableSets) {
  // The list wins over the single pattern: vvppxxvv appears in neither table.
  auto two = NewTablesWithCustomPatterns("k", "prefer_entropy", "vvppxxvv", {"xpxvvpvv", "vvvvxxpp"});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0]->Layout().name, "custom(xpxvvpvv)");
  EXPECT_EQ((*two)[1]->Layout().name, "custom(vvvvxxpp)");
  auto none = NewTablesWithCustomPatterns("k", "prefer_entropy", " ", {});
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0]->Layout().name, "entropy");
  auto server = NewServerTablesWithCustomPatterns("k", "prefer_entropy", "xpxvvpvv", {});
  ASSERT_EQ(server->size(), 2u);
  EXPECT_EQ((*server)[0]->Layout().name, "entropy");
  EXPECT_EQ((*server)[1]->Layout().name, "custom(xpxvvpvv)");
  // The uplink is ASCII, so the pattern adds no second candidate even though it is not blank.
  auto ascii = NewServerTablesWithCustomPatterns("k", "prefer_ascii", "xpxvvpvv", {});
  EXPECT_EQ(ascii->size(), 1u);
  EXPECT_EQ(NewTablesWithCustomPatterns("k", "nope", "", {}).error().message(), "invalid ascii mode: nope");
}

}  // namespace
}  // namespace lunvo::transport::sudoku
