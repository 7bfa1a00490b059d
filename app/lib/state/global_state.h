#pragma once
// The process-wide state: the persisted configuration and the run-time state (both replaced
// whole, never changed in place), the once-a-second update tasks while the proxy runs, and
// the two payloads that describe the application to the core.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "common/other.h"
#include "common/timers.h"
#include "models/app_state.h"
#include "models/config.h"
#include "models/protocol.h"

namespace lunvo::app {

class Preferences;
class TarvoCore;

// A message dialog as the screens draw it; every text is final (catalogue texts looked up).
struct MessageDialog {
  std::string message;  // rich text, shown selectable in a scrollable box
  std::string title;
  bool cancelable = true;   // false: only the confirm button
  std::string cancelText;   // closes with false
  std::string confirmText;  // closes with true
  friend bool operator==(const MessageDialog&, const MessageDialog&) = default;
};

// Shows messages for the state's dialog helpers; the screens provide it.
class MessagePresenter {
public:
  virtual ~MessagePresenter() = default;
  virtual void showMessage(const std::string& message, const std::string& title) = 0;
  virtual void showNotifier(const std::string& text) = 0;
  // A modal message dialog; done(true) on confirm, done(false) on cancel, done(none) when it
  // was dismissed or could not be shown. Without an override the message is shown plainly.
  virtual void showDialog(const MessageDialog& dialog, std::function<void(std::optional<bool>)> done) {
    showMessage(dialog.message, dialog.title);
    done(std::nullopt);
  }
  // A modal dialog of the screens' own content (fade-and-scale, dismissible barrier): done with
  // the value it was closed with, none when dismissed. Without an override nothing is shown.
  virtual void showCommonDialog(const std::any& child, std::function<void(std::optional<std::any>)> done) {
    (void)child;
    done(std::nullopt);
  }
};

// The text catalogue as the state uses it: the current locale's text for a key.
using Catalogue = std::function<std::string(std::string_view key)>;
// Loads the catalogue of a locale (none: the platform's own) and makes it current.
using CatalogueLoader = std::function<void(const std::optional<other::Locale>& locale)>;

// The public address ranges routed into the TUN device in bypass-private mode: the shortest
// CIDR cover of IPv4 without the private, loopback, link-local, multicast and broadcast
// ranges, then that of IPv6 without unique-local, link-local and multicast.
const std::vector<std::string>& publicRouteAddresses();

class GlobalState final : public QObject {
  Q_OBJECT
public:
  // An update task reports its failure as a text; done is called once.
  using UpdateTask = std::function<void(std::function<void(std::optional<std::string>)> done)>;

  explicit GlobalState(Timers& timers = systemTimers(), QObject* parent = nullptr);
  ~GlobalState() override;

  const std::shared_ptr<const Config>& config() const { return m_config; }
  void setConfig(std::shared_ptr<const Config> config) { m_config = std::move(config); }
  const std::shared_ptr<const AppState>& appState() const { return m_appState; }
  void setAppState(std::shared_ptr<const AppState> state) { m_appState = std::move(state); }

  // Builds the initial run-time state, then init.
  Result<void> initApp(std::int64_t osVersion, double screenWidth, Preferences& preferences);
  // Loads the configuration (defaults when none is stored; an unreadable one is kept beside
  // the store and replaced by defaults) and migrates the legacy core-settings record.
  Result<void> init(Preferences& preferences);
  void migrateOldData(Preferences& preferences);

  void setPackageVersion(std::string version) { m_packageVersion = std::move(version); }
  const std::optional<std::string>& packageVersion() const { return m_packageVersion; }
  void setIsService(bool isService) { m_isService = isService; }
  bool isService() const { return m_isService; }

  std::string ua() const;
  bool isStart() const;
  std::optional<DateTime> startTime() const { return m_startTime; }
  UpdateConfigParams getUpdateConfigParams(bool isPatch = false) const;
  CoreState getCoreState() const;

  void setTarvoCore(TarvoCore* core) { m_core = core; }
  // done(false) when the core did not open its listeners: the start time is cleared again and
  // no task runs, so nothing shows the proxy as running.
  void handleStart(std::vector<UpdateTask> tasks = {}, std::function<void(bool listening)> done = {});
  void handleStop(std::function<void()> done = {});
  void startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
  void stopUpdateTasks();
  bool updateTimerPending() const { return m_updateTimer.has_value(); }

  void setPresenter(MessagePresenter* presenter) { m_presenter = presenter; }
  void showNotifier(const std::string& text);
  // The catalogue's text for a key; without a catalogue the English text of the few keys the
  // state itself uses ("cancel", "confirm", "tip"), else the key.
  void setCatalogue(Catalogue catalogue) { m_catalogue = std::move(catalogue); }
  std::string text(std::string_view key) const;
  // init loads the catalogue for the locale setting (or the platform's) through this.
  void setCatalogueLoader(CatalogueLoader loader) { m_catalogueLoader = std::move(loader); }

  struct MessageOptions {
    bool cancelable = true;
    std::optional<std::string> confirmText;  // none: the catalogue text "confirm"
  };
  // done: true on confirm, false on cancel, none when dismissed or nothing could show it.
  void showMessage(const std::string& message, const std::string& title, MessageOptions options,
                   std::function<void(std::optional<bool>)> done);
  // done: the value the dialog was closed with, none when dismissed, when nothing could show
  // it, or when it was closed with a value of another type.
  template <class T>
  void showCommonDialog(std::any child, std::function<void(std::optional<T>)> done) {
    if (!m_presenter) {
      done(std::nullopt);
      return;
    }
    m_presenter->showCommonDialog(child, [done = std::move(done)](std::optional<std::any> value) {
      const T* v = value ? std::any_cast<T>(&*value) : nullptr;
      done(v ? std::optional<T>(*v) : std::nullopt);
    });
  }
  // The value, or none after showing the error as a message titled title (or "tip").
  template <class T>
  std::optional<T> safeRun(Result<T> result, const std::string& title = "tip") {
    if (result) { return std::move(*result); }
    if (m_presenter) { m_presenter->showMessage(result.error(), title); }
    return std::nullopt;
  }

private:
  void executorUpdateTask(std::size_t index, std::uint64_t generation);

  Timers& m_timers;
  std::shared_ptr<const Config> m_config;
  std::shared_ptr<const AppState> m_appState;
  std::optional<std::string> m_packageVersion;
  bool m_isService = false;
  std::optional<DateTime> m_startTime;
  std::optional<Timers::Id> m_updateTimer;
  std::vector<UpdateTask> m_updateTasks;
  bool m_passRunning = false;
  std::uint64_t m_generation = 0;  // bumped by a stop, so a pass under way arms nothing
  TarvoCore* m_core = nullptr;
  MessagePresenter* m_presenter = nullptr;
  Catalogue m_catalogue;
  CatalogueLoader m_catalogueLoader;
};

}  // namespace lunvo::app
