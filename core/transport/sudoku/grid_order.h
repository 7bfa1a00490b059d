#pragma once
// The deterministic generator that orders the sudoku grids of a table: an additive lagged
// Fibonacci generator (607 words, tap 273) seeded through a Park-Miller sequence and a fixed
// table of mixing words. It is no secure random source and orders nothing but the grids; both
// peers must draw exactly the same numbers from it.

#include <array>
#include <cstdint>
#include <functional>

namespace lunvo::transport::sudoku {

class GridOrderSource {
public:
  static constexpr int kLen = 607;
  static constexpr int kTap = 273;

  explicit GridOrderSource(int64_t seed) { Seed(seed); }
  void Seed(int64_t seed);
  uint64_t Next63();
  uint32_t Next32() { return static_cast<uint32_t>(Next63() >> 31); }
  // Uniform in [0, n), 1 <= n <= 2^31 - 1, by multiply and shift with rejection.
  uint32_t Below(uint32_t n);
  // Fisher-Yates from the top; exchange(i, j) runs also when j == i.
  void Shuffle(int n, const std::function<void(int, int)>& exchange);

private:
  int tap_ = 0;
  int feed_ = 0;
  std::array<uint64_t, kLen> vec_{};
};

}  // namespace lunvo::transport::sudoku
