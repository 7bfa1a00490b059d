/*
 * Forwards the requests of the proxies screen to three objects: the controller for groups, choices
 * and stored delays, the core for running a delay test, and the global state for notices and
 * texts. It holds them by reference and keeps nothing else, so they must outlive it.
 */
#include "views/proxy_actions.h"

#include "bridge/tarvo_core.h"
#include "controller/app_controller.h"
#include "state/global_state.h"

namespace lunvo::app::views {

std::vector<Group> ControllerProxyActions::currentGroups() const { return m_controller.getCurrentGroups(); }
void ControllerProxyActions::updateCurrentGroupName(const std::string& groupName) {
  m_controller.updateCurrentGroupName(groupName);
}
std::vector<Proxy> ControllerProxyActions::sortProxies(const std::vector<Proxy>& proxies,
                                                       const std::optional<std::string>& testUrl) {
  return m_controller.getSortProxies(proxies, testUrl);
}
void ControllerProxyActions::updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) {
  m_controller.updateCurrentSelectedMap(groupName, proxyName);
}
void ControllerProxyActions::changeProxyDebounce(const std::string& groupName, const std::string& proxyName) {
  m_controller.changeProxyDebounce(groupName, proxyName);
}
ProxyCardState ControllerProxyActions::proxyCardState(const std::string& proxyName) {
  return m_controller.getProxyCardState(proxyName);
}
std::string ControllerProxyActions::realTestUrl(const std::optional<std::string>& testUrl) {
  return m_controller.getRealTestUrl(testUrl);
}
void ControllerProxyActions::setDelay(const Delay& delay) { m_controller.setDelay(delay); }
void ControllerProxyActions::addSortNum() { m_controller.addSortNum(); }
// Goes straight to the core and past the controller. The result is only handed to done; recording
// it takes a separate setDelay.
void ControllerProxyActions::getDelay(const std::string& testUrl, const std::string& proxyName,
                                      std::function<void(Result<Delay>)> done) {
  m_core.getDelay(testUrl, proxyName, std::move(done));
}
// Expects finished text, not a key; callers look the key up with text first, as
// ProxiesModel::select does.
void ControllerProxyActions::showNotifier(const std::string& text) { m_global.showNotifier(text); }
std::string ControllerProxyActions::text(std::string_view key) const { return m_global.text(key); }

}  // namespace lunvo::app::views
