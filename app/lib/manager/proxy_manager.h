#pragma once
// Keeps the operating system's proxy setting in line with the run status and the system-proxy
// switch: pointed at the local mixed port while the proxy runs with the switch on, cleared
// otherwise. It fires once at start, so a setting left by an earlier run is cleared.
#include <memory>
#include <optional>

#include "state/selectors.h"

namespace lunvo::app {

class ProxyPlatform;

class ProxyManager {
public:
  // platform: none where the system proxy cannot be set; the manager then does nothing.
  ProxyManager(Selectors& selectors, ProxyPlatform* platform);
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

private:
  void apply(const ProxyState& state);

  ProxyPlatform* m_platform;
  std::optional<ProxyState> m_previous;
  bool m_lastWasStop = false;  // a second clear in a row tells the system nothing new
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app
