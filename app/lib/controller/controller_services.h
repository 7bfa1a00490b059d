#pragma once
// What the application controller asks of the rest of the application: the core process,
// the system-proxy switch, the helper service's authorisation, dialogs and the desktop
// services. Each is a small interface the application wires at start-up; a service that a
// platform does not have is left null and every operation goes on without it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>

#include "common/enums.h"
#include "common/json.h"
#include "models/common.h"

namespace lunvo::app {

struct TrayState;

// The running core process (the core service): restart, stop, and the end of the service.
class CoreProcess {
public:
  virtual ~CoreProcess() = default;
  // Starts the core again; returns when the start attempt is over.
  virtual void reStart() = 0;
  // Stops the core; false when it could not be stopped.
  virtual bool shutdown() = 0;
  // Closes the control socket; false when it could not be removed.
  virtual bool destroy() = 0;
};

// The operating system's proxy setting.
class SystemProxyChannel {
public:
  virtual ~SystemProxyChannel() = default;
  // Clears the setting; done(false) when the desktop refused or is not supported.
  virtual void stopProxy(std::function<void(bool)> done) = 0;
};

// The rights TUN needs: whether the helper service serves the core, installing it when not.
class CoreAuthorizer {
public:
  virtual ~CoreAuthorizer() = default;
  virtual void authorizeCore(std::function<void(AuthorizeCode)> done) = 0;
};

struct DialogRequest {
  std::string title;
  std::string message;
  bool cancelable = true;
  std::optional<std::string> confirmText;  // none: the screen's own "confirm"
};

// Dialogs and short notices, drawn by the screens.
class Dialogs {
public:
  virtual ~Dialogs() = default;
  // done(true) when the user confirmed.
  virtual void showMessage(const DialogRequest& request, std::function<void(bool confirmed)> done) = 0;
  virtual void showNotifier(const std::string& text, std::chrono::milliseconds duration) = 0;
};

// The home page's frame while it is mounted: its loading indicator.
class HomeFrame {
public:
  virtual ~HomeFrame() = default;
  virtual void setLoading(bool loading) = 0;
};

// The home frame's page view and the navigator above it.
class PageNavigator {
public:
  virtual ~PageNavigator() = default;
  virtual bool hasPageController() = 0;
  virtual void jumpToPage(int index) = 0;
  virtual void animateToPage(int index, std::chrono::milliseconds duration) = 0;
  virtual bool canPop() = 0;
  virtual void popToFirst() = 0;
};

class WindowControl {
public:
  virtual ~WindowControl() = default;
  // none when the window cannot tell.
  virtual std::optional<bool> isVisible() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
};

class TrayControl {
public:
  virtual ~TrayControl() = default;
  virtual void update(const TrayState& state) = 0;
  virtual void destroy() = 0;
};

class AutoLaunchControl {
public:
  virtual ~AutoLaunchControl() = default;
  virtual void updateStatus(bool enabled) = 0;
};

// The process itself.
class AppSystem {
public:
  virtual ~AppSystem() = default;
  // Ends the process with the status (a test records it).
  virtual void exit(int status) = 0;
  // Hides the window; the application keeps running in the tray.
  virtual void back() = 0;
};

// The save dialog: writes the bytes where the user chose; false when cancelled.
class FileSaver {
public:
  virtual ~FileSaver() = default;
  virtual void saveFile(const std::string& suggestedName, const QByteArray& bytes,
                        std::function<void(Result<bool>)> done) = 0;
};

// Incoming links and opening URLs.
class LinkService {
public:
  virtual ~LinkService() = default;
  // handler is called with the subscription URL of every incoming "install-config" link.
  virtual void listen(std::function<void(const std::string& url)> handler) = 0;
  virtual bool canOpen(const std::string& url) = 0;
  virtual bool open(const std::string& url) = 0;
};

// The application update check: the offered update's manifest, or none.
class UpdateChecker {
public:
  virtual ~UpdateChecker() = default;
  virtual void checkForUpdate(std::function<void(std::optional<Json>)> done) = 0;
};

// The message catalogue: the current locale's text of a key.
using Catalogue = std::function<std::string(std::string_view key)>;
// English texts of the keys the controller uses; the key itself for any other.
std::string englishText(std::string_view key);

struct ControllerServices {
  CoreProcess* coreProcess = nullptr;
  SystemProxyChannel* systemProxy = nullptr;
  CoreAuthorizer* authorizer = nullptr;
  Dialogs* dialogs = nullptr;
  HomeFrame* homeFrame = nullptr;
  PageNavigator* navigator = nullptr;
  WindowControl* window = nullptr;
  TrayControl* tray = nullptr;
  AutoLaunchControl* autoLaunch = nullptr;
  AppSystem* system = nullptr;
  FileSaver* picker = nullptr;
  LinkService* links = nullptr;
  UpdateChecker* updates = nullptr;
  Catalogue text = englishText;
  // The local address the intranet-IP card shows.
  std::function<std::string()> localIpAddress;
};

}  // namespace lunvo::app
