#include "transport/sudoku/table.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

#include "common/base/strings.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/grid_order.h"
#include "transport/sudoku/mode.h"

namespace lunvo::transport::sudoku {

namespace {

void fillGrids(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  const int row = cell / 4, col = cell % 4;
  for (uint8_t v = 1; v <= 4; ++v) {
    bool ok = true;
    for (int c = 0; c < cell && ok; ++c) {
      const int r2 = c / 4, c2 = c % 4;
      const bool related = r2 == row || c2 == col || (r2 / 2 == row / 2 && c2 / 2 == col / 2);
      if (related && g[static_cast<size_t>(c)] == v) ok = false;
    }
    if (!ok) continue;
    g[static_cast<size_t>(cell)] = v;
    fillGrids(g, cell + 1, out);
  }
  g[static_cast<size_t>(cell)] = 0;
}

using Subset = std::array<uint8_t, 4>;

const std::vector<Subset>& allSubsets() {
  static const std::vector<Subset> s = [] {
    std::vector<Subset> out;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return s;
}

// The values of a grid in the four cells of a subset, as one number 0..255.
size_t cluesKey(const Grid& g, const Subset& s) {
  size_t k = 0;
  for (uint8_t c : s) k = k * 4 + static_cast<size_t>(g[c] - 1);
  return k;
}

// For every subset, how many of all grids show each clue set (0, 1 or "2 or more").
const std::vector<std::array<uint8_t, 256>>& clueCounts() {
  static const std::vector<std::array<uint8_t, 256>> counts = [] {
    const auto& grids = AllGrids();
    const auto& subsets = allSubsets();
    std::vector<std::array<uint8_t, 256>> out(subsets.size());
    for (size_t i = 0; i < subsets.size(); ++i) {
      out[i].fill(0);
      for (const auto& g : grids) {
        auto& n = out[i][cluesKey(g, subsets[i])];
        if (n < 2) ++n;
      }
    }
    return out;
  }();
  return counts;
}

std::array<uint8_t, 32> sha256(std::string_view s) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

std::string lowerTrim(std::string_view s) { return AsciiLower(TrimSpace(s)); }

uint32_t tableHint(std::string_view key, std::string_view typeName, std::string_view up, std::string_view down) {
  std::string in(kTableHintLabel);
  for (std::string_view part : {key, typeName, up, down}) {
    in.push_back('\0');
    in.append(part);
  }
  const auto d = sha256(in);
  return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
}

Result<ByteLayout> resolveLayout(std::string_view mode, std::string_view pattern) {
  const std::string m = AsciiLower(mode);
  if (m == "ascii" || m == "prefer_ascii") return NewASCIILayout();
  if (m == "entropy" || m.empty() || m == "prefer_entropy") {
    if (!TrimSpace(pattern).empty()) return NewCustomLayout(pattern);
    return NewEntropyLayout();
  }
  return Failf("invalid ascii mode: {}", mode);
}

}  // namespace

const std::vector<Grid>& AllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    fillGrids(g, 0, out);
    return out;
  }();
  return grids;
}

uint32_t PackHintsToKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (a > b) std::swap(a, b);
  if (c > d) std::swap(c, d);
  if (a > c) std::swap(a, c);
  if (b > d) std::swap(b, d);
  if (b > c) std::swap(b, c);
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

TablePtr Table::Opposite() const {
  if (owner_) return TablePtr(owner_->shared_from_this(), owner_);  // downlink -> uplink
  auto self = shared_from_this();
  if (!down_) return self;
  return TablePtr(self, down_.get());
}

void Table::buildDecodeIndex() {
  fastDecode_ = false;
  symbolOf_.fill(0xFF);
  for (size_t x = 0; x < 64; ++x) {
    const uint8_t c = layout_.encodeGroup[x];
    if (symbolOf_[c] != 0xFF) return;  // two symbols share a byte: DecodeMap answers
    symbolOf_[c] = static_cast<uint8_t>(x);
  }
  const auto& all = AllGrids();
  for (auto& g : gridsWith_) g.fill(0);
  byteOfGrid_.fill(-1);
  for (size_t j = 0; j < all.size(); ++j) {
    for (size_t cell = 0; cell < 16; ++cell) {
      const size_t sym = 16 * static_cast<size_t>(all[j][cell] - 1) + cell;
      gridsWith_[sym][j / 64] |= uint64_t{1} << (j % 64);
    }
  }
  for (const auto& [key, byte] : DecodeMap) {
    std::array<uint64_t, 5> w;
    w.fill(~uint64_t{0});
    for (int k = 0; k < 4; ++k) {
      const uint8_t sym = symbolOf_[static_cast<uint8_t>(key >> (8 * k))];
      if (sym == 0xFF) return;
      for (size_t i = 0; i < 5; ++i) w[i] &= gridsWith_[sym][i];
    }
    for (size_t i = 0; i < 5; ++i) {
      if (w[i] != 0) byteOfGrid_[64 * i + static_cast<size_t>(std::countr_zero(w[i]))] = byte;
    }
  }
  fastDecode_ = true;
}

