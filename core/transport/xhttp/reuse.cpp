/*
 * Shares transports among callers. GetTransport wraps an entry, existing or new, in a
 * ReuseTransport, whose Close gives the use back through Entry::release. Limits drawn from the
 * settings decide when an entry takes no more callers; its transport is closed once the last one
 * has left, by release or by the next cleanupLocked. mu_ guards the entry list, but release runs
 * without it.
 */
#include "transport/xhttp/reuse.h"

namespace lunvo::transport::xhttp {

namespace {

constexpr int32_t kUnlimitedRequests = 1073741823;

class ReuseTransport final : public RoundTripper {
public:
  ReuseTransport(std::shared_ptr<ReuseManager::Entry> e, ReuseManager::Clock clock)
      : e_(std::move(e)), clock_(std::move(clock)) {}
  // A wrapper dropped without Close still gives its use back.
  ~ReuseTransport() override { Close(); }
  Task<Result<Response>> RoundTrip(Context ctx, Request req) override { return e_->transport->RoundTrip(ctx, std::move(req)); }
  void Close() override {
    // One wrapper gives back one use, however often Close runs, the destructor's call included.
    if (removed_.exchange(true)) return;
    e_->release(clock_ ? clock_() : std::chrono::steady_clock::now());
  }

private:
  std::shared_ptr<ReuseManager::Entry> e_;
  ReuseManager::Clock clock_;
  std::atomic<bool> removed_{false};
};

}  // namespace

// A default time point in unreusableAt means no expiry, and maxReuseTimes of 0 means no reuse
// limit.
bool ReuseManager::Entry::usedUp(std::chrono::steady_clock::time_point now) const {
  return leftRequests <= 0 || (maxReuseTimes > 0 && reuseCount >= maxReuseTimes) ||
         (unreusableAt != std::chrono::steady_clock::time_point{} && now >= unreusableAt);
}

void ReuseManager::Entry::release(std::chrono::steady_clock::time_point now) {
  int32_t left = --openUsage;
  if (left < 0) {
    openUsage = 0;
    left = 0;
  }
  // A used-up entry stays open while others still use it; the last one out closes it.
  if (left == 0 && usedUp(now)) close();
}

void ReuseManager::Entry::close() {
  if (closed.exchange(true)) return;
  transport->Close();
}

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::optional<ReuseConfig>& cfg, TransportMaker maker,
                                                        Clock clock) {
  // No settings is a success holding a null manager, so callers must test the pointer as well as
  // the result.
  if (!cfg) return std::shared_ptr<ReuseManager>();
  auto m = cfg->ResolveManagerConfig();
  if (!m) return Fail(m.error());
  auto e = cfg->ResolveEntryConfig();
  if (!e) return Fail(e.error());
  auto self = std::shared_ptr<ReuseManager>(new ReuseManager());
  // These two are drawn once for the manager's lifetime. The ranges below are kept and drawn anew
  // for each entry.
  self->maxConcurrency_ = m->MaxConcurrency.Rand();
  self->maxConnections_ = m->MaxConnections.Rand();
  self->cMaxReuseTimes_ = e->CMaxReuseTimes;
  self->hMaxRequestTimes_ = e->HMaxRequestTimes;
  self->hMaxReusableSecs_ = e->HMaxReusableSecs;
  self->maker_ = std::move(maker);
  self->clock_ = std::move(clock);
  return self;
}

// The caller holds mu_. Expired entries still in use are kept in the list, as closing them would
// cut off their callers.
void ReuseManager::cleanupLocked(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Entry>> kept;
  for (auto& e : entries_) {
    if (e->closed) continue;
    const bool expired = e->unreusableAt != std::chrono::steady_clock::time_point{} && now >= e->unreusableAt;
    if (e->openUsage == 0 && (e->leftRequests <= 0 || expired)) {
      e->close();
      continue;
    }
    kept.push_back(e);
  }
  entries_ = std::move(kept);
}

// With maxConnections_ at 4, callers get new entries until four exist, and only then is sharing
// tried. With 0, sharing is tried as soon as there is one entry.
bool ReuseManager::shouldCreateLocked() const {
  if (entries_.empty()) return true;
  return maxConnections_ > 0 && static_cast<int64_t>(entries_.size()) < maxConnections_;
}

// Picks the entry with the fewest open uses, the earlier one on a tie: uses of 3, 1 and 1 give the
// second. Null makes GetTransport create an entry, even beyond maxConnections_.
std::shared_ptr<ReuseManager::Entry> ReuseManager::pickLocked() const {
  std::shared_ptr<Entry> best;
  for (const auto& e : entries_) {
    if (e->closed || e->leftRequests <= 0) continue;
    if (e->maxReuseTimes > 0 && e->reuseCount >= e->maxReuseTimes) continue;
    if (maxConcurrency_ > 0 && e->openUsage >= maxConcurrency_) continue;
    if (!best || e->openUsage < best->openUsage) best = e;
  }
  return best;
}

std::shared_ptr<ReuseManager::Entry> ReuseManager::newEntryLocked(std::chrono::steady_clock::time_point now) {
  auto e = std::make_shared<Entry>();
  e->transport = maker_();
  e->leftRequests = hMaxRequestTimes_.Max < 1 ? kUnlimitedRequests : static_cast<int32_t>(hMaxRequestTimes_.Rand());
  if (hMaxReusableSecs_.Max > 0) e->unreusableAt = now + std::chrono::seconds(hMaxReusableSecs_.Rand());
  if (cMaxReuseTimes_.Max > 0) e->maxReuseTimes = static_cast<int32_t>(cMaxReuseTimes_.Rand());
  entries_.push_back(e);
  return e;
}

RoundTripperPtr ReuseManager::GetTransport() {
  std::lock_guard lk(mu_);
  const auto t = now();
  cleanupLocked(t);
  std::shared_ptr<Entry> e;
  if (!shouldCreateLocked()) {
    e = pickLocked();
    // The first caller is not a reuse, so a maxReuseTimes of 2 lets an entry serve three callers.
    if (e) ++e->reuseCount;
  }
  if (!e) e = newEntryLocked(t);
  ++e->openUsage;
  // Counted once for each transport handed out, not for each RoundTrip.
  if (e->leftRequests > 0) --e->leftRequests;
  return std::make_shared<ReuseTransport>(e, clock_);
}

// Entries in use are closed too. Their wrappers still hold them, and a later release finds closed
// set and does not close the transport again.
void ReuseManager::Close() {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e->close();
  entries_.clear();
}

size_t ReuseManager::EntryCountForTest() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace lunvo::transport::xhttp
