#pragma once
// Fetcher: gets a provider's content from its vehicle, parses it, keeps the local copy and
// refreshes it (a pull loop for downloads, a file watch for local files), handing every new
// version to its owner. Change detection is by MD5 of the whole content: unchanged content is
// neither parsed nor written, only touched.
//
// Loads are serialised by one mutex and run on the blocking pool (they parse and write files);
// onUpdate runs there too, while the mutex is held.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "component/ca/file_watcher.h"
#include "component/resource/vehicle.h"
#include "component/slowdown/slowdown.h"
#include "log/log.h"

namespace lunvo::component::resource {

// Waits d or until stop ends; false when stopped. Tests replace it to drive time by hand.
using WaitFunc = std::function<Task<bool>(Duration d, Context stop)>;
Task<bool> DefaultWait(Duration d, Context stop);

template <typename T>
class Fetcher : public std::enable_shared_from_this<Fetcher<T>> {
public:
  using Parser = std::function<Result<T>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const T&)>;

  struct UpdateResult {
    std::optional<T> content;  // absent when unchanged
    bool same = false;
  };

  static std::shared_ptr<Fetcher> New(std::string name, Duration interval, constant::provider::VehiclePtr vehicle,
                                      Parser parser, OnUpdate onUpdate, WaitFunc wait = DefaultWait) {
    return std::shared_ptr<Fetcher>(
        new Fetcher(std::move(name), interval, std::move(vehicle), std::move(parser), std::move(onUpdate),
                    std::move(wait)));
  }

  ~Fetcher() { Close(); }

  const std::string& Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  const constant::provider::VehiclePtr& Vehicle() const { return vehicle_; }
  WallTime UpdatedAt() const { return WallTime(WallTime::duration(updatedAt_.load())); }
  common::utils::HashType Hash() const {
    std::lock_guard lk(mu_);
    return hash_;
  }
  const slowdown::Backoff& Backoff() const { return backoff_; }

  // The cached copy when it parses (however old), else a fresh Update; then starts the
  // refresh. A copy older than the interval is refreshed at once by the pull loop.
  Task<Result<T>> Initial() {
    auto self = this->shared_from_this();
    std::string path = vehicle_->Path();
    auto readCopy = [path]() { return readStoredCopy(path); };
    auto copy = co_await RunBlocking(std::move(readCopy));
    if (copy) {
      auto h = common::utils::MakeHash(std::span<const uint8_t>(copy->first));
      auto loaded = co_await loadAsync(std::move(copy->first), h, false);
      setUpdatedAt(copy->second);
      if (loaded && loaded->content) {
        const bool forced = interval_ < ProcessClock().Wall() - copy->second;
        if (auto s = startPullLoop(forced); !s) co_return Fail(s.error());
        co_return std::move(*loaded->content);
      }
    }
    auto u = co_await Update();
    if (auto s = startPullLoop(false); !s) co_return Fail(s.error());
    if (!u) co_return Fail(u.error());
    if (!u->content) co_return Fail("content unchanged but none loaded");
    co_return std::move(*u->content);
  }

  Task<Result<UpdateResult>> Update() {
    auto self = this->shared_from_this();
    // Content handed over while the read was out (a side update) is newer than what the read
    // may bring back; such a read is dropped, never applied over it.
    const uint64_t handedOverBefore = handedOver_.load();
    auto r = co_await vehicle_->Read(stop_, Hash());
    if (!r) {
      backoff_.AddAttempt();
      co_return Fail(r.error());
    }
    const bool write = vehicle_->Type() != constant::provider::VehicleType::File;
    co_return co_await loadAsync(std::move(r->first), r->second, write, handedOverBefore);
  }

  // Content handed over by the control plane: stored whatever the vehicle.
  Task<Result<UpdateResult>> SideUpdate(std::vector<uint8_t> data) {
    auto h = common::utils::MakeHash(std::span<const uint8_t>(data));
    co_return co_await loadAsync(std::move(data), h, true);
  }

  void Close() {
    stopCancel_();
    std::unique_ptr<ca::FileWatcher> w;
    {
      std::lock_guard lk(watchMu_);
      w = std::move(watcher_);
    }
  }

