#pragma once
// Test-only reference for DomainSet::FromLouds: the plain conversion, which keeps four arrays
// of working data per node (first edge, run length, run end, encoded size) and then writes the
// byte code depth first. The engine converts without those arrays; tests and fuzzing check that
// it produces exactly these bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "component/trie/domain_set_louds.h"

namespace lunvo::component::trie::testutil {

// The byte code DomainSet::FromLouds must hold for louds, pad included; kInert's bytes (a zero
// pad alone) for a set that answers false to every query.
inline std::vector<uint8_t> ReferenceCode(const LoudsSet& louds) {
  constexpr uint8_t kLeaf = 1, kRun = 2;
  constexpr size_t kPad = 16;
  const std::vector<uint8_t> inert(kPad, 0);
  auto varintLen = [](uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
  };
  auto putVarint = [](std::vector<uint8_t>& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
  };
  auto widthFor = [](uint64_t v) {
    unsigned w = 1;
    while (w < 4 && (v >> (8 * w)) != 0) ++w;
    return w;
  };
  if (!louds.Consistent()) return inert;
  const auto& bm = louds.LabelBitmap();
  const auto& leaves = louds.Leaves();
  const std::string_view labels = louds.Labels();
  const size_t n = louds.NodeCount();

  std::vector<uint32_t> first(n + 1, 0);
  for (size_t p = 0, node = 0, edges = 0; node < n; ++p) {
    if ((bm[p >> 6] >> (p & 63)) & 1) {
      first[++node] = static_cast<uint32_t>(edges);
    } else {
      ++edges;
    }
  }
  auto count = [&](size_t x) { return first[x + 1] - first[x]; };
  auto leaf = [&](size_t x) { return ((leaves[x >> 6] >> (x & 63)) & 1) != 0; };
  auto label = [&](size_t x, size_t j) { return static_cast<uint8_t>(labels[first[x] + j]); };
  for (size_t x = 0; x < n; ++x) {
    if (count(x) > 0 && first[x] + 1 <= x) return inert;
  }
  std::vector<uint32_t> runLen(n, 0), runEnd(n, 0);
  std::vector<uint64_t> size(n, 0);
  for (size_t x = n; x-- > 0;) {
    const uint32_t c = count(x);
    if (c == 1) {
      const size_t ch = first[x] + 1;
      if (!leaf(ch) && count(ch) == 1) {
        runLen[x] = runLen[ch] + 1;
        runEnd[x] = runEnd[ch];
      } else {
        runLen[x] = 1;
        runEnd[x] = static_cast<uint32_t>(ch);
      }
      size[x] = 1 + varintLen(runLen[x]) + runLen[x] + size[runEnd[x]];
    } else {
      uint64_t sum = 0, lastOffset = 0;
      for (uint32_t j = 0; j < c; ++j) {
        if (j + 1 == c) lastOffset = sum;
        sum += size[first[x] + j + 1];
      }
      if (lastOffset >= (uint64_t{1} << 32)) return inert;
      const unsigned w = widthFor(lastOffset);
      size[x] = 1 + varintLen(c) + c + (c > 1 ? uint64_t{c - 1} * w : 0) + sum;
    }
  }
  std::vector<uint8_t> code;
  code.reserve(size[0] + kPad);
  std::vector<uint32_t> stack = {0};
  while (!stack.empty()) {
    const size_t x = stack.back();
    stack.pop_back();
    const uint32_t c = count(x);
    if (c == 1) {
      code.push_back(static_cast<uint8_t>((leaf(x) ? kLeaf : 0) | kRun));
      putVarint(code, runLen[x]);
      size_t y = x;
      for (uint32_t k = 0; k < runLen[x]; ++k) {
        code.push_back(label(y, 0));
        y = first[y] + 1;
      }
      stack.push_back(runEnd[x]);
      continue;
    }
    uint64_t sum = 0;
    for (uint32_t j = 0; j + 1 < c; ++j) sum += size[first[x] + j + 1];
    const unsigned w = widthFor(sum);
    code.push_back(static_cast<uint8_t>((leaf(x) ? kLeaf : 0) | ((w - 1) << 2)));
    putVarint(code, c);
    for (uint32_t j = 0; j < c; ++j) code.push_back(label(x, j));
    sum = 0;
    for (uint32_t j = 0; j + 1 < c; ++j) {
      sum += size[first[x] + j + 1];
      for (unsigned b = 0; b < w; ++b) code.push_back(static_cast<uint8_t>(sum >> (8 * b)));
    }
    for (uint32_t j = c; j-- > 0;) stack.push_back(first[x] + j + 1);
  }
  if (code.size() != size[0]) return inert;
  code.resize(code.size() + kPad, 0);
  return code;
}

}  // namespace lunvo::component::trie::testutil
