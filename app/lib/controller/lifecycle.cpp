// The controller object, start-up, the run status and its once-a-second tasks, core restart,
// the switches and exit.
#include <QFile>

#include "bridge/profile_update.h"
#include "bridge/tarvo_core.h"
#include "controller/app_controller.h"
#include "platform/app_path.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace lunvo::app {

namespace {
// Tags whose queued work calls back into the controller; the destructor cancels exactly these. A
// new debounced call that captures the controller needs its tag here, or it could run after the
// object is gone.
constexpr DebounceTag kOwnTags[] = {DebounceTag::updateTarvoConfig, DebounceTag::updateGroups,
                                    DebounceTag::addCheckIpNum,     DebounceTag::applyProfile,
                                    DebounceTag::savePreferences,   DebounceTag::changeProxy};

}  // namespace

AppController::AppController(ControllerDeps d, ControllerServices services, QObject* parent)
    : QObject(parent), m_holders(d.holders), m_selectors(d.selectors), m_global(d.holders.global()), m_core(d.core),
      m_profiles(d.profiles), m_preferences(d.preferences), m_paths(d.paths), m_timers(d.timers),
      m_debouncer(d.debouncer), m_services(std::move(services)) {
  // Fills in the fallback once, so that text() has a function to call even when the services bring
  // none.
  if (!m_services.text) { m_services.text = englishText; }
}

AppController::~AppController() {
  // The debouncer outlives the controller: nothing queued may call into it afterwards.
  for (DebounceTag tag : kOwnTags) { m_debouncer.cancel(tag); }
  // Timers started directly are not covered by the debounce tags and need their own cancel.
  for (Timers::Id id : m_ownTimers) { m_timers.cancel(id); }
}

std::optional<Profile> AppController::currentProfile() const { return m_selectors.currentProfileProvider.value(); }

// Launch runs as a chain: preferences, core, run status, then tray, auto-launch, updates and
// window. Errors from the core or the start are logged and the chain goes on, so done reports
// success on this path even when the proxy did not start.
void AppController::init(Done done) {
  if (!m_preferences.isInit()) {
    // An unreadable store would be overwritten by defaults on the next save: the user decides,
    // and the application ends either way so that the next start begins cleanly.
    showMessage({.title = text("tip"), .message = text("cacheCorrupt")}, [this, done](bool confirmed) {
      if (confirmed) {
        QString path = m_paths.sharedPreferencesPath();
        if (QFile::exists(path)) { QFile::remove(path); }
      }
      handleExit(done);
    });
    return;
  }
  initCore([this, done](Result<void> r) {
    // A rejected first apply is the core's configuration problem, not the start-up's: the
    // application still comes up so the user can change the profile.
    if (!r) { commonPrint().error("initCore: " + r.error()); }
    // Keeps up a run that GlobalState already reports; otherwise autoRun decides.
    bool start = m_global.isStart() || m_holders.appSettingProvider.value().autoRun;
    updateStatus(start, [this, start, done](Result<void> s) {
      if (!s) { commonPrint().error("start at launch: " + s.error()); }
      if (!start) { addCheckIpNumDebounce(); }
      updateTray();
      if (m_services.autoLaunch) { m_services.autoLaunch->updateStatus(m_holders.appSettingProvider.value().autoLaunch); }
      autoUpdateProfiles();
      autoCheckUpdate();
      if (m_services.window) {
        if (m_holders.appSettingProvider.value().silentLaunch) {
          m_services.window->hide();
        } else {
          m_services.window->show();
        }
      }
      // Set after the steps above, so whoever reads it as true finds the core set up and the run
      // status decided.
      m_holders.initProvider.set(true);
      reportDone(done);
    });
  });
}

// A core that is already initialised only gets the profile applied; a fresh one first gets its
// state and home directory. The outcomes of those two calls are ignored, so done carries the
// result of applyProfile alone.
void AppController::initCore(Done done) {
  m_core.isInit([this, done](bool isInit) {
    auto apply = [this, done]() { applyProfile(false, done); };
    if (isInit) {
      apply();
      return;
    }
    // The state has to reach the core before init does, hence the nesting.
    m_core.setState(m_global.getCoreState(), [this, apply](bool) {
      m_core.init(m_paths.homeDirPath(), [apply](bool) { apply(); });
    });
  });
}

