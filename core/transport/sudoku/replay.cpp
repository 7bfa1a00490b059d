#include "transport/sudoku/replay.h"

#include <functional>

namespace lunvo::transport::sudoku {

bool NonceSet::Allow(WallTime now, std::chrono::nanoseconds window, const HelloNonce& nonce) {
  if (window <= std::chrono::nanoseconds::zero()) window = kReplayWindow;
  std::lock_guard lk(mu_);
  if (now - lastPrune_ > window / 2 || seen_.size() > kReplayMaxEntries) {
    std::erase_if(seen_, [now](const auto& e) { return e.second <= now; });
    lastPrune_ = now;
    // Still too many live nonces (a flood within one window): drop arbitrary ones, so the
    // memory stays bounded; a dropped nonce could be replayed, which the clock check limits.
    while (seen_.size() > kReplayMaxEntries) seen_.erase(seen_.begin());
  }
  if (auto it = seen_.find(nonce); it != seen_.end() && it->second > now) return false;
  seen_[nonce] = now + std::chrono::duration_cast<WallTime::duration>(window);
  return true;
}

size_t NonceSet::Size() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::shared_ptr<NonceSet> HandshakeReplayProtector::SetOf(std::string_view userHash) {
  std::string key = userHash.empty() ? std::string("_") : std::string(userHash);
  std::lock_guard lk(mu_);
  auto& s = users_[key];
  if (!s) s = std::make_shared<NonceSet>();
  return s;
}

bool HandshakeReplayProtector::Allow(std::string_view userHash, const HelloNonce& nonce, WallTime now) {
  return SetOf(userHash)->Allow(now, kReplayWindow, nonce);
}

HandshakeReplayProtector& GlobalReplayProtector() {
  static auto* p = new HandshakeReplayProtector();  // process-wide, never freed
  return *p;
}

ReplayCheck GlobalReplayCheck() {
  return [](std::string_view user, WallTime now, const HelloNonce& nonce) {
    return GlobalReplayProtector().Allow(user, nonce, now);
  };
}

}  // namespace lunvo::transport::sudoku