std::optional<uint8_t> Table::Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
  if (!fastDecode_) {
    const auto it = DecodeMap.find(PackHintsToKey(a, b, c, d));
    if (it == DecodeMap.end()) return std::nullopt;
    return it->second;
  }
  const uint8_t s[4] = {symbolOf_[a], symbolOf_[b], symbolOf_[c], symbolOf_[d]};
  if ((s[0] | s[1] | s[2] | s[3]) & 0x80) return std::nullopt;  // a byte outside the alphabet
  const uint8_t c0 = s[0] & 15, c1 = s[1] & 15, c2 = s[2] & 15, c3 = s[3] & 15;
  if (c0 == c1 || c0 == c2 || c0 == c3 || c1 == c2 || c1 == c3 || c2 == c3) return std::nullopt;
  bool found = false;
  size_t at = 0;
  for (size_t i = 0; i < 5; ++i) {
    const uint64_t w = gridsWith_[s[0]][i] & gridsWith_[s[1]][i] & gridsWith_[s[2]][i] & gridsWith_[s[3]][i];
    if (w == 0) continue;
    if (found || (w & (w - 1)) != 0) return std::nullopt;  // more than one grid
    found = true;
    at = 64 * i + static_cast<size_t>(std::countr_zero(w));
  }
  if (!found || byteOfGrid_[at] < 0) return std::nullopt;
  return static_cast<uint8_t>(byteOfGrid_[at]);
}

Result<std::unique_ptr<Table>> Table::newSingleDirection(std::string_view key, std::string_view mode,
                                                         std::string_view pattern) {
  auto layout = resolveLayout(mode, pattern);
  if (!layout) return Fail(layout.error());
  auto t = std::make_unique<Table>();
  t->layout_ = std::move(*layout);
  t->IsASCII = t->layout_.name == "ascii";
  t->PaddingPool = t->layout_.paddingPool;

  const auto digest = sha256(key);
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = seed << 8 | digest[static_cast<size_t>(i)];
  std::vector<Grid> grids = AllGrids();
  GridOrderSource src(static_cast<int64_t>(seed));
  src.Shuffle(static_cast<int>(grids.size()), [&](int i, int j) { std::swap(grids[static_cast<size_t>(i)], grids[static_cast<size_t>(j)]); });

  const auto& subsets = allSubsets();
  const auto& counts = clueCounts();
  t->DecodeMap.reserve(25344);
  for (size_t b = 0; b < 256; ++b) {
    const Grid& g = grids[b];
    for (size_t i = 0; i < subsets.size(); ++i) {
      const Subset& s = subsets[i];
      if (counts[i][cluesKey(g, s)] != 1) continue;
      Group h;
      for (size_t k = 0; k < 4; ++k) h[k] = t->layout_.EncodeHint(g[s[k]] - 1, s[k]);
      t->EncodeTable[b].push_back(h);
      t->DecodeMap[PackHintsToKey(h[0], h[1], h[2], h[3])] = static_cast<uint8_t>(b);
    }
  }
  t->buildDecodeIndex();
  return t;
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view tableType, std::string_view pattern) {
  auto modes = ParseASCIIMode(tableType);
  if (!modes) return Fail(modes.error());
  const auto& [up, down] = *modes;
  const std::string_view upPattern = up == kModeEntropy ? pattern : std::string_view{};
  const std::string_view downPattern = down == kModeEntropy ? pattern : std::string_view{};
  const std::string typeName = up == down ? (up == kModeASCII ? "prefer_ascii" : "prefer_entropy")
                                          : "up_" + up + "_down_" + down;
  const uint32_t hint = tableHint(key, typeName, lowerTrim(upPattern), lowerTrim(downPattern));
  auto upT = Table::newSingleDirection(key, up == kModeASCII ? "prefer_ascii" : "prefer_entropy", upPattern);
  if (!upT) return Fail(upT.error());
  std::shared_ptr<Table> upTable(std::move(*upT));
  upTable->hint_ = hint;
  if (up != down) {
    auto downT = Table::newSingleDirection(key, down == kModeASCII ? "prefer_ascii" : "prefer_entropy", downPattern);
    if (!downT) return Fail(downT.error());
    (*downT)->hint_ = hint;
    (*downT)->owner_ = upTable.get();
    upTable->down_ = std::move(*downT);
  }
  return TablePtr(std::move(upTable));
}

namespace {

Result<std::vector<std::string>> normalisedPatterns(std::string_view tableType, std::string_view single,
                                                    const std::vector<std::string>& patterns) {
  std::vector<std::string> out = patterns;
  if (out.empty() && !TrimSpace(single).empty()) out.emplace_back(single);
  if (out.empty()) out.emplace_back();
  if (auto m = ParseASCIIMode(tableType); !m) return Fail(m.error());
  return out;
}

Result<std::vector<TablePtr>> buildAll(std::string_view key, std::string_view tableType,
                                       const std::vector<std::string>& patterns) {
  std::vector<TablePtr> out;
  for (const auto& p : patterns) {
    auto t = NewTableWithCustom(key, tableType, TrimSpace(p));
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                          std::string_view single,
                                                          const std::vector<std::string>& patterns) {
  auto ps = normalisedPatterns(tableType, single, patterns);
  if (!ps) return Fail(ps.error());
  return buildAll(key, tableType, *ps);
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                                std::string_view single,
                                                                const std::vector<std::string>& patterns) {
  auto ps = normalisedPatterns(tableType, single, patterns);
  if (!ps) return Fail(ps.error());
  if (ParseASCIIMode(tableType)->first == kModeEntropy && !TrimSpace(ps->front()).empty()) {
    ps->insert(ps->begin(), std::string());
  }
  return buildAll(key, tableType, *ps);
}

}  // namespace lunvo::transport::sudoku
