#pragma once
// What the proxies screen, its cards and the delay tests ask of the application: the
// controller's group and delay operations, the core's delay test and the transient notice.
// The screen's view-models call only this, so they can be driven without a core.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/common.h"
#include "models/protocol.h"
#include "state/selectors.h"

namespace lunvo::app {
class AppController;
class GlobalState;
class TarvoCore;
}  // namespace lunvo::app

namespace lunvo::app::views {

class ProxyActions {
public:
  virtual ~ProxyActions() = default;
  // The groups the current mode shows.
  virtual std::vector<Group> currentGroups() const = 0;
  // Records the group as the current profile's current group.
  virtual void updateCurrentGroupName(const std::string& groupName) = 0;
  // The display order of a group's proxies for the proxies style's sort type.
  virtual std::vector<Proxy> sortProxies(const std::vector<Proxy>& proxies, const std::optional<std::string>& testUrl) = 0;
  // Stores the choice in the current profile (the empty name lifts a fixed choice).
  virtual void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) = 0;
  // Asks the core to switch, debounced; the groups are refreshed after.
  virtual void changeProxyDebounce(const std::string& groupName, const std::string& proxyName) = 0;
  // The node a name stands for (a group: the node it uses now) and the test URL that goes with it.
  virtual ProxyCardState proxyCardState(const std::string& proxyName) = 0;
  // The URL when given and not empty, else the application's test URL.
  virtual std::string realTestUrl(const std::optional<std::string>& testUrl) = 0;
  virtual void setDelay(const Delay& delay) = 0;
  // Tells the lists sorted by delay to sort again.
  virtual void addSortNum() = 0;
  // The core's delay test of one node; done runs once (a value of -1 when the core did not
  // answer in time).
  virtual void getDelay(const std::string& testUrl, const std::string& proxyName,
                        std::function<void(Result<Delay>)> done) = 0;
  virtual void showNotifier(const std::string& text) = 0;
  // The catalogue's text for a key.
  virtual std::string text(std::string_view key) const = 0;
};

class ControllerProxyActions final : public ProxyActions {
public:
  ControllerProxyActions(AppController& controller, TarvoCore& core, GlobalState& global)
      : m_controller(controller), m_core(core), m_global(global) {}
  std::vector<Group> currentGroups() const override;
  void updateCurrentGroupName(const std::string& groupName) override;
  std::vector<Proxy> sortProxies(const std::vector<Proxy>& proxies, const std::optional<std::string>& testUrl) override;
  void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) override;
  void changeProxyDebounce(const std::string& groupName, const std::string& proxyName) override;
  ProxyCardState proxyCardState(const std::string& proxyName) override;
  std::string realTestUrl(const std::optional<std::string>& testUrl) override;
  void setDelay(const Delay& delay) override;
  void addSortNum() override;
  void getDelay(const std::string& testUrl, const std::string& proxyName,
                std::function<void(Result<Delay>)> done) override;
  void showNotifier(const std::string& text) override;
  std::string text(std::string_view key) const override;

private:
  AppController& m_controller;
  TarvoCore& m_core;
  GlobalState& m_global;
};

}  // namespace lunvo::app::views
