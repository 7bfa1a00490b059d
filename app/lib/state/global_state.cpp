/*
 * Holds the configuration and run-time state, loads and migrates the stored settings, and drives
 * the repeating update tasks. Config objects are replaced through a new shared pointer, so a
 * reader that holds the old one keeps a consistent snapshot. A start asks the core to listen
 * first, then runs the tasks one after another, and a one-second timer begins the next pass. A
 * stop raises a generation number, which makes callbacks of an overtaken pass end without effect.
 * The route list for the core is computed once by splitting the IPv4 space around excluded ranges.
 */
#include "state/global_state.h"

#include <cstdint>

#include <fmt/format.h>

#include <QLocale>

#include "bridge/tarvo_core.h"
#include "common/other.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace lunvo::app {
namespace {

struct V4Prefix {
  std::uint32_t base;
  int len;
};

bool overlaps(V4Prefix a, V4Prefix b) {
  int len = std::min(a.len, b.len);
  std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  return (a.base & mask) == (b.base & mask);
}

bool contains(V4Prefix outer, V4Prefix inner) { return outer.len <= inner.len && overlaps(outer, inner); }

// Appends the largest blocks inside p that avoid the excluded ranges. A block within an exclusion
// yields nothing, an untouched one is written whole, and a partly covered one is halved and tried
// again.
void coverV4(V4Prefix p, const std::vector<V4Prefix>& excluded, std::vector<std::string>& out) {
  bool touches = false;
  for (const auto& e : excluded) {
    if (contains(e, p)) { return; }
    if (overlaps(e, p)) { touches = true; }
  }
  if (!touches) {
    out.push_back(fmt::format("{}.{}.{}.{}/{}", p.base >> 24, (p.base >> 16) & 255, (p.base >> 8) & 255, p.base & 255,
                              p.len));
    return;
  }
  std::uint32_t half = std::uint32_t{1} << (31 - p.len);
  coverV4({p.base, p.len + 1}, excluded, out);
  coverV4({p.base | half, p.len + 1}, excluded, out);
}

}  // namespace

const std::vector<std::string>& publicRouteAddresses() {
  static const std::vector<std::string> list = [] {
    std::vector<V4Prefix> excluded{{0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16},
                                   {0xAC100000, 12}, {0xC0A80000, 16}, {0xE0000000, 4},  {0xFFFFFFFF, 32}};
    std::vector<std::string> out;
    coverV4({0, 0}, excluded, out);
    // IPv6 without fc00::/7, fe80::/10 and ff00::/8.
    for (const char* p : {"::/1", "8000::/2", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9", "fec0::/10"}) {
      out.emplace_back(p);
    }
    return out;
  }();
  return list;
}

GlobalState::GlobalState(Timers& timers, QObject* parent)
    : QObject(parent), m_timers(timers), m_config(std::make_shared<const Config>()),
      m_appState(std::make_shared<const AppState>()) {}

// The pending timer's callback captures this, so it has to be cancelled before the object goes.
GlobalState::~GlobalState() { stopUpdateTasks(); }

Result<void> GlobalState::initApp(std::int64_t osVersion, double screenWidth, Preferences& preferences) {
  m_appState = std::make_shared<const AppState>(AppState::initial(screenWidth, osVersion));
  return init(preferences);
}

Result<void> GlobalState::init(Preferences& preferences) {
  auto stored = preferences.getConfig();
  if (!stored) {
    // Never overwrite the user's file silently: keep the unreadable text beside the store.
    std::string suffix = dateKey(m_timers.now()) + "-" + std::to_string(m_timers.now().time_since_epoch().count());
    auto kept = preferences.moveConfigAside(suffix);
    commonPrint().error("stored configuration unreadable (" + stored.error() + "), kept at " +
                        (kept ? kept->toStdString() : std::string("(nowhere)")) + "; defaults in use");
    m_config = std::make_shared<const Config>();
    // Defaults are written here only once the unreadable text has been moved; otherwise this save
    // would replace the sole copy.
    if (kept) { preferences.saveConfig(*m_config); }
  } else {
    // The outer result says whether reading worked, the inner optional whether anything was
    // stored; an empty store counts as success with defaults.
    m_config = std::make_shared<const Config>(stored->value_or(Config{}));
  }
  migrateOldData(preferences);
  if (m_catalogueLoader) {
    auto locale = other::getLocaleForString(m_config->appSetting.locale);
    if (!locale) { locale = other::getLocaleForString(QLocale::system().name().toStdString()); }
    m_catalogueLoader(locale);
  }
  // Reported last, so that even after a failed read the defaults, the migration and the catalogue
  // are in place.
  if (!stored) { return std::unexpected(stored.error()); }
  return {};
}

void GlobalState::migrateOldData(Preferences& preferences) {
  auto old = preferences.getTarvoConfig();
  if (!old) {
    commonPrint().error("legacy core settings unreadable: " + old.error());
    return;
  }
  if (!*old) { return; }
  // Works on a copy because the current object is const and may be shared with earlier callers of
  // config().
  auto next = std::make_shared<Config>(*m_config);
  next->patchTarvoConfig = **old;
  m_config = std::move(next);
  preferences.clearTarvoConfig();
  preferences.saveConfig(*m_config);
}

std::string GlobalState::ua() const {
  if (m_config->patchTarvoConfig.globalUa) { return *m_config->patchTarvoConfig.globalUa; }
  return other::packageUa(m_packageVersion.value_or(""));
}

// Strictly earlier, so this is still false at the very clock instant handleStart recorded.
bool GlobalState::isStart() const { return m_startTime && *m_startTime < m_timers.now(); }

UpdateConfigParams GlobalState::getUpdateConfigParams(bool isPatch) const {
  const Config& c = *m_config;
  const Profile* profile = c.currentProfile();
  // A copy: the computed routes and user agent go to the core without entering the stored
  // configuration.
  TarvoConfig core = c.patchTarvoConfig;
  if (c.networkProps.routeMode == RouteMode::bypassPrivate) { core.tun.routeAddress = publicRouteAddresses(); }
  core.globalUa = ua();
  ConfigExtendedParams params{isPatch, profile ? profile->selectedMap : StringMap{}, c.overrideDns, c.appSetting.testUrl};
  return UpdateConfigParams{c.currentProfileId.value_or(""), std::move(core), std::move(params)};
}

CoreState GlobalState::getCoreState() const {
  const Config& c = *m_config;
  const Profile* profile = c.currentProfile();
  std::string name = profile ? profile->label.value_or(profile->id) : "";
  return CoreState{c.vpnProps, c.appSetting.onlyStatisticsProxy, name, c.networkProps.bypassDomain};
}

void GlobalState::handleStart(std::vector<UpdateTask> tasks, std::function<void(bool)> done) {
  // A repeated start keeps the first start time, so the running time isn't reset.
  if (!m_startTime) { m_startTime = m_timers.now(); }
  auto afterListener = [this, tasks = std::move(tasks), done = std::move(done)](bool listening) mutable {
    if (!listening) {
      m_startTime.reset();
      if (done) { done(false); }
      return;
    }
    startUpdateTasks(std::move(tasks));
    if (done) { done(true); }
  };
  if (m_core) {
    m_core->startListener(std::move(afterListener));
  } else {
    afterListener(true);
  }
}

// The start time is cleared at once, but the update tasks go on until the core has answered. That
// answer's value is ignored: the tasks stop either way.
void GlobalState::handleStop(std::function<void()> done) {
  m_startTime.reset();
  auto afterListener = [this, done = std::move(done)](bool) {
    stopUpdateTasks();
    if (done) { done(); }
  };
  if (m_core) {
    m_core->stopListener(std::move(afterListener));
  } else {
    afterListener(true);
  }
}

void GlobalState::startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks) {
  // While a pass runs or the timer waits, the call does nothing, and a task list passed in is
  // dropped too.
  if (m_updateTimer || m_passRunning) { return; }
  if (tasks) { m_updateTasks = std::move(*tasks); }
  m_passRunning = true;
  executorUpdateTask(0, m_generation);
}

