#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lunvo::helper {

// The newest lines of the cores' standard error (and start failures), kept in memory for the
// logs route. Bounded by count: at most kCapacity entries, the oldest dropped first. Entries
// survive core restarts and live as long as the process. Thread-safe.
class LogRing {
public:
  static constexpr std::size_t kCapacity = 100;

  // Stores `line` (given without a line end) followed by one LF as the newest entry.
  void Append(std::string_view line);
  // The entries, oldest first, each ending in LF.
  std::vector<std::string> Entries() const;
  // The body of the logs route: the entries, oldest first, joined with one LF between them.
  std::string Joined() const;

private:
  mutable std::mutex mu_;
  // A fixed ring, so appending never allocates slots past the capacity.
  std::array<std::string, kCapacity> slots_;  // guarded by mu_
  std::size_t head_ = 0;                      // oldest entry; guarded by mu_
  std::size_t size_ = 0;                      // guarded by mu_
};

}  // namespace lunvo::helper
