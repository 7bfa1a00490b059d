#include "common/replay/window.h"

namespace lunvo::common::replay {

bool WindowFilter::Check(std::span<const uint8_t> key, int64_t now) {
  std::string k(reinterpret_cast<const char*>(key.data()), key.size());
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    rotated_ = now;
  } else if (now < rotated_) {
    rotated_ = now;
  } else if (now - rotated_ >= keep_) {
    // Every key of the current generation came before rotated_ + keep_: as the older one it
    // stays at least until keep_ after that.
    old_ = std::move(cur_);
    cur_.clear();
    // After a quiet spell of two generations nothing held is still inside the window.
    if (now - rotated_ >= 2 * keep_) old_.clear();
    rotated_ = now;
  }
  if (old_.contains(k)) return false;
  return cur_.insert(std::move(k)).second;
}

size_t WindowFilter::Size() {
  std::lock_guard lock(mu_);
  return cur_.size() + old_.size();
}

}  // namespace lunvo::common::replay
