#include "manager/proxy_manager.h"

#include "platform/system_proxy.h"

namespace lunvo::app {

ProxyManager::ProxyManager(Selectors& selectors, ProxyPlatform* platform) : m_platform(platform) {
  std::weak_ptr<bool> alive = m_alive;
  selectors.proxyStateProvider.listen(
      [this, alive](const ProxyState&, const ProxyState& next) {
        if (!alive.expired()) { apply(next); }
      },
      true);
}

ProxyManager::~ProxyManager() = default;

void ProxyManager::apply(const ProxyState& state) {
  if (m_previous && *m_previous == state) { return; }
  m_previous = state;
  if (!m_platform) { return; }
  // Neither call is waited for: a desktop that cannot take the setting has said so in the log.
  if (state.isStart && state.systemProxy) {
    m_lastWasStop = false;
    m_platform->startProxy(state.port, state.bassDomain);
  } else if (!m_lastWasStop) {
    m_lastWasStop = true;
    m_platform->stopProxy();
  }
}

}  // namespace lunvo::app
