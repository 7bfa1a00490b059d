#pragma once
// The two periodic tasks of the root: the group refresh (20 s, run only after a frame has been
// drawn, so a hidden and paused window defers it to the frame that resuming brings) and the
// profile auto-update (1200 s counted from the end of the previous run, so two never overlap).
// Each one-shot timer is armed again by its own task.
#include <chrono>

#include <QObject>

#include "common/timers.h"

namespace lunvo::app {
class AppController;
}

namespace lunvo::app::ui {

class MainWindow;

class PeriodicTasks final : public QObject {
  Q_OBJECT
public:
  static constexpr std::chrono::seconds kGroupRefreshDelay{20};
  static constexpr std::chrono::seconds kProfileAutoUpdateDelay{1200};

  PeriodicTasks(Timers& timers, AppController& controller, MainWindow& window, QObject* parent = nullptr);
  ~PeriodicTasks() override;

  bool groupRefreshDue() const { return m_groupRefreshDue; }

private:
  void armGroupRefresh();
  void armAutoUpdate();

  Timers& m_timers;
  AppController& m_controller;
  MainWindow& m_window;
  Timers::Id m_groupTimer = 0;
  Timers::Id m_updateTimer = 0;
  bool m_groupRefreshDue = false;
};

}  // namespace lunvo::app::ui
