/*
 * Keeps two states apart: what the button shows as its target, and whether the proxy has a run
 * time. A tap moves the first and queues the controller call; the second follows through
 * onRunTime. While they differ a switch is under way, which phase reports and tap refuses to
 * interrupt. The switch ends when the run time catches up, or when the controller's answer makes
 * settle fall back to the real state.
 */
#include "home/start_button.h"

#include <cmath>

#include "controller/app_controller.h"
#include "state/holders.h"
#include "state/selectors.h"

namespace lunvo::app {

namespace {
// Pads by prefixing a zero and keeping the last two characters: 5 gives "05", 42 gives "042" and
// then "42". A three-digit number would lose its first digit, so hours are capped before they get
// here.
QString twoDigits(std::int64_t n) { return QStringLiteral("0%1").arg(n).right(2); }
}  // namespace

// Rounds down at each step: 3723000 ms is 3723 s, giving 1 hour, 62.05 minutes modulo 60 as 2, and
// 3 seconds, shown as "01:02:03".
QString formatRunTime(std::optional<std::int64_t> milliseconds) {
  if (!milliseconds) { return QStringLiteral("00:00:00"); }
  double s = static_cast<double>(*milliseconds) / 1000.0;
  auto hours = static_cast<std::int64_t>(std::floor(s / 3600));
  if (hours > 99) { return QStringLiteral("99:59:59"); }
  auto minutes = static_cast<std::int64_t>(std::floor(std::fmod(s / 60, 60)));
  auto seconds = static_cast<std::int64_t>(std::floor(std::fmod(s, 60)));
  return twoDigits(hours) + ':' + twoDigits(minutes) + ':' + twoDigits(seconds);
}

// m_shownRunning calls isStart(), which reads m_holders, so m_holders must stay declared before it
// in the class. Starting from the real state means a model made while the proxy runs shows
// "running" without a switch.
StartButtonModel::StartButtonModel(StateHolders& holders, Selectors& selectors, AppController& controller,
                                   Timers& timers, std::function<bool()> subscriptionValid, QObject* parent)
    : QObject(parent), m_holders(holders), m_selectors(selectors), m_controller(controller), m_timers(timers),
      m_subscriptionValid(std::move(subscriptionValid)), m_shownRunning(isStart()), m_lastStart(m_shownRunning) {
  // An empty function would throw when enabled() calls it, so it is replaced by one that accepts.
  if (!m_subscriptionValid) {
    m_subscriptionValid = [] { return true; };
  }
  connect(&m_holders.runTimeProvider, &HolderBase::changed, this, &StartButtonModel::onRunTime);
  connect(&m_selectors.startButtonSelectorStateProvider, &HolderBase::changed, this, &StartButtonModel::changed);
}

StartButtonModel::~StartButtonModel() {
  // The queued callback captures this and must not fire after the model is gone.
  if (m_pending != 0) { m_timers.cancel(m_pending); }
}

bool StartButtonModel::isStart() const { return m_holders.runTimeProvider.isStart(); }

bool StartButtonModel::shown() const { return m_selectors.startButtonSelectorStateProvider.value().isInit; }

bool StartButtonModel::enabled() const {
  return m_selectors.startButtonSelectorStateProvider.value().hasProfile && m_subscriptionValid();
}

// The order matters: hidden wins over disabled, and both win over the run state, so a running
// proxy whose profile disappears shows "disabled".
QString StartButtonModel::phase() const {
  if (!shown()) { return QStringLiteral("hidden"); }
  if (!enabled()) { return QStringLiteral("disabled"); }
  if (m_shownRunning != isStart()) { return m_shownRunning ? QStringLiteral("starting") : QStringLiteral("stopping"); }
  return m_shownRunning ? QStringLiteral("running") : QStringLiteral("stopped");
}

QString StartButtonModel::labelKey() const {
  // While a start is under way nothing listens yet: the label waits for the run time.
  return m_shownRunning && isStart() ? QStringLiteral("connected") : QStringLiteral("disconnected");
}

QString StartButtonModel::runTimeText() const { return formatRunTime(m_holders.runTimeProvider.value()); }

void StartButtonModel::tap() {
  if (!shown() || !enabled()) { return; }
  if (m_shownRunning != isStart()) { return; }  // the previous switch is still under way
  const bool target = !m_shownRunning;
  m_shownRunning = target;
  Q_EMIT changed();
  // Queued, so the new look is drawn before the controller's work begins.
  m_pending = m_timers.start(std::chrono::milliseconds(0), [this, target] {
    // Cleared first, as the timer has fired and the destructor has nothing left to cancel.
    m_pending = 0;
    m_controller.updateStatus(target, [this](Result<void>) { settle(); });
    // Copies the current settings and changes one field, so the other network settings survive.
    m_holders.networkSettingProvider.updateState([target](const NetworkProps& p) {
      NetworkProps next = p;
      next.systemProxy = target;
      return next;
    });
  });
}

// The run time also changes while the proxy simply keeps running. Those changes refresh only the
// time text; changed() is reserved for a flip between running and stopped.
void StartButtonModel::onRunTime() {
  Q_EMIT runTimeChanged();
  const bool start = isStart();
  if (start == m_lastStart) { return; }
  m_lastStart = start;
  // Differs only when the flip was not the one a tap had announced. After a tap the target is
  // already shown, yet changed() must still go out, because the phase moves from "starting" to
  // "running".
  if (start != m_shownRunning) { m_shownRunning = start; }
  Q_EMIT changed();
}

void StartButtonModel::settle() {
  // A start the core refused never sets the run time, so no change of it would end the
  // switch: the controller's answer does.
  if (m_shownRunning != isStart()) {
    m_shownRunning = isStart();
    Q_EMIT changed();
  }
}

}  // namespace lunvo::app
