#pragma once
// The memory of client hello nonces that refuses a hello seen again within the replay window.
// One instance serves the whole process (every server handshake and every early handshake
// inside the HTTP mask), so a hello replayed to another listener or through the other carrier
// is refused too.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/base/clock.h"
#include "transport/sudoku/kip.h"

namespace lunvo::transport::sudoku {

inline constexpr std::chrono::seconds kReplayWindow{60};
inline constexpr size_t kReplayMaxEntries = 4096;

// The nonces of one user with the time each may be used again. Safe for concurrent use.
class NonceSet {
public:
  // True (and the nonce remembered until now + window) unless it is remembered and unexpired.
  // A window of 0 or less counts as 60 seconds. After the call the set holds at most
  // kReplayMaxEntries + 1 entries.
  bool Allow(WallTime now, std::chrono::nanoseconds window, const HelloNonce& nonce);
  size_t Size();

private:
  struct NonceHash {
    size_t operator()(const HelloNonce& n) const noexcept {
      size_t h = 0;
      for (uint8_t b : n) h = h * 131 + b;
      return h;
    }
  };
  std::mutex mu_;
  std::unordered_map<HelloNonce, WallTime, NonceHash> seen_;  // guarded by mu_
  WallTime lastPrune_{};                                       // guarded by mu_
};

// User-hash text -> NonceSet. Sets are made on first use and kept for the process's life.
class HandshakeReplayProtector {
public:
  // The empty user hash shares the set of "_".
  bool Allow(std::string_view userHash, const HelloNonce& nonce, WallTime now);
  // The set of a user, made when missing (exposed for the tests).
  std::shared_ptr<NonceSet> SetOf(std::string_view userHash);

private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<NonceSet>> users_;  // guarded by mu_
};

// The process-wide protector; never destroyed.
HandshakeReplayProtector& GlobalReplayProtector();

// The replay check the early handshake receives: (user hash text, now, nonce) -> may go on.
using ReplayCheck = std::function<bool(std::string_view, WallTime, const HelloNonce&)>;
ReplayCheck GlobalReplayCheck();

}  // namespace lunvo::transport::sudoku