void GlobalState::executorUpdateTask(std::size_t index, std::uint64_t generation) {
  // A pass that a stop overtook ends here; a pass started since owns the running flag.
  if (generation != m_generation) { return; }
  if (index >= m_updateTasks.size()) {
    m_passRunning = false;
    m_updateTimer = m_timers.start(std::chrono::seconds(1), [this]() {
      // Must come before the restart, or startUpdateTasks would take the fired timer for a pending
      // one and return.
      m_updateTimer.reset();
      startUpdateTasks();
    });
    return;
  }
  // Copied because a stop and new start from within the task may replace the list while the task
  // is still executing.
  auto task = m_updateTasks[index];
  task([this, index, generation](std::optional<std::string> error) {
    // A failing task is logged and the loop goes on: one bad pass must not stop the run-time
    // and traffic updates for good.
    if (error) { commonPrint().error("update task failed: " + *error); }
    executorUpdateTask(index + 1, generation);
  });
}

void GlobalState::stopUpdateTasks() {
  // A late done from a pass begun at generation 0 then meets generation 1 and returns, without
  // running the next task or arming the timer.
  ++m_generation;
  m_passRunning = false;
  if (m_updateTimer) {
    m_timers.cancel(*m_updateTimer);
    m_updateTimer.reset();
  }
}

void GlobalState::showNotifier(const std::string& text) {
  if (!text.empty() && m_presenter) { m_presenter->showNotifier(text); }
}

}  // namespace lunvo::app

namespace lunvo::app {

std::string GlobalState::text(std::string_view key) const {
  if (m_catalogue) { return m_catalogue(key); }
  if (key == "cancel") { return "Cancel"; }
  if (key == "confirm") { return "Confirm"; }
  return std::string(key);
}

void GlobalState::showMessage(const std::string& message, const std::string& title, MessageOptions options,
                              std::function<void(std::optional<bool>)> done) {
  // done is called without a check here, so unlike in handleStart it must not be empty.
  if (!m_presenter) {
    done(std::nullopt);
    return;
  }
  MessageDialog dialog{message, title, options.cancelable, text("cancel"),
                       options.confirmText.value_or(text("confirm"))};
  m_presenter->showDialog(dialog, std::move(done));
}

}  // namespace lunvo::app