// Starts or stops the run. A start that opens no listeners is turned back into a stop, so the
// holders never stay at "running" without a port. Success means that the listeners are open, not
// that the core accepted the profile: that push is still waiting in the debouncer when done is
// called.
void AppController::updateStatus(bool isStart, Done done) {
  if (!isStart) {
    // The run is ending anyway, so a rejection that arrives later must not trigger another stop.
    m_stopOnRejectedApply = false;
    m_global.handleStop([this, done]() {
      // The core's counters and the holders are cleared together; otherwise the next total read
      // from the core would bring the old figures back.
      m_core.resetTraffic();
      m_holders.trafficsProvider.clear();
      m_holders.totalTrafficProvider.set(Traffic{});
      // Empty, not 0, is what marks the proxy as stopped; 0 is a run that has just begun.
      m_holders.runTimeProvider.set(std::optional<std::int64_t>{});
      addCheckIpNumDebounce();
      reportDone(done);
    });
    return;
  }
  // A task reports its end through taskDone, with nullopt for success or the error text.
  GlobalState::UpdateTask runTime = [this](auto taskDone) {
    updateRunTime();
    taskDone(std::nullopt);
  };
  GlobalState::UpdateTask traffic = [this](auto taskDone) {
    updateTraffic([taskDone](Result<void> r) { taskDone(r ? std::nullopt : std::optional<std::string>(r.error())); });
  };
  m_global.handleStart({runTime, traffic}, [this, done](bool listening) {
    if (!listening) {
      // Nothing listens on the port: showing "running" (and pointing the system proxy at it)
      // would be a lie.
      std::string error = "the core did not open its listeners";
      commonPrint().error("start failed: " + error);
      // Goes through the stop branch to undo what the start set up. The message and the error
      // follow only once the stop is complete.
      updateStatus(false, [this, done, error](Result<void>) {
        showMessage({.title = text("tip"), .message = error, .cancelable = false});
        reportDone(done, std::unexpected(error));
      });
      return;
    }
    std::optional<Profile> profile = currentProfile();
    std::optional<std::int64_t> stamp = profile ? m_profiles.profileLastModified(*profile) : std::nullopt;
    // Pushes when nothing was pushed before or when the file is newer than at the last push. With
    // a last push at 1700000000000000, a file at 1700000100000000 is applied again, while an equal
    // stamp, or none, leads only to an IP check.
    if (!m_pushedProfileModified || (stamp && *stamp > *m_pushedProfileModified)) {
      // Set before the apply is queued: should the core reject this first push, the start is taken
      // back. Rejections later in the run leave the proxy on.
      m_stopOnRejectedApply = true;
      applyProfileDebounce();
    } else {
      addCheckIpNumDebounce();
    }
    reportDone(done);
  });
}

void AppController::updateStart() {
  updateStatus(!m_holders.runTimeProvider.isStart());
}

void AppController::updateRunTime() {
  std::optional<DateTime> start = m_global.startTime();
  if (!start) {
    m_holders.runTimeProvider.set(std::optional<std::int64_t>{});
    return;
  }
  auto ms = [](DateTime t) { return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count(); };
  // Both times are floored to milliseconds before subtracting. A start at 10.0009 s and a now of
  // 11.0001 s give 11000 - 10000 = 1000, where flooring the difference would give 999.
  m_holders.runTimeProvider.set(std::optional<std::int64_t>(ms(m_timers.now()) - ms(*start)));
}

// Asks for the current sample, then for the total, one after the other. If the first request
// fails, neither holder changes; if the second fails, the sample stays added and the total keeps
// its old value.
void AppController::updateTraffic(Done done) {
  m_core.getTraffic([this, done](Result<Traffic> sample) {
    if (!sample) {
      reportDone(done, std::unexpected(sample.error()));
      return;
    }
    m_holders.trafficsProvider.add(*sample);
    m_core.getTotalTraffic([this, done](Result<Traffic> total) {
      if (!total) {
        reportDone(done, std::unexpected(total.error()));
        return;
      }
      m_holders.totalTrafficProvider.set(*total);
      reportDone(done);
    });
  });
}

