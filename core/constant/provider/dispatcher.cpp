/*
 * Publishes one process-wide dispatcher pointer to its readers. SetDispatcher stores it with
 * release order and CurrentDispatcher loads it with acquire order, so a thread that sees the
 * pointer also sees the object as built before the store. While the pointer is null, readers share
 * one empty instance.
 */
#include "constant/provider/dispatcher.h"

#include <atomic>

namespace lunvo::constant::provider {

namespace {

class emptyDispatcher final : public Dispatcher {
public:
  std::shared_ptr<const ProxyTable> Proxies() const override { return proxies_; }
  uint64_t RuleProvidersVersion() const override { return 0; }
  std::shared_ptr<const RuleProviderMap> RuleProviders() const override { return ruleProviders_; }
  std::shared_ptr<Tunnel> ProviderView() const override { return nullptr; }

private:
  // Allocated once and shared, so callers get a non-null, empty map.
  std::shared_ptr<const ProxyTable> proxies_ = std::make_shared<const ProxyTable>();
  std::shared_ptr<const RuleProviderMap> ruleProviders_ = std::make_shared<const RuleProviderMap>();
};

// Constant-initialised, so an install from another library's static initialiser finds it.
std::atomic<const Dispatcher*> installed{nullptr};

}  // namespace

const Dispatcher& CurrentDispatcher() {
  if (const Dispatcher* d = installed.load(std::memory_order_acquire)) return *d;
  static const auto* empty = new emptyDispatcher();  // never destroyed: read from io threads
  return *empty;
}

void SetDispatcher(const Dispatcher* d) { installed.store(d, std::memory_order_release); }

}  // namespace lunvo::constant::provider
