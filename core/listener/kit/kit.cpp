#include "listener/kit/kit.h"

#include <algorithm>

namespace lunvo::listener::kit {

std::chrono::milliseconds ErrorBackoff::Next() {
  using namespace std::chrono_literals;
  delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1000ms);
  return delay_;
}

}  // namespace lunvo::listener::kit
