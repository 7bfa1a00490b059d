/*
 * Limits failed-login warnings to one line per source per window and reports how many were held
 * back. The public methods reduce a source to text, then admit looks it up, under one mutex, in a
 * recency list indexed by a map of list iterators.
 */
#include "listener/kit/auth_log.h"

#include <fmt/format.h>

#include "log/log.h"

namespace lunvo::listener::kit {

FailedAuthLog::FailedAuthLog(std::shared_ptr<const Clock> clock, size_t capacity)
    : clock_(std::move(clock)), capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<std::string> FailedAuthLog::Admit(const IpAddr& source, std::string_view line) {
  return admit(source.Unmap().String(), line);
}

void FailedAuthLog::Warn(const Addr& source, std::string_view line) {
  auto out = source.IsIp() ? Admit(source.Ip(), line) : admit(source.String(), line);
  if (out) log::Warnln("{}", *out);
}

size_t FailedAuthLog::Sources() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

std::optional<std::string> FailedAuthLog::admit(std::string source, std::string_view line) {
  const MonoTime now = clock_ ? clock_->Mono() : ProcessClock().Mono();
  std::lock_guard lk(mu_);
  auto it = bySource_.find(source);
  if (it == bySource_.end()) {
    if (lru_.size() >= capacity_) {
      // The map entry goes first because its key is read from the list node that pop_back
      // destroys.
      bySource_.erase(lru_.back().source);
      lru_.pop_back();
    }
    lru_.push_front(Entry{source, now, 0});
    bySource_.emplace(std::move(source), lru_.begin());
    return std::string(line);
  }
  // Splicing relinks the node without copying it, so the iterator kept in bySource_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  Entry& e = *it->second;
  if (now - e.windowStart < kFailedAuthLogWindow) {
    ++e.held;
    return std::nullopt;
  }
  const uint64_t held = e.held;
  e.windowStart = now;
  e.held = 0;
  if (held == 0) return std::string(line);
  return fmt::format("{} ({} more from {} in the last {}s)", line, held, e.source, kFailedAuthLogWindow.count());
}

}  // namespace lunvo::listener::kit
