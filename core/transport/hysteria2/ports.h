#pragma once
// The server port list of port hopping and the interval between hops.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::hysteria2 {

// "443", "20000-20002/443" or "1000-2000,3000": every port of every range, in the order written,
// duplicates kept (a port written twice is drawn twice as often). Empty or "*" is no list. The
// range parser's errors pass unchanged ("invalid range: %s", at most 28 parts).
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

struct HopInterval {
  std::chrono::seconds min;
  std::chrono::seconds max;
};
// "a" or "a-b" whole seconds (ends in either order; empty: 0). The smallest interval is the lower
// end, with 0 meaning 30 s and 1 to 4 raised to 5 s; the largest is the upper end, at least the
// smallest.
Result<HopInterval> ParseHopInterval(std::string_view text);

}  // namespace lunvo::transport::hysteria2
