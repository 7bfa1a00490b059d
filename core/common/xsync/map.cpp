#include "common/xsync/map.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace lunvo::common::xsync {

namespace {
// The smaller of the processors this process may run on and the machine's processor count.
int parallelism() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0 && (n == 0 || allowed < n)) n = allowed;
  }
  return std::max(n, 1);
}
}  // namespace

int32_t MaxResizeHelpers() {
  static const int32_t helpers = std::clamp(parallelism() - 1, 1, 31);
  return helpers;
}

}  // namespace lunvo::common::xsync
