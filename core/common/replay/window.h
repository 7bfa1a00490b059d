#pragma once
// The keys a server has seen within a time window, for protocols whose first flight carries a
// time the server checks: a flight can only pass that check for a bounded time, so a key needs
// remembering only that long. Two generations, each `keep` long: a key is remembered for at
// least `keep` seconds and (while keys keep arriving) at most twice that, with no scan of the
// set. A clock that steps back starts a new generation and forgets nothing. Safe from any
// thread; the caller gives the time, so tests drive it by hand.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

namespace lunvo::common::replay {

class WindowFilter {
public:
  explicit WindowFilter(int64_t keepSeconds) : keep_(keepSeconds) {}
  // True (and the key remembered) when it was not seen within the window; false, and nothing
  // changed, when it was. now: Unix seconds.
  bool Check(std::span<const uint8_t> key, int64_t now);
  // The keys remembered (both generations).
  size_t Size();

private:
  const int64_t keep_;
  std::mutex mu_;
  bool started_ = false;                       // guarded by mu_
  int64_t rotated_ = 0;                        // guarded by mu_; start of the current generation
  std::unordered_set<std::string> cur_, old_;  // guarded by mu_
};

}  // namespace lunvo::common::replay
