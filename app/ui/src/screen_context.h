#pragma once
// What the screens' QML singletons reach of the running application: the state, its holders
// and selectors, the controller, the core facade and the application's folders and stored
// preferences. The shell fills it once everything exists and before any screen is shown;
// anything may be null in a test that builds only part of the application.
#include <QString>

#include "views/account_pages.h"

namespace lunvo::app {
class AppController;
class AppPath;
class GlobalState;
class Preferences;
class Request;
class Selectors;
class StateHolders;
class TarvoCore;
}  // namespace lunvo::app

namespace lunvo::app::account {
class ApiService;
class ConfigService;
class UserState;
}  // namespace lunvo::app::account

namespace lunvo::app::ui {

class AppBridge;
class UiText;

struct ScreenContext {
  GlobalState* global = nullptr;
  StateHolders* holders = nullptr;
  Selectors* selectors = nullptr;
  AppController* controller = nullptr;
  TarvoCore* core = nullptr;
  Preferences* preferences = nullptr;
  AppPath* paths = nullptr;
  AppBridge* bridge = nullptr;
  UiText* text = nullptr;
  account::ApiService* api = nullptr;
  account::ConfigService* remoteConfig = nullptr;
  account::UserState* userState = nullptr;
  // The application's HTTP helper (the public-address check).
  Request* request = nullptr;
  // The account side the account pages use.
  views::AccountDeps* account = nullptr;
};

// The process's one context.
ScreenContext& screenContext();

// A screen path as --screen takes it: letters, digits, '_' and '/' between names, no empty
// or dot segment, so it can only name a file under the views' own folder.
bool isScreenPath(const QString& path);

}  // namespace lunvo::app::ui
