#pragma once
// The receive counter window: a counter is accepted once, and not when it is older than the
// window. Marking happens only after the message authenticated.

#include <array>
#include <cstdint>

namespace lunvo::transport::wireguard {

class ReplayWindow {
public:
  static constexpr uint64_t kWindow = 2048 - 64;
  // True when counter is new and inside the window; then it is marked as seen.
  bool Accept(uint64_t counter);

private:
  static constexpr std::size_t kWords = 2048 / 64;
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace lunvo::transport::wireguard
