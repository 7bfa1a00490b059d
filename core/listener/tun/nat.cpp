/*
 * Two maps, flow to port and port to entry, are changed together under one mutex, so each can be
 * reached from the other. Lookup hands out ports and refreshes flows, Flow goes back from port to
 * flow, and Closing marks a flow for a shorter life. Entries leave only through Sweep, so ports
 * come free only when it is called.
 */
#include "listener/tun/nat.h"

#include "common/base/clock.h"

namespace lunvo::listener::tun {

Nat::Nat(uint16_t firstPort, uint16_t lastPort, std::chrono::seconds idle, std::chrono::seconds closing,
         std::chrono::seconds established)
    : first_(firstPort), last_(lastPort), next_(firstPort), idle_(idle), closing_(closing), established_(established) {}

std::optional<uint16_t> Nat::Lookup(const FlowKey& key, bool create) {
  std::lock_guard lock(mu_);
  const auto now = ProcessClock().Mono();
  if (auto it = byFlow_.find(key); it != byFlow_.end()) {
    auto& e = byPort_[it->second];
    e.last = now;
    // A new connection on the same addresses (a SYN) takes the flow back from closing.
    if (create) {
      e.closing = false;
    } else {
      e.established = true;
    }
    return it->second;
  }
  if (!create) return std::nullopt;
  const size_t ports = static_cast<size_t>(last_ - first_) + 1;
  for (size_t tries = 0; tries < ports; ++tries) {
    const uint16_t port = next_;
    // The search resumes after the last port tried, so a freed port is not reused at once; past
    // last_ it wraps to first_.
    next_ = next_ == last_ ? first_ : static_cast<uint16_t>(next_ + 1);
    if (byPort_.contains(port)) continue;
    byPort_[port] = {key, now, false};
    byFlow_[key] = port;
    return port;
  }
  return std::nullopt;
}

std::optional<FlowKey> Nat::Flow(uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  it->second.last = ProcessClock().Mono();
  return it->second.key;
}

void Nat::Closing(uint16_t port) {
  std::lock_guard lock(mu_);
  if (auto it = byPort_.find(port); it != byPort_.end()) it->second.closing = true;
}

void Nat::Sweep() {
  std::lock_guard lock(mu_);
  const auto now = ProcessClock().Mono();
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    // Closing outranks established, so an ended session gets the short limit.
    const auto limit = it->second.closing ? closing_ : it->second.established ? established_ : idle_;
    if (now - it->second.last >= limit) {
      // The key lives in the entry, so this erase must come first.
      byFlow_.erase(it->second.key);
      it = byPort_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Nat::Size() {
  std::lock_guard lock(mu_);
  return byPort_.size();
}

}  // namespace lunvo::listener::tun
