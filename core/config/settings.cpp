#include "config/settings.h"

#include <mutex>

namespace lunvo::config {
namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
DefaultSettings& Slot() {
  static DefaultSettings s;
  return s;
}
}  // namespace

DefaultSettings GetDefaultSettings() {
  std::lock_guard lk(Mu());
  return Slot();
}

void SetDefaultSettings(DefaultSettings s) {
  std::lock_guard lk(Mu());
  Slot() = std::move(s);
}

}  // namespace lunvo::config
