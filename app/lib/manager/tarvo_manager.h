#pragma once
// Turns the core's pushes and three derived states into controller calls: a settings change
// reaches the core, a new current profile is applied, the core learns the application's state.
// Lives as long as the root of the application; everything runs on the event loop.
#include <deque>
#include <memory>
#include <string>

#include "bridge/tarvo_handler.h"
#include "manager/controller_ops.h"

namespace lunvo::app {

class Debouncer;
class GlobalState;
class Selectors;
class StateHolders;
class TarvoCore;

class TarvoManager final : public AppMessageListener {
public:
  // Registers with messages and listens to the holders; none of the listeners fires for the
  // values current now (those reach the core through the controller's core start).
  TarvoManager(StateHolders& holders, Selectors& selectors, TarvoCore& core, ControllerOps& controller,
               GlobalState& global, Debouncer& debouncer, TarvoMessage& messages = tarvoMessage());
  ~TarvoManager() override;
  TarvoManager(const TarvoManager&) = delete;
  TarvoManager& operator=(const TarvoManager&) = delete;

  void onLog(const Log& log) override;
  void onDelay(const Delay& delay) override;
  void onRequest(const Connection& connection) override;
  void onLoaded(const std::string& providerName) override;

  // States made but not yet answered by the core (the one in flight included).
  std::size_t pendingStates() const { return m_states.size(); }

private:
  // "setState" requests go one at a time, each after the previous reply, so the core applies
  // them in the order they were made even when a reply is slow.
  void queueState(const CoreState& state);
  void sendNextState();

  StateHolders& m_holders;
  TarvoCore& m_core;
  ControllerOps& m_controller;
  GlobalState& m_global;
  Debouncer& m_debouncer;
  TarvoMessage& m_messages;
  std::deque<CoreState> m_states;  // front: in flight
  // Callbacks held by holders, the debouncer and the core check it: they outlive the manager.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app
