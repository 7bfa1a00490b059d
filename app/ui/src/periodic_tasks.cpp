#include "periodic_tasks.h"

#include "controller/app_controller.h"
#include "main_window.h"
#include "platform/log.h"

namespace lunvo::app::ui {

PeriodicTasks::PeriodicTasks(Timers& timers, AppController& controller, MainWindow& window, QObject* parent)
    : QObject(parent), m_timers(timers), m_controller(controller), m_window(window) {
  connect(&window, &MainWindow::frameDrawn, this, [this] {
    if (!m_groupRefreshDue) { return; }
    m_groupRefreshDue = false;
    m_controller.updateGroupsDebounce();
    armGroupRefresh();
  });
  armGroupRefresh();
  armAutoUpdate();
}

PeriodicTasks::~PeriodicTasks() {
  m_timers.cancel(m_groupTimer);
  m_timers.cancel(m_updateTimer);
}

void PeriodicTasks::armGroupRefresh() {
  m_groupTimer = m_timers.start(kGroupRefreshDelay, [this] {
    m_groupRefreshDue = true;
    // After the next frame: ask for one. A paused window drops the request, and the refresh
    // waits for the frame that resuming brings.
    if (m_window.window()) { m_window.window()->requestUpdate(); }
  });
}

void PeriodicTasks::armAutoUpdate() {
  m_updateTimer = m_timers.start(kProfileAutoUpdateDelay, [this] {
    m_controller.autoUpdateProfiles([this](Result<void> r) {
      if (!r) { commonPrint().log("profile auto-update: " + r.error()); }
      armAutoUpdate();
    });
  });
}

}  // namespace lunvo::app::ui
