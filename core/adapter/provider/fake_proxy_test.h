/*
 * Stands in for a real proxy in tests, answering from values the test has set and opening no
 * connections. Liveness and delay come from a per-URL entry, or from the SetAll values where a URL
 * has none. URL tests and dials are recorded on each fake, while the counters of running tests are
 * shared by all fakes in the process, so they measure concurrency across a whole group.
 */
#pragma once
// A scripted proxy for provider and group tests: liveness and delay per test URL are set by the
// test, every URL test and dial is recorded, and the number of URL tests running at once is
// tracked. Test-only.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/async.h"
#include "constant/adapter.h"

namespace lunvo::adapter::testing {

class FakeProxy final : public constant::Proxy, public std::enable_shared_from_this<FakeProxy> {
public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Shadowsocks)
      : name_(std::move(name)), type_(type) {}

  // Alive with that delay for url (a delay of 0 marks it dead).
  void Set(const std::string& url, bool alive, uint16_t delay = 100) {
    std::lock_guard lk(mu_);
    // This entry overrides the SetAll values for its URL until the next SetAll.
    state_[url] = {alive, delay};
  }
  void SetAll(bool alive, uint16_t delay = 100) {
    std::lock_guard lk(mu_);
    allAlive_ = alive;
    allDelay_ = delay;
    // Drops the per-URL entries, so that the new values apply to every URL.
    state_.clear();
  }
  // How URL tests end: the test's own delay, or a failure.
  void SetTestResult(bool ok) { testOk_ = ok; }
  // URLTest reads this without the lock, so set it before tests are started.
  void SetTestDuration(std::chrono::milliseconds d) { testDuration_ = d; }
  void SetDialError(std::string text) {
    std::lock_guard lk(mu_);
    dialError_ = std::move(text);
  }

  std::vector<std::string> TestedUrls() const {
    std::lock_guard lk(mu_);
    return tested_;
  }
  int Dials() const { return dials_.load(); }
  // Function-local statics in an inline member give one counter for all files that include this
  // header.
  static std::atomic<int>& Running() {
    static std::atomic<int> n{0};
    return n;
  }
  // The class only ever raises this value. A test that measures concurrency has to reset it first,
  // or it sees the peak of earlier tests in the same process.
  static std::atomic<int>& MaxRunning() {
    static std::atomic<int> n{0};
    return n;
  }

  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string& url) const override {
    std::lock_guard lk(mu_);
    auto it = state_.find(url);
    return it == state_.end() ? allAlive_ : it->second.first;
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // A dead URL reports 65535 whatever delay is stored for it, so it ranks behind the live ones
  // when delays are compared.
  uint16_t LastDelayForTestUrl(const std::string& url) const override {
    std::lock_guard lk(mu_);
    auto it = state_.find(url);
    bool alive = it == state_.end() ? allAlive_ : it->second.first;
    uint16_t d = it == state_.end() ? allDelay_ : it->second.second;
    return alive ? d : 65535;
  }
  Task<Result<uint16_t>> URLTest(Context, std::string url, common::utils::IntRanges<uint16_t>) override {
    {
      // The lock ends with this block, so it is not held across the co_await below.
      std::lock_guard lk(mu_);
      tested_.push_back(url);
    }
    const int now = ++Running();
    int seen = MaxRunning().load();
    // Raises the peak without a lock. With a peak of 2 and now = 3 it stores 3; if another test
    // stored 4 first, the failed exchange loads 4 into seen and the loop ends.
    while (now > seen && !MaxRunning().compare_exchange_weak(seen, now)) {
    }
    // The test counts as running while it sleeps. With a duration of 0 it finishes without
    // suspending, so tests on a single thread do not overlap.
    if (testDuration_.count() > 0) co_await Sleep(testDuration_);
    --Running();
    if (!testOk_) co_return Fail("test failed");
    // The result is a fixed 100; the delays given to Set and SetAll show only in
    // LastDelayForTestUrl.
    co_return uint16_t(100);
  }

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  // Counts the attempt and then fails in every case. SetDialError changes only the text, and an
  // empty text brings back the default one.
  Task<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
    ++dials_;
    std::string err;
    {
      std::lock_guard lk(mu_);
      err = dialError_;
    }
    co_return Fail(err.empty() ? std::string("fake proxy does not connect") : err);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr) override {
    co_return Fail("fake proxy does not listen");
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override {
    return nlohmann::ordered_json{{"name", name_}};
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  void SetUDP(bool u) { udp_ = u; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

private:
  const std::string name_;
  const constant::AdapterType type_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<bool, uint16_t>> state_;  // guarded by mu_
  // Used, with allDelay_, for URLs that have no entry in state_; both are accessed under mu_ as
  // well.
  bool allAlive_ = true;
  uint16_t allDelay_ = 100;
  std::vector<std::string> tested_;  // guarded by mu_
  std::string dialError_;            // guarded by mu_
  std::atomic<bool> testOk_{true};
  std::chrono::milliseconds testDuration_{0};
  std::atomic<int> dials_{0};
  bool udp_ = true;
};

// Creates the fake under a shared_ptr, which shared_from_this needs and which lets it go into a
// list of ProxyPtr.
inline std::shared_ptr<FakeProxy> Fake(std::string name,
                                       constant::AdapterType type = constant::AdapterType::Shadowsocks) {
  return std::make_shared<FakeProxy>(std::move(name), type);
}

}  // namespace lunvo::adapter::testing
