/*
 * Relays the core's pushes to the holders and the controller, and sends application states to the
 * core. Several paths finish later, in a debounced call or a reply, so those callbacks hold a weak
 * pointer to m_alive and test it before they touch the manager. Core states pass through m_states,
 * whose front stays in place until its request is answered.
 */
#include "manager/tarvo_manager.h"

#include "bridge/tarvo_core.h"
#include "common/timing.h"
#include "state/global_state.h"
#include "state/holders.h"
#include "state/selectors.h"

namespace lunvo::app {

TarvoManager::TarvoManager(StateHolders& holders, Selectors& selectors, TarvoCore& core, ControllerOps& controller,
                           GlobalState& global, Debouncer& debouncer, TarvoMessage& messages)
    : m_holders(holders), m_core(core), m_controller(controller), m_global(global), m_debouncer(debouncer),
      m_messages(messages) {
  m_messages.addListener(this);
  std::weak_ptr<bool> alive = m_alive;
  holders.currentProfileIdProvider.listen(
      [this, alive](const std::shared_ptr<const std::optional<std::string>>& previous,
                    const std::shared_ptr<const std::optional<std::string>>& next) {
        // The ids are compared by value, since the holder hands over shared pointers; a missing
        // previous or next value counts as a change.
        if (alive.expired() || (previous && next && *previous == *next)) { return; }
        m_controller.handleChangeProfile();
      });
  selectors.coreStateProvider.listen([this, alive](const CoreState& previous, const CoreState& next) {
    if (alive.expired() || previous == next) { return; }
    queueState(next);
  });
  selectors.tarvoConfigStateProvider.listen(
      [this, alive](const TarvoConfigState& previous, const TarvoConfigState& next) {
        if (alive.expired() || previous == next) { return; }
        m_controller.updateTarvoConfigDebounce();
      });
}

TarvoManager::~TarvoManager() {
  *m_alive = false;
  // The constructor registered the plain this pointer, so it has to be withdrawn before the object
  // is gone.
  m_messages.removeListener(this);
}

void TarvoManager::onLog(const Log& log) {
  m_holders.logsProvider.add(log);
  if (log.logLevel == LogLevel::error) { m_global.showNotifier(log.payload.value_or("")); }
}

void TarvoManager::onDelay(const Delay& delay) {
  m_controller.setDelay(delay);
  // A batch test pushes one delay per proxy: the groups are fetched once, 5 s after the last.
  std::weak_ptr<bool> alive = m_alive;
  m_debouncer.call(
      DebounceTag::updateDelay,
      [this, alive]() -> std::optional<std::string> {
        if (!alive.expired()) { m_controller.updateGroupsDebounce(); }
        return std::nullopt;
      },
      std::chrono::seconds(5));
}

void TarvoManager::onRequest(const Connection& connection) { m_holders.requestsProvider.add(connection); }

void TarvoManager::onLoaded(const std::string& providerName) {
  std::weak_ptr<bool> alive = m_alive;
  m_core.getExternalProvider(providerName, [this, alive](Result<std::optional<ExternalProvider>> provider) {
    // A failed fetch keeps the provider as it was and is reported to nobody.
    if (alive.expired() || !provider) { return; }
    m_holders.providersProvider.setProvider(*provider);
    m_controller.updateGroupsDebounce();
  });
}

void TarvoManager::queueState(const CoreState& state) {
  m_states.push_back(state);
  // A size of 1 means the queue was empty before this push, so no request is out. With 2 or more,
  // the pending reply's callback sends the next state.
  if (m_states.size() == 1) { sendNextState(); }
}

void TarvoManager::sendNextState() {
  if (m_states.empty()) { return; }
  std::weak_ptr<bool> alive = m_alive;
  // The reply or the protocol's time-out (false) both free the slot; a failure leaves the
  // previous state in the core and is not shown.
  m_core.setState(m_states.front(), [this, alive](bool) {
    if (alive.expired()) { return; }
    // The front is removed here and not on sending, so queueState sees the queue as busy while a
    // request is out.
    m_states.pop_front();
    sendNextState();
  });
}

}  // namespace lunvo::app
