/*
 * Stores lines in a circular array: the oldest is at head_, and the next free slot is size_ places
 * further, modulo the capacity.
 */
#include "log_ring.h"

namespace lunvo::helper {

void LogRing::Append(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line);
  entry.push_back('\n');
  std::lock_guard lock(mu_);
  if (size_ == kCapacity) {
    // When full, the oldest slot is the one to overwrite, and its successor becomes the oldest.
    slots_[head_] = std::move(entry);
    head_ = (head_ + 1) % kCapacity;
    return;
  }
  slots_[(head_ + size_) % kCapacity] = std::move(entry);
  ++size_;
}

std::vector<std::string> LogRing::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    out.push_back(slots_[(head_ + i) % kCapacity]);
  }
  return out;
}

std::string LogRing::Joined() const {
  // Entries locks mu_ itself, and a std::mutex must not be locked twice by one thread.
  const auto entries = Entries();
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) {
      out.push_back('\n');
    }
    out += entries[i];
  }
  return out;
}

}  // namespace lunvo::helper