  // The synchronous load; the blocking pool runs it. readFrom is given for content that a
  // vehicle read brought: the count of handed-over contents seen before the read began. One
  // applied since then makes buf stale.
  Result<UpdateResult> loadBuf(std::optional<std::vector<uint8_t>> buf, common::utils::HashType h, bool write,
                               std::optional<uint64_t> readFrom = std::nullopt) {
    std::lock_guard lk(loadMu_);
    // A closed fetcher applies nothing: a pull still out when it closed would otherwise write
    // its copy over whatever took its place, and call back into an owner that has let it go.
    if (auto e = stop_.Err()) return Fail(e);
    if (readFrom && *readFrom != handedOver_.load()) return UpdateResult{std::nullopt, true};
    const WallTime now = ProcessClock().Wall();
    if (h == Hash()) {
      if (write) touchFile(vehicle_->Path(), now);
      setUpdatedAt(now);
      backoff_.Reset();
      return UpdateResult{std::nullopt, true};
    }
    if (!buf) return UpdateResult{std::nullopt, true};
    auto parsed = parser_(std::span<const uint8_t>(*buf));
    if (!parsed) {
      backoff_.AddAttempt();
      return Fail(parsed.error());
    }
    backoff_.Reset();
    if (write) {
      if (auto w = vehicle_->Write(std::span<const uint8_t>(*buf)); !w) return Fail(w.error());
    }
    setUpdatedAt(now);
    {
      std::lock_guard hl(mu_);
      hash_ = h;
    }
    if (!readFrom) ++handedOver_;
    if (onUpdate_) onUpdate_(*parsed);
    return UpdateResult{std::move(*parsed), false};
  }

private:
  Fetcher(std::string name, Duration interval, constant::provider::VehiclePtr vehicle, Parser parser,
          OnUpdate onUpdate, WaitFunc wait)
      : name_(std::move(name)), vehicle_(std::move(vehicle)), parser_(std::move(parser)),
        onUpdate_(std::move(onUpdate)), interval_(interval), wait_(std::move(wait)) {
    std::tie(stop_, stopCancel_) = Context::WithCancel(Context::Background());
    const Duration tenSeconds = std::chrono::seconds(10);
    backoff_.Factor = 2.0;
    backoff_.Jitter = false;
    backoff_.Min = std::min(interval_, tenSeconds);
    backoff_.Max = interval_;
  }

  static void touchFile(const std::string& path, WallTime now) { touchStoredCopy(path, now); }

  void setUpdatedAt(WallTime t) { updatedAt_.store(t.time_since_epoch().count()); }

  Task<Result<UpdateResult>> loadAsync(std::vector<uint8_t> buf, common::utils::HashType h, bool write,
                                       std::optional<uint64_t> readFrom = std::nullopt) {
    auto self = this->shared_from_this();
    auto job = [self, b = std::move(buf), h, write, readFrom]() mutable {
      return self->loadBuf(std::move(b), h, write, readFrom);
    };
    co_return co_await RunBlocking(std::move(job));
  }

  // A background pull (the pull loop's, or the file watcher's): it holds the fetcher for its
  // whole run, since its starter may drop the last other reference while it is out.
  static Task<void> updateWithLog(std::shared_ptr<Fetcher> self) {
    auto r = co_await self->Update();
    if (!r) {
      if (self->stop_.IsDone()) co_return;  // closed meanwhile: nothing to report
      log::Warnln("[Provider] {} pull error: {}", self->name_, r.error().message());
    } else if (r->same) {
      log::Debugln("[Provider] {}'s content doesn't change", self->name_);
    } else {
      log::Infoln("[Provider] {}'s content update", self->name_);
    }
  }

  Duration backoffLimit(Duration d) const {
    if (backoff_.Attempt() > 0) d = std::min(d, backoff_.ForAttempt(backoff_.Attempt()));
    return d;
  }

  static Task<void> pullLoop(std::shared_ptr<Fetcher> self, bool forced) {
    const Duration age = ProcessClock().Wall() - self->UpdatedAt();
    if (forced) {
      log::Warnln("[Provider] {} not updated for a long time, force refresh", self->name_);
      co_await updateWithLog(self);
    }
    Duration wait = self->backoffLimit(std::min(self->interval_, self->interval_ - age));
    for (;;) {
      if (self->stop_.IsDone()) co_return;
      const bool fired = co_await self->wait_(wait, self->stop_);
      if (!fired || self->stop_.IsDone()) co_return;
      co_await updateWithLog(self);
      wait = self->backoffLimit(self->interval_);
    }
  }

  Result<void> startPullLoop(bool forced) {
    if (vehicle_->Type() == constant::provider::VehicleType::File) {
      std::weak_ptr<Fetcher> weak = this->shared_from_this();
      auto onChange = [weak]() {
        if (auto self = weak.lock()) {
          asio::co_spawn(DefaultRuntime().executor(), updateWithLog(std::move(self)), logOnError);
        }
      };
      auto w = ca::FileWatcher::Start({vehicle_->Path()}, std::move(onChange));
      if (!w) return Fail(w.error());
      std::lock_guard lk(watchMu_);
      watcher_ = std::move(*w);
      return {};
    }
    if (interval_ > Duration::zero()) {
      asio::co_spawn(DefaultRuntime().executor(), pullLoop(this->shared_from_this(), forced), logOnError);
    }
    return {};
  }

  const std::string name_;
  const constant::provider::VehiclePtr vehicle_;
  const Parser parser_;
  const OnUpdate onUpdate_;
  const Duration interval_;
  const WaitFunc wait_;
  Context stop_;
  Context::CancelFunc stopCancel_;
  std::atomic<int64_t> updatedAt_{0};
  mutable std::mutex mu_;
  common::utils::HashType hash_;  // guarded by mu_
  std::mutex loadMu_;
  slowdown::Backoff backoff_;
  std::atomic<uint64_t> handedOver_{0};  // contents applied not from a vehicle read; under loadMu_
  std::mutex watchMu_;
  std::unique_ptr<ca::FileWatcher> watcher_;  // guarded by watchMu_
};

}  // namespace lunvo::component::resource
