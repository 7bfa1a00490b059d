/*
 * Builds the three byte layouts of a Sudoku stream: ASCII, entropy and one drawn from a pattern.
 * Each maps the 64 six-bit groups to bytes through encodeGroup and back through decodeGroup, with
 * hintTable and groupValid marking the bytes that carry a group. The padding pool holds only bytes
 * outside that set, so a reader can tell filler from data by the byte alone; padMarker is itself
 * one of the pool.
 */
#include <fmt/format.h>

#include "common/base/strings.h"
#include "transport/sudoku/table.h"

namespace lunvo::transport::sudoku {

ByteLayout NewASCIILayout() {
  ByteLayout l;
  l.name = "ascii";
  // Group 63 would land on 0x7F, so it goes out as 0x0A instead; group 5, for one, becomes 0x45.
  for (int s = 0; s < 64; ++s) l.encodeGroup[static_cast<size_t>(s)] = static_cast<uint8_t>(s == 63 ? 0x0A : 0x40 + s);
  for (int b = 0; b < 256; ++b) {
    // Decoding looks at bit 6 and the low six bits only, so 0xC5 is accepted and gives group 5
    // just like 0x45.
    if ((b & 0x40) != 0) {
      l.hintTable[static_cast<size_t>(b)] = l.groupValid[static_cast<size_t>(b)] = true;
      l.decodeGroup[static_cast<size_t>(b)] = static_cast<uint8_t>(b & 0x3F);
    }
  }
  l.hintTable[0x0A] = l.groupValid[0x0A] = true;
  l.decodeGroup[0x0A] = 63;
  // These 32 bytes all have bit 6 clear and none is 0x0A, which keeps them apart from the hints.
  for (int b = 0x20; b <= 0x3F; ++b) l.paddingPool.push_back(static_cast<uint8_t>(b));
  l.padMarker = 0x3F;
  return l;
}

ByteLayout NewEntropyLayout() {
  ByteLayout l;
  l.name = "entropy";
  // The low four bits stay and the upper two move up by one, leaving bits 4 and 7 clear: group
  // 0x2B becomes 0x4B, and decoding turns 0x4B back into 0x2B.
  for (int s = 0; s < 64; ++s) l.encodeGroup[static_cast<size_t>(s)] = static_cast<uint8_t>((s & 0x0F) | ((s & 0x30) << 1));
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) {
      l.hintTable[static_cast<size_t>(b)] = l.groupValid[static_cast<size_t>(b)] = true;
      l.decodeGroup[static_cast<size_t>(b)] = static_cast<uint8_t>((((b >> 5) & 3) << 4) | (b & 0x0F));
    }
  }
  // Every padding byte has bit 7 or bit 4 set, the very bits that are clear in a hint.
  for (int i = 0; i < 8; ++i) {
    l.paddingPool.push_back(static_cast<uint8_t>(0x80 + i));
    l.paddingPool.push_back(static_cast<uint8_t>(0x10 + i));
  }
  l.padMarker = 0x80;
  return l;
}

Result<ByteLayout> NewCustomLayout(std::string_view pattern) {
  std::string norm;
  for (char c : TrimSpace(pattern)) {
    // Blanks inside the pattern are dropped too, so "xp xv vp vv" counts as 8 symbols.
    if (c != ' ') norm += AsciiLower(c);
  }
  if (norm.size() != 8) return Failf("custom table must have 8 symbols, got {}", norm.size());
  std::vector<int> xs, ps, vs;
  for (size_t j = 0; j < 8; ++j) {
    // The leftmost symbol stands for bit 7, the last for bit 0.
    const int bit = 7 - static_cast<int>(j);
    switch (norm[j]) {
      case 'x': xs.push_back(bit); break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: {
        const auto u = static_cast<unsigned char>(norm[j]);
        const std::string q = (u >= 0x20 && u < 0x7f && norm[j] != '\'' && norm[j] != '\\')
                                  ? std::string("'") + norm[j] + "'"
                                  : fmt::format("'\\x{:02x}'", u);
        return Failf("invalid char {} in custom table", q);
      }
    }
  }
  if (xs.size() != 2 || ps.size() != 2 || vs.size() != 4) return Fail("custom table must contain exactly 2 x, 2 p, 4 v");
  ByteLayout l;
  l.name = "custom(" + norm + ")";
  // Both x bits are set in every hint. With "xpxvvpvv" x is bits 7 and 5, so the mask is 0xA0 and
  // group 0x2B becomes 0xF3.
  const int xmask = (1 << xs[0]) | (1 << xs[1]);
  for (int s = 0; s < 64; ++s) {
    int b = xmask;
    if (s & 0x20) b |= 1 << ps[0];
    if (s & 0x10) b |= 1 << ps[1];
    for (int k = 0; k < 4; ++k) {
      if (s & (1 << (3 - k))) b |= 1 << vs[static_cast<size_t>(k)];
    }
    l.encodeGroup[static_cast<size_t>(s)] = static_cast<uint8_t>(b);
    l.hintTable[static_cast<size_t>(b)] = l.groupValid[static_cast<size_t>(b)] = true;
    l.decodeGroup[static_cast<size_t>(b)] = static_cast<uint8_t>(s);
  }
  int pvmask = 0;
  for (int p : ps) pvmask |= 1 << p;
  for (int v : vs) pvmask |= 1 << v;
  for (int b = 0; b < 256; ++b) {
    // Exactly one x bit set means the byte can never equal a hint, which has both.
    const bool oneX = ((b >> xs[0]) & 1) != ((b >> xs[1]) & 1);
    if (oneX && __builtin_popcount(static_cast<unsigned>(b & pvmask)) >= 4) l.paddingPool.push_back(static_cast<uint8_t>(b));
  }
  if (l.paddingPool.empty()) return Fail("custom table produced empty padding pool");
  // Bytes were added in rising order, so the marker is the smallest one: 0x2F for "xpxvvpvv".
  l.padMarker = l.paddingPool.front();
  return l;
}

}  // namespace lunvo::transport::sudoku