// Restarts the process, sets the core up again through initCore and, if the proxy was running,
// reopens the listeners. A rejected profile alone does not end the run: its error goes to done
// after the listeners are open.
void AppController::restartCore(Done done) {
  if (m_services.coreProcess) { m_services.coreProcess->reStart(); }
  initCore([this, done](Result<void> r) {
    if (!m_holders.runTimeProvider.isStart()) {
      reportDone(done, std::move(r));
      return;
    }
    // No tasks are handed over, as this only reopens the listeners of a run that is already under
    // way.
    m_global.handleStart({}, [this, done, r](bool listening) {
      if (listening) {
        reportDone(done, r);
        return;
      }
      std::string error = "the restarted core did not open its listeners";
      commonPrint().error("restart: " + error);
      // The listener error replaces the apply result here, since the run has ended and that is
      // what the caller must learn.
      updateStatus(false, [done, error](Result<void>) { reportDone(done, std::unexpected(error)); });
    });
  });
}

void AppController::handleExit(Done done) { handleExitFrom(1, {}, std::move(done)); }

// Every step runs whatever the earlier ones gave: a core that would not stop must not leave
// the system proxy pointing at a dead port or lose the user's settings.
void AppController::handleExitFrom(int step, std::vector<std::string> failures, Done done) {
  // Moves on to the following step once the current one has reported, so steps never overlap even
  // when they answer later. A failure is logged with its step number, as in "exit step 2 failed:
  // the core did not stop", and carried along in the list.
  auto next = [this, step, done](std::vector<std::string> f, std::optional<std::string> failure) mutable {
    if (failure) {
      commonPrint().error("exit step " + std::to_string(step) + " failed: " + *failure);
      f.push_back(*failure);
    }
    handleExitFrom(step + 1, std::move(f), done);
  };
  switch (step) {
    // Comes first because stopping still sends requests to the core, which the next step shuts
    // down.
    case 1:
      updateStatus(false, [next, failures](Result<void> r) mutable {
        next(failures, r ? std::nullopt : std::optional<std::string>(r.error()));
      });
      return;
    case 2: {
      // With no process service there is nothing to stop, which counts as success.
      bool ok = !m_services.coreProcess || m_services.coreProcess->shutdown();
      next(failures, ok ? std::nullopt : std::optional<std::string>("the core did not stop"));
      return;
    }
    case 3: {
      bool ok = !m_services.coreProcess || m_services.coreProcess->destroy();
      next(failures, ok ? std::nullopt : std::optional<std::string>("the core service did not close"));
      return;
    }
    case 4:
      if (!m_services.systemProxy) {
        next(failures, std::nullopt);
        return;
      }
      m_services.systemProxy->stopProxy([next, failures](bool ok) mutable {
        next(failures, ok ? std::nullopt : std::optional<std::string>("the system proxy was not cleared"));
      });
      return;
    case 5:
      // Saved directly and not through the debouncer, whose delayed call would come too late once
      // the application exits.
      savePreferences([next, failures](Result<void> r) mutable {
        next(failures, r ? std::nullopt : std::optional<std::string>(r.error()));
      });
      return;
    default:
      break;
  }
  if (m_services.tray) { m_services.tray->destroy(); }
  Result<void> result;
  if (!failures.empty()) {
    std::string joined;
    // Joins the texts as "a; b". The exit code stays 0 even then; failures reach only the log and
    // done.
    for (const auto& f : failures) { joined += (joined.empty() ? "" : "; ") + f; }
    result = std::unexpected(joined);
  }
  if (m_services.system) { m_services.system->exit(0); }
  reportDone(done, std::move(result));
}

void AppController::handleBackOrExit(Done done) {
  // Minimising leaves the proxy running, so the save may wait in the debouncer here.
  if (m_holders.appSettingProvider.value().minimizeOnExit) {
    savePreferencesDebounce();
    if (m_services.system) { m_services.system->back(); }
    reportDone(done);
    return;
  }
  handleExit(std::move(done));
}

void AppController::savePreferences(Done done) {
  commonPrint().log("save preferences");
  if (!m_preferences.saveConfig(*m_global.config())) {
    reportDone(done, std::unexpected("the preferences could not be saved to " + m_preferences.filePath().toStdString()));
    return;
  }
  reportDone(done);
}

