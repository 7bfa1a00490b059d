#pragma once
// What the listeners' accept and receive loops share beyond the inbound toolkit: the pause
// between repeated socket errors.

#include <chrono>

namespace lunvo::listener::kit {

// Back-off between repeated accept or receive errors (descriptor exhaustion and the like): 5 ms
// doubling up to 1 s, reset by a success, so a failing socket does not spin a thread.
class ErrorBackoff {
public:
  std::chrono::milliseconds Next();
  void Reset() { delay_ = std::chrono::milliseconds(0); }

private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace lunvo::listener::kit
