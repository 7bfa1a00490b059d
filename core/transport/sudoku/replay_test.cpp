#include "transport/sudoku/replay.h"

#include <gtest/gtest.h>

#include <thread>

namespace lunvo::transport::sudoku {
namespace {

HelloNonce nonceOf(uint32_t i) {
  HelloNonce n{};
  for (int k = 0; k < 4; ++k) n[static_cast<size_t>(k)] = static_cast<uint8_t>(i >> (8 * k));
  return n;
}

const WallTime T0 = WallTime(std::chrono::seconds(1'700'000'000));

TEST(SudokuReplay, WindowIsSixtySeconds) {
  struct Step {
    int atSeconds;
    bool want;
  };
  // Accepted at T, refused inside the window, accepted again once it passed.
  const Step steps[] = {{0, true}, {1, false}, {59, false}, {61, true}, {62, false}};
  NonceSet s;
  for (const auto& st : steps) {
    EXPECT_EQ(s.Allow(T0 + std::chrono::seconds(st.atSeconds), kReplayWindow, nonceOf(1)), st.want) << st.atSeconds;
  }
}

TEST(SudokuReplay, ZeroWindowCountsAsSixty) {
  NonceSet s;
  EXPECT_TRUE(s.Allow(T0, std::chrono::nanoseconds(0), nonceOf(1)));
  EXPECT_FALSE(s.Allow(T0 + std::chrono::seconds(59), std::chrono::nanoseconds(-5), nonceOf(1)));
  EXPECT_TRUE(s.Allow(T0 + std::chrono::seconds(61), std::chrono::nanoseconds(0), nonceOf(1)));
}

TEST(SudokuReplay, UsersHaveTheirOwnSetsAndEmptyIsUnderscore) {
  HandshakeReplayProtector p;
  EXPECT_TRUE(p.Allow("aaaa", nonceOf(5), T0));
  EXPECT_TRUE(p.Allow("bbbb", nonceOf(5), T0));  // the same nonce of another user
  EXPECT_FALSE(p.Allow("aaaa", nonceOf(5), T0));
  EXPECT_TRUE(p.Allow("", nonceOf(6), T0));
  EXPECT_FALSE(p.Allow("_", nonceOf(6), T0));
  EXPECT_EQ(p.SetOf(""), p.SetOf("_"));
}

// A flood of distinct nonces within half a window: every one is new, so all pass, and the set
// stays bounded.
TEST(SudokuReplay, FloodIsAcceptedAndBounded) {
  NonceSet s;
  for (uint32_t i = 0; i < 5000; ++i) {
    const auto at = T0 + std::chrono::milliseconds(i * 6);  // 30 s in all
    ASSERT_TRUE(s.Allow(at, kReplayWindow, nonceOf(i))) << i;
    ASSERT_LE(s.Size(), kReplayMaxEntries + 1) << i;
  }
}

// Two handshakes of one user racing with one nonce: exactly one wins.
TEST(SudokuReplay, ConcurrentSameNonceOneWins) {
  HandshakeReplayProtector p;
  for (uint32_t round = 0; round < 200; ++round) {
    std::atomic<int> wins{0};
    std::thread a([&] { wins += p.Allow("u", nonceOf(round), T0); });
    std::thread b([&] { wins += p.Allow("u", nonceOf(round), T0); });
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << round;
  }
}

}  // namespace
}  // namespace lunvo::transport::sudoku
