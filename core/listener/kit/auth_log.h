#pragma once
// The warning a server logs for a failed authentication, held to one line per source address
// per window: a prober or a scanner sending thousands of bad handshakes gets one line and a
// count, not a line each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/base/addr.h"
#include "common/base/clock.h"

namespace lunvo::listener::kit {

// One line per source per this window.
inline constexpr std::chrono::seconds kFailedAuthLogWindow{10};
// Sources remembered at once; past it the one heard from least recently is forgotten.
inline constexpr size_t kFailedAuthLogSources = 4096;

class FailedAuthLog {
public:
  // clock: none reads the process clock on every call.
  explicit FailedAuthLog(std::shared_ptr<const Clock> clock = nullptr, size_t capacity = kFailedAuthLogSources);

  // The line to log for a failure from source now, or none while source's window runs: the
  // first failure of a window gives line as it is; when failures were held back in the window
  // before, line + " (N more from <source> in the last 10s)". Safe from any thread.
  std::optional<std::string> Admit(const IpAddr& source, std::string_view line);
  // Admit's line, if any, at warning level. A source without an IP address has a window of its
  // own under its text.
  void Warn(const Addr& source, std::string_view line);

  size_t Sources() const;

private:
  struct Entry {
    std::string source;
    MonoTime windowStart;
    uint64_t held = 0;
  };
  std::optional<std::string> admit(std::string source, std::string_view line);

  std::shared_ptr<const Clock> clock_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // guarded by mu_; most recently heard first
  std::unordered_map<std::string, std::list<Entry>::iterator> bySource_;  // guarded by mu_
};

}  // namespace lunvo::listener::kit
