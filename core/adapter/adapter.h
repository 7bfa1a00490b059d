#pragma once
// The Proxy every adapter is kept in: the adapter plus its health (an alive flag and the last
// ten delay results, overall and per test URL) and the URL test that measures it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "common/xsync/map.h"
#include "constant/adapter.h"

namespace lunvo::adapter {

// The general setting "unified-delay": measure only a second request on the open connection.
std::atomic<bool>& UnifiedDelay();

// Called after every URL test with (URL, proxy name, delay; 0 for a failure). Installed once by
// the control plane.
using DelayHookFunc = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetDelayHook(DelayHookFunc hook);

inline constexpr size_t kDelayHistorySize = 10;

class Proxy final : public constant::Proxy {
public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  Task<Result<uint16_t>> URLTest(Context ctx, std::string url, common::utils::IntRanges<uint16_t> expected) override;
  bool Alive() const { return alive_.load(); }

  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  // The adapter's JSON with the health and setting keys set over it, keys in byte order.
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

private:
  struct History {
    mutable std::mutex mu;
    // Oldest first, at most kDelayHistorySize. A vector allocates nothing until the first test
    // (a deque allocates half a kilobyte for every proxy, tested or not).
    std::vector<constant::DelayHistory> items;
    void put(constant::DelayHistory h);
    std::vector<constant::DelayHistory> copy() const;
  };
  struct State {
    std::atomic<bool> alive{true};
    History history;
  };
  void record(const std::string& url, bool alive, bool satisfied, uint16_t delay);

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  History history_;
  common::xsync::Map<std::string, std::shared_ptr<State>> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// Milliseconds as a delay: a value that does not fit is 65534, slower than any measured delay
// (65535 means unknown).
uint16_t DelayFromMillis(int64_t ms);

}  // namespace lunvo::adapter
