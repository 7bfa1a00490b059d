#pragma once
// The dispatcher as the packages below it see it: its proxy table, its rule providers with a
// number that changes at every apply, and its view for providers. Proxy dialers, groups and
// RULE-SET rules read it here; the dispatcher (tunnel), above them, implements it and installs
// itself when its code is part of the program, so nothing below it links it. Until one is
// installed, the dispatcher seen here is empty.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "constant/adapter.h"
#include "constant/provider/provider.h"

namespace lunvo::constant::provider {

using ProxyTable = std::map<std::string, ProxyPtr>;
using RuleProviderMap = std::map<std::string, RuleProviderPtr>;

class Dispatcher {
public:
  virtual ~Dispatcher() = default;
  // The installed proxies by name (not the providers' ones).
  virtual std::shared_ptr<const ProxyTable> Proxies() const = 0;
  // Changes after every install of rule providers, so a reader on a hot path can keep the map
  // it read and reload it only when the number moves.
  virtual uint64_t RuleProvidersVersion() const = 0;
  virtual std::shared_ptr<const RuleProviderMap> RuleProviders() const = 0;
  // The dispatcher's view for providers; null when none is installed.
  virtual std::shared_ptr<Tunnel> ProviderView() const = 0;
};

// The installed dispatcher, or an empty one. Safe from any thread.
const Dispatcher& CurrentDispatcher();
// d must live for the rest of the process (readers keep no reference).
void SetDispatcher(const Dispatcher* d);

}  // namespace lunvo::constant::provider
