#pragma once
// The dashboard's power control: what it shows (hidden, disabled, stopped, running, or a
// switch under way) and its tap. A tap shows the target at once, starts or stops the proxy
// through the controller and points the system-proxy switch the same way; the shown state
// then follows the run time, so a start or stop from elsewhere (tray, hot key, start-up)
// shows here too, and a start the core refused falls back to "stopped" instead of staying
// green.
#include <cstdint>
#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include "common/timers.h"

namespace lunvo::app {

class AppController;
class Selectors;
class StateHolders;

// "00:00:00" for none; hours past 99 show "99:59:59".
QString formatRunTime(std::optional<std::int64_t> milliseconds);

class StartButtonModel final : public QObject {
  Q_OBJECT
  // "hidden" (the controller has not finished starting), "disabled", "stopped", "running",
  // "starting" or "stopping".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool running READ shownRunning NOTIFY changed)
  // The catalogue key of the label: "connected" only once the proxy really runs.
  Q_PROPERTY(QString labelKey READ labelKey NOTIFY changed)
  Q_PROPERTY(QString runTimeText READ runTimeText NOTIFY runTimeChanged)

public:
  // subscriptionValid: whether the account's subscription may be used (true while loading);
  // call subscriptionChanged() when it may have changed.
  StartButtonModel(StateHolders& holders, Selectors& selectors, AppController& controller, Timers& timers,
                   std::function<bool()> subscriptionValid, QObject* parent = nullptr);
  ~StartButtonModel() override;

  QString phase() const;
  bool shown() const;
  bool enabled() const;
  bool shownRunning() const { return m_shownRunning; }
  QString labelKey() const;
  QString runTimeText() const;

  // The tap: ignored while disabled or while a switch is under way.
  Q_INVOKABLE void tap();
  void subscriptionChanged() { Q_EMIT changed(); }

Q_SIGNALS:
  void changed();
  void runTimeChanged();

private:
  bool isStart() const;
  void onRunTime();
  void settle();

  StateHolders& m_holders;
  Selectors& m_selectors;
  AppController& m_controller;
  Timers& m_timers;
  std::function<bool()> m_subscriptionValid;
  bool m_shownRunning;
  bool m_lastStart;
  Timers::Id m_pending = 0;
};

}  // namespace lunvo::app
