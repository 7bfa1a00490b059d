/*
 * Moves queued changes to the backing in batches: Set fills a map and posts a Flush, which swaps
 * the map out and writes it. Where both locks are needed, flush_mu_ is taken before mu_, and mu_
 * is never held during a backing call, so Set does not wait on a write.
 */
#include "component/fakeip/write_behind.h"

#include <boost/asio/post.hpp>

#include "log/log.h"

namespace lunvo::component::fakeip {

void WriteBehind::Set(std::string key, std::optional<std::string> value) {
  std::lock_guard lk(mu_);
  auto it = queued_.find(key);
  if (it != queued_.end()) {
    // Replacing a waiting key adds no entry, so it is allowed at the limit too.
    it->second = std::move(value);
  } else if (queued_.size() >= limit_) {
    ++left_out_;
    return;
  } else {
    queued_.emplace(std::move(key), std::move(value));
  }
  if (scheduled_) return;
  scheduled_ = true;
  // The posted task shares ownership, so the object must be held by a shared_ptr.
  boost::asio::post(pool_, [self = shared_from_this()] { (void)self->Flush(); });
}

Result<void> WriteBehind::Flush() {
  std::lock_guard flk(flush_mu_);
  Changes batch;
  size_t left_out = 0;
  {
    std::lock_guard lk(mu_);
    batch.swap(queued_);
    // Reset together with the swap, so a later Set posts its own flush.
    scheduled_ = false;
    std::swap(left_out, left_out_);
    in_flight_ = batch.size();
  }
  if (left_out > 0) {
    log::Warnln("[FakeIP] {} changes were not written to the cache file: more than {} were waiting", left_out,
                limit_);
  }
  if (batch.empty()) return {};
  auto r = backing_->Write(batch);
  if (r) {
    std::lock_guard lk(mu_);
    in_flight_ = 0;
    return r;
  }
  log::Warnln("[FakeIP] write {} changes to the cache file failed: {}", batch.size(), r.error().message());
  std::lock_guard lk(mu_);
  in_flight_ = 0;
  // Changes made since the batch was taken are newer: they stay.
  for (auto& [key, value] : batch) queued_.try_emplace(key, std::move(value));
  return r;
}

Result<void> WriteBehind::Drop(const std::function<void()>& cleared) {
  std::lock_guard flk(flush_mu_);
  if (auto r = backing_->Drop(); !r) return r;
  cleared();
  return {};
}

void WriteBehind::ForgetQueued() {
  std::lock_guard lk(mu_);
  queued_.clear();
  left_out_ = 0;
}

size_t WriteBehind::Queued() const {
  std::lock_guard lk(mu_);
  return queued_.size() + in_flight_;
}

}  // namespace lunvo::component::fakeip