void AppController::savePreferencesDebounce() {
  debounceAsync(DebounceTag::savePreferences, [this](Done d) { savePreferences(std::move(d)); });
}

// Requests that fall within one debounce window raise the counter by one in total.
void AppController::addCheckIpNumDebounce() {
  m_debouncer.call(DebounceTag::addCheckIpNum, [this]() -> std::optional<std::string> {
    m_holders.checkIpNumProvider.add();
    return std::nullopt;
  });
}

void AppController::updateSystemProxy() {
  m_holders.networkSettingProvider.updateState([](NetworkProps p) {
    p.systemProxy = !p.systemProxy;
    return p;
  });
}

void AppController::updateTun() {
  m_holders.patchTarvoConfigProvider.updateState([](TarvoConfig c) -> std::optional<TarvoConfig> {
    c.tun.enable = !c.tun.enable;
    return c;
  });
}

void AppController::changeMode(Mode mode) {
  m_holders.patchTarvoConfigProvider.updateState([mode](TarvoConfig c) -> std::optional<TarvoConfig> {
    // nullopt means no new config, so choosing the mode already set does not count as a change.
    if (c.mode == mode) { return std::nullopt; }
    c.mode = mode;
    return c;
  });
}

void AppController::updateMode() {
  Mode current = m_holders.patchTarvoConfigProvider.value().mode;
  // The modulo wraps the last mode to the first: with three modes, index 2 gives (2 + 1) % 3 = 0.
  changeMode(static_cast<Mode>((enumIndex(current) + 1) % enumCount<Mode>()));
}

void AppController::updateAutoLaunch() {
  m_holders.appSettingProvider.updateState([](AppSettingProps p) {
    p.autoLaunch = !p.autoLaunch;
    return p;
  });
}

void AppController::updateVisible(Done done) {
  if (m_services.window) {
    std::optional<bool> visible = m_services.window->isVisible();
    // An unknown visibility is treated as visible, so the window is hidden.
    if (!visible || *visible) {
      m_services.window->hide();
    } else {
      m_services.window->show();
    }
  }
  reportDone(done);
}

void AppController::updateTray() {
  if (m_services.tray) { m_services.tray->update(m_selectors.trayStateProvider.value()); }
}

// The debouncer gets nullopt as soon as op has been started, so it cannot see how op ends. The
// failure is therefore logged from op's own callback, with the tag to tell which task it was.
void AppController::debounceAsync(DebounceTag tag, std::function<void(Done)> op) {
  m_debouncer.call(tag, [tag, op = std::move(op)]() -> std::optional<std::string> {
    op([tag](Result<void> r) {
      if (!r) { commonPrint().log("防抖任务执行失败[" + std::string(enumName(tag)) + "]: " + r.error()); }
    });
    return std::nullopt;
  });
}

void AppController::loadingRun(std::function<void(Done)> op, std::optional<std::string> title, Done done) {
  // The failure is shown whether or not the home page is there to show the indicator.
  HomeFrame* frame = m_services.homeFrame;
  // The same frame pointer is used again when op ends, so the frame has to outlive the operation.
  // op must call its callback, or the indicator stays on.
  if (frame) { frame->setLoading(true); }
  op([this, frame, title = std::move(title), done](Result<void> r) {
    if (frame) { frame->setLoading(false); }
    if (!r) { showMessage({.title = title.value_or(text("tip")), .message = r.error(), .cancelable = false}); }
    reportDone(done);
  });
}

void AppController::showMessage(const DialogRequest& request, std::function<void(bool)> done) {
  if (!m_services.dialogs) {
    // Without a dialog service the answer is false, as if the user had declined, so that callers
    // waiting for it still continue.
    if (done) { done(false); }
    return;
  }
  // Wrapped because done may be empty, while the dialog gets a function it can call either way.
  m_services.dialogs->showMessage(request, [done](bool confirmed) {
    if (done) { done(confirmed); }
  });
}

void AppController::showNotifier(const std::string& message, std::chrono::milliseconds duration) {
  if (m_services.dialogs && !message.empty()) { m_services.dialogs->showNotifier(message, duration); }
}

}  // namespace lunvo::app
