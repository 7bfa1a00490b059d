#pragma once
// Connection reuse for the XHTTP client: a list of shared HTTP transports ("entries"), one
// handed out for every new XHTTP connection, retired by use counts and age.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/xhttp/config.h"
#include "transport/xhttp/http.h"

namespace lunvo::transport::xhttp {

using TransportMaker = std::function<RoundTripperPtr()>;

class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
public:
  struct Entry {
    RoundTripperPtr transport;
    std::atomic<int32_t> openUsage{0}, leftRequests{0}, reuseCount{0};
    int32_t maxReuseTimes = 0;
    std::chrono::steady_clock::time_point unreusableAt{};  // zero: no limit
    std::atomic<bool> closed{false};
    bool usedUp(std::chrono::steady_clock::time_point now) const;
    void release(std::chrono::steady_clock::time_point now);
    void close();
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // None for no config; the resolution errors otherwise.
  static Result<std::shared_ptr<ReuseManager>> New(const std::optional<ReuseConfig>& cfg, TransportMaker maker,
                                                   Clock clock = nullptr);
  // A round tripper on a shared entry; its Close lets the entry go (once).
  RoundTripperPtr GetTransport();
  void Close();
  size_t EntryCountForTest() const;
  int64_t MaxConcurrency() const { return maxConcurrency_; }
  int64_t MaxConnections() const { return maxConnections_; }

private:
  ReuseManager() = default;
  void cleanupLocked(std::chrono::steady_clock::time_point now);
  bool shouldCreateLocked() const;
  std::shared_ptr<Entry> pickLocked() const;
  std::shared_ptr<Entry> newEntryLocked(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  int64_t maxConcurrency_ = 0, maxConnections_ = 0;
  Range cMaxReuseTimes_, hMaxRequestTimes_, hMaxReusableSecs_;
  TransportMaker maker_;
  Clock clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mu_
};
using ReuseManagerPtr = std::shared_ptr<ReuseManager>;

}  // namespace lunvo::transport::xhttp
